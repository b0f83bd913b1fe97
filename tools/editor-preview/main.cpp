// qor-editor-preview: opens a plug-in's editor without a DAW. It loads the .clap, creates the
// editor through "clap.gui" and embeds it in a top-level window of its own, exactly as a host
// does; optionally feeds a tone through the plug-in meanwhile and saves a screenshot.
//
//   qor-editor-preview PLUGIN.clap [--frames N] [--png FILE] [--scale 80|100] [--tone DBFS]
//                      [--set ID=VALUE]...
// Without --png it runs until the window is closed; with it, it saves the frame after N frames
// (default 30) and quits.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "editor/editor_probe.h"
#include "framework/clap/ext/gui.h"
#include "framework/json.h"
#include "tools/editor-preview/png_file.h"
#include "tools/host/clap_host.h"

// Last: Xlib defines macros (Status, None) that the headers above would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace qor;

struct Options {
    std::string plugin;
    int frames = 30;
    std::string png;
    int scale = 100;
    std::optional<double> tone_dbfs;
    std::vector<std::pair<std::string, std::string>> settings;
};

// Returns nothing when an argument is wrong and leaves the reason in `error`, which must come in
// empty because the last check goes by it.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option; null at the end of the command line.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--frames" || a == "--png" || a == "--scale" || a == "--tone" || a == "--set") {
            const char* v = value();
            if (!v) {
                error = a + " needs a value";
                return std::nullopt;
            }
            if (a == "--frames") o.frames = std::atoi(v);
            if (a == "--png") o.png = v;
            if (a == "--scale") o.scale = std::atoi(v);
            if (a == "--tone") o.tone_dbfs = std::atof(v);
            if (a == "--set") {
                std::string s = v;
                // Split at the first '=', so a value may hold more of them: "a=b=c" sets a to
                // "b=c".
                size_t eq = s.find('=');
                if (eq == std::string::npos) {
                    error = "--set takes ID=VALUE";
                    return std::nullopt;
                }
                o.settings.emplace_back(s.substr(0, eq), s.substr(eq + 1));
            }
        } else if (o.plugin.empty() && !a.starts_with("--")) {
            o.plugin = a;
        } else {
            error = "unknown argument " + a;
            return std::nullopt;
        }
    }
    if (o.plugin.empty()) error = "usage: qor-editor-preview PLUGIN.clap [--frames N] [--png FILE] [--scale 80|100] "
                                  "[--tone DBFS] [--set ID=VALUE]...";
    if (o.scale != 80 && o.scale != 100) error = "--scale takes 80 or 100";
    if (!error.empty()) return std::nullopt;
    return o;
}

// The host side of "clap.gui": our top-level window follows the editor's size requests.
struct HostWindow {
    Display* display = nullptr;
    ::Window window = 0;
    // Set last by the resize request and cleared by the main loop, so a seen flag means that the
    // sizes are stored already.
    std::atomic<bool> resize_pending{false};
    std::atomic<uint32_t> width{0}, height{0};
};
HostWindow g_window;
const void*(CLAP_ABI* g_base_extension)(const clap_host_t*, const char*) = nullptr;

// Filled by position, in the order of clap_host_gui_t. Requests to show or hide are refused, since
// main maps the window once and keeps it so.
clap_host_gui_t g_host_gui = {
    [](const clap_host_t*) {},
    [](const clap_host_t*, uint32_t w, uint32_t h) {
        // May come from the editor's own thread: the main loop does the resizing.
        g_window.width = w;
        g_window.height = h;
        g_window.resize_pending = true;
        return true;
    },
    [](const clap_host_t*) { return false; },
    [](const clap_host_t*) { return false; },
    [](const clap_host_t*, bool) {},
};

const void* CLAP_ABI host_extension(const clap_host_t* host, const char* id) noexcept {
    if (id && std::strcmp(id, CLAP_EXT_GUI) == 0) return &g_host_gui;
    return g_base_extension ? g_base_extension(host, id) : nullptr;
}

