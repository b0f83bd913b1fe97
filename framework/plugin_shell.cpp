/*
 * Adapts the CLAP plug-in API to one heap-allocated PluginShell per instance, which the callbacks
 * reach through plugin_data. create_plugin_shell fills the clap_plugin table; a processor is
 * attached next, since activation is refused without one. In a process call, queued editor edits
 * go out to the host first, then parameter events cut the audio into stretches that the processor
 * handles in turn. Edits travel through a ring drained by process and flush calls, while atomic
 * flags carry requests to the host's next main-thread callback. State, ports, latency, render mode
 * and remote pages are answered from the same shell and its definition.
 */
#include "framework/plugin_shell.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/boundary.h"
#include "framework/clap/ext/audio_ports.h"
#include "framework/clap/ext/audio_ports_config.h"
#include "framework/clap/ext/latency.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/remote_controls.h"
#include "framework/clap/ext/render.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/ext/tail.h"
#include "framework/clap/ext/thread_check.h"
#include "framework/clap/process.h"
#include "framework/clap/stream.h"
#include "framework/spsc_ring.h"
#include "framework/task_worker.h"

namespace qor {
namespace {

// Largest state text accepted from a host; anything longer is not ours.
constexpr size_t kMaxStateBytes = 8u << 20;
// Begin, value and end take one slot apiece, so a drag with 100 moves uses 102. When the ring is
// full, push_gesture returns false.
constexpr size_t kGestureQueueSize = 4096;

// One queued edit, kept by parameter index; send_gestures looks up the host id when it builds the
// CLAP event.
struct GestureEvent {
    uint16_t type;  // CLAP_EVENT_PARAM_GESTURE_BEGIN, _VALUE or _END
    uint32_t index;
    // On the parameter's own scale, not normalized. Begin and end events carry 0 here, and
    // send_gestures does not read it for them.
    double plain;
};

}  // namespace

// State of one plug-in instance. plugin.plugin_data points back at this struct, so it must keep
// its address from create_plugin_shell until plugin_destroy deletes it.
struct PluginShell {
    clap_plugin_t plugin{};
    const clap_host_t* host = nullptr;
    // Borrowed: create_plugin_shell stores the caller's address, so the definition must outlive
    // the instance.
    const PluginDefinition* definition = nullptr;
    ParamList params;
    std::vector<PersistedField> fields;
    std::vector<ExtraExtension> extensions;
    // Owned, and null until attach_processor. It is freed with the shell, after the extra
    // extensions have been released.
    std::unique_ptr<AudioProcessor> processor;
    // push_gesture fills it and send_gestures empties it. With a single consumer, process and
    // flush calls must not overlap, which CLAP also demands of the host.
    SpscRing<GestureEvent> gestures{kGestureQueueSize};

    // Host tables, looked up in plugin_init. A table stays null when the host does not offer it,
    // so check it before use.
    const clap_host_log_t* host_log = nullptr;
    const clap_host_thread_check_t* host_thread_check = nullptr;
    const clap_host_params_t* host_params = nullptr;
    const clap_host_latency_t* host_latency = nullptr;
    const clap_host_state_t* host_state = nullptr;

