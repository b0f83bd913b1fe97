// Rate converters around a circuit: timing of each code, the pad, clearing, the order in
// which the circuit is called, and what the identity circuit gives back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "dsp/rate_converter.h"

namespace qor::dsp {
namespace {

const auto identity = [](float s) { return s; };

std::vector<float> run(RateConverter& converter, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = process(converter, in[i], identity);
    return out;
}

std::vector<float> impulse(size_t frames) {
    std::vector<float> x(frames, 0.f);
    x[0] = 1.f;
    return x;
}

std::vector<float> noise(size_t frames, uint32_t start) {
    std::mt19937 random(start);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    std::vector<float> x(frames);
    for (float& v : x) v = value(random);
    return x;
}

RateConverter padded(RateCode code, uint32_t latency_max) {
    RateConverter c = new_rate_converter(code);
    set_latency_max(c, latency_max);
    return c;
}

size_t peak_at(const std::vector<float>& y) {
    size_t at = 0;
    for (size_t i = 1; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[at])) at = i;
    return at;
}

size_t first_non_zero(const std::vector<float>& y) {
    return size_t(std::find_if(y.begin(), y.end(), [](float v) { return v != 0.f; }) - y.begin());
}

// The three codes of each host-rate row share one total latency.
struct Row {
    float rate;
    RateCode codes[3];
    uint32_t latency_max;
};
const Row rows[] = {
    {48000.f, {RateCode::unity, RateCode::twice, RateCode::quadruple}, 45},
    {96000.f, {RateCode::half, RateCode::unity, RateCode::twice}, 79},
    {192000.f, {RateCode::quarter, RateCode::half, RateCode::unity}, 181},
};

TEST(RateConverterCodes, OptionsPickTheCircuitRateNearFortyEightNinetySixOrOneNinetyTwoKilohertz) {
    struct Case { float rate; uint8_t codes[3]; uint32_t latency_max; };
    const Case cases[] = {{8000.f, {2, 3, 4}, 45},   {44100.f, {2, 3, 4}, 45},  {65999.f, {2, 3, 4}, 45},
                          {66000.f, {1, 2, 3}, 79},  {96000.f, {1, 2, 3}, 79},  {131999.f, {1, 2, 3}, 79},
                          {132000.f, {0, 1, 2}, 181}, {192000.f, {0, 1, 2}, 181}, {768000.f, {0, 1, 2}, 181}};
    for (const Case& c : cases) {
        for (uint8_t option = 0; option < 3; ++option)
            EXPECT_EQ(uint8_t(code_for_option(c.rate, option)), c.codes[option]) << c.rate << " option " << int(option);
        EXPECT_EQ(code_for_option(c.rate, 7), code_for_option(c.rate, 2));
        EXPECT_EQ(latency_max_for_rate(c.rate), c.latency_max) << c.rate;
    }
    EXPECT_EQ(circuit_rate(192000.f, RateCode::quarter), 48000.f);
    EXPECT_EQ(circuit_rate(44100.f, RateCode::quadruple), 176400.f);
    const uint32_t latencies[5] = {181, 79, 0, 39, 45};
    for (uint8_t code = 0; code < 5; ++code) EXPECT_EQ(rate_code_latency(RateCode(code)), latencies[code]);
}

size_t first_above(const std::vector<float>& y, float level) {
    return size_t(std::find_if(y.begin(), y.end(), [&](float v) { return std::fabs(v) > level; }) - y.begin());
}

// An impulse at host sample 0 through the identity circuit: where it peaks and where the
// output first moves, without a pad and with the pad of each row. The up-by-4 and
// down-by-4 codes start with a faint tail (the outermost taps of both stages multiplied
// together) several samples before the output reaches 1e-12.
TEST(RateConverterTiming, ImpulsePeaksAtTheCodesLatencyAndAfterThePadAtTheRowsMaximum) {
    struct Case { RateCode code; size_t peak; float peak_level; size_t first, first_above_1e12; };
    const Case cases[] = {{RateCode::twice, 39, 0.97f, 0, 0},     {RateCode::quadruple, 45, 0.97f, 1, 5},
                          {RateCode::half, 79, 0.49f, 40, 40},    {RateCode::quarter, 181, 0.23f, 14, 20},
                          {RateCode::unity, 0, 1.f, 0, 0}};
    for (const Case& c : cases) {
        RateConverter bare = new_rate_converter(c.code);
        const std::vector<float> y = run(bare, impulse(600));
        EXPECT_EQ(peak_at(y), c.peak) << int(c.code);
        EXPECT_GE(y[c.peak], c.peak_level) << int(c.code);  // the band kept of a unit impulse
        EXPECT_EQ(first_non_zero(y), c.first) << int(c.code);
        EXPECT_EQ(first_above(y, 1e-12f), c.first_above_1e12) << int(c.code);
    }
    for (const Row& row : rows) {
        for (RateCode code : row.codes) {
            const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return k.code == code; });
            RateConverter conv = padded(code, row.latency_max);
            const uint32_t pad_len = row.latency_max - rate_code_latency(code);
            EXPECT_EQ(conv.pad_len, pad_len);
            const std::vector<float> y = run(conv, impulse(600));
            EXPECT_EQ(peak_at(y), row.latency_max) << row.rate << " code " << int(code);
            EXPECT_EQ(first_non_zero(y), c.first + pad_len) << row.rate << " code " << int(code);
        }
    }
}

