// Build tool: paints the faceplate bitmap.
//   qor_make_faceplate --font KALAM_BOLD.ttf --rgba OUT.rgba [--png OUT.png] [--preview OUT.png]
// OUT.rgba is 1304 x 368 pixels of 8-bit RGBA, rows from the top, every alpha 255; --png writes
// the same picture for looking at, --preview the picture with the editor's moving parts drawn
// over it the way the editor draws them, to check that they line up with the print.
//
// Everything is drawn in panel units (229.9229 x 64.8862 across the bitmap) so that the printed
// elements sit exactly where the editor draws its moving parts. The look is a painted,
// hand-lettered plate: flat panel grey, cream paint with slightly wavering strokes and a thin
// paint shadow, Kalam Bold lettering with a little per-letter unevenness, white knob caps.
// The unevenness comes from a fixed hash, so every build paints the same pixels.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "editor/ballistics.h"
#include "editor/layout.h"

namespace {

namespace layout = qor::editor;

// The picture fills the editor's full-size window below the top bar.
constexpr int kWidth = int(layout::kFullWidth), kHeight = int(layout::kFullHeight - layout::kTopBarHeight);
constexpr double kPanelWidth = layout::kDesignWidth, kPanelHeight = layout::kDesignHeight;
constexpr double kPi = 3.14159265358979323846;

struct Options {
    std::string font_path, rgba_path, png_path, preview_path;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--font") options.font_path = argv[i + 1];
        else if (key == "--rgba") options.rgba_path = argv[i + 1];
        else if (key == "--png") options.png_path = argv[i + 1];
        else if (key == "--preview") options.preview_path = argv[i + 1];
        else return false;
    }
    return argc % 2 == 1 && !options.font_path.empty() && !options.rgba_path.empty();
}

// ---------------------------------------------------------------------------------------------
// Colours (8-bit, straight alpha).

struct Colour {
    int r, g, b, a = 255;
};

constexpr Colour colour_of(layout::Rgba c) { return {c.r, c.g, c.b, c.a}; }

constexpr Colour kPanelGrey = colour_of(layout::kPanelGrey);
constexpr Colour kCream = colour_of(layout::kCream);
constexpr Colour kSalmon = colour_of(layout::kSalmon);
constexpr Colour kWhite = colour_of(layout::kWhite);
constexpr Colour kInk = colour_of(layout::kInk);
constexpr Colour kSlot{17, 17, 19};
constexpr Colour kPaintShadow{0, 0, 0, 80};

