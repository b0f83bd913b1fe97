// Block processor: input gain, rate converter around the modelled microphone circuit,
// idle-reference subtraction, 20 Hz high-pass, makeup gain, direct path, subsonic filter,
// soft limit, opto gate, output gain and clip (with its DC servo), configuration
// cross-fade, alignment, dry/wet mix and power.
//
// Threads and call order:
// - activate_chain runs at activation, while the host is not processing; it is the only
//   operation here that allocates (apart from the synchronous rebuild fallback).
// - process, reset and take_request run on the audio thread. They never allocate, block
//   or make system calls; the rebuild slot is only try-locked. The exception is the
//   synchronous rebuild: forced (activation, reset), offline (no slot), or after one
//   second without an answer from the background thread.
// - build_prebuilt (dsp/rebuild.h) runs on the background thread.
// - The MeterBlock is written once per block with relaxed stores.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "dsp/meter_block.h"
#include "dsp/mic_circuit.h"
#include "dsp/models.h"
#include "dsp/opto_gate.h"
#include "dsp/rate_converter.h"
#include "dsp/rebuild.h"
#include "dsp/subsonic_filter.h"
#include "framework/smoother.h"

namespace qor::dsp {

// Plain parameter values, read once per block.
struct ChainSettings {
    float thresh = -30.f;   // dBFS
    float step = 20.f;      // closed-gate depth, dB; above 20 the gate closes fully
    int32_t weight = 0;     // 0 flat, 1 weighted
    bool link = true;
    int32_t caps = default_capsule;  // index of capsule_models, others read as 0
    int32_t feed = default_feed;     // index of feed_models, others read as 0
    float trim = 0.5f;
    bool ext = false;       // gate keyed from the "Sidechain" input
    int32_t os = 1;         // <= 0 off, 1 two times, >= 2 four times
    bool power = true;
};

// Stepped once per sample in the order micgain, mix, input, ref, output.
struct ChainSmoothers {
    LinearSmoother* micgain;  // dB
    LinearSmoother* mix;      // 0 ... 1
    LinearSmoother* input;    // dB
    LinearSmoother* ref;      // dBu at 0 dBFS
    LinearSmoother* output;   // dB
};

// Main stereo processed in place; the key is the optional "Sidechain" input, which may
// be mono or shorter than the block (silence after its end).
struct ChainBuffers {
    float* left;
    float* right;
    uint32_t frames;
    const float* key_left;
    const float* key_right;
    uint32_t key_channels;  // 0: no aux buffer
    uint32_t key_frames;
};

constexpr uint32_t ring_size = 512;

struct SignalChain {
    GateConfig gate_config;
    MicCircuit circuit_l, circuit_r;
    MicCircuit circuit_idle;  // always driven with 0
    RateConverter conv_l, conv_r, conv_idle;
    OptoGate gate_1;          // left channel, or both when linked
    OptoGate gate_2;          // right channel when not linked
    float trim_requested = 0.5f;
    uint8_t caps_built = default_capsule, feed_built = default_feed;
    uint32_t latency_max = 0;    // L_max, largest converter latency at this rate
    std::shared_ptr<RebuildSlot> rebuild_slot;  // empty when processing offline
    std::array<float, ring_size> ring_in_l{}, ring_in_r{};    // raw main input
    std::array<float, ring_size> ring_key_l{}, ring_key_r{};  // sanitised key
    uint32_t ring_pos = 0;       // write position of all rings
    std::array<float, 2> hpf_state_l{}, hpf_state_r{};
    uint32_t latency_total = 0;  // L_tot, reported to the host
    std::array<float, ring_size> ring_out_l{}, ring_out_r{};  // processed, before the mix
    RebuildRequest request_pending{0.f, 0.f, 0, 0, no_request};  // last request handed out
    RebuildRequest request_to_send{0.f, 0.f, 0, 0, no_request};  // to post at block end
    uint32_t idle_count = 0;     // samples left to run the idle reference
    uint32_t idle_hold = 0;      // 50 ms
    uint32_t wait_count = 0;     // samples spent at zero level waiting for a rebuild
    float crossfade = 1.f;
    // Real time: samples the fade-out waits at full level, so that it reaches zero at the
    // end of the block that posts the request (the rebuilt circuits cannot arrive earlier).
    uint32_t fade_hold = 0;
    float fade_out_step = 0.f;   // 5 ms
    float fade_in_step = 0.f;    // 20 ms
    float rate = 48000.f;
    float power_ramp = 1.f;
    float power_step = 0.f;      // 10 ms full travel
    float wet_gain = 0.f;        // NaN: not yet set, jumps to its target
    float wet_gain_coef = 0.f;   // 150 ms one-pole
    float trim_glide = 0.5f;     // trim the circuits use now
    float trim_coef = 0.f;       // 150 ms one-pole stepped every 32 samples
    float hpf_b0 = 0.f, hpf_b1 = 0.f, hpf_b2 = 0.f, hpf_a1 = 0.f, hpf_a2 = 0.f;
    float gain_reduction_db = 0.f;
    float mic_rel = 1.f;
    uint8_t oversampling_built = 1, oversampling_requested = 1;
    uint8_t caps_requested = default_capsule, feed_requested = default_feed;

