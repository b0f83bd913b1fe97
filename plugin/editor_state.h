// The editor's persisted window size, stored with the host state under "editor-state" as
// {"size":[width,height]}. Written by the GUI thread, saved by the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::zelmor {

inline constexpr const char* kEditorStateKey = "editor-state";
inline constexpr uint32_t kDefaultEditorWidth = 1304;
inline constexpr uint32_t kDefaultEditorHeight = 398;
// The other size the editor offers (its "80 %" setting).
inline constexpr uint32_t kSmallEditorWidth = 1043;
inline constexpr uint32_t kSmallEditorHeight = 324;

struct EditorSize {
    uint32_t width;
    uint32_t height;
};

struct EditorState {
    std::atomic<uint64_t> packed_size{(uint64_t(kDefaultEditorWidth) << 32) | kDefaultEditorHeight};
};

EditorSize editor_size(const EditorState& state);
void set_editor_size(EditorState& state, EditorSize size);

// One of the two sizes the editor offers; anything else is the default size.
EditorSize offered_editor_size(EditorSize size);

std::string editor_state_text(EditorSize size);
// The size in a text of that form, as offered_editor_size reads it; none for anything else.
std::optional<EditorSize> parse_editor_state(std::string_view text);

}  // namespace qor::zelmor
