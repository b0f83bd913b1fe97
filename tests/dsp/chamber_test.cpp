// Capsule table, chamber filters and the carbon element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "circuit/portable/portable_math.h"
#include "dsp/carbon_law.h"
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

// The capsules' chamber sections as published for the model: kind, frequency, 2Q (the number
// sin(w0) is divided by to form alpha) and the cookbook amplitude A. Kept here on their own
// so that the filters are checked against these figures, not against themselves.
struct PublishedSection {
    char kind;  // 'L' low shelf, 'H' high shelf, 'P' peak, 'l' low pass, 'h' high pass, '1' first-order high pass
    double freq, two_q, amp;
};
const std::vector<PublishedSection> published_chambers[10] = {
    {{'L', 598, 0, 0.7717915}, {'P', 1476, 4.64, 1.2302687}, {'P', 3077, 6.12, 1.2395099},
     {'P', 4536, 7.3, 1.7782794}, {'l', 4200, 1.64, 0}},
    {{'h', 288.5, 3.13, 0}, {'1', 243, 0, 0}, {'P', 1861.7, 2.728, 1.9420035}, {'l', 3119.8, 2.346, 0},
     {'P', 301.1, 3.236, 1.0262425}},
    {{'L', 134.8, 0, 1.120405}, {'P', 2810.8, 8.132, 1.0972991}, {'P', 4852.3, 10.216, 0.8743292},
     {'P', 8132.2, 5.88, 1.284621}, {'l', 18865.8, 1.66, 0}},
    {{'L', 965.3, 0, 0.85216755}, {'P', 1444.6, 2.026, 2.1441245}, {'P', 2600, 6.91, 0.8773038},
     {'P', 2986.6, 6.736, 1.581066}, {'l', 3253.5, 1.456, 0}},
    {{'L', 1152.4, 0, 0.86486834}, {'P', 1091.3, 6.108, 1.0430377}, {'P', 1081.9, 56.574, 0.57646775},
     {'P', 1400.2, 6.426, 3.1622777}, {'P', 2400, 5.554, 1.5516722}, {'l', 2202.7, 2.808, 0}},
    {{'L', 151.9, 0, 0.6397348}, {'H', 1433.8, 0, 1.6468347}, {'P', 3359.1, 2.53, 1.3285412},
     {'l', 3000.9, 0.892, 0}, {'1', 63.1, 0, 0}},
    {{'L', 150.1, 0, 0.6190133}, {'H', 1443.9, 0, 1.7782794}, {'P', 3388.2, 2.072, 1.3149977},
     {'l', 2604.4, 0.862, 0}, {'1', 53.4, 0, 0}},
    {{'L', 200.7, 0, 0.8691105}, {'P', 2125.4, 2.938, 1.6226506}, {'P', 2579.4, 19.73, 0.6374557},
     {'P', 2672.8, 2.51, 1.9952624}, {'l', 5981.8, 3.866, 0}},
    {{'h', 140.9, 1.382, 0}, {'H', 980.4, 0, 1.27299}, {'P', 4062.7, 3.858, 1.279676}, {'l', 4370.1, 1.308, 0}},
    {{'L', 83.2, 0, 1.4237214}, {'P', 628.3, 2.416, 1.2111558}, {'H', 1659.4, 0, 0.94096833},
     {'P', 9000, 2.328, 1.095658}, {'1', 25, 0, 0}, {'l', 12000, 1.414, 0}},
};

// A section's response at freq by its analog prototype, s = j tan(pi f / r) / tan(pi f0 / r):
// the bilinear transform warped to meet the prototype at f0 (the cookbook's construction).
std::complex<double> prototype_response(const PublishedSection& q, double freq, double rate) {
    const double f0 = std::min(q.freq, 0.45 * rate);
    const std::complex<double> s(0.0, std::tan(M_PI * freq / rate) / std::tan(M_PI * f0 / rate));
    const double a = q.amp, inv_q = 2.0 / q.two_q, shelf = std::sqrt(2.0 * a);  // shelves: 1/Q = sqrt 2
    switch (q.kind) {
        case 'L': return a * (s * s + shelf * s + a) / (a * s * s + shelf * s + 1.0);
        case 'H': return a * (a * s * s + shelf * s + 1.0) / (s * s + shelf * s + a);
        case 'P': return (s * s + a * inv_q * s + 1.0) / (s * s + inv_q / a * s + 1.0);
        case 'l': return 1.0 / (s * s + inv_q * s + 1.0);
        case 'h': return s * s / (s * s + inv_q * s + 1.0);
        default: return s / (s + 1.0);
    }
}

