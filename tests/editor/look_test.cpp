// Panel units, rounding helpers and the lamp and meter ballistics.
#include <gtest/gtest.h>

#include <cmath>

#include "editor/ballistics.h"
#include "editor/layout.h"

namespace qor::editor {
namespace {

// The unit is the smaller of width over kDesignWidth and height over kDesignHeight; a NAN side
// drops out and the other decides alone.
TEST(PanelUnit, BothScalesAndOtherShapes) {
    EXPECT_NEAR(panel_unit(1304, 368), 5.671466, 1e-5);
    EXPECT_NEAR(panel_unit(1043, 294), 4.531010, 1e-5);
    // Height limits here too: the panel comes out 1041.78 wide in a window of 1043, leaving a
    // little over one point unused.
    EXPECT_NEAR(kDesignWidth * panel_unit(1043, 294), 1041.78, 0.01);
    EXPECT_NEAR(panel_unit(2000, 368), 5.671466, 1e-5);  // wide host window: height decides
    EXPECT_FLOAT_EQ(panel_unit(NAN, 368), 368 / kDesignHeight);
    EXPECT_FLOAT_EQ(panel_unit(1304, NAN), 1304 / kDesignWidth);
    PanelFrame f = panel_frame(0, 30, 2000, 368);
    EXPECT_FLOAT_EQ(f.at(0, 0).x, 0);
    EXPECT_FLOAT_EQ(f.at(0, 0).y, 30);
}

TEST(Rounding, WholePointRadiiMarginsAndThirtySeconds) {
    // q rounds to the nearest whole number, halves up, and clamps to 0..255, while margin_points
    // cuts towards zero and clamps at -128: 14.75 gives 14 and -2.7 gives -2, where a floor would
    // give -3.
    EXPECT_EQ(q(2.5f), 3);
    EXPECT_EQ(q(-3.f), 0);
    EXPECT_EQ(q(300.f), 255);
    EXPECT_EQ(q(1.2f * 5.671466f), 7);
    EXPECT_EQ(margin_points(2.6f * 5.671466f), 14);
    EXPECT_EQ(margin_points(-200), -128);
    EXPECT_EQ(margin_points(-2.7f), -2);
    // 0.8 * 5.671466 is 4.5372, or 145.19 thirty-seconds, which rounds to 145.
    EXPECT_FLOAT_EQ(round_32nd(0.8f * 5.671466f), 145.f / 32);
    EXPECT_EQ(is_small_scale(1173), true);
    EXPECT_EQ(is_small_scale(1174), false);
}

TEST(Filament, LengthOnItsTwoPartScale) {
    struct Case {
        // The first 12 dB take 55 % of the 122 units and the next 28 dB the other 45 %. So 26 dB,
        // halfway through the second part, adds 0.225.
        float reduction_db, left_x;
    } cases[] = {{12, 145.9f}, {40, 91.f}, {0, 213.f}, {26, 213 - 122 * (0.55f + 0.225f)}};
    for (const Case& c : cases) EXPECT_NEAR(kFilamentRight - filament_length(c.reduction_db), c.left_x, 0.01) << c.reduction_db;
    // The sign is flipped before clamping to 0..40, so a positive gain shows no reduction.
    EXPECT_EQ(shown_reduction(-60), 40);
    EXPECT_EQ(shown_reduction(3), 0);
    EXPECT_EQ(shown_reduction(NAN), 0);
}

TEST(Meter, InstantAttackAndReleaseByAFactorPerFrame) {
    float d = step_meter_display(0, -20);
    EXPECT_FLOAT_EQ(d, -20);
    // Release keeps 0.92 of the shown value per call: -20 becomes -18.4. A NAN reading counts as
    // 0, and a NAN display recovers at the next reading.
    d = step_meter_display(d, 0);
    EXPECT_FLOAT_EQ(d, -18.4f);
    d = step_meter_display(d, -25);
    EXPECT_FLOAT_EQ(d, -25);
    EXPECT_FLOAT_EQ(step_meter_display(-10, NAN), -9.2f);
    EXPECT_FLOAT_EQ(step_meter_display(NAN, -3), -3);
}

TEST(Lamp, BrightnessColoursAndDecay) {
    EXPECT_FLOAT_EQ(lamp_brightness(0), 0);
    EXPECT_NEAR(lamp_brightness(26), 0.660, 0.001);
    EXPECT_FLOAT_EQ(lamp_brightness(52), 1);
    EXPECT_FLOAT_EQ(lamp_brightness(80), 1);
    EXPECT_FLOAT_EQ(lamp_brightness(NAN), 0);
    auto same = [](Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; };
    EXPECT_TRUE(same(lamp_outer_colour(0), {43, 11, 10, 255}));
    EXPECT_TRUE(same(lamp_inner_colour(0), {43, 11, 10, 255}));
    EXPECT_TRUE(same(lamp_outer_colour(1), {227, 34, 28, 255}));
    EXPECT_TRUE(same(lamp_inner_colour(1), {255, 74, 60, 255}));
    float b = lamp_brightness(26);
    // The cast cuts the fraction off, so the colour code must truncate as well; rounding could
    // differ by one.
    EXPECT_TRUE(same(lamp_inner_colour(b), {uint8_t(43 + 212 * b), uint8_t(11 + 63 * b), uint8_t(10 + 50 * b), 255}));
    // The lamp keeps 0.85 of its value when falling and jumps straight up when rising.
    EXPECT_FLOAT_EQ(step_lamp_display(40, 0), 34);
    EXPECT_FLOAT_EQ(step_lamp_display(10, 30), 30);
    EXPECT_FLOAT_EQ(step_lamp_display(10, NAN), 8.5f);
}

TEST(BubbleTexts, LampAndMeter) {
    EXPECT_EQ(lamp_text(37.4f), "LAMP 37 mA");
    EXPECT_EQ(meter_text(6.34f), "GR \u22126.3 dB");
    // The minus sign is part of the text, so zero carries it too.
    EXPECT_EQ(meter_text(0), "GR \u22120.0 dB");
}

TEST(Palette, PremultipliedLooksGiveTheSamePixels) {
    // Drawn over black, a straight colour shows as its premultiplied value.
    auto over_black = [](Rgba c, uint8_t channel) { return std::lround(channel * c.a / 255.0); };
    EXPECT_EQ(over_black(kHeadingGrey, kHeadingGrey.r), 165);
    EXPECT_EQ(over_black(kAboutText, kAboutText.b), 182);
    EXPECT_EQ(over_black(kAboutLabel, kAboutLabel.g), 127);
    EXPECT_EQ(over_black(kBubbleFill, kBubbleFill.b), 232);
}

}  // namespace
}  // namespace qor::editor
