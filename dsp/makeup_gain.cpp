#include "dsp/makeup_gain.h"

#include <cmath>

namespace qor::dsp {

namespace {

constexpr float feed_table_db[capsule_count][feed_count] = {
    {14.4f, 4.6f, 5.7f, 4.0f, 3.2f, 2.5f, 5.9f},
    {20.1f, 9.0f, 10.5f, 8.7f, 7.6f, 6.5f, 9.4f},
    {24.0f, 13.1f, 14.5f, 12.6f, 11.6f, 10.7f, 13.5f},
    {10.8f, 1.8f, 2.1f, -0.2f, -0.7f, -0.9f, 5.7f},
    {11.0f, 2.0f, 2.3f, 0.2f, -0.3f, -0.4f, 6.0f},
    {18.8f, 8.6f, 9.8f, 8.0f, 7.1f, 6.3f, 9.8f},
    {20.1f, 10.5f, 11.3f, 9.4f, 8.7f, 8.1f, 12.5f},
    {9.8f, -0.5f, 0.5f, -0.7f, -1.2f, -1.6f, 0.4f},
    {21.0f, 9.9f, 11.5f, 9.7f, 8.6f, 7.5f, 10.1f},
    {37.6f, 26.7f, 26.4f, 21.0f, 19.3f, 18.0f, 33.9f},
};

constexpr int trim_points = 8;
constexpr float trim_break[trim_points] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};

constexpr float trim_table_db[capsule_count][trim_points] = {
    {1.5f, 2.1f, 1.5f, 0.8f, 0.f, -0.7f, -1.4f, -2.0f},
    {4.4f, 3.4f, 2.1f, 1.0f, 0.f, -0.9f, -1.7f, -2.3f},
    {1.4f, 2.0f, 1.5f, 0.7f, 0.f, -0.7f, -1.4f, -2.0f},
    {2.1f, 2.3f, 1.6f, 0.8f, 0.f, -0.7f, -1.4f, -2.0f},
    {3.2f, 2.9f, 1.9f, 0.9f, 0.f, -0.8f, -1.5f, -2.2f},
    {2.2f, 2.4f, 1.7f, 0.8f, 0.f, -0.8f, -1.5f, -2.2f},
    {2.2f, 2.4f, 1.7f, 0.8f, 0.f, -0.8f, -1.5f, -2.2f},
    {3.1f, 2.8f, 1.9f, 0.9f, 0.f, -0.8f, -1.5f, -2.2f},
    {2.2f, 2.4f, 1.7f, 0.8f, 0.f, -0.8f, -1.5f, -2.2f},
    {1.4f, 2.0f, 1.4f, 0.7f, 0.f, -0.7f, -1.3f, -1.9f},
};

float trim_correction_db(uint8_t capsule, float trim) {
    const float* row = trim_table_db[capsule];
    int i = 0;
    while (i < trim_points && !(trim_break[i] >= trim)) ++i;
    if (i == 0) return row[0];
    if (i == trim_points) return row[trim_points - 1];
    const float t = (trim - trim_break[i - 1]) / (trim_break[i] - trim_break[i - 1]);
    return row[i - 1] + t * (row[i] - row[i - 1]);
}

}  // namespace

float makeup_gain_db(uint8_t capsule, uint8_t feed, float trim) {
    if (capsule >= capsule_count) capsule = 0;
    if (feed >= feed_count) feed = 0;
    return feed_table_db[capsule][feed] + trim_correction_db(capsule, trim);
}

float makeup_gain(uint8_t capsule, uint8_t feed, float trim) {
    return std::pow(10.f, makeup_gain_db(capsule, feed, trim) / 20.f);
}

}  // namespace qor::dsp
