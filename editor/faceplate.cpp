// The faceplate: texture, knobs, power lever, lamp, selectors with their popups, brand zone and
// About overlay, gain-reduction filament and the settings menu, in drawing order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "dsp/meter_block.h"
#include "editor/ballistics.h"
#include "editor/frame_parts.h"
#include "framework/plugin_shell.h"
#include "plugin/descriptor.h"
#include "plugin/parameters.h"

namespace qor::editor {
namespace {

// Degrees times this gives the radians that std::sin and std::cos expect.
constexpr float kDegrees = 3.14159265358979f / 180.f;

// The caller sets the position on every frame and the content sets the size, so the user can
// neither move nor resize these areas. NoFocusOnAppearing keeps keyboard focus where it was when
// one opens.
constexpr ImGuiWindowFlags kFloating = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                       ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;

// One row per selector. The parameter's plain value is used directly as an index into
// short_labels, and the length of that span is the number of positions.
struct Selector {
    // Prefix for the widget ids, the popup's window name and the recorded item names, so it has to
    // be unique among the selectors and changing it changes what find_item answers to.
    const char* identity;
    uint32_t param;
    const SelectorPlace* place;
    const char* heading;
    // Text shown on the panel. long_label supplies the popup's wording for the same index.
    std::span<const char* const> short_labels;
    // Text colour at rest; hovering and an open popup override it.
    Rgba accent;
};

constexpr const char* kWeightShort[] = {"FLAT", "WEIGHTED"};
// Order matters: position k here and position k in zelmor::capsule_models() must be the same
// capsule, because the panel text and the popup text use one index. The feed labels below are tied
// to zelmor::feed_supplies() in the same way.
constexpr const char* kCapsShort[] = {"T1", "F1", "387", "No. 16", "No. 13C", "4 FE 560 01", "4 FE 560 07",
                                      "RLA 204", "MK-16", "MM-2"};
constexpr const char* kFeedShort[] = {"5.1 V", "20.5 V", "25 mA", "50 V", "60 V", "2.8 V", "12 V"};

const Selector kSelectors[] = {
    {"cell", zelmor::kWeight, &kWeightPlace, "CONTROL", kWeightShort, kCream},
    {"caps", zelmor::kCaps, &kCapsPlace, "CAPSULE", kCapsShort, kSalmon},
    {"feed", zelmor::kFeed, &kFeedPlace, "FEED", kFeedShort, kSalmon},
};

// Popup entries: the weighting in capitals, capsules by their display names, feeds by theirs
// with "Ω" spelled "ohm" (the faceplate font has no omega).
std::string long_label(const Selector& sel, size_t i) {
    // The weighting has no table of choices behind it here, so its popup reuses the short labels.
    if (sel.param == zelmor::kWeight) return sel.short_labels[i];
    std::span<const ParamChoice> choices = sel.param == zelmor::kCaps ? zelmor::capsule_models() : zelmor::feed_supplies();
    std::string text = choices[i].name;
    // The omega takes two bytes in UTF-8, hence the length 2. The search restarts from the
    // beginning after each replacement and ends because "ohm" contains no omega.
    for (size_t at; (at = text.find("\u03a9")) != std::string::npos;) text.replace(at, 2, "ohm");
    return text;
}

// Returns the live parameter, not a copy, so a read after a write goes to the same object. The
// index must be a valid position in the shell's items.
Param& param(const Frame& f, uint32_t index) { return params(*f.binding.shell).items[index]; }

// One whole edit: begin, set, end.
void write_normalized(const Frame& f, uint32_t index, double normalized) {
    // The gesture opens and closes within one call, so session.drag_param is not involved. Knob
    // drags, which last over several frames, manage their gesture themselves.
    begin_gesture(*f.binding.shell, index);
    set_gesture_value(*f.binding.shell, index, normalized);
    end_gesture(*f.binding.shell, index);
}

// Takes the value in the parameter's own units, such as selector position 2, and lets the spec
// convert it to the normalised range that the gesture calls take.
void write_plain(const Frame& f, uint32_t index, double plain) {
    write_normalized(f, index, to_normalized(*param(f, index).spec, plain));
}

// Popups and the About overlay use this to notice a click elsewhere. It tests releases because
// ImGui's buttons also report their click on release.
bool any_released() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.MouseReleased[0] || io.MouseReleased[1] || io.MouseReleased[2];
}

bool contains(const Rect& r, ImVec2 p) { return r.contains({p.x, p.y}); }
Rect rect_of(ImVec2 min, ImVec2 size) { return {min.x, min.y, size.x, size.y}; }

// An invisible hit area at a rectangle of the panel; returns whether it was clicked.
bool hit_area(const char* id, const Rect& r) {
    // Placed at an absolute screen position, outside the normal layout flow. Callers must query
    // hover or active state before submitting another item, since ImGui answers for the last one.
    ImGui::SetCursorScreenPos(ImVec2(r.x, r.y));
    // ImGui rejects an invisible button with a zero side, so each side is at least one point.
    return ImGui::InvisibleButton(id, ImVec2(std::fmax(r.w, 1.f), std::fmax(r.h, 1.f)));
}

// ImGui lines end flat, so a filled circle at each end rounds them. The callers pass half the line
// width as cap_radius, which makes the caps flush with the sides.
void round_line(ImDrawList* dl, ImVec2 a, ImVec2 b, float width, float cap_radius, Rgba colour) {
    dl->AddLine(a, b, col(colour), width);
    dl->AddCircleFilled(a, cap_radius, col(colour));
    dl->AddCircleFilled(b, cap_radius, col(colour));
}

void bubble(Frame& f, ImDrawList* dl, const PanelFrame& pf, const std::string& name, Vec2 anchor,
            const std::string& text) {
    const float u = pf.u;
    ImVec2 size = kalam_text_size(f.session, 3 * u, text);
    Vec2 c = pf.at(anchor);
    // The box is the text plus u on the left and right and 0.3u above and below, centred on the
    // anchor. With u = 2 and a text of 10 by 4 points it is 14 by 5.2 points.
    ImVec2 min(c.x - (size.x + 2 * u) / 2, c.y - (size.y + 0.6f * u) / 2);
    ImVec2 max(min.x + size.x + 2 * u, min.y + size.y + 0.6f * u);
    dl->AddRectFilled(min, max, col(kBubbleFill), q(u));
    draw_kalam(dl, f.session, 3 * u, ImVec2(min.x + u, min.y + 0.3f * u), kBubbleInk, text);
    f.session.items["bubble:" + name] = {{min.x, min.y, max.x - min.x, max.y - min.y}, text};
}

// ---- Floating areas ------------------------------------------------------------------------

// Begins a floating area with the overlay frame; its top-left corner is kept inside `bounds`
// using the size it had on the previous frame.
void begin_floating(const char* name, ImVec2 pos, const Rect& bounds, float margin, float u, ImVec2 pivot = {}) {
    // Only areas placed by their top-left corner are clamped; the centred About overlay passes a
    // pivot and skips this. On the first frame no window exists yet, so the position is used as
    // given.
    if (pivot.x == 0 && pivot.y == 0) {
        if (ImGuiWindow* w = ImGui::FindWindowByName(name)) {
            // With bounds from 0 to 600 and a window 100 wide, a wish for x = 560 becomes 500. The
            // lower bound is applied last, so an area larger than the bounds keeps its top-left
            // corner visible.
            pos.x = std::fmax(bounds.x, std::fmin(pos.x, bounds.x + bounds.w - w->Size.x));
            pos.y = std::fmax(bounds.y, std::fmin(pos.y, bounds.y + bounds.h - w->Size.y));
        }
    }
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
    // These styles must be pushed before Begin, which reads them. end_floating pops exactly four
    // variables and two colours, so a push added here needs its count raised there.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, q(1.2f * u));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.35f * u);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, col(kPanelGrey));
    ImGui::PushStyleColor(ImGuiCol_Border, col(kCream));
    ImGui::Begin(name, nullptr, kFloating);
}

Rect end_floating() {
    // Read before End, because afterwards the current window is the enclosing one again.
    Rect r = rect_of(ImGui::GetWindowPos(), ImGui::GetWindowSize());
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(4);
    return r;
}

// A non-clickable line of Kalam text in the current floating area.
void label(const Frame& f, const std::string& text, float points, Rgba colour) {
    ImVec2 size = kalam_text_size(f.session, points, text);
    // The position is taken before Dummy, which reserves the space and moves the cursor on. The
    // text itself goes straight to the draw list and takes no part in layout.
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    draw_kalam(ImGui::GetWindowDrawList(), f.session, points, at, colour, text);
}

// A clickable menu text (2.8u): salmon when current, hover tint and pointing hand when hovered.
bool menu_item(Frame& f, const char* id, const std::string& text, bool current, float u, const std::string& record) {
    const float points = 2.8f * u;
    ImVec2 size = kalam_text_size(f.session, points, text);
    ImVec2 at = ImGui::GetCursorScreenPos();
    bool clicked = ImGui::InvisibleButton(id, ImVec2(std::fmax(size.x, 1.f), std::fmax(size.y, 1.f)));
    // Recorded straight after the button, while it is still ImGui's last item.
    note_item(f.session, record, text, true, current);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    draw_kalam(dl, f.session, points, at, current ? kSalmon : kCream, text);
    // The tint is added after the text and therefore lies over it, reaching 0.3u beyond it on each
    // side.
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        float g = 0.3f * u;
        dl->AddRectFilled(ImVec2(at.x - g, at.y - g), ImVec2(at.x + size.x + g, at.y + size.y + g), col(kHoverTint),
                          q(0.6f * u));
    }
    return clicked;
}

