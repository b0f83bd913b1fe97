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

#include <array>
#include <cstddef>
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

// One host sample of each of two converters around two distinct circuits (the channels of
// a stereo pair): the results of process on each, with the circuits stepped side by side
// (process_pair of mic_circuit.h) when the converters run in step.
inline std::array<float, 2> process_pair(RateConverter& converter_a, RateConverter& converter_b, float x_a, float x_b,
                                         MicCircuit& circuit_a, MicCircuit& circuit_b);

// ---- inline operations ----------------------------------------------------------------

namespace rate_converter_detail {

// One host sample through L converters that share code, phase and pad length, around a
// circuit that steps all L at once: any callable std::array<float, L>(std::array<float, L>).
// Per converter, the same operations as process on its own.
template <size_t L, class Circuit>
inline std::array<float, L> process_lanes(const std::array<RateConverter*, L>& converters, std::array<float, L> x,
                                          Circuit&& circuit) {
    using Lanes = std::array<float, L>;
    using Pairs = std::array<SamplePair, L>;
    const auto up = [&](HalfBandStage RateConverter::* stage, const Lanes& in) {
        Pairs out;
        for (size_t l = 0; l < L; ++l) out[l] = interpolate(converters[l]->*stage, in[l]);
        return out;
    };
    const auto down = [&](HalfBandStage RateConverter::* stage, const Lanes& first, const Lanes& second) {
        Lanes out;
        for (size_t l = 0; l < L; ++l) out[l] = decimate(converters[l]->*stage, first[l], second[l]);
        return out;
    };
    const auto firsts = [](const Pairs& p) {
        Lanes out;
        for (size_t l = 0; l < L; ++l) out[l] = p[l].first;
        return out;
    };
    const auto seconds = [](const Pairs& p) {
        Lanes out;
        for (size_t l = 0; l < L; ++l) out[l] = p[l].second;
        return out;
    };
    // Each converter's field f as lanes, and lanes written into it.
    const auto read = [&](float RateConverter::* f) {
        Lanes out;
        for (size_t l = 0; l < L; ++l) out[l] = converters[l]->*f;
        return out;
    };
    const auto write = [&](float RateConverter::* f, const Lanes& v) {
        for (size_t l = 0; l < L; ++l) converters[l]->*f = v[l];
    };
    constexpr auto a = &RateConverter::stage_a, b = &RateConverter::stage_b;
    RateConverter& lead = *converters[0];
    Lanes y;
    switch (lead.code) {
    case RateCode::twice: {
        const Pairs in = up(a, x);
        const Lanes first = circuit(firsts(in));
        const Lanes second = circuit(seconds(in));
        y = down(a, first, second);
        break;
    }
    case RateCode::quadruple: {
        const Pairs in = up(a, x);
        const Pairs in_first = up(b, firsts(in));
        const Lanes c1 = circuit(firsts(in_first));
        const Lanes c2 = circuit(seconds(in_first));
        const Lanes p = down(b, c1, c2);
        const Pairs in_second = up(b, seconds(in));
        const Lanes c3 = circuit(firsts(in_second));
        const Lanes c4 = circuit(seconds(in_second));
        const Lanes q = down(b, c3, c4);
        // Pairs the second half of the previous host sample with the first half of this
        // one: a whole-sample delay, where pairing the halves of one sample would give 44.5.
        y = down(a, read(&RateConverter::held_q), p);
        write(&RateConverter::held_q, q);
        break;
    }
    case RateCode::half:
        if (lead.phase == 0) {
            write(&RateConverter::held_in, x);
            y = read(&RateConverter::held_out_1);
        } else {
            const Pairs out = up(a, circuit(down(a, read(&RateConverter::held_in), x)));
            y = firsts(out);
            write(&RateConverter::held_out_1, seconds(out));
        }
        for (RateConverter* c : converters) c->phase ^= 1;
        break;
    case RateCode::quarter: {
        const uint32_t phase = lead.phase;
        for (RateConverter* c : converters) c->phase = (phase + 1) & 3;
        if (phase == 0) {
            write(&RateConverter::held_in, x);
            y = read(&RateConverter::held_out_1);
        } else if (phase == 1) {
            write(&RateConverter::held_mid, down(b, read(&RateConverter::held_in), x));
            y = read(&RateConverter::held_out_2);
        } else if (phase == 2) {
            write(&RateConverter::held_in, x);
            y = read(&RateConverter::held_out_3);
        } else {
            const Lanes q = down(b, read(&RateConverter::held_in), x);
            const Pairs out = up(a, circuit(down(a, read(&RateConverter::held_mid), q)));
            const Pairs out_first = up(b, firsts(out));
            const Pairs out_second = up(b, seconds(out));
            y = firsts(out_first);
            write(&RateConverter::held_out_1, seconds(out_first));
            write(&RateConverter::held_out_2, firsts(out_second));
            write(&RateConverter::held_out_3, seconds(out_second));
        }
        break;
    }
    default:
        y = circuit(x);
        break;
    }

    if (lead.pad_len == 0) return y;
    Lanes out;
    for (size_t l = 0; l < L; ++l) {
        RateConverter& c = *converters[l];
        float& slot = c.pad[c.pad_pos];
        out[l] = slot;
        slot = y[l];
        if (++c.pad_pos == c.pad_len) c.pad_pos = 0;
    }
    return out;
}

}  // namespace rate_converter_detail

template <class Circuit>
    requires std::is_invocable_r_v<float, Circuit&, float>
inline float process(RateConverter& converter, float x, Circuit&& circuit) {
    return rate_converter_detail::process_lanes<1>({&converter}, {x}, [&circuit](std::array<float, 1> s) {
        return std::array<float, 1>{circuit(s[0])};
    })[0];
}

inline std::array<float, 2> process_pair(RateConverter& converter_a, RateConverter& converter_b, float x_a, float x_b,
                                         MicCircuit& circuit_a, MicCircuit& circuit_b) {
    if (converter_a.code != converter_b.code || converter_a.phase != converter_b.phase ||
        converter_a.pad_len != converter_b.pad_len)
        return {process(converter_a, x_a, circuit_a), process(converter_b, x_b, circuit_b)};
    return rate_converter_detail::process_lanes<2>({&converter_a, &converter_b}, {x_a, x_b},
                                                   [&](std::array<float, 2> s) {
                                                       return process_pair(circuit_a, circuit_b, s[0], s[1]);
                                                   });
}

}  // namespace qor::dsp
