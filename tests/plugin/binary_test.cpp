// ZEL-MOR as a host sees it: the built .clap file loaded through its clap_entry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/clap/vst3_info.h"
#include "tests/support/block_render.h"
#include "tools/host/clap_host.h"

namespace {

using namespace qor::host;

// The module under test: the one ctest names in QOR_TEST_MODULE (the suite runs once per
// processor-level build), else the module hosts load.
const char* module_path() {
    // The result points into the environment or at a literal, so nobody frees it. A variable that
    // is set but empty counts as unset.
    const char* path = std::getenv("QOR_TEST_MODULE");
    return path && *path ? path : QOR_PLUGIN_PATH;
}

// A function that returns a value cannot use ASSERT, so a failed load is recorded here and
// answered with null. Callers must check the pointer before they use it.
std::unique_ptr<LoadedPlugin> load() {
    auto p = load_plugin(module_path());
    EXPECT_TRUE(p.has_value()) << p.error();
    return p.has_value() ? std::move(*p) : nullptr;
}

// Hosts address a parameter by this hash of its string id, so renaming a string id changes the
// number that the tests below look up.
clap_id id_of(const char* string_id) { return param_hash(string_id); }

TEST(Binary, OneDescribedPluginAndTheVst3Identity) {
    auto module = open_clap_module(module_path());
    ASSERT_TRUE(module.has_value()) << module.error();
    const ClapModule& m = **module;
    EXPECT_EQ(m.entry->clap_version.major, 1u);
    EXPECT_EQ(m.entry->clap_version.minor, 2u);
    EXPECT_EQ(m.entry->clap_version.revision, 2u);
    ASSERT_EQ(m.plugins.size(), 1u);
    const PluginDescription& d = m.plugins[0];
    EXPECT_EQ(d.name, "ZEL-MOR");
    EXPECT_EQ(d.vendor, "QOR Plugin");
    EXPECT_EQ(d.version, "0.8.4");
    EXPECT_EQ(d.description, "Carbon mic preamp + opto gate");
    EXPECT_EQ(d.id.size(), 22u);
    // Vectors compare element by element, so the order of the features counts as well as their
    // presence.
    EXPECT_EQ(d.features, (std::vector<std::string>{"audio-effect", "stereo", "gate"}));

    auto* vst3 = static_cast<const clap_plugin_factory_as_vst3_t*>(
        m.entry->get_factory("clap.plugin-factory-info-as-vst3/0"));
    ASSERT_NE(vst3, nullptr);
    EXPECT_STREQ(vst3->vendor, "QOR Plugin");
    ASSERT_NE(vst3->get_vst3_info(vst3, 0), nullptr);
    // One plug-in means one entry: index 0 gives an info and the first index past it gives null.
    EXPECT_EQ(vst3->get_vst3_info(vst3, 1), nullptr);
    // The id is 16 raw bytes without a terminator, hence memcmp over exactly 16 and no string
    // comparison.
    EXPECT_EQ(std::memcmp(*vst3->get_vst3_info(vst3, 0)->component_id, "PROQulignZEL-MOR", 16), 0);
    // An id that differs only in its version suffix must get null, since a host would otherwise
    // read the pointer as a struct of another layout.
    EXPECT_EQ(m.entry->get_factory("clap.plugin-factory-info-as-vst3/1"), nullptr);
    EXPECT_EQ(m.entry->get_factory("clap.preset-discovery-factory/2"), nullptr);
}

TEST(Binary, FifteenParametersInOrderWithTheirTexts) {
    // Entry i of ids and of texts describes param_list[i]. A new or moved parameter therefore
    // needs both tables, the count of 15 and the fixed indices 1 and 8 further down changed
    // together.
    auto p = load();
    ASSERT_TRUE(p);
    const char* ids[] = {"input", "thresh", "output", "mix", "step", "weight", "ref", "link",
                         "caps",  "feed",   "trim",   "micgain", "ext", "os", "power"};
    const char* texts[] = {"6.0 dB", "-30.0 dB", "-12.0 dB", "100 %", "-20.0 dB",
                           "Flat",   "0.0 dB",   "On",       "4 FE 560 01", "60 V / 40 mA",
                           "0.50",   "15.0 dB",  "Off",      "2x",     "On"};
    // Fatal on purpose, because the loop indexes param_list up to 14.
    ASSERT_EQ(p->param_list.size(), 15u);
    for (size_t i = 0; i < 15; ++i) {
        const ParamInfo& info = p->param_list[i];
        EXPECT_EQ(info.id, id_of(ids[i])) << ids[i];
        EXPECT_EQ(info.module, "");
        EXPECT_TRUE(info.flags & CLAP_PARAM_IS_AUTOMATABLE);
        // This holds for "power" too: it switches the processing but is not announced to the host
        // as the bypass parameter.
        EXPECT_FALSE(info.flags & (CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_READONLY));
        auto value = get_param_value(*p, info.id);
        ASSERT_TRUE(value.has_value());
        // Nothing has been set on this instance, so the texts checked next are those of the
        // default values.
        EXPECT_EQ(*value, info.default_value);
        auto text = value_to_text(*p, info.id, *value);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, texts[i]);
    }
    EXPECT_EQ(p->param_list[1].name, "THRESHOLD");
    EXPECT_EQ(p->param_list[1].min_value, -40);
    EXPECT_EQ(p->param_list[8].max_value, 9);

