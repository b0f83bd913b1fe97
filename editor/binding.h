// What the editor reaches of its plug-in instance, and all it knows of it: the module that
// assembles an instance fills this in, so the editor never sees the instance itself.
#pragma once

#include <filesystem>

#include "plugin/editor_state.h"

namespace qor {
struct PluginShell;
}
namespace qor::dsp {
struct MeterBlock;
}

namespace qor::editor {

// The instance as the editor sees it.
struct EditorBinding {
    PluginShell* shell = nullptr;
    const dsp::MeterBlock* meters = nullptr;
    zelmor::EditorState* size = nullptr;  // the persisted logical window size
    std::filesystem::path preset_folder;
};

}  // namespace qor::editor
