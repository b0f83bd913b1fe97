/*
 * Presents one CLAP plug-in as a VST3 component, processor and controller in a single object, with
 * a second object for its editor view. Values set through the controller wait in a ring until
 * process merges them with the block's points into one sorted CLAP event list. The plug-in's own
 * edits come back through an output room and a second ring to the UI thread, where pump gives them
 * to the component handler. Requests made through the host callbacks are kept in atomics for later
 * UI-thread calls. The order is create, setupProcessing, setActive, then process.
 */
#include "loader/vst3/plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/boundary.h"
#include "framework/clap/events.h"
#include "framework/clap/ext/audio_ports.h"
#include "framework/clap/ext/gui.h"
#include "framework/clap/ext/latency.h"
#include "framework/clap/ext/log.h"
#include "framework/clap/ext/params.h"
#include "framework/clap/ext/render.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/ext/tail.h"
#include "framework/clap/ext/thread_check.h"
#include "framework/clap/process.h"
#include "framework/native_window.h"
#include "framework/spsc_ring.h"
#include "framework/vst3/controller.h"
#include "framework/vst3/view.h"
#include "loader/vst3/ui_timer.h"
#include "loader/vst3/utf16.h"

namespace qor::bridge {
namespace {

using namespace vst3;

// The CLAP plug-in reports no tail and keeps processing while its output is not quiet, but a
// VST3 host may stop calling process on silent input when the tail is 0. After the input
// stops, the gate's release and the filters' ring keep the output above -60 dBFS for about
// 96 ms, so the VST3 side reports a quarter of a second.
constexpr double kTailSeconds = 0.25;

// That is 1048576 frames. silence_ gets one float per frame at activation, so the bound also
// limits it to 4 MiB.
constexpr int32 kMaxBlock = 1 << 20;            // largest maxSamplesPerBlock accepted
// The event buffers are sized to 8192 + 1024 = 9216 places. The extra 1024 match the size given to
// host_values_, so waiting controller values do not use up the room meant for points.
constexpr size_t kMaxEventsPerBlock = 8192;     // parameter points taken from one block
// The plug-in's own save is held to the same bound in ostream_write.
constexpr size_t kMaxStateBytes = 16u << 20;    // largest state accepted from a host stream
constexpr uint32_t kTimerMilliseconds = 16;

// This is what the thread-check extension answers from. It is set for the length of a process call
// and around the flush in settle_host_values, and has to be cleared on each way out, or later
// calls on the same thread would look like audio calls.
thread_local bool t_in_audio = false;

// Entries are made once in create. params_ does not grow or shrink afterwards, so pointers from
// find stay valid and positions in it can index handed_values_.
struct ParamEntry {
    clap_param_info_t info{};
    std::string units;
    bool stepped() const { return info.flags & CLAP_PARAM_IS_STEPPED; }
};

// An edit that the UI thread hands to the host's component handler.
struct UiEdit {
    uint16_t type;  // CLAP_EVENT_PARAM_GESTURE_BEGIN, _VALUE or _GESTURE_END
    ParamID id;
    // While the edit sits in an OutRoom this still holds the plug-in's plain value;
    // translate_out_room converts it before the edit goes into ui_edits_. It is 0 and unused for
    // gestures.
    double normalized;
};

// A value the host set through the controller while the plug-in is active; it goes to the
// plug-in at the start of the next process call.
struct HostValue {
    clap_id id;
    double plain;
};

struct PendingEvent {
    uint32_t time;
    // The arrival number decides between events at the same time, since std::sort does not keep
    // equal elements in order.
    uint32_t order;
    clap_id id;
    double plain;
};

// CLAP output events collected into a fixed room; events that do not fit are refused, so the
// plug-in keeps them for the next call.
struct OutRoom {
    // edits and times run in parallel, and their size is the room's capacity. Only the first
    // `count` entries are valid; whoever passes the room to the plug-in sets count to 0 first.
    std::vector<UiEdit> edits;
    std::vector<uint32_t> times;
    size_t count = 0;
    clap_output_events_t list{};
};

bool CLAP_ABI out_try_push(const clap_output_events_t* list, const clap_event_header_t* e) noexcept {
    auto* room = static_cast<OutRoom*>(list->ctx);
    // False tells the plug-in that the event was not taken. Kinds that are ignored further down
    // return true, so that the plug-in does not offer them again.
    if (!e || room->count >= room->edits.size()) return false;
    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;  // nothing for a VST3 host
    // The stated size is compared before the cast, so a shorter record is not read as a full
    // parameter event.
    if (e->type == CLAP_EVENT_PARAM_VALUE && e->size >= sizeof(clap_event_param_value_t)) {
        const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
        room->edits[room->count] = {CLAP_EVENT_PARAM_VALUE, v->param_id, v->value};
    } else if ((e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) &&
               e->size >= sizeof(clap_event_param_gesture_t)) {
        const auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
        room->edits[room->count] = {e->type, g->param_id, 0};
    } else {
        return true;
    }
    room->times[room->count] = e->time;
    room->count++;
    return true;
}

// The list's context is the room's own address, so a room must not be copied or moved after this
// call.
void init_room(OutRoom& room, size_t capacity) {
    room.edits.resize(capacity);
    room.times.resize(capacity);
    room.count = 0;
    room.list = {&room, out_try_push};
}

struct InList {
    std::vector<clap_event_param_value_t> events;
    // Kept apart from events.size(), because the audio thread's list is sized once at activation
    // and each block uses only its first `count` places.
    size_t count = 0;
    clap_input_events_t list{};
};

uint32_t CLAP_ABI in_size(const clap_input_events_t* list) noexcept {
    return uint32_t(static_cast<const InList*>(list->ctx)->count);
}

const clap_event_header_t* CLAP_ABI in_get(const clap_input_events_t* list, uint32_t index) noexcept {
    const auto* in = static_cast<const InList*>(list->ctx);
    return index < in->count ? &in->events[index].header : nullptr;
}

clap_event_param_value_t param_event(clap_id id, double plain, uint32_t time) {
    clap_event_param_value_t e{};
    e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = id;
    // In CLAP -1 stands for all notes, ports, channels and keys, so the value applies to the whole
    // parameter and not to one voice.
    e.note_id = -1;
    e.port_index = e.channel = e.key = -1;
    e.value = plain;
    return e;
}

// The whole content of a host stream, bounded; nothing on a read error.
std::optional<std::string> read_stream(IBStream* stream) {
    if (!stream) return std::nullopt;
    std::string text;
    char chunk[16384];
    while (text.size() < kMaxStateBytes) {
        int32 got = 0;
        const tresult r = stream->read(chunk, int32(sizeof chunk), &got);
        // An error on the first read gives nothing; after some bytes have arrived it counts as the
        // end of the stream, and the text so far is kept.
        if (r != kResultOk) {
            if (text.empty()) return std::nullopt;
            break;
        }
        if (got <= 0) break;
        // The reported count is capped at the chunk's size, so a stream claiming more than it was
        // asked for cannot make this read past the buffer.
        text.append(chunk, size_t(std::min<int32>(got, int32(sizeof chunk))));
    }
    // A stream that reaches the bound is refused as a whole, not cut: 1024 full chunks of 16384
    // bytes make 16777216, and the result is nothing.
    if (text.size() >= kMaxStateBytes) return std::nullopt;
    return text;
}

// Borrows the text, which has to outlive the plug-in's load call. pos never passes the text's
// size.
struct ReadCursor {
    const std::string* text;
    size_t pos = 0;
};

int64_t CLAP_ABI istream_read(const clap_istream_t* s, void* buffer, uint64_t size) noexcept {
    auto* c = static_cast<ReadCursor*>(s->ctx);
    // The last read may give less than asked, and a read at the end gives 0, which CLAP takes as
    // the end of the stream. A 10-byte text read 8 bytes at a time gives 8, 2, 0.
    const size_t n = size_t(std::min<uint64_t>(size, c->text->size() - c->pos));
    std::memcpy(buffer, c->text->data() + c->pos, n);
    c->pos += n;
    return int64_t(n);
}

int64_t CLAP_ABI ostream_write(const clap_ostream_t* s, const void* buffer, uint64_t size) noexcept {
    auto* out = static_cast<std::string*>(s->ctx);
    // A write that would pass the bound is refused in full, with nothing appended, and -1 lets the
    // plug-in's save fail.
    if (out->size() + size > kMaxStateBytes) return -1;
    out->append(static_cast<const char*>(buffer), size_t(size));
    return int64_t(size);
}

class PluginObject;

// ---- Editor view ----------------------------------------------------------------------------

class EditorView final : public IPlugView, public IPlugViewContentScaleSupport {
public:
    // Takes a reference on the owner, so the plug-in object outlives its view even when the host
    // releases the component first.
    explicit EditorView(PluginObject* owner);
    ~EditorView();

