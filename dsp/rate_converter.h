// Converter between the host rate and a circuit's rate, padded so that every converter
// of a chain delays by the same latency_max whatever its code.
//
// Two half-band stages: stage_a (N = 20, sharp) and stage_b (N = 6, short). Up-sampling
// goes through stage_a first and then stage_b, down-sampling through stage_b first and
// then stage_a, so the sharp stage always works at the lower rate of its octave. In the
// down-sampling codes the circuit runs once every two or four host samples, and the
// outputs of that cycle are computed on its last sample and handed out one per host
// sample after it.
//
// Threads: creation and set_latency_max allocate (activation); everything else is
// allocation-free and belongs to the audio thread.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "dsp/half_band.h"
#include "dsp/mic_circuit.h"

namespace qor::dsp {

// Circuit rate = host rate x 2^(code - 2).
enum class RateCode : uint8_t { quarter = 0, half = 1, unity = 2, twice = 3, quadruple = 4 };

// Host-sample latency of the converter for each code: 181, 79, 0, 39, 45 (other values
// read as unity). It follows from the two stage lengths and the pairing of samples.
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
    HalfBandStage stage_a;  // N = 20
    HalfBandStage stage_b;  // N = 6
    std::vector<float> pad; // storage, at least latency_max samples
    uint32_t pad_len = 0;   // active length: latency_max minus the code's own latency
    uint32_t pad_pos = 0;
    uint32_t phase = 0;     // host sample within a down-sampling cycle
    float held_q = 0.f;     // quadruple: second half of the previous host sample
    float held_in = 0.f;    // down-sampling: host sample kept for the next pair
    float held_mid = 0.f;   // quarter: first half-rate sample of the cycle
    float held_out_1 = 0.f, held_out_2 = 0.f, held_out_3 = 0.f;  // outputs computed ahead
    RateCode code = RateCode::unity;
    uint32_t latency_max = 0;
};

// Both stages designed, no pad, phase 0, held values 0 (allocates).
RateConverter new_rate_converter(RateCode code);
// Grows the pad to `latency_max` samples if shorter (allocates), sets the active length, clears.
void set_latency_max(RateConverter& converter, uint32_t latency_max);
// Switches code, sets the active pad length, clears; no allocation.
void set_code(RateConverter& converter, RateCode code);
// Zeroes all filter history, held values and the pad; pad_pos 0, phase 0.
void clear(RateConverter& converter);

// One host sample through the converter around `circuit`, any callable float(float) that
// steps the circuit by one sample at the circuit rate; it is called in time order. Delays
// by latency_max in total (or the code's own latency, if that is larger).
template <class Circuit>
    requires std::is_invocable_r_v<float, Circuit&, float>
inline float process(RateConverter& converter, float x, Circuit&& circuit);

// The same around a microphone circuit.
inline float process(RateConverter& converter, float x, MicCircuit& circuit) {
    return process(converter, x, [&circuit](float s) { return process(circuit, s); });
}

// ---- inline operations ----------------------------------------------------------------

template <class Circuit>
    requires std::is_invocable_r_v<float, Circuit&, float>
inline float process(RateConverter& converter, float x, Circuit&& circuit) {
    RateConverter& c = converter;
    HalfBandStage& a = c.stage_a;
    HalfBandStage& b = c.stage_b;
    float y;
    switch (c.code) {
    case RateCode::twice: {
        const SamplePair up = interpolate(a, x);
        const float first = circuit(up.first);
        const float second = circuit(up.second);
        y = decimate(a, first, second);
        break;
    }
    case RateCode::quadruple: {
        const SamplePair up = interpolate(a, x);
        const SamplePair up_first = interpolate(b, up.first);
        const float c1 = circuit(up_first.first);
        const float c2 = circuit(up_first.second);
        const float p = decimate(b, c1, c2);
        const SamplePair up_second = interpolate(b, up.second);
        const float c3 = circuit(up_second.first);
        const float c4 = circuit(up_second.second);
        const float q = decimate(b, c3, c4);
        // Pairs the second half of the previous host sample with the first half of this
        // one: a whole-sample delay, where pairing the halves of one sample would give 44.5.
        y = decimate(a, c.held_q, p);
        c.held_q = q;
        break;
    }
    case RateCode::half:
        if (c.phase == 0) {
            c.held_in = x;
            c.phase = 1;
            y = c.held_out_1;
        } else {
            c.phase = 0;
            const float r = circuit(decimate(a, c.held_in, x));
            const SamplePair up = interpolate(a, r);
            y = up.first;
            c.held_out_1 = up.second;
        }
        break;
    case RateCode::quarter: {
        const uint32_t p = c.phase;
        c.phase = (p + 1) & 3;
        if (p == 0) {
            c.held_in = x;
            y = c.held_out_1;
        } else if (p == 1) {
            c.held_mid = decimate(b, c.held_in, x);
            y = c.held_out_2;
        } else if (p == 2) {
            c.held_in = x;
            y = c.held_out_3;
        } else {
            const float q = decimate(b, c.held_in, x);
            const float r = circuit(decimate(a, c.held_mid, q));
            const SamplePair up = interpolate(a, r);
            const SamplePair up_first = interpolate(b, up.first);
            const SamplePair up_second = interpolate(b, up.second);
            y = up_first.first;
            c.held_out_1 = up_first.second;
            c.held_out_2 = up_second.first;
            c.held_out_3 = up_second.second;
        }
        break;
    }
    default:
        y = circuit(x);
        break;
    }

    if (c.pad_len == 0) return y;
    float& slot = c.pad[c.pad_pos];
    const float out = slot;
    slot = y;
    if (++c.pad_pos == c.pad_len) c.pad_pos = 0;
    return out;
}

}  // namespace qor::dsp
