/*
 * Adds a capsule's feed gain and trim correction in dB and converts the sum to a linear factor.
 */
#include "dsp/makeup_gain.h"

#include <cmath>

#include "circuit/portable/portable_math.h"
#include "dsp/models.h"

namespace qor::dsp {

namespace {

constexpr uint32_t trim_points = makeup_trim_points.size();

// Does not check capsule; makeup_gain_db brings it into range first.
float trim_correction_db(uint8_t capsule, float trim) {
    const std::array<float, trim_points>& row = capsule_models[capsule].makeup_trim_db;
    // Stops at the first break point at or above trim; a NaN trim runs through to the last value.
    uint32_t i = 0;
    while (i < trim_points && !(makeup_trim_points[i] >= trim)) ++i;
    if (i == 0) return row[0];
    if (i == trim_points) return row[trim_points - 1];
    // Point i - 1 lies below trim and point i does not, so the divisor is positive.
    const float t = (trim - makeup_trim_points[i - 1]) / (makeup_trim_points[i] - makeup_trim_points[i - 1]);
    return row[i - 1] + t * (row[i] - row[i - 1]);
}

}  // namespace

float makeup_gain_db(uint8_t capsule, uint8_t feed, float trim) {
    if (capsule >= capsule_count) capsule = 0;
    if (feed >= feed_count) feed = 0;
    return capsule_models[capsule].makeup_feed_db[feed] + trim_correction_db(capsule, trim);
}

float makeup_gain(uint8_t capsule, uint8_t feed, float trim) {
    return portable::pow(10.f, makeup_gain_db(capsule, feed, trim) / 20.f);
}

}  // namespace qor::dsp
