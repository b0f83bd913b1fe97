// ZEL-MOR's presets for qor-render. The tool knows the plug-in only through CLAP, so a preset
// is applied as parameter values sent to the loaded plug-in and saved from the values it
// reports; the file form, the folder and the applying rules are the plug-in's own preset code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/host/clap_host.h"
#include "tools/render/options.h"

namespace qor::render {

// The plain values --preset sets, in the plug-in's parameter order: the preset `name_or_file`
// (a file, else "NAME" or "CATEGORY/NAME" in `folder`) over the factory preset, leaving "os",
// "ext" and "power" as they are. Only for a loaded ZEL-MOR.
host::Result<std::vector<host::ParamValue>> preset_values(const host::LoadedPlugin& p, const std::filesystem::path& folder,
                                                          const std::string& name_or_file);

// One line per preset of the list: "CATEGORY/NAME", two spaces and the file, or "(factory)".
std::string preset_list_text(const std::filesystem::path& folder);

// --list-presets and --save-preset, which replace the render: the latter loads the plug-in,
// applies --preset and --set and saves the resulting values under CATEGORY/NAME (or NAME in
// "User") in the preset folder.
host::Status run_preset_commands(const RenderOptions& o);

}  // namespace qor::render
