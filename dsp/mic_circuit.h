// Modelled carbon microphone channel: capsule, chamber filter, carbon element, feed
// network and one-transistor preamp. Input in units of the digital signal (full scale
// is 104 dB SPL), output the collector signal high-passed at 10 Hz and normalised by the
// operating-point voltage across the collector load.
//
// Threads: build_mic_circuit allocates and may run on any thread (the background thread
// builds circuits for a rebuild); the other operations allocate nothing and belong to
// the thread that owns the circuit (the audio thread once it sits in a SignalChain).
// set_rate always follows build_mic_circuit.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/chamber.h"
#include "dsp/models.h"
#include "dsp/preamp.h"

namespace qor::dsp {

// Settings handed to a circuit. Only trim, feed and capsule vary; the rest are fixed.
struct MicCircuitConfig {
    double preamp_supply = 13.0;  // V
    double trim = 0.5;            // collector load fraction
    uint8_t feed = default_feed;  // index of feed_models
    float distance = 2.0f;
    float angle = 0.0f;
    float spl = 104.0f;           // dB SPL of a full-scale input
    float curve_scale = 1.0f;
    float imbalance = 0.03f;
    uint8_t capsule = default_capsule;  // index of capsule_models
};

// Config for the given capsule, feed and trim with every fixed field at its value.
MicCircuitConfig make_mic_config(uint8_t capsule, uint8_t feed, double trim);

// Everything a step at the circuit rate reads that a step writes (besides the Newton count
// and scratch storage that every step writes before reading).
struct MicStepState {
    ChamberFilter chamber;
    CarbonElement element_1, element_2;
    std::array<double, preamp_nodes> x, x_next;
    double u_supply, u_coupling, u_rail, trim, trim_glide;
    NetlistConstants constants;
    NetworkFactors factors;
    uint32_t failures_total, failures_in_row;
    float input_gain, r0_glide, hp_v_prev, hp_y_prev;
};

struct MicCircuit {
    MicCircuitConfig config;
    CapsuleParameters capsule;  // row of config.capsule
    float host_rate = 0.f;
    float circuit_rate = 0.f;   // r, Hz
    PreampCircuit preamp;
    CarbonElement element_1, element_2;  // element 2: push-pull capsule only
    float op_volts_1 = 0.f, op_volts_2 = 0.f;  // push-pull: element voltages at the operating point
    ChamberFilter chamber;
    uint8_t chamber_capsule = 0xFF;  // capsule the chamber was designed for
    float input_target = 3.1622777f;  // pascals per unit of input
    float input_gain = 3.1622777f;
    float r0_glide = 100.f;
    double trim_glide = 0.5;
    float glide_coef = 0.f;     // trim and input, 30 ms
    float r0_coef = 0.f;        // 50 ms
    float hp_coef = 0.f;        // 10 Hz output high-pass: 1 - 62.83 / r
    float hp_v_prev = 0.f, hp_y_prev = 0.f;
    float output_scale = 1.f;   // 1 / operating-point volts across the collector load
    // Rest (see process): in silence from a reset or a new setting the circuit settles onto
    // a cycle of one or two steps whose states repeat bit for bit; the steps of such a cycle
    // are then not computed again. After audio the chamber's single-precision sections keep
    // a zero-input limit cycle of their own, and no rest is reached.
    bool skip_at_rest = true;  // false: every step computed (the tests compare the two)
    bool at_rest = false;
    uint8_t rest_phase = 0;     // slot of `seen` whose step comes next
    uint8_t live_phase = 0;     // the slot at which the record holds the true state
    uint32_t silent_steps = 0;  // zero-input steps in a row computed since settings or audio
    std::array<MicStepState, 2> seen{};       // state before each of the last two steps
    std::array<uint32_t, 2> seen_input{};     // bits of their inputs
    std::array<float, 2> seen_output{};
    std::array<uint64_t, 2> seen_iterations{};  // their Newton iterations
};

// Allocates; call at activation or on the background thread.
MicCircuit build_mic_circuit(float host_rate, const MicCircuitConfig& config);
// The same circuit as build_mic_circuit followed by set_rate(circuit_rate), without the
// provisional pass at the host rate (for the background rebuild).
MicCircuit build_mic_circuit_at(float host_rate, float circuit_rate, const MicCircuitConfig& config);
// New circuit rate r (Hz, at least 1): redesigns the chamber, recomputes every time
// constant and runs the operating-point procedure.
void set_rate(MicCircuit& circuit, float circuit_rate);
// New settings; a capsule or feed change runs reset, a trim change only re-tunes (glide).
void configure(MicCircuit& circuit, const MicCircuitConfig& config);
// Operating point: glides snapped, filter states cleared, element and circuit settled.
void reset(MicCircuit& circuit);

// One sample at the circuit rate. A non-finite input sample is taken as silence.
float process(MicCircuit& circuit, float x);
// One sample of each of two distinct circuits (the channels of a stereo pair), with the
// results process gives each; their preamp solves run side by side.
std::array<float, 2> process_pair(MicCircuit& a, MicCircuit& b, float x_a, float x_b);

}  // namespace qor::dsp