    tresult queryInterface(const TUID iid, void** obj) noexcept override;
    uint32 addRef() noexcept override { return ++refs_; }
    uint32 release() noexcept override {
        // The count is kept in a local because the member is gone after the delete.
        const uint32 left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    tresult isPlatformTypeSupported(FIDString type) noexcept override;
    tresult attached(void* parent, FIDString type) noexcept override;
    tresult removed() noexcept override;
    tresult onWheel(float) noexcept override { return kResultFalse; }
    tresult onKeyDown(char16, int16, int16) noexcept override { return kResultFalse; }
    tresult onKeyUp(char16, int16, int16) noexcept override { return kResultFalse; }
    tresult getSize(ViewRect* size) noexcept override;
    tresult onSize(ViewRect* new_size) noexcept override;
    tresult onFocus(TBool) noexcept override { return kResultOk; }
    tresult setFrame(IPlugFrame* frame) noexcept override;
    tresult canResize() noexcept override { return kResultFalse; }
    tresult checkSizeConstraint(ViewRect* rect) noexcept override;
    tresult setContentScaleFactor(ScaleFactor factor) noexcept override;

    // UI thread: hands a size the editor asked for to the host's frame.
    void apply_size_request(uint32_t width, uint32_t height);

private:
    bool ensure_gui();
    void drop_gui();
    void set_frame(IPlugFrame* frame);

    // The first reference belongs to whoever asked for the view, so createView hands the new
    // object out without another addRef.
    std::atomic<uint32> refs_{1};
    PluginObject* owner_;
    // A counted reference, exchanged only in set_frame.
    IPlugFrame* frame_ = nullptr;
    // Non-null only while this view has the owner's timer registered with the frame's run loop.
    IRunLoop* run_loop_ = nullptr;
    // Can be true while is_attached_ is false: getSize creates the GUI to measure it before the
    // host has given a parent window.
    bool gui_created_ = false;
    bool is_attached_ = false;
    // Remembered even while no GUI exists; ensure_gui applies it to the next one.
    double scale_ = 1.0;
};

// ---- Plug-in object -------------------------------------------------------------------------

class PluginObject final : public IComponent,
                           public IAudioProcessor,
                           public IProcessContextRequirements,
                           public IEditController,
                           public ITimerHandler {
public:
    PluginObject() : host_values_(1024), ui_edits_(8192) {}
    ~PluginObject();

    // Has to succeed before anything else is used. On false the caller releases the object, and
    // the destructor destroys whatever part of the plug-in was made.
    bool create(const clap_plugin_factory_t& factory, const clap_plugin_descriptor_t& descriptor);

    // FUnknown
    tresult queryInterface(const TUID iid, void** obj) noexcept override;
    uint32 addRef() noexcept override { return ++refs_; }
    uint32 release() noexcept override {
        const uint32 left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // IPluginBase (component and controller alike)
    tresult initialize(FUnknown* context) noexcept override;
    tresult terminate() noexcept override;

    // IComponent
    tresult getControllerClassId(TUID) noexcept override { return kResultFalse; }
    tresult setIoMode(IoMode) noexcept override { return kResultOk; }
    int32 getBusCount(MediaType type, BusDirection dir) noexcept override;
    tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) noexcept override;
    tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) noexcept override { return kResultFalse; }
    tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) noexcept override;
    tresult setActive(TBool state) noexcept override;
    tresult setState(IBStream* state) noexcept override;
    tresult getState(IBStream* state) noexcept override;

    // IAudioProcessor
    tresult setBusArrangements(SpeakerArrangement* inputs, int32 num_ins, SpeakerArrangement* outputs,
                               int32 num_outs) noexcept override;
    tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) noexcept override;
    tresult canProcessSampleSize(int32 size) noexcept override { return size == kSample32 ? kResultTrue : kResultFalse; }
    uint32 getLatencySamples() noexcept override;
    tresult setupProcessing(ProcessSetup& setup) noexcept override;
    tresult setProcessing(TBool state) noexcept override;
    tresult process(ProcessData& data) noexcept override;
    uint32 getTailSamples() noexcept override;

    // IProcessContextRequirements: the plug-in reads no transport or timing information.
    uint32 getProcessContextRequirements() noexcept override { return 0; }

    // IEditController
    tresult setComponentState(IBStream* state) noexcept override;
    int32 getParameterCount() noexcept override { return int32(params_.size()); }
    tresult getParameterInfo(int32 index, ParameterInfo& info) noexcept override;
    tresult getParamStringByValue(ParamID id, ParamValue normalized, String128 string) noexcept override;
    tresult getParamValueByString(ParamID id, TChar* string, ParamValue& normalized) noexcept override;
    ParamValue normalizedParamToPlain(ParamID id, ParamValue normalized) noexcept override;
    ParamValue plainParamToNormalized(ParamID id, ParamValue plain) noexcept override;
    ParamValue getParamNormalized(ParamID id) noexcept override;
    tresult setParamNormalized(ParamID id, ParamValue value) noexcept override;
    tresult setComponentHandler(IComponentHandler* handler) noexcept override;
    IPlugView* createView(FIDString name) noexcept override;

    // ITimerHandler: the host runs it on its UI thread, the thread for component-handler calls.
    void onTimer() noexcept override { pump(); }

    // For the view.
    const clap_plugin_t* clap() const { return plugin_; }
    const clap_plugin_gui_t* gui() const { return gui_; }
    // view_ is a plain pointer without a reference. The view clears it from its destructor, which
    // also lets createView make a new one.
    void view_gone(EditorView* view) {
        if (view_ == view) view_ = nullptr;
    }
    ITimerHandler* timer() { return this; }
    // While this is true, set_frame does not register the timer a second time through the view's
    // frame.
    bool has_run_loop() const { return context_loop_ != nullptr || system_timer_ != 0; }
    void pump();
    // The plug-in's requests for a main-thread call, served from a UI-thread call of the host
    // when no run loop turns the timer.
    void serve_main_thread_requests();

    // CLAP host callbacks.
    static const void* CLAP_ABI host_get_extension(const clap_host_t* host, const char* id) noexcept;
    static void CLAP_ABI host_request_restart(const clap_host_t*) noexcept {}
    static void CLAP_ABI host_request_process(const clap_host_t*) noexcept {}
    // Only stores a flag, so it may come from any thread; on_main_thread itself is called later by
    // serve_main_thread_requests.
    static void CLAP_ABI host_request_callback(const clap_host_t* host) noexcept {
        self(host)->callback_requested_.store(true);
    }
    // Relies on host_data, which create sets before the plug-in gets to see the record.
    static PluginObject* self(const clap_host_t* host) { return static_cast<PluginObject*>(host->host_data); }

    // pump looks at this only while the plug-in is inactive, so a request made while active stays
    // set until then.
    std::atomic<bool> flush_requested_{false};
    std::atomic<bool> callback_requested_{false};
    std::atomic<bool> latency_changed_{false};
    // Requests are joined bit by bit until serve_main_thread_requests takes them all at once.
    std::atomic<uint32_t> rescan_flags_{0};  // clap.params rescans not yet passed on
    // Both numbers share one atomic, so a reader cannot pair the width of one request with the
    // height of another. 800 by 600 is stored as 800 << 32 | 600. 0 is free to mean none because
    // gui_request_resize refuses empty sizes, and a newer request replaces an older one.
    std::atomic<uint64_t> size_request_{0};  // width << 32 | height; 0 = none

private:
    const ParamEntry* find(ParamID id) const;
    double to_plain(const ParamEntry& p, double normalized) const;
    double to_normalized(const ParamEntry& p, double plain) const;
    tresult load_state_text(const std::string& text);
    void translate_out_room(OutRoom& room, IParameterChanges* output_changes);
    void deliver_ui_edits();
    void notify_latency_if_changed();
    void settle_host_values();