// ---- Controls ------------------------------------------------------------------------------

void knob(Frame& f, ImDrawList* dl, const PanelFrame& pf, const KnobPlace& k, uint32_t index) {
    // A drag spans frames: ImGui's active item tells whether the button is still held on this
    // knob, and session.drag_param tells whether a gesture is open. The three branches below
    // start, continue and end it, so each begin gets one end.
    const float u = pf.u;
    ImGuiIO& io = ImGui::GetIO();
    Param& p = param(f, index);
    PluginShell& shell = *f.binding.shell;
    // The hit area is a square reaching 1.2 radii from the centre each way, a little beyond the
    // knob itself.
    const float side = 2.4f * k.r;
    hit_area(k.id, pf.rect(k.x - side / 2, k.y - side / 2, side, side));
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const bool dragging = f.session.drag_param == index;
    const float k_fine = io.KeyShift ? 0.1f : 1.f;
    // IsMouseDragging turns true only past ImGui's drag threshold, so a plain click opens no
    // gesture.
    if (active && !dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        // The drag counts from the press, so the travel before it was recognised is not lost.
        begin_gesture(shell, index);
        f.session.drag_shell = &shell;
        f.session.drag_param = index;
        float dy = io.MousePos.y - io.MouseClickedPos[0].y;
        // Screen y grows downwards, so moving up raises the value, and 200 points cover the full
        // range. From 0.5, moving up 20 points gives dy = -20 and 0.6, or 0.51 with Shift held.
        set_gesture_value(shell, index, std::clamp(normalized_value(p) - dy * 0.005 * k_fine, 0.0, 1.0));
    } else if (active && dragging) {
        // From the second frame on only the new movement counts, added to the current value.
        // Pressing or releasing Shift during a drag therefore affects later movement and causes no
        // jump.
        float dy = io.MouseDelta.y;
        set_gesture_value(shell, index, std::clamp(normalized_value(p) - dy * 0.005 * k_fine, 0.0, 1.0));
    } else if (dragging && !active) {
        // The button was released, so the gesture is closed and the session's drag record cleared,
        // which lets the next drag begin a new one.
        end_gesture(shell, index);
        f.session.drag_param.reset();
        f.session.drag_shell = nullptr;
    }
    if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
        write_normalized(f, index, to_normalized(*p.spec, p.spec->default_value));

    // Normalised 0 points to -135 degrees, 0.5 straight up and 1 to +135 degrees. Zero is up and y
    // grows downwards, so x uses the sine and y subtracts the cosine.
    const float a = float(normalized_value(p) * 270.0 - 135.0) * kDegrees;
    const float s = std::sin(a), c = std::cos(a);
    Vec2 from = pf.at(k.x + 0.18f * k.r * s, k.y - 0.18f * k.r * c);
    Vec2 to = pf.at(k.x + 0.8f * k.r * s, k.y - 0.8f * k.r * c);
    round_line(dl, im(from), im(to), 0.13f * k.r * u, 0.065f * k.r * u, kInk);
    // A relaxed load is enough, since no other data has to be seen in step with this value.
    if (p.mod_offset.load(std::memory_order_relaxed) != 0.f) {
        // The host modulates this knob: a thin outer mark where the modulated value is.
        const float m = float(to_normalized(*p.spec, effective_value(p)) * 270.0 - 135.0) * kDegrees;
        const float ms = std::sin(m), mc = std::cos(m);
        Vec2 inner = pf.at(k.x + 0.55f * k.r * ms, k.y - 0.55f * k.r * mc);
        Vec2 outer = pf.at(k.x + 0.8f * k.r * ms, k.y - 0.8f * k.r * mc);
        round_line(dl, im(inner), im(outer), 0.05f * k.r * u, 0.025f * k.r * u, kInk);
    }
    // The drag record is read again because the branches above may have changed it. The bubble
    // stays during a drag even when the pointer leaves the knob, and it shows plain_value, not the
    // modulated value.
    if (hovered || f.session.drag_param == index)
        bubble(f, dl, pf, k.id, {k.x, k.y + k.r + 4.6f}, value_to_text(*p.spec, plain_value(p)));
}