    // Set once the processor's activate has returned and cleared by plugin_deactivate. While it is
    // false, process and reset leave the processor alone.
    bool active = false;
    std::atomic<bool> in_call{false};  // a process or flush call is under way
    // Work for the host's next main-thread callback.
    std::atomic<bool> wake_worker{false};
    std::atomic<bool> flush_wanted{false};
    std::atomic<bool> state_dirty{false};
    bool offline = false;
    uint32_t latency = 0;
    // False until the first activation, whose latency is therefore not announced as a change.
    // Going from the initial 0 to 512 stays quiet; a later activation that returns 1024 calls the
    // host's changed.
    bool latency_reported = false;
};

namespace {

PluginShell& shell_of(const clap_plugin_t* plugin) { return *static_cast<PluginShell*>(plugin->plugin_data); }

// The cast relies on the caller pairing T with the id it belongs to; the compiler cannot check
// that.
template <typename T>
const T* host_extension(const clap_host_t* host, const char* id) {
    return host && host->get_extension ? static_cast<const T*>(host->get_extension(host, id)) : nullptr;
}

// Reports, without stopping, a host that calls from the wrong thread.
void expect_main_thread(const PluginShell& s, const char* what) {
    if (s.host_thread_check && !s.host_thread_check->is_main_thread(s.host)) {
        std::string text = std::string(what) + " called off the main thread";
        if (s.host_log) s.host_log->log(s.host, CLAP_LOG_HOST_MISBEHAVING, text.c_str());
    }
}

// Modulated values go through the same smoothing as the values themselves.
void sync_smoother_targets(PluginShell& s) {
    // Runs before each stretch of audio, so a value moved by an event or by the editor becomes the
    // smoother's new target at the next stretch. Parameters without a smoothing time are passed
    // over.
    for (uint32_t i = 0; i < s.params.count; ++i) {
        Param& p = s.params.items[i];
        if (p.spec->smoothing_seconds > 0) set_target(p.smoother, effective_value(p));
    }
}

// Activation and reset: modulation starts again from nothing.
void clear_modulation_and_jump_smoothers(PluginShell& s) {
    for (uint32_t i = 0; i < s.params.count; ++i) {
        Param& p = s.params.items[i];
        clear_mod_offset(p);
        // Jumping rather than setting a target leaves no ramp from an earlier run to finish in the
        // first block.
        jump_to(p.smoother, float_value(p));
    }
}

// Guards the casts in apply_param_event: the size must cover the whole struct before fields behind
// the header are read, and the space must be the core one because other spaces may reuse the same
// type numbers. A null event gives false and is skipped.
bool is_param_event(const clap_event_header_t* e) {
    return e && e->space_id == CLAP_CORE_EVENT_SPACE_ID &&
           ((e->type == CLAP_EVENT_PARAM_VALUE && e->size >= sizeof(clap_event_param_value_t)) ||
            (e->type == CLAP_EVENT_PARAM_MOD && e->size >= sizeof(clap_event_param_mod_t)));
}

// Applies one host value or modulation event; returns whether it changed a parameter.
// Modulation is taken in its global form only (no note, key or channel).
bool apply_param_event(PluginShell& s, const clap_event_header_t* e) {
    if (!is_param_event(e)) return false;
    if (e->type == CLAP_EVENT_PARAM_MOD) {
        const auto* m = reinterpret_cast<const clap_event_param_mod_t*>(e);
        // CLAP uses -1 for "not limited to one". An event with key 60 is meant for a single note,
        // so it is dropped here.
        if (m->note_id != -1 || m->key != -1 || m->channel != -1) return false;
        int32_t index = find_by_host_id(s.params, m->param_id);
        // An id that belongs to no parameter gives a negative index and the event has no effect.
        return index >= 0 && set_mod_offset(s.params.items[index], m->amount);
    }
    const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
    int32_t index = find_by_host_id(s.params, v->param_id);
    if (index < 0) return false;
    return set_plain_value(s.params.items[index], v->value);
}

// Peeks at the front entry, offers it to the host and removes it only once it was taken. A refused
// event stays first in line, so begin, values and end keep their order across calls. Without an
// output list the entries count as sent, which still empties the ring.
void send_gestures(PluginShell& s, const clap_output_events_t* out) {
    GestureEvent g;
    while (const GestureEvent* next = s.gestures.front()) {
        g = *next;
        const Param& p = s.params.items[g.index];
        bool sent = true;
        if (out && out->try_push) {
            if (g.type == CLAP_EVENT_PARAM_VALUE) {
                clap_event_param_value_t e{};
                // Header fields in order: size, time, space, type, flags. Time 0 puts the edit at
                // the start of the block; since these events go out before anything else, the
                // output list stays sorted by time.
                e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
                e.param_id = p.host_id;
                // The -1 in the note, port, channel and key fields makes the value apply to the
                // whole parameter.
                e.note_id = -1;
                e.port_index = e.channel = e.key = -1;
                e.value = g.plain;
                sent = out->try_push(out, &e.header);
            } else {
                clap_event_param_gesture_t e{};
                // The type is taken from the queue: anything but a value here is a gesture begin
                // or end, and both share this struct.
                e.header = {sizeof e, 0, CLAP_CORE_EVENT_SPACE_ID, g.type, 0};
                e.param_id = p.host_id;
                sent = out->try_push(out, &e.header);
            }
        }
        if (!sent) return;  // the host's list is full; the rest goes out next time
        s.gestures.try_pop(g);
    }
}

// CLAP allows request_callback from any thread, so end_call can use it on the audio thread.
void ask_for_callback(const PluginShell& s) {
    if (s.host && s.host->request_callback) s.host->request_callback(s.host);
}

// CLAP forbids request_flush on the audio thread, which is why end_call takes the detour over the
// main-thread callback.
void request_flush(const PluginShell& s) {
    if (s.host_params && s.host_params->request_flush) s.host_params->request_flush(s.host);
}

// Edits reach the host through the next process or flush call. Outside such a call the host
// is asked for one: it may be processing yet not calling process (a stopped transport). An
// edit queued while a call is under way is seen either here or by end_call below (the fences
// order each side's store before its load), which then asks on the main thread.
bool push_gesture(PluginShell& s, uint16_t type, uint32_t index, double plain) {
    // send_gestures uses the index without checking it, so a bad one has to be stopped here.
    if (index >= s.params.count) return false;
    // A full ring does not end the function early: the flush requested below is what makes room
    // again.
    bool queued = s.gestures.try_push({type, index, plain});
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!s.in_call.load(std::memory_order_relaxed)) request_flush(s);
    return queued;
}

// Needs no fence: if push_gesture still reads the old false, the cost is one extra flush request.
void begin_call(PluginShell& s) { s.in_call.store(true, std::memory_order_relaxed); }

// Audio thread (or main thread when inactive): edits still queued after the call wait for a
// flush that the main thread asks for.
void end_call(PluginShell& s) {
    s.in_call.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The exchange lets a single request through. If three process calls in a row leave edits
    // behind, only the first asks; the next ask can come after plugin_on_main_thread has cleared
    // the flag.
    if (s.gestures.front() && !s.flush_wanted.exchange(true, std::memory_order_acq_rel)) ask_for_callback(s);
}

// Parameter values from before a state load, to tell whether it changed any.
std::vector<double> plain_values(const ParamList& params) {
    std::vector<double> values(params.count);
    for (uint32_t i = 0; i < params.count; ++i) values[i] = plain_value(params.items[i]);
    return values;
}

// Copies as much of the UTF-8 `text` as fits with its terminating zero, cut before a character
// that would not fit whole, so the host never gets half a character.
void copy_name(char* out, size_t capacity, const char* text) {
    // With a capacity of 0, capacity - 1 below would wrap around to the largest size_t.
    if (capacity == 0) return;
    std::string_view t = text ? text : "";
    size_t n = std::min(t.size(), capacity - 1);
    // Example: "abé" is the 4 bytes 61 62 C3 A9. With capacity 4, n starts at 3; t[3] is A9, a
    // continuation byte, so n drops to 2, where C3 starts a character. The result is "ab".
    if (n < t.size())
        while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;  // t[n] continues a character
    std::memcpy(out, t.data(), n);
    out[n] = '\0';
}

// ---- clap_plugin ----------------------------------------------------------------------

bool CLAP_ABI plugin_init(const clap_plugin_t* plugin) noexcept {
    // CLAP permits asking the host for extensions only from init on, so this cannot move into
    // create_plugin_shell. Until it has run, log_message and request_flush do nothing.
    PluginShell& s = shell_of(plugin);
    s.host_log = host_extension<clap_host_log_t>(s.host, CLAP_EXT_LOG);
    s.host_thread_check = host_extension<clap_host_thread_check_t>(s.host, CLAP_EXT_THREAD_CHECK);
    s.host_params = host_extension<clap_host_params_t>(s.host, CLAP_EXT_PARAMS);
    s.host_latency = host_extension<clap_host_latency_t>(s.host, CLAP_EXT_LATENCY);
    s.host_state = host_extension<clap_host_state_t>(s.host, CLAP_EXT_STATE);
    return true;
}

void CLAP_ABI plugin_destroy(const clap_plugin_t* plugin) noexcept {
    PluginShell* s = &shell_of(plugin);
    // Released in reverse order of adding, so an extension may rely on one added before it.
    for (auto it = s->extensions.rbegin(); it != s->extensions.rend(); ++it)
        if (it->release) it->release(it->data);
    // A host that destroys an instance it never deactivated still gets the processor's deactivate
    // before its destructor.
    if (s->active && s->processor) s->processor->deactivate();
    // The clap_plugin struct is a member of the shell, so the host's pointer is dead after this.
    delete s;
}

bool CLAP_ABI plugin_activate(const clap_plugin_t* plugin, double sample_rate, uint32_t min_frames,
                              uint32_t max_frames) noexcept {
    return allocation_guard(false, [&]() -> bool {
        PluginShell& s = shell_of(plugin);
        expect_main_thread(s, "activate");
        // Written as !(sample_rate > 0) so that NaN is refused as well, since every comparison
        // with NaN is false; isfinite then stops infinity. A second activation without a
        // deactivate in between also fails.
        if (s.active || !s.processor || !(sample_rate > 0) || !std::isfinite(sample_rate)) return false;
        for (uint32_t i = 0; i < s.params.count; ++i) {
            Param& p = s.params.items[i];
            // Ramp times depend on the sample rate, so they are set again at each activation,
            // before the smoothers jump to their values.
            set_ramp_time(p.smoother, sample_rate, p.spec->smoothing_seconds);
        }
        clear_modulation_and_jump_smoothers(s);
        uint32_t latency = s.processor->activate(sample_rate, max_frames, s.offline);
        bool changed = s.latency_reported && latency != s.latency;
        s.latency = latency;
        s.latency_reported = true;
        // Comes after the processor's activate, so an exception thrown there leaves the instance
        // inactive.
        s.active = true;
        // CLAP ties latency changes to activation, so this is the one place that announces them.
        if (changed && s.host_latency && s.host_latency->changed) s.host_latency->changed(s.host);
        return true;
    });
}

void CLAP_ABI plugin_deactivate(const clap_plugin_t* plugin) noexcept {
    PluginShell& s = shell_of(plugin);
    expect_main_thread(s, "deactivate");
    // Past this check the processor exists, because plugin_activate refuses to set active without
    // one.
    if (!s.active) return;
    s.processor->deactivate();
    s.active = false;
}

bool CLAP_ABI plugin_start_processing(const clap_plugin_t* plugin) noexcept { return shell_of(plugin).active; }

void CLAP_ABI plugin_stop_processing(const clap_plugin_t*) noexcept {}

void CLAP_ABI plugin_reset(const clap_plugin_t* plugin) noexcept {
    PluginShell& s = shell_of(plugin);
    if (!s.active) return;
    clear_modulation_and_jump_smoothers(s);
    s.processor->reset();
}

// Tells whether port `index` exists and its first `channels` channels have 32-bit sample pointers.
// A port with more channels than asked for also passes.
bool usable(const clap_audio_buffer_t* buffers, uint32_t count, uint32_t index, uint32_t channels) {
    if (!buffers || index >= count) return false;
    const clap_audio_buffer_t& b = buffers[index];
    if (b.channel_count < channels || !b.data32) return false;
    for (uint32_t c = 0; c < channels; ++c)
        if (!b.data32[c]) return false;
    return true;
}

// Copies the main input to the output so that the processor can work in place, then alternates
// between running audio up to an event and applying that event.
clap_process_status process_events_and_audio(PluginShell& s, const clap_process_t* process) {
    const uint32_t frames = process->frames_count;
    // Comes before the buffer checks, so queued edits reach the host even when the block ends in
    // an error.
    send_gestures(s, process->out_events);

    const clap_input_events_t* in = process->in_events;
    const uint32_t event_count = in && in->size && in->get ? in->size(in) : 0;
    // A block without frames only carries events. They are applied without looking at the audio
    // buffers, which may be missing.
    if (frames == 0) {
        for (uint32_t i = 0; i < event_count; ++i) apply_param_event(s, in->get(in, i));
        return CLAP_PROCESS_CONTINUE;
    }
    if (!usable(process->audio_inputs, process->audio_inputs_count, 0, 2) ||
        !usable(process->audio_outputs, process->audio_outputs_count, 0, 2))
        return CLAP_PROCESS_ERROR;

    AudioBlock whole{};
    for (int c = 0; c < 2; ++c) {
        const float* src = process->audio_inputs[0].data32[c];
        float* dst = process->audio_outputs[0].data32[c];
        // A host that processes in place passes the same pointer twice and needs no copy; memmove
        // also copes with two ranges that partly overlap.
        if (src != dst) std::memmove(dst, src, frames * sizeof(float));
        whole.main[c] = dst;
    }
    // The second input port is optional: without it aux_channels stays 0 and processing goes on,
    // whereas a missing main port is an error.
    if (usable(process->audio_inputs, process->audio_inputs_count, 1, 1)) {
        const clap_audio_buffer_t& aux = process->audio_inputs[1];
        whole.aux_channels = std::min<uint32_t>(aux.channel_count, 2);
        for (uint32_t c = 0; c < whole.aux_channels; ++c) whole.aux[c] = aux.data32[c];
    }

    // Sample-accurate automation and modulation: the block is split at every parameter event.
    auto run = [&](uint32_t from, uint32_t to) {
        // Empty stretches are dropped, as when an event sits at the very end of the block and
        // nothing is left to run after it.
        if (to <= from) return;
        sync_smoother_targets(s);
        // Works on a copy, so the offsets are always counted from the start of the block and do
        // not add up from one stretch to the next.
        AudioBlock part = whole;
        part.frames = to - from;
        for (int c = 0; c < 2; ++c) part.main[c] += from;
        // Only channels that are present are moved on; the others stay null.
        for (uint32_t c = 0; c < part.aux_channels; ++c) part.aux[c] += from;
        s.processor->process(part);
    };
    // Frames before `done` have been processed. With 512 frames and events at 100, 100 and 300,
    // the stretches are 0-100, 100-300 and 300-512; both events at 100 are applied between the
    // first two.
    uint32_t done = 0;
    for (uint32_t i = 0; i < event_count; ++i) {
        const clap_event_header_t* e = in->get(in, i);
        // Notes and other events are skipped before they can split the block.
        if (!is_param_event(e)) continue;
        // A time beyond the block is pulled back to its end, so the event applies after all the
        // audio. A time before `done` does not go back: after an event at 300, one marked 200
        // takes effect at 300 too.
        uint32_t at = std::min(e->time, frames);
        if (at > done) {
            run(done, at);
            done = at;
        }
        apply_param_event(s, e);
    }
    // Runs what follows the last event, or the whole block when there was none.
    run(done, frames);
    s.processor->end_block();
    return CLAP_PROCESS_CONTINUE_IF_NOT_QUIET;
}

clap_process_status CLAP_ABI plugin_process(const clap_plugin_t* plugin, const clap_process_t* process) noexcept {
    PluginShell& s = shell_of(plugin);
    if (!s.active || !process) return CLAP_PROCESS_ERROR;
    // Placed after the early return, so in_call is not left set by a refused call. Every way out
    // of process_events_and_audio leads to end_call.
    begin_call(s);
    clap_process_status status = process_events_and_audio(s, process);
    end_call(s);
    return status;
}

// Requests made from other threads: the worker's wake, a flush for edits left over from a
// process call, the editor's change to the saved state.
void CLAP_ABI plugin_on_main_thread(const clap_plugin_t* plugin) noexcept {
    PluginShell& s = shell_of(plugin);
    // Each flag is cleared before its work is done. A request that arrives in between sets it
    // again and asks for a further callback, so it is not lost.
    if (s.wake_worker.exchange(false, std::memory_order_acq_rel)) wake_task_worker();
    if (s.flush_wanted.exchange(false, std::memory_order_acq_rel) && s.gestures.front()) request_flush(s);
    if (s.state_dirty.exchange(false, std::memory_order_acq_rel) && s.host_state && s.host_state->mark_dirty)
        s.host_state->mark_dirty(s.host);
}

// ---- clap.params ----------------------------------------------------------------------

uint32_t CLAP_ABI params_count(const clap_plugin_t* plugin) noexcept { return shell_of(plugin).params.count; }

// Zeroes the struct before filling it, so fields that are not set below read as zero.
bool CLAP_ABI params_get_info(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) noexcept {
    PluginShell& s = shell_of(plugin);
    if (index >= s.params.count || !info) return false;
    const Param& p = s.params.items[index];
    const ParamSpec& spec = *p.spec;
    *info = {};
    info->id = p.host_id;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (is_discrete(spec)) info->flags |= CLAP_PARAM_IS_STEPPED;
    if (spec.kind == ParamKind::Choice || spec.kind == ParamKind::Boolean) info->flags |= CLAP_PARAM_IS_ENUM;
    if (spec.modulatable) info->flags |= CLAP_PARAM_IS_MODULATABLE;
    // apply_param_event finds parameters by id and does not read the cookie, so none is handed
    // out.
    info->cookie = nullptr;
    copy_name(info->name, sizeof info->name, spec.name);
    copy_name(info->module, sizeof info->module, "");
    info->min_value = spec.min;
    info->max_value = spec.max;
    info->default_value = spec.default_value;
    return true;
}

// An unknown id or a null `out` gives false and writes nothing.
bool CLAP_ABI params_get_value(const clap_plugin_t* plugin, clap_id id, double* out) noexcept {
    PluginShell& s = shell_of(plugin);
    int32_t index = find_by_host_id(s.params, id);
    if (index < 0 || !out) return false;
    *out = plain_value(s.params.items[index]);
    return true;
}

// Text longer than the host's buffer is cut at a character boundary and still counts as success.
bool CLAP_ABI params_value_to_text(const clap_plugin_t* plugin, clap_id id, double value, char* out,
                                   uint32_t capacity) noexcept {
    PluginShell& s = shell_of(plugin);
    int32_t index = find_by_host_id(s.params, id);
    if (index < 0 || !out || capacity == 0 || std::isnan(value)) return false;
    std::string text = value_to_text(*s.params.items[index].spec, value);
    copy_name(out, capacity, text.c_str());
    return true;
}

bool CLAP_ABI params_text_to_value(const clap_plugin_t* plugin, clap_id id, const char* text, double* out) noexcept {
    PluginShell& s = shell_of(plugin);
    int32_t index = find_by_host_id(s.params, id);
    if (index < 0 || !text || !out) return false;
    std::optional<double> v = text_to_value(*s.params.items[index].spec, text);
    // Text that does not parse leaves the host's `out` untouched.
    if (!v) return false;
    *out = *v;
    return true;
}

// Does the event part of a process call without audio. It does not look at `active`, so it also
// serves an inactive instance. The begin_call and end_call pair makes edits queued meanwhile go
// out here or get a flush of their own.
void CLAP_ABI params_flush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                           const clap_output_events_t* out) noexcept {
    PluginShell& s = shell_of(plugin);
    begin_call(s);
    uint32_t n = in && in->size && in->get ? in->size(in) : 0;
    for (uint32_t i = 0; i < n; ++i) apply_param_event(s, in->get(in, i));
    send_gestures(s, out);
    end_call(s);
}

