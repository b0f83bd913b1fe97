// Per-frame hold-and-decay of the lamp and gain-reduction readings, and what they map to on
// the faceplate. Frames, not seconds: the window shell draws at a steady rate.
#pragma once

#include <string>

#include "editor/layout.h"

namespace qor::editor {

// max(display × 0.85, current), a NaN operand ignored; mA.
float step_lamp_display(float display, float current_ma);
// min(display × 0.92, reduction), a NaN operand ignored; dB, 0 or negative.
float step_meter_display(float display, float reduction_db);

// (clamp(display / 52, 0, 1))^0.6: 52 mA is full brightness.
float lamp_brightness(float display_ma);
// The outer (radius 1.45u) and inner (0.85u) circle colours at brightness b.
Rgba lamp_outer_colour(float b);
Rgba lamp_inner_colour(float b);

// Reduction shown, clamp(−display, 0, 40) dB.
float shown_reduction(float meter_display_db);
// Length of the filament in panel units for a shown reduction R: 0–12 dB take 55 %,
// 12–40 dB the other 45 % of the 122-unit scale.
float filament_length(float reduction_db);

// Bubble texts: "LAMP 37 mA", "GR −6.3 dB" (U+2212).
std::string lamp_text(float display_ma);
std::string meter_text(float reduction_db);

}  // namespace qor::editor
