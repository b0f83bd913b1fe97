/*
 * Runs the editor's toolkit session from opening to closing and draws its frames. Each session has
 * its own ImGui context; the first run_frame on it only creates the faceplate texture and the
 * fonts, and later calls feed the input, draw the preset bar and the faceplate, and hand back the
 * draw data and cursor. EditorUiState holds the texture together with the context it was made for,
 * which is how run_frame knows that set-up is due. Fonts are rasterised at the window's scale and
 * rebuilt when it changes, while layout stays in logical units. Items noted during a frame can be
 * looked up until the next drawn frame clears them.
 */
#include "editor/editor_ui.h"

#include <cmath>
#include <cstring>

#include "editor/assets/assets.h"
#include "editor/frame_parts.h"
#include "framework/plugin_shell.h"

namespace qor::editor {
namespace {

// Shapes the toolkit's default font lacks and the preset bar shows: ◀ ▶ ▾ — …
enum class Glyph { LeftTriangle, RightTriangle, DownTriangle, EmDash, Ellipsis };
// Box and metrics of one painted character: `top` is the gap from the top of the line to the box,
// `advance` the distance to the next character.
struct ExtraGlyph {
    ImWchar code;
    Glyph shape;
    float width, height, top, advance;  // in multiples of the font's pixel size
};
// At 13 px the left triangle gets a box of ceil(7.15) = 8 by round(8.06) = 8 pixels and advances
// 9.75.
constexpr ExtraGlyph kExtraGlyphs[] = {
    {0x25C0, Glyph::LeftTriangle, 0.55f, 0.62f, 0.18f, 0.75f},
    {0x25B6, Glyph::RightTriangle, 0.55f, 0.62f, 0.18f, 0.75f},
    {0x25BE, Glyph::DownTriangle, 0.55f, 0.34f, 0.36f, 0.70f},
    {0x2014, Glyph::EmDash, 0.85f, 0.08f, 0.50f, 1.0f},
    {0x2026, Glyph::Ellipsis, 0.80f, 0.12f, 0.70f, 0.95f},
};

// Coverage of a shape at (x, y) within its w × h box.
bool inside(Glyph g, float x, float y, float w, float h) {
    switch (g) {
        // The tip is at x = 0, where only the middle row is covered; the allowed distance from
        // that row grows to h / 2 at the right edge.
        case Glyph::LeftTriangle: return std::fabs(y - h / 2) <= (x / w) * h / 2;
        case Glyph::RightTriangle: return std::fabs(y - h / 2) <= (1 - x / w) * h / 2;
        case Glyph::DownTriangle: return std::fabs(x - w / 2) <= (1 - y / h) * w / 2;
        case Glyph::EmDash: return true;
        case Glyph::Ellipsis: {
            float cell = w / 3, r = std::fmin(cell, h) / 2;
            // Centre of the third of the box that holds x: with w = 9 and x = 4 the cell is 3 wide
            // and the centre lies at 4.5.
            float cx = (std::floor(x / cell) + 0.5f) * cell;
            return (x - cx) * (x - cx) + (y - h / 2) * (y - h / 2) <= r * r;
        }
    }
    return false;
}

// Antialiases by testing 16 sample points in each pixel: 8 hits give 8 × 255 / 16 = 127, all 16
// give 255. `r` must already have its place in the atlas, as its X and Y address the pixels.
void paint_glyph(unsigned char* pixels, int stride, const ImFontAtlasCustomRect& r, Glyph g) {
    for (int y = 0; y < r.Height; ++y)
        for (int x = 0; x < r.Width; ++x) {
            int hits = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    hits += inside(g, x + (sx + 0.5f) / 4, y + (sy + 0.5f) / 4, r.Width, r.Height);
            pixels[(r.Y + y) * stride + r.X + x] = (unsigned char)(hits * 255 / 16);
        }
}

// Line height (hhea ascent − descent) per em (head units per em) of a TrueType file; 1 when the
// tables cannot be read.
float line_height_per_em(std::span<const uint8_t> ttf) {
    // TrueType numbers are big-endian. A read past the end yields 0, so a truncated file ends in
    // the fallback of 1 rather than in an out-of-range access.
    auto u16 = [&](size_t at) { return at + 2 <= ttf.size() ? uint32_t(ttf[at] << 8 | ttf[at + 1]) : 0u; };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    size_t hhea = 0, head = 0;
    const uint32_t tables = u16(4);
    for (uint32_t i = 0; i < tables; ++i) {
        // The table directory starts after a 12-byte header; each 16-byte entry begins with its
        // tag and has the table's offset at byte 8.
        size_t entry = 12 + 16 * size_t(i);
        if (entry + 16 > ttf.size()) break;
        std::string_view tag(reinterpret_cast<const char*>(ttf.data() + entry), 4);
        if (tag == "hhea") hhea = u32(entry + 8);
        if (tag == "head") head = u32(entry + 8);
    }
    if (!hhea || !head) return 1;
    // Both values are signed, and descent is normally negative: ascent 1000, descent −500 and 1000
    // units per em give 1.5.
    const float ascent = float(int16_t(u16(hhea + 4))), descent = float(int16_t(u16(hhea + 6)));
    const float units = float(u16(head + 18));
    return units > 0 && ascent > descent ? (ascent - descent) / units : 1.f;
}

// The default font with the extra shapes, and the "kalam" family, rasterised for `scale`.
void build_fonts(EditorSession& s, float scale) {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    // Clearing drops all earlier fonts, so ImFont pointers taken before a rebuild must not be
    // kept; s.kalam.fonts and FontDefault are set anew below.
    atlas.Clear();
    ImFontConfig base;
    // Whole pixels keep the bitmap default font crisp: scale 1.5 gives 19.5, rounded to 20.
    base.SizePixels = std::round(13.f * scale);
    ImFont* standard = atlas.AddFontDefault(&base);
    int ids[std::size(kExtraGlyphs)];
    for (size_t i = 0; i < std::size(kExtraGlyphs); ++i) {
        const ExtraGlyph& g = kExtraGlyphs[i];
        float px = base.SizePixels;
        // The dash is so thin that its height would round to 0 at small sizes, hence the minimum
        // of one pixel.
        ids[i] = atlas.AddCustomRectFontGlyph(standard, g.code, int(std::ceil(g.width * px)),
                                              std::max(1, int(std::round(g.height * px))), g.advance * px,
                                              ImVec2(0.08f * px, std::round(g.top * px)));
    }
    // Static because the atlas keeps the pointer and reads the ranges in Build. They cover Latin-1
    // and the minus sign U+2212 that meter_text prints.
    static const ImWchar kKalamRanges[] = {0x0020, 0x00FF, 0x2212, 0x2212, 0};
    std::span<const uint8_t> ttf = kalam_bold_ttf();
    for (size_t i = 0; i < s.kalam.fonts.size(); ++i) {
        ImFontConfig cfg;
        // An owning atlas would free these bytes in Clear, which runs at each rebuild.
        cfg.FontDataOwnedByAtlas = false;  // the bytes are the program's own constant data
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        std::snprintf(cfg.Name, sizeof cfg.Name, "kalam");
        s.kalam.fonts[i] = atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(ttf.data()), int(ttf.size()),
                                                      KalamFamily::kPixels[i] * scale, &cfg, kKalamRanges);
    }
    // Build packs the atlas and so gives the custom rectangles their positions; the shapes can be
    // painted only after it, and must be in place before the callers announce fonts_changed.
    atlas.Build();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    for (size_t i = 0; i < std::size(kExtraGlyphs); ++i)
        paint_glyph(pixels, width, *atlas.GetCustomRectByIndex(ids[i]), kExtraGlyphs[i].shape);
    io.FontDefault = standard;
    // Glyphs are rasterised `scale` times larger, so this shrinks them back to logical units; at
    // scale 2 a 26 px font is laid out as 13.
    io.FontGlobalScale = 1.f / scale;
    s.kalam.scale = scale;
    s.kalam.line_per_em = line_height_per_em(ttf);
    s.font_scale = scale;
}

void apply_theme() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(col(kPanelGrey));
    style.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(col(kCream));
    style.PopupBorderSize = 1;
    style.WindowBorderSize = 1;
}

