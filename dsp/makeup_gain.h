// Makeup gain of the circuit path: brings every capsule, feed and trim to a similar
// level. dB = the capsule's value for the feed + its trim correction, piecewise linear in
// trim over the break points 0.1 ... 0.8 and held outside them (dsp/models.h).
#pragma once

#include <cstdint>


namespace qor::dsp {

// Makeup gain in dB; capsule and feed indices outside their lists read as 0.
float makeup_gain_db(uint8_t capsule, uint8_t feed, float trim);
// Linear makeup gain, 10^(dB / 20).
float makeup_gain(uint8_t capsule, uint8_t feed, float trim);

}  // namespace qor::dsp
