/*
 * Turns lamp current and gain reduction into what the faceplate shows. The step functions keep no
 * state, so the caller feeds each result back as the next frame's display; the others map a value
 * to brightness, colour, length or text.
 */
#include "editor/ballistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qor::editor {
namespace {

// std::fmax/fmin already ignore a NaN operand.
uint8_t channel(float v) { return uint8_t(std::clamp(v, 0.f, 255.f)); }

}  // namespace

float step_lamp_display(float display, float current_ma) { return std::fmax(display * 0.85f, current_ma); }

float step_meter_display(float display, float reduction_db) { return std::fmin(display * 0.92f, reduction_db); }

float lamp_brightness(float display_ma) {
    float x = std::clamp(display_ma / 52.f, 0.f, 1.f);
    // NaN compares false with both bounds and so passes through clamp; zero leaves the lamp unlit.
    if (std::isnan(x)) x = 0;
    return std::pow(x, 0.6f);
}

Rgba lamp_outer_colour(float b) {
    return {channel(43 + 184 * b), channel(11 + 23 * b), channel(10 + 18 * b), 255};
}

Rgba lamp_inner_colour(float b) {
    return {channel(43 + 212 * b), channel(11 + 63 * b), channel(10 + 50 * b), 255};
}

float shown_reduction(float meter_display_db) {
    float r = std::clamp(-meter_display_db, 0.f, 40.f);
    return std::isnan(r) ? 0.f : r;
}

float filament_length(float r) {
    if (r <= 12) return r * 0.55f / 12.f * kFilamentFull;
    // Both scales meet at 12 dB; 26 dB gives 14 × 0.45 / 28 + 0.55 = 77.5 %.
    return ((r - 12) * 0.45f / 28.f + 0.55f) * kFilamentFull;
}

std::string lamp_text(float display_ma) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "LAMP %.0f mA", double(display_ma));
    return buf;
}

// The format supplies the minus sign, so this takes a positive magnitude such as shown_reduction
// returns.
std::string meter_text(float reduction_db) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "GR \u2212%.1f dB", double(reduction_db));
    return buf;
}

}  // namespace qor::editor
