// One VST3 plug-in object around one CLAP plug-in: component, audio processor and edit
// controller in one (hosts find the controller by asking the component for it), plus the
// editor view and the UI-thread timer that hands editor edits to the host.
#pragma once

#include "framework/clap/core.h"
#include "framework/vst3/base.h"

namespace qor::bridge {

// A new plug-in object for the CLAP plug-in `descriptor` of `factory`, with one reference
// held by the caller; null when the CLAP plug-in cannot be created or initialised.
vst3::FUnknown* create_plugin_object(const clap_plugin_factory_t& factory, const clap_plugin_descriptor_t& descriptor);

}  // namespace qor::bridge