// The entries are matched to the struct's fields by position, here and in the tables below, so
// their order must follow the CLAP declaration.
const clap_plugin_params_t params_extension = {params_count,         params_get_info,      params_get_value,
                                               params_value_to_text, params_text_to_value, params_flush};

// ---- clap.state -----------------------------------------------------------------------

bool CLAP_ABI state_save(const clap_plugin_t* plugin, const clap_ostream_t* stream) noexcept {
    return allocation_guard(false, [&]() -> bool {
        PluginShell& s = shell_of(plugin);
        expect_main_thread(s, "state save");
        if (!stream || !stream->write) return false;
        // The whole text is built before the first write, so a failure while building it sends
        // nothing to the host.
        std::string text = save_state_text(s);
        size_t written = 0;
        while (written < text.size()) {
            // The host may take less than it is offered: 10000 bytes at up to 4096 per call go out
            // as 4096, 4096 and 1808.
            int64_t n = stream->write(stream, text.data() + written, text.size() - written);
            // Zero counts as failure too, since a stream that takes nothing would keep this loop
            // running forever.
            if (n <= 0) return false;
            written += size_t(n);
        }
        return true;
    });
}

bool CLAP_ABI state_load(const clap_plugin_t* plugin, const clap_istream_t* stream) noexcept {
    return allocation_guard(false, [&]() -> bool {
        PluginShell& s = shell_of(plugin);
        expect_main_thread(s, "state load");
        if (!stream || !stream->read) return false;
        // The stream is read to its end before any parameter is touched, so a read error or too
        // long a text leaves the current values in place.
        std::string text;
        char chunk[4096];
        for (;;) {
            int64_t n = stream->read(stream, chunk, sizeof chunk);
            if (n < 0) return false;
            if (n == 0) break;
            // Checked before appending, so the text never grows past the limit: exactly 8388608
            // bytes pass, one more is refused.
            if (text.size() + size_t(n) > kMaxStateBytes) return false;
            text.append(chunk, size_t(n));
        }
        // Must be taken before load_state_text, which writes into these same parameters.
        const std::vector<double> before = plain_values(s.params);
        auto loaded = load_state_text(s, text);
        if (!loaded) {
            std::string message = "state not restored: " + loaded.error();
            log_message(s, CLAP_LOG_WARNING, message.c_str());
            return false;
        }
        // The host shows the restored values only when told to read them again.
        if (plain_values(s.params) != before && s.host_params && s.host_params->rescan)
            s.host_params->rescan(s.host, CLAP_PARAM_RESCAN_VALUES);
        return true;
    });
}

