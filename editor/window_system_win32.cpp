// The editor's windows on Windows, for "clap.gui" with the "win32" API.
//
// Threads. The editor's window is a child of the host's window made on the thread that calls
// clap.gui, the host's UI thread, and its frames come from a timer of that window, which the
// host's own message loop delivers. A child window made on another thread would join the two
// threads' input queues (the parent's thread then waits on ours for every input message, and a
// busy or stuck editor thread would stall the host); with one thread, nothing waits for anything.
// A timer message comes only when the queue has nothing more urgent, so the host's input always
// goes first, and a frame never overlaps another (the toolkit keeps its current context in one
// variable of the module).
#include "editor/window_system.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include <windows.h>

#include <imgui.h>

#include "editor/editor_probe.h"
#include "editor/editor_ui.h"
#include "editor/gl_renderer.h"
#include "editor/platform_win32.h"
#include "framework/boundary.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/log.h"
#include "plugin/presets.h"

namespace qor::editor {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

struct OpenWindow {
    Editor* editor = nullptr;
    win32::Window* w = nullptr;
    GlRenderer gl;
    EditorSession* session = nullptr;
    uint32_t width = 0, height = 0;  // physical pixels
    bool visible = false;
    Clock::time_point last_frame{};
};

namespace {

std::atomic<int> g_toolkit_contexts{0};

// ---- Frames --------------------------------------------------------------------------------

// Draws one frame; true when it did. The web address is opened after the frame, so that the
// system's handler (which may run a message loop of its own) never finds a frame half done.
bool draw(OpenWindow& w, std::vector<uint8_t>* capture) {
    Editor& e = *w.editor;
    if (!win32::begin_frame(w.w)) return false;
    FrameInput in = take_frame_input(win32::input_of(w.w), {w.width, w.height}, e.scale, w.last_frame);
    FrameOutput out = run_frame(*w.session, e.ui, e.binding, in);
    w.gl.render(out.draw_data, w.width, w.height);
    if (capture) *capture = w.gl.read_pixels(w.width, w.height);
    win32::swap_buffers(w.w);
    win32::end_frame(w.w);
    win32::set_cursor(w.w, out.cursor);
    finish_frame(e, w, out);
    return true;
}

void on_frame_timer(void* context) {
    auto& w = *static_cast<OpenWindow*>(context);
    if (w.visible) draw(w, nullptr);
}

// The window moved to a monitor of another DPI: unless the host sets the scale, the editor
// follows the monitor and asks the host for the size that goes with it.
void on_dpi_changed(void* context, double scale) {
    auto& w = *static_cast<OpenWindow*>(context);
    Editor& e = *w.editor;
    if (e.host_scale || scale == e.scale) return;
    e.scale = scale;
    handle_size_request(e, w, zelmor::editor_size(*e.binding.size));
}

}  // namespace

const char* const kWindowApi = CLAP_WINDOW_API_WIN32;
const double kMinWindowScale = win32::kMinScale, kMaxWindowScale = win32::kMaxScale;

// Until the host says otherwise, the scale of the primary screen; the parent's own replaces it
// when the window opens.
double default_window_scale() { return win32::scale_of_window(GetDesktopWindow()).value_or(1.0); }

// ---- Windows -------------------------------------------------------------------------------

bool open_window(Editor& e, const clap_window_t& parent_window) {
    void* const parent = parent_window.win32;
    auto* w = new OpenWindow;
    w->editor = &e;
    if (!e.host_scale) e.scale = win32::scale_of_window(parent).value_or(1.0);
    auto [width, height] = physical_size(e);
    auto made = win32::create_window(parent, width, height, {w, on_frame_timer, on_dpi_changed});
    if (!made) {
        log_text(e, CLAP_LOG_ERROR, "editor: " + made.error());
        delete w;
        return false;
    }
    w->w = *made;
    w->width = width;
    w->height = height;
    if (!win32::begin_frame(w->w)) {
        log_text(e, CLAP_LOG_ERROR, "editor: cannot use the window's OpenGL context");
        win32::destroy_window(w->w);
        delete w;
        return false;
    }
    Clipboard clipboard{[w] { return win32::read_clipboard(w->w); },
                        [w](const std::string& text) { win32::write_clipboard(w->w, text); }};
    w->session = open_session(e.ui, w->gl, std::move(clipboard));
    g_toolkit_contexts++;
    w->gl.attach(context_of(*w->session));
    win32::end_frame(w->w);
    e.window = w;
    return true;
}

void close_window(Editor& e) {
    OpenWindow* w = e.window;
    if (!w) return;
    // A lost window has no context to make current: the renderer's calls then go nowhere, and
    // deleting the context frees its textures.
    const bool current = win32::begin_frame(w->w);
    w->gl.detach();
    close_session(e.ui, w->session);
    g_toolkit_contexts--;
    if (current) win32::end_frame(w->w);
    win32::destroy_window(w->w);
    delete w;
    e.window = nullptr;
}

// All on the host's UI thread, which calls clap.gui.
void run_on_window_thread(Editor&, const std::function<void()>& fn) { fn(); }

std::pair<uint32_t, uint32_t> window_size(const OpenWindow& w) { return {w.width, w.height}; }

void resize_window(OpenWindow& w, uint32_t width, uint32_t height) {
    w.width = width;
    w.height = height;
    win32::resize(w.w, width, height);
}

void set_window_visible(OpenWindow& w, bool visible) {
    if (visible) {
        win32::show(w.w);
    } else {
        win32::hide(w.w);
    }
    w.visible = visible;
}

bool capture_frame(OpenWindow& w, std::vector<uint8_t>& pixels) {
    if (win32::window_lost(w.w)) return false;
    return draw(w, &pixels);
}

qor_editor_resources_t window_resources() {
    win32::ResourceCounts c = win32::resource_counts();
    return {0, c.windows, c.gl_contexts, 0, live_gl_textures(), g_toolkit_contexts.load()};
}

}  // namespace qor::editor
