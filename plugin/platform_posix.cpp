#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "plugin/platform.h"

namespace qor::zelmor {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> user_data_folder() {
    // A relative $XDG_DATA_HOME is invalid and ignored, as the base-directory rules ask.
    if (auto data = environment_text("XDG_DATA_HOME"); data && data->front() == '/') return std::filesystem::path(*data);
    if (auto home = environment_text("HOME")) return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path temporary_folder() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    return ec || folder.empty() ? std::filesystem::path("/tmp") : folder;
}

std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int error = errno;
        return std::unexpected(NewFileError{error == EEXIST, error_text(error)});
    }
    int error = 0;
    size_t written = 0;
    while (written < bytes.size() && !error) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) written += size_t(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        ::unlink(path.c_str());
        return std::unexpected(NewFileError{false, error_text(error)});
    }
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(error_text(errno));
    return {};
}

void remove_empty_folder(const std::filesystem::path& path) { ::rmdir(path.c_str()); }

}  // namespace qor::zelmor
