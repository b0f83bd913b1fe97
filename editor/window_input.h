// The pointer and keyboard of an editor window between two frames: the record both platform
// layers (platform_x11, platform_win32) fill in from the window's events and the frames read.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "editor/editor_ui.h"

namespace qor::editor {

// Pointer and keyboard as the window's events left them, in physical pixels.
struct InputState {
    bool pointer_inside = false;
    float x = 0, y = 0;
    std::array<bool, 3> buttons{};
    float wheel = 0;  // notches since the last frame, up positive
    bool shift = false, ctrl = false, alt = false, super = false;
    std::array<bool, size_t(Key::Count)> keys{};
    std::string text;  // typed since the last frame, UTF-8
    // Pressed since the last frame: a press and its release between two frames still show
    // the button held for one frame, so a quick click is not lost.
    std::array<bool, 3> pressed{};
};

}  // namespace qor::editor
