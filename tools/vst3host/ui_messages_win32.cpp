#include "tools/vst3host/ui_messages.h"

#include <windows.h>

namespace qor::vst3host {

void dispatch_ui_messages() {
    // A bounded turn: timers that are always due never keep it going.
    MSG message;
    for (int i = 0; i < 256 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace qor::vst3host
