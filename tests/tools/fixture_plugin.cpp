// A tiny CLAP plug-in for testing the host library and the render tool: stereo in and out
// plus a stereo "Sidechain" input; output = delay_7(input * gain + sidechain when "side" is on).
// It reports its latency of 7 samples, saves "gain=...;side=..." through short reads and
// writes, and answers every process call with an output event saying which thread ran it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/clap/ext/audio_ports.h"
#include "framework/clap/ext/latency.h"
#include "framework/clap/ext/log.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/render.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/ext/tail.h"
#include "framework/clap/ext/thread_check.h"
#include "framework/clap/process.h"
#include "tests/tools/fixture_plugin.h"

namespace {

using namespace qor::fixture;

// The host holds a pointer to the embedded plugin member while plugin_data points back to the
// whole struct, so a Fixture has to stay at one address from factory_create until destroy.
struct Fixture {
    clap_plugin_t plugin;
    const clap_host_t* host;
    double gain_db = 0;
    bool side = true;
    // One ring per channel, exactly latency samples long: the slot about to be overwritten always
    // holds the sample from 7 frames ago. Another length would break the reported latency.
    float delay[2][latency] = {};
    // Shared by both channels, so it may advance only after both have used the slot.
    uint32_t delay_at = 0;
};

// Relies on factory_create having stored the Fixture in plugin_data; every callback that needs
// state comes through here.
Fixture& self(const clap_plugin_t* p) { return *static_cast<Fixture*>(p->plugin_data); }

template <class T>
const T* host_extension(const Fixture& f, const char* id) {
    // A null answer from the host stays null through the cast, which is how activate notices that
    // there is no log.
    return static_cast<const T*>(f.host->get_extension(f.host, id));
}

// The single way in for parameter changes, used by process and param_flush alike. Values are
// stored as they come, without clamping; unknown ids change nothing.
void apply(Fixture& f, const clap_event_header_t* e) {
    // Type numbers have a meaning only within their event space, so both must match before the
    // cast to the larger struct below.
    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID || e->type != CLAP_EVENT_PARAM_VALUE) return;
    auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
    if (v->param_id == gain_id) f.gain_db = v->value;
    // The same 0.5 threshold as in value_text, so the text shown agrees with what process does.
    if (v->param_id == side_id) f.side = v->value >= 0.5;
}

// ---- params ----
uint32_t CLAP_ABI param_count(const clap_plugin_t*) { return 2; }
bool CLAP_ABI param_info(const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
    if (index > 1) return false;
    // Leaves the module path empty and the cookie null; apply finds parameters by id alone.
    std::memset(info, 0, sizeof *info);
    info->flags = CLAP_PARAM_IS_AUTOMATABLE | (index == 1 ? CLAP_PARAM_IS_STEPPED : 0);
    // The ids are hashes, not indexes, so a host must take them from here. The display names
    // differ from the hashed strings: "GAIN" against "gain".
    info->id = index == 0 ? gain_id : side_id;
    std::strcpy(info->name, index == 0 ? "GAIN" : "Sidechain add");
    info->min_value = index == 0 ? -24 : 0;
    info->max_value = index == 0 ? 24 : 1;
    info->default_value = index == 0 ? 0 : 1;
    return true;
}
bool CLAP_ABI param_value(const clap_plugin_t* p, clap_id id, double* out) {
    if (id == gain_id) *out = self(p).gain_db;
    else if (id == side_id) *out = self(p).side ? 1 : 0;
    else return false;
    return true;
}
bool CLAP_ABI value_text(const clap_plugin_t*, clap_id id, double value, char* out, uint32_t capacity) {
    // snprintf cuts the text to the capacity and still ends it with a zero; a cut text counts as
    // success. Example: -6 gives "-6.0 dB".
    if (id == gain_id) std::snprintf(out, capacity, "%.1f dB", value);
    else if (id == side_id) std::snprintf(out, capacity, "%s", value >= 0.5 ? "On" : "Off");
    else return false;
    return true;
}
bool CLAP_ABI text_value(const clap_plugin_t*, clap_id id, const char* text, double* out) {
    // Only the two exact words pass; even "1" is refused here.
    if (id == side_id) {
        if (!std::strcmp(text, "On")) *out = 1;
        else if (!std::strcmp(text, "Off")) *out = 0;
        else return false;
        return true;
    }
    if (id != gain_id) return false;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Refuses text without a leading number ("loud") and any rest other than nothing or " dB". For
    // "3.5 dB" the rest is " dB", so 3.5 passes; "-inf" parses as minus infinity and is then
    // clamped to -24.
    if (end == text || (std::strcmp(end, "") && std::strcmp(end, " dB"))) return false;
    *out = v < -24 ? -24 : (v > 24 ? 24 : v);
    return true;
}
void CLAP_ABI param_flush(const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t*) {
    // Event times play no part here: values apply in list order, so the last one for an id wins.
    for (uint32_t i = 0; i < in->size(in); ++i) apply(self(p), in->get(in, i));
}
const clap_plugin_params_t params{param_count, param_info, param_value, value_text, text_value, param_flush};

