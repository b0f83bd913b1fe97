/*
 * Puts an OpenGL child window inside a host's window and turns its Windows messages into input
 * state and timed frame callbacks. The window procedure finds its Window through the handle's user
 * data and writes to the same InputState that input_of hands out. The timer calls the frame
 * callback; drawing goes between begin_frame and end_frame, which borrow the thread's GL context
 * and put the earlier one back. The host can destroy the native window first, so the Window object
 * outlives it, marked as lost, until destroy_window frees it.
 */
#include "editor/platform_win32.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include <windows.h>
#include <windowsx.h>

namespace qor::editor::win32 {
namespace {

std::atomic<int> g_windows{0}, g_contexts{0};

constexpr UINT_PTR kFrameTimer = 1;
// About 60 frames a second; when frames take long (a software renderer, many editors), ticks
// are left out, so that a window's frames take at most about a third of the host's UI thread.
constexpr UINT kFramePeriodMs = 16;
constexpr int kFrameShare = 3;
// The cap takes effect once a frame lasts longer than 50 ms; beyond that the pause no longer grows
// and frames take more than their third.
constexpr auto kLongestFramePause = std::chrono::milliseconds(100);
// Sent to a child window after its parent's DPI changed (Windows 10 1703 and later).
constexpr UINT kDpiChangedAfterParent = 0x02E3;

// The module this code is linked into: the window class is registered for it, so that several
// copies of the module in one process never share a class (nor unload one another's).
HINSTANCE this_module() {
    HMODULE module = nullptr;
    // The address of this very function identifies the module, and the unchanged reference count
    // means that there is no handle to free afterwards.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&this_module), &module);
    return module;
}

}  // namespace

// Made by create_window and freed only by destroy_window. The handle and device context can become
// null earlier, when the native window goes with its parent, so functions check usable before they
// touch them.
struct Window {
    HWND hwnd = nullptr;
    HDC dc = nullptr;
    HGLRC context = nullptr;
    WindowEvents events;
    InputState input;
    Cursor shown = Cursor::Arrow;
    bool tracking_leave = false;
    // Set at WM_DESTROY, when the handle is still there but about to go; hwnd itself becomes null
    // only at WM_NCDESTROY.
    bool lost = false;
    bool in_frame = false;
    std::chrono::steady_clock::time_point next_frame{};  // ticks before it are left out
    // The thread's context before begin_frame, put back by end_frame.
    HDC previous_dc = nullptr;
    HGLRC previous_context = nullptr;
};

namespace {

// ---- The window class ----------------------------------------------------------------------

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// One class per module, registered with the first window and removed with the last; windows
// are made and destroyed on the host's UI thread only, so the count needs no lock beyond this.
std::atomic<int> g_class_users{0};
wchar_t g_class_name[64] = {};

bool acquire_class() {
    // The old count decides: the first user registers the class, later ones share it. A failed
    // registration takes its own count back, so the next attempt registers again.
    if (g_class_users++ > 0) return true;
    HINSTANCE module = this_module();
    // The module's load address makes the name differ between copies of the module loaded in one
    // process.
    swprintf(g_class_name, std::size(g_class_name), L"QorEditorWindow_%p", static_cast<void*>(module));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Its own device context: the GL pixel format stays with it for the window's life.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = module;
    wc.hCursor = nullptr;  // set on WM_SETCURSOR
    wc.lpszClassName = g_class_name;
    if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) return true;
    g_class_users--;
    return false;
}

// Call it after the window is destroyed, because Windows refuses to unregister a class that still
// has windows.
void release_class() {
    if (--g_class_users == 0) UnregisterClassW(g_class_name, this_module());
}

// Null until create_window has stored the pointer, and again after WM_NCDESTROY; window_proc
// leaves messages outside that span to the default handling.
Window* window_of(HWND hwnd) { return reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

void set_modifiers(InputState& in) {
    in.shift = GetKeyState(VK_SHIFT) < 0;
    in.ctrl = GetKeyState(VK_CONTROL) < 0;
    in.alt = GetKeyState(VK_MENU) < 0;
    in.super = GetKeyState(VK_LWIN) < 0 || GetKeyState(VK_RWIN) < 0;
}

std::optional<Key> key_of(WPARAM vk) {
    switch (vk) {
        case VK_TAB: return Key::Tab;
        case VK_LEFT: return Key::Left;
        case VK_RIGHT: return Key::Right;
        case VK_UP: return Key::Up;
        case VK_DOWN: return Key::Down;
        case VK_PRIOR: return Key::PageUp;
        case VK_NEXT: return Key::PageDown;
        case VK_HOME: return Key::Home;
        case VK_END: return Key::End;
        case VK_INSERT: return Key::Insert;
        case VK_DELETE: return Key::Delete;
        case VK_BACK: return Key::Backspace;
        case VK_SPACE: return Key::Space;
        case VK_RETURN: return Key::Enter;
        case VK_ESCAPE: return Key::Escape;
        case 'A': return Key::A;
        case 'C': return Key::C;
        case 'V': return Key::V;
        case 'X': return Key::X;
        case 'Y': return Key::Y;
        case 'Z': return Key::Z;
        default: return std::nullopt;
    }
}

// Code points take one to four bytes, six bits in each continuation byte. U+20AC falls in the
// third range: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// WM_CHAR brings UTF-16 units; a pair of surrogates makes one character.
void add_char(Window& w, WPARAM unit, wchar_t& pending_high) {
    const auto u = uint32_t(unit & 0xFFFF);
    if (u >= 0xD800 && u < 0xDC00) {
        pending_high = wchar_t(u);
        return;
    }
    uint32_t code = u;
    if (u >= 0xDC00 && u < 0xE000) {
        // A low surrogate without a high one before it is dropped.
        if (!pending_high) return;
        // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        code = 0x10000 + ((uint32_t(pending_high) - 0xD800) << 10) + (u - 0xDC00);
    }
    pending_high = 0;
    // Control characters (Backspace, Enter, Ctrl+letter) arrive as keys.
    if (code < 0x20 || code == 0x7F) return;
    if (w.input.ctrl && !w.input.alt) return;  // AltGr sets both and types text
    append_utf8(w.input.text, code);
}

// The index is 0 for left, 1 for right and 2 for middle. A release leaves the pressed flag set, so
// a click that begins and ends between two frames can still be seen.
void button(Window& w, HWND hwnd, int index, bool down, LPARAM lparam) {
    w.input.x = float(GET_X_LPARAM(lparam));
    w.input.y = float(GET_Y_LPARAM(lparam));
    set_modifiers(w.input);
    w.input.buttons[size_t(index)] = down;
    if (down) {
        w.input.pressed[size_t(index)] = true;
        // The keyboard comes to the editor with a click, and a drag outside the window keeps
        // coming here until the button goes up.
        SetFocus(hwnd);
        SetCapture(hwnd);
    } else if (!w.input.buttons[0] && !w.input.buttons[1] && !w.input.buttons[2]) {
        // The capture is kept until the last of the three buttons is up, so letting go of one does
        // not cut short a drag with another.
        ReleaseCapture();
    }
}

// The system's shared cursors (never destroyed); the IDC_ names are resource numbers.
HCURSOR cursor_handle(Cursor c) {
    const auto system_cursor = [](LPSTR id) { return LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(id)); };
    switch (c) {
        case Cursor::Hand: return system_cursor(IDC_HAND);
        case Cursor::TextBeam: return system_cursor(IDC_IBEAM);
        case Cursor::Arrow: break;
    }
    return system_cursor(IDC_ARROW);
}

// The two halves of a surrogate pair come in separate WM_CHAR messages, so the first has to be
// kept between calls.
thread_local wchar_t t_high_surrogate = 0;

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    Window* w = window_of(hwnd);
    if (!w) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
        case WM_TIMER:
            // A message loop run while a frame is being drawn can deliver another tick; in_frame
            // keeps that tick from starting a frame inside the frame.
            if (wparam == kFrameTimer && !w->in_frame && w->events.frame) {
                const auto start = std::chrono::steady_clock::now();
                if (start < w->next_frame) return 0;
                w->events.frame(w->events.context);
                // The window may be gone now (the host destroyed it from inside the frame).
                if (window_of(hwnd) != w) return 0;
                const auto end = std::chrono::steady_clock::now();
                // The pause is twice the time the frame took: after a 10 ms frame ticks are
                // skipped for 20 ms, so frames take 10 of every 30 ms. A 60 ms frame would ask for
                // 120 ms and gets 100.
                w->next_frame = end + std::min<std::chrono::steady_clock::duration>((end - start) * (kFrameShare - 1),
                                                                                    kLongestFramePause);
            }
            return 0;
        case WM_PAINT: {
            // Frames come from the timer; the next one repaints.
            PAINTSTRUCT ps;
            // The empty paint marks the area as valid; without it Windows would keep sending
            // WM_PAINT.
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        // Claims that the background is erased, so Windows does not paint over the last frame
        // before the next one comes.
        case WM_ERASEBKGND: return 1;
        case WM_MOUSEMOVE:
            // Windows reports leaving once per request, so tracking is asked for again on the
            // first move after each WM_MOUSELEAVE. If the request fails, the flag stays false and
            // the next move retries.
            if (!w->tracking_leave) {
                TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
                w->tracking_leave = TrackMouseEvent(&track);
            }
            w->input.pointer_inside = true;
            w->input.x = float(GET_X_LPARAM(lparam));
            w->input.y = float(GET_Y_LPARAM(lparam));
            set_modifiers(w->input);
            return 0;
        case WM_MOUSELEAVE:
            w->tracking_leave = false;
            w->input.pointer_inside = false;
            return 0;
        case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: button(*w, hwnd, 0, true, lparam); return 0;
        case WM_LBUTTONUP: button(*w, hwnd, 0, false, lparam); return 0;
        case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: button(*w, hwnd, 1, true, lparam); return 0;
        case WM_RBUTTONUP: button(*w, hwnd, 1, false, lparam); return 0;
        case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: button(*w, hwnd, 2, true, lparam); return 0;
        case WM_MBUTTONUP: button(*w, hwnd, 2, false, lparam); return 0;
        case WM_CAPTURECHANGED:
            // When another window takes the capture, the button releases may go there; clearing
            // the state here keeps a drag from sticking. Our own SetCapture on a window that
            // already holds it must not clear anything.
            if (reinterpret_cast<HWND>(lparam) != hwnd) w->input.buttons = {};
            return 0;
        case WM_MOUSEWHEEL:
            // One full notch adds 1 and finer wheels add fractions: a delta of 30 out of 120 adds
            // 0.25. Adding keeps turns that arrive between two reads.
            w->input.wheel += float(GET_WHEEL_DELTA_WPARAM(wparam)) / WHEEL_DELTA;
            return 0;
        case WM_KEYDOWN: case WM_SYSKEYDOWN: case WM_KEYUP: case WM_SYSKEYUP: {
            const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
            set_modifiers(w->input);
            if (auto key = key_of(wparam)) w->input.keys[size_t(*key)] = down;
            // Alt combinations stay with the host (its menus).
            if (message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) break;
            return 0;
        }
        case WM_CHAR:
            add_char(*w, wparam, t_high_surrogate);
            return 0;
        case WM_KILLFOCUS:
            // After the focus is lost, key releases go to another window, so keys still held would
            // otherwise seem to be down for good.
            w->input.keys = {};
            w->input.shift = w->input.ctrl = w->input.alt = w->input.super = false;
            return 0;
        case WM_GETDLGCODE:
            // Inside a host's dialog, Tab, the arrows and Enter are the editor's.
            return DLGC_WANTALLKEYS | DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_WANTTAB;
        case WM_MOUSEACTIVATE:
            return MA_ACTIVATE;
        case WM_SETCURSOR:
            if (LOWORD(lparam) == HTCLIENT) {
                SetCursor(cursor_handle(w->shown));
                return TRUE;
            }
            break;
        case kDpiChangedAfterParent:
            if (w->events.dpi_changed) w->events.dpi_changed(w->events.context, window_scale(w));
            return 0;
        case WM_DESTROY:
            // With its parent, or by us: from here on nothing reaches the window.
            KillTimer(hwnd, kFrameTimer);
            // Lets go of the context while its device context still exists. The context itself is
            // deleted later, by destroy_window.
            if (wglGetCurrentContext() == w->context) wglMakeCurrent(nullptr, nullptr);
            w->lost = true;
            return 0;
        case WM_NCDESTROY:
            // Later messages for this handle no longer find the Window, and the timer case uses
            // the same sign to see that it must not touch the object after the callback.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            w->hwnd = nullptr;
            w->dc = nullptr;
            break;
        default: break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool usable(const Window* w) { return !w->lost && w->hwnd; }

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using SwapIntervalFn = BOOL(WINAPI*)(int);

// Windows 10 1607 and later; older systems have only the screen's DPI.
GetDpiForWindowFn get_dpi_for_window() {
    // Looked up once by name, since a direct import would keep the module from loading on systems
    // without the function.
    static const auto fn = reinterpret_cast<GetDpiForWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    return fn;
}

// Tries the window's own DPI, then the screen's, and falls back to 96, so the result is never 0.
unsigned dpi_of(HWND hwnd) {
    if (auto fn = get_dpi_for_window()) {
        if (UINT dpi = fn(hwnd)) return dpi;
    }
    HDC dc = GetDC(hwnd);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc) ReleaseDC(hwnd, dc);
    return dpi > 0 ? unsigned(dpi) : 96;
}

// The first conversion call only measures and the second one fills the string. The explicit length
// means that no terminating zero is counted. Text that cannot be converted gives an empty string.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* wide, size_t length) {
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, int(length), text.data(), n, nullptr, nullptr);
    return text;
}