const clap_plugin_state_t state_extension = {state_save, state_load};

// ---- clap.audio-ports and clap.audio-ports-config -------------------------------------

uint32_t CLAP_ABI ports_count(const clap_plugin_t* plugin, bool is_input) noexcept {
    const PluginDefinition& d = *shell_of(plugin).definition;
    return uint32_t(is_input ? d.inputs.size() : d.outputs.size());
}

bool CLAP_ABI ports_get(const clap_plugin_t* plugin, uint32_t index, bool is_input, clap_audio_port_info_t* info) noexcept {
    const PluginDefinition& d = *shell_of(plugin).definition;
    std::span<const AudioPortSpec> ports = is_input ? d.inputs : d.outputs;
    if (index >= ports.size() || !info) return false;
    const AudioPortSpec& port = ports[index];
    *info = {};
    // A port's id is its position in the list. The pairing below names id 0 and the process call
    // uses port 0 as the main one, so the main port must come first in both lists.
    info->id = index;
    copy_name(info->name, sizeof info->name, port.name);
    info->flags = port.main ? CLAP_AUDIO_PORT_IS_MAIN : 0;
    info->channel_count = port.channels;
    // CLAP's port type may be null, which is the answer for channel counts other than 1 and 2.
    info->port_type = port.channels == 2 ? CLAP_PORT_STEREO : port.channels == 1 ? CLAP_PORT_MONO : nullptr;
    // The main ports are processed in place as a pair.
    info->in_place_pair = port.main ? 0 : CLAP_INVALID_ID;
    return true;
}