// ---- audio ports ----
uint32_t CLAP_ABI port_count(const clap_plugin_t*, bool is_input) { return is_input ? 2 : 1; }
bool CLAP_ABI port_info(const clap_plugin_t*, uint32_t index, bool is_input, clap_audio_port_info_t* info) {
    // Taking the limit from port_count keeps the two in step; null will do because port_count
    // ignores its plug-in argument.
    if (index >= port_count(nullptr, is_input)) return false;
    std::memset(info, 0, sizeof *info);
    // Inputs get ids 0 and 1, the output gets 10, so the pairing below can't confuse the two
    // directions.
    info->id = is_input ? index : 10;
    std::strcpy(info->name, !is_input ? "Output" : index == 0 ? "Input" : "Sidechain");
    info->flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    // Input 0 and output 10 name each other as sharing a buffer, which works because process reads
    // a frame's input before writing its output. The sidechain has no partner.
    info->in_place_pair = index == 0 ? (is_input ? 10 : 0) : CLAP_INVALID_ID;
    return true;
}
const clap_plugin_audio_ports_t audio_ports{port_count, port_info};

// ---- latency, tail, render ----
uint32_t CLAP_ABI latency_get(const clap_plugin_t*) { return latency; }
const clap_plugin_latency_t latency_ext{latency_get};
// Nothing sounds beyond the delay itself, which the latency already covers.
uint32_t CLAP_ABI tail_get(const clap_plugin_t*) { return 0; }
const clap_plugin_tail_t tail_ext{tail_get};
bool CLAP_ABI render_hard(const clap_plugin_t*) { return false; }
// Both modes are accepted because process works the same way in either.
bool CLAP_ABI render_set(const clap_plugin_t*, clap_plugin_render_mode) { return true; }
const clap_plugin_render_t render_ext{render_hard, render_set};

// ---- state: written and read in pieces, as any host may demand ----
bool CLAP_ABI state_save(const clap_plugin_t* p, const clap_ostream_t* stream) {
    char text[64];
    // 17 significant digits bring any finite double back exactly. The longest such text is well
    // under 64 characters, so size never exceeds the buffer.
    int size = std::snprintf(text, sizeof text, "gain=%.17g;side=%d", self(p).gain_db, self(p).side ? 1 : 0);
    for (int at = 0; at < size;) {
        // The stream may take fewer bytes than offered, so the next write starts where it stopped:
        // "gain=-7.25;side=0" has 17 characters and needs six writes at 3 bytes each.
        int64_t n = stream->write(stream, text + at, uint64_t(size - at));
        // Zero counts as failure too; otherwise a stream that takes nothing would keep the loop
        // going forever.
        if (n <= 0) return false;
        at += int(n);
    }
    return true;
}
bool CLAP_ABI state_load(const clap_plugin_t* p, const clap_istream_t* stream) {
    std::string text;
    // Smaller than any saved text, so loading takes several reads even from a host that fills each
    // request.
    char piece[5];
    for (;;) {
        int64_t n = stream->read(stream, piece, sizeof piece);
        // Negative means a failed read, zero the end of the stream; only the latter goes on to
        // parsing.
        if (n < 0) return false;
        if (n == 0) break;
        text.append(piece, size_t(n));
    }
    double gain = 0;
    int side = 0;
    // Parses into locals and demands both fields, so a refused state leaves the current settings
    // as they were.
    if (std::sscanf(text.c_str(), "gain=%lf;side=%d", &gain, &side) != 2) return false;
    self(p).gain_db = gain;
    self(p).side = side != 0;
    return true;
}
const clap_plugin_state_t state_ext{state_save, state_load};

// ---- plug-in ----
bool CLAP_ABI init(const clap_plugin_t*) { return true; }
// Frees the plugin struct along with the Fixture, so p is dangling afterwards.
void CLAP_ABI destroy(const clap_plugin_t* p) { delete &self(p); }
bool CLAP_ABI activate(const clap_plugin_t* p, double rate, uint32_t, uint32_t) {
    // Logged before the rate is checked, so a refused activation leaves the message too. The delay
    // has a fixed size, so nothing depends on the rate or block limits.
    if (auto* log = host_extension<clap_host_log_t>(self(p), CLAP_EXT_LOG)) log->log(self(p).host, CLAP_LOG_INFO, "activated");
    return rate > 0;
}
void CLAP_ABI deactivate(const clap_plugin_t*) {}
bool CLAP_ABI start_processing(const clap_plugin_t*) { return true; }
void CLAP_ABI stop_processing(const clap_plugin_t*) {}
// delay_at can stay where it is: with every slot zero, the starting position makes no difference.
void CLAP_ABI reset(const clap_plugin_t* p) { std::memset(self(p).delay, 0, sizeof self(p).delay); }

