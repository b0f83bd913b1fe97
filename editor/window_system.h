// What the window shell (window_shell.cpp: "clap.gui", the probe) needs from a window system,
// and the editor state the two share. One implementation per system: X11
// (window_system_x11.cpp) and Win32 (window_system_win32.cpp). Private to the editor module.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "editor/binding.h"
#include "editor/editor_probe.h"
#include "editor/editor_ui.h"
#include "editor/window_input.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/log.h"

namespace qor::editor {

// An open editor window; each system defines its own.
struct OpenWindow;

// One per plug-in instance; exists from offer_editor to the instance's destruction.
struct Editor {
    const clap_plugin_t* plugin = nullptr;
    PluginShell* shell = nullptr;
    EditorBinding binding;
    const clap_host_gui_t* host_gui = nullptr;
    bool created = false;
    EditorUiState ui;
    double scale = 1;
    bool host_scale = false;                                    // the host set the scale
    std::optional<std::pair<uint32_t, uint32_t>> forced_size;  // physical, set by the host
    OpenWindow* window = nullptr;                               // where run_on_window_thread says
    std::atomic<uint64_t> frames{0};
};

// ---- Shared by the systems (window_shell.cpp) ---------------------------------------------

void log_text(const Editor& e, clap_log_severity severity, const std::string& text);
// The window's size in physical pixels: the host's forced size, or the stored one at the scale.
std::pair<uint32_t, uint32_t> physical_size(const Editor& e);
// The faceplate asks for another logical size: the host decides, and when it agrees the stored
// size and the window follow.
void handle_size_request(Editor& e, OpenWindow& w, zelmor::EditorSize logical);
// The next frame's input: the window's `size` (physical pixels) at `scale`, the time since
// `last_frame` (1/60 s for the first; now from here on) and `input`, of which the frame takes
// the typed text, the presses and the wheel, so that the frame after it starts without them.
FrameInput take_frame_input(InputState& input, std::pair<uint32_t, uint32_t> size, double scale,
                            std::chrono::steady_clock::time_point& last_frame);
// What follows a frame once the window shows it: counts it, passes its size request on and
// opens its web address (last: the system's handler may run a message loop of its own).
void finish_frame(Editor& e, OpenWindow& w, const FrameOutput& out);

// ---- Each system's own ---------------------------------------------------------------------

// The "clap.gui" window API the system embeds in, and the scales it takes.
extern const char* const kWindowApi;
extern const double kMinWindowScale, kMaxWindowScale;
// The scale until the host sets one.
double default_window_scale();
// Runs `fn` where the editor's window state lives, and waits for it.
void run_on_window_thread(Editor& e, const std::function<void()>& fn);
// Opens the editor's window in the host's window `parent` (of kWindowApi) and sets e.window;
// false, with the reason logged, when it cannot.
bool open_window(Editor& e, const clap_window_t& parent);
// Closes the editor's window if one is open; a lost one closes quietly.
void close_window(Editor& e);
// These run where run_on_window_thread runs.
std::pair<uint32_t, uint32_t> window_size(const OpenWindow& w);
void resize_window(OpenWindow& w, uint32_t width, uint32_t height);
void set_window_visible(OpenWindow& w, bool visible);
// Draws one frame and copies its pixels; false when the window is lost or cannot draw.
bool capture_frame(OpenWindow& w, std::vector<uint8_t>& pixels);
// What the whole process holds now.
qor_editor_resources_t window_resources();

}  // namespace qor::editor