    std::atomic<uint32> refs_{1};
    // The plug-in is given the address of this member, so it must stay in place until the plug-in
    // is destroyed, which the destructor's body does before members go away.
    clap_host_t host_{};
    const clap_plugin_t* plugin_ = nullptr;
    // False when init failed: the destructor then goes straight to destroy, without stopping or
    // deactivating.
    bool plugin_initialised_ = false;
    const clap_plugin_params_t* params_ext_ = nullptr;
    const clap_plugin_state_t* state_ext_ = nullptr;
    const clap_plugin_latency_t* latency_ext_ = nullptr;
    const clap_plugin_tail_t* tail_ext_ = nullptr;
    const clap_plugin_render_t* render_ext_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
    std::vector<ParamEntry> params_;
    // These names stand when the plug-in has no audio-ports extension or does not describe the
    // port.
    std::string main_in_name_ = "Input", aux_in_name_ = "Sidechain", main_out_name_ = "Output";
    // Decides both the number of input buses shown to the host and the number of input ports
    // handed to the plug-in in each block.
    bool has_aux_ = false;

    int initialize_count_ = 0;
    // While this is false, process feeds the sidechain port from silence_, whatever buffers the
    // host passes.
    bool sidechain_active_ = false;
    bool main_in_active_ = true, main_out_active_ = true;
    ProcessSetup setup_{kRealtime, kSample32, 0, 0};
    bool setup_done_ = false;
    bool active_ = false;
    // Atomic because process sets it on the audio thread and settle_host_values reads it from a
    // UI-thread call.
    std::atomic<bool> processing_{false};
    // The latency the host last read or was last told of; meaningful as a point of comparison only
    // once latency_known_ is true.
    uint32 reported_latency_ = 0;
    bool latency_known_ = false;

    IComponentHandler* handler_ = nullptr;
    EditorView* view_ = nullptr;
    IRunLoop* context_loop_ = nullptr;  // the host context's run loop, turning our timer
    UiTimer system_timer_ = 0;          // or, where the host has none, the system's timer
    void release_context_loop();

    // Filled by setParamNormalized while active. It is emptied by process, or by
    // settle_host_values when the plug-in is active but not processing.
    SpscRing<HostValue> host_values_;
    // Filled by translate_out_room and emptied by deliver_ui_edits.
    SpscRing<UiEdit> ui_edits_;
    // The exact bytes of the last state the plug-in accepted, which setComponentState compares
    // with what it is given.
    std::string last_loaded_state_;
    // UI thread: values set through the controller that the audio thread has not taken yet,
    // by parameter index, so that the controller reads back what it was given.
    std::vector<std::optional<double>> handed_values_;

    // Audio thread, sized at activation.
    std::vector<PendingEvent> pending_;
    // Lives as long as the object because its list holds its address; it is sized in setActive, so
    // process only writes into existing places.
    InList in_events_;
    OutRoom audio_out_;
    // One block of zeros of the largest permitted length, read as both channels of a sidechain
    // that is not in use.
    std::vector<float> silence_;
    // UI thread.
    OutRoom main_out_;
};

// ---- CLAP host extensions -------------------------------------------------------------------

void CLAP_ABI log_message(const clap_host_t*, clap_log_severity severity, const char* msg) noexcept {
    // Messages below warning are dropped.
    if (severity >= CLAP_LOG_WARNING && msg) std::fprintf(stderr, "ZEL-MOR: %s\n", msg);
}
const clap_host_log_t kHostLog = {log_message};

// VST3 hosts make every call but process from what they treat as their UI thread, and some
// (Ardour among them) activate from another thread than the one that created the plug-in;
// they serialise those calls, so for the plug-in each of them is a main-thread call.
bool CLAP_ABI is_main_thread(const clap_host_t*) noexcept { return !t_in_audio; }
bool CLAP_ABI is_audio_thread(const clap_host_t*) noexcept { return t_in_audio; }
const clap_host_thread_check_t kHostThreadCheck = {is_main_thread, is_audio_thread};

// Passed on to the component handler from the UI thread.
void CLAP_ABI params_rescan(const clap_host_t* host, clap_param_rescan_flags flags) noexcept {
    // or-ing keeps bits from earlier requests that have not been served yet.
    PluginObject::self(host)->rescan_flags_.fetch_or(flags);
}
void CLAP_ABI params_clear(const clap_host_t*, clap_id, clap_param_clear_flags) noexcept {}
void CLAP_ABI params_request_flush(const clap_host_t* host) noexcept { PluginObject::self(host)->flush_requested_.store(true); }
const clap_host_params_t kHostParams = {params_rescan, params_clear, params_request_flush};

void CLAP_ABI latency_changed(const clap_host_t* host) noexcept { PluginObject::self(host)->latency_changed_.store(true); }
const clap_host_latency_t kHostLatency = {latency_changed};

void CLAP_ABI state_mark_dirty(const clap_host_t*) noexcept {}
const clap_host_state_t kHostState = {state_mark_dirty};

void CLAP_ABI tail_changed(const clap_host_t*) noexcept {}
const clap_host_tail_t kHostTail = {tail_changed};

void CLAP_ABI gui_resize_hints_changed(const clap_host_t*) noexcept {}
// Called on the editor's own thread: the size goes to the host's frame from the UI thread.
bool CLAP_ABI gui_request_resize(const clap_host_t* host, uint32_t width, uint32_t height) noexcept {
    // True only means that the request was noted; the host's frame is asked on a later timer turn.
    // The upper limit matches the one in EditorView::onSize.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) return false;
    PluginObject::self(host)->size_request_.store(uint64_t(width) << 32 | height);
    return true;
}
bool CLAP_ABI gui_request_show(const clap_host_t*) noexcept { return false; }
bool CLAP_ABI gui_request_hide(const clap_host_t*) noexcept { return false; }
void CLAP_ABI gui_closed(const clap_host_t*, bool) noexcept {}
const clap_host_gui_t kHostGui = {gui_resize_hints_changed, gui_request_resize, gui_request_show, gui_request_hide,
                                  gui_closed};

const void* CLAP_ABI PluginObject::host_get_extension(const clap_host_t*, const char* id) noexcept {
    if (!id) return nullptr;
    // Comparing through string_view compares the characters; == on two char pointers would compare
    // addresses.
    const std::string_view name = id;
    if (name == CLAP_EXT_LOG) return &kHostLog;
    if (name == CLAP_EXT_THREAD_CHECK) return &kHostThreadCheck;
    if (name == CLAP_EXT_PARAMS) return &kHostParams;
    if (name == CLAP_EXT_LATENCY) return &kHostLatency;
    if (name == CLAP_EXT_STATE) return &kHostState;
    if (name == CLAP_EXT_TAIL) return &kHostTail;
    if (name == CLAP_EXT_GUI) return &kHostGui;
    return nullptr;
}

template <typename T>
const T* extension(const clap_plugin_t* plugin, const char* id) {
    // A missing get_extension and an unknown id both end as null, so users of an extension test
    // one pointer and then the function they need.
    return plugin->get_extension ? static_cast<const T*>(plugin->get_extension(plugin, id)) : nullptr;
}

// ---- PluginObject ---------------------------------------------------------------------------