    std::array<uint32_t, capsule_count> align_delay{};  // D_cap per capsule, host samples
    uint32_t wait_limit = 0;     // floor(rate): one second at zero level
    uint32_t repost_period = 1;  // a quarter second, at least one sample
    double gate_gain_last = 1.0; // linear gain behind gain_reduction_db
    SubsonicFilter subsonic;     // on the sum of both paths (dsp/subsonic_filter.h)
    SubsonicState subsonic_l, subsonic_r;
    ClipServo clip_servo_l, clip_servo_r;  // take the clip output's DC off its input
    ClipServoGains clip_servo_gains;
};

// Builds a fresh chain for the host rate and current settings. `slot` null: offline.
std::unique_ptr<SignalChain> activate_chain(float sample_rate, const ChainSettings& settings,
                                            std::shared_ptr<RebuildSlot> slot);

// L_tot in host samples; fixed for the life of the chain.
uint32_t latency(const SignalChain& chain);
// L_tot for a host rate without building a chain (L_max + round(rate / 9600)).
uint32_t latency_for_rate(float sample_rate);

// Back to the just-activated state, with the current settings' configuration in place.
void reset(SignalChain& chain, const ChainSettings& settings);

// One block (any frame count, including 0) in place.
void process(SignalChain& chain, const ChainSettings& settings, const ChainSmoothers& smoothers,
             const ChainBuffers& buffers, MeterBlock& meter);

// The request to post at the end of a block, if any; the chain forgets it. The caller
// posts it without blocking and may drop it: the chain repeats it every quarter second.
std::optional<RebuildRequest> take_request(SignalChain& chain);

// Brings the circuits to the requested capsule, feed and oversampling. Not forced and
// with a slot: only takes matching prebuilt circuits from the slot (try-lock), unless a
// second of waiting has passed. Otherwise re-tunes the circuits in place (may allocate).
void apply_configuration(SignalChain& chain, bool force);

// Gain applied to the processed share for a cross-fade level. The level moves in straight
// lines (5 ms out, 20 ms in), but a straight fade that turns at zero has a corner there,
// heard as a faint tick on every configuration change; this curve leaves and reaches 0 and
// 1 with no slope and no curvature.
inline float crossfade_gain(float level) {
    if (level >= 1.f) return 1.f;
    if (level <= 0.f) return 0.f;
    return level * level * level * (10.f + level * (6.f * level - 15.f));
}

// Gain reduction in dB for a linear gate gain, floored at -120 dB.
float gain_reduction_db(double gain);
// Detector value of the linked pair: the channel with the larger magnitude, left on ties.
inline float linked_detector(float left, float right) {
    return std::fabs(right) > std::fabs(left) ? right : left;
}

}  // namespace qor::dsp
