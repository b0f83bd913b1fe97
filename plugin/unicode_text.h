// UTF-8 texts as Unicode scalar values, and the two Unicode properties preset names need:
// white space and lower case.
#pragma once

#include <string>
#include <string_view>

namespace qor::zelmor {

// The scalar values of a UTF-8 text; every byte that does not belong to a well-formed
// sequence becomes U+FFFD, so the result always encodes back to valid UTF-8.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode lower-casing of a UTF-8 text (full mappings of Unicode 14, without the
// context-dependent final sigma); invalid bytes become U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace qor::zelmor