void set_colour(cairo_t* cr, Colour c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

void add_stop(cairo_pattern_t* pattern, double offset, Colour c) {
    cairo_pattern_add_color_stop_rgba(pattern, offset, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

// ---------------------------------------------------------------------------------------------
// Hand unevenness: a hashed value per integer, smoothed between integers. Each painted element
// takes its own stream number so no two strokes waver alike.

double hashed(int i, int stream) {
    uint32_t h = uint32_t(i) * 0x9E3779B1u ^ uint32_t(stream) * 0x85EBCA77u ^ 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h / 4294967295.0 * 2.0 - 1.0;  // -1 ... 1
}

double wavering(double t, int stream) {
    const double i = std::floor(t);
    double f = t - i;
    f = f * f * (3.0 - 2.0 * f);
    return hashed(int(i), stream) * (1.0 - f) + hashed(int(i) + 1, stream) * f;
}

int next_stream() {
    static int stream = 1;
    return stream++;
}

struct Point {
    double x, y;
};

// A painted stroke along a polyline: the centre line wanders by up to `wander` sideways and the
// width swells by up to `swell` (fractions of the width), over lengths of a few units.
struct Brush {
    double width = 0.4;
    double wander = 0.05;
    double swell = 0.18;
};

std::vector<Point> resampled(const std::vector<Point>& points, bool closed, double step) {
    std::vector<Point> out;
    const size_t n = points.size();
    const size_t segments = closed ? n : n - 1;
    for (size_t i = 0; i < segments; ++i) {
        const Point a = points[i], b = points[(i + 1) % n];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        const int pieces = std::max(1, int(std::ceil(length / step)));
        for (int k = 0; k < pieces; ++k) {
            const double t = double(k) / pieces;
            out.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
        }
    }
    if (!closed) out.push_back(points.back());
    return out;
}

void brush_stroke(cairo_t* cr, const std::vector<Point>& points, bool closed, Brush brush, Colour colour) {
    if (points.size() < 2) return;
    const int stream = next_stream();
    const std::vector<Point> line = resampled(points, closed, 0.15);
    const size_t n = line.size();
    std::vector<Point> left(n), right(n);
    std::vector<double> half(n);
    double along = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const Point prev = (i > 0) ? line[i - 1] : (closed ? line[n - 1] : line[i]);
        const Point next = (i + 1 < n) ? line[i + 1] : (closed ? line[0] : line[i]);
        double dx = next.x - prev.x, dy = next.y - prev.y;
        const double length = std::max(1e-9, std::hypot(dx, dy));
        dx /= length;
        dy /= length;
        if (i > 0) along += std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
        const double shift = brush.wander * wavering(along / 3.1, stream);
        half[i] = 0.5 * brush.width * (1.0 + brush.swell * wavering(along / 1.7 + 11.0, stream));
        const Point centre{line[i].x - dy * shift, line[i].y + dx * shift};
        left[i] = {centre.x - dy * half[i], centre.y + dx * half[i]};
        right[i] = {centre.x + dy * half[i], centre.y - dx * half[i]};
    }
    set_colour(cr, colour);
    cairo_new_path(cr);
    if (closed) {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_move_to(cr, left[0].x, left[0].y);
        for (size_t i = 1; i < n; ++i) cairo_line_to(cr, left[i].x, left[i].y);
        cairo_close_path(cr);
        cairo_move_to(cr, right[0].x, right[0].y);
        for (size_t i = 1; i < n; ++i) cairo_line_to(cr, right[i].x, right[i].y);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        return;
    }
    cairo_move_to(cr, left[0].x, left[0].y);
    for (size_t i = 1; i < n; ++i) cairo_line_to(cr, left[i].x, left[i].y);
    // Round end, then back along the other side, round start.
    const Point end_centre{(left[n - 1].x + right[n - 1].x) / 2, (left[n - 1].y + right[n - 1].y) / 2};
    const double end_angle = std::atan2(left[n - 1].y - end_centre.y, left[n - 1].x - end_centre.x);
    cairo_arc_negative(cr, end_centre.x, end_centre.y, half[n - 1], end_angle, end_angle - kPi);
    for (size_t i = n; i-- > 0;) cairo_line_to(cr, right[i].x, right[i].y);
    const Point start_centre{(left[0].x + right[0].x) / 2, (left[0].y + right[0].y) / 2};
    const double start_angle = std::atan2(right[0].y - start_centre.y, right[0].x - start_centre.x);
    cairo_arc_negative(cr, start_centre.x, start_centre.y, half[0], start_angle, start_angle - kPi);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void brush_line(cairo_t* cr, Point a, Point b, Brush brush, Colour colour) { brush_stroke(cr, {a, b}, false, brush, colour); }

std::vector<Point> rounded_rectangle_outline(double x0, double y0, double x1, double y1, double radius) {
    std::vector<Point> points;
    const auto corner = [&](double cx, double cy, double from) {
        for (int k = 0; k <= 12; ++k) {
            const double a = from + k * (kPi / 2) / 12;
            points.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
        }
    };
    corner(x1 - radius, y0 + radius, -kPi / 2);
    corner(x1 - radius, y1 - radius, 0);
    corner(x0 + radius, y1 - radius, kPi / 2);
    corner(x0 + radius, y0 + radius, kPi);
    return points;
}

void rounded_rectangle_path(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - radius, y0 + radius, radius, -kPi / 2, 0);
    cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, kPi / 2);
    cairo_arc(cr, x0 + radius, y1 - radius, radius, kPi / 2, kPi);
    cairo_arc(cr, x0 + radius, y0 + radius, radius, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// ---------------------------------------------------------------------------------------------
// Lettering in Kalam Bold. Sizes are font sizes in panel units; positions refer to the ink of
// capital letters (cap height), so rows of labels share a baseline whatever their letters.

struct Lettering {
    cairo_font_face_t* face;
    FT_Face ft_face;
};

struct LaidOutText {
    std::vector<cairo_glyph_t> glyphs;
    cairo_text_extents_t ink;
};

LaidOutText lay_out(cairo_t* cr, const Lettering& lettering, const std::string& text, double size, double tracking) {
    cairo_set_font_face(cr, lettering.face);
    cairo_set_font_size(cr, size);
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    LaidOutText out;
    if (cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), 0, 0, text.c_str(), -1, &glyphs, &count, nullptr,
                                         nullptr, nullptr) == CAIRO_STATUS_SUCCESS) {
        out.glyphs.assign(glyphs, glyphs + count);
        cairo_glyph_free(glyphs);
    }
    for (size_t i = 0; i < out.glyphs.size(); ++i) out.glyphs[i].x += tracking * double(i);
    cairo_glyph_extents(cr, out.glyphs.data(), int(out.glyphs.size()), &out.ink);
    return out;
}

double cap_height(cairo_t* cr, const Lettering& lettering, double size) { return lay_out(cr, lettering, "H", size, 0).ink.height; }

// Paints the laid-out text with its ink's left edge at `left` and its baseline at `baseline`;
// each letter sits a little off the line and a little turned, as a hand lettering does.
void paint_text(cairo_t* cr, const Lettering& lettering, LaidOutText text, double left, double baseline, double size,
                Colour colour, double stretch = 1.0) {
    const int stream = next_stream();
    cairo_set_font_face(cr, lettering.face);
    cairo_set_font_size(cr, size);
    set_colour(cr, colour);
    const double dx = left - text.ink.x_bearing * stretch;
    for (size_t i = 0; i < text.glyphs.size(); ++i) {
        cairo_glyph_t glyph = text.glyphs[i];
        cairo_save(cr);
        cairo_translate(cr, glyph.x * stretch + dx, baseline + size * 0.012 * hashed(int(i), stream));
        cairo_rotate(cr, 0.022 * hashed(int(i) + 100, stream));
        cairo_scale(cr, stretch, 1.0);
        glyph.x = 0;
        glyph.y = 0;
        cairo_show_glyphs(cr, &glyph, 1);
        cairo_restore(cr);
    }
}

// Text centred on (cx, cy): horizontally on its ink, vertically on the cap height.
void text_centred(cairo_t* cr, const Lettering& lettering, const std::string& text, double cx, double cy, double size,
                  Colour colour, double tracking = 0) {
    const LaidOutText laid = lay_out(cr, lettering, text, size, tracking);
    paint_text(cr, lettering, laid, cx - laid.ink.width / 2, cy + cap_height(cr, lettering, size) / 2, size, colour);
}

// Text filling a box: capitals as tall as the box; to reach its width the letters are drawn
// wider (by up to a fifth, as a letterer extends a word) and the rest goes into letter spacing.
void text_in_box(cairo_t* cr, const Lettering& lettering, const std::string& text, double x0, double y0, double x1,
                 double y1, Colour colour) {
    const double size = (y1 - y0) / cap_height(cr, lettering, 1.0);
    const LaidOutText natural = lay_out(cr, lettering, text, size, 0);
    const double stretch = std::clamp((x1 - x0) / natural.ink.width, 1.0, 1.2);
    const size_t gaps = natural.glyphs.size() > 1 ? natural.glyphs.size() - 1 : 1;
    const double tracking = ((x1 - x0) - natural.ink.width * stretch) / double(gaps) / stretch;
    paint_text(cr, lettering, lay_out(cr, lettering, text, size, tracking), x0, y1, size, colour, stretch);
}

bool has_glyph(const Lettering& lettering, char32_t code) { return FT_Get_Char_Index(lettering.ft_face, code) != 0; }

// ---------------------------------------------------------------------------------------------
// The faceplate's parts, in panel units.

struct Knob {
    double x, y, r;
    const char *low, *high, *name;
};

struct KnobPrint {
    const char *low, *high, *name;
};

// The legends are the ends of each range, in the order of the editor's knob table.
constexpr KnobPrint kKnobPrints[] = {
    {"\u221224", "+24", "INPUT"}, {"0.1", "0.8", "TRIM"},     {"\u221240", "0", "THRESHOLD"},
    {"0", "\u221e", "STEP"},      {"\u221224", "+12", "OUTPUT"}, {"0", "100", "MIX"},
};
static_assert(std::size(kKnobPrints) == layout::kKnobs.size());

// Knob centres and radii from the editor's knob table, with their prints.
const std::vector<Knob> kKnobs = [] {
    std::vector<Knob> knobs;
    for (size_t i = 0; i < layout::kKnobs.size(); ++i) {
        const layout::KnobPlace& place = layout::kKnobs[i];
        knobs.push_back({place.x, place.y, place.r, kKnobPrints[i].low, kKnobPrints[i].high, kKnobPrints[i].name});
    }
    return knobs;
}();

constexpr double kPowerX = layout::kPowerPivot.x, kPowerY = layout::kPowerPivot.y;
constexpr double kLampX = layout::kLampCentre.x, kLampY = layout::kLampCentre.y;
constexpr double kFilamentRight = layout::kFilamentRight;

constexpr double kCapShare = 0.94;   // cap radius as a share of the knob radius
constexpr double kLegendY = 53.2, kNameY = 58.7;

Point on_sweep(const Knob& knob, double radius, double degrees) {
    const double a = degrees * kPi / 180.0;  // 0 straight up, clockwise positive
    return {knob.x + radius * std::sin(a), knob.y - radius * std::cos(a)};
}

void paint_border(cairo_t* cr) {
    const double inset = 1.4;
    brush_stroke(cr, rounded_rectangle_outline(inset, inset, kPanelWidth - inset, kPanelHeight - inset, 2.6), true,
                 {.width = 0.6, .wander = 0.04, .swell = 0.15}, kCream);
}

void paint_titles(cairo_t* cr, const Lettering& lettering) {
    text_in_box(cr, lettering, "QOR", 7, 6, 22, 13, kCream);
    text_in_box(cr, lettering, "ZEL-MOR", 7, 15, 39, 19.5, kCream);
    text_in_box(cr, lettering, "OPTO GATE", 7, 21.5, 23, 24, kSalmon);
}

// The printed arrow head under a selector's arrow area: the same triangle the editor lights up
// in salmon on hover, a touch smaller so the light covers it.
void paint_arrow_head(cairo_t* cr, double cx, double cy, bool left) {
    const double s = 0.9, tip = left ? -1.2 : 1.2;
    const double y0 = cy + 0.4;
    const std::vector<Point> triangle{{cx + tip * s, y0}, {cx - tip * s, y0 - 1.6 * s}, {cx - tip * s, y0 + 1.6 * s}};
    set_colour(cr, kCream);
    cairo_new_path(cr);
    cairo_move_to(cr, triangle[0].x, triangle[0].y);
    cairo_line_to(cr, triangle[1].x, triangle[1].y);
    cairo_line_to(cr, triangle[2].x, triangle[2].y);
    cairo_close_path(cr);
    cairo_fill(cr);
    brush_stroke(cr, triangle, true, {.width = 0.22, .wander = 0.03, .swell = 0.3}, kCream);
}

void paint_selector_prints(cairo_t* cr, const Lettering& lettering) {
    paint_arrow_head(cr, 51.5, 18.3, true);
    paint_arrow_head(cr, 72.5, 18.3, false);
    paint_arrow_head(cr, 43.0, 39.1, true);
    paint_arrow_head(cr, 73.0, 39.1, false);
    paint_arrow_head(cr, 43.0, 50.1, true);
    paint_arrow_head(cr, 73.0, 50.1, false);
    text_centred(cr, lettering, "CAPSULE", 58, 43, 2.2, kCream, 0.15);
    text_centred(cr, lettering, "FEED", 58, 54, 2.2, kCream, 0.15);
}

void paint_carbon_bracket(cairo_t* cr, const Lettering& lettering) {
    const double mid_y = 30.6, text_x = 71.0;
    const LaidOutText word = lay_out(cr, lettering, "CARBON", 3.0, 0.35);
    const double half = word.ink.width / 2 + 1.6;
    const Brush brush{.width = 0.32, .wander = 0.05, .swell = 0.2};
    brush_stroke(cr, {{37, 33}, {37, 31.4}, {37.8, mid_y}, {text_x - half, mid_y}}, false, brush, kCream);
    brush_stroke(cr, {{text_x + half, mid_y}, {104.2, mid_y}, {105, 31.4}, {105, 33}}, false, brush, kCream);
    text_centred(cr, lettering, "CARBON", text_x, 31.0, 3.0, kSalmon, 0.35);
}

void paint_meter_prints(cairo_t* cr, const Lettering& lettering) {
    text_in_box(cr, lettering, "GR", 82.5, 11, 88, 14, kCream);
    struct Mark {
        double x;
        const char* text;
    };
    // Each mark where the filament ends at that reduction.
    const Mark marks[] = {{40, "40"}, {30, "30"}, {20, "20"}, {12, "12"}, {9, "9"}, {6, "6"}, {3, "3"}, {0, "0"}};
    for (Mark mark : marks) {
        mark.x = kFilamentRight - layout::filament_length(float(mark.x));
        brush_line(cr, {mark.x, 14.75}, {mark.x, 15.35}, {.width = 0.26, .wander = 0.02, .swell = 0.2}, kCream);
        text_centred(cr, lettering, mark.text, mark.x, 17.0, 2.8, kCream);
    }
}

void paint_infinity(cairo_t* cr, double cx, double cy, double width) {
    std::vector<Point> loop;
    for (int k = 0; k < 64; ++k) {
        const double t = 2 * kPi * k / 64;
        const double d = 1 + std::sin(t) * std::sin(t);
        loop.push_back({cx + width / 2 * std::cos(t) / d, cy + width / 2 * std::sin(t) * std::cos(t) / d});
    }
    brush_stroke(cr, loop, true, {.width = 0.34, .wander = 0.02, .swell = 0.25}, kCream);
}

void paint_knob_prints(cairo_t* cr, const Lettering& lettering, const Knob& knob) {
    const int ticks = 11;
    for (int i = 0; i < ticks; ++i) {
        const double degrees = -135.0 + 270.0 * i / (ticks - 1);
        const bool major = i == 0 || i == ticks - 1 || i == ticks / 2;
        const double inner = knob.r * 1.1, outer = knob.r * (major ? 1.34 : 1.24);
        brush_line(cr, on_sweep(knob, inner, degrees), on_sweep(knob, outer, degrees),
                   {.width = major ? 0.36 : 0.28, .wander = 0.015, .swell = 0.2}, kCream);
    }
    const double legend_dx = knob.r * 0.98;
    const double legend_size = 2.4;
    text_centred(cr, lettering, knob.low, knob.x - legend_dx, kLegendY, legend_size, kCream);
    if (std::string(knob.high) == "\u221e" && !has_glyph(lettering, U'\u221e')) {
        paint_infinity(cr, knob.x + legend_dx, kLegendY, 2.6);
    } else {
        text_centred(cr, lettering, knob.high, knob.x + legend_dx, kLegendY, legend_size, kCream);
    }
    text_centred(cr, lettering, knob.name, knob.x, kNameY, 2.9, kCream, 0.25);
}

void paint_power_prints(cairo_t* cr, const Lettering& lettering) {
    text_centred(cr, lettering, "ON", kPowerX, 34.7, 2.4, kCream);
    text_centred(cr, lettering, "OFF", kPowerX, 52.9, 2.4, kCream);
    text_centred(cr, lettering, "POWER", kPowerX, kNameY, 2.9, kCream, 0.25);
}

// Everything in cream and salmon paint: drawn once into a layer that is then laid down twice,
// first offset in the paint-shadow colour, then itself.
void paint_print_layer(cairo_t* cr, const Lettering& lettering) {
    paint_border(cr);
    paint_titles(cr, lettering);
    paint_selector_prints(cr, lettering);
    paint_carbon_bracket(cr, lettering);
    paint_meter_prints(cr, lettering);
    for (const Knob& knob : kKnobs) paint_knob_prints(cr, lettering, knob);
    paint_power_prints(cr, lettering);
}

// A soft shadow under a round part: stacked discs fading outwards.
void soft_disc_shadow(cairo_t* cr, double cx, double cy, double radius, double spread, double darkness) {
    const int layers = 8;
    for (int i = layers; i >= 1; --i) {
        const double grow = spread * i / layers;
        cairo_set_source_rgba(cr, 0, 0, 0, darkness / layers);
        cairo_new_path(cr);
        cairo_arc(cr, cx, cy, radius + grow, 0, 2 * kPi);
        cairo_fill(cr);
    }
}

void paint_knob_cap(cairo_t* cr, const Knob& knob) {
    const double cap = knob.r * kCapShare;
    soft_disc_shadow(cr, knob.x + 0.25, knob.y + 0.55, cap, 0.9, 0.55);
    // Outer edge: a thin dark line, then the white cap with a faint shade towards its rim.
    set_colour(cr, {34, 34, 36});
    cairo_new_path(cr);
    cairo_arc(cr, knob.x, knob.y, cap + 0.16, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_t* shade = cairo_pattern_create_radial(knob.x - 0.18 * cap, knob.y - 0.22 * cap, 0, knob.x, knob.y, cap);
    add_stop(shade, 0.0, kWhite);
    add_stop(shade, 0.78, kWhite);
    add_stop(shade, 0.93, {238, 238, 235});
    add_stop(shade, 1.0, {206, 206, 202});
    cairo_set_source(cr, shade);
    cairo_new_path(cr);
    cairo_arc(cr, knob.x, knob.y, cap, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);
    // A painted cap is never perfectly round at its rim: a faint uneven ring of the edge shade.
    brush_stroke(cr, rounded_rectangle_outline(knob.x - cap + 0.12, knob.y - cap + 0.12, knob.x + cap - 0.12,
                                               knob.y + cap - 0.12, cap - 0.12),
                 true, {.width = 0.12, .wander = 0.03, .swell = 0.5}, {214, 214, 210, 160});
}

void paint_opto_tube(cairo_t* cr) {
    const double x0 = 55.5, x1 = 69, y0 = 9.7, y1 = 15, mid = (y0 + y1) / 2, radius = (y1 - y0) / 2;
    // Lead wires, tinned copper, with a solder blob where each enters the glass.
    const Brush lead{.width = 0.42, .wander = 0.03, .swell = 0.12};
    brush_stroke(cr, {{50, mid + 0.15}, {53, mid}, {x0 + 0.6, mid}}, false, lead, {156, 152, 144});
    brush_stroke(cr, {{x1 - 0.6, mid}, {71, mid}, {74, mid + 0.15}}, false, lead, {156, 152, 144});
    brush_line(cr, {50.2, mid + 0.02}, {x0, mid - 0.1}, {.width = 0.12, .wander = 0.02, .swell = 0.2}, {205, 202, 195});
    brush_line(cr, {x1, mid - 0.1}, {73.8, mid + 0.02}, {.width = 0.12, .wander = 0.02, .swell = 0.2}, {205, 202, 195});

    // Shadow, then the black body.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0 + 0.2, y0 + 0.45, x1 + 0.2, y1 + 0.45, radius);
    cairo_fill(cr);
    set_colour(cr, {14, 14, 15});
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0, y0, x1, y1, radius);
    cairo_fill(cr);

    // The photocell facing the lamp: a dull orange disc with its zigzag track.
    const double cell_x = 65.4;
    set_colour(cr, {96, 52, 30});
    cairo_new_path(cr);
    cairo_arc(cr, cell_x, mid, 1.75, 0, 2 * kPi);
    cairo_fill(cr);
    std::vector<Point> track;
    for (int k = 0; k <= 6; ++k) {
        const double y = mid - 1.15 + k * 0.383;
        const double w = std::sqrt(std::max(0.0, 1.75 * 1.75 - (y - mid) * (y - mid))) - 0.35;
        track.push_back({cell_x + ((k % 2) ? w : -w), y});
    }
    brush_stroke(cr, track, false, {.width = 0.16, .wander = 0.01, .swell = 0.2}, {44, 24, 14});
    // The lamp's socket: a dark ring around where the editor lights it.
    cairo_set_source_rgba(cr, 0.35, 0.33, 0.30, 0.6);
    cairo_set_line_width(cr, 0.22);
    cairo_new_path(cr);
    cairo_arc(cr, kLampX, kLampY, 1.75, 0, 2 * kPi);
    cairo_stroke(cr);

    // Glass: a soft sheen along the top and a faint rim.
    cairo_pattern_t* sheen = cairo_pattern_create_linear(0, y0, 0, y1);
    add_stop(sheen, 0.0, {255, 255, 255, 70});
    add_stop(sheen, 0.32, {255, 255, 255, 10});
    add_stop(sheen, 0.7, {255, 255, 255, 0});
    add_stop(sheen, 1.0, {255, 255, 255, 22});
    cairo_set_source(cr, sheen);
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0 + 0.15, y0 + 0.15, x1 - 0.15, y1 - 0.15, radius - 0.15);
    cairo_fill(cr);
    cairo_pattern_destroy(sheen);
    brush_line(cr, {x0 + 2.0, y0 + 0.75}, {x1 - 2.2, y0 + 0.75}, {.width = 0.28, .wander = 0.02, .swell = 0.3},
               {255, 255, 255, 90});
    cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
    cairo_set_line_width(cr, 0.14);
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0 + 0.07, y0 + 0.07, x1 - 0.07, y1 - 0.07, radius - 0.07);
    cairo_stroke(cr);
}

