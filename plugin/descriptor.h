// How the plug-in presents itself: descriptor, ports, remote-control page and the VST3
// identity handed to a CLAP-to-VST3 bridge.
#pragma once

#include "framework/clap/core.h"
#include "framework/clap/vst3_info.h"
#include "framework/plugin_shell.h"

namespace qor::zelmor {

inline constexpr const char* kPluginId = "com.qor-plugin.zel-mor";
// The version, from the build (the project's version in CMake).
extern const char* const kVersion;
inline constexpr const char* kVendor = "QOR Plugin";
inline constexpr const char* kWebAddress = "https://qor-plugin.com";
inline constexpr const char* kContactAddress = "support@qor-plugin.com";

const clap_plugin_descriptor_t& descriptor();
const PluginDefinition& definition();
const clap_plugin_factory_as_vst3_t& vst3_factory_info();

}  // namespace qor::zelmor
