// The little the render tool needs from the operating system (platform_posix.cpp now).
#pragma once

#include <optional>
#include <string>

namespace qor::render {

// True when standard error is a terminal, so a progress bar may redraw its line.
bool stderr_is_terminal();

// Why the file `path` cannot be written, or none when it can: an existing file is opened for
// writing and left unchanged, a missing one is made and removed again.
std::optional<std::string> output_problem(const std::string& path);

// $QOR_PLUGIN, else the user's CLAP folder's ZEL-MOR.clap; empty when neither is known.
std::string default_plugin_path();

}  // namespace qor::render
