// The project's one error convention: an operation that can fail returns its value or a short
// text saying why there is none (std::expected, no exceptions).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qor {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
inline Status done() { return {}; }

}  // namespace qor