const clap_plugin_audio_ports_t audio_ports_extension = {ports_count, ports_get};

// There is one fixed layout, with id 0, described from the same definition as the ports.
uint32_t CLAP_ABI port_configs_count(const clap_plugin_t*) noexcept { return 1; }

bool CLAP_ABI port_configs_get(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config) noexcept {
    const PluginDefinition& d = *shell_of(plugin).definition;
    if (index != 0 || !config) return false;
    *config = {};
    config->id = 0;
    copy_name(config->name, sizeof config->name, d.port_config_name);
    config->input_port_count = uint32_t(d.inputs.size());
    config->output_port_count = uint32_t(d.outputs.size());
    // Finds the first port marked main. With none, the has_main fields keep the false that zeroing
    // gave them.
    auto main_of = [](std::span<const AudioPortSpec> ports) -> const AudioPortSpec* {
        for (const AudioPortSpec& p : ports)
            if (p.main) return &p;
        return nullptr;
    };
    if (const AudioPortSpec* in = main_of(d.inputs)) {
        config->has_main_input = true;
        config->main_input_channel_count = in->channels;
        config->main_input_port_type = in->channels == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
    }
    if (const AudioPortSpec* out = main_of(d.outputs)) {
        config->has_main_output = true;
        config->main_output_channel_count = out->channels;
        config->main_output_port_type = out->channels == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
    }
    return true;
}

