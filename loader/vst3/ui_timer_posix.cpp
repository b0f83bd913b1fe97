#include "loader/vst3/ui_timer.h"

namespace qor::bridge {

// Linux hosts offer their run loop; the bridge has no timer of its own there.
UiTimer start_ui_timer(vst3::ITimerHandler*, std::uint32_t) { return 0; }
void stop_ui_timer(UiTimer) {}

}  // namespace qor::bridge
