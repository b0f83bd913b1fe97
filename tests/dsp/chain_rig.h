// A signal chain with its parameter smoothers and meter, as the plug-in drives it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dsp/signal_chain.h"

namespace qor::dsp::testing {

// Bundles a signal chain with what its process call needs from outside: settings, five smoothers,
// a meter and, for realtime use, a slot for rebuilds. Construction prepares the smoothers from the
// starting levels and then activates the chain. After that, run() passes one block through and
// run_all() cuts a longer signal into such blocks. Two generators supply repeatable stereo input.
struct Levels {
    float input = 6.f;
    float output = -12.f;
    float mix = 1.f;
    float ref = 0.f;
    float micgain = 15.f;
};

struct Stereo {
    std::vector<float> left, right;
};

struct ChainRig {
    LinearSmoother micgain, mix, input, ref, output;
    ChainSettings settings;
    MeterBlock meter;
    std::shared_ptr<RebuildSlot> slot;  // null: offline
    std::unique_ptr<SignalChain> chain;

    ChainRig(float rate, const ChainSettings& s = {}, bool realtime = false, const Levels& levels = {})
        : settings(s), slot(realtime ? std::make_shared<RebuildSlot>() : nullptr) {
        // Pairs hold pointers, so the loop works on the rig's own smoothers although its variables
        // are copies. Spelling out the first pair fixes the list's element type for the braced
        // ones.
        for (auto [smoother, value] : {std::pair{&micgain, levels.micgain}, {&mix, levels.mix},
                                       {&input, levels.input}, {&ref, levels.ref}, {&output, levels.output}}) {
            set_ramp_time(*smoother, rate, 0.03);
            jump_to(*smoother, value);
        }
        chain = activate_chain(rate, settings, slot);
    }

    // The order here is what tells the smoothers apart, as all five have one type. The pointers
    // lead into this rig and hold only while it stays in place.
    ChainSmoothers smoothers() { return {&micgain, &mix, &input, &ref, &output}; }

    // One block in place; the key may be absent (channels 0).
    void run(float* left, float* right, uint32_t frames, const float* key_left = nullptr,
             const float* key_right = nullptr, uint32_t key_channels = 0, uint32_t key_frames = 0) {
        const ChainBuffers buffers{left, right, frames, key_left, key_right, key_channels, key_frames};
        // Settings are handed over with every block, so a caller changes rig.settings between runs
        // and the next call carries the new values.
        process(*chain, settings, smoothers(), buffers, meter);
    }

    // The whole signal in blocks of `block` samples; returns the output.
    Stereo run_all(Stereo signal, uint32_t block) {
        // The left length governs both channels, so right must be at least as long. The signal is
        // taken by value, leaving a caller's named original unchanged.
        const uint32_t total = uint32_t(signal.left.size());
        for (uint32_t at = 0; at < total; at += block) {
            // The last block may be short: 1000 samples in blocks of 256 run as 256, 256, 256 and
            // 232. The block size must be above zero for the loop to advance.
            const uint32_t n = std::min(block, total - at);
            run(signal.left.data() + at, signal.right.data() + at, n);
        }
        return signal;
    }
};

inline Stereo noise(uint32_t frames, float amplitude, uint32_t random_start) {
    std::mt19937 random(random_start);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (uint32_t i = 0; i < frames; ++i) {
        // Left and right draw in turn from one generator, so the same start value and amplitude
        // repeat the signal, and a longer one begins with the shorter.
        s.left[i] = value(random);
        s.right[i] = value(random);
    }
    return s;
}

inline Stereo sine(uint32_t frames, float amplitude, float cycles_per_sample) {
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (uint32_t i = 0; i < frames; ++i) {
        // Frequency is given relative to the rate, so 1 kHz at 48 kHz is 1/48. The 0.3 rad offset
        // starts left at about 0.296 of the amplitude, and right runs a quarter cycle ahead.
        s.left[i] = amplitude * std::sin(6.2831853f * cycles_per_sample * float(i) + 0.3f);
        s.right[i] = amplitude * std::cos(6.2831853f * cycles_per_sample * float(i) + 0.3f);
    }
    return s;
}

}  // namespace qor::dsp::testing