// Choosing the only layout changes nothing, but it is refused while active because CLAP allows a
// switch only on a deactivated plug-in.
bool CLAP_ABI port_configs_select(const clap_plugin_t* plugin, clap_id id) noexcept {
    return id == 0 && !shell_of(plugin).active;
}

const clap_plugin_audio_ports_config_t audio_ports_config_extension = {port_configs_count, port_configs_get,
                                                                        port_configs_select};

// ---- clap.latency, clap.tail, clap.render ---------------------------------------------

uint32_t CLAP_ABI latency_get(const clap_plugin_t* plugin) noexcept { return shell_of(plugin).latency; }
const clap_plugin_latency_t latency_extension = {latency_get};

uint32_t CLAP_ABI tail_get(const clap_plugin_t*) noexcept { return 0; }
const clap_plugin_tail_t tail_extension = {tail_get};

// False leaves the host free to choose offline rendering through render_set.
bool CLAP_ABI render_hard_realtime(const clap_plugin_t*) noexcept { return false; }
bool CLAP_ABI render_set(const clap_plugin_t* plugin, clap_plugin_render_mode mode) noexcept {
    if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
    // Takes effect at the next activation, where the chain decides how it rebuilds.
    shell_of(plugin).offline = mode == CLAP_RENDER_OFFLINE;
    return true;
}
const clap_plugin_render_t render_extension = {render_hard_realtime, render_set};

