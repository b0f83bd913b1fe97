// The module's only export: the CLAP entry with its plug-in factory and the VST3 identity.
#include <cstring>
#include <string_view>

#include "framework/boundary.h"
#include "framework/clap/core.h"
#include "module/instance.h"
#include "plugin/descriptor.h"
#include "plugin/presets.h"
#include "editor/window_shell.h"

namespace {

using namespace qor::zelmor;

// Must agree with factory_descriptor, which answers index 0 alone.
uint32_t CLAP_ABI factory_count(const clap_plugin_factory_t*) noexcept { return 1; }

const clap_plugin_descriptor_t* CLAP_ABI factory_descriptor(const clap_plugin_factory_t*, uint32_t index) noexcept {
    return index == 0 ? &descriptor() : nullptr;
}

// Refuses a null host, an id other than this plug-in's and an incompatible CLAP version before
// anything is built.
const clap_plugin_t* CLAP_ABI factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                             const char* plugin_id) noexcept {
    if (!host || !plugin_id || std::strcmp(plugin_id, kPluginId) != 0) return nullptr;
    if (!clap_version_is_compatible(host->clap_version)) return nullptr;
    // Declared outside the guarded lambda so that an instance already made can still be destroyed
    // when offering the editor runs out of memory.
    const clap_plugin_t* plugin = nullptr;
    const bool made = qor::allocation_guard(false, [&] {
        plugin = create_instance(host);
        if (plugin) {
            qor::editor::offer_editor(plugin, {&shell_of_instance(plugin), &meters_of(plugin),
                                               &editor_state_of(plugin), preset_folder()});
        }
        // True even when create_instance gave null; that null is then returned to the host as it
        // is.
        return true;
    });
    if (made) return plugin;
    // Out of memory: no instance, and none half made.
    if (plugin) plugin->destroy(plugin);
    return nullptr;
}

const clap_plugin_factory_t kFactory = {factory_count, factory_descriptor, factory_create};

// Logging goes through each host's own log extension; nothing global to set up.
bool CLAP_ABI entry_init(const char*) noexcept { return true; }
void CLAP_ABI entry_deinit() noexcept {}

// Compares ids by content, since the host's string may sit at another address than the constant.
// One entry serves both CLAP hosts and a VST3 bridge, which asks for the second id; an unknown id
// gets null.
const void* CLAP_ABI entry_get_factory(const char* id) noexcept {
    if (!id) return nullptr;
    std::string_view name = id;
    if (name == CLAP_PLUGIN_FACTORY_ID) return &kFactory;
    if (name == CLAP_PLUGIN_FACTORY_INFO_VST3) return &vst3_factory_info();
    return nullptr;
}

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT, entry_init, entry_deinit, entry_get_factory,
};