void power_switch(Frame& f, ImDrawList* dl, const PanelFrame& pf) {
    const float u = pf.u;
    Param& p = param(f, zelmor::kPower);
    const Vec2 pv = kPowerPivot;
    if (hit_area("power", pf.rect(pv.x - kPowerHitSize.x / 2, pv.y - kPowerHitSize.y / 2, kPowerHitSize.x,
                                  kPowerHitSize.y)))
        write_normalized(f, zelmor::kPower, bool_value(p) ? 0.0 : 1.0);
    // On puts the tip 6 panel units above the pivot, off 6 below, as y grows downwards. The value
    // is read after the click was handled.
    const float d = bool_value(p) ? -1.f : 1.f;
    const float tip = pv.y + 6 * d;
    dl->AddLine(im(pf.at(213.8f, 45.f)), im(pf.at(214.f, tip + 1.3f)), col(kLeverShadow), 2.4f * u);
    // Painted from back to front over the shadow: the ink line is 3.3u wide and the metal on it
    // 2.4u, which leaves a dark rim of 0.45u on each side.
    round_line(dl, im(pf.at(pv)), im(pf.at(pv.x, tip)), 3.3f * u, 1.65f * u, kInk);
    round_line(dl, im(pf.at(pv)), im(pf.at(pv.x, tip)), 2.4f * u, 1.2f * u, kLeverMetal);
    round_line(dl, im(pf.at(212.6f, 44.f)), im(pf.at(212.6f, tip - 0.2f * d)), 0.5f * u, 0.25f * u, kLeverShine);
    dl->AddCircleFilled(im(pf.at(pv)), 1.2f * u, col(kInk));
    dl->AddCircleFilled(im(pf.at(pv)), 0.8f * u, col(kNutFace));
}