// ---- clap.remote-controls/2 -----------------------------------------------------------

uint32_t CLAP_ABI remote_count(const clap_plugin_t* plugin) noexcept {
    return uint32_t(shell_of(plugin).definition->remote_pages.size());
}

bool CLAP_ABI remote_get(const clap_plugin_t* plugin, uint32_t index, clap_remote_controls_page_t* page) noexcept {
    PluginShell& s = shell_of(plugin);
    if (index >= s.definition->remote_pages.size() || !page) return false;
    const RemotePageSpec& spec = s.definition->remote_pages[index];
    *page = {};
    copy_name(page->section_name, sizeof page->section_name, spec.section);
    page->page_id = index;
    copy_name(page->page_name, sizeof page->page_name, spec.name);
    // The definition names parameters by string id while the host knows them by number, hence the
    // hash. A null slot becomes CLAP_INVALID_ID, which shows as an empty control.
    for (size_t i = 0; i < spec.param_ids.size(); ++i)
        page->param_ids[i] = spec.param_ids[i] ? param_hash(spec.param_ids[i]) : CLAP_INVALID_ID;
    page->is_for_preset = false;
    return true;
}

const clap_plugin_remote_controls_t remote_controls_extension = {remote_count, remote_get};

const void* CLAP_ABI plugin_get_extension(const clap_plugin_t* plugin, const char* id) noexcept {
    if (!id) return nullptr;
    // As a string_view, the id is compared by its text rather than by pointer.
    std::string_view name = id;
    if (name == CLAP_EXT_PARAMS) return &params_extension;
    if (name == CLAP_EXT_STATE) return &state_extension;
    if (name == CLAP_EXT_AUDIO_PORTS) return &audio_ports_extension;
    if (name == CLAP_EXT_AUDIO_PORTS_CONFIG) return &audio_ports_config_extension;
    if (name == CLAP_EXT_LATENCY) return &latency_extension;
    if (name == CLAP_EXT_TAIL) return &tail_extension;
    if (name == CLAP_EXT_RENDER) return &render_extension;
    if (name == CLAP_EXT_REMOTE_CONTROLS || name == CLAP_EXT_REMOTE_CONTROLS_COMPAT) return &remote_controls_extension;
    // Searched last, so an extra extension cannot replace one of the tables above by using its id.
    for (const ExtraExtension& e : shell_of(plugin).extensions)
        if (name == e.id) return e.table;
    return nullptr;
}

}  // namespace

