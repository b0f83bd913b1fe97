#include "editor/platform_x11.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace qor::editor::x11 {
namespace {

std::atomic<int> g_connections{0}, g_windows{0}, g_contexts{0}, g_cursors{0};

// The flag of an embedded client's _XEMBED_INFO that asks the embedder to show it.
constexpr long kXEmbedMapped = 1;

}  // namespace

struct Connection {
    Display* display = nullptr;
    Atom clipboard = None, utf8 = None, targets = None, property = None, xembed_info = None;
    std::string clipboard_text;  // what we offer while we own the selection
    unsigned long clipboard_owner = 0;
    std::vector<Window*> windows;  // for the error handler, which runs on the connection's thread
    bool lost = false;             // the server connection broke
};

struct Window {
    Connection* connection = nullptr;
    ::Window id = 0, parent = 0;
    Colormap colormap = 0;
    GLXContext context = nullptr;
    ::Cursor hand = 0, beam = 0;
    Cursor shown = Cursor::Arrow;
    bool lost = false;
};

// ---- X errors ------------------------------------------------------------------------------
//
// Xlib has one error handler and one I/O error handler per process, and its default ones end
// the process. While a connection of ours is open, ours sit on top: errors on our displays are
// noted and go no further, everything else goes to the handler that was there before ours.
// When our last connection closes, the earlier handlers come back, unless someone (the host)
// has put a handler over ours meanwhile: then ours stays in that chain and only passes on.

namespace {

constexpr int kMaxConnections = 8;
// GLX's own error numbers, counted from the extension's first error.
constexpr int kGlxBadDrawable = 2, kGlxBadWindow = 12;
std::atomic<Connection*> g_ours[kMaxConnections];

std::mutex g_handler_mutex;
int g_handler_users = 0;  // under g_handler_mutex
// What ours passes on to, and what was in place before ours ever was (for an error that comes
// back to ours through a handler that was put over it).
std::atomic<XErrorHandler> g_next_error{nullptr}, g_below_error{nullptr};
std::atomic<XIOErrorHandler> g_next_io{nullptr}, g_below_io{nullptr};
thread_local bool t_passing_on = false;

Connection* ours(Display* d) {
    for (auto& slot : g_ours)
        if (Connection* c = slot.load(std::memory_order_acquire); c && c->display == d) return c;
    return nullptr;
}

int glx_error_base(Display* d) {
    int error_base = 0, event_base = 0;
    return glXQueryExtension(d, &error_base, &event_base) ? error_base : -1;
}
std::atomic<int> g_glx_error_base{-1};  // set before the first window; read by the handler

int on_x_error(Display* d, XErrorEvent* e) {
    if (Connection* c = ours(d)) {
        // A request on a window that no longer exists: the host destroyed its window (and ours
        // with it) before telling us.
        const int glx = g_glx_error_base.load(std::memory_order_relaxed);
        const bool no_window = e->error_code == BadWindow || e->error_code == BadDrawable ||
                               (glx >= 0 && (e->error_code == glx + kGlxBadDrawable || e->error_code == glx + kGlxBadWindow));
        if (no_window)
            for (Window* w : c->windows)
                if (w->id == e->resourceid || w->parent == e->resourceid) w->lost = true;
        return 0;
    }
    XErrorHandler next = (t_passing_on ? g_below_error : g_next_error).load();
    t_passing_on = true;
    int result = next ? next(d, e) : 0;
    t_passing_on = false;
    return result;
}

int on_io_error(Display* d) {
    if (Connection* c = ours(d)) {
        c->lost = true;
        return 0;
    }
    XIOErrorHandler next = (t_passing_on ? g_below_io : g_next_io).load();
    t_passing_on = true;
    int result = next ? next(d) : 0;
    t_passing_on = false;
    return result;
}

// Xlib ends the process after the I/O error handler returns unless the display has an exit
// handler; with ours it marks the connection dead and lets its calls return.
void on_io_exit(Display*, void* connection) { static_cast<Connection*>(connection)->lost = true; }

template <typename Handler>
void put_on_top(Handler (*set)(Handler), Handler mine, std::atomic<Handler>& next, std::atomic<Handler>& below,
                bool first) {
    Handler before = set(mine);
    if (before == mine) return;  // ours was still on top
    if (first) below = before;
    next = before;
}

template <typename Handler>
void step_down(Handler (*set)(Handler), Handler mine, std::atomic<Handler>& next, std::atomic<Handler>& below) {
    Handler top = set(next.load());
    if (top == mine) {
        // Whatever ours passed on to is on top again; should that be a handler that was put
        // over ours, ours is still in its chain and from now on passes on to what was first.
        next = below.load();
    } else {
        set(top);  // not ours to take away
    }
}

bool g_ever_installed = false;  // under g_handler_mutex

bool adopt(Connection* c) {
    std::lock_guard lock(g_handler_mutex);
    auto free_slot = std::find_if(std::begin(g_ours), std::end(g_ours), [](auto& s) { return !s.load(); });
    if (free_slot == std::end(g_ours)) return false;
    if (g_handler_users++ == 0) {
        put_on_top<XErrorHandler>(XSetErrorHandler, on_x_error, g_next_error, g_below_error, !g_ever_installed);
        put_on_top<XIOErrorHandler>(XSetIOErrorHandler, on_io_error, g_next_io, g_below_io, !g_ever_installed);
        g_ever_installed = true;
    }
    free_slot->store(c, std::memory_order_release);
    XSetIOErrorExitHandler(c->display, on_io_exit, c);
    return true;
}

void let_go(Connection* c) {
    std::lock_guard lock(g_handler_mutex);
    for (auto& slot : g_ours)
        if (slot.load() == c) slot.store(nullptr);
    if (--g_handler_users == 0) {
        step_down<XErrorHandler>(XSetErrorHandler, on_x_error, g_next_error, g_below_error);
        step_down<XIOErrorHandler>(XSetIOErrorHandler, on_io_error, g_next_io, g_below_io);
    }
}

// XOpenDisplay with our handlers in place from the first request on.
Connection* connect() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    auto* c = new Connection;
    c->display = d;
    if (!adopt(c)) {
        XCloseDisplay(d);
        delete c;
        return nullptr;
    }
    return c;
}