    struct Parse {
        const char* id;
        const char* text;
        double value;  // NaN: refused
    };
    // "step" holds a positive amount but shows it negated: "-12.5", here with the Unicode minus
    // sign, reads as 12.5, and "-INF dB" reads as the top value, 22. Choices read as their index,
    // with case and outer spaces ignored, so " 2X " gives 1, while "8x" names no choice and is
    // refused.
    const Parse parses[] = {{"step", "-INF dB", 22}, {"step", "\u221212.5", 12.5}, {"os", " 2X ", 1},
                            {"os", "8x", NAN},       {"caps", "MM-2", 9},          {"mix", "25 %", 0.25},
                            {"thresh", "-12.5 dB", -12.5}, {"feed", "nonsense", NAN}};
    for (const Parse& c : parses) {
        auto v = text_to_value(*p, id_of(c.id), c.text);
        // NaN equals nothing, itself included, so the refused rows are told apart with isnan and
        // the value is compared only after a successful parse.
        EXPECT_EQ(v.has_value(), !std::isnan(c.value)) << c.text;
        if (v.has_value()) {
            EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
        }
    }
}

// The capacity includes the terminating zero. With 13 the twelve plain bytes just fit. With 14
// there is room for one more byte, but that would be half of the Ohm sign, so the text stays the
// same. With 15 both bytes of the sign fit.
TEST(Binary, TextIntoAShortBufferEndsOnACharacterBoundary) {
    auto p = load();
    ASSERT_TRUE(p);
    // "5.1 V / 560 \u03a9": twelve bytes, then the two bytes of the Ohm sign.
    struct Case {
        uint32_t capacity;
        const char* text;
    } cases[] = {
        {1, ""},  {2, "5"}, {12, "5.1 V / 560"}, {13, "5.1 V / 560 "}, {14, "5.1 V / 560 "},
        {15, "5.1 V / 560 \u03a9"}, {64, "5.1 V / 560 \u03a9"},
    };
    for (const Case& c : cases) {
        std::vector<char> out(c.capacity + 1, 'x');  // one guard byte past the capacity
        // Calls the extension directly so that the test chooses the capacity. The value 0 is
        // passed in, so the instance's own "feed" setting plays no part.
        ASSERT_TRUE(p->params->value_to_text(p->plugin, id_of("feed"), 0, out.data(), c.capacity)) << c.capacity;
        EXPECT_STREQ(out.data(), c.text) << c.capacity;
        EXPECT_EQ(out[c.capacity], 'x') << c.capacity;
    }
}

