// The editor's window shell on Windows: "clap.gui" for the "win32" API and our editor probe.
//
// Threads. The editor's window is a child of the host's window made on the thread that calls
// clap.gui, the host's UI thread, and its frames come from a timer of that window, which the
// host's own message loop delivers. A child window made on another thread would join the two
// threads' input queues (the parent's thread then waits on ours for every input message, and a
// busy or stuck editor thread would stall the host); with one thread, nothing waits for anything.
// A timer message comes only when the queue has nothing more urgent, so the host's input always
// goes first, and a frame never overlaps another (the toolkit keeps its current context in one
// variable of the module).
#include "editor/window_shell.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include <windows.h>

#include <imgui.h>

#include "editor/editor_probe.h"
#include "editor/editor_ui.h"
#include "editor/gl_renderer.h"
#include "editor/open_url.h"
#include "editor/platform_win32.h"
#include "framework/boundary.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/log.h"
#include "plugin/presets.h"

namespace qor::editor {
namespace {

using Clock = std::chrono::steady_clock;
// The largest window side a host may ask for, in pixels; more than the GPU and Windows take.
constexpr uint32_t kMaxWindowSide = 16384;

struct OpenWindow;

// One per plug-in instance; exists from offer_editor to the instance's destruction.
struct Editor {
    const clap_plugin_t* plugin = nullptr;
    PluginShell* shell = nullptr;
    EditorBinding binding;
    const clap_host_gui_t* host_gui = nullptr;
    bool created = false;
    EditorUiState ui;
    double scale = 1;
    bool host_scale = false;                                    // the host set the scale
    std::optional<std::pair<uint32_t, uint32_t>> forced_size;  // physical, set by the host
    OpenWindow* window = nullptr;
    std::atomic<uint64_t> frames{0};
};

struct OpenWindow {
    Editor* editor = nullptr;
    win32::Window* w = nullptr;
    GlRenderer gl;
    EditorSession* session = nullptr;
    uint32_t width = 0, height = 0;  // physical pixels
    bool visible = false;
    Clock::time_point last_frame{};
};

std::atomic<int> g_toolkit_contexts{0};

void log_text(const Editor& e, clap_log_severity severity, const std::string& text) {
    log_message(*e.shell, severity, text.c_str());
}

// ---- Frames --------------------------------------------------------------------------------

void resize_window(OpenWindow& w, uint32_t width, uint32_t height) {
    w.width = width;
    w.height = height;
    win32::resize(w.w, width, height);
}

void handle_size_request(OpenWindow& w, zelmor::EditorSize logical) {
    Editor& e = *w.editor;
    const uint32_t pw = uint32_t(std::lround(logical.width * e.scale));
    const uint32_t ph = uint32_t(std::lround(logical.height * e.scale));
    const clap_host_t* host = host_of(*e.shell);
    if (!e.host_gui || !e.host_gui->request_resize || !e.host_gui->request_resize(host, pw, ph)) return;
    const zelmor::EditorSize before = zelmor::editor_size(*e.binding.size);
    zelmor::set_editor_size(*e.binding.size, logical);
    if (before.width != logical.width || before.height != logical.height) mark_state_changed(*e.shell);
    e.forced_size.reset();
    resize_window(w, pw, ph);
}

// Draws one frame; true when it did. The web address is opened after the frame, so that the
// system's handler (which may run a message loop of its own) never finds a frame half done.
bool draw(OpenWindow& w, std::vector<uint8_t>* capture) {
    Editor& e = *w.editor;
    if (!win32::begin_frame(w.w)) return false;
    const Clock::time_point now = Clock::now();
    const float scale = float(e.scale);
    FrameInput in;
    in.width = w.width / scale;
    in.height = w.height / scale;
    in.scale = scale;
    in.seconds = w.last_frame == Clock::time_point{} ? 1.f / 60
                                                      : std::chrono::duration<float>(now - w.last_frame).count();
    w.last_frame = now;
    win32::InputState& s = win32::input_of(w.w);
    if (s.pointer_inside) in.pointer = Vec2{s.x / scale, s.y / scale};
    for (size_t b = 0; b < 3; ++b) in.buttons[b] = s.buttons[b] || s.pressed[b];
    in.wheel = s.wheel;
    in.shift = s.shift;
    in.ctrl = s.ctrl;
    in.alt = s.alt;
    in.super = s.super;
    in.keys = s.keys;
    in.text = std::move(s.text);
    s.text.clear();
    s.pressed = {};
    s.wheel = 0;

    FrameOutput out = run_frame(*w.session, e.ui, e.binding, in);
    w.gl.render(out.draw_data, w.width, w.height);
    if (capture) *capture = w.gl.read_pixels(w.width, w.height);
    win32::swap_buffers(w.w);
    win32::end_frame(w.w);
    win32::set_cursor(w.w, out.cursor);
    e.frames++;
    if (out.size_request) handle_size_request(w, *out.size_request);
    if (out.open_url) {
        if (auto opened = open_url(*out.open_url); !opened) log_text(e, CLAP_LOG_ERROR, "Open error: " + opened.error());
    }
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
    handle_size_request(w, zelmor::editor_size(*e.binding.size));
}

// ---- Windows -------------------------------------------------------------------------------

std::pair<uint32_t, uint32_t> physical_size(const Editor& e) {
    if (e.forced_size) return *e.forced_size;
    zelmor::EditorSize logical = zelmor::offered_editor_size(zelmor::editor_size(*e.binding.size));
    return {uint32_t(std::lround(logical.width * e.scale)), uint32_t(std::lround(logical.height * e.scale))};
}

bool open_window(Editor& e, void* parent) {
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

// ---- clap.gui ------------------------------------------------------------------------------

Editor* editor_of(const clap_plugin_t* plugin) {
    return static_cast<Editor*>(extension_data(shell_of_plugin(plugin), CLAP_EXT_GUI));
}

bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) noexcept {
    return api && std::strcmp(api, CLAP_WINDOW_API_WIN32) == 0 && !is_floating;
}

bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) noexcept {
    if (api) *api = CLAP_WINDOW_API_WIN32;
    if (is_floating) *is_floating = false;
    return true;
}

bool CLAP_ABI gui_create(const clap_plugin_t* plugin, const char* api, bool is_floating) noexcept {
    return allocation_guard(false, [&]() -> bool {
        Editor* e = editor_of(plugin);
        if (!e || e->created || !gui_is_api_supported(plugin, api, is_floating)) return false;
        const clap_host_t* host = host_of(*e->shell);
        e->host_gui = host && host->get_extension
                          ? static_cast<const clap_host_gui_t*>(host->get_extension(host, CLAP_EXT_GUI))
                          : nullptr;
        e->ui = make_ui_state(e->binding);
        e->forced_size.reset();
        // Until the host says otherwise, the scale of the primary screen; the parent's own
        // replaces it when the window opens.
        e->scale = win32::scale_of_window(GetDesktopWindow()).value_or(1.0);
        e->host_scale = false;
        e->created = true;
        return true;
    });
}

void CLAP_ABI gui_destroy(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created) return;
    close_window(*e);
    e->ui = EditorUiState{};
    e->created = false;
}