void paint_meter_slot(cairo_t* cr) {
    const double x0 = 90, x1 = 214, y0 = 10.2, y1 = 14.1, radius = (y1 - y0) / 2;
    // A recess: lighter lip below, dark well, shadow inside along the top.
    set_colour(cr, {86, 86, 90});
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0 - 0.05, y0 + 0.1, x1 + 0.05, y1 + 0.28, radius);
    cairo_fill(cr);
    set_colour(cr, kSlot);
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0, y0, x1, y1, radius);
    cairo_fill(cr);
    cairo_pattern_t* well = cairo_pattern_create_linear(0, y0, 0, y1);
    add_stop(well, 0.0, {0, 0, 0, 150});
    add_stop(well, 0.35, {0, 0, 0, 0});
    add_stop(well, 1.0, {255, 255, 255, 8});
    cairo_set_source(cr, well);
    cairo_new_path(cr);
    rounded_rectangle_path(cr, x0, y0, x1, y1, radius);
    cairo_fill(cr);
    cairo_pattern_destroy(well);
}

// The chrome nut that holds the power lever: washer, hexagon, bore.
void paint_power_nut(cairo_t* cr) {
    const double cx = kPowerX, cy = kPowerY;
    soft_disc_shadow(cr, cx + 0.2, cy + 0.45, 3.3, 0.7, 0.5);
    cairo_pattern_t* washer = cairo_pattern_create_linear(cx - 3.4, cy - 3.4, cx + 3.4, cy + 3.4);
    add_stop(washer, 0.0, {190, 193, 198});
    add_stop(washer, 0.5, {120, 123, 128});
    add_stop(washer, 1.0, {70, 72, 76});
    cairo_set_source(cr, washer);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, 3.4, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(washer);

    cairo_new_path(cr);
    for (int k = 0; k < 6; ++k) {
        const double a = kPi / 6 + k * kPi / 3;
        cairo_line_to(cr, cx + 2.75 * std::cos(a), cy + 2.75 * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_pattern_t* chrome = cairo_pattern_create_linear(cx - 2.4, cy - 2.6, cx + 2.2, cy + 2.6);
    add_stop(chrome, 0.0, {244, 245, 246});
    add_stop(chrome, 0.38, {201, 204, 208});
    add_stop(chrome, 0.55, {150, 154, 160});
    add_stop(chrome, 0.7, {214, 217, 221});
    add_stop(chrome, 1.0, {110, 113, 118});
    cairo_set_source(cr, chrome);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(chrome);
    set_colour(cr, {26, 26, 27, 200});
    cairo_set_line_width(cr, 0.2);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);

    set_colour(cr, {60, 62, 66});
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, 1.55, 0, 2 * kPi);
    cairo_fill(cr);
}