bool PluginObject::create(const clap_plugin_factory_t& factory, const clap_plugin_descriptor_t& descriptor) {
    // The record is complete before create_plugin gets it, as the plug-in may use it from then on.
    // The vendor and version texts are borrowed from the descriptor.
    host_.clap_version = CLAP_VERSION_INIT;
    host_.host_data = this;
    host_.name = "ZEL-MOR VST3";
    host_.vendor = descriptor.vendor ? descriptor.vendor : "";
    host_.url = "";
    host_.version = descriptor.version ? descriptor.version : "";
    host_.get_extension = host_get_extension;
    host_.request_restart = host_request_restart;
    host_.request_process = host_request_process;
    host_.request_callback = host_request_callback;
    if (!factory.create_plugin) return false;
    plugin_ = factory.create_plugin(&factory, &host_, descriptor.id);
    // After a failed init plugin_ stays set, so the destructor still destroys the plug-in.
    if (!plugin_ || !plugin_->init || !plugin_->init(plugin_)) return false;
    plugin_initialised_ = true;

    // CLAP forbids get_extension before init, so the extensions are fetched only now, and once.
    params_ext_ = extension<clap_plugin_params_t>(plugin_, CLAP_EXT_PARAMS);
    state_ext_ = extension<clap_plugin_state_t>(plugin_, CLAP_EXT_STATE);
    latency_ext_ = extension<clap_plugin_latency_t>(plugin_, CLAP_EXT_LATENCY);
    tail_ext_ = extension<clap_plugin_tail_t>(plugin_, CLAP_EXT_TAIL);
    render_ext_ = extension<clap_plugin_render_t>(plugin_, CLAP_EXT_RENDER);
    gui_ = extension<clap_plugin_gui_t>(plugin_, CLAP_EXT_GUI);

    if (params_ext_ && params_ext_->count && params_ext_->get_info) {
        // No more than 4096 parameters are taken. One whose info cannot be read is left out, so
        // positions in params_ may differ from the plug-in's indexes; everything later goes by id.
        const uint32_t count = std::min<uint32_t>(params_ext_->count(plugin_), 4096);
        for (uint32_t i = 0; i < count; ++i) {
            ParamEntry p;
            if (!params_ext_->get_info(plugin_, i, &p.info)) continue;
            p.info.name[CLAP_NAME_SIZE - 1] = 0;
            // The unit is what follows the number in the plug-in's own text for its default,
            // as in "6.0 dB" or "100 %".
            char text[256] = {};
            if (!(p.info.flags & CLAP_PARAM_IS_ENUM) && params_ext_->value_to_text &&
                params_ext_->value_to_text(plugin_, p.info.id, p.info.default_value, text, sizeof text)) {
                text[sizeof text - 1] = 0;
                // The text counts as number plus unit only if the number ends exactly at the last
                // space. In "6.0 dB" both are at position 3, so the unit is "dB". In "1 000 Hz"
                // the number ends at 1 but the last space is at 5, so no unit is taken.
                const char* space = std::strrchr(text, ' ');
                char* end = nullptr;
                if (space && space != text) {
                    std::strtod(text, &end);
                    if (end == space) p.units = space + 1;
                }
            }
            params_.push_back(p);
        }
    }
    if (const auto* ports = extension<clap_plugin_audio_ports_t>(plugin_, CLAP_EXT_AUDIO_PORTS);
        ports && ports->count && ports->get) {
        clap_audio_port_info_t info{};
        // Input port 0 is the main bus and input port 1, if described, the sidechain; further
        // ports are not presented. Only the names are used.
        if (ports->count(plugin_, true) > 0 && ports->get(plugin_, 0, true, &info)) main_in_name_ = info.name;
        if (ports->count(plugin_, true) > 1 && ports->get(plugin_, 1, true, &info)) {
            aux_in_name_ = info.name;
            has_aux_ = true;
        }
        if (ports->count(plugin_, false) > 0 && ports->get(plugin_, 0, false, &info)) main_out_name_ = info.name;
    }
    // This room serves the flushes made from UI-thread calls; the audio thread has its own, so the
    // two do not share a count.
    init_room(main_out_, 4096);
    // One place per entry of params_, found by the same position.
    handed_values_.resize(params_.size());
    return true;
}

// A host may drop the object while it is still active, so the CLAP order of stop, deactivate and
// destroy is completed here.
PluginObject::~PluginObject() {
    if (plugin_) {
        if (plugin_initialised_) {
            if (processing_ && plugin_->stop_processing) plugin_->stop_processing(plugin_);
            if (active_ && plugin_->deactivate) plugin_->deactivate(plugin_);
        }
        plugin_->destroy(plugin_);
    }
    if (handler_) handler_->release();
    release_context_loop();
}

// Runs at the last terminate and again from the destructor. Both fields are reset, so the second
// run does not unregister or release the loop again.
void PluginObject::release_context_loop() {
    stop_ui_timer(system_timer_);
    system_timer_ = 0;
    if (!context_loop_) return;
    context_loop_->unregisterTimer(this);
    context_loop_->release();
    context_loop_ = nullptr;
}

tresult PluginObject::queryInterface(const TUID iid, void** obj) noexcept {
    if (!obj) return kInvalidArgument;
    void* found = nullptr;
    // FUnknown is a base of several of the interfaces. It is answered through IComponent each
    // time, so repeated queries give one pointer, by which COM-style hosts recognise the same
    // object. The casts matter, as each interface lies at its own address inside the object.
    if (same_uid(iid, FUnknown::iid) || same_uid(iid, IPluginBase::iid) || same_uid(iid, IComponent::iid)) {
        found = static_cast<IComponent*>(this);
    } else if (same_uid(iid, IAudioProcessor::iid)) {
        found = static_cast<IAudioProcessor*>(this);
    } else if (same_uid(iid, IProcessContextRequirements::iid)) {
        found = static_cast<IProcessContextRequirements*>(this);
    } else if (same_uid(iid, IEditController::iid)) {
        found = static_cast<IEditController*>(this);
    } else if (same_uid(iid, ITimerHandler::iid)) {
        found = static_cast<ITimerHandler*>(this);
    }
    *obj = found;
    if (!found) return kNoInterface;
    addRef();
    return kResultOk;
}

tresult PluginObject::initialize(FUnknown* context) noexcept {
    // Hosts initialise the component and then, seeing the same object, may initialise it
    // again as the controller; both calls succeed and each terminate undoes one.
    ++initialize_count_;
    // A host that offers its run loop through the context turns our timer for as long as the
    // plug-in lives: it serves the plug-in's main-thread requests and hands edits to the host.
    void* loop = nullptr;
    // A second initialise keeps the loop it already has, so the timer is not registered twice. A
    // successful query returns a counted reference, which context_loop_ keeps.
    if (!context_loop_ && context && context->queryInterface(IRunLoop::iid.bytes, &loop) == kResultOk && loop) {
        context_loop_ = static_cast<IRunLoop*>(loop);
        if (context_loop_->registerTimer(this, kTimerMilliseconds) != kResultOk) {
            context_loop_->release();
            context_loop_ = nullptr;
        }
    }
    // A host without a run loop (Windows hosts offer none) runs its UI thread's message loop,
    // which turns a system timer made here, on that thread.
    if (!context_loop_ && !system_timer_) system_timer_ = start_ui_timer(this, kTimerMilliseconds);
    return kResultOk;
}

tresult PluginObject::terminate() noexcept {
    // With two initialises the first terminate goes from 2 to 1 and keeps the timer; the second
    // reaches 0 and stops it. An extra terminate does nothing.
    if (initialize_count_ > 0 && --initialize_count_ == 0) release_context_loop();
    return kResultOk;
}

int32 PluginObject::getBusCount(MediaType type, BusDirection dir) noexcept {
    if (type != kAudio) return 0;
    // Only audio buses exist, so the event type gets 0 above.
    if (dir == kInput) return has_aux_ ? 2 : 1;
    return dir == kOutput ? 1 : 0;
}

