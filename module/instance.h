// A ZEL-MOR instance: the framework shell with the signal chain, the meters, the rebuild
// slot and its background worker, and the persisted editor state.
#pragma once

#include "framework/clap/core.h"
#include "framework/plugin_shell.h"
#include "plugin/editor_state.h"

namespace qor::dsp {
struct MeterBlock;
}

namespace qor::zelmor {

// A new instance for the host, with every parameter at its default.
const clap_plugin_t* create_instance(const clap_host_t* host);

// What the editor reaches through the instance.
PluginShell& shell_of_instance(const clap_plugin_t* plugin);
EditorState& editor_state_of(const clap_plugin_t* plugin);
const dsp::MeterBlock& meters_of(const clap_plugin_t* plugin);

}  // namespace qor::zelmor
