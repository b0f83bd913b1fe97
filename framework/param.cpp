/*
 * Converts parameter values between plain, normalized, text and stored form, and builds and
 * searches the live list. Float parameters live in value_float and the other kinds in value_index,
 * so reads and writes choose by kind. Plain values pass through clamp_plain before they are
 * stored, which keeps them in range and discrete ones whole. The atomics are relaxed: each value
 * stands alone, and no order between two parameters is promised.
 */
#include "framework/param.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qor {

uint32_t param_hash(std::string_view id) {
    uint32_t h = 0;
    // Bytes are taken as unsigned so that non-ASCII ids hash alike where char is signed. "ab"
    // gives 97 * 31 + 98 = 3105.
    for (unsigned char b : id) h = h * 31u + b;
    return h & 0x7fffffffu;
}

bool is_discrete(const ParamSpec& spec) { return spec.kind != ParamKind::Float; }

double clamp_plain(const ParamSpec& spec, double plain) {
    // std::clamp lets NaN through, so the setters test for it before they come here.
    double v = std::clamp(plain, spec.min, spec.max);
    return is_discrete(spec) ? std::round(v) : v;
}

double to_normalized(const ParamSpec& spec, double plain) {
    double span = spec.max - spec.min;
    // A range of a single value would divide by zero below; it reads as 0.
    if (span <= 0) return 0;
    return (clamp_plain(spec, plain) - spec.min) / span;
}

double from_normalized(const ParamSpec& spec, double normalized) {
    double n = std::clamp(normalized, 0.0, 1.0);
    double span = spec.max - spec.min;
    // Rounding counts whole steps from min: with a range of 0 to 4, 0.4 gives 1.6 steps and so the
    // value 2.
    return is_discrete(spec) ? spec.min + std::round(n * span) : spec.min + n * span;
}

double host_double(float value) {
    char text[32];
    // to_chars writes no terminator, so written.ptr is what marks the end of the text for
    // from_chars.
    auto written = std::to_chars(text, text + sizeof text, value);
    double d = value;
    std::from_chars(text, written.ptr, d);
    // Rounding the decimal twice (to double, then to float) misses by one float for one
    // value in about two billion; that one keeps its exact widening.
    return float(d) == value ? d : double(value);
}

double plain_value(const Param& p) {
    // The short decimal can fall just outside a bound: with a max of 1/3 the stored float reads as
    // 0.33333334, and the clamp brings it back to max.
    if (p.spec->kind == ParamKind::Float)
        return std::clamp(host_double(p.value_float.load(std::memory_order_relaxed)), p.spec->min, p.spec->max);
    return p.value_index.load(std::memory_order_relaxed);
}

double normalized_value(const Param& p) { return to_normalized(*p.spec, plain_value(p)); }
float float_value(const Param& p) {
    if (p.spec->kind == ParamKind::Float) return p.value_float.load(std::memory_order_relaxed);
    return float(p.value_index.load(std::memory_order_relaxed));
}
// For a Float parameter the cast cuts towards zero, so 2.9 reads as 2.
int32_t index_value(const Param& p) { return int32_t(plain_value(p)); }
bool bool_value(const Param& p) { return plain_value(p) >= 0.5; }

bool set_plain_value(Param& p, double plain) {
    // NaN would survive the clamp, and converting it to int32_t is undefined.
    if (std::isnan(plain)) return false;
    double v = clamp_plain(*p.spec, plain);
    if (p.spec->kind == ParamKind::Float)
        p.value_float.store(float(v), std::memory_order_relaxed);
    else
        p.value_index.store(int32_t(v), std::memory_order_relaxed);
    return true;
}

bool set_normalized_value(Param& p, double normalized) {
    if (std::isnan(normalized)) return false;
    return set_plain_value(p, from_normalized(*p.spec, normalized));
}

bool set_mod_offset(Param& p, double offset) {
    if (!p.spec->modulatable || p.spec->kind != ParamKind::Float || std::isnan(offset)) return false;
    const double span = p.spec->max - p.spec->min;
    // The full width is allowed both ways, so an offset can carry a value from one end to the
    // other: for -12 to 12 the limit is 24 either side.
    p.mod_offset.store(float(std::clamp(offset, -span, span)), std::memory_order_relaxed);
    return true;
}

