// The CLAP side of a plug-in instance: lifecycle, parameters, host events, gestures, state,
// latency, render mode, ports and remote controls. The plug-in supplies its declarations
// (PluginDefinition) and its audio processing (AudioProcessor); the shell keeps the CLAP
// thread rules:
//   main thread  — init, destroy, activate, deactivate, parameter queries, state, ports;
//   audio thread — start/stop processing, reset, process (and flush while active);
//   any thread   — parameter reads; gestures come from the GUI thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "framework/clap/core.h"
#include "framework/clap/ext/log.h"
#include "framework/host_state.h"
#include "framework/param.h"

namespace qor {

struct AudioPortSpec {
    const char* name;
    uint32_t channels;
    bool main;
};

struct RemotePageSpec {
    const char* section;
    const char* name;
    std::array<const char*, 8> param_ids;  // string ids; null leaves a slot empty
};

struct PluginDefinition {
    const clap_plugin_descriptor_t* descriptor;
    const char* state_version;
    std::span<const ParamSpec> params;
    std::span<const AudioPortSpec> inputs;
    std::span<const AudioPortSpec> outputs;
    const char* port_config_name;
    std::span<const RemotePageSpec> remote_pages;
};

// One stretch of the host's block between parameter events; main channels are processed in place.
struct AudioBlock {
    float* main[2];
    const float* aux[2];
    uint32_t aux_channels;  // 0: no auxiliary input
    uint32_t frames;
};

class AudioProcessor {
public:
    virtual ~AudioProcessor() = default;
    // Main thread. Builds everything the audio thread will need; returns the latency in samples.
    virtual uint32_t activate(double sample_rate, uint32_t max_frames, bool offline) = 0;
    virtual void deactivate() = 0;
    // Audio thread; never allocates or waits.
    virtual void reset() = 0;
    virtual void process(const AudioBlock& block) = 0;
    virtual void end_block() {}
};

struct PluginShell;

// Creates an instance; the plug-in then attaches its processor and persisted fields before
// handing the returned clap_plugin to the host.
PluginShell* create_plugin_shell(const clap_host_t* host, const PluginDefinition& definition);
void attach_processor(PluginShell& shell, std::unique_ptr<AudioProcessor> processor);
void add_persisted_field(PluginShell& shell, const PersistedField& field);
const clap_plugin_t* clap_plugin_of(PluginShell& shell);
// The shell behind a clap_plugin made by create_plugin_shell.
PluginShell& shell_of_plugin(const clap_plugin_t* plugin);
AudioProcessor* processor_of(PluginShell& shell);

ParamList& params(PluginShell& shell);
const clap_host_t* host_of(const PluginShell& shell);
bool is_offline(const PluginShell& shell);
void log_message(const PluginShell& shell, clap_log_severity severity, const char* message);

// An extension offered beyond the shell's own (e.g. "clap.gui"), found after them by its id,
// with data of its own that the shell releases at destroy, before the processor goes.
// Main thread, before the host sees the plug-in.
struct ExtraExtension {
    const char* id;
    const void* table;
    void* data;
    void (*release)(void* data);  // may be null
};
void add_extension(PluginShell& shell, const ExtraExtension& extension);
// The data of the extra extension with this id; null when there is none.
void* extension_data(const PluginShell& shell, std::string_view id);

// Edits from the GUI thread: the value changes at once and the host hears a gesture begin,
// the values and the gesture end (asked to flush unless a process or flush call is under way,
// which carries them).
// Each returns false when the index is out of range or the event queue is full.
bool begin_gesture(PluginShell& shell, uint32_t index);
bool set_gesture_value(PluginShell& shell, uint32_t index, double normalized);
bool end_gesture(PluginShell& shell, uint32_t index);

// Any thread, the audio thread too: tasks were posted to the background worker
// (framework/task_worker.h); the host's next main-thread callback wakes it.
void request_worker_wake(PluginShell& shell);

// Any thread but the audio thread: something saved in the state beside the parameters
// changed (e.g. the editor size); the host hears of it on its main thread.
void mark_state_changed(PluginShell& shell);

// The state text the host would save now, and restoring one (as the host does).
std::string save_state_text(const PluginShell& shell);
std::expected<void, std::string> load_state_text(PluginShell& shell, std::string_view text);

}  // namespace qor
