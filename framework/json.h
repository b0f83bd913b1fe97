// The JSON value type used for saved state: members keep their insertion order and numbers
// are 32-bit floats, so a float is written in the shortest form that reads back exactly.
#pragma once

#include <nlohmann/json.hpp>

namespace qor {

using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  float>;

}  // namespace qor
