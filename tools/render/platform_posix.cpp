#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/render/platform.h"

namespace qor::render {

bool stderr_is_terminal() { return isatty(fileno(stderr)) == 1; }

std::string default_plugin_path() {
    if (const char* path = std::getenv("QOR_PLUGIN"); path && *path) return path;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.clap/ZEL-MOR.clap";
    return {};
}

}  // namespace qor::render