void disconnect(Connection* c) {
    if (c->lost) {
        // Xlib can wait for ever in XCloseDisplay after an I/O error: only the socket is
        // released, the display's memory stays behind.
        close(ConnectionNumber(c->display));
    } else {
        XSync(c->display, False);  // errors of the last requests still reach our handler
        XCloseDisplay(c->display);
    }
    let_go(c);
    delete c;
}

// Whether `window` is mapped together with all its ancestors; false when it is gone.
bool viewable(Display* d, ::Window window) {
    XWindowAttributes a;
    return XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
}

void set_xembed_flags(Window* w, long flags) {
    const long info[2] = {0, flags};  // protocol version 0
    Connection* c = w->connection;
    XChangeProperty(c->display, w->id, c->xembed_info, c->xembed_info, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
}

// Whether calls for `w` should still reach the server.
bool usable(const Window* w) { return !w->lost && !w->connection->lost; }

}  // namespace

std::expected<Connection*, std::string> open_connection() {
    Connection* c = connect();
    if (!c) return std::unexpected("cannot open the X display");
    Display* d = c->display;
    c->clipboard = XInternAtom(d, "CLIPBOARD", False);
    c->utf8 = XInternAtom(d, "UTF8_STRING", False);
    c->targets = XInternAtom(d, "TARGETS", False);
    c->property = XInternAtom(d, "QOR_EDITOR_CLIPBOARD", False);
    c->xembed_info = XInternAtom(d, "_XEMBED_INFO", False);
    g_glx_error_base = glx_error_base(d);
    g_connections++;
    return c;
}

void close_connection(Connection* c) {
    if (!c) return;
    disconnect(c);
    g_connections--;
}

bool connection_lost(const Connection* c) { return c->lost; }
int connection_fd(const Connection* c) { return ConnectionNumber(c->display); }
unsigned long root_window(const Connection* c) { return DefaultRootWindow(c->display); }

