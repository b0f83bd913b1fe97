#include "loader/vst3/ui_timer.h"

#include <windows.h>

#include <map>
#include <mutex>

namespace qor::bridge {
namespace {

// A thread timer names no window, so its callback finds its handler by the timer's id.
std::mutex g_mutex;
std::map<UINT_PTR, vst3::ITimerHandler*>& handlers() {
    static std::map<UINT_PTR, vst3::ITimerHandler*> map;
    return map;
}

void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD) {
    vst3::ITimerHandler* handler = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto it = handlers().find(id);
        if (it != handlers().end()) handler = it->second;
    }
    // Stopped timers are removed on this same thread, so a handler found here is alive.
    if (handler) handler->onTimer();
}

}  // namespace

UiTimer start_ui_timer(vst3::ITimerHandler* handler, std::uint32_t milliseconds) {
    if (!handler) return 0;
    const UINT_PTR id = SetTimer(nullptr, 0, milliseconds, on_timer);
    if (!id) return 0;
    std::lock_guard lock(g_mutex);
    handlers()[id] = handler;
    return id;
}

void stop_ui_timer(UiTimer timer) {
    if (!timer) return;
    KillTimer(nullptr, timer);
    std::lock_guard lock(g_mutex);
    handlers().erase(timer);
}

}  // namespace qor::bridge
