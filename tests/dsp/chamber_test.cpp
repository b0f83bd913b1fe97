// Capsule table, chamber filters and the carbon element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/chamber.h"
#include "dsp/mic_circuit.h"
#include "dsp/preamp.h"

namespace qor::dsp {
namespace {

TEST(Chamber, EveryCapsuleHasUnityGainAtOneKilohertz) {
    for (float rate : {44100.f, 48000.f, 96000.f, 192000.f}) {
        for (uint8_t capsule = 0; capsule < 10; ++capsule) {
            ChamberFilter filter;
            design_chamber(filter, capsule, rate);
            const double gain = cascade_magnitude(filter, 1000.0, rate) * filter.gain;
            EXPECT_NEAR(gain, 1.0, 1e-3) << int(capsule) << " at " << rate;
            for (const Biquad& q : filter.sections) EXPECT_EQ(q.s1 + q.s2, 0.f);  // states cleared
        }
    }
}

TEST(Chamber, SectionsAboveTheLimitAreDesignedAtIt) {
    // Capsule 2 ends in a low-pass at 18865.8 Hz: at 8 kHz it sits at 0.45 r = 3600 Hz,
    // at 96 kHz where it belongs. Sections past a capsule's list pass the signal.
    const SectionShape lp = *chamber_section(2, 4);
    ASSERT_EQ(lp.kind, SectionKind::low_pass);
    for (float rate : {8000.f, 96000.f}) {
        ChamberFilter filter;
        design_chamber(filter, 2, rate);
        SectionShape expected = lp;
        expected.freq = std::min(lp.freq, 0.45 * rate);
        const Biquad want = design_section(expected, rate);
        const Biquad& got = filter.sections[4];
        EXPECT_EQ(got.b0, want.b0) << rate;
        EXPECT_EQ(got.a1, want.a1) << rate;
        EXPECT_EQ(got.a2, want.a2) << rate;
        EXPECT_EQ(filter.sections[5].b0, 1.f);
        EXPECT_EQ(filter.sections[5].a1, 0.f);
    }
    // At rates where even 1 kHz lies above 0.45 r the cascade is still finite and normalised.
    for (float rate : {1.f, 30.f, 2000.f}) {
        ChamberFilter filter;
        design_chamber(filter, 5, rate);
        EXPECT_TRUE(std::isfinite(filter.gain) && filter.gain > 0.f) << rate;
    }
}

TEST(Chamber, NonFiniteStateRestartsFromSilence) {
    ChamberFilter filter;
    design_chamber(filter, 0, 48000.f);
    EXPECT_EQ(step(filter, std::numeric_limits<float>::infinity()), 0.f);
    EXPECT_EQ(step(filter, 0.f), 0.f);
    for (const Biquad& q : filter.sections) EXPECT_EQ(q.s1 + q.s2, 0.f);
}

TEST(CapsuleTable, CalibratedRowsSettleAtTheirNominalPoint) {
    // A calibrated r0 makes the element rest at the nominal resistance and voltage.
    struct Case { uint8_t capsule; double ohms, volts; };
    const Case cases[] = {{1, 63.0, 20.5 * 63.0 / 576.0}, {6, 107.0, 4.28}, {7, 60.0, 2.4}, {8, 50.0, 2.8}};
    const MicCircuitConfig config = make_mic_config(0, 4, 0.5);
    for (const Case& c : cases) {
        MicCircuitConfig k = config;
        k.capsule = c.capsule;
        const CapsuleParameters p = capsule_parameters(k);
        EXPECT_NEAR(fixed_point_at(p.r0, c.ohms, c.volts), c.ohms, 1e-3 * c.ohms) << int(c.capsule);
    }
    // "4 FE 560 01" rests at 80 ohms on "60 V / 40 mA" (3.2 V, 40 mA).
    const double rest = relax_element(capsule_parameters(make_mic_config(5, 4, 0.5)).r0, feed_supply(4));
    EXPECT_NEAR(rest, 80.0, 0.01);
    // Push-pull: the second element is 3 % higher; constant-exponent rows have k = 0.
    const CapsuleParameters pp = capsule_parameters(make_mic_config(2, 4, 0.5));
    EXPECT_TRUE(pp.push_pull);
    EXPECT_FLOAT_EQ(pp.r0_second, pp.r0 * 1.03f);
    EXPECT_EQ(pp.curve_scale, 0.f);
    EXPECT_EQ(capsule_parameters(make_mic_config(4, 4, 0.5)).curve.size(), 5u);
}

CarbonElement element_for(uint8_t capsule, float rate) {
    const CapsuleParameters p = capsule_parameters(make_mic_config(capsule, 4, 0.5));
    CarbonElement e;
    e.r0 = p.r0;
    e.curve = p.curve;
    e.curve_scale = p.curve_scale;
    e.saturation = p.saturation;
    e.dyn_amount = p.dyn_amount;
    set_rate(e, rate);
    clear_state(e);
    return e;
}

TEST(CarbonElement, SilenceKeepsTheOperatingResistance) {
    for (uint8_t capsule : {0, 1, 4, 5, 9}) {
        CarbonElement e = element_for(capsule, 48000.f);
        const double rest = relax_element(e.r0, feed_supply(4));
        const float volts = float(std::min(60.0 * rest / (1420.0 + rest), 10.0));
        const float ohms = float(fixed_point_at(e.r0, rest, volts));
        set_operating_point(e, ohms, volts);
        for (int i = 0; i < 4800; ++i) step(e, 0.f, volts);
        EXPECT_NEAR(e.resistance, ohms, 1e-4f * ohms) << int(capsule);
        EXPECT_EQ(e.level, 0.f);
        for (float c : e.cells) EXPECT_EQ(c, 0.f);
    }
}

TEST(CarbonElement, StaysWithinItsRangeForAnyDrive) {
    const float inf = std::numeric_limits<float>::infinity();
    const float drives[] = {0.f, 1e-30f, 0.01f, 0.5f, 1.f, -1.f, 50.f, -50.f, 1e6f, -1e6f, 1e30f, -1e30f, 3e38f, -3e38f};
    const float volts[] = {0.f, 3.2f, 10.f, 500.f, -500.f, inf};
    for (uint8_t capsule = 0; capsule < 10; ++capsule) {
        for (float v : volts) {
            CarbonElement e = element_for(capsule, 96000.f);
            for (int round = 0; round < 3; ++round) {
                for (float x : drives) {
                    for (int i = 0; i < 50; ++i) {
                        const float r = step(e, (i % 2 ? x : -x * 0.5f), v);
                        ASSERT_GE(r, element_min_ohms) << int(capsule) << " " << x << " " << v;
                        ASSERT_LE(r, element_max_ohms) << int(capsule) << " " << x << " " << v;
                    }
                }
            }
            // Afterwards silence brings it back to an ordinary resistance.
            for (int i = 0; i < 96000; ++i) step(e, 0.f, 3.f);
            EXPECT_TRUE(std::isfinite(e.level) && std::isfinite(e.heat) && std::isfinite(e.drive_env));
            EXPECT_GT(e.resistance, element_min_ohms) << int(capsule);
        }
    }
}

}  // namespace
}  // namespace qor::dsp