// Each value goes through set, get, format and parse and must come back as the identical double.
// Narrowing to float anywhere on the way would show: 6.7 would return as about 6.6999998.
TEST(Binary, FloatValuesStayInRangeAndTheirTextsReadBackExactly) {
    auto p = load();
    ASSERT_TRUE(p);
    struct Values {
        const char* id;
        std::vector<double> values;  // on the display grid, so that the text keeps them
    };
    const Values table[] = {
        {"input", {-24, 24, 6, 6.7, -0.1}},   {"thresh", {-40, 0, -30, -12.3, -0.1}},
        {"output", {-24, 12, -12, -0.3, 11.9}}, {"mix", {0, 1, 0.25, 0.33, 0.07}},
        {"step", {0, 22, 20, 12.5, 0.1}},     {"ref", {-12, 24, 0, 0.7, 23.9}},
        {"trim", {0.1, 0.8, 0.5, 0.35, 0.79}}, {"micgain", {0, 40, 15, 15.3, 39.9}},
    };
    for (const Values& row : table) {
        const ParamInfo* info = find_param(*p, row.id);
        ASSERT_NE(info, nullptr) << row.id;
        for (double v : row.values) {
            ASSERT_TRUE(set_param_value(*p, info->id, v).has_value());
            auto got = get_param_value(*p, info->id);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, v) << row.id;
            EXPECT_GE(*got, info->min_value) << row.id << " " << v;
            EXPECT_LE(*got, info->max_value) << row.id << " " << v;
            auto text = value_to_text(*p, info->id, *got);
            ASSERT_TRUE(text.has_value());
            auto back = text_to_value(*p, info->id, *text);
            ASSERT_TRUE(back.has_value()) << *text;
            // Exact equality works only because the table's values fit the displayed decimals. A
            // value such as 6.75 would be rounded in a text with one decimal and fail here.
            EXPECT_EQ(*back, *got) << row.id << " " << *text;
        }
    }
}

TEST(Binary, LatencyByRateAndNoTail) {
    auto p = load();
    ASSERT_TRUE(p);
    struct Row {
        double rate;
        uint32_t latency;
    };
    for (Row r : {Row{44100, 50}, Row{48000, 50}, Row{96000, 89}, Row{192000, 201}}) {
        // The latency depends on the rate alone. Each "os" setting must report the same number, so
        // switching it never shifts the track against others in the host.
        for (double os : {0.0, 1.0, 2.0}) {
            ASSERT_TRUE(set_param_value(*p, id_of("os"), os).has_value());
            ASSERT_TRUE(activate(*p, r.rate, 1, 1024).has_value());
            EXPECT_EQ(latency_samples(*p), r.latency) << r.rate << " os " << os;
            EXPECT_EQ(tail_samples(*p), 0u);
            // The next pass activates again, perhaps at another rate, and CLAP allows that only on
            // a deactivated plug-in.
            deactivate(*p);
        }
    }
}

using qor::test::Change;

// Each render gets the same first two settings, so two renders of equal input and changes can be
// compared sample by sample.
std::array<std::vector<float>, 2> render(LoadedPlugin& p, const std::array<std::vector<float>, 2>& input,
                                         const std::vector<Change>& changes, double realtime_rate = 0) {
    return qor::test::render_in_blocks(p, input, changes, {11, 700, realtime_rate});
}

// The fixed seed makes calls with equal arguments return the same signal. The two channels are
// drawn in turn and differ, so swapped channels would be noticed.
std::array<std::vector<float>, 2> noise(size_t frames, float level) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-level, level);
    std::array<std::vector<float>, 2> x{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) {
        x[0][i] = d(rng);
        x[1][i] = d(rng);
    }
    return x;
}

// Returns an instance that is already processing, or null if loading failed. The render mode and
// values are set before activation, so it starts from them. Only the id and value of each change
// are used here; its sample position is ignored.
std::unique_ptr<LoadedPlugin> started(double rate, RenderMode mode, const std::vector<Change>& before = {}) {
    auto p = load();
    if (!p) return nullptr;
    EXPECT_TRUE(set_render_mode(*p, mode).has_value());
    for (const Change& c : before) EXPECT_TRUE(set_param_value(*p, id_of(c.id), c.value).has_value());
    EXPECT_TRUE(activate(*p, rate, 1, 4096).has_value());
    EXPECT_TRUE(start_processing(*p).has_value());
    return p;
}

