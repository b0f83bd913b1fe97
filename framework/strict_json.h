// Reads JSON text strictly: a member given twice is an error (the reader's own tree would
// silently keep one of them), objects and arrays nest at most kMaxJsonDepth levels deep (so
// a hostile text cannot make the tree huge), and large objects are read in linear time. This
// header and its source build with any C++20 compiler.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/json.h"

namespace qor {

// Far more than any state or preset needs (they nest four levels).
inline constexpr std::size_t kMaxJsonDepth = 64;

struct JsonReading {
    std::optional<Json> value;
    std::string error;  // the reader's description when there is no value
};

JsonReading read_json_strict(std::string_view text);

}  // namespace qor
