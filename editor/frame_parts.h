// Shared by the parts of one editor frame (editor_ui.cpp, faceplate.cpp, preset_bar.cpp);
// not part of the editor's public surface.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include <imgui.h>

#include "editor/editor_ui.h"

namespace qor::editor {

// Kalam rasterised at a few pixel sizes; text of any size is drawn from the nearest larger one.
// Text sizes are em sizes; the toolkit sizes a font by its line height (ascent − descent),
// which for Kalam is about 1.59 em.
struct KalamFamily {
    static constexpr std::array<float, 3> kPixels = {20.f, 32.f, 52.f};  // line heights at scale 1
    std::array<ImFont*, 3> fonts{};
    float scale = 1;
    float line_per_em = 1;
};

struct EditorSession {
    ImGuiContext* context = nullptr;
    RenderDevice* device = nullptr;
    Clipboard clipboard;
    std::string clipboard_text;  // what the toolkit reads while pasting
    KalamFamily kalam;
    float font_scale = 0;  // scale the atlas was built for; 0: not built
    // A knob drag in progress: its gesture must end even if the window closes meanwhile.
    PluginShell* drag_shell = nullptr;
    std::optional<uint32_t> drag_param;
    // Rectangles of the floating areas as last laid out (points).
    Rect about_rect, menu_rect;
    bool about_laid_out = false;
    std::map<std::string, ItemRecord> items;  // this frame's named widgets
};

struct Frame {
    EditorSession& session;
    EditorUiState& ui;
    const EditorBinding& binding;
    FrameOutput& out;
};

inline ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec2 im(Vec2 v) { return {v.x, v.y}; }

// Kalam for drawing at `points`; its size in points of a laid-out text.
ImFont* kalam(const EditorSession& s, float points);
ImVec2 kalam_text_size(const EditorSession& s, float points, const std::string& text, float wrap = 0);
void draw_kalam(ImDrawList* dl, const EditorSession& s, float points, ImVec2 top_left, Rgba colour,
                const std::string& text, float wrap = 0);

// Records the last toolkit item under `name`.
void note_item(EditorSession& s, const std::string& name, const std::string& text = {}, bool enabled = true,
               bool current = false);

void draw_faceplate(Frame& f, Vec2 region_min, Vec2 region_size);
void draw_preset_bar(Frame& f);

}  // namespace qor::editor
