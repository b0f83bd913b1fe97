// Faceplate geometry in panel units, the colour palette and the window sizes. The panel's
// design space is 229.9229 × 64.8862 units; one unit is u points (panel_unit).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "plugin/editor_state.h"

namespace qor::editor {

inline constexpr float kDesignWidth = 229.9229f;
inline constexpr float kDesignHeight = 64.8862f;
inline constexpr float kTopBarHeight = 30.f;

// Window sizes of the two scale settings, in points.
inline constexpr uint32_t kFullWidth = zelmor::kDefaultEditorWidth, kFullHeight = zelmor::kDefaultEditorHeight;
inline constexpr uint32_t kSmallWidth = zelmor::kSmallEditorWidth, kSmallHeight = zelmor::kSmallEditorHeight;
// The stored width alone says which scale is in effect: the one whose width is nearer.
inline bool is_small_scale(uint32_t width) { return 2 * uint64_t(width) <= uint64_t(kFullWidth) + kSmallWidth; }

struct Vec2 {
    float x = 0, y = 0;
};

struct Rect {  // left, top, width, height
    float x = 0, y = 0, w = 0, h = 0;
    bool contains(Vec2 p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
};

// Points per panel unit for a panel region of w × h points; a NaN operand is ignored.
inline float panel_unit(float w, float h) {
    float a = w / kDesignWidth, b = h / kDesignHeight;
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::fmin(a, b);
}

// Whole-point corner radius: x rounded half away from zero, clamped to 0…255.
inline float q(float x) {
    float r = std::round(x);
    return r < 0 ? 0.f : r > 255 ? 255.f : r;
}

// Inner margin of an overlay frame: whole points, clamped to −128…127, truncated towards zero.
inline float margin_points(float x) {
    float c = x < -128 ? -128.f : x > 127 ? 127.f : x;
    return std::trunc(c);
}

// A length rounded to a multiple of 1/32 point (nearest, halves away from zero).
inline float round_32nd(float x) { return std::round(x * 32.f) / 32.f; }

// The panel rectangle inside its region and the conversion from panel units to points.
struct PanelFrame {
    float left = 0, top = 0, u = 1;
    Vec2 at(float x, float y) const { return {left + x * u, top + y * u}; }
    Vec2 at(Vec2 p) const { return at(p.x, p.y); }
    Rect rect(float x, float y, float w, float h) const { return {left + x * u, top + y * u, w * u, h * u}; }
    Rect whole() const { return {left, top, kDesignWidth * u, kDesignHeight * u}; }
};

inline PanelFrame panel_frame(float left, float top, float w, float h) { return {left, top, panel_unit(w, h)}; }

// ---- Colours ------------------------------------------------------------------------------
// Straight (not premultiplied) RGBA, as our renderer blends: src·a + dst·(1 − a). Colours whose
// look is fixed as premultiplied values are divided back by their alpha, which gives the same
// pixels on screen.

struct Rgba {
    uint8_t r, g, b, a;
};

constexpr Rgba from_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    auto d = [a](uint8_t c) { return uint8_t(a ? (c * 255 + a / 2) / a : 0); };
    return {d(r), d(g), d(b), a};
}

inline constexpr Rgba kPanelGrey{56, 56, 59, 255};
inline constexpr Rgba kBarGrey{38, 38, 42, 255};
inline constexpr Rgba kCream{236, 230, 214, 255};
inline constexpr Rgba kSalmon{255, 143, 128, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kInk{26, 26, 27, 255};
inline constexpr Rgba kBubbleInk{25, 25, 27, 255};
inline constexpr Rgba kBubbleFill = from_premultiplied(234, 234, 232, 235);
inline constexpr Rgba kLeverMetal{201, 204, 208, 255};
inline constexpr Rgba kLeverShine{244, 245, 246, 255};
inline constexpr Rgba kNutFace{211, 214, 217, 255};
inline constexpr Rgba kLeverShadow{85, 80, 72, 70};
inline constexpr Rgba kFilament45{227, 34, 28, 45};
inline constexpr Rgba kFilament120{227, 34, 28, 120};
inline constexpr Rgba kFilament210{227, 34, 28, 210};
inline constexpr Rgba kFilamentCore{255, 232, 226, 255};
inline constexpr Rgba kHoverTint{227, 34, 28, 40};
inline constexpr Rgba kHeadingGrey = from_premultiplied(165, 161, 150, 179);
inline constexpr Rgba kAboutText = from_premultiplied(201, 196, 182, 217);
inline constexpr Rgba kAboutLabel = from_premultiplied(130, 127, 118, 140);
inline constexpr Rgba kMessageOrange{255, 176, 64, 255};

// ---- Geometry -----------------------------------------------------------------------------

struct KnobPlace {
    const char* id;  // parameter id, also the control's identity
    float x, y, r;
};

inline constexpr std::array<KnobPlace, 6> kKnobs = {{
    {"input", 20.f, 42.8f, 7.6f},
    {"trim", 92.f, 44.f, 6.4f},
    {"thresh", 120.f, 42.8f, 7.6f},
    {"step", 144.5f, 44.f, 6.4f},
    {"output", 169.5f, 42.8f, 7.6f},
    {"mix", 194.f, 42.8f, 7.6f},
}};

inline constexpr Vec2 kPowerPivot{213.f, 44.f};
inline constexpr Vec2 kPowerHitSize{10.f, 16.f};
inline constexpr Vec2 kLampCentre{57.7f, 12.2f};
inline constexpr Vec2 kLampHoverCentre{62.f, 12.2f};
inline constexpr Vec2 kLampHoverSize{16.f, 7.f};
inline constexpr float kFilamentRight = 213.f;
inline constexpr float kFilamentFull = 122.f;
inline constexpr Vec2 kMeterHoverMin{87.f, 9.2f}, kMeterHoverMax{213.f, 15.2f};
inline constexpr Vec2 kLampBubbleAnchor{62.f, 19.2f};
inline constexpr Vec2 kMeterBubbleAnchor{152.f, 21.7f};
inline constexpr float kBrandLeft = 7.f, kBrandTop = 5.88f, kBrandBottom = 13.44f;
inline constexpr float kBrandTextSize = 8.4f;  // u

struct SelectorPlace {
    Vec2 left_arrow, right_arrow;  // top-left corners; each arrow is 4.8 × 5.0
    Vec2 text_anchor;
};
inline constexpr Vec2 kArrowSize{4.8f, 5.f};
inline constexpr SelectorPlace kWeightPlace{{49.1f, 15.8f}, {70.1f, 15.8f}, {62.f, 19.4f}};
inline constexpr SelectorPlace kCapsPlace{{40.6f, 36.6f}, {70.6f, 36.6f}, {58.f, 40.2f}};
inline constexpr SelectorPlace kFeedPlace{{40.6f, 47.6f}, {70.6f, 47.6f}, {58.f, 51.2f}};

}  // namespace qor::editor
