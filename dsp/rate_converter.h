// Converter between the host rate and a circuit's rate, padded so that every converter
// of a chain delays by the same latency_max whatever its code.
//
// Temporary identity stand-in with the final interface: it has no filters and no delay
// of its own, so its pad alone makes up latency_max and the circuit runs once per host
// sample. The latency table below is that of the final half-band design and is what
// the chain's latency is built from.
//
// Threads: creation and set_latency_max allocate (activation); everything else is
// allocation-free and belongs to the audio thread.
#pragma once

#include <cstdint>
#include <vector>

#include "dsp/mic_circuit.h"

namespace qor::dsp {

// Circuit rate = host rate x 2^(code - 2).
enum class RateCode : uint8_t { quarter = 0, half = 1, unity = 2, twice = 3, quadruple = 4 };

// Host-sample latency of the final converter for each code: 181, 79, 0, 39, 45.
constexpr uint32_t rate_code_latency(RateCode code) {
    constexpr uint32_t table[5] = {181, 79, 0, 39, 45};
    return table[uint8_t(code) < 5 ? uint8_t(code) : 2];
}

// Circuit rate in Hz for a host rate and code.
inline float circuit_rate(float host_rate, RateCode code) {
    constexpr float factor[5] = {0.25f, 0.5f, 1.f, 2.f, 4.f};
    return host_rate * factor[uint8_t(code) < 5 ? uint8_t(code) : 2];
}

// Code for oversampling option 0 "OFF", 1 "2x", 2 "4x" (larger reads as 2): the circuits
// run near 48, 96 or 192 kHz whatever the host rate.
RateCode code_for_option(float host_rate, uint8_t option);

// Largest converter latency among the three codes usable at this host rate: 45, 79 or 181.
uint32_t latency_max_for_rate(float host_rate);

struct RateConverter {
    RateCode code = RateCode::unity;
    uint32_t latency_max = 0;
    std::vector<float> pad;  // storage, at least latency_max samples
    uint32_t pad_len = 0;    // active length, latency_max minus the converter's own delay
    uint32_t pad_pos = 0;
};

RateConverter new_rate_converter(RateCode code);
// Grows the pad to `latency_max` samples (allocates), sets the active length, clears.
void set_latency_max(RateConverter& converter, uint32_t latency_max);
// Switches code and clears; no allocation.
void set_code(RateConverter& converter, RateCode code);
// Zeroes all history.
void clear(RateConverter& converter);

// One host sample through the converter and `circuit`; delays by latency_max in total.
inline float process(RateConverter& converter, float x, MicCircuit& circuit) {
    const float y = process(circuit, x);
    if (converter.pad_len == 0) return y;
    float& slot = converter.pad[converter.pad_pos];
    const float out = slot;
    slot = y;
    if (++converter.pad_pos == converter.pad_len) converter.pad_pos = 0;
    return out;
}

}  // namespace qor::dsp
