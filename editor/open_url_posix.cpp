/*
 * Starts a program with an address as its argument and lists its process id under a mutex, until a
 * later call to reap_finished_openers finds that the child has ended.
 */
#include "editor/open_url.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace qor::editor {
namespace {

std::mutex g_openers_mutex;
std::vector<pid_t> g_openers;

}  // namespace

std::expected<void, std::string> open_url(const std::string& url, const std::string& program) {
    std::string program_arg = program, url_arg = url;
    char* argv[] = {program_arg.data(), url_arg.data(), nullptr};
    pid_t pid = 0;
    int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) return std::unexpected(std::string(std::strerror(error)));
    std::lock_guard lock(g_openers_mutex);
    g_openers.push_back(pid);
    return {};
}

void reap_finished_openers() {
    std::lock_guard lock(g_openers_mutex);
    std::erase_if(g_openers, [](pid_t pid) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // waitpid gives 0 while the child runs, so it stays listed; ECHILD means there is no such
        // child left to wait for.
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

}  // namespace qor::editor
