// Reads JSON text strictly: a member given twice is an error (the reader's own tree would
// silently keep one of them), and large objects are read in linear time. This header and its
// source build with any C++20 compiler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace qor {

struct JsonReading {
    std::optional<Json> value;
    std::string error;  // the reader's description when there is no value
};

JsonReading read_json_strict(std::string_view text);

}  // namespace qor
