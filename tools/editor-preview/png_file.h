// Writing RGBA pixels as a PNG file (8 bits per channel, rows from the top).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace qor::preview {

std::expected<void, std::string> write_png(const std::filesystem::path& path, std::span<const uint8_t> rgba,
                                           uint32_t width, uint32_t height);

}  // namespace qor::preview
