// What the preset code needs from the operating system (platform_posix.cpp, platform_win32.cpp). Paths are
// std::filesystem paths; texts are UTF-8.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor::zelmor {

// The value of an environment variable; none when it is unset or empty.
std::optional<std::string> environment_text(const char* name);

// The user's data folder where the system has one besides "APPDATA": $XDG_DATA_HOME, else
// ~/.local/share. None when neither is known.
std::optional<std::filesystem::path> user_data_folder();

// The system's temporary folder.
std::filesystem::path temporary_folder();

// This user's own folder inside the temporary folder ("qor-" and the user's number), for when
// the user has no data folder: the temporary folder itself is shared and writable by all.
// Creates nothing.
std::filesystem::path private_temporary_folder();

// Makes `path` (its parent must exist) with access for this user only, unless it is there
// already; either way it must be a folder, no symbolic link, owned by this user and writable
// by nobody else. Else fails with a text that says what is wrong.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& path);

// Makes the folder `path` (its parent must exist) unless one is there; a symbolic link or a
// file under the name is refused, never followed. True when the folder was made now.
std::expected<bool, std::string> make_plain_folder(const std::filesystem::path& path);

// The longest file name the system takes, in bytes of UTF-8.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The bytes of the regular file `path`, read only when its size is at most `max_bytes` (and
// never beyond that, should it grow meanwhile); none for anything else (missing, unreadable,
// larger, not a regular file). A pipe or device under the name never blocks the caller.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

struct NewFileError {
    bool exists;       // something (a file, a folder, a link) already has the name
    std::string text;  // the system's error text
};

// Creates the file `path`, which must not exist yet: whatever has the name, a symbolic link
// included, is refused and never followed or truncated. Writes `bytes` and flushes them to
// the disk; on failure the new file is removed again.
std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Gives the file `from` the name `to` in one step, replacing a file already named so.
std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file (a link itself, never its target) or fails with the system's error text;
// never removes a folder.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

// Removes the folder if it is empty; any failure is ignored.
void remove_empty_folder(const std::filesystem::path& path);

}  // namespace qor::zelmor