// Switching code (or clearing) restarts every part of the history: the first pad_len
// outputs are the cleared pad, and from then on the converter gives exactly what a new
// one gives, wherever its rings and its cycle stood.
TEST(RateConverterTiming, SetCodeAndClearRestartFromSilence) {
    for (const Row& row : rows) {
        for (RateCode from : row.codes) {
            for (RateCode to : row.codes) {
                for (uint32_t run_in : {1u, 2u, 3u, 57u}) {
                    RateConverter used = padded(from, row.latency_max);
                    run(used, noise(run_in, run_in));
                    if (from == to) clear(used);
                    else set_code(used, to);
                    RateConverter fresh = padded(to, row.latency_max);
                    const std::vector<float> in = noise(700, 9);
                    const std::vector<float> got = run(used, in);
                    const std::vector<float> want = run(fresh, in);
                    const uint32_t pad_len = row.latency_max - rate_code_latency(to);
                    ASSERT_EQ(used.pad_len, pad_len);
                    for (uint32_t i = 0; i < pad_len; ++i) ASSERT_EQ(got[i], 0.f) << i;
                    for (size_t i = 0; i < in.size(); ++i)
                        ASSERT_EQ(got[i], want[i]) << row.rate << " " << int(from) << " -> " << int(to) << " at " << i;
                }
            }
        }
    }
}

TEST(RateConverterPad, GrowsOnlyAndNeverRunsPastItsStorage) {
    RateConverter c = new_rate_converter(RateCode::twice);
    EXPECT_EQ(c.pad_len, 0u);
    set_code(c, RateCode::unity);  // no storage yet: no pad
    EXPECT_EQ(c.pad_len, 0u);
    set_code(c, RateCode::twice);
    set_latency_max(c, 45);
    EXPECT_EQ(c.pad.size(), 45u);
    EXPECT_EQ(c.pad_len, 6u);
    set_latency_max(c, 181);
    EXPECT_EQ(c.pad.size(), 181u);
    EXPECT_EQ(c.pad_len, 142u);
    set_latency_max(c, 45);
    EXPECT_EQ(c.pad.size(), 181u);
    EXPECT_EQ(c.pad_len, 6u);
    set_code(c, RateCode::quarter);  // longer than latency_max by itself
    EXPECT_EQ(c.pad_len, 0u);
    EXPECT_EQ(peak_at(run(c, impulse(400))), 181u);
    set_code(c, RateCode::unity);
    EXPECT_EQ(c.pad_len, 45u);
    EXPECT_EQ(peak_at(run(c, impulse(100))), 45u);
}

// DC passes at unity gain, and a tone comes out as itself delayed by the row's latency:
// every code of a row lines up, so switching never moves the signal in time.
TEST(RateConverterIdentity, ConstantAndToneComeBackDelayedByTheLatency) {
    for (const Row& row : rows) {
        for (RateCode code : row.codes) {
            RateConverter dc = padded(code, row.latency_max);
            const std::vector<float> ones = run(dc, std::vector<float>(1500, 1.f));
            float dc_error = 0.f;
            for (size_t i = 1000; i < ones.size(); ++i) dc_error = std::max(dc_error, std::fabs(ones[i] - 1.f));
            EXPECT_LT(dc_error, 2e-6f) << row.rate << " code " << int(code);

            RateConverter tone = padded(code, row.latency_max);
            const float w = 2.f * 3.14159265f * 1000.f / row.rate;
            std::vector<float> in(3000);
            for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(w * float(i));
            const std::vector<float> out = run(tone, in);
            float tone_error = 0.f;
            for (size_t i = 1000; i < out.size(); ++i)
                tone_error = std::max(tone_error, std::fabs(out[i] - in[i - row.latency_max]));
            std::printf("%.0f Hz code %d: DC error %.2g, 1 kHz error %.2g\n", row.rate, int(code), dc_error, tone_error);
            EXPECT_LT(tone_error, 2e-5f) << row.rate << " code " << int(code);
        }
    }
}

