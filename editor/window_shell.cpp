/*
 * Connects the host's "clap.gui" calls and the editor probe to the window system's part. One
 * Editor per plug-in instance holds the state: gui_create prepares it without a window,
 * gui_set_parent opens the window, and gui_destroy closes it and leaves the Editor ready for
 * another create. Work on state that frames also use is passed through run_on_window_thread. For
 * each frame, take_frame_input turns the collected events into logical units, and finish_frame
 * carries out what the frame asked for, such as a new size or opening a link.
 */
#include "editor/window_shell.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <tuple>

#include "editor/editor_probe.h"
#include "editor/gl_renderer.h"
#include "editor/open_url.h"
#include "editor/window_system.h"
#include "framework/boundary.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/log.h"
#include "plugin/presets.h"

namespace qor::editor {

void log_text(const Editor& e, clap_log_severity severity, const std::string& text) {
    log_message(*e.shell, severity, text.c_str());
}

// The result is in physical pixels. A size forced by the host is so already and is returned
// unscaled; otherwise a logical 1000 × 600 at scale 1.25 gives 1250 × 750.
std::pair<uint32_t, uint32_t> physical_size(const Editor& e) {
    if (e.forced_size) return *e.forced_size;
    zelmor::EditorSize logical = zelmor::offered_editor_size(zelmor::editor_size(*e.binding.size));
    return {uint32_t(std::lround(logical.width * e.scale)), uint32_t(std::lround(logical.height * e.scale))};
}

// The host is asked first, and if it refuses or has no such call, nothing changes. Only after its
// consent are the size stored, a forced size dropped and the window resized.
void handle_size_request(Editor& e, OpenWindow& w, zelmor::EditorSize logical) {
    const uint32_t pw = uint32_t(std::lround(logical.width * e.scale));
    const uint32_t ph = uint32_t(std::lround(logical.height * e.scale));
    const clap_host_t* host = host_of(*e.shell);
    if (!e.host_gui || !e.host_gui->request_resize || !e.host_gui->request_resize(host, pw, ph)) return;
    const zelmor::EditorSize before = zelmor::editor_size(*e.binding.size);
    zelmor::set_editor_size(*e.binding.size, logical);
    // The host hears of changed state only if the stored size really differs, so picking the
    // current size again does not mark the project as modified.
    if (before.width != logical.width || before.height != logical.height) mark_state_changed(*e.shell);
    e.forced_size.reset();
    resize_window(w, pw, ph);
}

// Takes what has gathered since the last frame and empties it, so it must run once per frame: a
// second call would find no text, wheel or quick clicks. Held buttons, keys and modifiers stay
// until events change them.
FrameInput take_frame_input(InputState& input, std::pair<uint32_t, uint32_t> size, double scale,
                            std::chrono::steady_clock::time_point& last_frame) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    FrameInput in;
    in.scale = float(scale);
    // From physical pixels to logical units: 1500 pixels at scale 1.5 are 1000 units. The pointer
    // is divided alike, so both share one coordinate system.
    in.width = size.first / in.scale;
    in.height = size.second / in.scale;
    // A default time point marks the first frame, which has no predecessor to measure from and
    // counts as 1/60 s.
    in.seconds = last_frame == Clock::time_point{} ? 1.f / 60 : std::chrono::duration<float>(now - last_frame).count();
    last_frame = now;
    if (input.pointer_inside) in.pointer = Vec2{input.x / in.scale, input.y / in.scale};
    for (size_t b = 0; b < 3; ++b) in.buttons[b] = input.buttons[b] || input.pressed[b];
    in.wheel = input.wheel;
    in.shift = input.shift;
    in.ctrl = input.ctrl;
    in.alt = input.alt;
    in.super = input.super;
    in.keys = input.keys;
    in.text = std::move(input.text);
    // A moved-from string has an unspecified value, so it is emptied explicitly lest old text
    // appear twice.
    input.text.clear();
    input.pressed = {};
    input.wheel = 0;
    return in;
}

void finish_frame(Editor& e, OpenWindow& w, const FrameOutput& out) {
    e.frames++;
    if (out.size_request) handle_size_request(e, w, *out.size_request);
    if (out.open_url) {
        if (auto opened = open_url(*out.open_url); !opened) log_text(e, CLAP_LOG_ERROR, "Open error: " + opened.error());
    }
}

