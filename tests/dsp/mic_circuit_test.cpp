// The microphone channel: feed and preamp, operating point, levels, faults and rates.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "dsp/makeup_gain.h"
#include "dsp/mic_circuit.h"
#include "dsp/rate_converter.h"

namespace qor::dsp {
namespace {

MicCircuit circuit_at(float rate, uint8_t capsule = 5, uint8_t feed = 4, double trim = 0.5) {
    MicCircuit c = build_mic_circuit(48000.f, make_mic_config(capsule, feed, trim));
    set_rate(c, rate);
    return c;
}

float tone(uint32_t i, float rate, float amplitude = 0.1f) {
    return amplitude * std::sin(6.2831853f * 1000.f * float(i) / rate);
}

// Peak-equivalent level in dB of the output over [from, to).
double tone_level_db(MicCircuit& c, float rate, uint32_t from, uint32_t to) {
    double sum = 0.0;
    for (uint32_t i = 0; i < to; ++i) {
        const float y = process(c, tone(i, rate));
        if (i >= from) sum += double(y) * double(y);
    }
    return 10.0 * std::log10(2.0 * sum / double(to - from));
}

TEST(Preamp, CollectorLoadFollowsTrim) {
    EXPECT_NEAR(collector_load_ohms(0.1), 470.0, 1e-9);
    EXPECT_NEAR(collector_load_ohms(0.8), 3760.0, 1e-9);
    for (double trim : {100.0 / 4700.0 - 1e-6, 0.01, 0.0, -1.0}) EXPECT_EQ(collector_load_ohms(trim), 100.0) << trim;
    EXPECT_EQ(collector_load_ohms(2.0), 4700.0);
    EXPECT_EQ(feed_supply(1).v_feed, feed_supply(2).v_feed);
    EXPECT_EQ(feed_supply(2).r_feed - feed_supply(1).r_feed, 680.0 - 463.0);
}

// Glides and element time constants as times, at two circuit rates: a one-pole coefficient c
// (or a decay factor d = 1 - c) has the time constant -1 / (r ln(1 - c)). Single-precision
// coefficients of the slowest ones are good to a fraction of a percent.
TEST(MicCircuit, TimeConstantsFollowTheRate) {
    for (float rate : {48000.f, 192000.f}) {
        const MicCircuit c = circuit_at(rate);
        const double r = rate;
        auto pole = [&](float coef) { return -1.0 / (r * std::log(1.0 - double(coef))); };
        const CarbonElement& e = c.element_1;
        struct Case {
            const char* name;
            double seconds, published;
        };
        const Case cases[] = {
            {"trim and input glide", pole(c.glide_coef), 0.03},
            {"r0 glide", pole(c.r0_coef), 0.05},
            {"heat", pole(e.heat_coef), 1.4},
            {"level", pole(e.level_coef), 0.02},
            {"cell decay", pole(1.f - e.cell_decay), 1.4},
            {"fast voltage factor", pole(e.vfac_fast_coef), 0.0014},
            {"drive envelope", pole(e.drive_env_coef), 0.0007},
        };
        for (const Case& k : cases) EXPECT_NEAR(k.seconds, k.published, 0.01 * k.published) << k.name << " at " << rate;
        // The output high-pass: 10 Hz, c = 1 - 2 pi 10 / r.
        EXPECT_NEAR(c.hp_coef, 1.0 - 2.0 * M_PI * 10.0 / r, 1e-6) << rate;
    }
}

TEST(Preamp, DefaultOperatingPointIsActiveAndStable) {
    MicCircuit c = circuit_at(96000.f);
    const PreampCircuit& p = c.preamp;
    auto v = [&](uint32_t node) { return node_voltage(p, node); };
    // 60 V behind 1420 ohms into the 80 ohm element: 40 mA, 3.2 V; supply node 58 V.
    EXPECT_NEAR(v(2), 3.2, 0.01);
    EXPECT_NEAR(v(1), 58.0, 0.01);
    EXPECT_NEAR(c.element_1.resistance, 80.f, 0.05f);
    // Forward active: base-emitter conducting, base-collector reverse biased.
    const double vbe = v(3) - v(6), vbc = v(3) - v(4);
    EXPECT_GT(vbe, 0.55);
    EXPECT_LT(vbe, 0.75);
    EXPECT_LT(vbc, -0.3);
    EXPECT_GT(v(6), 0.5);
    EXPECT_LT(v(5), 13.0);
    EXPECT_GT(v(5), v(4));
    // Collector and emitter currents agree (beta 300).
    const double ic = (v(5) - v(4)) / collector_load_ohms(0.5) - (v(4) - v(3)) / 82000.0;
    EXPECT_NEAR(v(6) / 560.0, ic * 301.0 / 300.0, 2e-5);
    EXPECT_FLOAT_EQ(c.output_scale, float(1.0 / (v(5) - v(4))));

    // Half a second of silence leaves the point where it is.
    const auto before = p.x;
    for (int i = 0; i < 48000; ++i) process(c, 0.f);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(p.x[k], before[k], 1e-5) << "node " << k + 1;
    EXPECT_EQ(p.failures_total, 0u);
    if (std::getenv("QOR_PRINT_TABLES"))
        std::printf("operating point: %.4f %.4f %.4f %.4f %.4f %.4f V\n", v(1), v(2), v(3), v(4), v(5), v(6));
}

TEST(MicCircuit, SilenceGivesSilenceForEveryCapsuleAndFeed) {
    for (uint8_t capsule = 0; capsule < 10; ++capsule)
        for (uint8_t feed = 0; feed < 7; ++feed) {
            MicCircuit c = circuit_at(48000.f, capsule, feed);
            float largest = 0.f;
            for (int i = 0; i < 2400; ++i) largest = std::max(largest, std::fabs(process(c, 0.f)));
            EXPECT_LT(largest, 2e-6f) << int(capsule) << "/" << int(feed);
            EXPECT_EQ(c.preamp.failures_total, 0u);
        }
}

TEST(MicCircuit, ToneThroughEveryCapsuleAndFeed) {
    // 1 kHz at -20 dBFS, measured after 50 ms. QOR_PRINT_TABLES=1 prints the levels with
    // and without the makeup gain.
    const float rate = 96000.f;
    const bool print = std::getenv("QOR_PRINT_TABLES") != nullptr;
    for (int with_makeup = 0; with_makeup < 2 && (with_makeup == 0 || print); ++with_makeup) {
        if (print) std::printf("%s makeup (dBFS), feeds 0 ... 6\n", with_makeup ? "with" : "without");
        for (uint8_t capsule = 0; capsule < 10; ++capsule) {
            if (print) std::printf("capsule %d:", capsule);
            for (uint8_t feed = 0; feed < 7; ++feed) {
                MicCircuit c = circuit_at(rate, capsule, feed);
                const double db = tone_level_db(c, rate, 4800, 14400);
                ASSERT_TRUE(std::isfinite(db)) << int(capsule) << "/" << int(feed);
                EXPECT_GT(db, -70.0) << int(capsule) << "/" << int(feed);
                EXPECT_LT(db, 0.0) << int(capsule) << "/" << int(feed);
                EXPECT_EQ(c.preamp.failures_total, 0u);
                if (print) std::printf(" %6.1f", db + (with_makeup ? makeup_gain_db(capsule, feed, 0.5f) : 0.f));
            }
            if (print) std::printf("\n");
        }
    }
}

TEST(MicCircuit, TrimGlidesAndLoadsTheCollector) {
    MicCircuit c = circuit_at(48000.f);
    MicCircuitConfig config = c.config;
    config.trim = 0.8;
    configure(c, config);  // a trim change only re-tunes: the glide moves, nothing resets
    EXPECT_EQ(c.trim_glide, 0.5);
    for (int i = 0; i < 48000; ++i) process(c, 0.f);
    EXPECT_EQ(c.trim_glide, 0.8);
    EXPECT_EQ(c.preamp.trim, 0.8);
    // A larger load lowers the collector.
    MicCircuit fresh = circuit_at(48000.f, 5, 4, 0.8);
    EXPECT_NEAR(node_voltage(c.preamp, 4), node_voltage(fresh.preamp, 4), 1e-3);
    EXPECT_LT(node_voltage(fresh.preamp, 4), node_voltage(circuit_at(48000.f).preamp, 4));
}

TEST(MicCircuit, NonFiniteSamplesDoNotBreakTheChannel) {
    // One bad sample in a tone; 100 ms later the output is the clean one again.
    const float rate = 96000.f;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (uint8_t capsule : {2, 5, 9}) {
        for (float bad : {nan, inf, -inf, -3e38f}) {
            MicCircuit clean = circuit_at(rate, capsule), hit = clean;
            float peak = 0.f, late_difference = 0.f;
            for (uint32_t i = 0; i < 48000; ++i) {
                const float x = tone(i, rate);
                const float a = process(clean, x);
                const float b = process(hit, i == 9600 ? bad : x);
                ASSERT_TRUE(std::isfinite(b)) << int(capsule) << " " << bad << " at " << i;
                peak = std::max(peak, std::fabs(a));
                if (i > 9600 + 9600) late_difference = std::max(late_difference, std::fabs(a - b));
            }
            EXPECT_LT(late_difference, 1e-3f * peak) << int(capsule) << " " << bad;
        }
    }
}

TEST(MicCircuit, FiniteAndSensibleAtEveryRate) {
    const float hosts[] = {1.f, 30.f, 100.f, 8000.f, 12345.678f, 22050.f, 44100.f, 48000.f,
                           88200.f, 96000.f, 192000.f, 384000.f, 768000.f, 4.0e6f};
    for (float host : hosts) {
        for (uint8_t option = 0; option < 3; ++option) {
            const float rate = circuit_rate(host, code_for_option(host, option));
            MicCircuit c = build_mic_circuit(host, make_mic_config(5, 4, 0.5));
            set_rate(c, rate);
            float largest = 0.f;
            for (uint32_t i = 0; i < 3000; ++i) {
                const float y = process(c, tone(i, rate, 0.5f));
                ASSERT_TRUE(std::isfinite(y)) << host << " os " << int(option) << " at " << i;
                largest = std::max(largest, std::fabs(y));
            }
            EXPECT_LT(largest, 2.f) << host << " os " << int(option);
            reset(c);
            float quiet = 0.f;
            for (uint32_t i = 0; i < 1000; ++i) quiet = std::max(quiet, std::fabs(process(c, 0.f)));
            EXPECT_LT(quiet, 1e-5f) << host << " os " << int(option);
        }
    }
}

TEST(MicCircuit, ResetRepeatsTheFirstRunAndConfigureRebuildsOnModelChange) {
    MicCircuit c = circuit_at(48000.f, 2, 1);
    std::vector<float> first(4800), second(4800);
    for (uint32_t i = 0; i < first.size(); ++i) first[i] = process(c, tone(i, 48000.f));
    reset(c);
    for (uint32_t i = 0; i < second.size(); ++i) second[i] = process(c, tone(i, 48000.f));
    EXPECT_EQ(first, second);

    // Changing capsule and feed in place gives what a fresh circuit gives.
    configure(c, make_mic_config(9, 6, 0.5));
    MicCircuit fresh = circuit_at(48000.f, 9, 6);
    for (uint32_t i = 0; i < 4800; ++i) ASSERT_EQ(process(c, tone(i, 48000.f)), process(fresh, tone(i, 48000.f))) << i;
}

// The two channels of a stereo pair stepped side by side against each stepped on its own:
// output bits and every counter agree through every converter code, for capsules with each
// kind of element (push-pull, dynamic term and saturation, tabled curve), across silences,
// bad samples, and solves that fail (a tolerance no step meets) and halve.
TEST(MicCircuitPair, SideBySideGivesEachChannelItsOwnResultsBitForBit) {
    struct Case {
        uint8_t capsule, feed;
        float host;
        RateCode code;
    };
    const Case cases[] = {{5, 4, 48000.f, RateCode::twice},     {2, 1, 48000.f, RateCode::quadruple},
                          {9, 0, 48000.f, RateCode::unity},     {1, 2, 96000.f, RateCode::half},
                          {4, 3, 192000.f, RateCode::quarter}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& k : cases) {
        const float rate = circuit_rate(k.host, k.code);
        struct Channel {
            MicCircuit circuit;
            RateConverter converter;
        };
        auto channel = [&] {
            Channel c{circuit_at(rate, k.capsule, k.feed), new_rate_converter(k.code)};
            set_latency_max(c.converter, latency_max_for_rate(k.host));
            return c;
        };
        Channel alone_l = channel(), alone_r = channel(), pair_l = channel(), pair_r = channel();
        // Left: a tone, silence, a NaN and a louder tone; right: silence, a tone of its own
        // with an infinity, silence. In silence the steps the rest check watches take each
        // channel's own path (rests themselves take a second and more to reach; the chains'
        // rest tests cover them).
        auto left = [&](uint32_t i) {
            if (i < 2000) return tone(i, k.host);
            if (i < 9000) return 0.f;
            return i == 9100 ? nan : tone(i, k.host, 0.5f);
        };
        auto right = [&](uint32_t i) {
            if (i < 3000 || i >= 10000) return 0.f;
            return i == 3500 ? std::numeric_limits<float>::infinity() : tone(i + 17, k.host, 0.3f);
        };
        for (uint32_t i = 0; i < 12000; ++i) {
            // A stretch of failing solves on the left only (four host samples: one call in the
            // quarter-rate code).
            const double tolerance = i >= 9500 && i < 9504 ? 0.0 : mna::newton_tolerance;
            alone_l.circuit.preamp.workspace.tolerance = pair_l.circuit.preamp.workspace.tolerance = tolerance;
            const float l = process(alone_l.converter, left(i), alone_l.circuit);
            const float r = process(alone_r.converter, right(i), alone_r.circuit);
            const std::array<float, 2> pair =
                process_pair(pair_l.converter, pair_r.converter, left(i), right(i), pair_l.circuit, pair_r.circuit);
            ASSERT_EQ(std::bit_cast<uint32_t>(pair[0]), std::bit_cast<uint32_t>(l)) << int(k.capsule) << " at " << i;
            ASSERT_EQ(std::bit_cast<uint32_t>(pair[1]), std::bit_cast<uint32_t>(r)) << int(k.capsule) << " at " << i;
        }
        for (auto [alone, pair] : {std::pair{&alone_l, &pair_l}, {&alone_r, &pair_r}}) {
            const PreampCircuit &a = alone->circuit.preamp, &b = pair->circuit.preamp;
            EXPECT_EQ(a.workspace.iterations, b.workspace.iterations) << int(k.capsule);
            EXPECT_EQ(a.failures_total, b.failures_total) << int(k.capsule);
            EXPECT_EQ(a.failures_in_row, b.failures_in_row) << int(k.capsule);
            EXPECT_EQ(alone->circuit.at_rest, pair->circuit.at_rest) << int(k.capsule);
        }
        EXPECT_GT(pair_l.circuit.preamp.failures_total, 0u) << int(k.capsule);
    }
}

}  // namespace
}  // namespace qor::dsp
