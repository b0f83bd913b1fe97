// The editor's window shell: the "clap.gui" extension, embedding the editor as a child window
// of the host's window, and our editor probe (window_shell.cpp), over the window system's own
// part (editor/window_system.h). Linux: the "x11" API (window_system_x11.cpp); Windows: the
// "win32" API (window_system_win32.cpp, where the window and its frames live on the host's UI
// thread: see there).
//
// Threads on Linux. One GUI thread of the editor's own serves every open editor window of the process:
// the toolkit keeps its current context in one process-wide variable, so frames of several
// editors must not run at once, and a thread of ours keeps the frame rate independent of the
// host's event loop (hosts differ in timer support) and the GL work off the host's main thread.
// It has its own X connection, starts with the first open window and ends with the last. The
// host's main-thread calls hand their work to it and wait until it is done.
#pragma once

#include "editor/binding.h"
#include "framework/clap/core.h"

namespace qor::editor {

// Adds "clap.gui" and the probe to a ZEL-MOR instance whose shell, meters and editor state
// `binding` names. Main thread, before the host sees the plug-in.
void offer_editor(const clap_plugin_t* plugin, EditorBinding binding);

}  // namespace qor::editor