double published_db(uint8_t capsule, double freq, double rate) {
    std::complex<double> h = 1.0, at_1k = 1.0;
    for (const PublishedSection& q : published_chambers[capsule]) {
        h *= prototype_response(q, freq, rate);
        at_1k *= prototype_response(q, 1000.0, rate);
    }
    return 20.0 * std::log10(std::abs(h) / std::abs(at_1k));
}

// The designed filter's gain at freq, normalisation included, from its coefficients.
double designed_db(const ChamberFilter& filter, double freq, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * freq / rate);
    std::complex<double> h = filter.gain;
    for (const Biquad& q : filter.sections)
        h *= (double(q.b0) + (double(q.b1) + double(q.b2) * z1) * z1) / (1.0 + (double(q.a1) + double(q.a2) * z1) * z1);
    return 20.0 * std::log10(std::abs(h));
}

// Every capsule at the frequencies its sections name: 1 kHz (0 dB after normalisation),
// every centre and corner frequency, and both edges of every peak (where a peak alone
// gives half its gain in dB: |1 - W^2| = W / Q in the prototype's frequency W). Within
// 0.02 dB: single-precision coefficients of the low shelves and high passes below 100 Hz
// at 96 kHz account for up to 0.015 dB.
TEST(Chamber, ResponseMatchesThePublishedSections) {
    for (double rate : {48000.0, 96000.0}) {
        for (uint8_t capsule = 0; capsule < 10; ++capsule) {
            ChamberFilter filter;
            design_chamber(filter, capsule, float(rate));
            std::vector<double> freqs = {1000.0};
            for (const PublishedSection& q : published_chambers[capsule]) {
                freqs.push_back(q.freq);
                if (q.kind != 'P') continue;
                const double inv_q = 2.0 / q.two_q, w0 = std::tan(M_PI * q.freq / rate);
                for (double sign : {-1.0, 1.0}) {
                    const double edge = (sign * inv_q + std::sqrt(inv_q * inv_q + 4.0)) / 2.0;
                    freqs.push_back(std::atan(edge * w0) * rate / M_PI);
                }
            }
            for (double f : freqs)
                EXPECT_NEAR(designed_db(filter, f, rate), published_db(capsule, f, rate), 0.02)
                    << "capsule " << int(capsule) << " at " << f << " Hz, rate " << rate;
        }
    }
}