namespace {

// The largest window side a host may ask for, in pixels; more than the GPU and the window
// systems take.
constexpr uint32_t kMaxWindowSide = 16384;

// ---- clap.gui ------------------------------------------------------------------------------

Editor* editor_of(const clap_plugin_t* plugin) {
    // The pointer is the one offer_editor registered with the extension. Callers check it for null
    // before use.
    return static_cast<Editor*>(extension_data(shell_of_plugin(plugin), CLAP_EXT_GUI));
}

bool CLAP_ABI gui_is_api_supported(const clap_plugin_t*, const char* api, bool is_floating) noexcept {
    return api && std::strcmp(api, kWindowApi) == 0 && !is_floating;
}

bool CLAP_ABI gui_get_preferred_api(const clap_plugin_t*, const char** api, bool* is_floating) noexcept {
    if (api) *api = kWindowApi;
    if (is_floating) *is_floating = false;
    return true;
}

// Building the preset list allocates, and an exception leaving a noexcept function would end the
// process, hence the guard. A second create without a destroy between them is refused.
bool CLAP_ABI gui_create(const clap_plugin_t* plugin, const char* api, bool is_floating) noexcept {
    return allocation_guard(false, [&]() -> bool {
        Editor* e = editor_of(plugin);
        if (!e || e->created || !gui_is_api_supported(plugin, api, is_floating)) return false;
        const clap_host_t* host = host_of(*e->shell);
        e->host_gui = host && host->get_extension
                          ? static_cast<const clap_host_gui_t*>(host->get_extension(host, CLAP_EXT_GUI))
                          : nullptr;
        e->ui = make_ui_state(e->binding);
        e->forced_size.reset();
        e->scale = default_window_scale();
        e->host_scale = false;
        // Set last, so that a failure above leaves the editor uncreated and the host can try
        // again.
        e->created = true;
        return true;
    });
}

void CLAP_ABI gui_destroy(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created) return;
    // The window goes first because its frames draw from e->ui, which is reset next.
    close_window(*e);
    e->ui = EditorUiState{};
    e->created = false;
}

bool CLAP_ABI gui_set_scale(const clap_plugin_t* plugin, double scale) noexcept {
    Editor* e = editor_of(plugin);
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too.
    if (!e || !e->created || !(scale >= kMinWindowScale && scale <= kMaxWindowScale)) return false;
    run_on_window_thread(*e, [&] {
        e->scale = scale;
        e->host_scale = true;
    });
    return true;
}

bool CLAP_ABI gui_get_size(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->created || !width || !height) return false;
    run_on_window_thread(*e, [&] {
        // Before a window exists, the host gets the size one would have, so it can lay out its own
        // window first.
        std::tie(*width, *height) = e->window ? window_size(*e->window) : physical_size(*e);
    });
    return true;
}

bool CLAP_ABI gui_can_resize(const clap_plugin_t*) noexcept { return false; }
bool CLAP_ABI gui_get_resize_hints(const clap_plugin_t*, clap_gui_resize_hints_t*) noexcept { return false; }
bool CLAP_ABI gui_adjust_size(const clap_plugin_t*, uint32_t*, uint32_t*) noexcept { return false; }

// A size the host insists on: the faceplate keeps its proportions inside it; the stored size
// (the scale setting) stays as it is.
bool CLAP_ABI gui_set_size(const clap_plugin_t* plugin, uint32_t width, uint32_t height) noexcept {
    Editor* e = editor_of(plugin);
    // Checked before anything is changed: both sides must lie within 1…16384.
    if (!e || !e->created || width == 0 || height == 0 || width > kMaxWindowSide || height > kMaxWindowSide)
        return false;
    run_on_window_thread(*e, [&] {
        if (physical_size(*e) == std::pair{width, height}) {
            e->forced_size.reset();
        } else {
            e->forced_size = std::pair{width, height};
        }
        if (e->window) resize_window(*e->window, width, height);
    });
    return true;
}