// The shell is not the caller's to delete: plugin_destroy frees it when the host destroys the
// instance.
PluginShell* create_plugin_shell(const clap_host_t* host, const PluginDefinition& definition) {
    auto* s = new PluginShell;
    s->host = host;
    s->definition = &definition;
    s->params = make_param_list(definition.params);
    s->plugin.desc = definition.descriptor;
    s->plugin.plugin_data = s;
    s->plugin.init = plugin_init;
    s->plugin.destroy = plugin_destroy;
    s->plugin.activate = plugin_activate;
    s->plugin.deactivate = plugin_deactivate;
    s->plugin.start_processing = plugin_start_processing;
    s->plugin.stop_processing = plugin_stop_processing;
    s->plugin.reset = plugin_reset;
    s->plugin.process = plugin_process;
    s->plugin.get_extension = plugin_get_extension;
    s->plugin.on_main_thread = plugin_on_main_thread;
    return s;
}

void attach_processor(PluginShell& shell, std::unique_ptr<AudioProcessor> processor) {
    shell.processor = std::move(processor);
}

void add_persisted_field(PluginShell& shell, const PersistedField& field) { shell.fields.push_back(field); }

void add_extension(PluginShell& shell, const ExtraExtension& extension) { shell.extensions.push_back(extension); }

// Looks through the extra extensions only, so the id of one of the shell's own tables gives null.
void* extension_data(const PluginShell& shell, std::string_view id) {
    for (const ExtraExtension& e : shell.extensions)
        if (id == e.id) return e.data;
    return nullptr;
}

const clap_plugin_t* clap_plugin_of(PluginShell& shell) { return &shell.plugin; }
PluginShell& shell_of_plugin(const clap_plugin_t* plugin) { return shell_of(plugin); }
AudioProcessor* processor_of(PluginShell& shell) { return shell.processor.get(); }
ParamList& params(PluginShell& shell) { return shell.params; }
const clap_host_t* host_of(const PluginShell& shell) { return shell.host; }
// The mode the host set last. An active processor may still run with the one it was given at
// activation.
bool is_offline(const PluginShell& shell) { return shell.offline; }

void log_message(const PluginShell& shell, clap_log_severity severity, const char* message) {
    if (shell.host_log && shell.host_log->log) shell.host_log->log(shell.host, severity, message);
}

bool begin_gesture(PluginShell& shell, uint32_t index) {
    return push_gesture(shell, CLAP_EVENT_PARAM_GESTURE_BEGIN, index, 0);
}

bool set_gesture_value(PluginShell& shell, uint32_t index, double normalized) {
    // The index is checked here as well as in push_gesture, because the parameter is written
    // before that call.
    if (index >= shell.params.count || std::isnan(normalized)) return false;
    Param& p = shell.params.items[index];
    set_normalized_value(p, normalized);
    // Sends the value read back from the parameter instead of converting `normalized` separately,
    // so the host hears what was stored.
    return push_gesture(shell, CLAP_EVENT_PARAM_VALUE, index, plain_value(p));
}

bool end_gesture(PluginShell& shell, uint32_t index) {
    return push_gesture(shell, CLAP_EVENT_PARAM_GESTURE_END, index, 0);
}

void request_worker_wake(PluginShell& shell) {
    // The flag is set before the callback is requested; the other way round, the callback could
    // run first and find nothing to do.
    shell.wake_worker.store(true, std::memory_order_release);
    ask_for_callback(shell);
}

void mark_state_changed(PluginShell& shell) {
    shell.state_dirty.store(true, std::memory_order_release);
    ask_for_callback(shell);
}

std::string save_state_text(const PluginShell& shell) {
    return save_host_state(shell.params, shell.fields, shell.definition->state_version);
}

// Only restores the values. Telling the host to read them again is done by state_load, which
// compares the values before and after.
std::expected<void, std::string> load_state_text(PluginShell& shell, std::string_view text) {
    return load_host_state(shell.params, shell.fields, text);
}

}  // namespace qor
