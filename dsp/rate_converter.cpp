/*
 * Picks a rate code from the host rate and an option, and works out the padding that lifts a
 * code's latency to a common maximum. set_latency_max sizes the pad buffer; set_code then only
 * recomputes the length in use. Both clear the signal state.
 */
#include "dsp/rate_converter.h"

#include <algorithm>

namespace qor::dsp {

namespace {

constexpr uint32_t sharp_half_length = 20;
constexpr uint32_t short_half_length = 6;

uint32_t active_pad(const RateConverter& converter) {
    const uint32_t own = rate_code_latency(converter.code);
    // The test keeps the unsigned difference from wrapping: maximum 30 and own latency 12 give 18,
    // own latency 40 gives 0.
    const uint32_t wanted = converter.latency_max > own ? converter.latency_max - own : 0;
    return std::min<uint32_t>(wanted, uint32_t(converter.pad.size()));
}

}  // namespace

RateCode code_for_option(float host_rate, uint8_t option) {
    // Options above 2 count as 2; at 48000 Hz option 1 gives code 2 + 1 = 3.
    const uint8_t step = option < 2 ? option : 2;
    const uint8_t first = host_rate < 66000.f ? 2 : host_rate < 132000.f ? 1 : 0;
    return RateCode(first + step);
}

uint32_t latency_max_for_rate(float host_rate) {
    uint32_t largest = 0;
    for (uint8_t option = 0; option < 3; ++option)
        largest = std::max(largest, rate_code_latency(code_for_option(host_rate, option)));
    return largest;
}

RateConverter new_rate_converter(RateCode code) {
    RateConverter converter;
    converter.stage_a = new_half_band_stage(sharp_half_length);
    converter.stage_b = new_half_band_stage(short_half_length);
    converter.code = code;
    return converter;
}

void set_latency_max(RateConverter& converter, uint32_t latency_max) {
    converter.latency_max = latency_max;
    // Must precede active_pad, which caps its result at the pad's size; the buffer never shrinks.
    if (converter.pad.size() < latency_max) converter.pad.resize(latency_max, 0.f);
    converter.pad_len = active_pad(converter);
    clear(converter);
}

void set_code(RateConverter& converter, RateCode code) {
    converter.code = code;
    converter.pad_len = active_pad(converter);
    clear(converter);
}

// Leaves code, latency_max and pad_len as set.
void clear(RateConverter& converter) {
    clear(converter.stage_a);
    clear(converter.stage_b);
    std::fill(converter.pad.begin(), converter.pad.end(), 0.f);
    converter.pad_pos = 0;
    converter.phase = 0;
    converter.held_q = converter.held_in = converter.held_mid = 0.f;
    converter.held_out_1 = converter.held_out_2 = converter.held_out_3 = 0.f;
}

}  // namespace qor::dsp
