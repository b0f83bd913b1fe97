// The OpenGL (2.0 or later) side of one editor window: the toolkit's renderer for its context,
// the faceplate texture and reading the drawn pixels back. Every call needs the window's GL
// context current on the calling thread (the GUI thread).
#pragma once

#include <cstdint>
#include <vector>

#include "editor/editor_ui.h"

namespace qor::editor {

class GlRenderer final : public RenderDevice {
public:
    // Binds the toolkit's renderer to `context` (made current for the call).
    void attach(ImGuiContext* context);
    // Releases the renderer's font texture and buffers; the textures made here must be gone.
    void detach();

    uint64_t create_texture(const uint8_t* rgba, uint32_t width, uint32_t height) override;
    void destroy_texture(uint64_t handle) override;
    void fonts_changed() override { fonts_dirty_ = true; }
    void begin_frame() override;

    // Clears to panel grey and draws the frame into the back buffer of `width` × `height` pixels.
    void render(ImDrawData* draw_data, uint32_t width, uint32_t height);
    // The back buffer's pixels as RGBA rows from the top.
    std::vector<uint8_t> read_pixels(uint32_t width, uint32_t height) const;

private:
    ImGuiContext* context_ = nullptr;
    bool fonts_dirty_ = false;
};

// Textures made by every GlRenderer of the process and not yet destroyed (the toolkit's font
// textures included).
int live_gl_textures();

}  // namespace qor::editor