// NoBringToFrontOnFocus keeps a click on an area from raising it over other windows;
// NoSavedSettings fits the fixed positions set each frame.
constexpr ImGuiWindowFlags kFixedArea = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav;

// A borderless, square-cornered window filling one region of the editor (top bar or panel);
// the caller draws into it and ends it.
void begin_fixed_area(const char* name, ImVec2 pos, ImVec2 size, ImVec2 padding, Rgba background) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, col(background));
    ImGui::Begin(name, nullptr, kFixedArea | ImGuiWindowFlags_NoScrollbar);
    // Begin has already taken these values for its window, so popping them here leaves the theme's
    // own padding and borders to popups the caller opens inside.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

// ImGui 1.86 reads keys through io.KeysDown and io.KeyMap; our Key values are the indices.
void map_keys(ImGuiIO& io) {
    const std::pair<ImGuiKey, Key> map[] = {
        {ImGuiKey_Tab, Key::Tab},         {ImGuiKey_LeftArrow, Key::Left},   {ImGuiKey_RightArrow, Key::Right},
        {ImGuiKey_UpArrow, Key::Up},      {ImGuiKey_DownArrow, Key::Down},   {ImGuiKey_PageUp, Key::PageUp},
        {ImGuiKey_PageDown, Key::PageDown}, {ImGuiKey_Home, Key::Home},      {ImGuiKey_End, Key::End},
        {ImGuiKey_Insert, Key::Insert},   {ImGuiKey_Delete, Key::Delete},    {ImGuiKey_Backspace, Key::Backspace},
        {ImGuiKey_Space, Key::Space},     {ImGuiKey_Enter, Key::Enter},      {ImGuiKey_Escape, Key::Escape},
        {ImGuiKey_A, Key::A},             {ImGuiKey_C, Key::C},              {ImGuiKey_V, Key::V},
        {ImGuiKey_X, Key::X},             {ImGuiKey_Y, Key::Y},              {ImGuiKey_Z, Key::Z},
    };
    // feed_input fills KeysDown by the same Key indices, so this map and FrameInput::keys must
    // keep one numbering.
    for (auto [imgui_key, key] : map) io.KeyMap[imgui_key] = int(key);
}

