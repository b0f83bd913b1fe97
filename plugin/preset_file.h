// The preset file: its record and its exact text form. The reader refuses a member given twice
// and anything that is not a preset; nothing here touches files. This header and its source
// build with any C++20 compiler (the parser fuzz target uses one without <expected>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/result.h"

namespace qor::zelmor {

inline constexpr const char* kPresetFormat = "qor-preset";
inline constexpr uint32_t kPresetFormatVersion = 1;

struct Preset {
    std::string format;
    uint32_t format_version = 0;
    std::string plugin;    // the CLAP id of the plug-in it belongs to
    std::string name;
    std::string category;
    std::string note;
    Json params;           // object: parameter id -> stored value
};

// The file text: pretty JSON, two spaces per level, one member per line, "params" in
// ascending byte order of the ids, no line break after the last brace.
std::string preset_file_text(const Preset& preset);

// A text read as a preset of `plugin_id`, or the message that says why it is not one:
// "damaged preset: …", "this is not a QOR preset", "this preset belongs to another plugin (…)",
// "this preset is from a newer version of the plugin".
Result<Preset> read_preset_text(std::string_view text, std::string_view plugin_id);

}  // namespace qor::zelmor
