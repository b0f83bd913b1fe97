// A timer of the system's own on the calling (UI) thread, for a host that offers the bridge
// no run loop: Windows hosts turn none, and their message loop runs the thread's timers. One
// platform file implements it (ui_timer_win32.cpp: SetTimer; ui_timer_posix.cpp: none, the
// host's run loop serves there).
#pragma once

#include <cstdint>

#include "framework/vst3/view.h"

namespace qor::bridge {

using UiTimer = std::uintptr_t;  // 0: none

// Calls handler->onTimer() about every `milliseconds` on this thread from its message loop;
// 0 when the system offers no such timer.
UiTimer start_ui_timer(vst3::ITimerHandler* handler, std::uint32_t milliseconds);
// Stops it; nothing for 0. Call on the thread that started it.
void stop_ui_timer(UiTimer timer);

}  // namespace qor::bridge