bool CLAP_ABI gui_set_parent(const clap_plugin_t* plugin, const clap_window_t* window) noexcept {
    return allocation_guard(false, [&]() -> bool {
        Editor* e = editor_of(plugin);
        // The API name must match before the window is handed on, since it tells which member of
        // clap_window_t's union holds the handle.
        if (!e || !e->created || !window || !window->api || std::strcmp(window->api, kWindowApi) != 0)
            return false;
        // Any earlier window is closed first, so a new parent gets a fresh window. If opening
        // fails, the editor stays created but has no window.
        close_window(*e);
        return open_window(*e, *window);
    });
}

bool CLAP_ABI gui_set_transient(const clap_plugin_t*, const clap_window_t*) noexcept { return false; }
void CLAP_ABI gui_suggest_title(const clap_plugin_t*, const char*) noexcept {}

// Fails until gui_set_parent has opened a window.
bool show_or_hide(const clap_plugin_t* plugin, bool visible) {
    Editor* e = editor_of(plugin);
    if (!e || !e->window) return false;
    run_on_window_thread(*e, [&] { set_window_visible(*e->window, visible); });
    return true;
}

bool CLAP_ABI gui_show(const clap_plugin_t* plugin) noexcept { return show_or_hide(plugin, true); }
bool CLAP_ABI gui_hide(const clap_plugin_t* plugin) noexcept { return show_or_hide(plugin, false); }

// Filled by position, so the order must follow clap_plugin_gui_t. gui_show and gui_hide have the
// same type, and swapping them would still compile.
const clap_plugin_gui_t kGui = {gui_is_api_supported, gui_get_preferred_api, gui_create,   gui_destroy,
                                gui_set_scale,        gui_get_size,          gui_can_resize, gui_get_resize_hints,
                                gui_adjust_size,      gui_set_size,          gui_set_parent, gui_set_transient,
                                gui_suggest_title,    gui_show,              gui_hide};

// ---- Probe ---------------------------------------------------------------------------------

uint64_t CLAP_ABI probe_frames(const clap_plugin_t* plugin) noexcept {
    Editor* e = editor_of(plugin);
    return e ? e->frames.load() : 0;
}

// Returns true whenever a frame was captured, even if `pixels` is null or `capacity` too small;
// then only the dimensions are written. A caller can thus ask for the size first and fetch the
// pixels with a second call.
bool CLAP_ABI probe_capture(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height, uint8_t* pixels,
                            size_t capacity) noexcept {
    Editor* e = editor_of(plugin);
    if (!e || !e->window) return false;
    bool drawn = false;
    std::vector<uint8_t> shot;
    std::pair<uint32_t, uint32_t> size;
    run_on_window_thread(*e, [&] {
        drawn = capture_frame(*e->window, shot);
        // Read in the same job as the picture, so that the dimensions belong to it.
        if (drawn) size = window_size(*e->window);
    });
    if (!drawn) return false;
    if (width) *width = size.first;
    if (height) *height = size.second;
    if (pixels && !shot.empty() && capacity >= shot.size()) std::memcpy(pixels, shot.data(), shot.size());
    return true;
}

void CLAP_ABI probe_resources(const clap_plugin_t*, qor_editor_resources_t* out) noexcept {
    if (out) *out = window_resources();
}

const qor_editor_probe_t kProbe = {probe_frames, probe_capture, probe_resources};

// The host may drop the plug-in without calling gui_destroy, so the window is closed here before
// the Editor it uses is deleted.
void release_editor(void* data) {
    auto* e = static_cast<Editor*>(data);
    close_window(*e);
    delete e;
}

}  // namespace

void offer_editor(const clap_plugin_t* plugin, EditorBinding binding) {
    auto* e = new Editor;
    // Taken before `binding` is moved from below; the reference is to the shell itself and stays
    // valid.
    PluginShell& shell = *binding.shell;
    e->plugin = plugin;
    e->shell = &shell;
    e->binding = std::move(binding);
    add_extension(shell, {CLAP_EXT_GUI, &kGui, e, release_editor});
    // Registered without data or release function: the probe's functions reach the Editor through
    // editor_of, and release_editor, registered above, is to delete it only once.
    add_extension(shell, {QOR_EXT_EDITOR_PROBE, &kProbe, nullptr, nullptr});
}

}  // namespace qor::editor
