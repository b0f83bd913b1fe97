// Assets built into the editor: the faceplate bitmap and the faceplate font.
// Both are constant data linked into the binary; any thread may read them at any time.
#pragma once

#include <cstdint>
#include <span>

namespace qor::editor {

inline constexpr uint32_t kFaceplateWidth = 1304, kFaceplateHeight = 368;

// The painted faceplate: kFaceplateWidth * kFaceplateHeight * 4 bytes of 8-bit RGBA,
// rows from the top, every alpha 255.
std::span<const uint8_t> faceplate_rgba();

// The Kalam Bold TrueType file's bytes (1000 units per em).
std::span<const uint8_t> kalam_bold_ttf();

}  // namespace qor::editor
