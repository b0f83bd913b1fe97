// The editor's windows on X11: children of the host's window, served by the GUI thread
// (see editor/window_shell.h).
#include "editor/window_system.h"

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
// 60 frames a second, rounded up to a whole microsecond: 1,000,000 / 60 = 16,666.7.
constexpr auto kFramePeriod = std::chrono::microseconds(16667);

}  // namespace

// Made and deleted only in commands on the GUI thread. gui_loop hands out the address of input for
// events, so the object must stay put while it is listed in GuiThread::windows.
struct OpenWindow {
    Editor* editor = nullptr;
    x11::Window* x = nullptr;
    GlRenderer gl;
    EditorSession* session = nullptr;
    InputState input;
    uint32_t width = 0, height = 0;  // physical pixels
    bool visible = false;
    Clock::time_point last_frame{};
};

namespace {

// Atomic because the GUI thread changes it while window_resources reads it directly on its
// caller's thread.
std::atomic<int> g_toolkit_contexts{0};

// ---- The GUI thread ------------------------------------------------------------------------

struct GuiThread {
    // Guards commands, stop and the finished flag of each waiting run_sync call.
    std::mutex mutex;
    std::condition_variable done;
    std::deque<std::function<void()>> commands;
    // An eventfd that gui_loop polls beside the X connection, so that a new command ends its sleep
    // early.
    int wake_fd = -1;
    std::thread thread;
    std::thread::id id;
    bool stop = false;
    x11::Connection* connection = nullptr;
    std::string error;
    std::vector<OpenWindow*> windows;  // GUI thread only
    int users = 0;                     // under g_gui_mutex
};

// Guards g_gui and its user count. It stays held while the thread starts or is joined, so two GUI
// threads never exist at once.
std::mutex g_gui_mutex;
GuiThread* g_gui = nullptr;

void wake(GuiThread& g) {
    uint64_t one = 1;
    (void)!write(g.wake_fd, &one, sizeof one);
}

// Runs `fn` on the GUI thread and waits for it.
void run_sync(GuiThread& g, const std::function<void()>& fn) {
    // A call already on the GUI thread runs in place; queued, it would wait for the very loop it
    // is blocking.
    if (std::this_thread::get_id() == g.id) {
        fn();
        return;
    }
    bool finished = false;
    {
        std::lock_guard lock(g.mutex);
        // Capturing by reference is sound because this call does not return before finished is
        // set.
        g.commands.push_back([&] {
            fn();
            std::lock_guard inner(g.mutex);
            finished = true;
            g.done.notify_all();
        });
    }
    wake(g);
    // The condition is tested before sleeping, so a command that is already done is not missed. It
    // also sorts out wake-ups meant for other callers, since done is shared.
    std::unique_lock lock(g.mutex);
    g.done.wait(lock, [&] { return finished; });
}

void draw(OpenWindow& w, std::vector<uint8_t>* capture);

void gui_loop(GuiThread& g) {
    for (;;) {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(g.mutex);
            // The commands are taken out first and run unlocked: each one locks the mutex itself
            // to report that it is finished.
            now.swap(g.commands);
        }
        for (auto& fn : now) fn();
        {
            std::lock_guard lock(g.mutex);
            // Stopping waits for an empty queue, as a command left behind would keep its caller
            // waiting for ever.
            if (g.stop && g.commands.empty()) break;
        }
        x11::pump_events(g.connection, [&g](unsigned long id) -> InputState* {
            for (OpenWindow* w : g.windows)
                if (x11::window_id(w->x) == id) return &w->input;
            return nullptr;
        });
        auto next = Clock::now() + kFramePeriod;
        for (OpenWindow* w : g.windows) {
            // A lost window (the host destroyed its window first) stays closed until the host
            // destroys the editor.
            if (!w->visible || x11::window_lost(w->x)) continue;
            // The wait below is cut to whole milliseconds, so the loop can wake slightly early.
            // With 16.667 ms left it sleeps 16 ms, and the 1 ms of slack (due from 15.667 ms) lets
            // the frame be drawn then instead of after another short turn.
            if (Clock::now() - w->last_frame >= kFramePeriod - std::chrono::milliseconds(1)) draw(*w, nullptr);
            // Read after draw, which has moved last_frame on to the frame just drawn.
            next = std::min(next, w->last_frame + kFramePeriod);
        }
        reap_finished_openers();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // A broken connection stays readable for ever; only commands matter then.
        const int x_fd = x11::connection_lost(g.connection) ? -1 : x11::connection_fd(g.connection);
        // poll skips an entry whose descriptor is negative, so -1 leaves only the wake-up event.
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {g.wake_fd, POLLIN, 0}};
        // An overdue frame gives a negative wait, which poll would take as no time limit; the
        // clamp makes it 0.
        poll(fds, 2, int(std::clamp<long long>(wait, 0, 17)));
        // Reading resets the counter, so several wake-ups merge into one; unread, it would make
        // every later poll return at once. The commands themselves are fetched at the top of the
        // loop.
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
        // Either of the two can fail alone, so only what was really opened is closed again.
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
        // Set before this function returns, and so before the first command that compares against
        // it can be queued.
        g->id = g->thread.get_id();
        g_gui = g;
    }
    g_gui->users++;
    return g_gui;
}