// Reads the thread's last error, so call it before any cleanup that could overwrite the code;
// create_window therefore builds its message before it calls destroy_window.
std::string error_text(const char* what) { return std::string(what) + " (error " + std::to_string(GetLastError()) + ")"; }

}  // namespace

std::expected<Window*, std::string> create_window(void* parent, uint32_t width, uint32_t height,
                                                  WindowEvents events) {
    HWND parent_hwnd = static_cast<HWND>(parent);
    if (!parent_hwnd || !IsWindow(parent_hwnd)) return std::unexpected("the host's window is no window");
    if (!acquire_class()) return std::unexpected(error_text("cannot register the editor's window class"));
    auto* w = new Window;
    w->events = events;
    w->hwnd = CreateWindowExW(0, g_class_name, L"ZEL-MOR", WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0,
                              int(std::max(width, 1u)), int(std::max(height, 1u)), parent_hwnd, nullptr,
                              this_module(), nullptr);
    if (!w->hwnd) {
        const std::string error = error_text("cannot create the editor's window");
        delete w;
        release_class();
        return std::unexpected(error);
    }
    // Failures up to here are undone by hand. From here on destroy_window undoes them, and it
    // subtracts from this count, so the count has to go up first.
    g_windows++;
    SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    w->dc = GetDC(w->hwnd);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cAlphaBits = 8;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = w->dc ? ChoosePixelFormat(w->dc, &pfd) : 0;
    if (!format || !SetPixelFormat(w->dc, format, &pfd)) {
        const std::string error = error_text("no double-buffered RGB pixel format with OpenGL");
        destroy_window(w);
        return std::unexpected(error);
    }
    w->context = wglCreateContext(w->dc);
    if (!w->context) {
        const std::string error = error_text("cannot create an OpenGL context");
        destroy_window(w);
        return std::unexpected(error);
    }
    g_contexts++;
    // Frames are drawn on the host's UI thread: a swap that waited for the display's refresh
    // would hold up the host's own messages.
    if (begin_frame(w)) {
        // The lookup needs a current context, hence the short frame around it; a driver without
        // the extension gives null and keeps its default interval.
        if (auto swap_interval = reinterpret_cast<SwapIntervalFn>(
                reinterpret_cast<void*>(wglGetProcAddress("wglSwapIntervalEXT"))))
            swap_interval(0);
        end_frame(w);
    }
    if (!SetTimer(w->hwnd, kFrameTimer, kFramePeriodMs, nullptr)) {
        const std::string error = error_text("cannot start the frame timer");
        destroy_window(w);
        return std::unexpected(error);
    }
    return w;
}

