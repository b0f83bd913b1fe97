// The little the render tool needs from the operating system (platform_posix.cpp now).
#pragma once

#include <string>

namespace qor::render {

// True when standard error is a terminal, so a progress bar may redraw its line.
bool stderr_is_terminal();

// $QOR_PLUGIN, else the user's CLAP folder's ZEL-MOR.clap; empty when neither is known.
std::string default_plugin_path();

}  // namespace qor::render