void lamp(Frame& f, ImDrawList* dl, const PanelFrame& pf) {
    const float u = pf.u;
    // Stepped once per frame from the previous frame's display value, which lives in f.ui. A
    // second call in the same frame would advance the lamp twice.
    f.ui.lamp_display = step_lamp_display(f.ui.lamp_display, f.binding.meters->lamp_current_ma.load(std::memory_order_relaxed));
    const float b = lamp_brightness(f.ui.lamp_display);
    dl->AddCircleFilled(im(pf.at(kLampCentre)), 1.45f * u, col(lamp_outer_colour(b)));
    dl->AddCircleFilled(im(pf.at(kLampCentre)), 0.85f * u, col(lamp_inner_colour(b)));
    Rect hover = pf.rect(kLampHoverCentre.x - kLampHoverSize.x / 2, kLampHoverCentre.y - kLampHoverSize.y / 2,
                         kLampHoverSize.x, kLampHoverSize.y);
    // The lamp has no ImGui item, so its hover is tested by hand. IsWindowHovered is false while a
    // floating area covers the pointer, which keeps the bubble from appearing through a popup.
    if (ImGui::IsWindowHovered() && contains(hover, ImGui::GetIO().MousePos))
        bubble(f, dl, pf, "lamp", kLampBubbleAnchor, lamp_text(f.ui.lamp_display));
}

