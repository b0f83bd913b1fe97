// 2:1 half-band stage: a Kaiser-windowed half-band FIR of 4N - 1 taps (centre tap 0.5, the
// other even offsets zero, 2N non-zero taps at the odd offsets) run as a polyphase
// interpolator (one sample in, two out) and, with a history of its own, as a polyphase
// decimator (two samples in, one out). Both directions work at the lower of the two rates.
//
// Every ring keeps its samples twice in a row, so each dot product reads 2N consecutive
// floats without wrapping.
//
// Threads: new_half_band_stage allocates (creation); interpolate, decimate and clear
// allocate nothing and belong to the audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::dsp {

struct HalfBandStage {
    uint32_t n = 0;                  // half length N
    std::vector<float> coeffs;       // 2N: 2h[N-1] ... 2h[0], 2h[0] ... 2h[N-1]
    std::vector<float> interp_ring;  // 4N: the last 2N inputs, twice
    uint32_t interp_pos = 0;         // 0 ... 2N - 1
    std::vector<float> decim_ring;   // 4N: the second sample of each pair, twice
    uint32_t decim_pos = 0;          // 0 ... 2N - 1
    std::vector<float> delay_ring;   // 2N: the first samples of the last N pairs, twice
    uint32_t delay_pos = 0;          // 0 ... N - 1
    float scale = 0.5f;              // takes the interpolation gain 2 out of the decimator
};

// Designs the filter for half length `n` (at least 1; 0 reads as 1) and allocates zeroed rings.
HalfBandStage new_half_band_stage(uint32_t n);

// The design's odd-offset taps h[0 ... n-1] in 64 bits: h[k] belongs to offsets ±(2k + 1)
// from the centre; they sum to 0.25 on each side.
std::vector<double> half_band_taps(uint32_t n);

// Modified Bessel function of the first kind, order 0, by its power series (z >= 0).
double bessel_i0(double z);

// Zeroes the three rings; the positions stay where they are.
void clear(HalfBandStage& stage);

struct SamplePair {
    float first, second;  // in time order
};

// One low-rate sample in, two high-rate samples out (gain 2 folded into the coefficients).
inline SamplePair interpolate(HalfBandStage& stage, float x);
// Two high-rate samples in, in time order; one low-rate sample out.
inline float decimate(HalfBandStage& stage, float first, float second);

// ---- inline operations ----------------------------------------------------------------

namespace half_band_detail {

constexpr std::size_t lanes = 8;

// Eight running sums, each over every eighth product in order of k, combined in a fixed
// tree: the loop maps onto one 8-float register in AVX builds and two 4-float registers
// otherwise, and the result does not depend on which.
inline float combine(const float (&acc)[lanes]) {
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Σ c[k] × x[k] for k < count, count known when compiling.
template <std::size_t count>
inline float dot_fixed(const float* c, const float* x) {
    constexpr std::size_t whole = count / lanes * lanes;
    float acc[lanes] = {};
    for (std::size_t k = 0; k < whole; k += lanes)
        for (std::size_t j = 0; j < lanes; ++j) acc[j] += c[k + j] * x[k + j];
    for (std::size_t j = 0; j < count - whole; ++j) acc[j] += c[whole + j] * x[whole + j];
    return combine(acc);
}

// The same for any count (out of line).
float dot_any(const float* c, const float* x, std::size_t count);

// The converter's two lengths (2N = 40 and 12) take the unrolled forms; the sums are the
// same in every form.
inline float dot(const float* c, const float* x, std::size_t count) {
    if (count == 40) return dot_fixed<40>(c, x);
    if (count == 12) return dot_fixed<12>(c, x);
    return dot_any(c, x, count);
}

}  // namespace half_band_detail

inline SamplePair interpolate(HalfBandStage& stage, float x) {
    const uint32_t span = 2 * stage.n;
    float* ring = stage.interp_ring.data();
    ring[stage.interp_pos] = x;
    ring[stage.interp_pos + span] = x;
    stage.interp_pos = stage.interp_pos + 1 == span ? 0 : stage.interp_pos + 1;
    const float* window = ring + stage.interp_pos;  // oldest first
    const float even = window[stage.n - 1];          // the input N samples ago
    const float odd = half_band_detail::dot(stage.coeffs.data(), window, span);
    return {even, odd};
}

inline float decimate(HalfBandStage& stage, float first, float second) {
    const uint32_t span = 2 * stage.n;
    float* ring = stage.decim_ring.data();
    ring[stage.decim_pos] = second;
    ring[stage.decim_pos + span] = second;
    stage.decim_pos = stage.decim_pos + 1 == span ? 0 : stage.decim_pos + 1;
    float* delay = stage.delay_ring.data();
    delay[stage.delay_pos] = first;
    delay[stage.delay_pos + stage.n] = first;
    stage.delay_pos = stage.delay_pos + 1 == stage.n ? 0 : stage.delay_pos + 1;
    // The centre tap: the first sample of N - 1 calls ago.
    const float centre = delay[stage.delay_pos];
    return stage.scale * (centre + half_band_detail::dot(stage.coeffs.data(), ring + stage.decim_pos, span));
}

}  // namespace qor::dsp
