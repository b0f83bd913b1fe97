/*
 * Draws the toolkit's output through its OpenGL 2 backend and counts the process's live textures.
 * One context is bound by attach and released by detach; in between, begin_frame brings the font
 * texture up to date before render draws. Fonts and other textures share one atomic counter, so
 * the font texture's changes are tracked by watching the atlas's texture id.
 */
#include "editor/gl_renderer.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>
#ifdef _WIN32
#include <GL/glext.h>  // the names of OpenGL 1.2 and later, which Windows' header lacks
#endif
#include <imgui.h>
#include <backends/imgui_impl_opengl2.h>

#include "editor/layout.h"

namespace qor::editor {
namespace {

std::atomic<int> g_live_textures{0};

// The toolkit's font texture, as its renderer left it in the font atlas.
bool has_font_texture() { return ImGui::GetIO().Fonts->TexID != nullptr; }

// Works on the toolkit context that is current, and does nothing when its atlas has no texture, so
// the count drops only for a texture that existed.
void drop_font_texture() {
    if (!has_font_texture()) return;
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    g_live_textures--;
}

void make_font_texture() {
    if (ImGui_ImplOpenGL2_CreateFontsTexture()) g_live_textures++;
}

}  // namespace

int live_gl_textures() { return g_live_textures.load(); }

void GlRenderer::attach(ImGuiContext* context) {
    context_ = context;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImGui_ImplOpenGL2_Init();
    ImGui::SetCurrentContext(previous);
}

void GlRenderer::detach() {
    if (!context_) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    // The font texture goes first, while its id still tells whether there is one to subtract from
    // the count; the shutdown after it finds none left.
    drop_font_texture();
    ImGui_ImplOpenGL2_Shutdown();
    ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
    context_ = nullptr;
}

uint64_t GlRenderer::create_texture(const uint8_t* rgba, uint32_t width, uint32_t height) {
    GLuint id = 0;
    glGenTextures(1, &id);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A row length left set by earlier drawing would make GL read the tightly packed rows at the
    // wrong stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    glBindTexture(GL_TEXTURE_2D, GLuint(previous));
    g_live_textures++;
    return id;
}

void GlRenderer::destroy_texture(uint64_t handle) {
    GLuint id = GLuint(handle);
    glDeleteTextures(1, &id);
    g_live_textures--;
}

void GlRenderer::begin_frame() {
    if (fonts_dirty_) {
        drop_font_texture();
        make_font_texture();
        fonts_dirty_ = false;
    }
    // Noted before the call because the backend may create the texture itself; only a change from
    // absent to present adds to the count.
    bool had = has_font_texture();
    ImGui_ImplOpenGL2_NewFrame();  // makes the font texture if there is none
    if (!had && has_font_texture()) g_live_textures++;
}

void GlRenderer::render(ImDrawData* draw_data, uint32_t width, uint32_t height) {
    glViewport(0, 0, GLsizei(width), GLsizei(height));
    glClearColor(kPanelGrey.r / 255.f, kPanelGrey.g / 255.f, kPanelGrey.b / 255.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    if (draw_data) ImGui_ImplOpenGL2_RenderDrawData(draw_data);
}

std::vector<uint8_t> GlRenderer::read_pixels(uint32_t width, uint32_t height) const {
    std::vector<uint8_t> rows(size_t(width) * height * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // GL counts rows from the bottom.
    std::vector<uint8_t> top_down(rows.size());
    // Four bytes a pixel, without padding. With a height of 3, output row 0 is copied from GL row
    // 2 and output row 2 from GL row 0.
    const size_t stride = size_t(width) * 4;
    for (uint32_t y = 0; y < height; ++y)
        std::copy_n(rows.data() + (height - 1 - y) * stride, stride, top_down.data() + y * stride);
    return top_down;
}

}  // namespace qor::editor
