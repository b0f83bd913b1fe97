// What the preset code needs from the operating system (platform_posix.cpp now). Paths are
// std::filesystem paths; texts are UTF-8.
#pragma once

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
