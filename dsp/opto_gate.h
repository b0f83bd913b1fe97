// Optical gate: detector amplifier and lamp driver (dsp/gate_circuit.h, solved by the
// transient engine), then a lamp whose light follows its current with thermal lag and a
// photocell whose resistance follows the light. The photocell sits across a series
// resistor in a 10 kilohm divider; the divider's transmission is the gain applied to the
// audio. The audio itself never passes through the circuit.
//
// Threads: new_opto_gate allocates (activation); the rest belongs to the audio thread and
// allocates nothing. All gate arithmetic is 64-bit.
#pragma once

#include <cstdint>

#include "circuit/riesic/transient_circuit.h"

namespace qor::dsp {

// Gate settings formed once per block from "step", "thresh" and "weight".
struct GateConfig {
    uint64_t finite = 1;     // 1 when "step" <= 20; otherwise the closed gate is 60 dB down
    double step = 20.0;      // closed-gate depth, dB
    double threshold = -40;  // "thresh" - 10, dBFS-referred
    double aux_1 = 0.0;      // always 0
    double aux_2 = 0.0;      // always 0
    uint8_t weighted = 0;    // 1 when "weight" = 1
};

struct OptoGate {
    riesic::TransientCircuit detector;  // nodes 1 ... 12
    riesic::TransientCircuit driver;    // nodes 13 ... 28 as 1 ... 16
    double lamp_current = 0.0;          // A, >= 0
    double filament = 0.0;              // lamp light, 0 ... 1
    double cell = 0.0;                  // photocell light, 0 ... 1
    double r_cell = 1e9;                // photocell, ohms
    double r_step = 0.0;                // series resistance setting the closed depth, ohms
    // The closed depth glides to a new setting in dB over the parameters' 30 ms ramp, so
    // turning "step" is click-free; r_step follows it.
    double depth_db = 20.0;
    double depth_target_db = 20.0;
    double depth_increment = 0.0;       // dB per sample while gliding
    int32_t depth_steps_left = 0;
    int32_t depth_ramp_steps = 0;       // round(0.03 x rate)
    double h = 0.0;                     // 1 / host rate, s
    double gain = 1.0;                  // audio transmission 0 ... 1
    // One-pole coefficients 1 - exp(-h / tau) of the lamp and the cell.
    double filament_coef = 0.0;
    double cell_rise_coef = 0.0;
    double cell_fall_coef = 0.0;
};

// Both circuits at their operating point for `config`, the lamp settled to it. A rate that is
// not a positive number is taken as 48 kHz.
OptoGate new_opto_gate(double sample_rate, const GateConfig& config);
// New controls; a new depth is reached over 30 ms. Circuit, lamp and cell states are kept.
void set_config(OptoGate& gate, const GateConfig& config);
// Back to the state after new_opto_gate with `config`.
void reset(OptoGate& gate, const GateConfig& config);

// One host sample of detector input in volts; returns the gain 0 ... 1.
double process(OptoGate& gate, double detector_volts);
// Lamp current in amperes.
inline double lamp_current(const OptoGate& gate) { return gate.lamp_current; }

// Controls and closed-gate depth resistance a config gives, in ohms.
struct GateControls {
    double input = 1.0;      // detector 0
    double weighting = 0.0;  // detector 1
    double upper = 0.0;      // detector 2, threshold divider
    double lower = 0.0;      // detector 3
    double timing_1 = 0.0;   // driver 4
    double timing_2 = 0.0;   // driver 5
    double depth_db = 0.0;   // closed-gate depth
    double r_step = 0.0;
};
GateControls gate_controls(const GateConfig& config);

// Series resistance that closes the divider by `depth_db`.
double depth_resistance(double depth_db);

// Transmission of the photocell divider for a cell resistance and a depth resistance.
inline double divider_gain(double r_step, double r_cell) {
    return 10000.0 / (r_step * r_cell / (r_step + r_cell) + 10000.0);
}

}  // namespace qor::dsp
