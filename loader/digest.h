// SHA-256 digests written as 64 lower-case hexadecimal characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "loader/platform.h"

namespace qor::loader {

std::string sha256_text(std::string_view bytes);

// The digest of everything from the file's current position to its end; none on a read error.
std::optional<std::string> sha256_text_of(platform::File file);

}  // namespace qor::loader