TEST(Binary, MixZeroIsTheInputDelayedByTheLatencyExactly) {
    const std::vector<std::vector<Change>> settings = {
        {{0, "mix", 0}},
        {{0, "mix", 0}, {0, "caps", 9}, {0, "os", 2}, {0, "input", 24}, {0, "output", 12}},
        {{0, "mix", 0}, {0, "power", 0}, {0, "link", 0}, {0, "caps", 0}, {5000, "caps", 3}},
    };
    for (double rate : {44100.0, 96000.0}) {
        for (const auto& s : settings) {
            // The list s is used twice. All its values are set before activation, so the third row
            // activates with "caps" at 3; render then sends "caps" 0 at sample 0 and 3 at sample
            // 5000. The dry path has to stay exact through both changes.
            auto p = started(rate, RenderMode::offline, s);
            ASSERT_TRUE(p);
            uint32_t latency = latency_samples(*p);
            auto x = noise(20000, 0.9f);
            auto y = render(*p, x, s);
            for (size_t i = 0; i < x[0].size(); ++i) {
                // The index is compared before subtracting because it is unsigned and would wrap.
                // Until the delay has filled, the output must be exactly zero.
                float want_l = i >= latency ? x[0][i - latency] : 0.f;
                float want_r = i >= latency ? x[1][i - latency] : 0.f;
                ASSERT_EQ(y[0][i], want_l) << "sample " << i << " rate " << rate;
                ASSERT_EQ(y[1][i], want_r) << "sample " << i;
            }
        }
    }
}

TEST(Binary, PowerOffLeavesTheDelayedInputWithinTenMilliseconds) {
    auto p = started(48000, RenderMode::offline);
    ASSERT_TRUE(p);
    const uint32_t latency = latency_samples(*p);
    const uint32_t off_at = 9600, on_at = 24000;
    auto x = noise(40000, 0.3f);
    auto y = render(*p, x, {{off_at, "power", 0}, {on_at, "power", 1}});
    auto dry = [&](size_t i, int c) { return i >= latency ? x[c][i - latency] : 0.f; };
    // Sums the distance from the dry signal over 2000 samples. Without this the exact match after
    // power off would prove nothing, as an instance that never processed would pass it too.
    double before = 0;
    for (size_t i = off_at - 2000; i < off_at; ++i) before += std::fabs(y[0][i] - dry(i, 0));
    EXPECT_GT(before, 1.0);  // the processed signal differs from the dry one
    // 480 samples are 10 ms at 48 kHz. From there until power returns, each sample must equal the
    // delayed input exactly, not just closely.
    for (size_t i = off_at + 480; i < on_at; ++i) {
        ASSERT_EQ(y[0][i], dry(i, 0)) << i;
        ASSERT_EQ(y[1][i], dry(i, 1)) << i;
    }
    double after = 0;
    // Skips 10 ms and the latency after power on, then measures 2000 samples, the same length as
    // the window before power off, so that the two sums can be compared.
    for (size_t i = on_at + 480 + latency; i < on_at + 2480 + latency; ++i) after += std::fabs(y[0][i] - dry(i, 0));
    EXPECT_GT(after, 0.5 * before);
}

