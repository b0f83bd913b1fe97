/*
 * Supplies an empty turn, so run_loop_turn can call it on each system.
 */
#include "tools/vst3host/ui_messages.h"

namespace qor::vst3host {

void dispatch_ui_messages() {}

}  // namespace qor::vst3host