void paint_faceplate(cairo_t* cr, const Lettering& lettering) {
    set_colour(cr, kPanelGrey);
    cairo_paint(cr);
    cairo_scale(cr, kWidth / kPanelWidth, kHeight / kPanelHeight);

    paint_meter_slot(cr);
    paint_opto_tube(cr);
    for (const Knob& knob : kKnobs) paint_knob_cap(cr, knob);
    paint_power_nut(cr);

    cairo_push_group(cr);
    paint_print_layer(cr, lettering);
    cairo_pattern_t* prints = cairo_pop_group(cr);
    cairo_matrix_t offset;
    cairo_matrix_init_translate(&offset, -0.1, -0.16);
    cairo_matrix_t original;
    cairo_pattern_get_matrix(prints, &original);
    cairo_matrix_multiply(&offset, &original, &offset);
    cairo_pattern_set_matrix(prints, &offset);
    set_colour(cr, kPaintShadow);
    cairo_mask(cr, prints);
    cairo_pattern_set_matrix(prints, &original);
    cairo_set_source(cr, prints);
    cairo_paint(cr);
    cairo_pattern_destroy(prints);
}

// The editor's moving parts at sample settings (knobs at 0, 0.25, 0.5, 0.75, 1 and 0.6, power
// on, lamp at 26 mA, 12 dB of gain reduction, selector texts, one lit arrow), for the preview.
void paint_moving_parts(cairo_t* cr, const Lettering& lettering) {
    const double settings[] = {0, 0.25, 0.5, 0.75, 1, 0.6};
    for (int i = 0; i < 6; ++i) {
        const Knob& knob = kKnobs[i];
        const double degrees = settings[i] * 270 - 135;
        const Point from = on_sweep(knob, 0.18 * knob.r, degrees), to = on_sweep(knob, 0.8 * knob.r, degrees);
        set_colour(cr, kInk);
        cairo_set_line_width(cr, 0.13 * knob.r);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_new_path(cr);
        cairo_move_to(cr, from.x, from.y);
        cairo_line_to(cr, to.x, to.y);
        cairo_stroke(cr);
    }
    const auto line = [&](Point a, Point b, double width, Colour c, double cap_radius) {
        set_colour(cr, c);
        cairo_set_line_width(cr, width);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_new_path(cr);
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x, b.y);
        cairo_stroke(cr);
        for (Point p : {a, b}) {
            if (cap_radius <= 0) continue;
            cairo_new_path(cr);
            cairo_arc(cr, p.x, p.y, cap_radius, 0, 2 * kPi);
            cairo_fill(cr);
        }
    };
    const double d = -1;  // power on: lever up
    const double px = kPowerX, py = kPowerY;
    const layout::Rgba shadow = layout::kLeverShadow;
    line({px + 0.8, py + 1}, {px + 1, py + 6 * d + 1.3}, 2.4,
         {shadow.r * shadow.a / 255, shadow.g * shadow.a / 255, shadow.b * shadow.a / 255, shadow.a}, 0);
    line({px, py}, {px, py + 6 * d}, 3.3, kInk, 1.65);
    line({px, py}, {px, py + 6 * d}, 2.4, colour_of(layout::kLeverMetal), 1.2);
    line({px - 0.4, py}, {px - 0.4, py + 6 * d - 0.2 * d}, 0.5, colour_of(layout::kLeverShine), 0.25);
    line({px, py}, {px, py}, 0, kInk, 1.2);
    line({px, py}, {px, py}, 0, colour_of(layout::kNutFace), 0.8);

    const float b = layout::lamp_brightness(26);
    line({kLampX, kLampY}, {kLampX, kLampY}, 0, colour_of(layout::lamp_outer_colour(b)), 1.45);
    line({kLampX, kLampY}, {kLampX, kLampY}, 0, colour_of(layout::lamp_inner_colour(b)), 0.85);

    const double length = layout::filament_length(12);
    const double x0 = kFilamentRight - length, x1 = kFilamentRight;
    struct Layer {
        double x0, x1, y0, y1, radius;
        Colour colour;
    };
    const Layer layers[] = {
        {x0, x1, 10.28, 14.12, 1.92, colour_of(layout::kFilament45)},
        {x0, x1, 11, 13.4, 1.2, colour_of(layout::kFilament120)},
        {x0, x1, 11.456, 12.944, 0.744, colour_of(layout::kFilament210)},
        {x0, x1, 11.648, 12.752, 0.552, kSalmon},
        {x0 + 0.6, x1 - 0.6, 11.96, 12.44, 0.24, colour_of(layout::kFilamentCore)},
    };
    for (const Layer& layer : layers) {
        set_colour(cr, layer.colour);
        cairo_new_path(cr);
        rounded_rectangle_path(cr, layer.x0, layer.y0, layer.x1, layer.y1,
                               std::min(layer.radius, (layer.y1 - layer.y0) / 2));
        cairo_fill(cr);
    }

    const auto selector_text = [&](const char* text, double x, double y, Colour c) {
        cairo_set_font_face(cr, lettering.face);
        cairo_set_font_size(cr, 3.0);
        cairo_font_extents_t font;
        cairo_font_extents(cr, &font);
        cairo_text_extents_t box;
        cairo_text_extents(cr, text, &box);
        set_colour(cr, c);
        cairo_move_to(cr, x - box.x_advance / 2, y - 1.1 - (font.ascent + font.descent) / 2 + font.ascent);
        cairo_show_text(cr, text);
    };
    selector_text("FLAT", layout::kWeightPlace.text_anchor.x, layout::kWeightPlace.text_anchor.y, kCream);
    selector_text("4 FE 560 01", layout::kCapsPlace.text_anchor.x, layout::kCapsPlace.text_anchor.y, kSalmon);
    selector_text("60 V", layout::kFeedPlace.text_anchor.x, layout::kFeedPlace.text_anchor.y, kSalmon);

    const double cx = 73.0, y0 = 39.1 + 0.4;
    set_colour(cr, kSalmon);
    cairo_new_path(cr);
    cairo_move_to(cr, cx + 1.2, y0);
    cairo_line_to(cr, cx - 1.2, y0 - 1.6);
    cairo_line_to(cr, cx - 1.2, y0 + 1.6);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// Cairo keeps premultiplied native-endian ARGB words; the faceplate is opaque, so the
