// A small VST3 host built on our own interface declarations: opens a bundle, lists its
// classes, creates a plug-in (component with its controller), sets up buses and processing,
// processes float stereo blocks with sample-accurate parameter changes and a sidechain,
// saves and restores state and opens the editor in a parent window (an X window on Linux, an
// HWND on Windows).
//
// Threads. The creating thread is the UI thread: everything except process_block belongs to
// it, and run_loop_turn fires the timers the plug-in registered there (or set on it).
// process_block may run on another thread (the audio thread), never at the same time as
// another call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/vst3/controller.h"
#include "framework/vst3/view.h"
#include "tools/host/module_loader.h"
#include "tools/host/result.h"

namespace qor::vst3host {

using host::Result;
using host::Status;

// ---- Module ------------------------------------------------------------------------------

struct ClassDescription {
    vst3::Uid cid{};
    std::string category, name, vendor, version, sub_categories, sdk_version;
    uint32_t class_flags = 0;
    int32_t cardinality = 0;
    std::string unicode_name, unicode_vendor, unicode_version;  // from getClassInfoUnicode
};

struct FactoryDescription {
    std::string vendor, url, email;
    int32_t flags = 0;
};

struct Vst3Module {
    std::filesystem::path bundle, binary;
    host::ModuleHandle handle;
    vst3::IPluginFactory* factory = nullptr;
    vst3::IPluginFactory2* factory2 = nullptr;
    vst3::IPluginFactory3* factory3 = nullptr;
    FactoryDescription info;
    std::vector<ClassDescription> classes;

    Vst3Module() = default;
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;
    ~Vst3Module();
};

// The binary inside a bundle ("X.vst3/Contents/x86_64-linux/X.so" on Linux,
// "X.vst3/Contents/x86_64-win/X.vst3" on Windows).
std::filesystem::path bundle_binary(const std::filesystem::path& bundle);

// Loads the bundle's binary, calls ModuleEntry (InitDll on Windows) and GetPluginFactory,
// reads the factory and class information.
Result<std::shared_ptr<Vst3Module>> open_bundle(const std::filesystem::path& bundle);

// The module information file a bundle carries, from what the factory says (JSON).
std::string module_info_json(const Vst3Module& module);

std::string uid_hex(const vst3::Uid& uid);

// ---- Host objects ------------------------------------------------------------------------

// What the plug-in told the host through the component handler and the frame.
struct HandlerRecord {
    struct Edit {
        char kind;  // 'b' begin, 'p' perform, 'e' end
        vst3::ParamID id;
        double value;
        bool on_ui_thread;
    };
    std::mutex mutex;
    std::vector<Edit> edits;
    std::vector<int32_t> restarts;
    std::vector<std::array<int32_t, 2>> resizes;  // width, height asked through resizeView
};

// Parameter changes of one block, as a host hands them over (and as it receives them).
class ParamChanges;

struct Point {
    vst3::ParamID id;
    int32_t offset;
    double normalized;
};

struct BlockAudio {
    std::array<const float*, 2> input{};
    std::array<float*, 2> output{};
    std::array<const float*, 2> sidechain{};  // used when the sidechain bus is active
    int32_t frames = 0;
};

struct Setup {
    double rate = 48000;
    int32_t max_block = 4096;
    bool offline = false;
    bool sidechain = false;  // activate the "Sidechain" bus
};

struct Vst3Plugin {
    std::shared_ptr<Vst3Module> module;
    vst3::IComponent* component = nullptr;
    vst3::IAudioProcessor* processor = nullptr;
    vst3::IEditController* controller = nullptr;
    bool separate_controller = false;
    std::vector<vst3::ParameterInfo> params;
    std::thread::id ui_thread;

    struct HostObjects;
    std::unique_ptr<HostObjects> objects;  // host application, handler, frame, run loop
    HandlerRecord record;

    Setup setup;
    bool active = false, processing = false;
    std::unique_ptr<ParamChanges> in_changes, out_changes;
    std::vector<Point> output_points;  // the last block's output parameter changes
    std::vector<float> scratch;

    // Editor.
    vst3::IPlugView* view = nullptr;

    Vst3Plugin();
    Vst3Plugin(const Vst3Plugin&) = delete;
    Vst3Plugin& operator=(const Vst3Plugin&) = delete;
    ~Vst3Plugin();
};

// Creates class `index`, initialises it, finds its controller (the component itself or a
// separate class) and reads the parameter list.
Result<std::unique_ptr<Vst3Plugin>> create_plugin(std::shared_ptr<Vst3Module> module, int32_t index = 0);

// Bus arrangements (stereo everywhere), bus activation, setupProcessing, setActive(true),
// setProcessing(true).
Status start(Vst3Plugin& p, const Setup& setup);
void stop(Vst3Plugin& p);

// One block with its parameter points (offsets within the block). Output changes land in
// p.output_points.
Status process_block(Vst3Plugin& p, const BlockAudio& audio, const std::vector<Point>& points);

// Fires the timers the plug-in registered with the host's run loop (Linux), and dispatches the
// UI thread's pending messages (Windows: the timers plug-ins set on this thread).
void run_loop_turn(Vst3Plugin& p);

// ---- Parameters and state ----------------------------------------------------------------

const vst3::ParameterInfo* find_param(const Vst3Plugin& p, vst3::ParamID id);
std::string title_of(const vst3::ParameterInfo& info);
std::string units_of(const vst3::ParameterInfo& info);
Result<std::string> value_text(Vst3Plugin& p, vst3::ParamID id, double normalized);
Result<double> text_value(Vst3Plugin& p, vst3::ParamID id, const std::string& text);

// A host's memory stream; `max_per_read` limits each read as some hosts do.
Result<std::string> get_state(Vst3Plugin& p);
enum class RestoreOrder { component_first, controller_first };
Status set_state(Vst3Plugin& p, const std::string& bytes, RestoreOrder order = RestoreOrder::component_first,
                 size_t max_per_read = 1 << 20);

// ---- Editor ------------------------------------------------------------------------------

// createView("editor"), setFrame, attached(parent, "X11EmbedWindowID" or "HWND"); the size it has.
Result<std::array<int32_t, 2>> open_editor(Vst3Plugin& p, uintptr_t parent_window);
void close_editor(Vst3Plugin& p);

}  // namespace qor::vst3host
