// Makeup gain of the circuit path: brings every capsule, feed and trim to a similar
// level. dB = T1[capsule][feed] + T2(capsule, trim), T2 piecewise linear in trim over
// the break points 0.1 ... 0.8 and held outside them.
#pragma once

#include <cstdint>

namespace qor::dsp {

constexpr uint8_t capsule_count = 10;
constexpr uint8_t feed_count = 7;

// Makeup gain in dB; capsule and feed indices outside their lists read as 0.
float makeup_gain_db(uint8_t capsule, uint8_t feed, float trim);
// Linear makeup gain, 10^(dB / 20).
float makeup_gain(uint8_t capsule, uint8_t feed, float trim);

}  // namespace qor::dsp