void clear_mod_offset(Param& p) { p.mod_offset.store(0.f, std::memory_order_relaxed); }

float effective_value(const Param& p) {
    const float value = float_value(p);
    const float offset = p.mod_offset.load(std::memory_order_relaxed);
    if (offset == 0.f) return value;
    // In a range of 0 to 1, a value of 0.75 with an offset of 0.5 gives 1, while the stored value
    // stays 0.75.
    return std::clamp(value + offset, float(p.spec->min), float(p.spec->max));
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<double> parse_number(std::string_view text) {
    text = trim(text);
    // from_chars does not accept a leading plus, so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check refuses trailing text such as "1.5x"; the finite check is needed because
    // from_chars also reads "inf" and "nan".
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

int32_t choice_by_stored_id(const ParamSpec& spec, std::string_view stored_id) {
    for (size_t i = 0; i < spec.choices.size(); ++i)
        if (stored_id == spec.choices[i].stored_id) return int32_t(i);
    return -1;
}

int32_t choice_by_name(const ParamSpec& spec, std::string_view name) {
    for (size_t i = 0; i < spec.choices.size(); ++i)
        if (name == spec.choices[i].name) return int32_t(i);
    return -1;
}

std::string value_to_text(const ParamSpec& spec, double plain) {
    double v = clamp_plain(spec, plain);
    if (spec.to_text) return spec.to_text(v);
    if (spec.kind == ParamKind::Choice) {
        // Choices are counted from min, and text_to_value adds min back. A range wider than the
        // list gives an empty text.
        size_t i = size_t(v - spec.min);
        return i < spec.choices.size() ? spec.choices[i].name : std::string();
    }
    if (spec.kind == ParamKind::Boolean) return v >= 0.5 ? "On" : "Off";
    char buf[64];
    if (spec.kind == ParamKind::Integer)
        std::snprintf(buf, sizeof buf, "%d%s", int(v), spec.unit);
    else
        std::snprintf(buf, sizeof buf, "%g%s", v, spec.unit);
    return buf;
}

std::optional<double> text_to_value(const ParamSpec& spec, std::string_view text) {
    std::optional<double> v;
    if (spec.from_text) {
        v = spec.from_text(text);
    } else if (spec.kind == ParamKind::Choice) {
        int32_t i = choice_by_name(spec, text);
        if (i >= 0) v = spec.min + i;
    } else if (spec.kind == ParamKind::Boolean) {
        std::string_view t = trim(text);
        // The match is exact in case: "on" leaves v empty and the text is refused.
        if (t == "On") v = 1.0;
        if (t == "Off") v = 0.0;
    } else {
        std::string_view t = trim(text);
        std::string_view unit = spec.unit;
        // The unit is optional. With the unit "dB", "3.5 dB" leaves "3.5 ", and parse_number trims
        // the remaining space.
        if (!unit.empty() && t.size() >= unit.size() && t.substr(t.size() - unit.size()) == unit)
            t.remove_suffix(unit.size());
        v = parse_number(t);
    }
    // A from_text function may return infinity or NaN, so its result is checked here as well.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return clamp_plain(spec, *v);
}

ParamList make_param_list(std::span<const ParamSpec> specs) {
    ParamList list;
    list.count = uint32_t(specs.size());
    // Param holds atomics and can be neither copied nor moved, hence an array allocated once at
    // its final size.
    list.items = std::make_unique<Param[]>(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        Param& p = list.items[i];
        // Only the address is kept, so the specs must outlive the list.
        p.spec = &specs[i];
        p.host_id = param_hash(specs[i].id);
        set_plain_value(p, specs[i].default_value);
        // Must follow set_plain_value, because the smoother takes the default as it was stored,
        // clamped and narrowed to float.
        jump_to(p.smoother, float_value(p));
    }
    return list;
}

int32_t find_by_host_id(const ParamList& list, uint32_t host_id) {
    // The first match wins, so if two string ids hash to the same number, the later parameter
    // cannot be reached by host id.
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.items[i].host_id == host_id) return int32_t(i);
    return -1;
}

int32_t find_by_id(const ParamList& list, std::string_view id) {
    for (uint32_t i = 0; i < list.count; ++i)
        if (id == list.items[i].spec->id) return int32_t(i);
    return -1;
}

}  // namespace qor
