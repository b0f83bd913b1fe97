// The proxy entry of a module that carries the plug-in itself: init, deinit and get-factory
// reach the statically linked plug-in's own CLAP entry.
#include "loader/vst3/proxy.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace qor::bridge {

const clap_plugin_entry_t& proxy_entry() { return clap_entry; }

}  // namespace qor::bridge
