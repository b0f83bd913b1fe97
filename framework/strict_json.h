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
#include "framework/result.h"

namespace qor {

// Far more than any state or preset needs (they nest four levels).
inline constexpr std::size_t kMaxJsonDepth = 64;

// The value, or the reader's description of why the text is not one.
Result<Json> read_json_strict(std::string_view text);

}  // namespace qor