bool CLAP_ABI gui_set_scale(const clap_plugin_t* plugin, double scale) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created || !(scale >= win32::kMinScale && scale <= win32::kMaxScale)) return false;
    e->scale = scale;
    e->host_scale = true;
    return true;
}

bool CLAP_ABI gui_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created || !width || !height) return false;
    std::tie(*width, *height) = e->window ? std::pair{e->window->width, e->window->height} : physical_size(*e);
    return true;
}

bool CLAP_ABI gui_can_resize(const clap_plugin_t*) noexcept { return false; }
bool CLAP_ABI gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t*) noexcept { return false; }
bool CLAP_ABI gui_adjust_size(const clap_plugin_t*, uint32_t*, uint32_t*) noexcept { return false; }

// A size the host insists on: the faceplate keeps its proportions inside it; the stored size
// (the scale setting) stays as it is.
bool CLAP_ABI gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created || width == 0 || height == 0 || width > kMaxWindowSide || height > kMaxWindowSide)
        return false;
    if (physical_size(*e) == std::pair{width, height}) {
        e->forced_size.reset();
    } else {
        e->forced_size = std::pair{width, height};
    }
    if (e->window) resize_window(*e->window, width, height);
    return true;
}

bool CLAP_ABI gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) noexcept {
    return allocation_guard(false, [&]() -> bool {
        Editor* e = editor_of(plugin);
        if (!e || !e->created || !window || !window->api || std::strcmp(window->api, CLAP_WINDOW_API_WIN32) != 0)
            return false;
        close_window(*e);
        return open_window(*e, window->win32);
    });
}

bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) noexcept { return false; }
void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) noexcept {}

bool CLAP_ABI gui_show(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->window) return false;
    win32::show(e->window->w);
    e->window->visible = true;
    return true;
}

bool CLAP_ABI gui_hide(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->window) return false;
    win32::hide(e->window->w);
    e->window->visible = false;
    return true;
}

const clap_plugin_gui_t kGui = {gui_is_api_supported, gui_get_preferred_api, gui_create,   gui_destroy,
                                gui_set_scale,        gui_get_size,          gui_can_resize, gui_get_resize_hints,
                                gui_adjust_size,      gui_set_size,          gui_set_parent, gui_set_transient,
                                gui_suggest_title,    gui_show,              gui_hide};

// ---- Probe ---------------------------------------------------------------------------------

uint64_t CLAP_ABI probe_frames(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    return e ? e->frames.load() : 0;
}

bool CLAP_ABI probe_capture(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height, uint8_t* pixels,
                            size_t capacity) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->window || win32::window_lost(e->window->w)) return false;
    std::vector<uint8_t> shot;
    if (!draw(*e->window, &shot)) return false;
    if (width) *width = e->window->width;
    if (height) *height = e->window->height;
    if (pixels && !shot.empty() && capacity >= shot.size()) std::memcpy(pixels, shot.data(), shot.size());
    return true;
}

void CLAP_ABI probe_resources(const clap_plugin_t*, qor_editor_resources_t* out) noexcept {
    if (!out) return;
    win32::ResourceCounts c = win32::resource_counts();
    *out = {0, c.windows, c.gl_contexts, 0, live_gl_textures(), g_toolkit_contexts.load()};
}

const qor_editor_probe_t kProbe = {probe_frames, probe_capture, probe_resources};

void release_editor(void* data) {
    auto* e = static_cast<Editor*>(data);
    close_window(*e);
    delete e;
}

}  // namespace

void offer_editor(const clap_plugin_t* plugin, EditorBinding binding) {
    auto* e = new Editor;
    PluginShell& shell = *binding.shell;
    e->plugin = plugin;
    e->shell = &shell;
    e->binding = std::move(binding);
    add_extension(shell, {CLAP_EXT_GUI, &kGui, e, release_editor});
    add_extension(shell, {QOR_EXT_EDITOR_PROBE, &kProbe, nullptr, nullptr});
}

}  // namespace qor::editor