std::expected<Window*, std::string> create_window(Connection* c, unsigned long parent, uint32_t width,
                                                  uint32_t height) {
    Display* d = c->display;
    if (c->lost) return std::unexpected("the X connection is broken");
    XWindowAttributes parent_attributes;
    if (!XGetWindowAttributes(d, parent, &parent_attributes))
        return std::unexpected("the host's window " + std::to_string(parent) + " does not exist");
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    XVisualInfo* visual = glXChooseVisual(d, XScreenNumberOfScreen(parent_attributes.screen), attributes);
    if (!visual) return std::unexpected("no double-buffered RGB visual with OpenGL");
    auto* w = new Window;
    w->connection = c;
    w->parent = parent;
    c->windows.push_back(w);
    w->colormap = XCreateColormap(d, parent, visual->visual, AllocNone);
    XSetWindowAttributes wa{};
    wa.colormap = w->colormap;
    wa.background_pixel = 0;
    wa.border_pixel = 0;
    wa.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                    KeyReleaseMask | EnterWindowMask | LeaveWindowMask | StructureNotifyMask | FocusChangeMask;
    w->id = XCreateWindow(d, parent, 0, 0, std::max(width, 1u), std::max(height, 1u), 0, visual->depth, InputOutput,
                          visual->visual, CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &wa);
    g_windows++;
    w->context = glXCreateContext(d, visual, nullptr, True);
    XFree(visual);
    if (!w->context) {
        destroy_window(w);
        return std::unexpected("cannot create an OpenGL context");
    }
    g_contexts++;
    w->hand = XCreateFontCursor(d, XC_hand2);
    w->beam = XCreateFontCursor(d, XC_xterm);
    g_cursors += 2;
    set_xembed_flags(w, kXEmbedMapped);
    XSync(d, False);
    if (!usable(w)) {  // the parent went while we were at it
        destroy_window(w);
        return std::unexpected("the host's window went away");
    }
    return w;
}

void destroy_window(Window* w) {
    if (!w) return;
    Display* d = w->connection->display;
    if (w->connection->lost) {  // nothing reaches the server any more: only our books
        g_contexts -= w->context != nullptr;
        g_cursors -= (w->hand != 0) + (w->beam != 0);
        std::erase(w->connection->windows, w);
        g_windows--;
        delete w;
        return;
    }
    if (w->context) {
        if (glXGetCurrentContext() == w->context) glXMakeCurrent(d, None, nullptr);
        glXDestroyContext(d, w->context);
        g_contexts--;
    }
    if (w->hand) XFreeCursor(d, w->hand), g_cursors--;
    if (w->beam) XFreeCursor(d, w->beam), g_cursors--;
    if (w->connection->clipboard_owner == w->id) w->connection->clipboard_owner = 0;
    // A lost window is gone from the server already; asking again only makes an error.
    if (!w->lost) XDestroyWindow(d, w->id);
    XFreeColormap(d, w->colormap);
    XSync(d, False);
    std::erase(w->connection->windows, w);
    g_windows--;
    delete w;
}

unsigned long window_id(const Window* w) { return w->id; }
bool window_lost(const Window* w) { return !usable(w); }

void show(Window* w) {
    if (!usable(w)) return;
    set_xembed_flags(w, kXEmbedMapped);
    XMapRaised(w->connection->display, w->id);
    XFlush(w->connection->display);
}

void hide(Window* w) {
    if (!usable(w)) return;
    set_xembed_flags(w, 0);
    XUnmapWindow(w->connection->display, w->id);
    XFlush(w->connection->display);
}

void resize(Window* w, uint32_t width, uint32_t height) {
    if (!usable(w)) return;
    XResizeWindow(w->connection->display, w->id, std::max(width, 1u), std::max(height, 1u));
    XFlush(w->connection->display);
}

void set_cursor(Window* w, Cursor cursor) {
    if (cursor == w->shown || !usable(w)) return;
    w->shown = cursor;
    Display* d = w->connection->display;
    if (cursor == Cursor::Arrow) {
        XUndefineCursor(d, w->id);
    } else {
        XDefineCursor(d, w->id, cursor == Cursor::Hand ? w->hand : w->beam);
    }
    XFlush(d);
}

