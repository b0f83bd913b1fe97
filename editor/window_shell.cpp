#include "editor/window_shell.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <imgui.h>

#include "editor/editor_probe.h"
#include "editor/editor_ui.h"
#include "editor/gl_renderer.h"
#include "editor/open_url.h"
#include "editor/platform_x11.h"
#include "framework/boundary.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/log.h"
#include "plugin/presets.h"

namespace qor::editor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
// The largest window side a host may ask for, in pixels; more than the GPU and X take.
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
    std::optional<std::pair<uint32_t, uint32_t>> forced_size;  // physical, set by the host
    OpenWindow* window = nullptr;                               // the GUI thread's while open
    std::atomic<uint64_t> frames{0};
};

struct OpenWindow {
    Editor* editor = nullptr;
    x11::Window* x = nullptr;
    GlRenderer gl;
    EditorSession* session = nullptr;
    x11::InputState input;
    uint32_t width = 0, height = 0;  // physical pixels
    bool visible = false;
    Clock::time_point last_frame{};
};

std::atomic<int> g_toolkit_contexts{0};

// ---- The GUI thread ------------------------------------------------------------------------

struct GuiThread {
    std::mutex mutex;
    std::condition_variable done;
    std::deque<std::function<void()>> commands;
    int wake_fd = -1;
    std::thread thread;
    std::thread::id id;
    bool stop = false;
    x11::Connection* connection = nullptr;
    std::string error;
    std::vector<OpenWindow*> windows;  // GUI thread only
    int users = 0;                     // under g_gui_mutex
};

std::mutex g_gui_mutex;
GuiThread* g_gui = nullptr;

void wake(GuiThread& g) {
    uint64_t one = 1;
    (void)!write(g.wake_fd, &one, sizeof one);
}

// Runs `fn` on the GUI thread and waits for it.
void run_sync(GuiThread& g, const std::function<void()>& fn) {
    if (std::this_thread::get_id() == g.id) {
        fn();
        return;
    }
    bool finished = false;
    {
        std::lock_guard lock(g.mutex);
        g.commands.push_back([&] {
            fn();
            std::lock_guard inner(g.mutex);
            finished = true;
            g.done.notify_all();
        });
    }
    wake(g);
    std::unique_lock lock(g.mutex);
    g.done.wait(lock, [&] { return finished; });
}

void draw(OpenWindow& w, std::vector<uint8_t>* capture);

void gui_loop(GuiThread& g) {
    for (;;) {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(g.mutex);
            now.swap(g.commands);
        }
        for (auto& fn : now) fn();
        {
            std::lock_guard lock(g.mutex);
            if (g.stop && g.commands.empty()) break;
        }
        x11::pump_events(g.connection, [&g](unsigned long id) -> x11::InputState* {
            for (OpenWindow* w : g.windows)
                if (x11::window_id(w->x) == id) return &w->input;
            return nullptr;
        });
        auto next = Clock::now() + kFramePeriod;
        for (OpenWindow* w : g.windows) {
            // A lost window (the host destroyed its window first) stays closed until the host
            // destroys the editor.
            if (!w->visible || x11::window_lost(w->x)) continue;
            if (Clock::now() - w->last_frame >= kFramePeriod - std::chrono::milliseconds(1)) draw(*w, nullptr);
            next = std::min(next, w->last_frame + kFramePeriod);
        }
        reap_finished_openers();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // A broken connection stays readable for ever; only commands matter then.
        const int x_fd = x11::connection_lost(g.connection) ? -1 : x11::connection_fd(g.connection);
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {g.wake_fd, POLLIN, 0}};
        poll(fds, 2, int(std::clamp<long long>(wait, 0, 17)));
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(g.wake_fd, &count, sizeof count);
        }
    }
}