// Gives back one use. With two windows open, the first close takes users from 2 to 1 and returns;
// the second reaches 0 and ends the thread. It must not run on the GUI thread, which cannot join
// itself.
void release_gui() {
    std::lock_guard lock(g_gui_mutex);
    if (!g_gui || --g_gui->users > 0) return;
    GuiThread* g = g_gui;
    {
        std::lock_guard inner(g->mutex);
        g->stop = true;
    }
    wake(*g);
    // The loop uses the connection and wake_fd until it ends, so both are closed only after the
    // join.
    g->thread.join();
    x11::close_connection(g->connection);
    close(g->wake_fd);
    delete g;
    g_gui = nullptr;
}

// ---- Frames --------------------------------------------------------------------------------

void draw(OpenWindow& w, std::vector<uint8_t>* capture) {
    Editor& e = *w.editor;
    if (!x11::make_current(w.x)) return;
    FrameInput in = take_frame_input(w.input, {w.width, w.height}, e.scale, w.last_frame);
    FrameOutput out = run_frame(*w.session, e.ui, e.binding, in);
    w.gl.render(out.draw_data, w.width, w.height);
    // Read before the swap, after which OpenGL leaves the back buffer's contents undefined.
    if (capture) *capture = w.gl.read_pixels(w.width, w.height);
    x11::swap_buffers(w.x);
    x11::set_cursor(w.x, out.cursor);
    finish_frame(e, w, out);
}

}  // namespace

// ---- Windows -------------------------------------------------------------------------------

const char* const kWindowApi = CLAP_WINDOW_API_X11;
const double kMinWindowScale = x11::kMinScale, kMaxWindowScale = x11::kMaxScale;

// Until the host says otherwise, the desktop's own scale setting.
double default_window_scale() { return x11::desktop_scale().value_or(1.0); }

bool open_window(Editor& e, const clap_window_t& parent_window) {
    const unsigned long parent = parent_window.x11;
    std::string error;
    GuiThread* g = acquire_gui(error);
    if (!g) {
        log_text(e, CLAP_LOG_ERROR, "editor: " + error);
        return false;
    }
    bool ok = false;
    // The host's thread waits here while the GUI thread builds the window, so the locals captured
    // by reference stay alive.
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
        // One thread serves all the windows, so a swap that waited for the display would delay the
        // others and the commands; gui_loop does the pacing.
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
        // No window was made to hold the use taken above, so it is returned here.
        release_gui();
    }
    return ok;
}

void close_window(Editor& e) {
    if (!e.window) return;
    // The open window still counts as a user, which keeps g_gui alive until release_gui below.
    GuiThread* g = g_gui;
    run_sync(*g, [&] {
        OpenWindow* w = e.window;
        // Without its own context (the window is lost) none may stay current: the renderer
        // would free another window's textures.
        if (!x11::make_current(w->x)) x11::release_current(g->connection);
        // Renderer and session go while the context still exists, then the window, and w leaves
        // the list before it is deleted because gui_loop walks that list.
        w->gl.detach();
        close_session(e.ui, w->session);
        g_toolkit_contexts--;
        x11::release_current(g->connection);
        x11::destroy_window(w->x);
        std::erase(g->windows, w);
        delete w;
        e.window = nullptr;
    });
    // Outside the command, since this may join the thread that ran it.
    release_gui();
}

// On the GUI thread while a window is open.
void run_on_window_thread(Editor& e, const std::function<void()>& fn) {
    // Without a window the GUI thread does not touch this editor, so the caller can run fn itself.
    if (e.window && g_gui) {
        run_sync(*g_gui, fn);
    } else {
        fn();
    }
}

std::pair<uint32_t, uint32_t> window_size(const OpenWindow& w) { return {w.width, w.height}; }

void resize_window(OpenWindow& w, uint32_t width, uint32_t height) {
    w.width = width;
    w.height = height;
    x11::resize(w.x, width, height);
}

void set_window_visible(OpenWindow& w, bool visible) {
    if (visible) {
        x11::show(w.x);
    } else {
        x11::hide(w.x);
    }
    w.visible = visible;
}

// Draws a hidden window too: visible only governs the timed frames in gui_loop.
bool capture_frame(OpenWindow& w, std::vector<uint8_t>& pixels) {
    if (x11::window_lost(w.x)) return false;
    draw(w, &pixels);
    return true;
}

qor_editor_resources_t window_resources() {
    x11::ResourceCounts x = x11::resource_counts();
    return {x.connections, x.windows, x.gl_contexts, x.cursors, live_gl_textures(), g_toolkit_contexts.load()};
}

}  // namespace qor::editor
