// The proxy entry of the outer module: the variant loader's, over the embedded
// processor-level builds of the plug-in.
#include "loader/proxy_entry.h"
#include "loader/vst3/proxy.h"

namespace qor::bridge {

const clap_plugin_entry_t& proxy_entry() { return loader::proxy_entry; }

}  // namespace qor::bridge