// Host modulation: an offset on a modulatable parameter sounds exactly like moving the value
// to the clamped sum at the same sample (both glide through the same smoothing), while the
// value the host reads and the saved state stay the base. Re-activation drops the offset.
TEST(Binary, ModulationSoundsLikeTheSumAndLeavesTheValueAlone) {
    auto flags = load();
    ASSERT_TRUE(flags);
    std::set<clap_id> modulatable;
    for (const char* id : {"input", "thresh", "output", "mix", "step", "ref", "micgain"}) modulatable.insert(id_of(id));
    for (const ParamInfo& info : flags->param_list) {
        // Checked in both directions: the seven listed parameters carry the flag and the others
        // must not.
        EXPECT_EQ((info.flags & CLAP_PARAM_IS_MODULATABLE) != 0, modulatable.contains(info.id)) << info.name;
        EXPECT_FALSE(info.flags & (CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID | CLAP_PARAM_IS_MODULATABLE_PER_KEY |
                                   CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL | CLAP_PARAM_IS_MODULATABLE_PER_PORT));
    }

    struct Row {
        const char* id;
        double base, offset, sum;  // sum: base + offset clamped into the range
        bool reactivate = false;   // also checks that a new activation drops the offset
    };
    // Three rows leave the range and must stop at its end: 20 + 10 gives 24 for "input", 10 + 15
    // gives 22 for "step", 5 - 30 gives 0 for "micgain". In the "mix" row, -0.625 and 0.375 are
    // exact in binary, so the sum carries no rounding error.
    const Row rows[] = {
        {"input", 0, 9, 9, true},  {"input", 20, 10, 24},          {"thresh", -30, 12, -18},
        {"output", -12, -6, -18},  {"mix", 1, -0.625, 0.375, true}, {"step", 20, -8, 12},
        {"step", 10, 15, 22, true}, {"ref", 0, 7.5, 7.5},           {"micgain", 5, -30, 0},
    };
    const uint32_t at = 1200;
    auto x = noise(4800, 0.3f);
    for (const Row& r : rows) {
        const std::vector<Change> base = {{0, "os", 0}, {0, r.id, r.base}};  // "OFF" keeps it quick
        // Two instances with the same base: one gets the offset, the other the finished sum, at
        // the same sample. Their outputs must then be identical in both channels.
        auto modulated = started(48000, RenderMode::offline, base);
        auto moved = started(48000, RenderMode::offline, base);
        ASSERT_TRUE(modulated && moved);
        auto state_before = save_state(*modulated);
        auto y_mod = render(*modulated, x, {{at, r.id, r.offset, /*modulation=*/true}});
        auto y_moved = render(*moved, x, {{at, r.id, r.sum}});
        EXPECT_EQ(y_mod, y_moved) << r.id << " " << r.base << " + " << r.offset;
        EXPECT_EQ(*get_param_value(*modulated, id_of(r.id)), r.base) << r.id;
        EXPECT_EQ(*save_state(*modulated), *state_before) << r.id;

        // A fresh activation forgets the offset: the same as an instance that never had one.
        if (!r.reactivate) continue;
        // The comparison is with a newly loaded instance, so activation has to clear not only the
        // offset but also whatever audio state the first render left behind.
        deactivate(*modulated);
        ASSERT_TRUE(activate(*modulated, 48000, 1, 4096).has_value());
        ASSERT_TRUE(start_processing(*modulated).has_value());
        auto plain = started(48000, RenderMode::offline, base);
        EXPECT_EQ(render(*modulated, x, {}), render(*plain, x, {})) << r.id;
    }
}

// A steady tone, so that the processed share's level shows the configuration fades.
std::array<std::vector<float>, 2> tone(size_t frames) {
    std::array<std::vector<float>, 2> x{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) x[0][i] = x[1][i] = 0.2f * std::sin(2 * float(M_PI) * 997.f * float(i) / 48000.f);
    return x;
}

// The window excludes its end and is cut at the end of the signal. An empty window gives 0.
float peak(const std::vector<float>& y, size_t from, size_t to) {
    float m = 0;
    for (size_t i = from; i < to && i < y.size(); ++i) m = std::max(m, std::fabs(y[i]));
    return m;
}

// All positions are inclusive. With a count of 0 they mean nothing, so check the count first.
struct Silence {
    size_t first = 0, last = 0, count = 0;  // every exact zero
    size_t run_first = 0, run_last = 0;     // the longest stretch of them
};

// Zeros at 100, 103, 104 and 105 give first 100, last 105, count 4 and a longest run from 103 to
// 105. Of two equally long runs the later one is kept.
Silence silence_after(const std::vector<float>& y, size_t from) {
    Silence s;
    size_t run_start = 0;
    for (size_t i = from; i < y.size(); ++i) {
        if (y[i] != 0.f) continue;
        if (!s.count) s.first = i;
        // Must come before the update of last, which still holds the previous zero here: a gap
        // between that and i starts a new run.
        if (!s.count || s.last != i - 1) run_start = i;
        s.last = i;
        s.count++;
        if (i - run_start >= s.run_last - s.run_first || s.count == 1) {
            s.run_first = run_start;
            s.run_last = i;
        }
    }
    return s;
}

// Next to the stretch at zero level the fades' gain stays below 1e-6 for a few samples
// (10 x^3 at the start of the 960-sample fade in: four samples), where the wet signal vanishes
// in the mix or, beside a zero crossing of the dry one, survives. Where the stretch falls
// against the tone depends on when the background thread answers.
constexpr size_t kFadeEdge = 4;