tresult PluginObject::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) noexcept {
    // An unknown direction has a bus count of 0, so this test refuses it as well.
    if (type != kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    bus = {};
    bus.mediaType = kAudio;
    bus.direction = dir;
    bus.channelCount = 2;
    if (dir == kInput && index == 1) {
        to_utf16(aux_in_name_, bus.name, 128);
        bus.busType = kAux;
        bus.flags = 0;  // the host activates the sidechain when it routes one
    } else {
        to_utf16(dir == kInput ? main_in_name_ : main_out_name_, bus.name, 128);
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
    }
    return kResultOk;
}

tresult PluginObject::activateBus(MediaType type, BusDirection dir, int32 index, TBool state) noexcept {
    if (type != kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    if (dir == kInput && index == 1) {
        // process reads the flag at each block, so a change takes effect without a new activation.
        sidechain_active_ = state != 0;
    } else if (dir == kInput) {
        main_in_active_ = state != 0;
    } else {
        main_out_active_ = state != 0;
    }
    return kResultOk;
}

tresult PluginObject::setBusArrangements(SpeakerArrangement* inputs, int32 num_ins, SpeakerArrangement* outputs,
                                         int32 num_outs) noexcept {
    if ((num_ins > 0 && !inputs) || (num_outs > 0 && !outputs)) return kInvalidArgument;
    // Stereo main in and out, and a stereo sidechain when the host lists it: nothing else.
    const bool fits = num_ins >= 1 && num_ins <= getBusCount(kAudio, kInput) && num_outs == 1 &&
                      inputs[0] == kArrStereo && outputs[0] == kArrStereo && (num_ins < 2 || inputs[1] == kArrStereo);
    return fits ? kResultTrue : kResultFalse;
}

tresult PluginObject::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) noexcept {
    if (index < 0 || index >= getBusCount(kAudio, dir)) return kInvalidArgument;
    // Each bus is stereo, which is also the only arrangement that setBusArrangements accepts, so a
    // host whose proposal was refused finds the usable one here.
    arr = kArrStereo;
    return kResultOk;
}

uint32 PluginObject::getLatencySamples() noexcept {
    // The plug-in is asked only while active; otherwise the last known value is repeated, 0 at
    // first. What is returned becomes the value that notify_latency_if_changed compares with.
    if (active_ && latency_ext_ && latency_ext_->get) {
        reported_latency_ = latency_ext_->get(plugin_);
        latency_known_ = true;
    }
    return reported_latency_;
}

uint32 PluginObject::getTailSamples() noexcept {
    const double rate = setup_done_ ? setup_.sampleRate : 48000.0;
    // At 48000 Hz this is 12000 samples, at 44100 Hz 11025. The plug-in's own tail replaces it
    // only when that is longer.
    uint32 tail = uint32(std::ceil(kTailSeconds * rate));
    if (active_ && tail_ext_ && tail_ext_->get) tail = std::max(tail, tail_ext_->get(plugin_));
    return tail;
}

tresult PluginObject::setupProcessing(ProcessSetup& setup) noexcept {
    return allocation_guard(tresult(kResultFalse), [&]() -> tresult {
        // The buffers and the plug-in are set up for the old block size while active, so the host
        // has to deactivate first.
        if (active_) return kResultFalse;
        if (setup.symbolicSampleSize != kSample32) return kResultFalse;
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // rates.
        if (!(setup.sampleRate > 0) || !std::isfinite(setup.sampleRate) || setup.sampleRate > 1e7 ||
            setup.maxSamplesPerBlock <= 0 || setup.maxSamplesPerBlock > kMaxBlock)
            return kInvalidArgument;
        if (setup.processMode != kRealtime && setup.processMode != kPrefetch && setup.processMode != kOffline)
            return kInvalidArgument;
        // Only the offline mode is passed on as offline; prefetch counts as realtime.
        if (render_ext_ && render_ext_->set)
            render_ext_->set(plugin_, setup.processMode == kOffline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME);
        setup_ = setup;
        setup_done_ = true;
        return kResultOk;
    });
}

void PluginObject::notify_latency_if_changed() {
    if (!latency_ext_ || !latency_ext_->get) return;
    const uint32 now = latency_ext_->get(plugin_);
    // A host that has not asked for the latency yet holds no old value to correct; it gets the
    // current one when it asks.
    const bool changed = latency_known_ && now != reported_latency_;
    latency_changed_.store(false);
    if (changed) {
        // Stored before the host is told, so a getLatencySamples from inside restartComponent
        // already finds the new value.
        reported_latency_ = now;
        if (handler_) handler_->restartComponent(kLatencyChanged);
    }
}

tresult PluginObject::setActive(TBool state) noexcept {
    return allocation_guard(tresult(kResultFalse), [&]() -> tresult {
        serve_main_thread_requests();
        if (state) {
            if (active_) return kResultOk;
            if (!setup_done_) return kNotInitialized;
            const uint32_t max = uint32_t(setup_.maxSamplesPerBlock);
            // All buffers of the audio thread get their full size before activation, so process
            // writes into them without allocating.
            pending_.resize(kMaxEventsPerBlock + 1024);
            in_events_.events.resize(kMaxEventsPerBlock + 1024);
            in_events_.list = {&in_events_, in_size, in_get};
            init_room(audio_out_, 4096);
            silence_.assign(max, 0.f);
            // Any block from 1 frame up to the host's maximum is announced; blocks of 0 frames go
            // through flush and not through the plug-in's process.
            if (!plugin_->activate || !plugin_->activate(plugin_, setup_.sampleRate, 1, max)) return kResultFalse;
            active_ = true;
            // Activation may change the latency: if the host had read 64 and the plug-in now says
            // 128, it is asked to restart with the new value.
            notify_latency_if_changed();
            return kResultOk;
        }
        if (!active_) return kResultOk;
        // CLAP requires processing to be stopped before deactivate, and the host may not have
        // called setProcessing(false).
        if (processing_ && plugin_->stop_processing) plugin_->stop_processing(plugin_);
        processing_ = false;
        if (plugin_->deactivate) plugin_->deactivate(plugin_);
        active_ = false;
        return kResultOk;
    });
}

tresult PluginObject::setProcessing(TBool state) noexcept {
    // Stopping something inactive is harmless and succeeds, while starting it is refused.
    if (!active_) return state ? kNotInitialized : kResultOk;
    if (!state && processing_) {
        if (plugin_->stop_processing) plugin_->stop_processing(plugin_);
        processing_ = false;
    }
    // Processing starts with the first process call, on the audio thread.
    return kResultOk;
}

// Null for an unknown id. An entry can exist only if create found the params extension, so callers
// that got one use params_ext_ without testing it, though each optional function in it still needs
// a test.
const ParamEntry* PluginObject::find(ParamID id) const {
    for (const ParamEntry& p : params_)
        if (p.info.id == id) return &p;
    return nullptr;
}

double PluginObject::to_plain(const ParamEntry& p, double normalized) const {
    // NaN would pass through the clamp, so callers sort it out beforehand.
    const double n = std::clamp(normalized, 0.0, 1.0);
    // For a stepped parameter from 0 to 4, 0.3 becomes 1.2 and is rounded to 1.
    double v = p.info.min_value + n * (p.info.max_value - p.info.min_value);
    if (p.stepped()) v = std::round(v);
    return std::clamp(v, p.info.min_value, p.info.max_value);
}

double PluginObject::to_normalized(const ParamEntry& p, double plain) const {
    const double span = p.info.max_value - p.info.min_value;
    // A parameter whose minimum equals its maximum has one position, given as 0, which avoids a
    // division by zero.
    if (!(span > 0)) return 0;
    // With a range of -60 to 12, -24 lies 36 of 72 above the minimum and gives 0.5; values outside
    // the range end at 0 or 1.
    return std::clamp((plain - p.info.min_value) / span, 0.0, 1.0);
}

tresult PluginObject::process(ProcessData& data) noexcept {
    if (!active_) return kNotInitialized;
    if (data.symbolicSampleSize != kSample32) return kInvalidArgument;
    const int32 frames = data.numSamples;
    // A longer block than the one agreed in setupProcessing would overrun silence_ and the size
    // the plug-in was activated with.
    if (frames < 0 || frames > setup_.maxSamplesPerBlock) return kInvalidArgument;

    // Audio buffers first: a block the plug-in cannot process changes nothing.
    const float* main_in[2] = {};
    float* main_out[2] = {};
    // Both sidechain channels start on the same zeros and stay there unless an active sidechain
    // bus brings its own buffers.
    const float* aux_in[2] = {silence_.data(), silence_.data()};
    if (frames > 0) {
        auto channels_of = [](const AudioBusBuffers& b, auto* out) {
            if (b.numChannels != 2 || !b.channelBuffers32) return false;
            for (int c = 0; c < 2; ++c) {
                if (!b.channelBuffers32[c]) return false;
                out[c] = b.channelBuffers32[c];
            }
            return true;
        };
        // The main buses must be complete stereo pairs. All checks come before any queued value is
        // taken, so a refused block loses none.
        if (data.numInputs < 1 || data.numOutputs < 1 || !data.inputs || !data.outputs) return kInvalidArgument;
        if (!channels_of(data.inputs[0], main_in) || !channels_of(data.outputs[0], main_out)) return kInvalidArgument;
        // A host that lists fewer inputs than there are buses leaves the sidechain silent, which
        // is not an error.
        if (has_aux_ && sidechain_active_ && data.numInputs >= 2) {
            if (!channels_of(data.inputs[1], aux_in)) return kInvalidArgument;
        }
    }

    // From here on the thread counts as the audio thread, also for start_processing; the early
    // return below has to undo it.
    t_in_audio = true;
    if (!processing_) {
        // A plug-in without start_processing counts as started. If it refuses, the next process
        // call asks again.
        processing_ = !plugin_->start_processing || plugin_->start_processing(plugin_);
        if (!processing_) {
            t_in_audio = false;
            return kResultFalse;
        }
    }

    // Parameter changes: the controller's values first, then the block's points in time order.
    size_t n = 0;
    uint32_t order = 0;
    // The free place is tested before the pop, so a value is not taken from the ring unless it can
    // be stored.
    HostValue hv;
    while (n < pending_.size() && host_values_.try_pop(hv)) pending_[n++] = {0, order++, hv.id, hv.plain};
    if (IParameterChanges* changes = data.inputParameterChanges) {
        const int32 queues = changes->getParameterCount();
        for (int32 q = 0; q < queues && n < pending_.size(); ++q) {
            IParamValueQueue* queue = changes->getParameterData(q);
            if (!queue) continue;
            const ParamEntry* p = find(queue->getParameterId());
            // Points for an id the plug-in does not have are passed over.
            if (!p) continue;
            const int32 points = queue->getPointCount();
            for (int32 i = 0; i < points && n < pending_.size(); ++i) {
                int32 offset = 0;
                ParamValue value = 0;
                if (queue->getPoint(i, offset, value) != kResultOk || std::isnan(value)) continue;
                // Offsets are brought into the block: with 64 frames, 64 becomes 63 and -5 becomes
                // 0. A block of 0 frames uses time 0 throughout, as the clamp's upper limit would
                // otherwise fall below its lower one.
                const uint32_t at = frames > 0 ? uint32_t(std::clamp<int32>(offset, 0, frames - 1)) : 0;
                pending_[n++] = {at, order++, p->info.id, to_plain(*p, value)};
            }
        }
    }
    // The host lists points parameter by parameter, but CLAP wants one list sorted by time: points
    // at 0 and 32 for one parameter and 16 for another go out as 0, 16, 32. Controller values came
    // first in order, so at time 0 the block's own points follow and win.
    std::sort(pending_.begin(), pending_.begin() + std::ptrdiff_t(n), [](const PendingEvent& a, const PendingEvent& b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    for (size_t i = 0; i < n; ++i) in_events_.events[i] = param_event(pending_[i].id, pending_[i].plain, pending_[i].time);
    in_events_.count = n;
    audio_out_.count = 0;

    clap_process_status status = CLAP_PROCESS_CONTINUE;
    // Hosts send a block of 0 samples to pass parameter changes without audio; no audio buffers
    // are needed or read for it.
    if (frames == 0) {
        if (params_ext_ && params_ext_->flush) params_ext_->flush(plugin_, &in_events_.list, &audio_out_.list);
    } else {
        // CLAP has one buffer type for inputs and outputs, with non-const sample pointers, so the
        // const has to be cast away.
        float* in_channels[2] = {const_cast<float*>(main_in[0]), const_cast<float*>(main_in[1])};
        float* aux_channels[2] = {const_cast<float*>(aux_in[0]), const_cast<float*>(aux_in[1])};
        clap_audio_buffer_t inputs[2] = {{in_channels, nullptr, 2, 0, 0}, {aux_channels, nullptr, 2, 0, 0}};
        clap_audio_buffer_t outputs[1] = {{main_out, nullptr, 2, 0, 0}};
        clap_process_t p{};
        // -1 tells the plug-in that no steady time is available. The transport pointer stays null
        // from the initialisation above, in line with getProcessContextRequirements.
        p.steady_time = -1;
        p.frames_count = uint32_t(frames);
        p.audio_inputs = inputs;
        p.audio_outputs = outputs;
        // The plug-in gets as many inputs as it has buses, so an unconnected sidechain is still
        // present and carries silence.
        p.audio_inputs_count = has_aux_ ? 2 : 1;
        p.audio_outputs_count = 1;
        p.in_events = &in_events_.list;
        p.out_events = &audio_out_.list;
        status = plugin_->process(plugin_, &p);
    }
    // Runs even when the plug-in reported an error, so edits it has already pushed are passed on.
    translate_out_room(audio_out_, data.outputParameterChanges);
    t_in_audio = false;
    return status == CLAP_PROCESS_ERROR ? kResultFalse : kResultOk;
}

// The plug-in's own edits: their values to the block's output changes, and everything to the
// UI thread, which hands it to the component handler.
void PluginObject::translate_out_room(OutRoom& room, IParameterChanges* output_changes) {
    for (size_t i = 0; i < room.count; ++i) {
        UiEdit e = room.edits[i];
        const ParamEntry* p = find(e.id);
        if (!p) continue;
        if (e.type == CLAP_EVENT_PARAM_VALUE) {
            // The room holds plain values, while VST3 deals in normalized ones; for a range of 0
            // to 200 a plain 50 becomes 0.25.
            e.normalized = to_normalized(*p, e.normalized);
            if (output_changes) {
                int32 index = 0;
                // The host may decline a queue by returning null; the edit still goes to the UI
                // thread.
                if (IParamValueQueue* q = output_changes->addParameterData(e.id, index)) {
                    int32 point = 0;
                    q->addPoint(int32(room.times[i]), e.normalized, point);
                }
            }
        }
        ui_edits_.try_push(e);
    }
    room.count = 0;
}

void PluginObject::deliver_ui_edits() {
    UiEdit e;
    while (ui_edits_.try_pop(e)) {
        // Without a handler the edits are still taken out and dropped, so a handler set later does
        // not receive old ones.
        if (!handler_) continue;
        if (e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN) {
            handler_->beginEdit(e.id);
        } else if (e.type == CLAP_EVENT_PARAM_GESTURE_END) {
            handler_->endEdit(e.id);
        } else {
            handler_->performEdit(e.id, e.normalized);
        }
    }
}

void PluginObject::pump() {
    // While inactive the plug-in's queued edits come out through a flush on this thread; while
    // active the next process call carries them.
    if (!active_ && flush_requested_.exchange(false) && params_ext_ && params_ext_->flush) {
        // The list is empty but valid, since flush expects an input list even when there is
        // nothing to tell the plug-in.
        InList none;
        none.list = {&none, in_size, in_get};
        main_out_.count = 0;
        params_ext_->flush(plugin_, &none.list, &main_out_.list);
        translate_out_room(main_out_, nullptr);
    }
    // Comes after the flush, so edits that the flush has just brought out reach the host in the
    // same timer turn.
    deliver_ui_edits();
    // The flag is only read here: while inactive it stays set, and the check at the next
    // activation clears it.
    if (latency_changed_.load() && active_) notify_latency_if_changed();
    serve_main_thread_requests();
    // The request is taken even when no view is open, so an old size is not applied to a later
    // editor.
    if (const uint64_t size = size_request_.exchange(0); size && view_)
        view_->apply_size_request(uint32_t(size >> 32), uint32_t(size & 0xffffffffu));
}

void PluginObject::serve_main_thread_requests() {
    // The flag is cleared before the call, so a new request made from inside on_main_thread is
    // kept for the next time.
    if (callback_requested_.exchange(false) && plugin_->on_main_thread) plugin_->on_main_thread(plugin_);
    // One exchange takes all collected bits; when no handler is set they are dropped. Values map
    // to a values restart, text and info to a titles restart, and a full rescan asks for both.
    if (const uint32_t flags = rescan_flags_.exchange(0); flags && handler_) {
        int32 restart = 0;
        if (flags & (CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL)) restart |= kParamValuesChanged;
        if (flags & (CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO | CLAP_PARAM_RESCAN_ALL)) restart |= kParamTitlesChanged;
        if (restart) handler_->restartComponent(restart);
    }
}

tresult PluginObject::load_state_text(const std::string& text) {
    if (text.empty() || !state_ext_ || !state_ext_->load) return kResultFalse;
    ReadCursor cursor{&text};
    clap_istream_t in{&cursor, istream_read};
    if (!state_ext_->load(plugin_, &in)) return kResultFalse;
    // Remembered only after the plug-in accepted the text, so a refused state is offered again
    // when the host sends it to the controller half.
    last_loaded_state_ = text;
    return kResultOk;
}

tresult PluginObject::setState(IBStream* state) noexcept {
    return allocation_guard(tresult(kResultFalse), [&]() -> tresult {
        if (!state) return kInvalidArgument;
        serve_main_thread_requests();
        std::optional<std::string> text = read_stream(state);
        if (!text) return kResultFalse;
        const tresult r = load_state_text(*text);
        if (r == kResultOk && handler_) {
            // The host hears of the new values now; the plug-in's own rescan says the same.
            rescan_flags_.fetch_and(~uint32_t(CLAP_PARAM_RESCAN_VALUES));
            handler_->restartComponent(kParamValuesChanged);
        }
        return r;
    });
}

// The controller half shares the component's parameters, so the component state it is given
// is already in place when it is the one just restored; otherwise it is restored the same
// way, which makes both restore orders end in the same state.
tresult PluginObject::setComponentState(IBStream* state) noexcept {
    return allocation_guard(tresult(kResultFalse), [&]() -> tresult {
        if (!state) return kInvalidArgument;
        std::optional<std::string> text = read_stream(state);
        if (!text) return kResultFalse;
        if (!last_loaded_state_.empty() && *text == last_loaded_state_) return kResultOk;
        return load_state_text(*text);
    });
}

// Values the host set through the controller while active reach the plug-in with the next
// process call; a state saved before that would miss them. While processing, give the audio
// thread a moment to take them; while not, nothing else runs the plug-in, so they are applied
// here as that call would.
void PluginObject::settle_host_values() {
    // front only looks at the ring; when nothing waits, the plug-in already has all the values.
    if (!active_ || !host_values_.front()) return;
    if (processing_.load()) {
        // Waits at most 200 turns of about 1 ms. If the audio thread has not taken the values by
        // then, the save goes ahead without them, so a stalled audio thread does not hold the host
        // up for good.
        for (int i = 0; i < 200 && host_values_.front(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    if (!params_ext_ || !params_ext_->flush) return;
    InList values;
    HostValue hv;
    while (host_values_.try_pop(hv)) values.events.push_back(param_event(hv.id, hv.plain, 0));
    values.count = values.events.size();
    values.list = {&values, in_size, in_get};
    main_out_.count = 0;
    // CLAP counts a flush of an active plug-in as an audio-thread call, so the thread check has to
    // say so for its duration.
    t_in_audio = true;
    params_ext_->flush(plugin_, &values.list, &main_out_.list);
    t_in_audio = false;
    translate_out_room(main_out_, nullptr);
}

tresult PluginObject::getState(IBStream* state) noexcept {
    return allocation_guard(tresult(kResultFalse), [&]() -> tresult {
        if (!state) return kInvalidArgument;
        if (!state_ext_ || !state_ext_->save) return kResultFalse;
        serve_main_thread_requests();
        settle_host_values();
        // The state is collected in memory first, so a failed save leaves the host's stream
        // untouched.
        std::string text;
        clap_ostream_t out{&text, ostream_write};
        if (!state_ext_->save(plugin_, &out)) return kResultFalse;
        size_t done = 0;
        while (done < text.size()) {
            int32 wrote = 0;
            // At most 1048576 bytes are offered at a time. A stream may take fewer, and the loop
            // then goes on from the first byte not taken; one that takes none ends the call with a
            // failure.
            const int32 want = int32(std::min<size_t>(text.size() - done, 1 << 20));
            if (state->write(text.data() + done, want, &wrote) != kResultOk || wrote <= 0) return kResultFalse;
            // The cap keeps done within the text even if the stream reports more than it was
            // given.
            done += size_t(std::min(wrote, want));
        }
        return kResultOk;
    });
}

tresult PluginObject::getParameterInfo(int32 index, ParameterInfo& info) noexcept {
    if (index < 0 || size_t(index) >= params_.size()) return kInvalidArgument;
    const ParamEntry& p = params_[size_t(index)];
    info = {};
    info.id = p.info.id;
    to_utf16(p.info.name, info.title, 128);
    to_utf16(p.info.name, info.shortTitle, 128);
    to_utf16(p.units, info.units, 128);
    // VST3 counts steps, not values: a range of 0 to 4 has five values and a step count of 4, an
    // on/off parameter has 1. 0 marks a continuous parameter.
    info.stepCount = p.stepped() ? int32(std::lround(p.info.max_value - p.info.min_value)) : 0;
    info.defaultNormalizedValue = to_normalized(p, p.info.default_value);
    info.unitId = kRootUnitId;
    if (p.info.flags & CLAP_PARAM_IS_AUTOMATABLE) info.flags |= ParameterInfo::kCanAutomate;
    if (p.info.flags & CLAP_PARAM_IS_READONLY) info.flags |= ParameterInfo::kIsReadOnly;
    if (p.info.flags & CLAP_PARAM_IS_HIDDEN) info.flags |= ParameterInfo::kIsHidden;
    if (p.info.flags & CLAP_PARAM_IS_BYPASS) info.flags |= ParameterInfo::kIsBypass;
    if (p.info.flags & CLAP_PARAM_IS_PERIODIC) info.flags |= ParameterInfo::kIsWrapAround;
    if (p.info.flags & CLAP_PARAM_IS_ENUM) info.flags |= ParameterInfo::kIsList;
    return kResultOk;
}

tresult PluginObject::getParamStringByValue(ParamID id, ParamValue normalized, String128 string) noexcept {
    const ParamEntry* p = find(id);
    if (!p || !string || std::isnan(normalized) || !params_ext_->value_to_text) return kInvalidArgument;
    char text[256] = {};
    // The value goes through to_plain first, so a stepped parameter shows the text of the step it
    // would land on.
    if (!params_ext_->value_to_text(plugin_, id, to_plain(*p, normalized), text, sizeof text)) return kResultFalse;
    text[sizeof text - 1] = 0;
    to_utf16(text, string, 128);
    return kResultOk;
}

tresult PluginObject::getParamValueByString(ParamID id, TChar* string, ParamValue& normalized) noexcept {
    const ParamEntry* p = find(id);
    if (!p || !string || !params_ext_->text_to_value) return kInvalidArgument;
    const std::string text = from_utf16(string, 1024);
    double plain = 0;
    if (!params_ext_->text_to_value(plugin_, id, text.c_str(), &plain) || std::isnan(plain)) return kResultFalse;
    // A typed value outside the range is not refused; it ends at 0 or 1.
    normalized = to_normalized(*p, plain);
    return kResultOk;
}

ParamValue PluginObject::normalizedParamToPlain(ParamID id, ParamValue normalized) noexcept {
    const ParamEntry* p = find(id);
    if (!p) return 0;
    // NaN gives the default here, and plainParamToNormalized does the same in normalized form.
    if (std::isnan(normalized)) return p->info.default_value;
    return to_plain(*p, normalized);
}

ParamValue PluginObject::plainParamToNormalized(ParamID id, ParamValue plain) noexcept {
    const ParamEntry* p = find(id);
    if (!p) return 0;
    if (std::isnan(plain)) return to_normalized(*p, p->info.default_value);
    return to_normalized(*p, plain);
}

ParamValue PluginObject::getParamNormalized(ParamID id) noexcept {
    const ParamEntry* p = find(id);
    if (!p) return 0;
    // An empty ring means the audio thread has taken everything, so the remembered values are
    // dropped and the plug-in is asked. Until then a parameter just set reads back as the value
    // handed in, not the plug-in's older one. The distance from params_.data() is the parameter's
    // position.
    if (!host_values_.front()) {
        for (auto& v : handed_values_) v.reset();
    } else if (const auto& handed = handed_values_[size_t(p - params_.data())]) {
        return to_normalized(*p, *handed);
    }
    double plain = 0;
    if (!params_ext_->get_value || !params_ext_->get_value(plugin_, id, &plain)) return 0;
    return to_normalized(*p, plain);
}

tresult PluginObject::setParamNormalized(ParamID id, ParamValue value) noexcept {
    const ParamEntry* p = find(id);
    if (!p || std::isnan(value)) return kInvalidArgument;
    serve_main_thread_requests();
    // Converted and rounded here, so the ring carries values the audio thread can pass on as they
    // are.
    const double plain = to_plain(*p, value);
    if (active_) {
        // CLAP flushes an active plug-in on the audio thread only: the next process call
        // (a host flushes with a block of 0 samples) carries the value.
        if (!host_values_.try_push({id, plain})) return kResultFalse;
        // Noted only after the push succeeded, so a value that found the ring full is not read
        // back as if it had been accepted.
        handed_values_[size_t(p - params_.data())] = plain;
        return kResultOk;
    }
    // An inactive plug-in can be flushed on this thread, so the value takes effect before the call
    // returns.
    if (!params_ext_->flush) return kResultFalse;
    InList one;
    one.events.push_back(param_event(id, plain, 0));
    one.count = 1;
    one.list = {&one, in_size, in_get};
    main_out_.count = 0;
    params_ext_->flush(plugin_, &one.list, &main_out_.list);
    // Edits the plug-in makes in answer only go into the ring; the handler hears of them at the
    // next pump, not from inside this call.
    translate_out_room(main_out_, nullptr);
    return kResultOk;
}

tresult PluginObject::setComponentHandler(IComponentHandler* handler) noexcept {
    if (handler == handler_) return kResultOk;
    // The new handler's reference is taken before the old one is given up. Null is accepted and
    // leaves the object without a handler.
    if (handler) handler->addRef();
    if (handler_) handler_->release();
    handler_ = handler;
    return kResultOk;
}

IPlugView* PluginObject::createView(FIDString name) noexcept {
    // One view at a time: while view_ is set, another request gets null.
    if (!name || std::strcmp(name, kViewTypeEditor) != 0 || !gui_ || view_) return nullptr;
    if (!gui_->is_api_supported || !gui_->is_api_supported(plugin_, kNativeWindowApi, false)) return nullptr;
    view_ = new EditorView(this);
    return view_;
}

// ---- EditorView -----------------------------------------------------------------------------

EditorView::EditorView(PluginObject* owner) : owner_(owner) { owner_->addRef(); }

// The GUI is closed and the timer and frame are given back while the owner still exists. Releasing
// the owner comes last, because it may be the final reference and destroy the plug-in.
EditorView::~EditorView() {
    removed();
    set_frame(nullptr);
    owner_->view_gone(this);
    owner_->release();
}

tresult EditorView::queryInterface(const TUID iid, void** obj) noexcept {
    if (!obj) return kInvalidArgument;
    void* found = nullptr;
    if (same_uid(iid, FUnknown::iid) || same_uid(iid, IPlugView::iid)) {
        found = static_cast<IPlugView*>(this);
    } else if (same_uid(iid, IPlugViewContentScaleSupport::iid)) {
        found = static_cast<IPlugViewContentScaleSupport*>(this);
    }
    *obj = found;
    if (!found) return kNoInterface;
    addRef();
    return kResultOk;
}

tresult EditorView::isPlatformTypeSupported(FIDString type) noexcept {
    return is_native_vst3_platform_type(type) ? kResultTrue : kResultFalse;
}

bool EditorView::ensure_gui() {
    if (gui_created_) return true;
    const clap_plugin_gui_t* gui = owner_->gui();
    if (!gui->create || !gui->create(owner_->clap(), kNativeWindowApi, false)) return false;
    gui_created_ = true;
    // Applied before anyone asks for the size, so the first getSize already reports the scaled
    // editor.
    if (scale_ != 1.0 && gui->set_scale) gui->set_scale(owner_->clap(), scale_);
    return true;
}

void EditorView::drop_gui() {
    if (!gui_created_) return;
    const clap_plugin_gui_t* gui = owner_->gui();
    if (gui->destroy) gui->destroy(owner_->clap());
    gui_created_ = false;
}

tresult EditorView::attached(void* parent, FIDString type) noexcept {
    if (!parent || isPlatformTypeSupported(type) != kResultTrue) return kInvalidArgument;
    if (is_attached_) return kResultFalse;
    if (!ensure_gui()) return kResultFalse;
    const clap_plugin_gui_t* gui = owner_->gui();
    const clap_window_t window = native_window(parent);
    if (!gui->set_parent || !gui->set_parent(owner_->clap(), &window)) {
        // The GUI is dropped after a failed set_parent, so a later attached starts with a new one.
        drop_gui();
        return kResultFalse;
    }
    if (gui->show) gui->show(owner_->clap());
    is_attached_ = true;
    return kResultOk;
}

tresult EditorView::removed() noexcept {
    if (!is_attached_ && !gui_created_) return kResultOk;
    const clap_plugin_gui_t* gui = owner_->gui();
    // hide is only for a GUI that was attached; one made just for getSize goes straight to
    // destroy. A repeated call, as from the destructor, has already returned above.
    if (is_attached_ && gui->hide) gui->hide(owner_->clap());
    drop_gui();
    is_attached_ = false;
    return kResultOk;
}

tresult EditorView::getSize(ViewRect* size) noexcept {
    if (!size) return kInvalidArgument;
    const clap_plugin_gui_t* gui = owner_->gui();
    uint32_t w = 0, h = 0;
    // Creates the GUI if needed, as hosts ask for the size before they attach the view.
    if (!ensure_gui() || !gui->get_size || !gui->get_size(owner_->clap(), &w, &h)) return kResultFalse;
    *size = {0, 0, int32(w), int32(h)};
    return kResultOk;
}

tresult EditorView::onSize(ViewRect* new_size) noexcept {
    if (!new_size) return kInvalidArgument;
    const int32 w = new_size->right - new_size->left, h = new_size->bottom - new_size->top;
    // Empty and reversed rectangles are refused before the numbers are cast to unsigned.
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return kInvalidArgument;
    if (!gui_created_) return kResultOk;  // the size is the editor's own once it opens
    const clap_plugin_gui_t* gui = owner_->gui();
    return gui->set_size && gui->set_size(owner_->clap(), uint32_t(w), uint32_t(h)) ? kResultOk : kResultFalse;
}

tresult EditorView::checkSizeConstraint(ViewRect* rect) noexcept {
    if (!rect) return kInvalidArgument;
    ViewRect now{};
    // The rectangle keeps its top left corner and gets the editor's size: for an editor of 800 by
    // 600, one starting at 10, 20 ends at 810, 620.
    if (getSize(&now) != kResultOk) return kResultFalse;
    // The editor's size is fixed by its own scale setting.
    rect->right = rect->left + now.right;
    rect->bottom = rect->top + now.bottom;
    return kResultTrue;
}

void EditorView::set_frame(IPlugFrame* frame) {
    // The timer has to be unregistered from the old loop before its reference is released. With a
    // null frame, as from the destructor, only this clean-up takes place.
    if (run_loop_) {
        run_loop_->unregisterTimer(owner_->timer());
        run_loop_->release();
        run_loop_ = nullptr;
    }
    if (frame_) frame_->release();
    frame_ = frame;
    if (!frame_) return;
    frame_->addRef();
    // The frame's run loop lives with the view; it turns the timer while the view is open,
    // unless the host context's run loop already does.
    void* loop = nullptr;
    // The query's reference stays in run_loop_ until the next set_frame, or is given back at once
    // if the timer cannot be registered.
    if (!owner_->has_run_loop() && frame_->queryInterface(IRunLoop::iid.bytes, &loop) == kResultOk && loop) {
        run_loop_ = static_cast<IRunLoop*>(loop);
        if (run_loop_->registerTimer(owner_->timer(), kTimerMilliseconds) != kResultOk) {
            run_loop_->release();
            run_loop_ = nullptr;
        }
    }
}

tresult EditorView::setFrame(IPlugFrame* frame) noexcept {
    set_frame(frame);
    return kResultOk;
}

tresult EditorView::setContentScaleFactor(ScaleFactor factor) noexcept {
    // The negated comparison refuses NaN as well as zero and negative factors.
    if (!(factor > 0) || !std::isfinite(factor) || factor > 16) return kInvalidArgument;
    // The new size is worked out from the ratio of the two factors, so the old one is needed after
    // scale_ has changed.
    const double old_scale = scale_;
    scale_ = factor;
    if (!gui_created_) return kResultOk;
    const clap_plugin_gui_t* gui = owner_->gui();
    ViewRect before{};
    // Measured before set_scale, which may alter what the plug-in reports. If it fails, `before`
    // stays 0 by 0, `after` does too, and no resize is asked for.
    getSize(&before);
    if (!gui->set_scale || !gui->set_scale(owner_->clap(), factor)) return kResultFalse;
    // The window keeps its size until someone sets a new one: the host, asked through the frame.
    ViewRect after{0, 0, int32(std::lround(before.right * double(factor) / old_scale)),
                   int32(std::lround(before.bottom * double(factor) / old_scale))};
    // Going from 1.0 to 1.5 turns 800 by 600 into 1200 by 900; from 1.5 to 2.0 the same 1200 by
    // 900 becomes 1600 by 1200.
    if (after.right == before.right && after.bottom == before.bottom) return kResultOk;
    // Without a frame, or when the host declines, the editor is given the new size directly.
    if (frame_ && frame_->resizeView(this, &after) == kResultOk) return kResultOk;
    if (gui->set_size) gui->set_size(owner_->clap(), uint32_t(after.right), uint32_t(after.bottom));
    return kResultOk;
}

void EditorView::apply_size_request(uint32_t width, uint32_t height) {
    // Without a frame there is nobody to ask, and the request is lost, as pump has already taken
    // it.
    if (!frame_) return;
    ViewRect rect{0, 0, int32(width), int32(height)};
    frame_->resizeView(this, &rect);
}

}  // namespace

FUnknown* create_plugin_object(const clap_plugin_factory_t& factory, const clap_plugin_descriptor_t& descriptor) {
    auto* object = new PluginObject;
    if (!object->create(factory, descriptor)) {
        // Releases the only reference, which runs the destructor and so destroys a half-made
        // plug-in.
        object->release();
        return nullptr;
    }
    // FUnknown is a base along several paths, so the conversion has to name one; it is the path
    // queryInterface uses for FUnknown. The caller owns the returned reference.
    return static_cast<IComponent*>(object);
}

}  // namespace qor::bridge
