// The editor's frames, independent of any window system: the per-editor state, one frame's
// input record, what a frame asks of the window shell, and the frame itself. The window
// shell (editor/window_shell.h) feeds it from X11; tests feed it synthetic input.
//
// Threads. Everything here runs on the GUI thread that owns the session; parameter values
// and meters are read through atomics and changed only with the shell's gestures, so the
// audio thread is never waited for.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "editor/binding.h"
#include "editor/layout.h"
#include "plugin/editor_state.h"
#include "plugin/presets.h"

struct ImGuiContext;
struct ImDrawData;
struct ImFont;

namespace qor {
struct PluginShell;
}
namespace qor::dsp {
struct MeterBlock;
}

namespace qor::editor {

// Per editor instance, owned by the GUI thread; survives closing and reopening the window.
struct EditorUiState {
    std::optional<size_t> selected_preset;
    std::optional<uint64_t> faceplate_texture;
    std::vector<zelmor::PresetEntry> presets;
    std::string current_category;
    std::string save_name, save_category;
    std::string message;
    const ImGuiContext* context_identity = nullptr;
    float meter_display = 0;  // dB
    float lamp_display = 0;   // mA
    bool about_open = false;
    bool save_mode = false;
    bool delete_armed = false;
};

// Reads the preset list and selects its first entry, without applying it.
EditorUiState make_ui_state(const EditorBinding& binding);

// GPU side of a window: textures for the faceplate and the fonts. The GL renderer is one;
// tests use a counting stand-in.
class RenderDevice {
public:
    virtual ~RenderDevice() = default;
    // An RGBA texture with linear filtering, clamp-to-edge wrapping and no mipmaps.
    virtual uint64_t create_texture(const uint8_t* rgba, uint32_t width, uint32_t height) = 0;
    virtual void destroy_texture(uint64_t handle) = 0;
    // The context's font atlas changed; upload it again before the next frame.
    virtual void fonts_changed() = 0;
    // Called before each frame of the current context.
    virtual void begin_frame() = 0;
};

enum class Key : uint8_t {
    Tab, Left, Right, Up, Down, PageUp, PageDown, Home, End, Insert, Delete, Backspace,
    Space, Enter, Escape, A, C, V, X, Y, Z, Count
};

// One frame's input, in points (logical units) from the window's top-left corner.
struct FrameInput {
    float width = kFullWidth, height = kFullHeight;  // logical window size
    float scale = 1;                                 // physical pixels per point
    float seconds = 1.f / 60;                        // since the previous frame
    std::optional<Vec2> pointer;                     // none: outside the window
    std::array<bool, 3> buttons{};                   // held: primary, secondary, middle
    float wheel = 0;                                 // notches, up positive
    bool shift = false, ctrl = false, alt = false, super = false;
    std::array<bool, size_t(Key::Count)> keys{};     // held
    std::string text;                                // typed characters, UTF-8
};

enum class Cursor : uint8_t { Arrow, Hand, TextBeam };

// What a frame asks of the window shell.
struct FrameOutput {
    bool drew = false;  // false for the set-up frame of a new window
    Cursor cursor = Cursor::Arrow;
    std::optional<zelmor::EditorSize> size_request;  // logical size
    std::optional<std::string> open_url;
    ImDrawData* draw_data = nullptr;  // valid until the next frame of the session
};

// Text clipboard of the window system; the shell fills these in, tests may leave them empty.
struct Clipboard {
    std::function<std::string()> read;
    std::function<void(const std::string&)> write;
};

// The toolkit context of one open window.
struct EditorSession;

// Window open: a fresh toolkit context; forgets the faceplate texture and the context
// identity so that the first frame sets them up for the new GL context.
EditorSession* open_session(EditorUiState& ui, RenderDevice& device, Clipboard clipboard = {});
// Window close: releases the faceplate texture (while the GL context is still current).
void close_session(EditorUiState& ui, EditorSession* session);

// One frame: the first frame of a session sets up texture and fonts and draws nothing;
// every later frame draws the top bar and the faceplate.
FrameOutput run_frame(EditorSession& session, EditorUiState& ui, const EditorBinding& binding,
                      const FrameInput& input);

ImGuiContext* context_of(EditorSession& session);

// What the last frame showed of a named widget, for tests and tools that act like a user:
// knobs and arrows are found by their panel geometry, the rest by these names —
// "category", "preset", "prev", "next", "save", "save-as", "delete", "message", "name",
// "save-category", "category-menu", "ok", "cancel"; list entries "category:<text>",
// "preset:<index>", "category-menu:<text>"; floating areas "settings:<text>",
// "popup-<identity>:<index>", "popup-<identity>", "about", "about:web", "about:close", "brand",
// "<identity>-text"; value bubbles "bubble:<knob id>", "bubble:lamp", "bubble:meter".
struct ItemRecord {
    Rect rect;
    std::string text;
    bool enabled = true;
    bool current = false;  // drawn as the current setting (salmon) or highlighted
};
const ItemRecord* find_item(const EditorSession& session, const std::string& name);

}  // namespace qor::editor