// Draws both arrows and the current label, then the popup if it is open. The open flag is kept in
// the panel window's storage, so it has to be loaded at the start and stored at the end of each
// call.
void selector(Frame& f, ImDrawList* dl, const PanelFrame& pf, const Selector& sel, ImGuiStorage& memory) {
    const float u = pf.u;
    const ImGuiIO& io = ImGui::GetIO();
    const int n = int(sel.short_labels.size());
    int i = index_value(param(f, sel.param));
    // An index outside the labels is shown as the first entry, which keeps the lookups below
    // within the array.
    if (i < 0 || i >= n) i = 0;
    const std::string id = sel.identity;

    for (int side = 0; side < 2; ++side) {
        Vec2 at = side == 0 ? sel.place->left_arrow : sel.place->right_arrow;
        Rect r = pf.rect(at.x, at.y, kArrowSize.x, kArrowSize.y);
        bool clicked = hit_area((id + (side == 0 ? "-left" : "-right")).c_str(), r);
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            float cx = r.x + r.w / 2, y0 = r.y + r.h / 2 + 0.4f * u;
            // The arrow's point faces outwards: left of the middle for the left arrow, right of it
            // for the right one.
            float tip = side == 0 ? cx - 1.2f * u : cx + 1.2f * u, back = side == 0 ? cx + 1.2f * u : cx - 1.2f * u;
            dl->AddTriangleFilled(ImVec2(tip, y0), ImVec2(back, y0 - 1.6f * u), ImVec2(back, y0 + 1.6f * u), col(kSalmon));
        }
        // Steps wrap round: with n = 10, left from 0 gives 9 and right from 9 gives 0. Adding n
        // first avoids a negative remainder. The local i keeps its old value, so the label changes
        // on the next frame.
        if (clicked) write_plain(f, sel.param, side == 0 ? (i + n - 1) % n : (i + 1) % n);
    }

    const std::string text = sel.short_labels[i];
    ImVec2 size = kalam_text_size(f.session, 3 * u, text);
    Vec2 centre = pf.at(sel.place->text_anchor.x, sel.place->text_anchor.y - 1.1f);
    // The clickable area extends u beyond the text on each side, and its lower edge is where the
    // popup starts.
    Rect area{centre.x - size.x / 2 - u, centre.y - size.y / 2 - u, size.x + 2 * u, size.y + 2 * u};
    // The key must be computed while the panel is the current window, because ImGui derives ids
    // from the window's id stack.
    const ImGuiID key = ImGui::GetID(("vadazo-zivi-menu" + id).c_str());
    bool open = memory.GetBool(key, false);
    bool text_clicked = hit_area((id + "-text").c_str(), area);
    bool text_hovered = ImGui::IsItemHovered();
    if (text_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (text_clicked) open = !open;
    note_item(f.session, id + "-text", text, true, open);
    Rgba colour = text_hovered ? kWhite : open ? kSalmon : sel.accent;
    draw_kalam(dl, f.session, 3 * u, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), colour, text);

    if (open) {
        const std::string name = "##popup-" + id;
        begin_floating(name.c_str(), ImVec2(centre.x - 20 * u, area.y + area.h), pf.whole(), margin_points(1.4f * u), u);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.3f * u, 0.3f * u));
        label(f, sel.heading, 2.6f * u, kSalmon);
        // The choice is only remembered in the loop and applied after end_floating, so that every
        // entry is drawn and the pushes and pops stay balanced.
        std::optional<int> chosen;
        for (int k = 0; k < n; ++k)
            if (menu_item(f, ("item-" + std::to_string(k)).c_str(), long_label(sel, size_t(k)), k == i, u,
                          "popup-" + id + ":" + std::to_string(k)))
                chosen = k;
        ImGui::PopStyleVar();
        // Must be read before end_floating, while the popup is still current. ImGui hides an
        // auto-sized window on its first frame, and a popup in that state has no usable rectangle
        // for the outside-click test.
        bool laid_out = ImGui::GetWindowSize().x > 1 && !ImGui::GetCurrentWindow()->Hidden;
        Rect r = end_floating();
        f.session.items["popup-" + id] = {r, sel.heading};
        if (chosen) {
            open = false;
            // Picking the entry that is already set only closes the popup and sends no edit to the
            // host.
            if (*chosen != i) write_plain(f, sel.param, *chosen);
        } else if (laid_out && any_released() && !contains(r, io.MousePos) && !(io.MouseReleased[0] && text_clicked)) {
            open = false;
        }
    }
    memory.SetBool(key, open);
}

// ---- About overlay -------------------------------------------------------------------------

constexpr const char* kDescription =
    "The signal first passes a carbon microphone capsule with its supply and a one-transistor preamp, then an "
    "opto gate. Both are calculated as circuits, component by component: the carbon granules heat up and "
    "change their resistance, a small lamp and a photocell open and close the signal path with their own slow "
    "timing. Capsule and supply are selectable; MIX blends the result with the untouched input.";
constexpr const char* kMakerLine = "\u00a9 2025 QOR Plugin";

std::string without_scheme(std::string_view address) {
    size_t at = address.find("://");
    return std::string(at == std::string_view::npos ? address : address.substr(at + 3));
}