TEST(Binary, CapsuleChangeFadesOutRebuildsAndFadesBackIn) {
    for (RenderMode mode : {RenderMode::offline, RenderMode::realtime}) {
        auto p = started(48000, mode);
        ASSERT_TRUE(p);
        const uint32_t change_at = 24000;
        auto x = tone(120000);
        auto y = render(*p, x, {{change_at, "caps", 9}}, mode == RenderMode::realtime ? 48000 : 0);
        const float steady_before = peak(y[0], change_at - 4800, change_at);
        // Late enough for the change to be over even if the 1 s fallback ran: 24000 + 240 + 48000
        // + 960 is 73200.
        const float steady_after = peak(y[0], 110000, 120000);
        // The limits below are fractions of the steady level and would say little about a nearly
        // silent signal.
        ASSERT_GT(steady_before, 0.01f);
        Silence s = silence_after(y[0], change_at);
        ASSERT_GT(s.count, 0u);
        // One stretch of silence, give or take the fades' first and last samples.
        const std::string where = "zeros from " + std::to_string(s.first) + " to " + std::to_string(s.last) +
                                  ", the longest stretch " + std::to_string(s.run_first) + " to " +
                                  std::to_string(s.run_last);
        // The longest run lies between the first and last zero, so these unsigned differences
        // cannot wrap.
        EXPECT_LE(s.run_first - s.first, kFadeEdge) << where;
        EXPECT_LE(s.last - s.run_last, kFadeEdge) << where;
        // 5 ms out: the silence starts 240 samples after the change, plus the output alignment.
        EXPECT_GE(s.first, change_at + 239);
        EXPECT_LE(s.first, change_at + 240 + 10);
        // The last 24 samples are a tenth of the fade and about half a period of the tone, which
        // is some 48 samples long.
        EXPECT_LT(peak(y[0], s.first - 24, s.first), 0.15f * steady_before);
        if (mode == RenderMode::offline) {
            // One sample at zero level; next to it the fade's gain is below 1e-6 for a few
            // samples, whose sound can vanish in the mix.
            EXPECT_LE(s.count, 8u);
        } else {
            EXPECT_LT(s.count, 24000u);  // answered by the background thread, not the 1 s fallback
        }
        // 20 ms back in.
        EXPECT_LT(peak(y[0], s.last + 1, s.last + 240), 0.4f * steady_after);
        // Starts 100 samples after the 960-sample fade should have ended and spans about six
        // periods, so the peak is a true crest of the tone.
        EXPECT_GT(peak(y[0], s.last + 960 + 100, s.last + 960 + 400), 0.9f * steady_after);
    }
}

TEST(Binary, StateRoundTripAndBadStates) {
    auto a = load();
    ASSERT_TRUE(a);
    ASSERT_TRUE(set_param_text(*a, "caps", "MM-2").has_value());
    ASSERT_TRUE(set_param_value(*a, id_of("thresh"), -21.5).has_value());
    auto saved = save_state(*a);
    ASSERT_TRUE(saved.has_value());
    // 30 is the length of the expected literal. A version text of another length needs this number
    // changed too.
    EXPECT_EQ(saved->substr(0, 30), R"({"version":"0.8.4","params":{")");

    // A second instance still at its defaults, so the values found in it can only come from the
    // loaded state.
    auto b = load();
    ASSERT_TRUE(b);
    ASSERT_TRUE(load_state(*b, *saved, 17).has_value());
    auto again = save_state(*b, 5);
    ASSERT_TRUE(again.has_value());
    // Byte for byte, so the order of the entries and the number format must not vary between
    // saves.
    EXPECT_EQ(*again, *saved);
    EXPECT_EQ(*get_param_value(*b, id_of("caps")), 9);

    std::string random(1 << 20, '\0');
    std::mt19937 rng(9);
    for (char& c : random) c = char(rng());
    // Covers empty, cut off and unclosed text, valid JSON of the wrong shape, plain words and a
    // megabyte of repeatable random bytes.
    const std::string bad[] = {"", saved->substr(0, saved->size() / 3), "{\"params\":{\"caps\":", "[]",
                               "{\"foreign\":true}", "not json at all", random};
    for (const std::string& text : bad) {
        EXPECT_FALSE(load_state(*b, text, 17).has_value()) << text.substr(0, 20);
        // A refused state must change nothing. The instance holds loaded values that differ from
        // the defaults, so a partial load or a reset to defaults would both show.
        EXPECT_EQ(*get_param_value(*b, id_of("caps")), 9);
        EXPECT_EQ(*get_param_value(*b, id_of("thresh")), -21.5);
    }
}

}  // namespace
