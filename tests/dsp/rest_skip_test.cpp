// Steps skipped at rest (MicCircuit::at_rest) against the same chains computing every
// step: silences long enough for the circuits to come to rest, speech after and between
// them, and settings turned during the silences. Output bits and every counter must agree,
// and the configurations whose circuits do come to rest must have been skipping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/denormals.h"
#include "tests/dsp/chain_rig.h"
#include "tests/dsp/speech_like.h"

namespace qor::dsp {
namespace {

void set_skipping(SignalChain& c, bool on) {
    for (MicCircuit* circuit : {&c.circuit_l, &c.circuit_r, &c.circuit_idle}) circuit->skip_at_rest = on;
}

// Every count the solvers keep, in one list.
std::vector<uint64_t> counters(const SignalChain& c) {
    std::vector<uint64_t> all;
    for (const MicCircuit* circuit : {&c.circuit_l, &c.circuit_r, &c.circuit_idle})
        all.insert(all.end(), {circuit->preamp.workspace.iterations, circuit->preamp.failures_total,
                               circuit->preamp.failures_in_row});
    for (const OptoGate* gate : {&c.gate_1, &c.gate_2})
        for (const riesic::TransientCircuit* t : {&gate->detector, &gate->driver})
            all.insert(all.end(), {t->iterations, t->failures, t->rebuilds, t->plans});
    return all;
}

struct Case {
    float rate;
    int32_t os, caps, feed;
    bool link;
    bool rests;  // the circuits reach a rest in the silences (as measured)
};

// One scene in 1/8 s blocks of the speech or silence; a few settings turn in silence.
struct Scene {
    bool speech;
    float trim = 0.5f;
    float micgain = 15.f;
    int32_t caps = -1;  // -1: as the case
};

TEST(RestSkip, SkippedStepsLeaveOutputAndCountersBitForBit) {
    const Case cases[] = {
        {44100.f, 1, 5, default_feed, true, true}, {48000.f, 2, 3, 2, false, true},
        {96000.f, 2, 5, 4, true, true},            {44100.f, 2, 9, 3, false, true},
        {44100.f, 1, 0, 0, true, false},
    };
    // Rest is reached after about 1.2 s of silence; a trim turned at rest, speech, a capsule
    // changed in silence (a rebuild), and rest again with the new capsule.
    std::vector<Scene> scenes(11, Scene{false});
    scenes.insert(scenes.end(), {{false, 0.7f}, {false, 0.7f, 9.f}, {true, 0.7f, 9.f}, {true, 0.7f, 9.f},
                                 {false, 0.7f, 9.f}, {false, 0.7f, 9.f, 2}, {true, 0.7f, 9.f, 2}});
    scenes.insert(scenes.end(), 11, Scene{false, 0.7f, 9.f, 2});
    scenes.push_back({true, 0.7f, 9.f, 2});
    constexpr uint32_t block = 480;
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "rate " << k.rate << " os " << k.os << " caps " << k.caps);
        ChainSettings settings;
        settings.os = k.os;
        settings.caps = k.caps;
        settings.feed = k.feed;
        settings.link = k.link;
        testing::ChainRig skipping(k.rate, settings), computing(k.rate, settings);
        set_skipping(*computing.chain, false);
        const uint32_t scene_frames = uint32_t(k.rate / 8.f);
        const std::vector<float> voice = testing::speech_like(2 * scene_frames, k.rate, 0.3f, uint32_t(k.caps + 1));
        bool rested = false;
        uint32_t speech_at = 0;
        for (const Scene& scene : scenes) {
            for (testing::ChainRig* rig : {&skipping, &computing}) {
                rig->settings.trim = scene.trim;
                rig->settings.caps = scene.caps < 0 ? k.caps : scene.caps;
                set_target(rig->micgain, scene.micgain);
            }
            testing::Stereo in{std::vector<float>(scene_frames, 0.f), std::vector<float>(scene_frames, 0.f)};
            if (scene.speech) {
                for (uint32_t i = 0; i < scene_frames; ++i) {
                    in.left[i] = voice[(speech_at + i) % voice.size()];
                    in.right[i] = -0.5f * in.left[i];
                }
                speech_at += scene_frames;
            }
            const testing::Stereo a = skipping.run_all(in, block);
            const testing::Stereo b = computing.run_all(in, block);
            ASSERT_EQ(std::memcmp(a.left.data(), b.left.data(), scene_frames * sizeof(float)), 0);
            ASSERT_EQ(std::memcmp(a.right.data(), b.right.data(), scene_frames * sizeof(float)), 0);
            ASSERT_EQ(counters(*skipping.chain), counters(*computing.chain));
            rested = rested || (skipping.chain->circuit_l.at_rest && skipping.chain->circuit_r.at_rest);
        }
        EXPECT_EQ(rested, k.rests);
        EXPECT_FALSE(computing.chain->circuit_l.at_rest || computing.chain->circuit_r.at_rest);
    }
}

// One circuit at twice 48 kHz, where the rest is a cycle of two different states: leaving
// it after an odd or even number of skipped steps (the block processor only ever leaves
// after an even number), by audio or by new settings.
TEST(RestSkip, LeavingRestMidCycleRestoresTheStateTheStepsWouldHaveLeft) {
    const std::vector<float> voice = testing::speech_like(4800, 96000.f, 0.3f, 7);
    const FlushToZeroScope flush_to_zero;  // as in the block processor, without which the rest is never reached
    for (uint32_t extra : {0u, 1u, 2u, 7u}) {
        for (bool by_settings : {false, true}) {
            MicCircuit skipping = build_mic_circuit_at(48000.f, 96000.f, make_mic_config(5, default_feed, 0.5));
            MicCircuit computing = build_mic_circuit_at(48000.f, 96000.f, make_mic_config(5, default_feed, 0.5));
            computing.skip_at_rest = false;
            std::vector<float> a, b;
            auto run = [&](float x) {
                a.push_back(process(skipping, x));
                b.push_back(process(computing, x));
            };
            for (uint32_t i = 0; i < 120000 + extra; ++i) run(0.f);
            EXPECT_TRUE(skipping.at_rest);
            if (by_settings) {
                configure(skipping, make_mic_config(5, default_feed, 0.6));
                configure(computing, make_mic_config(5, default_feed, 0.6));
            } else {
                run(0.01f);
            }
            // The cycle's two states differ in the preamp's solution (the next Newton start).
            EXPECT_EQ(std::memcmp(skipping.preamp.x.data(), computing.preamp.x.data(), sizeof skipping.preamp.x), 0);
            for (uint32_t i = 0; i < 100; ++i) run(0.f);
            for (float x : voice) run(x);
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << extra << " " << by_settings;
            EXPECT_EQ(skipping.preamp.workspace.iterations, computing.preamp.workspace.iterations);
            EXPECT_EQ(skipping.preamp.failures_total, computing.preamp.failures_total);
        }
    }
}

}  // namespace
}  // namespace qor::dsp