// The normalisation is the inverse of the amplitude measured with a quarter second of
// 1 kHz sine from zero state, correlated over its second half; designs after the first for
// a capsule and rate take it from a cache and must give the very same number.
TEST(Chamber, NormalisationIsTheMeasuredOneEveryTime) {
    for (float rate : {44100.f, 96000.f, 12345.f}) {
        for (uint8_t capsule : {uint8_t(0), uint8_t(4), uint8_t(9)}) {
            ChamberFilter first;
            design_chamber(first, capsule, rate);
            ChamberFilter replay = first;
            const uint32_t quarter = uint32_t(std::floor(rate)) / 4, eighth = uint32_t(std::floor(rate)) / 8;
            const float w = 6.28318548f * 1000.f / rate;
            double s = 0.0, c = 0.0;
            for (uint32_t n = 0; n < quarter; ++n) {
                const float sine = portable::sin(float(n) * w);
                float y = sine;
                for (Biquad& q : replay.sections) y = step(q, y);
                if (n >= eighth) {
                    s += double(y) * double(sine);
                    c += double(y) * double(portable::cos(float(n) * w));
                }
            }
            EXPECT_EQ(first.gain, float(1.0 / (2.0 * std::sqrt(s * s + c * c) / double(eighth))))
                << int(capsule) << " at " << rate;
            for (int again = 0; again < 3; ++again) {
                ChamberFilter other;
                design_chamber(other, uint8_t((capsule + 1) % 10), rate);
                design_chamber(other, capsule, rate + float(again + 1));
                ChamberFilter repeat;
                design_chamber(repeat, capsule, rate);
                ASSERT_EQ(repeat.gain, first.gain) << int(capsule) << " at " << rate;
            }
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

// Every capsule row as published: nominal resistance of the fixed rows (0 for the
// calibrated ones, pinned by their nominal points above), drive scale, exponent (k of the
// default curve, 0 for the constant 0.43, or the five-point table), the drive-dependent term
// and the saturation level.
TEST(CapsuleTable, RowsMatchThePublishedTable) {
    struct Row {
        double r0, drive_scale, curve_scale;
        size_t table_points;
        double dyn_amount, saturation;
    };
    const Row rows[10] = {
        {111.0, 0.2, 1.0, 0, 0.0, 0.0},       {0.0, 0.187, 0.0, 0, 1.0, 0.5},
        {108.353943, 0.0217, 0.0, 0, 0.0, 0.0}, {418.213898, 0.243, 0.0, 0, 0.0, 0.0},
        {418.213898, 0.122, 0.0, 5, 0.0, 0.0}, {112.573265, 0.155, 1.0, 0, 0.0, 0.0},
        {0.0, 0.11625, 1.0, 0, 0.0, 0.0},     {0.0, 0.2, 1.0, 0, 0.0, 0.0},
        {0.0, 0.177, 1.0, 0, 0.0, 0.0},       {1360.74707, 0.00915, 0.0, 0, 0.0, 0.0124},
    };
    for (uint8_t capsule = 0; capsule < 10; ++capsule) {
        const Row& want = rows[capsule];
        const CapsuleParameters p = capsule_parameters(make_mic_config(capsule, 4, 0.5));
        if (want.r0 != 0.0) {
            EXPECT_NEAR(p.r0, want.r0, 1e-6 * want.r0) << int(capsule);
        }
        EXPECT_NEAR(p.drive_scale, want.drive_scale, 1e-7) << int(capsule);
        EXPECT_EQ(p.curve_scale, float(want.curve_scale)) << int(capsule);
        EXPECT_EQ(p.curve.size(), want.table_points) << int(capsule);
        EXPECT_EQ(p.dyn_amount, float(want.dyn_amount)) << int(capsule);
        EXPECT_NEAR(p.saturation, want.saturation, 1e-7) << int(capsule);
        EXPECT_EQ(p.push_pull, capsule == 2) << int(capsule);
    }
    // The 13C table, level and exponent.
    const CapsuleParameters inset = capsule_parameters(make_mic_config(4, 4, 0.5));
    const CurvePoint table[] = {{0.0122f, 0.155f}, {0.0386f, 0.26f}, {0.122f, 0.43f}, {0.386f, 0.6f}, {1.22f, 0.6f}};
    ASSERT_EQ(inset.curve.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(inset.curve[i].level, table[i].level) << i;
        EXPECT_EQ(inset.curve[i].exponent, table[i].exponent) << i;
    }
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

// The law's factors at a few points, worked out by hand from the published formulas: the
// voltage divisor at 0 V, 1 V, its knee (either sign) and far above it, and the heating
// share. The element's single-precision step and the double-precision rest procedures
// take the same factors.
TEST(CarbonElement, LawMatchesItsFormulaInBothPrecisions) {
    struct DivisorCase { double volts, divisor; };
    const DivisorCase divisors[] = {
        {0.0, 1.0}, {1.0, 1.0367171173452538}, {7.12, 2.2125003768044174}, {-7.12, 2.2125003768044174},
        {100.0, 6.046694136141844}};
    for (const DivisorCase& c : divisors) {
        EXPECT_NEAR(carbon::voltage_divisor(c.volts), c.divisor, 1e-12) << c.volts;
        EXPECT_NEAR(carbon::voltage_divisor(float(c.volts)), c.divisor, 1e-6 * c.divisor) << c.volts;
        EXPECT_NEAR(carbon::voltage_factor(float(c.volts)), 1.0 / std::sqrt(c.divisor), 1e-6) << c.volts;
    }
    struct HeatingCase { double power, share; };
    const HeatingCase heating[] = {{0.0, 1.0}, {0.1, 0.9621051769730161}, {1.0, 0.7520474727090588}};
    for (const HeatingCase& c : heating) {
        EXPECT_NEAR(carbon::heating_share(c.power), c.share, 1e-12) << c.power;
        EXPECT_NEAR(carbon::heating_share(float(c.power)), c.share, 1e-6) << c.power;
    }
    // 111 ohms nominal, 50 mW and 3.2 V: 111 x 1.047^-0.43 / D(3.2 V).
    EXPECT_NEAR(carbon::rest_resistance(111.0, 0.05, 3.2), 81.21154519812158, 1e-9);
    // Calibration inverts the law at the power the nominal point dissipates.
    EXPECT_NEAR(carbon::rest_resistance(carbon::calibrated_r0(81.0, 3.2), 3.2 * 3.2 / 81.0, 3.2), 81.0, 1e-9);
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
