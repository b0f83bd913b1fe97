// A minimal in-process CLAP host for tests that link a plug-in directly: it records what the
// plug-in asks of it and hands out event lists and stereo buffers.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "framework/clap/core.h"
#include "framework/clap/events.h"
#include "framework/clap/ext/latency.h"
#include "framework/clap/ext/log.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/process.h"
#include "framework/clap/stream.h"

namespace qor::test {

// Answers a plug-in's host calls by counting them, and turns ordinary vectors and strings into the
// C structs that CLAP calls expect. Every callback is a captureless lambda, so each finds its
// object through the pointer stored in host_data or ctx. A test passes the host struct to the
// plug-in, fills an event list, wraps list and buffers in a process struct, and reads counters,
// samples or output events afterwards. The structs handed out are views that own nothing, so the
// object behind them must outlive their use and stay at its address.
struct FakeHost {
    clap_host_t host{};
    clap_host_params_t params{};
    clap_host_log_t log{};
    clap_host_latency_t latency{};
    clap_host_state_t state{};
    // Atomic, so the plug-in may raise the counters from another thread while the test reads them.
    std::atomic<int> flush_requests{0};
    std::atomic<int> latency_changes{0};
    std::atomic<int> callback_requests{0};  // not yet answered by run_callback
    std::atomic<int> rescans{0};
    std::atomic<uint32_t> rescan_flags{0};  // or-ed
    std::atomic<int> dirty_marks{0};
    std::vector<std::string> messages;

    FakeHost() {
        host.clap_version = CLAP_VERSION_INIT;
        host.host_data = this;
        host.name = "test host";
        host.vendor = host.url = host.version = "";
        // The extension structs are members, so the returned pointers live as long as this object.
        // An id outside these four gets null, which tells the plug-in that the host lacks the
        // extension.
        host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = static_cast<FakeHost*>(h->host_data);
            if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self->params;
            if (!std::strcmp(id, CLAP_EXT_LOG)) return &self->log;
            if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &self->latency;
            if (!std::strcmp(id, CLAP_EXT_STATE)) return &self->state;
            return nullptr;
        };
        // Accepted and dropped: a test that needs a restart has to perform it itself.
        host.request_restart = host.request_process = [](const clap_host_t*) {};
        host.request_callback = [](const clap_host_t* h) { static_cast<FakeHost*>(h->host_data)->callback_requests++; };
        params.rescan = [](const clap_host_t* h, clap_param_rescan_flags flags) {
            auto* self = static_cast<FakeHost*>(h->host_data);
            self->rescans++;
            // Flags accumulate over calls: a rescan with 1 and a later one with 4 leave 5.
            self->rescan_flags |= flags;
        };
        params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params.request_flush = [](const clap_host_t* h) { static_cast<FakeHost*>(h->host_data)->flush_requests++; };
        log.log = [](const clap_host_t* h, clap_log_severity, const char* msg) {
            static_cast<FakeHost*>(h->host_data)->messages.push_back(msg);
        };
        latency.changed = [](const clap_host_t* h) { static_cast<FakeHost*>(h->host_data)->latency_changes++; };
        state.mark_dirty = [](const clap_host_t* h) { static_cast<FakeHost*>(h->host_data)->dirty_marks++; };
    }

    // The host's main-thread callback, when the plug-in asked for one; true when it did.
    bool run_callback(const clap_plugin_t* plugin) {
        // The exchange takes all pending requests at once, so three requests give one
        // on_main_thread call. Zeroing before the call keeps a request made inside on_main_thread
        // for the next run_callback.
        if (callback_requests.exchange(0) == 0) return false;
        plugin->on_main_thread(plugin);
        return true;
    }
};

// Events kept as whole copies in time order, seen through the CLAP list interfaces.
struct Events {
    // One buffer per event, since events differ in size. When the outer vector grows it moves the
    // inner ones, so pointers from at() survive later pushes.
    std::vector<std::vector<unsigned char>> items;