void about_overlay(Frame& f, const PanelFrame& pf, const Rect& brand) {
    const float u = pf.u;
    const ImGuiIO& io = ImGui::GetIO();
    // True only if the overlay was laid out on the previous frame, so the click that opens it
    // cannot count as a click outside.
    const bool was_open = f.session.about_laid_out;
    const Rect face = pf.whole();
    const float width = 132 * u;
    // Fixes the content width at 132u; a height of 0 leaves it to the content.
    ImGui::SetNextWindowContentSize(ImVec2(width, 0));
    begin_floating("##about", ImVec2(face.x + face.w / 2, face.y + face.h / 2), face, margin_points(2.6f * u), u,
                   ImVec2(0.5f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1.8f * u, 0.5f * u));
    ImDrawList* dl = ImGui::GetWindowDrawList();

    label(f, "QOR ZEL-MOR", 5 * u, kCream);
    ImVec2 title = ImGui::GetItemRectSize();
    ImGui::SameLine();
    std::string version = std::string("v") + zelmor::kVersion;
    ImVec2 vsize = kalam_text_size(f.session, 3.2f * u, version);
    // Lowers the smaller version text by 0.7 of the height difference, so it sits near the foot of
    // the title. With heights of 10 and 6 points it moves down by 2.8.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (title.y - vsize.y) * 0.7f);
    label(f, version, 3.2f * u, kSalmon);
    label(f, "CARBON MICROPHONE PREAMP \u00b7 OPTO GATE", 2.4f * u, kSalmon);
    {
        // Measured with the same wrap width as it is drawn with, so the reserved height covers the
        // wrapped lines.
        ImVec2 size = kalam_text_size(f.session, 2.5f * u, kDescription, width);
        ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(width, size.y));
        draw_kalam(dl, f.session, 2.5f * u, at, kAboutText, kDescription, width);
    }
    ImGui::Dummy(ImVec2(0, round_32nd(0.8f * u)));

    // Four columns: label, value, label, value.
    const std::string web = without_scheme(zelmor::kWebAddress);
    struct Cell {
        std::string text;
        float points;
        Rgba colour;
    };
    const Cell cells[2][4] = {
        {{"FORMATS", 2.2f * u, kAboutLabel}, {"CLAP \u00b7 VST3 \u00b7 Linux \u00b7 Windows", 2.5f * u, kCream},
         {"WEB", 2.2f * u, kAboutLabel}, {web, 2.5f * u, kSalmon}},
        {{"SETTINGS", 2.2f * u, kAboutLabel}, {"Right-click the panel", 2.5f * u, kCream},
         {"CONTACT", 2.2f * u, kAboutLabel}, {zelmor::kContactAddress, 2.5f * u, kCream}},
    };
    // Two passes are needed: a column is as wide as its widest cell and a row as tall as its
    // tallest, which is known only once every cell has been measured.
    float widths[4] = {}, heights[2] = {};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) {
            ImVec2 s = kalam_text_size(f.session, cells[r][c].points, cells[r][c].text);
            widths[c] = std::fmax(widths[c], s.x);
            heights[r] = std::fmax(heights[r], s.y);
        }
    const ImVec2 grid = ImGui::GetCursorScreenPos();
    float y = grid.y;
    for (int r = 0; r < 2; ++r) {
        float x = grid.x;
        for (int c = 0; c < 4; ++c) {
            const Cell& cell = cells[r][c];
            ImVec2 s = kalam_text_size(f.session, cell.points, cell.text);
            ImVec2 at(x, y + (heights[r] - s.y) / 2);
            draw_kalam(dl, f.session, cell.points, at, cell.colour, cell.text);
            // Of the cells, only the web address is clickable. The frame just puts the address
            // into its output and leaves opening it to the window shell.
            if (r == 0 && c == 3) {
                ImGui::SetCursorScreenPos(at);
                if (ImGui::InvisibleButton("web", s)) f.out.open_url = zelmor::kWebAddress;
                note_item(f.session, "about:web", cell.text);
                if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            }
            x += widths[c] + 2.2f * u;
        }
        y += heights[r] + (r == 0 ? 0.5f * u : 0);
    }
    // Cells were painted at absolute positions, so the cursor goes back and one Dummy reserves the
    // whole grid. The 6.6u are the three gaps of 2.2u between four columns; the cap keeps a long
    // row from widening the layout.
    ImGui::SetCursorScreenPos(grid);
    ImGui::Dummy(ImVec2(std::fmin(width, widths[0] + widths[1] + widths[2] + widths[3] + 6.6f * u), y - grid.y));
    ImGui::Dummy(ImVec2(0, round_32nd(0.8f * u)));

    const ImVec2 row = ImGui::GetCursorScreenPos();
    ImVec2 maker = kalam_text_size(f.session, 2.2f * u, kMakerLine);
    ImVec2 close = kalam_text_size(f.session, 2.8f * u, "CLOSE");
    float row_h = std::fmax(maker.y, close.y);
    draw_kalam(dl, f.session, 2.2f * u, ImVec2(row.x, row.y + (row_h - maker.y) / 2), kAboutLabel, kMakerLine);
    ImVec2 close_at(row.x + width - close.x, row.y + (row_h - close.y) / 2);
    draw_kalam(dl, f.session, 2.8f * u, close_at, kCream, "CLOSE");
    ImGui::SetCursorScreenPos(close_at);
    bool close_clicked = ImGui::InvisibleButton("close", close);
    note_item(f.session, "about:close", "CLOSE");
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The row is reserved after the button was placed inside it. Dummy has no id and takes no
    // clicks, so it does not cover CLOSE.
    ImGui::SetCursorScreenPos(row);
    ImGui::Dummy(ImVec2(width, row_h));

    ImGui::PopStyleVar();
    bool laid_out = !ImGui::GetCurrentWindow()->Hidden;
    Rect r = end_floating();
    if (close_clicked) {
        f.ui.about_open = false;
    } else if (was_open && any_released() && !contains(r, io.MousePos) && !contains(brand, io.MousePos)) {
        f.ui.about_open = false;
    }
    f.session.about_rect = r;
    f.session.items["about"] = {r, "QOR ZEL-MOR"};
    // Stays false on the hidden first frame and after closing, so each opening starts with one
    // frame in which outside clicks are ignored.
    f.session.about_laid_out = f.ui.about_open && laid_out;
}

