/*
 * Carries out the file and folder work of the preset code with POSIX calls. Failures come back as
 * values holding the system's text for errno or a sentence about the path, not as exceptions
 * thrown for them. The folder makers try to create first and inspect what is there afterwards, and
 * the file functions do their checks and transfers on one open descriptor. No state is kept
 * between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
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

// environment_text never returns an empty text, which is what makes front() valid here. With HOME
// as /home/u the fallback is /home/u/.local/share.
std::optional<std::filesystem::path> user_data_folder() {
    // A relative $XDG_DATA_HOME is invalid and ignored, as the base-directory rules ask.
    if (auto data = environment_text("XDG_DATA_HOME"); data && data->front() == '/') return std::filesystem::path(*data);
    if (auto home = environment_text("HOME")) return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path temporary_folder() {
    // With an error code, a missing or unusable folder is reported through `ec` instead of an
    // exception.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    return ec || folder.empty() ? std::filesystem::path("/tmp") : folder;
}

std::filesystem::path private_temporary_folder() {
    // Uses the effective user, the same number make_private_folder compares with the owner. User
    // 1000 gets "qor-1000".
    return temporary_folder() / ("qor-" + std::to_string(::geteuid()));
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& path) {
    // The mode counts only for a folder made now. One that exists keeps its own mode, so both
    // cases go through all the checks below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(path.string() + ": " + error_text(errno));
    struct stat info {};
    // lstat looks at the link itself; stat would report the target and the link test could never
    // hold.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(path.string() + ": " + error_text(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(path.string() + " is a symbolic link, not a folder");
    if (!S_ISDIR(info.st_mode)) return std::unexpected(path.string() + " is not a folder");
    if (info.st_uid != ::geteuid()) return std::unexpected(path.string() + " belongs to another user");
    // Only write access counts: an existing folder with mode 0755 passes, one with 0775 is
    // refused.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(path.string() + " can be written by other users");
    return {};
}

std::expected<bool, std::string> make_plain_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // EEXIST also comes back for a file or a link of that name, so it takes the lstat below to
    // tell whether a folder is there.
    if (errno != EEXIST) return std::unexpected(error_text(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(error_text(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(path.filename().string() + " is a symbolic link, not a folder");
    if (!S_ISDIR(info.st_mode)) return std::unexpected(error_text(ENOTDIR));
    return false;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK lets the open of a pipe without a writer return at once; the type check follows
    // on the open descriptor, so it concerns the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && std::uintmax_t(info.st_size) <= max_bytes) {
        std::string text;
        text.reserve(std::size_t(info.st_size));
        char chunk[16384];
        bool failed = false;
        // Reading goes on at exactly `max_bytes`, because only one more read shows whether the
        // file ends there. With a limit of 100, a file that has grown to 150 fills `text` past the
        // limit and is rejected after the loop.
        while (text.size() <= max_bytes) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            text.append(chunk, std::size_t(n));
        }
        if (!failed && text.size() <= max_bytes) bytes = std::move(text);
    }
    ::close(fd);
    return bytes;
}

std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Kept at once, since later calls may change errno.
        int error = errno;
        return std::unexpected(NewFileError{error == EEXIST, error_text(error)});
    }
    int error = 0;
    size_t written = 0;
    // A write may take only part: if 4 of 10 bytes go out, the next call starts at byte 4. An
    // interrupted call changes nothing and is repeated.
    while (written < bytes.size() && !error) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) written += size_t(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    // close can report a late write error, so it counts too, but an earlier error is kept as the
    // cause.
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        ::unlink(path.c_str());
        // `exists` is false because the file was created by this call, which is also why removing
        // it is right.
        return std::unexpected(NewFileError{false, error_text(error)});
    }
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename works only within one file system, so `from` belongs on the same one as `to`. Others
    // see either the old file or the new one under the name.
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(error_text(errno));
    return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(error_text(errno));
    return {};
}

void remove_empty_folder(const std::filesystem::path& path) { ::rmdir(path.c_str()); }

}  // namespace qor::zelmor