// The text is kept in the session because ImGui gets a bare pointer, which stays good until the
// next read or write. Without a read callback the last text copied inside the editor is returned.
const char* read_clipboard(void* user) {
    auto* s = static_cast<EditorSession*>(user);
    s->clipboard_text = s->clipboard.read ? s->clipboard.read() : s->clipboard_text;
    return s->clipboard_text.c_str();
}

void write_clipboard(void* user, const char* text) {
    auto* s = static_cast<EditorSession*>(user);
    s->clipboard_text = text ? text : "";
    if (s->clipboard.write) s->clipboard.write(s->clipboard_text);
}

void feed_input(ImGuiIO& io, const FrameInput& in) {
    io.DisplaySize = ImVec2(in.width, in.height);
    io.DisplayFramebufferScale = ImVec2(in.scale, in.scale);
    // ImGui requires a positive time step, so a zero or negative one becomes 1/60 s.
    io.DeltaTime = in.seconds > 0 ? in.seconds : 1.f / 60;
    // −FLT_MAX is ImGui's mark for no mouse position, so nothing stays hovered once the pointer is
    // absent.
    io.MousePos = in.pointer ? ImVec2(in.pointer->x, in.pointer->y) : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int b = 0; b < 3; ++b) io.MouseDown[b] = in.buttons[b];
    io.MouseWheel = in.wheel;
    io.KeyShift = in.shift;
    io.KeyCtrl = in.ctrl;
    io.KeyAlt = in.alt;
    io.KeySuper = in.super;
    for (size_t k = 0; k < in.keys.size(); ++k) io.KeysDown[k] = in.keys[k];
    if (!in.text.empty()) io.AddInputCharactersUTF8(in.text.c_str());
}

}  // namespace

// Returns the first raster size that reaches 95 % of the wanted device pixels, which is the
// smallest suitable one only if kPixels ascends. With 10 points, line_per_em 1.5 and scale 2, 30
// px are wanted and 28.5 suffice. Larger requests get the last font and are stretched.
ImFont* kalam(const EditorSession& s, float points) {
    float wanted = points * s.kalam.line_per_em * s.kalam.scale;
    for (size_t i = 0; i < s.kalam.fonts.size(); ++i)
        if (KalamFamily::kPixels[i] * s.kalam.scale >= wanted * 0.95f) return s.kalam.fonts[i];
    return s.kalam.fonts.back();
}

