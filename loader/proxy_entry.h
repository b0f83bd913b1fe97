// The outer module's proxy CLAP entry. On the first init it picks the best processor-level
// build of the plug-in, makes sure a digest-tested copy lies in the per-user cache, loads it
// and from then on forwards init, deinit and get-factory to that build's clap_entry.
//
// Bridges bind to this record directly (the VST3 module does not export it). All three calls
// are serialized by one process-wide mutex and belong to the host's main thread.
//   init(plugin_path): the outer module's own file path, handed unchanged to the loaded build;
//                      false when no build could be loaded or the build's init refused.
//   deinit():          forwarded once for each successful init, never more.
//   get_factory(id):   the loaded build's factory for `id`; null before a successful load.
#pragma once

#include "framework/clap/core.h"

namespace qor::loader {

// CLAP version 1.2.2.
extern const clap_plugin_entry_t proxy_entry;

}  // namespace qor::loader
