/*
 * Hands an RGBA buffer to libpng's simplified API and turns a failure into an error text, after
 * checking that the buffer covers width x height x 4 bytes.
 */
#include "tools/editor-preview/png_file.h"

#include <cstdio>
#include <memory>

#include <png.h>

namespace qor::preview {

std::expected<void, std::string> write_png(const std::filesystem::path& path, std::span<const uint8_t> rgba,
                                           uint32_t width, uint32_t height) {
    if (rgba.size() < size_t(width) * height * 4) return std::unexpected("fewer pixels than the size says");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    // A positive row stride, counted in one-byte components here, makes the first row the top.
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), int32_t(width * 4), nullptr)) {
        std::string error = image.message;
        png_image_free(&image);
        return std::unexpected(path.string() + ": " + error);
    }
    return {};
}

}  // namespace qor::preview