    // Copies e.size bytes from the header's address, so the header must be the start of a whole
    // event of that size. Appends without sorting: the caller pushes in time order.
    void push(const clap_event_header_t& e) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&e);
        items.emplace_back(bytes, bytes + e.size);
    }
    void param(clap_id id, double value, uint32_t time, uint16_t space = CLAP_CORE_EVENT_SPACE_ID) {
        clap_event_param_value_t e{};
        e.header = {sizeof e, time, space, CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        // In CLAP, -1 matches any note, port, channel or key, so the change applies to the whole
        // parameter.
        e.note_id = -1;
        e.port_index = e.channel = e.key = -1;
        e.value = value;
        push(e.header);
    }
    const clap_event_header_t* at(size_t i) const {
        return reinterpret_cast<const clap_event_header_t*>(items[i].data());
    }
    // A live view: events pushed later show up in it too. The const_cast only fits the void* ctx;
    // both callbacks cast back to const.
    clap_input_events_t input() const {
        return {const_cast<Events*>(this),
                [](const clap_input_events_t* l) { return uint32_t(static_cast<const Events*>(l->ctx)->items.size()); },
                [](const clap_input_events_t* l, uint32_t i) { return static_cast<const Events*>(l->ctx)->at(i); }};
    }
    clap_output_events_t output() {
        return {this, [](const clap_output_events_t* l, const clap_event_header_t* e) {
                    static_cast<Events*>(l->ctx)->push(*e);
                    return true;
                }};
    }
};

// Stereo in place (input and output share the buffers) with an optional stereo aux input.
struct StereoBuffers {
    std::vector<float> left, right, aux_left, aux_right;
    float* main_channels[2];
    float* aux_channels[2];
    clap_audio_buffer_t inputs[2]{};
    clap_audio_buffer_t outputs[1]{};

    // Buffers start silent. The channel arrays point into this object's vectors, so resizing one
    // would leave its pointer stale.
    explicit StereoBuffers(uint32_t frames) : left(frames), right(frames), aux_left(frames), aux_right(frames) {
        main_channels[0] = left.data();
        main_channels[1] = right.data();
        aux_channels[0] = aux_left.data();
        aux_channels[1] = aux_right.data();
        inputs[0] = {main_channels, nullptr, 2, 0, 0};
        inputs[1] = {aux_channels, nullptr, 2, 0, 0};
        // Same channel array as the main input, so processing overwrites the input samples.
        outputs[0] = {main_channels, nullptr, 2, 0, 0};
    }

    // Starts at sample 0 each time; frames may not exceed the constructed size. An input_count of
    // 1 hides the aux input.
    clap_process_t process(uint32_t frames, const clap_input_events_t* in, const clap_output_events_t* out,
                           uint32_t input_count = 2) {
        clap_process_t p{};
        // -1 tells the plug-in that no steady time is available.
        p.steady_time = -1;
        p.frames_count = frames;
        p.audio_inputs = inputs;
        p.audio_outputs = outputs;
        p.audio_inputs_count = input_count;
        p.audio_outputs_count = 1;
        p.in_events = in;
        p.out_events = out;
        return p;
    }
};

// A text stream for state that writes everything and reads at most `max_read` bytes a call.
struct TextStream {
    std::string text;
    size_t read_pos = 0;
    // A small value forces the plug-in to loop over partial reads.
    size_t max_read = SIZE_MAX;

    clap_ostream_t output() {
        return {this, [](const clap_ostream_t* s, const void* buf, uint64_t size) -> int64_t {
                    static_cast<TextStream*>(s->ctx)->text.append(static_cast<const char*>(buf), size);
                    return int64_t(size);
                }};
    }
    clap_istream_t input() {
        return {this, [](const clap_istream_t* s, void* buf, uint64_t size) -> int64_t {
                    auto* self = static_cast<TextStream*>(s->ctx);
                    // With 10 bytes of text and max_read 4, requests for 100 bytes return 4, 4, 2
                    // and then 0, the end of the stream. Set read_pos to 0 to read again; it must
                    // not pass the end of text, or the unsigned subtraction wraps.
                    size_t n = std::min<size_t>({size, self->max_read, self->text.size() - self->read_pos});
                    std::memcpy(buf, self->text.data() + self->read_pos, n);
                    self->read_pos += n;
                    return int64_t(n);
                }};
    }
};

}  // namespace qor::test
