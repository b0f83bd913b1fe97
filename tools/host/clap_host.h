// A small CLAP host: opens a .clap module, creates one plug-in with a host of ours and drives
// it block by block with float stereo buffers. Meant for command-line tools and tests.
//
// Threads. The thread that creates a LoadedPlugin is its main thread. Module and plug-in
// creation, parameter queries and texts, state, render mode, activation and deactivation
// belong to the main thread. start_processing, process_block, stop_processing and reset may
// run on any one thread (the audio thread); the host's thread check answers "audio thread"
// exactly inside those calls. Nothing here may be called from two threads at once.
//
// Real time. activate() sizes every buffer the process call needs; process_block allocates
// nothing as long as the caller's and the plug-in's events fit the room reserved there.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/clap/core.h"
#include "framework/clap/ext/audio_ports.h"
#include "framework/clap/ext/latency.h"
#include "framework/clap/ext/log.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/render.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/ext/tail.h"
#include "framework/clap/process.h"
#include "tools/host/event_list.h"
#include "tools/host/module_loader.h"
#include "tools/host/param_hash.h"
#include "tools/host/result.h"

namespace qor::host {

// ---- Module ----------------------------------------------------------------------------

struct PluginDescription {
    clap_version_t clap_version{};
    std::string id, name, vendor, url, version, description;
    std::vector<std::string> features;
};

// A loaded module whose entry has been initialised; deinit and unload happen when the last
// owner lets go (plug-ins created from it keep it alive).
struct ClapModule {
    std::filesystem::path path;
    ModuleHandle handle;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    std::vector<PluginDescription> plugins;  // in factory order

    ClapModule() = default;
    ClapModule(const ClapModule&) = delete;
    ClapModule& operator=(const ClapModule&) = delete;
    ~ClapModule();
};

// Loads `path`, checks that its clap_entry speaks CLAP 1.x, calls init(path) and reads the
// descriptors of "clap.plugin-factory".
Result<std::shared_ptr<ClapModule>> open_clap_module(const std::filesystem::path& path);

// ---- Plug-in instance ------------------------------------------------------------------

struct ParamInfo {
    clap_id id = CLAP_INVALID_ID;
    clap_param_info_flags flags = 0;
    void* cookie = nullptr;
    std::string name;
    std::string module;
    double min_value = 0, max_value = 0, default_value = 0;
};

struct PortInfo {
    clap_id id = CLAP_INVALID_ID;
    std::string name;
    std::uint32_t flags = 0;
    std::uint32_t channel_count = 0;
    std::string port_type;
    clap_id in_place_pair = CLAP_INVALID_ID;
};

struct LogMessage {
    clap_log_severity severity = CLAP_LOG_INFO;
    std::string text;
};

// What the plug-in asked of the host: counts of calls (any thread may make them) and the log.
struct HostRequests {
    std::atomic<int> restart{0}, process{0}, callback{0};
    std::atomic<int> flush{0};                       // clap.params request_flush
    std::atomic<int> params_rescan{0}, params_clear{0};
    std::atomic<std::uint32_t> params_rescan_flags{0};  // all flags seen, or-ed
    std::atomic<int> latency_changed{0}, tail_changed{0}, state_dirty{0}, audio_ports_rescan{0};
    std::mutex log_mutex;
    std::vector<LogMessage> log;
};

enum class RenderMode { realtime, offline };

// One block of float audio. The main output may use the main input's buffers (in place).
struct AudioBlock {
    std::array<const float*, 2> input{};      // main input, left and right
    std::array<float*, 2> output{};           // main output, left and right
    std::array<const float*, 2> sidechain{};  // "Sidechain" port (input port 1), fed channels
    std::uint32_t sidechain_channels = 0;     // 0: the port gets silence; 1: mono to every channel; 2: stereo
    std::uint32_t frames = 0;
};

// Our host and one plug-in created with it. Never moves (the plug-in holds its address).
struct LoadedPlugin {
    std::shared_ptr<ClapModule> module;
    PluginDescription description;
    clap_host_t host{};
    const clap_plugin_t* plugin = nullptr;

    // Plug-in extensions; null when the plug-in does not offer one.
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    const clap_plugin_latency_t* latency = nullptr;
    const clap_plugin_tail_t* tail = nullptr;
    const clap_plugin_render_t* render = nullptr;
    const clap_plugin_audio_ports_t* audio_ports = nullptr;

    std::vector<ParamInfo> param_list;  // in the plug-in's index order
    std::vector<PortInfo> input_ports, output_ports;
    HostRequests requests;
    std::thread::id main_thread;

    bool active = false;
    bool processing = false;
    double sample_rate = 0;
    std::uint32_t min_frames = 0, max_frames = 0;
    std::int64_t steady_time = 0;

    EventList output_events;  // what the last process_block or flush_params produced

