// User presets and the factory preset: the preset folder, listing, saving, deleting, parsing
// and applying. Everything runs on the GUI thread, synchronously; there is no locking between
// instances: a save writes a temporary file and renames it, so a reader never sees half a
// preset and of two saves of one name the later rename wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/plugin_shell.h"
#include "plugin/preset_file.h"

namespace qor::zelmor {

// One row of the preset list.
struct PresetEntry {
    std::string display_name;
    std::string category;
    Preset preset;
    std::optional<std::filesystem::path> path;  // none for the factory preset
    bool user = false;                          // false for the factory preset
};

inline constexpr const char* kDefaultCategory = "User";
// A preset is a few hundred bytes; anything much larger is not one and is not read at all.
inline constexpr std::size_t kMaxPresetFileBytes = 1 << 20;

// $APPDATA, else the user's data folder ($XDG_DATA_HOME or ~/.local/share where the system has
// one), else the temporary folder; then "QOR", "ZEL-MOR", "presets". Creates nothing.
std::filesystem::path preset_folder();

// "Init" with every parameter at its default, the note "Factory setting.".
const PresetEntry& factory_preset();

// The factory preset, then the user presets in `folder` and its category sub-folders, sorted
// by category and name (lower-cased, byte by byte; ties keep the scan order). Files that
// read_preset_file refuses are left out without a message.
std::vector<PresetEntry> list_presets(const std::filesystem::path& folder);

// The step that gives the written temporary file its final name (replace_file; tests put a
// failing one here).
using RenameStep = std::expected<void, std::string> (*)(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);

// Writes `params` (object: id -> stored value) as the preset `name` of `category` ("User" when
// empty after sanitising) and returns the file's path, or "the preset needs a name",
// "preset folder: …" or "writing the file: …". An existing preset of the name is replaced
// only by the final rename, so a failed save leaves it as it was.
std::expected<std::filesystem::path, std::string> save_preset(const std::filesystem::path& folder,
                                                              std::string_view name, std::string_view category,
                                                              const Json& params);
std::expected<std::filesystem::path, std::string> save_preset(const std::filesystem::path& folder,
                                                              std::string_view name, std::string_view category,
                                                              const Json& params, RenameStep rename);

// Removes the entry's file, then its folder if that is now empty. Fails with "a factory preset
// cannot be deleted" or the system's error text.
std::expected<void, std::string> delete_preset(const PresetEntry& entry);

// A preset text of this plug-in, or the message why it is not one (see read_preset_text).
std::expected<Preset, std::string> parse_preset(std::string_view text);

// The preset in the file `path`, or why it is none: "the file cannot be read", "the file is
// larger than 1 MiB" (checked before reading), or the parse_preset message.
std::expected<Preset, std::string> read_preset_file(const std::filesystem::path& path);

// The parameter values of the host state now: object id -> stored value, ids sorted.
Json current_params(const PluginShell& shell);

// The parameter map that applying `preset` makes of `current`: the factory preset's values,
// then the preset's, each only for an id `current` has and never for "os", "ext" or "power".
Json applied_params(const Json& current, const Preset& preset);

// Sets every parameter to the factory preset overlaid with the entry's values, keeping "os",
// "ext" and "power" and ignoring unknown ids and values; one begin / set / end gesture per
// parameter whose normalized value changes by 1e-7 or more. The editor state is untouched.
void apply_preset(PluginShell& shell, const PresetEntry& entry);

// The file-name-safe form of a preset name or category: trimmed, at most 64 characters,
// control characters and < > : " / \ | ? * replaced by "_", no leading or trailing spaces or
// dots, and a reserved device name ("con", "com5", "nul.txt" …) given a leading "_". May be empty.
std::string sanitize_preset_name(std::string_view text);

}  // namespace qor::zelmor