// ---- Meter ---------------------------------------------------------------------------------

void filament(Frame& f, ImDrawList* dl, const PanelFrame& pf) {
    const float u = pf.u;
    // Like the lamp, this moves on by one step per frame from the value kept in f.ui.
    f.ui.meter_display =
        step_meter_display(f.ui.meter_display, f.binding.meters->gain_reduction_db.load(std::memory_order_relaxed));
    const float reduction = shown_reduction(f.ui.meter_display);
    const float len = filament_length(reduction);
    if (len > 0.05f) {
        // The right end is fixed and the filament grows to the left as the reduction rises.
        const float left = kFilamentRight - len;
        struct Layer {
            float x0, x1, y0, y1, radius;
            Rgba colour;
        };
        // Painted from the widest glow to the thin core, each centred on y = 12.2. Each radius is
        // half the layer's height, 1.92u for a height of 3.84, which gives round ends.
        const Layer layers[] = {
            {left, kFilamentRight, 10.28f, 14.12f, q(1.92f * u), kFilament45},
            {left, kFilamentRight, 11.f, 13.4f, q(1.2f * u), kFilament120},
            {left, kFilamentRight, 11.456f, 12.944f, q(0.744f * u), kFilament210},
            {left, kFilamentRight, 11.648f, 12.752f, q(0.552f * u), kSalmon},
            {left + 0.6f, 212.4f, 11.96f, 12.44f, q(0.24f * u), kFilamentCore},
        };
        for (const Layer& l : layers)
            if (l.x1 > l.x0) dl->AddRectFilled(im(pf.at(l.x0, l.y0)), im(pf.at(l.x1, l.y1)), col(l.colour), l.radius);
    }
    Rect hover = pf.rect(kMeterHoverMin.x, kMeterHoverMin.y, kMeterHoverMax.x - kMeterHoverMin.x,
                         kMeterHoverMax.y - kMeterHoverMin.y);
    if (ImGui::IsWindowHovered() && contains(hover, ImGui::GetIO().MousePos))
        bubble(f, dl, pf, "meter", kMeterBubbleAnchor, meter_text(reduction));
}

// ---- Settings menu -------------------------------------------------------------------------

