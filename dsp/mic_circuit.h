// Modelled carbon microphone channel: capsule, chamber filter, carbon element, feed
// network and one-transistor preamp.
//
// Temporary identity stand-in with the final interface: process() returns its input.
// It owns a small heap workspace, as the real circuit will, so that building on the
// background thread and handing circuits over through the rebuild slot move real memory.
//
// Threads: build() may run on any thread; the other operations belong to the thread
// that owns the circuit (the audio thread once it sits in a SignalChain).
#pragma once

#include <cstdint>
#include <vector>

namespace qor::dsp {

// Settings handed to a circuit. Only trim, feed and capsule vary; the rest are fixed.
struct MicCircuitConfig {
    double preamp_supply = 13.0;  // V
    double trim = 0.5;            // collector load fraction
    uint8_t feed = 4;             // supply index 0 ... 6
    float distance = 2.0f;
    float angle = 0.0f;
    float spl = 104.0f;           // dB SPL of a full-scale input
    float curve_scale = 1.0f;
    float imbalance = 0.03f;
    uint8_t capsule = 5;          // capsule index 0 ... 9
};

// Config for the given capsule, feed and trim with every fixed field at its value.
MicCircuitConfig make_mic_config(uint8_t capsule, uint8_t feed, double trim);

struct MicCircuit {
    MicCircuitConfig config;
    float host_rate = 0.f;
    float circuit_rate = 0.f;  // Hz; set_rate always follows build
    std::vector<double> workspace;
};

// Allocates; call at activation or on the background thread.
MicCircuit build_mic_circuit(float host_rate, const MicCircuitConfig& config);
void set_rate(MicCircuit& circuit, float circuit_rate);
void configure(MicCircuit& circuit, const MicCircuitConfig& config);
void reset(MicCircuit& circuit);

// One sample at the circuit rate.
inline float process(MicCircuit&, float x) { return x; }

}  // namespace qor::dsp
