/*
 * Checks that save_host_state and load_host_state turn parameters and extra text fields into
 * compact JSON and back. Each test gets a new fixture whose parameters start at their defaults,
 * changes some values by item index, then saves or loads. The refusal tests also read a parameter
 * back, since a load that fails must leave it as it was.
 */
#include "framework/host_state.h"

#include <gtest/gtest.h>

#include <random>

namespace qor {
namespace {

constexpr ParamChoice kChoices[] = {{"lo", "Low"}, {"hi", "High"}};
// The tests index items in this order: items[0] is zeta, [1] alpha, [2] os and [3] mid. Saved text
// is sorted by name instead, so reordering the specs breaks the indexes but not the expected JSON.
const ParamSpec kSpecs[] = {
    {"zeta", "Z", ParamKind::Float, -24, 24, 6, 0.1, " dB", {}, 0.03, nullptr, nullptr},
    {"alpha", "A", ParamKind::Choice, 0, 1, 1, 1, "", kChoices, 0, nullptr, nullptr},
    {"os", "O", ParamKind::Integer, 0, 2, 1, 1, "", {}, 0, nullptr, nullptr},
    {"mid", "M", ParamKind::Boolean, 0, 1, 0, 0, "", {}, 0, nullptr, nullptr},
};

// The default text is itself JSON, so its quotes must be escaped when it is saved inside a string.
struct Field {
    std::string text = "{\"size\":[1,2]}";
};

// The context arrives untyped, so the pointer in the PersistedField entry must be to a Field.
std::string save_field(const void* ctx) { return static_cast<const Field*>(ctx)->text; }
void load_field(void* ctx, std::string_view t) { static_cast<Field*>(ctx)->text = std::string(t); }

struct StateFixture : ::testing::Test {
    ParamList params = make_param_list(kSpecs);
    Field field;
    PersistedField fields[1] = {{"editor-state", save_field, load_field, &field}};
    std::string save() { return save_host_state(params, fields, "0.8.4"); }
};

TEST_F(StateFixture, CompactObjectWithSortedParamsAndEscapedFields) {
    // A choice is saved by its id "hi", not its label or index, and a whole float keeps its ".0".
    EXPECT_EQ(save(),
              R"({"version":"0.8.4","params":{"alpha":{"string":"hi"},"mid":{"bool":false},"os":{"i32":1},)"
              R"("zeta":{"f32":6.0}},"fields":{"editor-state":"{\"size\":[1,2]}"}})");
}

TEST_F(StateFixture, FloatsUseTheShortestExactForm) {
    set_plain_value(params.items[0], 0.1);
    set_plain_value(params.items[2], 2);
    std::string text = save();
    // The closing brace in the pattern rules out extra digits: 0.1f widened to double would print
    // as 0.10000000149011612.
    EXPECT_NE(text.find(R"("zeta":{"f32":0.1})"), std::string::npos) << text;
    set_plain_value(params.items[0], -12.3);
    EXPECT_NE(save().find(R"("zeta":{"f32":-12.3})"), std::string::npos);
}

TEST_F(StateFixture, RestoreThenSaveGivesTheSameBytes) {
    set_plain_value(params.items[0], -7.3);
    set_plain_value(params.items[1], 0);
    set_plain_value(params.items[3], 1);
    field.text = "{\"size\":[1043,324]}";
    std::string saved = save();

    // Starts from the defaults, which differ from the three values set above, so equal bytes show
    // that load applied them.
    ParamList other = make_param_list(kSpecs);
    Field other_field;
    PersistedField other_fields[1] = {{"editor-state", save_field, load_field, &other_field}};
    ASSERT_TRUE(load_host_state(other, other_fields, saved));
    EXPECT_EQ(save_host_state(other, other_fields, "0.8.4"), saved);
    EXPECT_EQ(other_field.text, "{\"size\":[1043,324]}");
}

TEST_F(StateFixture, ValuesAreClampedAndMisfitsSkipped) {
    // 1e30 clamps to 24 and 7 to 2, while "LO" matches no id and leaves alpha at 1. The unknown
    // ghost is passed over, and mid accepts a number as true.
    ASSERT_TRUE(load_host_state(params, fields,
                                R"({"params":{"zeta":{"f32":1e30},"alpha":{"string":"LO"},"os":{"i32":7},)"
                                R"("mid":{"f32":1},"ghost":{"f32":1}}})"));
    EXPECT_FLOAT_EQ(float_value(params.items[0]), 24.f);
    EXPECT_EQ(index_value(params.items[1]), 1);  // stored ids are case-sensitive
    EXPECT_EQ(index_value(params.items[2]), 2);
    EXPECT_TRUE(bool_value(params.items[3]));
    EXPECT_EQ(field.text, "{\"size\":[1,2]}");  // no fields: untouched
}

TEST_F(StateFixture, AHugeObjectIsReadInLinearTime) {
    std::string text = R"({"params":{)";
    // Repeated names are refused elsewhere, so names must be checked; comparing each with all
    // earlier ones would take about 2e10 comparisons here. The known zeta comes last, behind them
    // all.
    for (int i = 0; i < 200000; ++i) text += "\"p" + std::to_string(i) + "\":{\"f32\":1},";
    text += R"("zeta":{"f32":-2}}})";
    ASSERT_TRUE(load_host_state(params, fields, text));
    EXPECT_FLOAT_EQ(float_value(params.items[0]), -2.f);
}

TEST_F(StateFixture, NestingDeeperThan64LevelsIsRefusedEarly) {
    // Unknown members are otherwise ignored, so only the depth can refuse these.
    auto state = [](size_t levels) {
        return R"({"params":{"zeta":{"f32":-2}},"junk":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // The state object is a level too: 63 arrays make 64 and load, 64 make 65 and fail.
    struct Case {
        size_t levels;  // below the state object
        bool loads;
    } cases[] = {{1, true}, {63, true}, {64, false}, {65, false}, {8 << 20, false}};
    for (const Case& c : cases) {
        // Reset on each pass, as a successful load leaves -2. zeta precedes the junk in the text,
        // so a kept 3 shows nothing was applied before the refusal.
        set_plain_value(params.items[0], 3);
        auto loaded = load_host_state(params, fields, state(c.levels));
        EXPECT_EQ(bool(loaded), c.loads) << c.levels;
        EXPECT_FLOAT_EQ(float_value(params.items[0]), c.loads ? -2.f : 3.f) << c.levels;
        if (!loaded) {
            EXPECT_EQ(loaded.error(), "the state is not valid JSON: nesting deeper than 64 levels");
        }
    }
}

TEST_F(StateFixture, BadStatesAreRefusedWithNothingApplied) {
    std::string deep(100000, '[');
    std::string random_bytes(1 << 20, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(7);
    for (char& c : random_bytes) c = char(rng());
    std::string good = save();
    // Some of these are well-formed JSON but still refused: a top-level array or string, no
    // params, params as an array, and a repeated name.
    const std::string cases[] = {
        "",
        "   ",
        "{",
        good.substr(0, good.size() / 2),
        good.substr(0, good.size() - 1),
        "[1,2,3]",
        "\"text\"",
        "{\"version\":\"0.8.4\"}",
        R"({"params":[{"zeta":{"f32":0}}]})",
        R"({"params":{"zeta":{"f32":0}}} trailing)",
        R"({"params":{"zeta":{"f32":0},"zeta":{"f32":1}}})",
        deep,
        random_bytes,
    };
    for (const std::string& text : cases) {
        // 3 differs from the default 6 and from the 0 and 1 in the cases, so a partial load would
        // show.
        set_plain_value(params.items[0], 3);
        EXPECT_FALSE(load_host_state(params, fields, text)) << text.substr(0, 40);
        EXPECT_FLOAT_EQ(float_value(params.items[0]), 3.f);
    }
}

}  // namespace
}  // namespace qor
