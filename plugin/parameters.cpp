/*
 * Builds the constant table that describes the host parameters, and turns parameter values into
 * display text and back. A table entry ties a range, a default and, where needed, a choice list to
 * the functions that format and read its text. The capsule and feed lists are made at compile time
 * from the model's arrays. Nothing here changes after start-up, and the accessors hand out views
 * of these arrays without copying.
 */
#include "plugin/parameters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "dsp/models.h"

namespace qor::zelmor {
namespace {

// The capsule and feed choices are the model's own lists, in their order.
template <size_t N, class Model>
constexpr std::array<ParamChoice, N> choices_of(const Model (&models)[N]) {
    std::array<ParamChoice, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = {models[i].stored_id, models[i].name};
    return out;
}

// A choice parameter's value is the position in its list, so a model inserted before others shifts
// the values of those after it.
constexpr auto kCapsules = choices_of(dsp::capsule_models);
constexpr auto kFeeds = choices_of(dsp::feed_models);

constexpr ParamChoice kWeightings[] = {
    {"flat", "Flat"},
    {"weighted", "Weighted"},
};

// `format` must take exactly one double. Text beyond 63 characters is cut, as snprintf keeps the
// last byte for the closing zero.
std::string printf_text(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string mix_text(double value) { return printf_text("%.0f %%", std::round(value * 100.0)); }

// Reads "50 %", "50%" and "50" alike: blanks and percent signs go from the end in any mixture,
// then 50 / 100 gives 0.5.
std::optional<double> mix_from_text(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '%')) text.remove_suffix(1);
    std::optional<double> v = parse_number(text);
    if (!v) return std::nullopt;
    return *v / 100.0;
}

std::string trim_text(double value) { return printf_text("%.2f", std::round(value * 100.0) / 100.0); }

// Ignores the locale and leaves non-ASCII bytes alone, so the UTF-8 minus sign that step_from_text
// looks for survives lower().
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr ParamSpec db_param(const char* id, const char* name, double min, double max, double def) {
    return {id, name, ParamKind::Float, min, max, def, 0.1, " dB", {}, 0.030, db_text, nullptr, true};
}

// The order must match ParamIndex: entry 3 is "mix" because kMix is 3. One entry too many fails to
// compile, but one too few would leave an empty spec at the end.
const std::array<ParamSpec, kParamCount> kSpecs = {{
    db_param("input", "INPUT", -24, 24, 6),
    db_param("thresh", "THRESHOLD", -40, 0, -30),
    db_param("output", "OUTPUT", -24, 12, -12),
    {"mix", "MIX", ParamKind::Float, 0, 1, 1, 0, " %", {}, 0.030, mix_text, mix_from_text, true},
    {"step", "STEP", ParamKind::Float, 0, 22, 20, 0.1, "", {}, 0, step_text, step_from_text, true},
    {"weight", "Control weighting", ParamKind::Choice, 0, 1, 0, 1, "", kWeightings, 0, nullptr, nullptr},
    db_param("ref", "Reference 0 dBFS (dBu)", -12, 24, 0),
    {"link", "Stereo link", ParamKind::Boolean, 0, 1, 1, 0, "", {}, 0, nullptr, nullptr},
    {"caps", "Capsule", ParamKind::Choice, 0, dsp::capsule_count - 1, dsp::default_capsule, 1, "", kCapsules, 0,
     nullptr, nullptr},
    {"feed", "Feed", ParamKind::Choice, 0, dsp::feed_count - 1, dsp::default_feed, 1, "", kFeeds, 0, nullptr, nullptr},
    {"trim", "TRIM", ParamKind::Float, 0.1, 0.8, 0.5, 0, "", {}, 0, trim_text, nullptr},
    db_param("micgain", "MIC GAIN", 0, 40, 15),
    {"ext", "External sidechain", ParamKind::Boolean, 0, 1, 0, 0, "", {}, 0, nullptr, nullptr},
    {"os", "Oversampling", ParamKind::Integer, 0, 2, 1, 1, "", {}, 0, os_text, os_from_text},
    {"power", "POWER", ParamKind::Boolean, 0, 1, 1, 0, "", {}, 0, nullptr, nullptr},
}};

}  // namespace

std::span<const ParamSpec> parameter_specs() { return kSpecs; }
std::span<const ParamChoice> capsule_models() { return kCapsules; }
std::span<const ParamChoice> feed_supplies() { return kFeeds; }
std::span<const ParamChoice> control_weightings() { return kWeightings; }

std::string db_text(double value) {
    // Rounding comes before the zero test, so that -0.04 becomes -0.0 here and is caught below
    // instead of printing a minus.
    double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == 0.0) rounded = 0.0;  // drops the sign of a negative zero
    return printf_text("%.1f dB", rounded);
}

std::string step_text(double value) {
    // The parameter runs to 22, and the stretch above 20 stands for silence: 20 gives "-20.0 dB",
    // 20.1 gives "-inf".
    if (value > 20.0) return "-inf";
    return printf_text("-%.1f dB", value);
}

std::optional<double> step_from_text(std::string_view text) {
    std::string t = lower(trim(text));
    // 22 is the top of the range, which step_text shows as "-inf" again.
    if (t.find("inf") != std::string::npos) return 22.0;
    std::string_view rest = t;
    while (rest.size() >= 2 && rest.substr(rest.size() - 2) == "db") rest.remove_suffix(2);
    rest = trim(rest);
    static constexpr std::string_view kMinusSign = "\u2212";
    // The value is stored without its sign, so leading minus signs, ASCII or typographic, are
    // dropped: "-12.5 dB" and "12.5" both give 12.5.
    for (;;) {
        if (!rest.empty() && rest.front() == '-')
            rest.remove_prefix(1);
        else if (rest.substr(0, kMinusSign.size()) == kMinusSign)
            rest.remove_prefix(kMinusSign.size());
        else
            break;
    }
    std::optional<double> v = parse_number(rest);
    if (!v) return std::nullopt;
    // Numbers beyond the range are pulled in rather than refused: "-30 dB" becomes 22 and then
    // reads "-inf".
    return std::clamp(*v, 0.0, 22.0);
}

std::string os_text(double value) {
    if (value <= 0) return "OFF";
    return value < 2 ? "2x" : "4x";
}

// Returns the setting's index, not the factor: "4x" gives 2. The whole text must match, so a bare
// "2" gives none.
std::optional<double> os_from_text(std::string_view text) {
    std::string t = lower(trim(text));
    if (t == "off") return 0.0;
    if (t == "2x") return 1.0;
    if (t == "4x") return 2.0;
    return std::nullopt;
}

}  // namespace qor::zelmor
