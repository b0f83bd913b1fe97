/*
 * Checks the parameter functions and the linear smoother on small specs with hand-computable
 * results. Plain values map to and from 0..1, get clamped or rounded, and convert to and from
 * text. For the smoother, the ramp time is set before the target, and each next() call then moves
 * one step.
 */
#include "framework/param.h"

#include <gtest/gtest.h>

#include <cmath>

#include "framework/smoother.h"

namespace qor {
namespace {

constexpr ParamChoice kChoices[] = {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
const ParamSpec kGain = {"gain", "GAIN", ParamKind::Float, -24, 12, -12, 0.1, " dB", {}, 0.03, nullptr, nullptr};
const ParamSpec kMode = {"mode", "Mode", ParamKind::Choice, 0, 2, 1, 1, "", kChoices, 0, nullptr, nullptr};
const ParamSpec kCount = {"count", "Count", ParamKind::Integer, 0, 4, 0, 1, "", {}, 0, nullptr, nullptr};
const ParamSpec kFlag = {"flag", "Flag", ParamKind::Boolean, 0, 1, 1, 0, "", {}, 0, nullptr, nullptr};

// For "os", 111 * 31 + 115 = 3556. "thresh" reaches 3420524604, and clearing the top bit leaves
// 1273040956. "micgain" also wraps at 32 bits.
TEST(ParamHash, ThirtyOneTimesWithTopBitCleared) {
    EXPECT_EQ(param_hash("mix"), 108124u);
    EXPECT_EQ(param_hash("os"), 3556u);
    EXPECT_EQ(param_hash("thresh"), 1273040956u);
    EXPECT_EQ(param_hash("micgain"), 1054307910u);
    EXPECT_EQ(param_hash(""), 0u);
}

TEST(Normalization, FloatIsLinearAndClamped) {
    EXPECT_DOUBLE_EQ(to_normalized(kGain, -24), 0.0);
    EXPECT_DOUBLE_EQ(to_normalized(kGain, 12), 1.0);
    // The range is 36 wide: (-6 + 24) / 36 = 0.5, and back, -24 + 0.25 * 36 = -15.
    EXPECT_DOUBLE_EQ(to_normalized(kGain, -6), 0.5);
    EXPECT_DOUBLE_EQ(to_normalized(kGain, 100), 1.0);
    EXPECT_DOUBLE_EQ(from_normalized(kGain, 0.25), -15.0);
}

TEST(Normalization, DiscreteKindsRoundToAnIndex) {
    // With indexes 0 to 2, 0.74 gives 1.48 and rounds to 1, while 0.76 gives 1.52 and rounds to 2.
    EXPECT_DOUBLE_EQ(from_normalized(kMode, 0.74), 1.0);
    EXPECT_DOUBLE_EQ(from_normalized(kMode, 0.76), 2.0);
    EXPECT_DOUBLE_EQ(to_normalized(kCount, 3), 0.75);
    EXPECT_DOUBLE_EQ(clamp_plain(kCount, 2.6), 3.0);
    EXPECT_DOUBLE_EQ(clamp_plain(kFlag, -5), 0.0);
}

TEST(ParamValue, StoresClampedPlainValuesAndIgnoresNaN) {
    ParamList list = make_param_list(std::span<const ParamSpec>(&kGain, 1));
    Param& p = list.items[0];
    EXPECT_FLOAT_EQ(float_value(p), -12.f);
    EXPECT_TRUE(set_plain_value(p, 40));
    EXPECT_FLOAT_EQ(float_value(p), 12.f);
    EXPECT_TRUE(set_plain_value(p, -INFINITY));
    EXPECT_FLOAT_EQ(float_value(p), -24.f);
    // Infinity has a nearest limit and is clamped, but NaN has none, so it is refused and the old
    // value stays.
    EXPECT_FALSE(set_plain_value(p, NAN));
    EXPECT_FLOAT_EQ(float_value(p), -24.f);
    EXPECT_TRUE(set_normalized_value(p, 0.5));
    EXPECT_DOUBLE_EQ(normalized_value(p), 0.5);
}

TEST(ParamText, DefaultConversionsBothWays) {
    EXPECT_EQ(value_to_text(kMode, 2), "Gamma");
    // Choices are read by label, with case significant, not by id.
    EXPECT_EQ(text_to_value(kMode, "Beta"), 1.0);
    EXPECT_EQ(text_to_value(kMode, "beta"), std::nullopt);
    EXPECT_EQ(value_to_text(kFlag, 1), "On");
    EXPECT_EQ(text_to_value(kFlag, " Off "), 0.0);
    EXPECT_EQ(text_to_value(kGain, " -6.5 dB"), -6.5);
    EXPECT_EQ(text_to_value(kGain, "3"), 3.0);
    // A number out of range is clamped, but one too large to represent, like 1e999, is refused.
    EXPECT_EQ(text_to_value(kGain, "99 dB"), 12.0);
    EXPECT_EQ(text_to_value(kGain, "loud"), std::nullopt);
    EXPECT_EQ(text_to_value(kGain, "1e999"), std::nullopt);
    EXPECT_EQ(text_to_value(kGain, ""), std::nullopt);
}

TEST(LinearSmoother, ReachesTheTargetInExactlyTheStepsOfTheRamp) {
    LinearSmoother s;
    set_ramp_time(s, 48000, 0.030);
    // 48000 * 0.030 = 1440 steps.
    EXPECT_EQ(s.steps_per_change, 1440);
    jump_to(s, 0.f);
    set_target(s, 1.f);
    float v = 0;
    for (int i = 0; i < 1439; ++i) {
        v = next(s);
        ASSERT_LT(v, 1.f);
    }
    // Step 1440 must land on the target itself, as summing rounded steps could miss it; further
    // calls stay there.
    EXPECT_EQ(next(s), 1.f);
    EXPECT_EQ(next(s), 1.f);
    EXPECT_NEAR(v, 1.f - 1.f / 1440, 1e-5);
}

TEST(LinearSmoother, RetargetingStartsFromTheCurrentValue) {
    LinearSmoother s;
    set_ramp_time(s, 100, 0.1);  // 10 steps
    jump_to(s, 0.f);
    set_target(s, 10.f);
    for (int i = 0; i < 5; ++i) next(s);
    // Five steps of 1 reached 5. The new ramp takes a full 10 steps from there, so each is -0.5
    // and the first gives 4.5.
    set_target(s, 0.f);
    EXPECT_FLOAT_EQ(next(s), 4.5f);
    set_ramp_time(s, 10, 0.01);  // rounds to 0 steps: jumps
    set_target(s, 3.f);
    EXPECT_EQ(next(s), 3.f);
}

}  // namespace
}  // namespace qor
