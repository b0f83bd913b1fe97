// The host's window as this build's window system names it: the "clap.gui" API, the VST3
// platform type of an editor view, and the clap_window record for a native parent handle.
// A VST3 view passes what IPlugView::attached gives it (an HWND on Windows, an X window id
// on Linux) straight to clap.gui set_parent through native_window().
#pragma once

#include <cstdint>
#include <cstring>

#include "framework/clap/ext/gui.h"

namespace qor {

#ifdef _WIN32
inline constexpr const char* kNativeWindowApi = CLAP_WINDOW_API_WIN32;
inline constexpr const char* kNativeVst3PlatformType = "HWND";
#else
inline constexpr const char* kNativeWindowApi = CLAP_WINDOW_API_X11;
inline constexpr const char* kNativeVst3PlatformType = "X11EmbedWindowID";
#endif

// Whether `type` is this system's VST3 platform type for an editor view (null: no).
inline bool is_native_vst3_platform_type(const char* type) {
    return type && std::strcmp(type, kNativeVst3PlatformType) == 0;
}

// The clap.gui parent for the host's native window `parent`.
inline clap_window_t native_window(void* parent) {
    clap_window_t window{};
    window.api = kNativeWindowApi;
#ifdef _WIN32
    window.win32 = parent;
#else
    window.x11 = clap_xwnd(reinterpret_cast<uintptr_t>(parent));
#endif
    return window;
}

}  // namespace qor