// Takes null, a window that create_window has only partly set up, and one whose native window is
// already gone.
void destroy_window(Window* w) {
    if (!w) return;
    if (w->context) {
        if (wglGetCurrentContext() == w->context) wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(w->context);
        g_contexts--;
    }
    // Cleared before DestroyWindow, which runs window_proc for WM_DESTROY before it returns; that
    // handler must not compare with a deleted context. For the same reason the object is freed
    // only afterwards.
    w->context = nullptr;
    if (w->hwnd) {
        if (GetCapture() == w->hwnd) ReleaseCapture();
        DestroyWindow(w->hwnd);  // also when lost: the handle is gone only after WM_NCDESTROY
    }
    g_windows--;
    delete w;
    release_class();
}

void* window_handle(const Window* w) { return w->hwnd; }
bool window_lost(const Window* w) { return !usable(w); }
InputState& input_of(Window* w) { return w->input; }

void show(Window* w) {
    // Shows the window without activating it, so the keyboard stays where it was.
    if (usable(w)) ShowWindow(w->hwnd, SW_SHOWNA);
}

void hide(Window* w) {
    if (!usable(w)) return;
    if (GetCapture() == w->hwnd) ReleaseCapture();
    ShowWindow(w->hwnd, SW_HIDE);
}

void resize(Window* w, uint32_t width, uint32_t height) {
    if (!usable(w)) return;
    SetWindowPos(w->hwnd, nullptr, 0, 0, int(std::max(width, 1u)), int(std::max(height, 1u)),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void set_cursor(Window* w, Cursor cursor) {
    if (cursor == w->shown || !usable(w)) return;
    w->shown = cursor;
    // Outside the window the pointer belongs to others; the remembered shape is then applied by
    // the next WM_SETCURSOR.
    if (w->input.pointer_inside) SetCursor(cursor_handle(cursor));
}

bool begin_frame(Window* w) {
    // A nested call would overwrite the saved context of the outer frame, so it is refused. After
    // a false return the caller must not draw, and end_frame would do nothing.
    if (!usable(w) || !w->context || w->in_frame) return false;
    w->previous_dc = wglGetCurrentDC();
    w->previous_context = wglGetCurrentContext();
    if (!wglMakeCurrent(w->dc, w->context)) return false;
    w->in_frame = true;
    return true;
}

void swap_buffers(Window* w) {
    if (usable(w) && w->in_frame) SwapBuffers(w->dc);
}

void end_frame(Window* w) {
    // Does not ask whether the window is still usable: even if it was lost during the frame, the
    // earlier context has to come back.
    if (!w->in_frame) return;
    w->in_frame = false;
    if (w->previous_context) {
        wglMakeCurrent(w->previous_dc, w->previous_context);
    } else {
        wglMakeCurrent(nullptr, nullptr);
    }
    w->previous_dc = nullptr;
    w->previous_context = nullptr;
}

void write_clipboard(Window* w, const std::string& text) {
    if (!usable(w) || !OpenClipboard(w->hwnd)) return;
    const std::wstring wide = widen(text.substr(0, kMaxClipboardText));
    // Emptying also makes this window the clipboard's owner, which SetClipboardData needs.
    EmptyClipboard();
    if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t))) {
        if (void* p = GlobalLock(memory)) {
            std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
            GlobalUnlock(memory);
            // The clipboard owns the memory once it takes it.
            if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
        } else {
            GlobalFree(memory);
        }
    }
    CloseClipboard();
}