void settings_menu(Frame& f, const PanelFrame& pf, ImGuiStorage& memory) {
    // Open flag and position live in the panel window's storage, and the rectangle of the last
    // laid-out frame in session.menu_rect. Together they let each frame judge a click against the
    // menu the user actually saw.
    const float u = pf.u;
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiID key = ImGui::GetID("vadazo-zivi-prave-menu");
    const ImGuiID key_x = ImGui::GetID("vadazo-zivi-prave-menu-x"), key_y = ImGui::GetID("vadazo-zivi-prave-menu-y");
    bool open = memory.GetBool(key, false);
    ImVec2 pos(memory.GetFloat(key_x, 0), memory.GetFloat(key_y, 0));
    const Rect face = pf.whole();
    const bool was_laid_out = open && f.session.menu_rect.w > 1;
    // A right-button release on the panel opens the menu there, or moves it if it is already open.
    // Releases over the menu itself are ignored so that it does not jump.
    if (io.MouseReleased[1] && contains(face, io.MousePos) && !(was_laid_out && contains(f.session.menu_rect, io.MousePos))) {
        open = true;
        pos = io.MousePos;
    }
    if (open) {
        begin_floating("##settings", pos, face, margin_points(1.4f * u), u);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.3f * u, 0.3f * u));
        bool close = false;
        const int os = index_value(param(f, zelmor::kOs));
        label(f, "OVERSAMPLING", 2.3f * u, kHeadingGrey);
        const char* os_items[] = {"OFF", "2x", "4x"};
        for (int k = 0; k < 3; ++k) {
            // Values below 0 count as OFF and values above 2 as 4x, so exactly one entry is marked
            // whatever the index is.
            bool current = k == 0 ? os <= 0 : k == 1 ? os == 1 : os >= 2;
            // Clicking the current setting neither writes a value nor closes the menu.
            if (menu_item(f, os_items[k], os_items[k], current, u, std::string("settings:") + os_items[k]) && !current) {
                write_plain(f, zelmor::kOs, k);
                close = true;
            }
        }
        ImGui::Dummy(ImVec2(0, round_32nd(0.8f * u)));
        const bool ext = bool_value(param(f, zelmor::kExt));
        // The id is fixed because the text changes between ON and OFF; an id made from the text
        // would be a different widget after each toggle.
        if (menu_item(f, "ext", std::string("EXTERNAL SIDECHAIN: ") + (ext ? "ON" : "OFF"), ext, u, "settings:ext")) {
            write_normalized(f, zelmor::kExt, ext ? 0.0 : 1.0);
            close = true;
        }
        ImGui::Dummy(ImVec2(0, round_32nd(0.8f * u)));
        label(f, "SCALE", 2.3f * u, kHeadingGrey);
        // The mark follows the size held in the binding. The entries below only put a request into
        // the frame's output and do not change that size themselves.
        const uint32_t width = zelmor::editor_size(*f.binding.size).width;
        if (menu_item(f, "80", "80 %", is_small_scale(width), u, "settings:80 %")) {
            f.out.size_request = zelmor::EditorSize{kSmallWidth, kSmallHeight};
            close = true;
        }
        if (menu_item(f, "100", "100 %", !is_small_scale(width), u, "settings:100 %")) {
            f.out.size_request = zelmor::EditorSize{kFullWidth, kFullHeight};
            close = true;
        }
        ImGui::Dummy(ImVec2(0, round_32nd(0.8f * u)));
        if (menu_item(f, "about", "ABOUT", false, u, "settings:ABOUT")) {
            // The overlay's turn in the drawing order has already passed, so it appears on the
            // next frame.
            f.ui.about_open = true;
            close = true;
        }
        ImGui::PopStyleVar();
        bool laid_out = !ImGui::GetCurrentWindow()->Hidden;
        Rect r = end_floating();
        // Only a left release closes from outside, since a right release on the panel has just
        // moved the menu. A menu not yet laid out on the previous frame is exempt.
        if (!close && was_laid_out && io.MouseReleased[0] && !contains(r, io.MousePos)) close = true;
        // An empty rectangle marks the hidden first frame, so was_laid_out stays false for one
        // more frame.
        f.session.menu_rect = laid_out ? r : Rect{};
        f.session.items["settings"] = {r, "OVERSAMPLING"};
        if (close) open = false;
    }
    if (!open) f.session.menu_rect = {};
    memory.SetBool(key, open);
    // This is the position as clicked; begin_floating clamps its own copy, so the menu is fitted
    // to the panel anew on each frame.
    memory.SetFloat(key_x, pos.x);
    memory.SetFloat(key_y, pos.y);
}

}  // namespace

// Needs f.ui.faceplate_texture to be set, as it is dereferenced without a test. The draw list and
// storage are taken first, while the panel is the current window, and handed to the parts that use
// them.
void draw_faceplate(Frame& f, Vec2 region_min, Vec2 region_size) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGuiStorage& memory = *ImGui::GetStateStorage();
    const PanelFrame pf = panel_frame(region_min.x, region_min.y, region_size.x, region_size.y);
    const float u = pf.u;
    const Rect face = pf.whole();
    dl->AddImage(reinterpret_cast<ImTextureID>(uintptr_t(*f.ui.faceplate_texture)), ImVec2(face.x, face.y),
                 ImVec2(face.x + face.w, face.y + face.h), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);

    // Matched to kKnobs by position, so both lists must keep the same order and length.
    const uint32_t knob_params[] = {zelmor::kInput, zelmor::kTrim, zelmor::kThresh,
                                    zelmor::kStep,  zelmor::kOutput, zelmor::kMix};
    for (size_t k = 0; k < kKnobs.size(); ++k) knob(f, dl, pf, kKnobs[k], knob_params[k]);
    power_switch(f, dl, pf);
    lamp(f, dl, pf);
    for (const Selector& sel : kSelectors) selector(f, dl, pf, sel, memory);

    const float brand_w = kalam_text_size(f.session, kBrandTextSize * u, "QOR").x;
    // The text is measured in points, while pf.rect takes panel units, hence the division by u.
    Rect brand = pf.rect(kBrandLeft, kBrandTop, brand_w / u, kBrandBottom - kBrandTop);
    // Handled before the overlay is drawn, so a click on the brand shows or removes it within the
    // same frame.
    if (hit_area("brand", brand)) f.ui.about_open = !f.ui.about_open;
    note_item(f.session, "brand", "QOR");
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (f.ui.about_open) {
        about_overlay(f, pf, brand);
    } else {
        // Clears the flag however the overlay was closed, so a later opening is not taken for one
        // already on screen.
        f.session.about_laid_out = false;
    }
    filament(f, dl, pf);
    settings_menu(f, pf, memory);
}

}  // namespace qor::editor