// Edits the size inside the plug-in's saved state and loads it back, before main creates the
// editor and asks for its size. A scale of 100 leaves the state alone.
bool set_editor_scale(host::LoadedPlugin& p, int scale) {
    if (scale == 100) return true;
    auto state = host::save_state(p);
    if (!state) return false;
    Json j = Json::parse(*state, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    // The field holds JSON as a string, not as a nested object, and is created when missing.
    // Scales other than 100 share this size, and parse lets only 80 through besides.
    j["fields"]["editor-state"] = "{\"size\":[1043,324]}";
    return bool(host::load_state(p, j.dump()));
}

// A sine of `dbfs` at 1 kHz through the plug-in in real time, until `stop`.
void run_tone(host::LoadedPlugin& p, double dbfs, const std::atomic<bool>& stop) {
    const uint32_t frames = 256;
    std::vector<float> left(frames), right(frames);
    // -20 dBFS gives an amplitude of 0.1.
    const double amplitude = std::pow(10.0, dbfs / 20), rate = 48000;
    double phase = 0;
    if (!host::start_processing(p)) return;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
        for (uint32_t i = 0; i < frames; ++i) {
            left[i] = right[i] = float(amplitude * std::sin(phase));
            // About 0.131 rad a sample, 48 samples a cycle; the phase carries over, so blocks join
            // without a click.
            phase += 2 * M_PI * 1000 / rate;
        }
        host::AudioBlock block;
        block.input = {left.data(), right.data()};
        block.output = {left.data(), right.data()};
        block.frames = frames;
        host::process_block(p, block);
        // 256 frames at 48 kHz are 5333 microseconds. Adding to a fixed schedule, instead of
        // sleeping that long after each block, keeps the processing time from slowing the tone.
        next += std::chrono::microseconds(int64_t(frames * 1e6 / rate));
        std::this_thread::sleep_until(next);
    }
    host::stop_processing(p);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = parse(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    auto loaded = host::load_plugin(options->plugin);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().c_str());
        return 1;
    }
    host::LoadedPlugin& p = **loaded;
    // Saved before the replacement, or host_extension would have nothing to fall back on. The
    // plug-in was given a pointer to p.host, so a later query through it meets the new function.
    g_base_extension = p.host.get_extension;
    p.host.get_extension = host_extension;
    // The plug-in is still inactive here, so these values go through params.flush on the main
    // thread.
    for (auto& [id, value] : options->settings)
        if (auto set = host::set_param_text(p, id, value); !set) {
            std::fprintf(stderr, "%s\n", set.error().c_str());
            return 1;
        }
    if (!set_editor_scale(p, options->scale)) {
        std::fprintf(stderr, "cannot set the editor size\n");
        return 1;
    }
    const auto* gui = static_cast<const clap_plugin_gui_t*>(p.plugin->get_extension(p.plugin, CLAP_EXT_GUI));
    // Optional, unlike clap.gui: without it a --png run ends at the time limit below, unless the
    // window is closed first.
    const auto* probe = static_cast<const qor_editor_probe_t*>(p.plugin->get_extension(p.plugin, QOR_EXT_EDITOR_PROBE));
    if (!gui || !gui->is_api_supported(p.plugin, CLAP_WINDOW_API_X11, false) || !gui->create(p.plugin, CLAP_WINDOW_API_X11, false)) {
        std::fprintf(stderr, "the plug-in offers no X11 editor\n");
        return 1;
    }
    gui->set_scale(p.plugin, 1.0);
    uint32_t width = 0, height = 0;
    gui->get_size(p.plugin, &width, &height);

    g_window.display = XOpenDisplay(nullptr);
    if (!g_window.display) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 1;
    }
    Display* d = g_window.display;
    g_window.window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0);
    XStoreName(d, g_window.window, p.description.name.c_str());
    // Without this protocol the window manager would cut the connection on close instead of
    // sending the message the loop looks for.
    Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, g_window.window, &delete_window, 1);
    XSelectInput(d, g_window.window, StructureNotifyMask);
    XMapWindow(d, g_window.window);
    // Makes the server create the window now, since a plug-in may use its id over a connection of
    // its own.
    XSync(d, False);

    std::atomic<bool> stop_audio{false};
    std::thread audio;
    if (options->tone_dbfs) {
        // The limits match run_tone's blocks of 256. Activation belongs to the main thread; start,
        // process and stop belong to the audio thread.
        if (!host::activate(p, 48000, 1, 256)) {
            std::fprintf(stderr, "cannot activate the plug-in\n");
            return 1;
        }
        audio = std::thread([&] { run_tone(p, *options->tone_dbfs, stop_audio); });
    }

    clap_window_t parent{CLAP_WINDOW_API_X11, {}};
    parent.x11 = g_window.window;
    if (!gui->set_parent(p.plugin, &parent) || !gui->show(p.plugin)) {
        std::fprintf(stderr, "the editor did not open\n");
        return 1;
    }

    int status = 0;
    bool running = true;
    const auto started = std::chrono::steady_clock::now();
    while (running) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && Atom(e.xclient.data.l[0]) == delete_window) running = false;
        }
        // exchange clears the flag before the sizes are read, so a request arriving in between is
        // handled in the next round, not lost.
        if (g_window.resize_pending.exchange(false)) XResizeWindow(d, g_window.window, g_window.width, g_window.height);
        // A frame count below 1 is taken as 1, so at least one frame has been drawn before the
        // capture.
        if (!options->png.empty() && probe && probe->frames(p.plugin) >= uint64_t(std::max(options->frames, 1))) {
            uint32_t w = 0, h = 0;
            // Called without a buffer for the size, then again for the pixels. Should the reported
            // size have grown in between, write_png refuses the smaller buffer.
            probe->capture(p.plugin, &w, &h, nullptr, 0);
            std::vector<uint8_t> pixels(size_t(w) * h * 4);
            probe->capture(p.plugin, &w, &h, pixels.data(), pixels.size());
            if (auto written = preview::write_png(options->png, pixels, w, h); !written) {
                std::fprintf(stderr, "%s\n", written.error().c_str());
                status = 1;
            }
            running = false;
        }
        if (!options->png.empty() && std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
            std::fprintf(stderr, "the editor drew no frames\n");
            status = 1;
            running = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The editor goes before its parent window, and the audio thread is joined before
    // destroy_plugin, which would otherwise deactivate and destroy the plug-in under a running
    // block.
    gui->destroy(p.plugin);
    stop_audio = true;
    if (audio.joinable()) audio.join();
    XDestroyWindow(d, g_window.window);
    XCloseDisplay(d);
    host::destroy_plugin(p);
    return status;
}
