// UTF-8 ↔ UTF-16 for the VST3 strings, bounded by the caller's capacity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::bridge {

// Writes `text` as NUL-terminated UTF-16 into `out` (capacity in units, at least 1); a text that
// does not fit is cut at a whole character. Malformed bytes become U+FFFD.
void to_utf16(std::string_view text, char16_t* out, size_t capacity);

// Reads a NUL-terminated UTF-16 text of at most `max_units` units as UTF-8; unpaired
// surrogates become U+FFFD.
std::string from_utf16(const char16_t* text, size_t max_units);

}  // namespace qor::bridge