// The GUI thread for one more window; null with the reason when there is no X display.
GuiThread* acquire_gui(std::string& error) {
    std::lock_guard lock(g_gui_mutex);
    if (!g_gui) {
        auto* g = new GuiThread;
        g->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        auto opened = x11::open_connection();
        if (!opened || g->wake_fd < 0) {
            error = opened ? "cannot create the wake-up event" : opened.error();
            if (opened) x11::close_connection(*opened);
            if (g->wake_fd >= 0) close(g->wake_fd);
            delete g;
            return nullptr;
        }
        // The connection is opened here but used only by the GUI thread from now on.
        g->connection = *opened;
        g->thread = std::thread([g] {
            gui_loop(*g);
        });
        g->id = g->thread.get_id();
        g_gui = g;
    }
    g_gui->users++;
    return g_gui;
}

void release_gui() {
    std::lock_guard lock(g_gui_mutex);
    if (!g_gui || --g_gui->users > 0) return;
    GuiThread* g = g_gui;
    {
        std::lock_guard inner(g->mutex);
        g->stop = true;
    }
    wake(*g);
    g->thread.join();
    x11::close_connection(g->connection);
    close(g->wake_fd);
    delete g;
    g_gui = nullptr;
}

// ---- Frames --------------------------------------------------------------------------------

void log_text(const Editor& e, clap_log_severity severity, const std::string& text) {
    log_message(*e.shell, severity, text.c_str());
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
    w.width = pw;
    w.height = ph;
    x11::resize(w.x, pw, ph);
}

void draw(OpenWindow& w, std::vector<uint8_t>* capture) {
    Editor& e = *w.editor;
    if (!x11::make_current(w.x)) return;
    const Clock::time_point now = Clock::now();
    const float scale = float(e.scale);
    FrameInput in;
    in.width = w.width / scale;
    in.height = w.height / scale;
    in.scale = scale;
    in.seconds = w.last_frame == Clock::time_point{} ? 1.f / 60
                                                      : std::chrono::duration<float>(now - w.last_frame).count();
    w.last_frame = now;
    x11::InputState& s = w.input;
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
    x11::swap_buffers(w.x);
    x11::set_cursor(w.x, out.cursor);
    e.frames++;
    if (out.size_request) handle_size_request(w, *out.size_request);
    if (out.open_url) {
        if (auto opened = open_url(*out.open_url); !opened) log_text(e, CLAP_LOG_ERROR, "Open error: " + opened.error());
    }
}

// ---- Windows -------------------------------------------------------------------------------

std::pair<uint32_t, uint32_t> physical_size(const Editor& e) {
    if (e.forced_size) return *e.forced_size;
    zelmor::EditorSize logical = zelmor::offered_editor_size(zelmor::editor_size(*e.binding.size));
    return {uint32_t(std::lround(logical.width * e.scale)), uint32_t(std::lround(logical.height * e.scale))};
}

bool open_window(Editor& e, unsigned long parent) {
    std::string error;
    GuiThread* g = acquire_gui(error);
    if (!g) {
        log_text(e, CLAP_LOG_ERROR, "editor: " + error);
        return false;
    }
    bool ok = false;
    run_sync(*g, [&] {
        auto [width, height] = physical_size(e);
        auto made = x11::create_window(g->connection, parent, width, height);
        if (!made) {
            error = made.error();
            return;
        }
        auto* w = new OpenWindow;
        w->editor = &e;
        w->x = *made;
        w->width = width;
        w->height = height;
        x11::make_current(w->x);
        x11::disable_vsync(w->x);
        Clipboard clipboard{[w] { return x11::read_clipboard(w->x); },
                            [w](const std::string& text) { x11::write_clipboard(w->x, text); }};
        w->session = open_session(e.ui, w->gl, std::move(clipboard));
        g_toolkit_contexts++;
        w->gl.attach(context_of(*w->session));
        x11::release_current(g->connection);
        g->windows.push_back(w);
        e.window = w;
        ok = true;
    });
    if (!ok) {
        log_text(e, CLAP_LOG_ERROR, "editor: " + error);
        release_gui();
    }
    return ok;
}

