// The bridge's per-process view of the proxy entry: created by the first GetPluginFactory,
// it initialises the proxy with the module's own path, collects the factories the proxy
// offers and the plug-ins to present, and calls proxy deinit once when the process ends.
#pragma once

#include <string>
#include <vector>

#include "framework/clap/core.h"
#include "framework/clap/vst3_info.h"

namespace qor::bridge {

struct Library {
    std::string module_path;
    bool initialised = false;  // proxy init was called and returned true
    const clap_plugin_factory_t* plugin_factory = nullptr;
    const clap_plugin_factory_as_vst3_t* vst3_info = nullptr;  // layout "/0"; null for "/1" or none
    const void* vst3_info_v1 = nullptr;                        // offered but not read
    const void* other_factories[5] = {};  // auv2 draft, auv2 legacy, aax, ara, preset discovery
    std::vector<const clap_plugin_descriptor_t*> plugins;  // CLAP major version other than 0
    std::vector<uint32_t> plugin_index;                    // their index in the plug-in factory

    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// The process's library object, made on the first call.
Library& library();

}  // namespace qor::bridge
