// The proxy plug-in entry the bridge is bound to. Each module that carries the bridge links
// exactly one file defining it; the bridge reaches the plug-in only through this entry.
#pragma once

#include "framework/clap/core.h"

namespace qor::bridge {

const clap_plugin_entry_t& proxy_entry();

}  // namespace qor::bridge