void close_window(Editor& e) {
    if (!e.window) return;
    GuiThread* g = g_gui;
    run_sync(*g, [&] {
        OpenWindow* w = e.window;
        // Without its own context (the window is lost) none may stay current: the renderer
        // would free another window's textures.
        if (!x11::make_current(w->x)) x11::release_current(g->connection);
        w->gl.detach();
        close_session(e.ui, w->session);
        g_toolkit_contexts--;
        x11::release_current(g->connection);
        x11::destroy_window(w->x);
        std::erase(g->windows, w);
        delete w;
        e.window = nullptr;
    });
    release_gui();
}

// Runs `fn` where the editor's window state lives: on the GUI thread while a window is open.
void on_gui(Editor& e, const std::function<void()>& fn) {
    if (e.window && g_gui) {
        run_sync(*g_gui, fn);
    } else {
        fn();
    }
}

// ---- clap.gui ------------------------------------------------------------------------------

Editor* editor_of(const clap_plugin_t* plugin) {
    return static_cast<Editor*>(extension_data(shell_of_plugin(plugin), CLAP_EXT_GUI));
}

bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) noexcept {
    return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0 && !is_floating;
}

bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) noexcept {
    if (api) *api = CLAP_WINDOW_API_X11;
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
        // Until the host says otherwise, the desktop's own scale setting.
        e->scale = x11::desktop_scale().value_or(1.0);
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
    if (!e || !e->created || !(scale >= x11::kMinScale && scale <= x11::kMaxScale)) return false;
    on_gui(*e, [&] { e->scale = scale; });
    return true;
}

bool CLAP_ABI gui_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created || !width || !height) return false;
    on_gui(*e, [&] {
        std::tie(*width, *height) = e->window ? std::pair{e->window->width, e->window->height} : physical_size(*e);
    });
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
    on_gui(*e, [&] {
        if (physical_size(*e) == std::pair{width, height}) {
            e->forced_size.reset();
        } else {
            e->forced_size = std::pair{width, height};
        }
        if (e->window) {
            e->window->width = width;
            e->window->height = height;
            x11::resize(e->window->x, width, height);
        }
    });
    return true;
}

bool CLAP_ABI gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) noexcept {
    return allocation_guard(false, [&]() -> bool {
        Editor* e = editor_of(plugin);
        if (!e || !e->created || !window || !window->api || std::strcmp(window->api, CLAP_WINDOW_API_X11) != 0)
            return false;
        close_window(*e);
        return open_window(*e, window->x11);
    });
}

bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) noexcept { return false; }
void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) noexcept {}

bool CLAP_ABI gui_show(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->window) return false;
    on_gui(*e, [&] {
        x11::show(e->window->x);
        e->window->visible = true;
    });
    return true;
}

bool CLAP_ABI gui_hide(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->window) return false;
    on_gui(*e, [&] {
        x11::hide(e->window->x);
        e->window->visible = false;
    });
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
    if (!e || !e->window) return false;
    bool drawn = false;
    std::vector<uint8_t> shot;
    uint32_t w = 0, h = 0;
    run_sync(*g_gui, [&] {
        if (x11::window_lost(e->window->x)) return;
        draw(*e->window, &shot);
        w = e->window->width;
        h = e->window->height;
        drawn = true;
    });
    if (!drawn) return false;
    if (width) *width = w;
    if (height) *height = h;
    if (pixels && !shot.empty() && capacity >= shot.size()) std::memcpy(pixels, shot.data(), shot.size());
    return true;
}

void CLAP_ABI probe_resources(const clap_plugin_t*, qor_editor_resources_t* out) noexcept {
    if (!out) return;
    x11::ResourceCounts x = x11::resource_counts();
    *out = {x.connections, x.windows, x.gl_contexts, x.cursors, live_gl_textures(), g_toolkit_contexts.load()};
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