// colour channels are taken as they are and alpha is forced to 255.
std::vector<uint8_t> rgba_bytes(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<uint8_t> bytes(size_t{kWidth} * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint32_t word;
            std::memcpy(&word, data + y * stride + x * 4, 4);
            uint8_t* out = &bytes[(size_t(y) * kWidth + x) * 4];
            out[0] = uint8_t(word >> 16);
            out[1] = uint8_t(word >> 8);
            out[2] = uint8_t(word);
            out[3] = 255;
        }
    }
    return bytes;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string temporary = path + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) return false;
    std::remove(path.c_str());
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: qor_make_faceplate --font KALAM_BOLD.ttf --rgba OUT.rgba [--png OUT.png]\n");
        return 2;
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, options.font_path.c_str(), 0, &face) != 0) {
        std::fprintf(stderr, "qor_make_faceplate: cannot load the font %s\n", options.font_path.c_str());
        return 1;
    }
    const Lettering lettering{cairo_ft_font_face_create_for_ft_face(face, 0), face};
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    // Hinting would snap letters to the pixel grid and undo the hand-set unevenness.
    cairo_font_options_t* font_options = cairo_font_options_create();
    cairo_font_options_set_hint_style(font_options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(font_options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(font_options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, font_options);
    paint_faceplate(cr, lettering);
    const bool painted = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);

    bool ok = painted && write_file(options.rgba_path, rgba_bytes(surface));
    if (ok && !options.png_path.empty()) ok = cairo_surface_write_to_png(surface, options.png_path.c_str()) == CAIRO_STATUS_SUCCESS;
    if (ok && !options.preview_path.empty()) {
        cairo_t* preview = cairo_create(surface);
        cairo_set_font_options(preview, font_options);
        cairo_scale(preview, kWidth / kPanelWidth, kHeight / kPanelHeight);
        paint_moving_parts(preview, lettering);
        cairo_destroy(preview);
        ok = cairo_surface_write_to_png(surface, options.preview_path.c_str()) == CAIRO_STATUS_SUCCESS;
    }
    cairo_font_options_destroy(font_options);
    cairo_surface_destroy(surface);
    cairo_font_face_destroy(lettering.face);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (!ok) {
        std::fprintf(stderr, "qor_make_faceplate: painting or writing failed\n");
        return 1;
    }
    return 0;
}
