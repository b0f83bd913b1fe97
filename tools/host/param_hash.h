// The host id of a parameter, derived from its string id so that ids never change:
// h = (h * 31 + byte) mod 2^32 over the bytes of the id, then the top bit cleared.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::host {

constexpr std::uint32_t param_hash(std::string_view string_id) {
    std::uint32_t h = 0;
    for (char c : string_id) h = h * 31u + static_cast<unsigned char>(c);
    return h & 0x7fffffffu;
}

}  // namespace qor::host
