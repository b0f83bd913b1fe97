// The editor's window shell on Linux: the "clap.gui" extension for the "x11" API, embedding the
// editor as a child window of the host's window, and our editor probe.
//
// Threads. One GUI thread of the editor's own serves every open editor window of the process:
// the toolkit keeps its current context in one process-wide variable, so frames of several
// editors must not run at once, and a thread of ours keeps the frame rate independent of the
// host's event loop (hosts differ in timer support) and the GL work off the host's main thread.
// It has its own X connection, starts with the first open window and ends with the last. The
// host's main-thread calls hand their work to it and wait until it is done.
#pragma once

#include <filesystem>
#include <optional>

#include "framework/clap/core.h"
#include "framework/plugin_shell.h"

namespace qor::editor {

// Adds "clap.gui" and the probe to a ZEL-MOR instance; presets come from `preset_folder`
// (none: the user's preset folder). Main thread, before the host sees the plug-in.
void offer_editor(PluginShell& shell, const clap_plugin_t* plugin,
                  std::optional<std::filesystem::path> preset_folder = std::nullopt);

}  // namespace qor::editor