// The circuit sees the high-rate stream in time order: two (four) samples per host sample
// when up-sampling, one sample on the last host sample of each cycle when down-sampling.
TEST(RateConverterCircuit, IsCalledInTimeOrderAtItsOwnRate) {
    const std::vector<float> in = noise(64, 4);
    struct Call { size_t host; float x; };
    auto calls_of = [&](RateCode code) {
        RateConverter conv = new_rate_converter(code);
        std::vector<Call> calls;
        calls.reserve(512);
        for (size_t i = 0; i < in.size(); ++i)
            process(conv, in[i], [&](float s) { calls.push_back({i, s}); return s; });
        return calls;
    };

    // Up: the stage outputs in time order.
    HalfBandStage a = new_half_band_stage(20), b = new_half_band_stage(6);
    std::vector<float> twice, quadruple;
    for (float x : in) {
        const SamplePair up = interpolate(a, x);
        twice.insert(twice.end(), {up.first, up.second});
        const SamplePair e = interpolate(b, up.first);
        const SamplePair o = interpolate(b, up.second);
        quadruple.insert(quadruple.end(), {e.first, e.second, o.first, o.second});
    }
    for (auto [code, per_host, want] : {std::tuple{RateCode::twice, 2u, &twice}, {RateCode::quadruple, 4u, &quadruple}}) {
        const std::vector<Call> calls = calls_of(code);
        ASSERT_EQ(calls.size(), want->size());
        for (size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].host, k / per_host) << int(code);
            EXPECT_EQ(calls[k].x, (*want)[k]) << int(code) << " call " << k;
        }
    }

    // Down: the half-rate (quarter-rate) stream, computed on the last sample of each cycle.
    HalfBandStage a2 = new_half_band_stage(20), b2 = new_half_band_stage(6), a4 = new_half_band_stage(20);
    std::vector<float> half, quarter;
    for (size_t i = 0; i + 1 < in.size(); i += 2) half.push_back(decimate(a2, in[i], in[i + 1]));
    for (size_t i = 0; i + 3 < in.size(); i += 4) {
        const float first = decimate(b2, in[i], in[i + 1]);
        const float second = decimate(b2, in[i + 2], in[i + 3]);
        quarter.push_back(decimate(a4, first, second));
    }
    for (auto [code, cycle, want] : {std::tuple{RateCode::half, size_t(2), &half}, {RateCode::quarter, size_t(4), &quarter}}) {
        const std::vector<Call> calls = calls_of(code);
        ASSERT_EQ(calls.size(), want->size());
        for (size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].host, k * cycle + cycle - 1) << int(code);
            EXPECT_EQ(calls[k].x, (*want)[k]) << int(code) << " call " << k;
        }
    }
    EXPECT_EQ(calls_of(RateCode::unity).size(), in.size());
}

// A non-finite sample, in the input or from the circuit, leaves once it has passed
// through the filters and the pad.
TEST(RateConverterFailure, NonFiniteSamplesWashOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const Row& row : rows) {
        for (RateCode code : row.codes) {
            RateConverter from_input = padded(code, row.latency_max);
            RateConverter from_circuit = padded(code, row.latency_max);
            std::vector<float> in(1000, 0.f);
            in[3] = nan;
            in[4] = inf;
            int calls = 0;
            for (size_t i = 0; i < in.size(); ++i) {
                const float a = process(from_input, in[i], identity);
                const float b = process(from_circuit, 0.f, [&](float s) { return ++calls == 3 ? -inf : s; });
                if (i >= 700) {
                    ASSERT_EQ(a, 0.f) << row.rate << " code " << int(code) << " at " << i;
                    ASSERT_EQ(b, 0.f) << row.rate << " code " << int(code) << " at " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qor::dsp
