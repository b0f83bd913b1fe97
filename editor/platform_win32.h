// Win32 and WGL for the editor: child windows of the host's window with an OpenGL context of
// their own, their input as the editor's InputState (editor/window_input.h), a frame timer,
// the pointer shape, the text clipboard and the window's DPI scale.
//
// Threads. A window belongs to the thread that created it (the host's UI thread, which calls
// clap.gui): its messages, its timer and its GL calls all run there, from the host's own
// message loop. No call here waits for another thread.
//
// A window whose parent was destroyed counts as lost from then on: the system destroyed it
// with its parent, and the calls below do nothing for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "editor/editor_ui.h"
#include "editor/window_input.h"

namespace qor::editor::win32 {

struct Window;

// What the window asks of its owner, from inside the host's message loop.
struct WindowEvents {
    void* context = nullptr;
    // The frame timer fired (about every 16 ms while the window is shown).
    void (*frame)(void* context) = nullptr;
    // The window's DPI changed (moved to another monitor, or the monitor's setting changed).
    void (*dpi_changed)(void* context, double scale) = nullptr;
};

// A child window of `parent` (an HWND of the host's) of `width` × `height` pixels with a GL
// context and a frame timer of its own; not yet shown. Fails, before making anything, when
// `parent` is no window, and when the GL context cannot be made.
std::expected<Window*, std::string> create_window(void* parent, uint32_t width, uint32_t height,
                                                  WindowEvents events);
void destroy_window(Window* w);
void* window_handle(const Window* w);
// The window was destroyed from outside (with its parent).
bool window_lost(const Window* w);
InputState& input_of(Window* w);

void show(Window* w);
void hide(Window* w);
void resize(Window* w, uint32_t width, uint32_t height);
void set_cursor(Window* w, Cursor cursor);

// Makes the window's context current for one frame, keeping the thread's previous context
// (the host may draw with GL on the same thread) for end_frame to put back.
bool begin_frame(Window* w);
void swap_buffers(Window* w);
void end_frame(Window* w);

// The text clipboard (CF_UNICODETEXT), as UTF-8; reading takes at most kMaxClipboardText bytes.
inline constexpr size_t kMaxClipboardText = size_t(1) << 20;
void write_clipboard(Window* w, const std::string& text);
std::string read_clipboard(Window* w);

// The window's DPI as a scale (96 dots per inch being 1), from GetDpiForWindow where the system
// has it and the screen's DPI otherwise, bounded by kMinScale…kMaxScale.
inline constexpr double kMinScale = 0.5, kMaxScale = 4.0;
double window_scale(const Window* w);
// The same for a host's window before ours exists; none when `window` is no window.
std::optional<double> scale_of_window(void* window);
// A DPI value as a bounded scale.
double scale_of_dpi(unsigned dpi);

// Windows and GL contexts of the process not yet destroyed.
struct ResourceCounts {
    int windows = 0, gl_contexts = 0;
};
ResourceCounts resource_counts();

}  // namespace qor::editor::win32
