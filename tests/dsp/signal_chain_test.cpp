#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "chain_rig.h"
#include "dsp/makeup_gain.h"
#include "tests/support/sanitizer_build.h"

namespace qor::dsp {
namespace {

using testing::ChainRig;
using testing::Levels;
using testing::Stereo;

TEST(SignalChainLatency, DependsOnlyOnTheRate) {
    struct Case { float rate; uint32_t latency; };
    const Case cases[] = {{44100.f, 50}, {48000.f, 50}, {96000.f, 89}, {192000.f, 201},
                          {8000.f, 46},  {88200.f, 88}, {768000.f, 261}};
    for (const Case& c : cases) {
        EXPECT_EQ(latency_for_rate(c.rate), c.latency) << c.rate;
        for (int32_t os : {0, 1, 2}) {
            ChainSettings settings;
            settings.os = os;
            ChainRig rig(c.rate, settings);
            EXPECT_EQ(latency(*rig.chain), c.latency) << c.rate << " os " << os;
        }
    }
}

TEST(SignalChainLatency, StaysInsideTheRingsAtAnyRate) {
    for (float rate : {1.f, 30.f, 100.f, 4.0e6f, 1.0e8f, 1.0e12f, 0.f, std::numeric_limits<float>::infinity()}) {
        ChainRig rig(rate);
        const SignalChain& c = *rig.chain;
        EXPECT_LT(c.latency_total, ring_size) << rate;
        for (uint32_t d : c.align_delay) EXPECT_LE(c.latency_max + d, c.latency_total) << rate;
        const Stereo out = rig.run_all(testing::noise(4000, 1.f, 3), 100);
        for (uint32_t i = 0; i < out.left.size(); ++i)
            ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << rate << " at " << i;
    }
}

// Ramps and one-poles of the block processor as times, at two host rates: a ramp step s
// covers its travel in 1 / (s rate) seconds, a one-pole coefficient c has the time constant
// -1 / (rate ln(1 - c)) (per 32 samples for the trim glide).
TEST(SignalChainTiming, SmoothingAndFadeTimesFollowTheRate) {
    for (float rate : {44100.f, 96000.f}) {
        const std::unique_ptr<SignalChain> c = activate_chain(rate, ChainSettings{}, nullptr);
        const double r = rate;
        auto ramp = [&](float step) { return 1.0 / (double(step) * r); };
        auto pole = [&](float coef, double samples) { return -samples / (r * std::log(1.0 - double(coef))); };
        struct Case {
            const char* name;
            double seconds, published;
        };
        const Case cases[] = {
            {"fade out", ramp(c->fade_out_step), 0.005},
            {"fade in", ramp(c->fade_in_step), 0.02},
            {"power ramp", ramp(c->power_step), 0.01},
            {"wet gain", pole(c->wet_gain_coef, 1.0), 0.15},
            {"trim glide", pole(c->trim_coef, 32.0), 0.15},
        };
        for (const Case& k : cases) EXPECT_NEAR(k.seconds, k.published, 1e-3 * k.published) << k.name << " at " << rate;
        EXPECT_EQ(c->idle_hold, uint32_t(std::floor(0.05 * r))) << rate;
        EXPECT_EQ(c->wait_limit, uint32_t(r)) << rate;  // one second at zero level
    }
}

// The two channels are the same model: one signal on both gives the same output on both,
// linked or not, with the gates keyed by their own channels or by the "Sidechain" input.
TEST(SignalChainChannels, SameInputOnBothGivesTheSameOutputOnBoth) {
    struct Case { bool link, ext; };
    for (const Case& k : {Case{true, false}, Case{false, false}, Case{false, true}}) {
        ChainSettings settings;
        settings.link = k.link;
        settings.ext = k.ext;
        ChainRig rig(48000.f, settings);
        Stereo in = testing::noise(14400, 0.3f, 11);
        in.right = in.left;
        const std::vector<float> key = testing::noise(14400, 0.3f, 12).left;
        for (uint32_t at = 0; at < 14400; at += 480)
            rig.run(&in.left[at], &in.right[at], 480, &key[at], &key[at], 2, 480);
        for (uint32_t i = 0; i < 14400; ++i) ASSERT_EQ(in.left[i], in.right[i]) << i << " link " << k.link << " ext " << k.ext;
    }
}

// The gate's detector hears the key in volts: "ref" is the level in dBu of a full-scale
// sample, the detector value 10^((ref - 19) / 20) x 1.0954393 V per unit (with "input" at
// 0 dB). A steady key on the "Sidechain" input shows at the detector's input node, behind
// its 1 ohm source resistance and the 10 kilohm threshold divider.
TEST(SignalChainKey, ReachesTheDetectorScaledByTheReferenceLevel) {
    for (float ref : {0.f, 12.f, -12.f}) {
        ChainSettings settings;
        settings.ext = true;
        Levels levels;
        levels.input = 0.f;
        levels.ref = ref;
        ChainRig rig(48000.f, settings, false, levels);
        std::vector<float> left(480, 0.f), right(480, 0.f);
        const std::vector<float> key(480, 0.5f);
        for (int block = 0; block < 10; ++block) {
            std::fill(left.begin(), left.end(), 0.f);
            std::fill(right.begin(), right.end(), 0.f);
            rig.run(left.data(), right.data(), 480, key.data(), key.data(), 2, 480);
        }
        const double volts = 0.5 * std::pow(10.0, (double(ref) - 19.0) / 20.0) * 1.0954393 * 10000.0 / 10001.0;
        EXPECT_NEAR(riesic::voltage(rig.chain->gate_1.detector, 1), volts, 1e-5 * volts) << ref;
    }
}

TEST(SignalChainMix, ZeroMixGivesTheInputDelayedExactly) {
    struct Case { float rate; ChainSettings settings; };
    auto with = [](auto change) { ChainSettings s; change(s); return s; };
    const Case cases[] = {
        {48000.f, {}},
        {44100.f, with([](ChainSettings& s) { s.caps = 0; s.feed = 6; s.os = 0; })},
        {96000.f, with([](ChainSettings& s) { s.caps = 9; s.link = false; s.os = 2; s.trim = 0.1f; })},
        {192000.f, with([](ChainSettings& s) { s.ext = true; s.step = 22.f; s.weight = 1; })},
        {22050.f, with([](ChainSettings& s) { s.power = false; s.thresh = 0.f; })},
    };
    for (const Case& c : cases) {
        Levels levels;
        levels.mix = 0.f;
        ChainRig rig(c.rate, c.settings, false, levels);
        const Stereo in = testing::noise(6000, 0.9f, 7);
        const Stereo out = rig.run_all(in, 256);
        const uint32_t l = latency(*rig.chain);
        for (uint32_t i = 0; i < in.left.size(); ++i) {
            const float want_l = i >= l ? in.left[i - l] : 0.f;
            const float want_r = i >= l ? in.right[i - l] : 0.f;
            ASSERT_EQ(out.left[i], want_l) << c.rate << " sample " << i;
            ASSERT_EQ(out.right[i], want_r) << c.rate << " sample " << i;
        }
    }
}

TEST(SignalChainPower, OffGivesTheDelayedInputWithinTenMilliseconds) {
    const float rate = 48000.f;
    ChainRig rig(rate);
    const uint32_t l = latency(*rig.chain);
    const uint32_t ramp = 481;  // 10 ms plus the sample that lands exactly on the target
    const Stereo in = testing::noise(48000, 0.05f, 3);
    Stereo out = in;
    auto run_range = [&](uint32_t from, uint32_t to) {
        for (uint32_t at = from; at < to; at += 64) rig.run(&out.left[at], &out.right[at], std::min(64u, to - at));
    };
    run_range(0, 9600);
    rig.settings.power = false;
    run_range(9600, 19200);
    EXPECT_EQ(rig.chain->power_ramp, 0.f);
    for (uint32_t i = 9600 + ramp; i < 19200; ++i) ASSERT_EQ(out.left[i], in.left[i - l]) << i;
    // Part-way through the ramp the processed share is still audible.
    EXPECT_NE(out.left[9600 + ramp / 2], in.left[9600 + ramp / 2 - l]);

    rig.settings.power = true;
    run_range(19200, 19200 + 64 * 8);
    EXPECT_EQ(rig.chain->power_ramp, 1.f);
    uint32_t differing = 0;
    for (uint32_t i = 19200 + 64 * 8; i < 19200 + 64 * 9; ++i) differing += out.left[i] != in.left[i - l];
    run_range(19200 + 64 * 8, 48000);
    EXPECT_EQ(differing, 64u);
}

TEST(MakeupGain, InterpolatesTrimBetweenBreakPoints) {
    struct Case { uint8_t capsule, feed; float trim, db; };
    const Case cases[] = {
        {5, 4, 0.5f, 7.1f},                          // default: trim row is 0 at 0.5
        {5, 4, 0.05f, 7.1f + 2.2f},                  // held below 0.1
        {5, 4, 0.95f, 7.1f - 2.2f},                  // held above 0.8
        {0, 0, 0.15f, 14.4f + 1.8f},                 // halfway 1.5 ... 2.1
        {9, 6, 0.25f, 33.9f + 1.7f},                 // halfway 2.0 ... 1.4
        {1, 2, 0.2f, 10.5f + 3.4f},                  // on a break point
        {7, 1, 0.72f, -0.5f - 1.5f - 0.2f * 0.7f},   // 0.7 ... 0.8
        {3, 5, 0.8f, -0.9f - 2.0f},
        {12, 9, 0.5f, 14.4f},                        // indices out of range read as 0
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(makeup_gain_db(c.capsule, c.feed, c.trim), c.db, 2e-5f) << int(c.capsule) << " " << c.trim;
        EXPECT_NEAR(makeup_gain(c.capsule, c.feed, c.trim), std::pow(10.f, c.db / 20.f), 1e-4f * makeup_gain(c.capsule, c.feed, c.trim));
    }
}

TEST(SignalChainKey, IsSanitisedMonoRepeatedAndSilentPastItsEnd) {
    constexpr uint32_t frames = 64;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> key_l(frames), key_r(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        key_l[i] = 0.01f * float(i) - 0.3f;
        key_r[i] = -0.02f * float(i);
    }
    key_l[3] = nan;
    key_l[4] = inf;
    key_l[5] = 100.f;
    key_r[6] = -100.f;
    auto clean = [&](float v) { return std::isfinite(v) ? std::clamp(v, -8.f, 8.f) : 0.f; };

    struct Case { bool ext; uint32_t channels, key_frames; };
    const Case cases[] = {{true, 2, frames}, {true, 1, frames}, {true, 2, 40}, {true, 1, 17}, {false, 2, frames}, {true, 0, 0}};
    for (const Case& c : cases) {
        ChainSettings settings;
        settings.ext = c.ext;
        ChainRig rig(48000.f, settings);
        Stereo in = testing::noise(frames, 0.1f, 1);
        rig.run(in.left.data(), in.right.data(), frames, c.channels ? key_l.data() : nullptr,
                c.channels == 2 ? key_r.data() : nullptr, c.channels, c.key_frames);
        for (uint32_t i = 0; i < frames; ++i) {
            const bool inside = c.ext && c.channels > 0 && i < c.key_frames;
            const float want_l = inside ? clean(key_l[i]) : 0.f;
            const float want_r = inside ? (c.channels == 2 ? clean(key_r[i]) : want_l) : 0.f;
            ASSERT_EQ(rig.chain->ring_key_l[i], want_l) << c.channels << "/" << c.key_frames << " at " << i;
            ASSERT_EQ(rig.chain->ring_key_r[i], want_r) << c.channels << "/" << c.key_frames << " at " << i;
        }
    }
}

TEST(GainReduction, IsTheLinkedGainOrTheMeanOfBothInDecibels) {
    EXPECT_EQ(gain_reduction_db(1.0), 0.f);
    EXPECT_NEAR(gain_reduction_db(0.5), -6.0206f, 1e-4f);
    EXPECT_NEAR(gain_reduction_db((1.0 + 0.25) / 2), -4.0824f, 1e-4f);
    EXPECT_EQ(gain_reduction_db(0.0), -120.f);
    EXPECT_EQ(gain_reduction_db(1e-9), -120.f);
    EXPECT_EQ(linked_detector(0.3f, -0.5f), -0.5f);
    EXPECT_EQ(linked_detector(-0.7f, 0.5f), -0.7f);
    EXPECT_EQ(linked_detector(0.5f, -0.5f), 0.5f);  // ties keep the left channel

    // The meter shows the gates keyed from the "Sidechain": a loud key opens them (almost no
    // reduction, the lamp in the tens of mA), silence closes them to the 20 dB depth; unlinked,
    // one side open and one closed read as the mean of the two gains.
    struct Case { bool link; float key_l, key_r; float db_min, db_max; bool lamp_lit; };
    const Case cases[] = {
        {true, 0.5f, 0.5f, -0.2f, 0.f, true},       {true, 0.f, 0.f, -20.1f, -19.9f, false},
        {true, 0.f, 0.5f, -0.2f, 0.f, true},        // linked: the louder side keys both
        {false, 0.5f, 0.5f, -0.2f, 0.f, true},      {false, 0.f, 0.f, -20.1f, -19.9f, false},
        {false, 0.5f, 0.f, -5.5f, -5.0f, true},     // (0.99 + 0.1) / 2
    };
    for (const Case& c : cases) {
        ChainSettings settings;
        settings.link = c.link;
        settings.ext = true;
        ChainRig rig(48000.f, settings);
        rig.meter.gain_reduction_db = -50.f;
        rig.meter.lamp_current_ma = 9.f;
        const Stereo key = testing::sine(24000, 1.f, 1000.f / 48000.f);
        std::vector<float> key_l(key.left), key_r(key.right);
        for (float& v : key_l) v *= c.key_l;
        for (float& v : key_r) v *= c.key_r;
        Stereo in = testing::noise(24000, 0.05f, 2);
        for (uint32_t at = 0; at < 24000; at += 512)
            rig.run(&in.left[at], &in.right[at], std::min(512u, 24000u - at), &key_l[at], &key_r[at], 2, 512);
        const float db = rig.meter.gain_reduction_db.load(), lamp = rig.meter.lamp_current_ma.load();
        EXPECT_GE(db, c.db_min) << c.link << " " << c.key_l << " " << c.key_r;
        EXPECT_LE(db, c.db_max) << c.link << " " << c.key_l << " " << c.key_r;
        EXPECT_EQ(db, rig.chain->gain_reduction_db);
        EXPECT_FLOAT_EQ(lamp, float(lamp_current(rig.chain->gate_1) * 1000.0));
        if (c.lamp_lit) {
            EXPECT_GT(lamp, 10.f) << c.link;
            EXPECT_LT(lamp, 99.f) << c.link;
        } else {
            EXPECT_LT(lamp, 0.01f) << c.link;
        }
    }
}

bool usable(float v) { return std::isfinite(v) && std::fpclassify(v) != FP_SUBNORMAL; }

// Same output however the stream is cut into blocks, and never a non-finite or
// subnormal sample, at ordinary and odd rates. The sanitizer build runs each rate with one of
// the settings in turn (every rate and every setting, the highest rate at the highest
// oversampling), the optimised builds every pair.
TEST(SignalChainBlocks, OutputDoesNotDependOnBlockSizes) {
    const float rates[] = {8000.f, 22050.f, 44100.f, 48000.f, 88200.f, 96000.f, 192000.f, 384000.f, 768000.f, 12345.678f};
    auto with = [](auto change) { ChainSettings s; change(s); return s; };
    const ChainSettings variants[] = {
        {},
        with([](ChainSettings& s) { s.os = 0; s.ext = true; s.link = false; s.caps = 0; }),
        with([](ChainSettings& s) { s.os = 2; s.caps = 9; s.feed = 0; s.trim = 0.8f; s.step = 22.f; }),
    };
    const uint32_t sizes[] = {0, 1, 10, 17, 256, 1024, 1536, 2027, 4096, 16384};
    constexpr uint32_t total = 40000;
    std::mt19937 random(11);
    for (size_t r = 0; r < std::size(rates); ++r) {
        const float rate = rates[r];
        for (size_t v = 0; v < std::size(variants); ++v) {
            if (qor::test::kSanitizerBuild && v != r % std::size(variants)) continue;
            const ChainSettings& settings = variants[v];
            Stereo in = testing::noise(total, 1.f, 5);
            for (uint32_t i = 0; i < total; i += 997) in.left[i] *= 40.f;  // reach limiter and clip
            const Stereo key = testing::noise(total, 2.f, 6);
            auto run = [&](ChainRig& rig, auto next_size) {
                Stereo out = in;
                for (uint32_t at = 0; at < total;) {
                    const uint32_t n = std::min(next_size(), total - at);
                    rig.run(&out.left[at], &out.right[at], n, &key.left[at], &key.right[at], 2, n);
                    at += n;
                }
                return out;
            };
            auto ramp = [&](ChainRig& rig) {  // smoothers moving through the run
                set_target(rig.input, -6.f);
                set_target(rig.output, 3.f);
                set_target(rig.micgain, 30.f);
                set_target(rig.mix, 0.6f);
            };
            ChainRig whole(rate, settings), split(rate, settings);
            ramp(whole);
            ramp(split);
            const Stereo expected = run(whole, [] { return 4096u; });
            uint32_t pick = 0;
            const Stereo got = run(split, [&] {
                ++pick;
                return pick % 3 == 0 ? uint32_t(random() % 700) : sizes[pick % std::size(sizes)];
            });
            for (uint32_t i = 0; i < total; ++i) {
                ASSERT_TRUE(usable(got.left[i]) && usable(got.right[i])) << rate << " at " << i;
                ASSERT_EQ(got.left[i], expected.left[i]) << rate << " at " << i;
                ASSERT_EQ(got.right[i], expected.right[i]) << rate << " at " << i;
            }
        }
    }
}

TEST(SignalChainFailure, NonFiniteInputLeavesNoTrace) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float rate = 48000.f;
    const Stereo clean = testing::noise(48000, 0.1f, 9);
    Stereo broken = clean;
    broken.left[1000] = nan;
    broken.right[1500] = inf;
    broken.left[2000] = -inf;
    broken.right[2000] = nan;
    ChainRig reference(rate), rig(rate);
    const Stereo expected = reference.run_all(clean, 100);
    const Stereo got = rig.run_all(broken, 100);
    for (uint32_t i = 0; i < got.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(got.left[i]) && std::isfinite(got.right[i])) << i;
        // Half a second later only the rounding of the restarted high-pass remains.
        if (i > 2000 + 24000) {
            ASSERT_NEAR(got.left[i], expected.left[i], 1e-3f) << i;
            ASSERT_NEAR(got.right[i], expected.right[i], 1e-3f) << i;
        }
    }
    const SignalChain& c = *rig.chain;
    EXPECT_TRUE(std::isfinite(c.wet_gain));
    for (float s : {c.hpf_state_l[0], c.hpf_state_l[1], c.hpf_state_r[0], c.hpf_state_r[1]}) EXPECT_TRUE(std::isfinite(s));
}

TEST(SignalChainReset, RepeatsTheFirstRun) {
    ChainRig rig(44100.f);
    const Stereo in = testing::noise(8000, 0.3f, 4);
    const Stereo first = rig.run_all(in, 333);
    reset(*rig.chain, rig.settings);  // ring positions are kept; nothing may depend on them
    const Stereo second = rig.run_all(in, 333);
    for (uint32_t i = 0; i < in.left.size(); ++i) ASSERT_EQ(first.left[i], second.left[i]) << i;
}

}  // namespace
}  // namespace qor::dsp
