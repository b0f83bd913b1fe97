// Capsule, feed, oversampling and trim changes: fades, rebuild hand-over and fallbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "chain_rig.h"

namespace qor::dsp {
namespace {

using testing::ChainRig;
using testing::Stereo;

constexpr float rate = 48000.f;
constexpr uint32_t fade_out = 240;  // 5 ms
constexpr uint32_t fade_in = 960;   // 20 ms

// Runs sample by sample and keeps the level and output of each sample.
struct Trace {
    std::vector<float> crossfade, out;
    std::vector<uint8_t> caps_built;
    std::vector<std::optional<RebuildRequest>> posted;
};

struct Stream {
    ChainRig& rig;
    Stereo in = testing::sine(4 * 48000, 0.02f, 997.f / rate);
    uint32_t at = 0;

    // `frames` samples in blocks of `block`; the request of each block is collected.
    Trace run(uint32_t frames, uint32_t block = 1) {
        Trace t;
        for (uint32_t done = 0; done < frames; done += block) {
            const uint32_t n = std::min(block, frames - done);
            std::vector<float> l(in.left.begin() + at, in.left.begin() + at + n);
            std::vector<float> r(in.right.begin() + at, in.right.begin() + at + n);
            rig.run(l.data(), r.data(), n);
            at = (at + n) % (3 * 48000);
            t.crossfade.push_back(rig.chain->crossfade);
            t.caps_built.push_back(rig.chain->caps_built);
            t.posted.push_back(take_request(*rig.chain));
            t.out.insert(t.out.end(), l.begin(), l.end());
        }
        return t;
    }
};

uint32_t first_index(const std::vector<float>& v, float value) {
    return uint32_t(std::find(v.begin(), v.end(), value) - v.begin());
}

uint32_t output_delay(const SignalChain& c) {
    return c.latency_total - c.latency_max - c.align_delay[c.caps_built];
}

TEST(Reconfiguration, OfflineCapsuleChangeTouchesZeroForOneSample) {
    ChainRig rig(rate);
    Stream stream{rig};
    stream.run(4800, 64);
    rig.settings.caps = 3;
    const Trace t = stream.run(2000);

    const uint32_t zero_at = first_index(t.crossfade, 0.f);
    EXPECT_NEAR(double(zero_at), double(fade_out - 1), 1.0);
    EXPECT_EQ(std::count(t.crossfade.begin(), t.crossfade.end(), 0.f), 1);
    for (uint32_t i = 0; i < zero_at; ++i) EXPECT_NEAR(t.crossfade[i], 1.f - float(i + 1) / fade_out, 1e-4f);
    EXPECT_EQ(t.caps_built[zero_at - 1], 5);
    EXPECT_EQ(t.caps_built[zero_at], 3);
    const uint32_t full_at = first_index(t.crossfade, 1.f);
    EXPECT_NEAR(double(full_at - zero_at), double(fade_in), 1.0);

    // The one silent sample reaches the output after the processed signal's alignment.
    const uint32_t silent_at = zero_at + output_delay(*rig.chain);
    EXPECT_EQ(t.out[silent_at], 0.f);
    // Next to it the fade's gain is so small (below 1e-4) that the processed share, near
    // one of its zero crossings, can vanish in the mix against the dry input, so those
    // samples may be zero as well (the alignment of capsule 3 is one sample longer than
    // that of capsule 5). Every other sample carries sound.
    const uint32_t delay = output_delay(*rig.chain);
    auto faint = [&](uint32_t i) {
        for (uint32_t d : {delay, delay + 1})
            if (i >= d && crossfade_gain(t.crossfade[i - d]) < 1e-4f) return true;
        return false;
    };
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < t.out.size(); ++i)
        if (t.out[i] == 0.f && (i == silent_at || !faint(i))) ++zeros;
    EXPECT_EQ(zeros, 1u);
    for (const auto& posted : t.posted) EXPECT_FALSE(posted.has_value());  // offline: nothing to post
}

// Offline, the fade through zero leaves no tick: around the silent sample nothing above
// 6 kHz reaches -90 dBFS on a -20 dBFS tone, whichever setting changed. (With straight
// fades the corner at zero gave -49 ... -76 dBFS.)
TEST(Reconfiguration, OfflineChangeLeavesNoBurst) {
    struct Case { const char* what; int32_t ChainSettings::*field; int32_t value; };
    const Case cases[] = {{"caps", &ChainSettings::caps, 3}, {"caps", &ChainSettings::caps, 9},
                          {"feed", &ChainSettings::feed, 1}, {"os", &ChainSettings::os, 2},
                          {"os", &ChainSettings::os, 0}};
    for (const Case& c : cases) {
        ChainRig rig(rate);
        Stream stream{rig};
        stream.in = testing::sine(4 * 48000, 0.1f, 1000.f / rate);
        stream.run(9600, 64);
        rig.settings.*c.field = c.value;
        const Trace t = stream.run(1200);
        const uint32_t silent_at = first_index(t.crossfade, 0.f) + output_delay(*rig.chain);

        // Fourth-order Butterworth high-pass at 6 kHz; the peak within 0.5 ms of the silent sample.
        double peak = 0.0;
        double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
        const double q[2] = {0.5411961, 1.3065630};
        for (uint32_t i = 0; i < t.out.size(); ++i) {
            double v = t.out[i];
            for (int k = 0; k < 2; ++k) {
                const double w = 2.0 * M_PI * 6000.0 / rate, alpha = std::sin(w) / (2.0 * q[k]), a0 = 1.0 + alpha;
                const double b0 = (1.0 + std::cos(w)) / 2.0 / a0, b1 = -2.0 * b0;
                const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
                const double y = b0 * v + b1 * x1[k] + b0 * x2[k] - a1 * y1[k] - a2 * y2[k];
                x2[k] = x1[k], x1[k] = v, y2[k] = y1[k], y1[k] = y;
                v = y;
            }
            if (i + 24 >= silent_at && i <= silent_at + 24) peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LT(20.0 * std::log10(peak + 1e-20), -90.0) << c.what << " " << c.value;
    }
}

TEST(Reconfiguration, RealTimeChangeWaitsForTheBackgroundBuild) {
    ChainRig rig(rate, {}, true);
    Stream stream{rig};
    stream.run(4800, 64);
    rig.settings.caps = 3;
    rig.settings.trim = 0.3f;

    // Posted at the end of the first block that sees the change.
    Trace t = stream.run(64, 64);
    ASSERT_TRUE(t.posted[0].has_value());
    const RebuildRequest request = *t.posted[0];
    EXPECT_EQ(request.caps, 3);
    EXPECT_EQ(request.feed, 4);
    EXPECT_EQ(request.oversampling, 1);
    EXPECT_EQ(request.rate, rate);
    EXPECT_EQ(request.trim, 0.3f);

    // Nobody answers: silence at zero level, the request repeated after a quarter second.
    t = stream.run(12000 + fade_out, 1);
    const uint32_t zero_at = first_index(t.crossfade, 0.f);
    EXPECT_NEAR(double(zero_at + 64), double(fade_out - 1), 1.0);
    uint32_t posts = 0, posted_at = 0;
    for (uint32_t i = 0; i < t.posted.size(); ++i)
        if (t.posted[i]) ++posts, posted_at = i;
    EXPECT_EQ(posts, 1u);
    EXPECT_EQ(posted_at, zero_at + 12000);
    const uint32_t delay = output_delay(*rig.chain);
    for (uint32_t i = zero_at + delay; i < t.out.size(); ++i) ASSERT_EQ(t.out[i], 0.f) << i;

    // Circuits for something else, or already taken, are not used.
    for (const RebuildRequest& other : {RebuildRequest{0.3f, rate, 2, 4, 1}, RebuildRequest{0.3f, 44100.f, 3, 4, 1}}) {
        build_prebuilt(other, *rig.slot);
        stream.run(64, 64);
        EXPECT_EQ(rig.chain->caps_built, 5);
        EXPECT_EQ(rig.slot->box->consumed, 0);
    }

    // The answer is swapped in at the next sample; the old circuits stay in the slot.
    build_prebuilt(request, *rig.slot);
    t = stream.run(fade_in + 10, 1);
    EXPECT_EQ(t.caps_built[0], 3);
    ASSERT_TRUE(rig.slot->box.has_value());
    EXPECT_EQ(rig.slot->box->consumed, 1);
    EXPECT_EQ(rig.slot->box->left.config.capsule, 5);
    EXPECT_EQ(rig.chain->circuit_l.config.capsule, 3);
    EXPECT_EQ(rig.chain->trim_glide, 0.3f);
    EXPECT_NEAR(double(first_index(t.crossfade, 1.f)), double(fade_in), 1.0);
    EXPECT_GT(std::fabs(t.out[delay + fade_in / 2]), 0.f);
}

// The background build makes one circuit and copies it; the result is the same, sample
// for sample, as three circuits built at the host rate and then set to the circuit rate.
TEST(Reconfiguration, PrebuiltCircuitsEqualCircuitsBuiltOneByOne) {
    struct Case { float host_rate; uint8_t caps, feed, option; float trim; };
    const Case cases[] = {{48000.f, 3, 4, 1, 0.3f}, {44100.f, 2, 0, 2, 0.5f}, {96000.f, 9, 6, 0, 0.8f}};
    for (const Case& c : cases) {
        RebuildSlot slot;
        build_prebuilt({c.trim, c.host_rate, c.caps, c.feed, c.option}, slot);
        ASSERT_TRUE(slot.box.has_value());
        const float circuit_hz = circuit_rate(c.host_rate, code_for_option(c.host_rate, c.option));
        MicCircuit reference = build_mic_circuit(c.host_rate, make_mic_config(c.caps, c.feed, c.trim));
        set_rate(reference, circuit_hz);
        const Stereo in = testing::noise(6000, 0.5f, 4);
        for (MicCircuit* built : {&slot.box->left, &slot.box->right, &slot.box->idle}) {
            MicCircuit expected = reference;
            EXPECT_EQ(built->circuit_rate, circuit_hz);
            for (uint32_t i = 0; i < in.left.size(); ++i)
                ASSERT_EQ(process(*built, in.left[i]), process(expected, in.left[i])) << int(c.caps) << " at " << i;
        }
    }
}

// In real time the rebuilt circuits can come in with the next block at the earliest, so in
// a block longer than the fade the fade-out waits and reaches zero with the block's end
// instead of leaving the rest of the block silent. Offline nothing waits.
TEST(Reconfiguration, RealTimeFadeOutEndsWithTheBlockThatPostsTheRequest) {
    for (bool realtime : {true, false}) {
        for (uint32_t block : {512u, 241u, 200u}) {
            ChainRig rig(rate, {}, realtime), reference(rate, {}, realtime);
            Stream stream{rig}, unchanged{reference};
            stream.run(4800, 64);
            unchanged.run(4800, 64);
            rig.settings.caps = 3;
            const Trace t = stream.run(block, block);
            const Trace r = unchanged.run(block, block);
            const uint32_t held = realtime && block > 242 ? block - 242 : 0;
            // Held: the old circuit at full level (the makeup already glides toward the new
            // capsule's, a fraction of a dB here). The last 60 samples: under -20 dB.
            const uint32_t delay = output_delay(*rig.chain);
            float level = 0.f;
            for (float v : r.out) level = std::max(level, std::fabs(v));
            for (uint32_t i = 0; i < held + delay; ++i) ASSERT_NEAR(t.out[i], r.out[i], 0.05f * level) << block << " at " << i;
            float tail = 0.f, tail_reference = 0.f;
            for (uint32_t i = block - 60 + delay; i < block; ++i) {
                tail = std::max(tail, std::fabs(t.out[i]));
                tail_reference = std::max(tail_reference, std::fabs(r.out[i]));
            }
            if (realtime) {
                if (block >= 241) {
                    EXPECT_LT(tail, 0.1f * tail_reference) << block;
                }
                EXPECT_TRUE(t.posted[0].has_value());
                EXPECT_NEAR(rig.chain->crossfade, block >= 241 ? 0.f : 1.f - float(block) / fade_out, 1e-5f) << block;
            } else if (block >= 241) {
                EXPECT_NEAR(rig.chain->crossfade, float(block - fade_out) / fade_in, 2.f / fade_in) << block;
            }
        }
    }
}

TEST(Reconfiguration, UnansweredRequestFallsBackAfterOneSecond) {
    ChainRig rig(rate, {}, true);
    Stream stream{rig};
    stream.run(4800, 64);
    rig.settings.feed = 1;
    rig.settings.os = 2;
    const uint32_t block = 32;
    const Trace t = stream.run(fade_out + 48000 + 2 * fade_in, block);

    std::vector<uint32_t> posted_blocks;
    for (uint32_t b = 0; b < t.posted.size(); ++b)
        if (t.posted[b]) {
            posted_blocks.push_back(b);
            EXPECT_EQ(t.posted[b]->feed, 1);
            EXPECT_EQ(t.posted[b]->oversampling, 2);
        }
    // First post, then every quarter second of waiting at zero level.
    ASSERT_EQ(posted_blocks.size(), 4u);
    for (uint32_t k = 1; k < 4; ++k)
        EXPECT_NEAR(double(posted_blocks[k] * block), double(fade_out + k * 12000), double(block));

    const SignalChain& c = *rig.chain;
    EXPECT_EQ(c.feed_built, 1);
    EXPECT_EQ(c.oversampling_built, 2);
    EXPECT_EQ(c.conv_l.code, RateCode::quadruple);
    EXPECT_EQ(c.circuit_l.circuit_rate, 4.f * rate);
    // Silent for one second at zero level, then faded back in. At either end of the second
    // a few samples of the fade have a gain below 1e-6 (about 1 and 5 samples), whose sound
    // can vanish in the mix against the dry input.
    uint32_t zero_samples = 0;
    for (float v : t.out) zero_samples += v == 0.f;
    EXPECT_GE(zero_samples, 48000u - 2u);
    EXPECT_LE(zero_samples, 48000u + 8u);
    EXPECT_EQ(c.crossfade, 1.f);
}

TEST(Reconfiguration, TrimGlidesWithoutSilence) {
    ChainRig rig(rate, {}, true);
    Stream stream{rig};
    stream.run(4800, 64);
    rig.settings.trim = 0.2f;
    const uint32_t tau = 7200;  // 150 ms
    const Trace t = stream.run(tau, 64);
    const SignalChain& c = *rig.chain;
    EXPECT_NEAR(c.trim_glide, 0.5f - 0.3f * (1.f - std::exp(-1.f)), 0.01f);
    EXPECT_EQ(c.circuit_l.config.trim, double(c.trim_glide));
    EXPECT_EQ(c.circuit_idle.config.trim, double(c.trim_glide));
    EXPECT_GT(c.idle_count, 0u);
    const Trace rest = stream.run(96000, 64);
    EXPECT_EQ(c.trim_glide, 0.2f);
    for (const Trace* trace : {&t, &rest}) {
        for (float level : trace->crossfade) ASSERT_EQ(level, 1.f);
        for (const auto& posted : trace->posted) ASSERT_FALSE(posted.has_value());
        uint32_t run_of_zeros = 0;
        for (float v : trace->out) {
            run_of_zeros = v == 0.f ? run_of_zeros + 1 : 0;
            ASSERT_LT(run_of_zeros, 4u);
        }
    }
    EXPECT_EQ(c.caps_built, 5);
}

TEST(Reconfiguration, GlidingTrimIsKeptWhenOnlyOversamplingChanges) {
    ChainRig rig(rate);
    Stream stream{rig};
    rig.settings.trim = 0.7f;
    stream.run(320, 64);  // the glide has started
    ASSERT_NE(rig.chain->trim_glide, 0.7f);
    rig.settings.os = 0;
    stream.run(2 * fade_out, 64);
    const SignalChain& c = *rig.chain;
    EXPECT_EQ(c.oversampling_built, 0);
    EXPECT_EQ(c.trim_glide, 0.7f);
    EXPECT_EQ(c.circuit_l.config.trim, double(0.7f));
    EXPECT_EQ(c.circuit_r.config.trim, double(0.7f));
}

}  // namespace
}  // namespace qor::dsp
