#include "dsp/mic_circuit.h"

#include <algorithm>

namespace qor::dsp {

MicCircuitConfig make_mic_config(uint8_t capsule, uint8_t feed, double trim) {
    MicCircuitConfig config;
    config.capsule = capsule;
    config.feed = feed;
    config.trim = trim;
    return config;
}

MicCircuit build_mic_circuit(float host_rate, const MicCircuitConfig& config) {
    MicCircuit circuit;
    circuit.config = config;
    circuit.host_rate = host_rate;
    circuit.circuit_rate = host_rate;
    circuit.workspace.assign(16, 0.0);
    return circuit;
}

void set_rate(MicCircuit& circuit, float circuit_rate) {
    circuit.circuit_rate = circuit_rate;
    reset(circuit);
}

void configure(MicCircuit& circuit, const MicCircuitConfig& config) {
    const bool rebuilt = config.capsule != circuit.config.capsule || config.feed != circuit.config.feed;
    circuit.config = config;
    if (rebuilt) reset(circuit);
}

void reset(MicCircuit& circuit) {
    std::fill(circuit.workspace.begin(), circuit.workspace.end(), 0.0);
}

}  // namespace qor::dsp
