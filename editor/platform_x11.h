// X11 and GLX for the editor: a connection of the GUI thread's own, child windows with an
// OpenGL context, their input as the editor's InputState (editor/window_input.h), the pointer
// shape and the text clipboard. Every call belongs to the thread that opened the connection.
//
// X errors. A protocol error or a broken connection on the editor's connection never ends the
// process: the editor's connections have error handlers of their own, and errors on any other
// display (the host's) go on to the handlers that were in place before. A window whose parent
// vanished counts as lost from then on; so does every window of a broken connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "editor/editor_ui.h"
#include "editor/window_input.h"

namespace qor::editor::x11 {

struct Connection;
struct Window;

std::expected<Connection*, std::string> open_connection();
void close_connection(Connection* c);
int connection_fd(const Connection* c);
// The screen's root window, for a window of one's own (tools and benchmarks).
unsigned long root_window(const Connection* c);

// The server went away: nothing more reaches it, and every window of the connection is lost.
bool connection_lost(const Connection* c);

// A child window of `parent` (the host's window) of `width` × `height` pixels with a GL
// context of its own, announced to toolkit hosts as an embedded client; not yet shown.
// Fails when `parent` is no window.
std::expected<Window*, std::string> create_window(Connection* c, unsigned long parent, uint32_t width,
                                                  uint32_t height);
void destroy_window(Window* w);
unsigned long window_id(const Window* w);
// The window was destroyed from outside (its parent went) or its connection broke; the calls
// below do nothing for it then.
bool window_lost(const Window* w);

void show(Window* w);
void hide(Window* w);
void resize(Window* w, uint32_t width, uint32_t height);
void set_cursor(Window* w, Cursor cursor);
bool make_current(Window* w);
void swap_buffers(Window* w);
// Swaps without waiting for the display's refresh, where GLX lets us: one thread draws all windows.
void disable_vsync(Window* w);
void release_current(Connection* c);

// Handles every pending event; input of each window goes to `input_of(window)` (null: ignore).
template <typename Lookup>
void pump_events(Connection* c, Lookup input_of);

// Internal: the event pump without templates.
using InputLookup = InputState* (*)(void* ctx, unsigned long window);
void pump_events_with(Connection* c, InputLookup lookup, void* ctx);

template <typename Lookup>
void pump_events(Connection* c, Lookup input_of) {
    pump_events_with(
        c, [](void* ctx, unsigned long window) { return (*static_cast<Lookup*>(ctx))(window); }, &input_of);
}

// The CLIPBOARD selection: owned through `w` for writing; reading asks the owner and waits for
// its answer for at most 200 ms.
void write_clipboard(Window* w, const std::string& text);
std::string read_clipboard(Window* w);

// The display scale the user set for the desktop's fonts (the X resource "Xft.dpi", 96 dots
// per inch being 1), read through a short connection of its own; none without a display or
// the resource. kMinScale…kMaxScale bounds it.
inline constexpr double kMinScale = 0.5, kMaxScale = 4.0;
std::optional<double> desktop_scale();
// The same from the text of the resource database (as xrdb leaves it on the screen).
std::optional<double> scale_of_resources(const char* resources);

// Windows, GL contexts and pointer shapes of the process not yet destroyed.
struct ResourceCounts {
    int connections = 0, windows = 0, gl_contexts = 0, cursors = 0;
};
ResourceCounts resource_counts();

}  // namespace qor::editor::x11
