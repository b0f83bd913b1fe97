#include "dsp/opto_gate.h"

namespace qor::dsp {

OptoGate new_opto_gate(double sample_rate, const GateConfig& config) {
    OptoGate gate;
    gate.config = config;
    gate.h = sample_rate > 0.0 ? 1.0 / sample_rate : 0.0;
    return gate;
}

void set_config(OptoGate& gate, const GateConfig& config) { gate.config = config; }

void reset(OptoGate& gate, const GateConfig& config) {
    gate.config = config;
    gate.lamp_current = 0.0;
    gate.gain = 1.0;
}

}  // namespace qor::dsp
