/*
 * Answers what the render tool asks of the system through POSIX calls: whether stderr is a
 * terminal, whether an output path opens for writing, and which plug-in to load when none is
 * named.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "tools/render/platform.h"

namespace qor::render {

bool stderr_is_terminal() { return isatty(fileno(stderr)) == 1; }

std::optional<std::string> output_problem(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL fails if the file has appeared since the first open, so the unlink can only
        // remove a file made here.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) ::unlink(path.c_str());
    }
    if (fd < 0) return std::generic_category().message(errno);
    ::close(fd);
    return std::nullopt;
}

std::string default_plugin_path() {
    if (const char* path = std::getenv("QOR_PLUGIN"); path && *path) return path;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.clap/ZEL-MOR.clap";
    return {};
}

}  // namespace qor::render