ImVec2 kalam_text_size(const EditorSession& s, float points, const std::string& text, float wrap) {
    // ImGui measures font size as line height, not em size, hence the factor. The result is in
    // logical units, and draw_kalam uses the same size so that measured and drawn text agree.
    const float line = points * s.kalam.line_per_em;
    return kalam(s, points)->CalcTextSizeA(line, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

void draw_kalam(ImDrawList* dl, const EditorSession& s, float points, ImVec2 top_left, Rgba colour,
                const std::string& text, float wrap) {
    if (text.empty()) return;
    const float line = points * s.kalam.line_per_em;
    dl->AddText(kalam(s, points), line, top_left, col(colour), text.data(), text.data() + text.size(), wrap);
}

// The caller keeps ownership of `device`, which must outlive the session, and passes the result to
// close_session. Whatever context was current is restored before returning.
EditorSession* open_session(EditorUiState& ui, RenderDevice& device, Clipboard clipboard) {
    auto* s = new EditorSession;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    s->context = ImGui::CreateContext();
    // The toolkit makes a new context current only when none is; the settings below are the
    // new context's, whatever window drew last.
    ImGui::SetCurrentContext(s->context);
    s->device = &device;
    s->clipboard = std::move(clipboard);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ClipboardUserData = s;
    io.GetClipboardTextFn = read_clipboard;
    io.SetClipboardTextFn = write_clipboard;
    map_keys(io);
    // With no texture recorded, the first run_frame takes its set-up branch even if the new
    // context happens to reuse an old one's address.
    ui.faceplate_texture.reset();
    ui.context_identity = nullptr;
    ImGui::SetCurrentContext(previous);
    return s;
}

void close_session(EditorUiState& ui, EditorSession* s) {
    if (!s) return;
    // Closing in the middle of a drag still ends the parameter's gesture, so it is not left open.
    if (s->drag_shell && s->drag_param) end_gesture(*s->drag_shell, *s->drag_param);
    // The texture goes only if this session's context made it, and while the session still holds
    // the device pointer.
    if (ui.faceplate_texture && ui.context_identity == s->context) s->device->destroy_texture(*ui.faceplate_texture);
    ui.faceplate_texture.reset();
    ui.context_identity = nullptr;
    ImGui::DestroyContext(s->context);
    delete s;
}

ImGuiContext* context_of(EditorSession& s) { return s.context; }

// Null when no such item was noted; otherwise the pointer holds only until run_frame clears the
// items.
const ItemRecord* find_item(const EditorSession& s, const std::string& name) {
    auto it = s.items.find(name);
    return it == s.items.end() ? nullptr : &it->second;
}

// Reads the rectangle of the last item submitted to ImGui, so call it straight after that item. A
// repeated name replaces the earlier record.
void note_item(EditorSession& s, const std::string& name, const std::string& text, bool enabled, bool current) {
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    s.items[name] = {{min.x, min.y, max.x - min.x, max.y - min.y}, text, enabled, current};
}

FrameOutput run_frame(EditorSession& s, EditorUiState& ui, const EditorBinding& binding, const FrameInput& in) {
    ImGui::SetCurrentContext(s.context);
    ImGuiIO& io = ImGui::GetIO();
    FrameOutput out;
    const float scale = in.scale > 0 ? in.scale : 1;
    if (!ui.faceplate_texture || ui.context_identity != s.context) {
        // First frame of a window: texture and fonts, nothing drawn (fonts count from the next frame).
        std::span<const uint8_t> rgba = faceplate_rgba();
        ui.faceplate_texture = s.device->create_texture(rgba.data(), kFaceplateWidth, kFaceplateHeight);
        build_fonts(s, scale);
        s.device->fonts_changed();
        ui.context_identity = s.context;
        return out;
    }
    // Must precede NewFrame, which locks the atlas against changes.
    if (scale != s.font_scale) {
        build_fonts(s, scale);
        s.device->fonts_changed();
    }
    feed_input(io, in);
    // Replaces the raw scale stored by feed_input, so that a zero or negative one counts as 1 here
    // too.
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    s.device->begin_frame();
    s.items.clear();
    ImGui::NewFrame();
    apply_theme();
    Frame f{s, ui, binding, out};

    const float w = io.DisplaySize.x, h = io.DisplaySize.y;
    begin_fixed_area("##top-bar", ImVec2(0, 0), ImVec2(w, kTopBarHeight), ImVec2(8, 3), kBarGrey);
    draw_preset_bar(f);
    ImGui::End();

    const float panel_height = std::fmax(h - kTopBarHeight, 0.f);
    begin_fixed_area("##panel", ImVec2(0, kTopBarHeight), ImVec2(w, panel_height), ImVec2(0, 0), kPanelGrey);
    draw_faceplate(f, {0, kTopBarHeight}, {w, panel_height});
    ImGui::End();

    ImGui::Render();
    // Belongs to the context and is valid until its next NewFrame, so it has to be rendered before
    // this session runs another frame.
    out.draw_data = ImGui::GetDrawData();
    out.drew = true;
    switch (ImGui::GetMouseCursor()) {
        case ImGuiMouseCursor_Hand: out.cursor = Cursor::Hand; break;
        case ImGuiMouseCursor_TextInput: out.cursor = Cursor::TextBeam; break;
        default: out.cursor = Cursor::Arrow; break;
    }
    return out;
}

}  // namespace qor::editor
