/*
 * Initialises the proxy once and gathers what the VST3 factory will present. The constructor
 * returns at the first missing piece and leaves the remaining members null or empty, so users must
 * test them. The vectors plugins and plugin_index grow together and share their positions.
 */
#include "loader/vst3/library.h"

#include "loader/vst3/module_path.h"
#include "loader/vst3/proxy.h"

namespace qor::bridge {

Library::Library() {
    module_path = own_module_path();
    const clap_plugin_entry_t& entry = proxy_entry();
    if (entry.clap_version.major == 0 || !entry.init) return;
    if (!entry.init(module_path.c_str())) return;
    initialised = true;
    if (!entry.get_factory) return;
    auto get = [&](const char* id) { return entry.get_factory(id); };

    plugin_factory = static_cast<const clap_plugin_factory_t*>(get(CLAP_PLUGIN_FACTORY_ID));
    vst3_info_v1 = get("clap.plugin-factory-info-as-vst3/1");
    if (!vst3_info_v1) vst3_info = static_cast<const clap_plugin_factory_as_vst3_t*>(get(CLAP_PLUGIN_FACTORY_INFO_VST3));
    other_factories[0] = get("clap.plugin-factory-info-as-auv2.draft0");
    other_factories[1] = get("clap.plugin-factory-info-as-auv2-legacy/0");
    other_factories[2] = get("clap.plugin-factory-info-as-aax/1");
    other_factories[3] = get("org.ara-audio.ara.factory/2");
    other_factories[4] = get("clap.preset-discovery-factory/2");
    if (!other_factories[4]) other_factories[4] = get("clap.preset-discovery-factory/draft-2");

    if (!plugin_factory || !plugin_factory->get_plugin_count || !plugin_factory->get_plugin_descriptor) return;
    const uint32_t count = plugin_factory->get_plugin_count(plugin_factory);
    // At most 1024 descriptors are looked at. Skipped ones make the two numberings differ: if
    // factory index 0 is unusable, index 1 becomes plugins[0] and plugin_index[0] is 1.
    for (uint32_t i = 0; i < count && i < 1024; ++i) {
        const clap_plugin_descriptor_t* d = plugin_factory->get_plugin_descriptor(plugin_factory, i);
        if (!d || d->clap_version.major == 0 || !d->id) continue;
        plugins.push_back(d);
        plugin_index.push_back(i);
    }
}

// Runs when the process ends (or the module is unloaded): deinit once, whatever init said;
// the proxy forwards nothing when nothing was initialised.
Library::~Library() {
    const clap_plugin_entry_t& entry = proxy_entry();
    if (entry.deinit) entry.deinit();
}

Library& library() {
    // A function-local static is built by one thread while others wait, so init runs once, and its
    // destructor gives the proxy the closing deinit.
    static Library instance;
    return instance;
}

}  // namespace qor::bridge