clap_process_status CLAP_ABI process(const clap_plugin_t* p, const clap_process_t* process) {
    Fixture& f = self(p);
    const clap_audio_buffer_t& in = process->audio_inputs[0];
    const clap_audio_buffer_t& sc = process->audio_inputs[1];
    const clap_audio_buffer_t& out = process->audio_outputs[0];
    const clap_input_events_t* events = process->in_events;
    // next runs on across the frames, so each event is applied once; this counts on the list being
    // sorted by time.
    uint32_t next = 0, count = events->size(events);
    for (uint32_t i = 0; i < process->frames_count; ++i) {
        // Runs before the frame is computed, so an event at time i already affects sample i.
        // Events timed at or after frames_count are not applied.
        for (; next < count && events->get(events, next)->time <= i; ++next) apply(f, events->get(events, next));
        float gain = float(std::pow(10.0, f.gain_db / 20.0));
        for (int c = 0; c < 2; ++c) {
            // The gain acts on the main input only, and before the delay: a change at input frame
            // 300 is first heard at output frame 307. The sidechain is read only while side is on.
            float x = in.data32[c][i] * gain + (f.side ? sc.data32[c][i] : 0.f);
            // Read before the next line overwrites the slot; the other way round there would be no
            // delay at all.
            float y = f.delay[c][f.delay_at];
            f.delay[c][f.delay_at] = x;
            out.data32[c][i] = y;
        }
        f.delay_at = (f.delay_at + 1) % latency;
    }

    // Asked from inside process, because the host's answer can depend on whether a block is
    // running.
    auto* check = host_extension<clap_host_thread_check_t>(f, CLAP_EXT_THREAD_CHECK);
    clap_event_param_value_t report{};
    report.header = {sizeof report, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    // This id is not among those param_info lists, so it can't be taken for a change of a real
    // parameter.
    report.param_id = thread_report_id;
    report.note_id = -1;
    // Two independent bits: 1 for the audio thread only, 2 for the main thread only, 3 when the
    // host says yes to both.
    report.value = (check->is_audio_thread(f.host) ? 1 : 0) + (check->is_main_thread(f.host) ? 2 : 0);
    process->out_events->try_push(process->out_events, &report.header);
    return CLAP_PROCESS_CONTINUE;
}

const void* CLAP_ABI get_extension(const clap_plugin_t*, const char* id) {
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &params;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &audio_ports;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &latency_ext;
    if (!std::strcmp(id, CLAP_EXT_TAIL)) return &tail_ext;
    if (!std::strcmp(id, CLAP_EXT_RENDER)) return &render_ext;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &state_ext;
    return nullptr;
}
void CLAP_ABI on_main_thread(const clap_plugin_t*) {}

// The null ends the list; hosts read up to it.
const char* const features[] = {"audio-effect", nullptr};
const clap_plugin_descriptor_t descriptor{CLAP_VERSION_INIT, plugin_id, "Fixture", "QOR Plugin", "", "", "", "1.0",
                                          "Test fixture", features};

uint32_t CLAP_ABI factory_count(const clap_plugin_factory_t*) { return 1; }
const clap_plugin_descriptor_t* CLAP_ABI factory_descriptor(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}
const clap_plugin_t* CLAP_ABI factory_create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    // Returns null for a foreign id before anything is allocated.
    if (std::strcmp(id, plugin_id)) return nullptr;
    auto* f = new Fixture{};
    f->host = host;
    // Filled by position, so the order must follow clap_plugin_t. The second entry is plugin_data,
    // which self reads back.
    f->plugin = {&descriptor,       f,     init,  destroy,       activate, deactivate, start_processing,
                 stop_processing, reset, process, get_extension, on_main_thread};
    return &f->plugin;
}
const clap_plugin_factory_t factory{factory_count, factory_descriptor, factory_create};

bool CLAP_ABI entry_init(const char*) { return true; }
void CLAP_ABI entry_deinit() {}
const void* CLAP_ABI entry_factory(const char* id) { return !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &factory : nullptr; }

}  // namespace

// Hosts look this symbol up by name, so it needs C linkage and stands outside the unnamed
// namespace.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry{CLAP_VERSION_INIT, entry_init, entry_deinit, entry_factory};
