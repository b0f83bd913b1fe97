// The operating-system services of the variant loader, one implementation per system
// (platform_posix.cpp: Linux). Errors are short texts naming the operation and the system's
// reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qor::loader::platform {

// ".so" on Linux, ".dll" on Windows: the cached copy's file name ending.
extern const char* const kModuleSuffix;

// The variable's value when it is present in the environment (possibly empty).
std::optional<std::string> environment(const char* name);

// The default cache base when "LOCALAPPDATA" is unset: $XDG_CACHE_HOME when absolute, else
// $HOME/.cache; none when neither is usable.
std::optional<std::string> default_cache_base();

std::string join_path(const std::string& folder, const std::string& name);

std::expected<void, std::string> create_folders(const std::string& path);

// An open file; closed by close() (or by the load, see below).
struct File {
    int descriptor = -1;
    bool is_open() const { return descriptor >= 0; }
};

// Opens an existing regular file for reading; none when it cannot be opened. Windows opens it
// with read-only sharing; on Linux the descriptor keeps the tested bytes reachable whatever
// is later renamed over the path.
std::optional<File> open_for_test(const std::string& path);
// Size of an open file, or -1.
std::int64_t file_size(File file);
// Reads up to `size` bytes; 0 at the end, -1 on an error.
std::int64_t read_some(File file, void* buffer, std::size_t size);
void close(File& file);

// Creates a new file for writing; never opens an existing one and never follows a symbolic
// link at `path` (a leftover or planted entry of that name is removed first).
std::expected<File, std::string> create_new(const std::string& path);
std::expected<void, std::string> write_all(File file, const void* bytes, std::size_t size, const std::string& path);
std::expected<void, std::string> flush_to_disk(File file, const std::string& path);
std::expected<void, std::string> rename_replacing(const std::string& from, const std::string& to);
void remove_file(const std::string& path);

// Loads the module whose bytes `tested` holds open (`path` names it for the error text), with
// every symbol resolved now and none made global. The error is the loader's own text.
std::expected<void*, std::string> load_module(File tested, const std::string& path);
void* find_symbol(void* module, const char* name);

std::uint64_t process_id();

// Appends `line` to the file at `path`, creating it; failures are ignored.
void append_line(const std::string& path, const std::string& line);

}  // namespace qor::loader::platform
