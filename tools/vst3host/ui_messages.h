// The host's UI-thread message loop, one turn: Windows dispatches the thread's pending window
// messages (among them the timers plug-ins set there); Linux has none (its plug-ins use the
// host's run loop). One platform file implements it per system.
#pragma once

namespace qor::vst3host {

void dispatch_ui_messages();

}  // namespace qor::vst3host
