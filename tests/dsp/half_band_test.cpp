// Half-band stages: the design, the shape of the filter, its response and the two
// polyphase directions.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/half_band.h"

namespace qor::dsp {
namespace {

constexpr double pi = 3.14159265358979323846;

// I0(z) = (1/π) ∫0..π exp(z cos t) dt; the midpoint rule converges fast on this periodic
// integrand, so it checks the power series independently.
double i0_by_integral(double z) {
    constexpr int steps = 4000;
    double sum = 0.0;
    for (int j = 0; j < steps; ++j) sum += std::exp(z * std::cos(pi * (j + 0.5) / steps));
    return sum / steps;
}

TEST(HalfBandDesign, BesselSeriesMatchesTheIntegralForm) {
    EXPECT_EQ(bessel_i0(0.0), 1.0);
    EXPECT_NEAR(bessel_i0(10.0), 2815.716628466254, 1e-12 * 2815.7);  // tabulated value
    for (double z : {0.3, 1.0, 2.5, 5.0, 8.7, 10.06, 14.0})
        EXPECT_NEAR(bessel_i0(z), i0_by_integral(z), 1e-14 * i0_by_integral(z)) << z;
}

// Odd-offset taps h[k] computed separately (integral form of I0, then the same window and
// normalisation): first two and last of each half length.
TEST(HalfBandDesign, TapsMatchAReferenceAndSumToAQuarter) {
    struct Case { uint32_t n; double h0, h1, last; };
    const Case cases[] = {
        {20, 0.31736261495487045, -0.1032891336687812, -7.387778616122658e-06},
        {6, 0.3079077133193643, -0.0783772205090685, -0.00011168148974177215},
    };
    for (const Case& c : cases) {
        const std::vector<double> h = half_band_taps(c.n);
        ASSERT_EQ(h.size(), c.n);
        EXPECT_NEAR(h[0], c.h0, 1e-13) << c.n;
        EXPECT_NEAR(h[1], c.h1, 1e-13) << c.n;
        EXPECT_NEAR(h[c.n - 1], c.last, 1e-15) << c.n;
        double sum = 0.0;
        for (uint32_t k = 0; k < c.n; ++k) {
            sum += h[k];
            EXPECT_EQ(h[k] > 0, k % 2 == 0) << c.n << " tap " << k;  // signs alternate
        }
        EXPECT_NEAR(sum, 0.25, 1e-16);

        const HalfBandStage stage = new_half_band_stage(c.n);
        ASSERT_EQ(stage.coeffs.size(), 2 * c.n);
        for (uint32_t k = 0; k < c.n; ++k) {
            EXPECT_EQ(stage.coeffs[c.n + k], float(2.0 * h[k])) << c.n << " tap " << k;
            EXPECT_EQ(stage.coeffs[c.n - 1 - k], float(2.0 * h[k])) << c.n << " tap " << k;
        }
        EXPECT_EQ(stage.interp_ring.size(), 4 * c.n);
        EXPECT_EQ(stage.decim_ring.size(), 4 * c.n);
        EXPECT_EQ(stage.delay_ring.size(), 2 * c.n);
    }
}

// The high-rate impulse response of the interpolator: 2 × the half-band filter.
std::vector<float> interpolator_response(uint32_t n, uint32_t low_samples) {
    HalfBandStage stage = new_half_band_stage(n);
    std::vector<float> out;
    for (uint32_t i = 0; i < low_samples; ++i) {
        const SamplePair p = interpolate(stage, i == 0 ? 1.f : 0.f);
        out.push_back(p.first);
        out.push_back(p.second);
    }
    return out;
}

TEST(HalfBandShape, HalfLengthsTwentyAndSixGiveSeventyNineAndTwentyThreeTaps) {
    struct Case { uint32_t n, taps; };
    for (const Case c : {Case{20, 79}, Case{6, 23}, Case{1, 3}}) {
        const std::vector<float> r = interpolator_response(c.n, 4 * c.n);
        uint32_t first = UINT32_MAX, last = 0;
        for (uint32_t i = 0; i < r.size(); ++i)
            if (r[i] != 0.f) first = std::min(first, i), last = i;
        ASSERT_NE(first, UINT32_MAX);
        EXPECT_EQ(last - first + 1, c.taps) << c.n;
        const uint32_t centre = first + (c.taps - 1) / 2;
        EXPECT_EQ(centre, 2 * c.n);  // the even output is the input N low-rate samples ago
        EXPECT_EQ(r[centre], 1.f);   // centre tap 0.5, times the interpolation gain
        for (uint32_t d = 1; d <= (c.taps - 1) / 2; ++d) {
            EXPECT_EQ(r[centre - d], r[centre + d]) << c.n << " offset " << d;  // symmetric
            if (d % 2 == 0) EXPECT_EQ(r[centre + d], 0.f) << c.n << " offset " << d;
            else EXPECT_NE(r[centre + d], 0.f) << c.n << " offset " << d;
        }
    }
}

// The decimator runs the same filter: feeding an impulse as the first or as the second
// sample of a pair gives the interpolator's response, halved, on alternate taps.
TEST(HalfBandShape, DecimatorAppliesTheInterpolatorsFilter) {
    for (uint32_t n : {20u, 6u}) {
        const std::vector<float> up = interpolator_response(n, 2 * n + 1);
        std::vector<float> taps(4 * n - 1);
        for (uint32_t t = 0; t < taps.size(); ++t) taps[t] = up[t + 1] * 0.5f;
        for (uint32_t which = 0; which < 2; ++which) {
            HalfBandStage stage = new_half_band_stage(n);
            for (uint32_t m = 0; m < 2 * n; ++m) {
                const float x = m == 0 ? 1.f : 0.f;
                const float y = which == 0 ? decimate(stage, x, 0.f) : decimate(stage, 0.f, x);
                // y[m] = Σ taps[t] s[2m + 1 - t] with the impulse at high-rate time `which`.
                const uint32_t t = 2 * m + 1 - which;
                EXPECT_EQ(y, t < taps.size() ? taps[t] : 0.f) << n << " pair half " << which << " call " << m;
            }
        }
    }
}

struct Response {
    double stop_band_db;  // attenuation: -20 log10 of the largest gain from the stop edge to Nyquist
    double ripple_db;     // largest |20 log10 gain| from 0 to the pass edge
};

// Gain of the filter (without the interpolation gain) at f, a fraction of the high rate.
double gain_at(const std::vector<float>& up, double f) {
    std::complex<double> sum = 0.0;
    for (uint32_t t = 0; t < up.size(); ++t) sum += double(up[t]) * 0.5 * std::polar(1.0, -2.0 * pi * f * double(t));
    return std::abs(sum);
}

// Edges as fractions of the high rate.
Response measure(uint32_t n, double pass_edge, double stop_edge) {
    const std::vector<float> up = interpolator_response(n, 2 * n + 1);
    Response r{1e9, 0.0};
    constexpr int points = 8192;
    for (int i = 0; i <= points; ++i) {
        const double f = 0.5 * i / points;
        const double db = 20.0 * std::log10(std::max(gain_at(up, f), 1e-300));
        if (f <= pass_edge) r.ripple_db = std::max(r.ripple_db, std::fabs(db));
        if (f >= stop_edge) r.stop_band_db = std::min(r.stop_band_db, -db);
    }
    return r;
}

// The sharp stage at 96 kHz passes 20 kHz and stops from 28 kHz (the images of a 48 kHz
// signal); the short stage at 192 kHz passes 20 kHz and stops from 76 kHz.
TEST(HalfBandResponse, StopBandAndPassBandOfBothStages) {
    struct Case { uint32_t n; double pass_edge, stop_edge, min_stop_db, max_ripple_db; };
    const Case cases[] = {
        {20, 20.0 / 96.0, 28.0 / 96.0, 98.5, 0.0002},
        {6, 20.0 / 192.0, 76.0 / 192.0, 91.5, 0.0003},
    };
    for (const Case& c : cases) {
        const Response r = measure(c.n, c.pass_edge, c.stop_edge);
        std::printf("N = %u: stop-band attenuation %.2f dB from %.4f, pass-band ripple %.6f dB up to %.4f\n",
                    c.n, r.stop_band_db, c.stop_edge, r.ripple_db, c.pass_edge);
        EXPECT_GE(r.stop_band_db, c.min_stop_db) << c.n;
        EXPECT_LE(r.ripple_db, c.max_ripple_db) << c.n;
        // At a quarter of the high rate a half-band filter is exactly at half gain.
        EXPECT_NEAR(gain_at(interpolator_response(c.n, 2 * c.n + 1), 0.25), 0.5, 1e-6) << c.n;
    }
}

// The dot product takes unrolled forms for the two lengths in use; all forms sum alike,
// and within float rounding of the exact sum.
TEST(HalfBandState, DotProductFormsAgree) {
    std::mt19937 random(8);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    for (size_t count : {40u, 12u, 2u, 19u}) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<float> c(count), x(count);
            double exact = 0.0, magnitude = 0.0;
            for (size_t k = 0; k < count; ++k) {
                c[k] = value(random), x[k] = value(random);
                exact += double(c[k]) * x[k];
                magnitude += std::fabs(double(c[k]) * x[k]);
            }
            const float sum = half_band_detail::dot(c.data(), x.data(), count);
            EXPECT_EQ(sum, half_band_detail::dot_any(c.data(), x.data(), count)) << count;
            EXPECT_NEAR(sum, exact, 4e-7 * magnitude) << count;
        }
    }
}

// Clearing zeroes the history but keeps the ring positions; the output must not depend on
// where the rings stand.
TEST(HalfBandState, ClearedStageRepeatsAFreshOne) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    for (uint32_t n : {20u, 6u}) {
        HalfBandStage used = new_half_band_stage(n);
        for (int i = 0; i < 37; ++i) {
            interpolate(used, value(random));
            decimate(used, value(random), value(random));
        }
        clear(used);
        HalfBandStage fresh = new_half_band_stage(n);
        ASSERT_NE(used.interp_pos, fresh.interp_pos);
        for (int i = 0; i < 200; ++i) {
            const float x = value(random), a = value(random), b = value(random);
            const SamplePair p = interpolate(used, x), q = interpolate(fresh, x);
            ASSERT_EQ(p.first, q.first) << n << " at " << i;
            ASSERT_EQ(p.second, q.second) << n << " at " << i;
            ASSERT_EQ(decimate(used, a, b), decimate(fresh, a, b)) << n << " at " << i;
        }
    }
}

}  // namespace
}  // namespace qor::dsp