    // Process buffers, sized at activation.
    std::vector<float> silence;  // max_frames zeros for inputs nobody feeds
    std::vector<float> scratch;  // output channels beyond the main stereo pair
    std::vector<std::vector<float*>> input_channels, output_channels;
    std::vector<clap_audio_buffer_t> input_buffers, output_buffers;

    LoadedPlugin() = default;
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;
    ~LoadedPlugin();
};

// Creates and initialises the plug-in `plugin_id` of the module (empty: the first one), then
// fetches its extensions, parameter list and audio ports.
Result<std::unique_ptr<LoadedPlugin>> create_plugin(std::shared_ptr<ClapModule> module,
                                                    std::string_view plugin_id = {});

// open_clap_module + create_plugin.
Result<std::unique_ptr<LoadedPlugin>> load_plugin(const std::filesystem::path& path,
                                                  std::string_view plugin_id = {});

// Stops processing, deactivates and destroys the plug-in; the destructor does the same.
void destroy_plugin(LoadedPlugin& p);

// ---- Parameters ------------------------------------------------------------------------

// By the plug-in's string id (through param_hash), by numeric host id, by the host name.
const ParamInfo* find_param(const LoadedPlugin& p, std::string_view string_id);
const ParamInfo* find_param_by_id(const LoadedPlugin& p, clap_id id);
const ParamInfo* find_param_by_name(const LoadedPlugin& p, std::string_view name);

// Reads the parameter list again (after the plug-in asked for a rescan of its infos).
Status refresh_params(LoadedPlugin& p);

Result<double> get_param_value(const LoadedPlugin& p, clap_id id);
Result<std::string> value_to_text(const LoadedPlugin& p, clap_id id, double plain_value);
Result<double> text_to_value(const LoadedPlugin& p, clap_id id, std::string_view text);

// The whole text as a finite decimal number ("-20", "0.5", "1e3"), or nothing ("4x", "On",
// " 3", "-inf": such texts are for the plug-in to read).
std::optional<double> parse_number(std::string_view text);

struct ParamValue {
    clap_id id = CLAP_INVALID_ID;
    double value = 0;  // plain
};

// A user's setting "string_id = value_text": a number is taken as the plain value (and must lie
// in the range), any other text goes through the plug-in's text_to_value.
Result<ParamValue> resolve_param_setting(const LoadedPlugin& p, std::string_view string_id,
                                         std::string_view value_text);

// Hands `in` to params.flush; the plug-in's output events land in p.output_events.
// Not while processing (use events in process_block then).
Status flush_params(LoadedPlugin& p, const EventList& in);

// One parameter value event through flush_params.
Status set_param_value(LoadedPlugin& p, clap_id id, double plain_value);
// resolve_param_setting + set_param_value.
Status set_param_text(LoadedPlugin& p, std::string_view string_id, std::string_view value_text);

// ---- Lifecycle and processing ----------------------------------------------------------

// Through "clap.render"; fails when the plug-in lacks it or refuses the mode.
Status set_render_mode(LoadedPlugin& p, RenderMode mode);

// Sizes the process buffers and event room, then activates the plug-in.
Status activate(LoadedPlugin& p, double sample_rate, std::uint32_t min_frames, std::uint32_t max_frames);
void deactivate(LoadedPlugin& p);
Status start_processing(LoadedPlugin& p);
void stop_processing(LoadedPlugin& p);
void reset(LoadedPlugin& p);

// Processes one block with `in_events` (time offsets within the block); the plug-in's output
// events land in p.output_events. Fails when not processing, when frames lie outside the
// activation's limits, when a sidechain is fed to a plug-in without one, or on CLAP_PROCESS_ERROR.
Result<clap_process_status> process_block(LoadedPlugin& p, const AudioBlock& audio, const EventList& in_events);
Result<clap_process_status> process_block(LoadedPlugin& p, const AudioBlock& audio);

// Latency in samples (0 without "clap.latency"; ask while active); tail in samples
// (0 without "clap.tail"; UINT32_MAX means endless).
std::uint32_t latency_samples(const LoadedPlugin& p);
std::uint32_t tail_samples(const LoadedPlugin& p);

// ---- State -----------------------------------------------------------------------------

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// The plug-in's saved state; the stream accepts at most `max_per_write` bytes per write call.
Result<std::string> save_state(LoadedPlugin& p, std::size_t max_per_write = unlimited);

// Restores `bytes`; the stream hands over at most `max_per_read` bytes per read call, as some
// hosts do (e.g. 17).
Status load_state(LoadedPlugin& p, std::string_view bytes, std::size_t max_per_read = unlimited);

// ---- Host side -------------------------------------------------------------------------

// A copy of the messages the plug-in logged so far.
std::vector<LogMessage> log_messages(LoadedPlugin& p);

const char* severity_name(clap_log_severity severity);

// Calls the plug-in's on_main_thread when it asked for a callback; true when it did.
bool run_main_thread_callback(LoadedPlugin& p);

}  // namespace qor::host
