// Optical gate: detector amplifier and lamp driver, lamp and photocell; the photocell's
// divider transmission is the gain applied to the audio.
//
// Temporary identity stand-in with the final interface: the gate stays open (gain 1)
// and the lamp stays dark.
//
// Threads: new_opto_gate allocates (activation); the rest belongs to the audio thread.
#pragma once

#include <cstdint>

namespace qor::dsp {

// Gate settings formed once per block from "step", "thresh" and "weight".
struct GateConfig {
    uint64_t finite = 1;     // 1 when "step" <= 20; otherwise the closed gate is fully off
    double step = 20.0;      // closed-gate depth, dB
    double threshold = -40;  // "thresh" - 10, dBFS-referred
    double aux_1 = 0.0;      // always 0
    double aux_2 = 0.0;      // always 0
    uint8_t weighted = 0;    // 1 when "weight" = 1
};

struct OptoGate {
    GateConfig config;
    double h = 0.0;             // 1 / host rate, s
    double lamp_current = 0.0;  // A, >= 0
    double gain = 1.0;          // audio transmission 0 ... 1
};

OptoGate new_opto_gate(double sample_rate, const GateConfig& config);
// New controls; circuit states are kept.
void set_config(OptoGate& gate, const GateConfig& config);
void reset(OptoGate& gate, const GateConfig& config);

// One host sample of detector input in volts; returns the gain 0 ... 1.
inline double process(OptoGate& gate, double) { return gate.gain; }
// Lamp current in amperes.
inline double lamp_current(const OptoGate& gate) { return gate.lamp_current; }

}  // namespace qor::dsp
