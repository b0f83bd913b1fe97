/*
 * Pins down the facts that hosts and saved projects see: the parameter table, the texts for its
 * values, the ids hashed from its short names, the CLAP and VST3 descriptors and the saved editor
 * size. The parameter tests reach a spec by its index, so the enumerators and the registered table
 * must keep the same order. Value texts are checked in both directions, formatting and reading,
 * with separate tables since reading accepts far more forms than formatting produces. Most tests
 * walk a table of cases and print the failing one; they keep no state between them and can run in
 * any order.
 */
#include "plugin/parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/descriptor.h"
#include "plugin/editor_state.h"

namespace qor::zelmor {
namespace {

const ParamSpec& spec(ParamIndex i) { return parameter_specs()[i]; }

TEST(ParameterSet, RegistrationOrderIdsNamesRangesAndDefaults) {
    struct Row {
        const char* id;
        const char* name;
        double min, max, def;
    };
    // A row's position is its parameter index. A row too many does not compile, and a row too few
    // leaves a null id that fails the comparison below. The numbers are compared exactly, so 0.1
    // for "trim" has to be held as a double, not widened from a float.
    const Row rows[kParamCount] = {
        {"input", "INPUT", -24, 24, 6},
        {"thresh", "THRESHOLD", -40, 0, -30},
        {"output", "OUTPUT", -24, 12, -12},
        {"mix", "MIX", 0, 1, 1},
        {"step", "STEP", 0, 22, 20},
        {"weight", "Control weighting", 0, 1, 0},
        {"ref", "Reference 0 dBFS (dBu)", -12, 24, 0},
        {"link", "Stereo link", 0, 1, 1},
        {"caps", "Capsule", 0, 9, 5},
        {"feed", "Feed", 0, 6, 4},
        {"trim", "TRIM", 0.1, 0.8, 0.5},
        {"micgain", "MIC GAIN", 0, 40, 15},
        {"ext", "External sidechain", 0, 1, 0},
        {"os", "Oversampling", 0, 2, 1},
        {"power", "POWER", 0, 1, 1},
    };
    // Checked first and fatally, because the loop indexes the table up to kParamCount.
    ASSERT_EQ(parameter_specs().size(), size_t(kParamCount));
    for (uint32_t i = 0; i < kParamCount; ++i) {
        const ParamSpec& s = parameter_specs()[i];
        EXPECT_STREQ(s.id, rows[i].id);
        EXPECT_STREQ(s.name, rows[i].name);
        EXPECT_EQ(s.min, rows[i].min) << s.id;
        EXPECT_EQ(s.max, rows[i].max) << s.id;
        EXPECT_EQ(s.default_value, rows[i].def) << s.id;
        // Being continuous is not enough to be smoothed: "step" and "trim" take fractions too, yet
        // must have no smoothing time.
        bool smoothed = i == kInput || i == kThresh || i == kOutput || i == kMix || i == kRef || i == kMicGain;
        EXPECT_EQ(s.smoothing_seconds > 0, smoothed) << s.id;
    }
    // The unit carries its own leading space, so a text is the number followed directly by the
    // unit.
    EXPECT_STREQ(spec(kInput).unit, " dB");
    EXPECT_STREQ(spec(kMix).unit, " %");
}

TEST(ParameterText, FreshInstanceTexts) {
    // In registration order. "step" has the default 20 but reads "-20.0 dB", since its value is a
    // positive amount shown with a minus sign.
    const char* texts[kParamCount] = {"6.0 dB", "-30.0 dB", "-12.0 dB", "100 %", "-20.0 dB",
                                      "Flat",   "0.0 dB",   "On",       "4 FE 560 01", "60 V / 40 mA",
                                      "0.50",   "15.0 dB",  "Off",      "2x",     "On"};
    for (uint32_t i = 0; i < kParamCount; ++i)
        EXPECT_EQ(value_to_text(spec(ParamIndex(i)), spec(ParamIndex(i)).default_value), texts[i]) << i;
}

TEST(ParameterText, ValueToTextEdgeCases) {
    struct Case {
        ParamIndex param;
        double value;
        const char* text;
    };
    // -0.04 rounds to zero and must lose its sign, while "step" at 0 keeps the minus that belongs
    // to its display. "step" shows a number up to and including 20; 20.1 already reads "-inf".
    const Case cases[] = {
        {kInput, -0.04, "0.0 dB"},  {kInput, 0.05, "0.1 dB"},   {kOutput, -12.34, "-12.3 dB"},
        {kStep, 20.0, "-20.0 dB"},  {kStep, 20.1, "-inf"},      {kStep, 0.0, "-0.0 dB"},
        {kStep, 22.0, "-inf"},      {kMix, 0.5, "50 %"},        {kMix, 0.0, "0 %"},
        {kTrim, 0.1, "0.10"},       {kTrim, 0.456, "0.46"},     {kOs, 0, "OFF"},
        {kOs, 2, "4x"},             {kCaps, 9, "MM-2"},         {kFeed, 0, "5.1 V / 560 \u03a9"},
        {kWeight, 1, "Weighted"},   {kPower, 0, "Off"},         {kThresh, -40, "-40.0 dB"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_to_text(spec(c.param), c.value), c.text) << c.text;
}

TEST(ParameterText, TextToValueEdgeCases) {
    struct Case {
        ParamIndex param;
        const char* text;
        // Empty when the text has to be refused rather than clamped.
        std::optional<double> value;
    };
    // Numbers outside the range are clamped: "250" for "mix" is a percentage, so 2.5, and becomes
    // 1. For "step" the sign is dropped, so "-12.5" and "12.5" agree and "--30" ends at 22. Choice
    // texts must be labels, not indices, hence "1" is refused for "os"; its labels ignore case,
    // but those of "caps" do not.
    const Case cases[] = {
        {kStep, "inf", 22},           {kStep, "-INF dB", 22},      {kStep, "\u2212inf", 22},
        {kStep, "-12.5 dB", 12.5},    {kStep, "\u221212.5", 12.5}, {kStep, "12.5", 12.5},
        {kStep, "  -3dBdb ", 3},      {kStep, "--30", 22},         {kStep, "deep", std::nullopt},
        {kOs, "OFF", 0},              {kOs, "off", 0},             {kOs, " 2X ", 1},
        {kOs, "4x", 2},               {kOs, "8x", std::nullopt},   {kOs, "1", std::nullopt},
        {kMix, "50 %", 0.5},          {kMix, "75%%  ", 0.75},      {kMix, "250", 1.0},
        {kMix, "half", std::nullopt}, {kInput, "-6.5 dB", -6.5},   {kInput, " 30 ", 24},
        {kInput, "6 dB dB", std::nullopt},                          {kThresh, "-20", -20},
        {kCaps, "MM-2", 9},           {kCaps, "mm-2", std::nullopt},
        {kFeed, "12 V / 17.5 mA", 6}, {kWeight, "Weighted", 1},    {kLink, "Off", 0},
        {kTrim, "0.25", 0.25},        {kTrim, "5", 0.8},
    };
    for (const Case& c : cases) {
        std::optional<double> v = text_to_value(spec(c.param), c.text);
        // Fatal, so that the comparison below never reads an empty expected value.
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            EXPECT_NEAR(*v, *c.value, 1e-9) << c.text;
        }
    }
}

TEST(ParameterHash, HostIdsOfTheSpecialCases) {
    // The hash multiplies by 31 and adds the next character: "os" gives 111 * 31 + 115 = 3556. The
    // top bit is cleared, which "thresh" shows: 3420524604 - 2147483648 = 1273040956. "micgain"
    // overflows 32 bits and wraps.
    EXPECT_EQ(param_hash("mix"), 108124u);
    EXPECT_EQ(param_hash("os"), 3556u);
    EXPECT_EQ(param_hash("thresh"), 1273040956u);
    EXPECT_EQ(param_hash("micgain"), 1054307910u);
}

TEST(Descriptor, IdentityAndVst3Record) {
    const clap_plugin_descriptor_t& d = descriptor();
    EXPECT_EQ(std::strlen(d.id), 22u);
    EXPECT_TRUE(std::string_view(d.id).ends_with("zel-mor"));
    EXPECT_STREQ(d.name, "ZEL-MOR");
    EXPECT_STREQ(d.vendor, "QOR Plugin");
    EXPECT_STREQ(d.version, "0.8.4");
    EXPECT_STREQ(d.description, "Carbon mic preamp + opto gate");
    // No manual or support page: empty texts, never null, for hosts that read them unchecked.
    ASSERT_NE(d.manual_url, nullptr);
    ASSERT_NE(d.support_url, nullptr);
    EXPECT_STREQ(d.manual_url, "");
    EXPECT_STREQ(d.support_url, "");
    ASSERT_NE(d.features, nullptr);
    EXPECT_STREQ(d.features[0], "audio-effect");
    EXPECT_STREQ(d.features[1], "stereo");
    EXPECT_STREQ(d.features[2], "gate");
    // The list is a C array ended by a null entry; without it a host would read past the end.
    EXPECT_EQ(d.features[3], nullptr);

    const clap_plugin_factory_as_vst3_t& f = vst3_factory_info();
    EXPECT_STREQ(f.vendor, "QOR Plugin");
    EXPECT_STREQ(f.vendor_url, d.url);
    EXPECT_NE(std::string_view(f.email_contact).find('@'), std::string_view::npos);
    // The factory describes one plug-in, so index 0 has a record and index 1 must give null.
    const clap_plugin_info_as_vst3_t* info = f.get_vst3_info(&f, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(f.get_vst3_info(&f, 1), nullptr);
    EXPECT_STREQ(info->vendor, "QOR Plugin");
    EXPECT_STREQ(info->features, "Fx|Dynamics");
    const uint8_t* id = *info->component_id;
    // "QORPluginZEL-MOR" as a GUID lies in memory: 4 bytes reversed, two pairs swapped, the rest.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), 16), "PROQulignZEL-MOR");
}

TEST(EditorStateText, DefaultFormAndParsing) {
    EditorState state;
    EXPECT_EQ(editor_state_text(editor_size(state)), "{\"size\":[1304,398]}");
    auto size = parse_editor_state("{\"size\":[1043,324]}");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1043u);
    EXPECT_EQ(size->height, 324u);
    // Each text breaks one rule, among them a single number, a negative one, a fraction and
    // 4294967296, which is one more than 32 bits hold.
    for (const char* bad : {"", "{", "[1043,324]", "{\"size\":[1043]}", "{\"size\":[1043,-1]}",
                            "{\"size\":[1043.5,324]}", "{\"size\":[4294967296,1]}", "{\"size\":\"big\"}",
                            "{\"width\":1043}"})
        EXPECT_FALSE(parse_editor_state(bad)) << bad;
    // The size beside other members nested too deep, or given twice, is no editor state either.
    auto beside = [](size_t levels) {
        return "{\"size\":[1043,324],\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // The outer object counts as a level, so 63 brackets make 64 levels and pass, while 64 make 65
    // and fail. Eight million levels must be refused without exhausting the stack.
    EXPECT_TRUE(parse_editor_state(beside(63)));
    for (const std::string& bad : {beside(64), beside(8 << 20), std::string("{\"size\":[1043,324],\"size\":[1,2]}")})
        EXPECT_FALSE(parse_editor_state(bad)) << bad.substr(0, 40);
}

// A project may carry any numbers; only the two sizes the editor offers are taken, anything
// else reads as the default, so the editor never opens at a size the window system or the GPU
// cannot take.
TEST(EditorStateText, OnlyTheOfferedSizesAreTaken) {
    struct Case {
        const char* text;
        uint32_t width, height;
    };
    // Width and height are matched as a pair: 1043 by 398 mixes the two offered sizes and so reads
    // as the default 1304 by 398.
    const Case cases[] = {
        {"{\"size\":[1304,398]}", 1304, 398},
        {"{\"size\":[1043,324]}", 1043, 324},
        {"{\"size\":[4294967295,4294967295]}", 1304, 398},
        {"{\"size\":[65536,398]}", 1304, 398},
        {"{\"size\":[16000,16000]}", 1304, 398},
        {"{\"size\":[0,0]}", 1304, 398},
        {"{\"size\":[1043,398]}", 1304, 398},
        {"{\"size\":[1304,324]}", 1304, 398},
        {"{\"size\":[1042,324]}", 1304, 398},
        {"{\"size\":[2608,796]}", 1304, 398},
    };
    for (const Case& c : cases) {
        auto size = parse_editor_state(c.text);
        // A well-formed size that is not offered still parses; an empty result is kept for text
        // that is no editor state.
        ASSERT_TRUE(size) << c.text;
        EXPECT_EQ(size->width, c.width) << c.text;
        EXPECT_EQ(size->height, c.height) << c.text;
    }
}

}  // namespace
}  // namespace qor::zelmor