std::string read_clipboard(Window* w) {
    if (!usable(w) || !IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(w->hwnd)) return {};
    std::string text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
            // Another program's text need not end where its memory does.
            const size_t room = GlobalSize(data) / sizeof(wchar_t);
            const size_t length = wcsnlen(wide, std::min(room, kMaxClipboardText));
            text = narrow(wide, length);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    // The limit is applied again because UTF-8 can be longer than the UTF-16 units counted above:
    // one unit such as U+20AC becomes three bytes.
    if (text.size() > kMaxClipboardText) text.resize(kMaxClipboardText);
    return text;
}

// 96 DPI is scale 1, so 144 gives 1.5 before the clamp to the allowed range.
double scale_of_dpi(unsigned dpi) { return std::clamp(double(dpi) / 96, kMinScale, kMaxScale); }

double window_scale(const Window* w) { return usable(w) ? scale_of_dpi(dpi_of(w->hwnd)) : 1.0; }

// Works for a window of any owner and tells an invalid handle by an empty result, where
// window_scale falls back to 1.
std::optional<double> scale_of_window(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    if (!hwnd || !IsWindow(hwnd)) return std::nullopt;
    return scale_of_dpi(dpi_of(hwnd));
}

ResourceCounts resource_counts() { return {g_windows.load(), g_contexts.load()}; }

}  // namespace qor::editor::win32
