#include "plugin/editor_state.h"

#include "framework/json.h"
#include "framework/strict_json.h"

namespace qor::zelmor {

EditorSize editor_size(const EditorState& state) {
    uint64_t packed = state.packed_size.load(std::memory_order_relaxed);
    return {uint32_t(packed >> 32), uint32_t(packed)};
}

void set_editor_size(EditorState& state, EditorSize size) {
    state.packed_size.store((uint64_t(size.width) << 32) | size.height, std::memory_order_relaxed);
}

EditorSize offered_editor_size(EditorSize size) {
    const bool full = size.width == kDefaultEditorWidth && size.height == kDefaultEditorHeight;
    const bool small = size.width == kSmallEditorWidth && size.height == kSmallEditorHeight;
    return full || small ? size : EditorSize{kDefaultEditorWidth, kDefaultEditorHeight};
}

std::string editor_state_text(EditorSize size) {
    return "{\"size\":[" + std::to_string(size.width) + "," + std::to_string(size.height) + "]}";
}

std::optional<EditorSize> parse_editor_state(std::string_view text) {
    // The strict reader, whose nesting limit keeps a hostile text from building a huge tree.
    Result<Json> reading = read_json_strict(text);
    if (!reading || !reading->is_object()) return std::nullopt;
    const Json& j = *reading;
    auto size = j.find("size");
    if (size == j.end() || !size->is_array() || size->size() != 2) return std::nullopt;
    const Json& w = (*size)[0];
    const Json& h = (*size)[1];
    auto fits = [](const Json& v) { return v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX; };
    if (!fits(w) || !fits(h)) return std::nullopt;
    // A project written elsewhere may hold any numbers; a window of such a size is no use and
    // can exceed what the window system and the GPU take.
    return offered_editor_size({uint32_t(w.get<uint64_t>()), uint32_t(h.get<uint64_t>())});
}

}  // namespace qor::zelmor