bool make_current(Window* w) {
    return usable(w) && glXMakeCurrent(w->connection->display, w->id, w->context);
}
void swap_buffers(Window* w) {
    if (usable(w)) glXSwapBuffers(w->connection->display, w->id);
}
void disable_vsync(Window* w) {
    using SwapIntervalMesa = int (*)(unsigned int);
    Display* d = w->connection->display;
    const char* extensions = glXQueryExtensionsString(d, DefaultScreen(d));
    if (!extensions || !std::strstr(extensions, "GLX_MESA_swap_control")) return;
    if (auto fn = reinterpret_cast<SwapIntervalMesa>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalMESA"))))
        fn(0);
}

void release_current(Connection* c) {
    glXMakeCurrent(c->display, None, nullptr);
}

namespace {

void set_modifiers(InputState& in, unsigned int state) {
    in.shift = state & ShiftMask;
    in.ctrl = state & ControlMask;
    in.alt = state & Mod1Mask;
    in.super = state & Mod4Mask;
}

std::optional<Key> key_of(KeySym sym) {
    switch (sym) {
        case XK_Tab: case XK_ISO_Left_Tab: return Key::Tab;
        case XK_Left: case XK_KP_Left: return Key::Left;
        case XK_Right: case XK_KP_Right: return Key::Right;
        case XK_Up: case XK_KP_Up: return Key::Up;
        case XK_Down: case XK_KP_Down: return Key::Down;
        case XK_Page_Up: return Key::PageUp;
        case XK_Page_Down: return Key::PageDown;
        case XK_Home: case XK_KP_Home: return Key::Home;
        case XK_End: case XK_KP_End: return Key::End;
        case XK_Insert: return Key::Insert;
        case XK_Delete: case XK_KP_Delete: return Key::Delete;
        case XK_BackSpace: return Key::Backspace;
        case XK_space: return Key::Space;
        case XK_Return: case XK_KP_Enter: return Key::Enter;
        case XK_Escape: return Key::Escape;
        case XK_a: case XK_A: return Key::A;
        case XK_c: case XK_C: return Key::C;
        case XK_v: case XK_V: return Key::V;
        case XK_x: case XK_X: return Key::X;
        case XK_y: case XK_Y: return Key::Y;
        case XK_z: case XK_Z: return Key::Z;
        default: return std::nullopt;
    }
}

void append_latin1(std::string& out, unsigned char c) {
    if (c < 0x80) {
        out += char(c);
    } else {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    }
}

void answer_selection_request(Connection* c, const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    if (c->clipboard_owner && r.selection == c->clipboard) {
        Atom property = r.property != None ? r.property : r.target;
        if (r.target == c->targets) {
            Atom offered[] = {c->targets, c->utf8, XA_STRING};
            XChangeProperty(c->display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 3);
            reply.property = property;
        } else if (r.target == c->utf8 || r.target == XA_STRING) {
            XChangeProperty(c->display, r.requestor, property, r.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(c->clipboard_text.data()),
                            int(c->clipboard_text.size()));
            reply.property = property;
        }
    }
    XSendEvent(c->display, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
}

}  // namespace

void pump_events_with(Connection* c, InputLookup lookup, void* ctx) {
    Display* d = c->display;
    while (!c->lost && XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == DestroyNotify) {
            for (Window* w : c->windows)
                if (w->id == e.xdestroywindow.window) w->lost = true;
            continue;
        }
        if (e.type == SelectionRequest) {
            answer_selection_request(c, e.xselectionrequest);
            continue;
        }
        if (e.type == SelectionClear) {
            if (e.xselectionclear.selection == c->clipboard) c->clipboard_owner = 0;
            continue;
        }
        InputState* in = lookup(ctx, e.xany.window);
        if (!in) continue;
        switch (e.type) {
            case MotionNotify:
                in->pointer_inside = true;
                in->x = float(e.xmotion.x);
                in->y = float(e.xmotion.y);
                set_modifiers(*in, e.xmotion.state);
                break;
            case EnterNotify:
                in->pointer_inside = true;
                in->x = float(e.xcrossing.x);
                in->y = float(e.xcrossing.y);
                break;
            case LeaveNotify:
                if (e.xcrossing.mode == NotifyNormal) in->pointer_inside = false;
                break;
            case ButtonPress:
            case ButtonRelease: {
                const bool down = e.type == ButtonPress;
                in->x = float(e.xbutton.x);
                in->y = float(e.xbutton.y);
                set_modifiers(*in, e.xbutton.state);
                const unsigned b = e.xbutton.button;
                if (down && (b == 4 || b == 5)) in->wheel += b == 4 ? 1.f : -1.f;
                // X numbers the buttons left 1, middle 2, right 3.
                const int index = b == 1 ? 0 : b == 3 ? 1 : b == 2 ? 2 : -1;
                if (index >= 0) {
                    in->buttons[size_t(index)] = down;
                    if (down) in->pressed[size_t(index)] = true;
                }
                // A child window gets the keyboard only when it asks for it, and the server
                // refuses the focus for a window that is not shown (the host may have hidden
                // it since the click).
                if (down && viewable(d, e.xbutton.window))
                    XSetInputFocus(d, e.xbutton.window, RevertToParent, CurrentTime);
                break;
            }
            case KeyPress:
            case KeyRelease: {
                const bool down = e.type == KeyPress;
                char buf[16];
                KeySym sym = 0;
                int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
                set_modifiers(*in, e.xkey.state);
                if (sym == XK_Shift_L || sym == XK_Shift_R) in->shift = down;
                if (sym == XK_Control_L || sym == XK_Control_R) in->ctrl = down;
                if (sym == XK_Alt_L || sym == XK_Alt_R) in->alt = down;
                if (sym == XK_Super_L || sym == XK_Super_R) in->super = down;
                if (auto key = key_of(sym)) in->keys[size_t(*key)] = down;
                if (down && !in->ctrl && !in->super)
                    for (int i = 0; i < n; ++i) {
                        auto ch = static_cast<unsigned char>(buf[i]);
                        if (ch >= 0x20 && ch != 0x7F) append_latin1(in->text, ch);
                    }
                break;
            }
            default: break;
        }
    }
}

void write_clipboard(Window* w, const std::string& text) {
    if (!usable(w)) return;
    Connection* c = w->connection;
    c->clipboard_text = text;
    XSetSelectionOwner(c->display, c->clipboard, w->id, CurrentTime);
    c->clipboard_owner = XGetSelectionOwner(c->display, c->clipboard) == w->id ? w->id : 0;
    XFlush(c->display);
}

std::string read_clipboard(Window* w) {
    Connection* c = w->connection;
    Display* d = c->display;
    if (c->clipboard_owner) return c->clipboard_text;
    if (!usable(w)) return {};
    if (XGetSelectionOwner(d, c->clipboard) == None) return {};
    XConvertSelection(d, c->clipboard, c->utf8, c->property, w->id, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    XEvent e;
    for (;;) {
        if (XCheckTypedWindowEvent(d, w->id, SelectionNotify, &e)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, int(left.count()));
        XEventsQueued(d, QueuedAfterReading);
    }
    if (e.xselection.property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(d, w->id, c->property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (format == 8) text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return text;
}

std::optional<double> scale_of_resources(const char* resources) {
    if (!resources) return std::nullopt;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    if (!db) return std::nullopt;
    std::optional<double> scale;
    char* type = nullptr;
    XrmValue value{};
    if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr && value.size > 0) {
        const std::string text(value.addr, strnlen(value.addr, value.size));
        char* end = nullptr;
        const double dpi = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && std::isfinite(dpi) && dpi > 0) scale = std::clamp(dpi / 96, kMinScale, kMaxScale);
    }
    XrmDestroyDatabase(db);
    return scale;
}

std::optional<double> desktop_scale() {
    Connection* c = connect();
    if (!c) return std::nullopt;
    std::optional<double> scale = scale_of_resources(XResourceManagerString(c->display));
    disconnect(c);
    return scale;
}

ResourceCounts resource_counts() {
    return {g_connections.load(), g_windows.load(), g_contexts.load(), g_cursors.load()};
}

}  // namespace qor::editor::x11
