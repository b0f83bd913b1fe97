/*
 * Hosts a VST3 plug-in in this process: loads the bundle, creates component and controller, runs
 * audio blocks, carries parameters and state, and embeds the editor. `open_bundle` gives a shared
 * module, `create_plugin` builds an instance on it, and `start` must succeed before
 * `process_block`; the destructors undo this in reverse. The small interface classes are what the
 * plug-in calls back into. They are owned by the host, and what the plug-in reports through the
 * handler and the frame is collected in a HandlerRecord under its mutex. Parameter changes travel
 * both ways in fixed-size queues that are reused for each block.
 */
#include "tools/vst3host/vst3_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/vst3host/ui_messages.h"

namespace qor::vst3host {

using namespace vst3;

namespace {

// UTF-16 to UTF-8. Stops at a zero or after `max` units, so a field filled to its end without a
// terminator is not overrun.
std::string narrow(const char16_t* text, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && text[i]; ++i) {
        const char32_t c = text[i];
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two bytes hold 5 and 6 bits: U+00B5 gives 0xC0 | 2 = C2 and 0x80 | 0x35 = B5.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            // Surrogate pairs do not occur in the texts this host reads.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to zero-terminated UTF-16. At most capacity - 1 units are written and longer text is cut;
// the terminator is always written, so `capacity` must be at least 1.
void widen(const std::string& text, char16_t* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n + 1 < capacity;) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c = b;
        size_t len = 1;
        // The tests on `i` keep the reads inside `text` when a sequence is cut short at its end.
        if (b >= 0xE0 && i + 2 < text.size()) {
            c = (b & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
            len = 3;
        } else if (b >= 0xC0 && i + 1 < text.size()) {
            c = (b & 0x1F) << 6 | (text[i + 1] & 0x3F);
            len = 2;
        }
        out[n++] = char16_t(c);
        i += len;
    }
    out[n] = 0;
}

// A field filled to its last byte has no terminating zero, so the search for one stops at the
// field's size.
std::string text_of(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); }

// ---- Host-side interface objects ------------------------------------------------------------

// Reference counts are kept but the objects live as long as the plug-in that uses them.
template <class I>
class Static : public I {
public:
    // No count is kept: a release from the plug-in never deletes the object, so its owner must
    // keep it alive for as long as the plug-in may hold a pointer to it.
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
};

// Receives the controller's edit and restart notices and appends them to the record. The lock is
// needed because a plug-in may call from a thread other than the UI thread.
class Handler final : public Static<IComponentHandler> {
public:
    Handler(HandlerRecord& record, std::thread::id ui) : record_(record), ui_(ui) {}
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        // The base interface and the object's own one are answered; for any other id the pointer
        // is set to null, as VST3 callers expect from a refused query. The classes below follow
        // the same pattern.
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IComponentHandler::iid)) {
            *obj = static_cast<IComponentHandler*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    tresult beginEdit(ParamID id) override { return add('b', id, 0); }
    tresult performEdit(ParamID id, ParamValue v) override { return add('p', id, v); }
    tresult endEdit(ParamID id) override { return add('e', id, 0); }
    tresult restartComponent(int32 flags) override {
        std::lock_guard lock(record_.mutex);
        // The flags are only noted; acting on them is left to whoever reads the record.
        record_.restarts.push_back(flags);
        return kResultOk;
    }

private:
    tresult add(char kind, ParamID id, double v) {
        std::lock_guard lock(record_.mutex);
        // `kind` is 'b', 'p' or 'e' for begin, perform and end, so one gesture reads b, p, ..., e;
        // begin and end carry the value 0. The last field tells whether the call came on the UI
        // thread.
        record_.edits.push_back({kind, id, v, std::this_thread::get_id() == ui_});
        return kResultOk;
    }
    HandlerRecord& record_;
    std::thread::id ui_;
};

// Holds the timers that plug-ins register, for run_loop_turn to fire.
class RunLoop final : public Static<IRunLoop> {
public:
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IRunLoop::iid)) {
            *obj = static_cast<IRunLoop*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    tresult registerEventHandler(IEventHandler* handler, FileDescriptor) override {
        return handler ? kResultOk : kInvalidArgument;
    }
    tresult unregisterEventHandler(IEventHandler*) override { return kResultOk; }
    tresult registerTimer(ITimerHandler* handler, TimerInterval) override {
        if (!handler) return kInvalidArgument;
        // The interval is not stored: each entry fires once per run_loop_turn, so the caller's
        // rhythm sets the pace.
        timers.push_back(handler);
        return kResultOk;
    }
    tresult unregisterTimer(ITimerHandler* handler) override {
        // Removes each entry with this handler, so one registered twice is gone after a single
        // call.
        std::erase(timers, handler);
        return kResultOk;
    }
    std::vector<ITimerHandler*> timers;
};

// The host context: its name, and the Linux run loop for plug-ins that want a timer without
// an editor (Windows hosts offer no run loop: plug-ins set timers on the UI thread there).
#if defined(_WIN32)
constexpr bool kOffersRunLoop = false;
#else
constexpr bool kOffersRunLoop = true;
#endif

// The context handed to the component's and a separate controller's initialize, through which a
// plug-in learns the host's name and, where offered, finds the run loop.
class HostApplication final : public Static<IHostApplication> {
public:
    explicit HostApplication(RunLoop& loop) : loop_(loop) {}
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IHostApplication::iid)) {
            *obj = static_cast<IHostApplication*>(this);
            return kResultOk;
        }
        // This leads to a separate object: the run loop does not answer a query back for
        // IHostApplication.
        if (kOffersRunLoop && same_uid(iid, IRunLoop::iid)) {
            *obj = static_cast<IRunLoop*>(&loop_);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    tresult getName(String128 name) override {
        if (!name) return kInvalidArgument;
        widen("qor-vst3-host", name, 128);
        return kResultOk;
    }
    // Plug-ins use this to ask the host for objects such as messages. None are made here, and the
    // null pointer with kResultFalse says so.
    tresult createInstance(TUID, TUID, void** obj) override {
        if (obj) *obj = nullptr;
        return kResultFalse;
    }

private:
    RunLoop& loop_;
};

// The view's way back to the host: it asks for a new size here and, where offered, finds the run
// loop for its timers.
class Frame final : public Static<IPlugFrame> {
public:
    Frame(HandlerRecord& record, RunLoop& loop) : record_(record), loop_(loop) {}
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IPlugFrame::iid)) {
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        if (kOffersRunLoop && same_uid(iid, IRunLoop::iid)) {
            *obj = static_cast<IRunLoop*>(&loop_);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Accepts the wanted size as it is: notes width and height, then confirms to the view with
    // onSize. No window is resized here.
    tresult resizeView(IPlugView* view, ViewRect* r) override {
        if (!view || !r) return kInvalidArgument;
        {
            // The lock ends before onSize, since the view may call back into the handler or this
            // frame, which take the same mutex.
            std::lock_guard lock(record_.mutex);
            record_.resizes.push_back({r->right - r->left, r->bottom - r->top});
        }
        return view->onSize(r);
    }

private:
    HandlerRecord& record_;
    RunLoop& loop_;
};

// A byte string with one position shared by reading and writing. `pos_` never passes the end of
// `bytes_`: read and write stop there or extend it, and seek clamps to it. The subtraction in
// `read` depends on this.
class MemoryStream final : public Static<IBStream> {
public:
    // `max_per_read` caps a single read, so a caller can get fewer bytes than it asked for while
    // more remain.
    explicit MemoryStream(std::string bytes = {}, size_t max_per_read = 1 << 20)
        : bytes_(std::move(bytes)), max_per_read_(max_per_read) {}
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IBStream::iid)) {
            *obj = static_cast<IBStream*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    tresult read(void* buffer, int32 n, int32* got) override {
        if (!buffer || n < 0) return kInvalidArgument;
        // With 6 bytes left and a cap of 4, requests for 10 give 4, then 2, then 0 bytes. Each
        // returns kResultOk, so the end shows only in the count.
        const size_t take = std::min({size_t(n), bytes_.size() - pos_, max_per_read_});
        std::memcpy(buffer, bytes_.data() + pos_, take);
        pos_ += take;
        if (got) *got = int32(take);
        return kResultOk;
    }
    tresult write(void* buffer, int32 n, int32* wrote) override {
        if (!buffer || n < 0) return kInvalidArgument;
        // Grows only when the write passes the end; inside the stream bytes are overwritten in
        // place.
        if (bytes_.size() < pos_ + size_t(n)) bytes_.resize(pos_ + size_t(n));
        std::memcpy(bytes_.data() + pos_, buffer, size_t(n));
        pos_ += size_t(n);
        if (wrote) *wrote = n;
        return kResultOk;
    }
    tresult seek(int64 pos, int32 mode, int64* result) override {
        int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? int64(pos_) : int64(bytes_.size());
        // A target before the start is refused and leaves the position alone, while one past the
        // end is moved back to the end below. A later write therefore never leaves a gap.
        if (base + pos < 0) return kInvalidArgument;
        pos_ = size_t(std::min<int64>(base + pos, int64(bytes_.size())));
        if (result) *result = int64(pos_);
        return kResultOk;
    }
    tresult tell(int64* pos) override {
        if (!pos) return kInvalidArgument;
        *pos = int64(pos_);
        return kResultOk;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    size_t pos_ = 0;
    size_t max_per_read_;
};

// Asks an object for another of its interfaces: null for a null object or a refusal. The reference
// that a successful queryInterface adds passes to the caller.
template <class I>
I* query(FUnknown* object) {
    void* out = nullptr;
    if (!object || object->queryInterface(I::iid.bytes, &out) != kResultOk) return nullptr;
    return static_cast<I*>(out);
}

}  // namespace

// ---- Parameter changes ------------------------------------------------------------------------

class ParamQueue final : public Static<IParamValueQueue> {
public:
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IParamValueQueue::iid)) {
            *obj = static_cast<IParamValueQueue*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    ParamID getParameterId() override { return id; }
    int32 getPointCount() override { return int32(count); }
    tresult getPoint(int32 index, int32& offset, ParamValue& value) override {
        if (index < 0 || size_t(index) >= count) return kInvalidArgument;
        offset = points[size_t(index)].first;
        value = points[size_t(index)].second;
        return kResultOk;
    }
    // Points are kept in the order they are added and are not sorted by offset, so their time
    // order is up to whoever adds them.
    tresult addPoint(int32 offset, ParamValue value, int32& index) override {
        if (count >= points.size()) return kResultFalse;
        points[count] = {offset, value};
        index = int32(count++);
        return kResultOk;
    }
    ParamID id = 0;
    // A fixed array, so adding points during process allocates nothing. The 257th point is refused
    // with kResultFalse.
    std::array<std::pair<int32, double>, 256> points{};
    size_t count = 0;
};

// One queue for each changed parameter, of which the first `count` are in use. process_block fills
// one such list for the plug-in and gives it a second one to fill with its own changes.
class ParamChanges final : public Static<IParameterChanges> {
public:
    tresult queryInterface(const TUID iid, void** obj) override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IParameterChanges::iid)) {
            *obj = static_cast<IParameterChanges*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    int32 getParameterCount() override { return int32(count); }
    IParamValueQueue* getParameterData(int32 index) override {
        return index >= 0 && size_t(index) < count ? &queues[size_t(index)] : nullptr;
    }
    // Gives one queue per id: asking again for the same id returns the queue already there, with
    // its points. The 65th different id in a block gets null.
    IParamValueQueue* addParameterData(const ParamID& id, int32& index) override {
        for (size_t i = 0; i < count; ++i) {
            if (queues[i].id == id) {
                index = int32(i);
                return &queues[i];
            }
        }
        if (count >= queues.size()) return nullptr;
        queues[count].id = id;
        // Queues are reused and clear() only resets how many are in use, so the points of an
        // earlier block are dropped here.
        queues[count].count = 0;
        index = int32(count);
        return &queues[count++];
    }
    void clear() { count = 0; }
    std::array<ParamQueue, 64> queues{};
    size_t count = 0;
};

// The objects one plug-in instance calls back into. `run_loop` is declared first because
// `application` and `frame` keep references to it: members are built in this order and destroyed
// in reverse.
struct Vst3Plugin::HostObjects {
    RunLoop run_loop;
    HostApplication application;
    Handler handler;
    Frame frame;
    HostObjects(HandlerRecord& record, std::thread::id ui)
        : application(run_loop), handler(record, ui), frame(record, run_loop) {}
};

// ---- Module -----------------------------------------------------------------------------------

std::filesystem::path bundle_binary(const std::filesystem::path& bundle) {
#if defined(_WIN32)
    // "Foo.vst3" leads to Foo.vst3/Contents/x86_64-win/Foo.vst3; the native stem is wide text,
    // hence the wide suffix.
    return bundle / "Contents" / "x86_64-win" / (bundle.stem().native() + L".vst3");
#else
    // "Foo.vst3" leads to Foo.vst3/Contents/x86_64-linux/Foo.so.
    return bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
#endif
}

// The factory's code lives in the module, so it is released first, then the module's exit function
// runs, and only then is the binary unloaded. Each Vst3Plugin shares ownership of its module, so
// this cannot run while an instance still exists.
Vst3Module::~Vst3Module() {
    if (factory) factory->release();
    if (handle.native) {
#if defined(_WIN32)
        if (auto exit = reinterpret_cast<ExitDllProc>(host::find_symbol(handle, "ExitDll"))) exit();
#else
        if (auto exit = reinterpret_cast<ModuleExitProc>(host::find_symbol(handle, "ModuleExit"))) exit();
#endif
        host::unload_module(handle);
    }
}

std::string uid_hex(const Uid& uid) {
    // The text the standard's id type writes: on Windows the COM GUID's fields as numbers
    // (Data1, Data2 and Data3 are stored little-endian), elsewhere the bytes in order.
#if defined(_WIN32)
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
#else
    const int order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
#endif
    std::string out;
    char buf[3];
    for (int i : order) {
        // Where char is signed, a byte above 7F would widen to a negative int without the cast,
        // and %02X would then print more than two digits.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(uid.bytes[i]));
        out += buf;
    }
    return out;
}

// The module object exists from the start and is filled step by step, so an early return destroys
// it and thereby unloads a binary already loaded.
Result<std::shared_ptr<Vst3Module>> open_bundle(const std::filesystem::path& bundle) {
    auto m = std::make_shared<Vst3Module>();
    m->bundle = bundle;
    m->binary = bundle_binary(bundle);
    auto handle = host::load_module(m->binary);
    if (!handle) return host::fail(handle.error());
    m->handle = *handle;
    auto get_factory = reinterpret_cast<GetPluginFactoryProc>(host::find_symbol(m->handle, "GetPluginFactory"));
#if defined(_WIN32)
    auto entry = reinterpret_cast<InitDllProc>(host::find_symbol(m->handle, "InitDll"));
    if (!entry || !get_factory) return host::fail("the module lacks InitDll or GetPluginFactory");
    if (!entry()) return host::fail("InitDll refused");
#else
    // VST3 requires the entry function to run before the factory is asked for. Both symbols are
    // looked up first, so a module lacking either is never entered.
    auto entry = reinterpret_cast<ModuleEntryProc>(host::find_symbol(m->handle, "ModuleEntry"));
    if (!entry || !get_factory) return host::fail("the module lacks ModuleEntry or GetPluginFactory");
    if (!entry(m->handle.native)) return host::fail("ModuleEntry refused");
#endif
    m->factory = get_factory();
    if (!m->factory) return host::fail("GetPluginFactory gave no factory");
    // The newer factory interfaces are optional. Where one is missing its pointer is null and the
    // class fields read through it stay at their defaults.
    m->factory2 = query<IPluginFactory2>(m->factory);
    m->factory3 = query<IPluginFactory3>(m->factory);
    PFactoryInfo fi{};
    if (m->factory->getFactoryInfo(&fi) == kResultOk) {
        m->info = {text_of(fi.vendor, sizeof fi.vendor), text_of(fi.url, sizeof fi.url),
                   text_of(fi.email, sizeof fi.email), fi.flags};
    }
    for (int32 i = 0; i < m->factory->countClasses(); ++i) {
        ClassDescription c;
        PClassInfo ci{};
        // A class without info is skipped, so positions in `classes` can differ from the factory's
        // own indexes. create_plugin therefore goes by the class id.
        if (m->factory->getClassInfo(i, &ci) != kResultOk) continue;
        std::memcpy(c.cid.bytes, ci.cid, 16);
        c.category = text_of(ci.category, sizeof ci.category);
        c.name = text_of(ci.name, sizeof ci.name);
        c.cardinality = ci.cardinality;
        PClassInfo2 c2{};
        if (m->factory2 && m->factory2->getClassInfo2(i, &c2) == kResultOk) {
            c.sub_categories = text_of(c2.subCategories, sizeof c2.subCategories);
            c.vendor = text_of(c2.vendor, sizeof c2.vendor);
            c.version = text_of(c2.version, sizeof c2.version);
            c.sdk_version = text_of(c2.sdkVersion, sizeof c2.sdkVersion);
            c.class_flags = c2.classFlags;
        }
        PClassInfoW cw{};
        if (m->factory3 && m->factory3->getClassInfoUnicode(i, &cw) == kResultOk) {
            // These limits count char16_t units, not bytes, so sizeof would be twice too large
            // here.
            c.unicode_name = narrow(cw.name, 64);
            c.unicode_vendor = narrow(cw.vendor, 64);
            c.unicode_version = narrow(cw.version, 64);
        }
        m->classes.push_back(std::move(c));
    }
    return m;
}

namespace {

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Writes the module's description as JSON by hand, with keys in a fixed order. The factory info
// has no version, so the first class's one stands for the module, or an empty text when there are
// no classes.
std::string module_info_json(const Vst3Module& m) {
    const std::string name = m.bundle.filename().string();
    const std::string version = m.classes.empty() ? "" : m.classes[0].version;
    std::string out = "{\n";
    out += "  \"Name\": " + json_text(m.bundle.stem().string()) + ",\n";
    out += "  \"Version\": " + json_text(version) + ",\n";
    out += "  \"Factory Info\": {\n";
    out += "    \"Vendor\": " + json_text(m.info.vendor) + ",\n";
    out += "    \"URL\": " + json_text(m.info.url) + ",\n";
    out += "    \"E-Mail\": " + json_text(m.info.email) + ",\n";
    out += "    \"Flags\": {\n";
    out += std::string("      \"Unicode\": ") + ((m.info.flags & PFactoryInfo::kUnicode) ? "true" : "false") + ",\n";
    out += std::string("      \"Classes Discardable\": ") +
           ((m.info.flags & PFactoryInfo::kClassesDiscardable) ? "true" : "false") + ",\n";
    out += std::string("      \"Component Non Discardable\": ") +
           ((m.info.flags & PFactoryInfo::kComponentNonDiscardable) ? "true" : "false") + "\n";
    out += "    }\n  },\n";
    out += "  \"Compatibility\": [],\n";
    out += "  \"Classes\": [";
    for (size_t i = 0; i < m.classes.size(); ++i) {
        const ClassDescription& c = m.classes[i];
        out += i ? ",\n" : "\n";
        out += "    {\n";
        out += "      \"CID\": " + json_text(uid_hex(c.cid)) + ",\n";
        out += "      \"Category\": " + json_text(c.category) + ",\n";
        out += "      \"Name\": " + json_text(c.name) + ",\n";
        out += "      \"Vendor\": " + json_text(c.vendor) + ",\n";
        out += "      \"Version\": " + json_text(c.version) + ",\n";
        out += "      \"SDKVersion\": " + json_text(c.sdk_version) + ",\n";
        out += "      \"Sub Categories\": [";
        std::string sub = c.sub_categories;
        // Splits at the bars: "Fx|Dynamics" gives "Fx" and "Dynamics". `start` ends one past the
        // size, so the last part still gets its turn, and an empty text gives an empty list.
        for (size_t start = 0, k = 0; start <= sub.size(); ++k) {
            size_t bar = sub.find('|', start);
            if (bar == std::string::npos) bar = sub.size();
            if (bar > start) out += std::string(k ? ", " : "") + json_text(sub.substr(start, bar - start));
            start = bar + 1;
        }
        out += "],\n";
        out += "      \"Class Flags\": " + std::to_string(c.class_flags) + ",\n";
        out += "      \"Cardinality\": " + std::to_string(c.cardinality) + ",\n";
        out += "      \"Snapshots\": []\n";
        out += "    }";
    }
    out += "\n  ]\n}\n";
    (void)name;
    return out;
}

// ---- Plug-in ----------------------------------------------------------------------------------

Vst3Plugin::Vst3Plugin() = default;

// Closes the editor while its controller still exists, and stops processing before the component
// is terminated. Each pointer is checked because create_plugin also drops half-built plug-ins this
// way. The host objects and the module reference are members, destroyed after this body, so the
// plug-in can still call back during these steps.
Vst3Plugin::~Vst3Plugin() {
    close_editor(*this);
    stop(*this);
    if (controller) {
        controller->setComponentHandler(nullptr);
        // When the component is its own controller, its terminate call comes once, further down.
        if (separate_controller) controller->terminate();
        controller->release();
    }
    if (processor) processor->release();
    if (component) {
        component->terminate();
        component->release();
    }
}

// `index` counts in `module->classes`. The result owns everything made so far, so each early
// return also cleans up through the destructor.
Result<std::unique_ptr<Vst3Plugin>> create_plugin(std::shared_ptr<Vst3Module> module, int32_t index) {
    if (index < 0 || size_t(index) >= module->classes.size()) return host::fail("no such class");
    auto p = std::make_unique<Vst3Plugin>();
    p->module = module;
    // The creating thread counts as the UI thread from here on; the handler compares each edit's
    // thread with it.
    p->ui_thread = std::this_thread::get_id();
    // Made before the component, which receives a pointer to `application` in initialize.
    p->objects = std::make_unique<Vst3Plugin::HostObjects>(p->record, p->ui_thread);
    p->in_changes = std::make_unique<ParamChanges>();
    p->out_changes = std::make_unique<ParamChanges>();
    void* obj = nullptr;
    if (module->factory->createInstance(module->classes[size_t(index)].cid.bytes, IComponent::iid.bytes, &obj) !=
            kResultOk ||
        !obj)
        return host::fail("createInstance refused the component");
    p->component = static_cast<IComponent*>(obj);
    if (p->component->initialize(&p->objects->application) != kResultOk) return host::fail("initialize failed");
    p->processor = query<IAudioProcessor>(p->component);
    if (!p->processor) return host::fail("the component has no audio processor");
    // A plug-in built as one object answers for its controller here. Otherwise the component names
    // a controller class, which the factory then creates and which needs an initialize and
    // terminate of its own.
    p->controller = query<IEditController>(p->component);
    if (!p->controller) {
        TUID cid{};
        if (p->component->getControllerClassId(cid) != kResultTrue) return host::fail("no controller");
        if (module->factory->createInstance(cid, IEditController::iid.bytes, &obj) != kResultOk || !obj)
            return host::fail("the controller class cannot be created");
        p->controller = static_cast<IEditController*>(obj);
        p->separate_controller = true;
        if (p->controller->initialize(&p->objects->application) != kResultOk)
            return host::fail("controller initialize failed");
    }
    p->controller->setComponentHandler(&p->objects->handler);
    // Copied once at creation. find_param searches this copy, so it does not notice a parameter
    // list that the plug-in changes later.
    for (int32 i = 0; i < p->controller->getParameterCount(); ++i) {
        ParameterInfo info{};
        if (p->controller->getParameterInfo(i, info) == kResultOk) p->params.push_back(info);
    }
    return p;
}

// Follows the order VST3 prescribes: arrangements, bus activation and setupProcessing while
// inactive, then setActive, then setProcessing. A plug-in already started must be stopped first to
// take a new setup.
Status start(Vst3Plugin& p, const Setup& setup) {
    if (p.active) return host::fail("already started");
    const int32 inputs = p.component->getBusCount(kAudio, kInput);
    const int32 outputs = p.component->getBusCount(kAudio, kOutput);
    if (inputs < 1 || outputs < 1) return host::fail("no audio buses");
    // Stereo is asked for on each bus, and a plug-in that does not accept this is not started.
    std::vector<SpeakerArrangement> in(size_t(inputs), kArrStereo), out(size_t(outputs), kArrStereo);
    if (p.processor->setBusArrangements(in.data(), inputs, out.data(), outputs) != kResultTrue)
        return host::fail("stereo arrangement refused");
    p.component->activateBus(kAudio, kInput, 0, 1);
    p.component->activateBus(kAudio, kOutput, 0, 1);
    // The second input bus is treated as the sidechain, and is switched off explicitly when the
    // setup has none.
    if (inputs > 1) p.component->activateBus(kAudio, kInput, 1, setup.sidechain ? 1 : 0);
    ProcessSetup ps{setup.offline ? kOffline : kRealtime, kSample32, setup.max_block, setup.rate};
    if (p.processor->setupProcessing(ps) != kResultOk) return host::fail("setupProcessing refused");
    if (p.component->setActive(1) != kResultOk) return host::fail("setActive refused");
    // Set as soon as setActive succeeds, so stop() knows there is something to undo.
    p.active = true;
    p.setup = setup;
    p.scratch.assign(size_t(setup.max_block) * 2, 0.f);
    // The result is not checked, since plug-ins may answer kNotImplemented here and still process.
    p.processor->setProcessing(1);
    p.processing = true;
    return host::done();
}

// Undoes start in reverse order. The flags make a second call do nothing, so both a caller and the
// destructor may use it.
void stop(Vst3Plugin& p) {
    if (p.processing) p.processor->setProcessing(0);
    p.processing = false;
    if (p.active) p.component->setActive(0);
    p.active = false;
}

// Runs one block through the plug-in. `audio.frames` must not exceed the setup's max_block, which
// is not checked here, and each channel pointer must reach that many samples.
Status process_block(Vst3Plugin& p, const BlockAudio& audio, const std::vector<Point>& points) {
    if (!p.active) return host::fail("not started");
    // Without these, the last block's changes would be sent, and its output points reported, a
    // second time.
    p.in_changes->clear();
    p.out_changes->clear();
    for (const Point& pt : points) {
        int32 index = 0;
        IParamValueQueue* q = p.in_changes->addParameterData(pt.id, index);
        // `index` receives first the queue's and then the point's position; neither is used. A
        // point is dropped when the 64 queues or the queue's 256 places are taken.
        if (q) q->addPoint(pt.offset, pt.normalized, index);
    }
    // VST3's bus buffers have no const form for inputs. The casts only satisfy the type and count
    // on the plug-in not writing to its inputs.
    float* in_channels[2] = {const_cast<float*>(audio.input[0]), const_cast<float*>(audio.input[1])};
    float* sc_channels[2] = {const_cast<float*>(audio.sidechain[0]), const_cast<float*>(audio.sidechain[1])};
    float* out_channels[2] = {audio.output[0], audio.output[1]};
    AudioBusBuffers inputs[2]{};
    inputs[0].numChannels = 2;
    inputs[0].channelBuffers32 = in_channels;
    inputs[1].numChannels = 2;
    inputs[1].channelBuffers32 = sc_channels;
    AudioBusBuffers outputs[1]{};
    outputs[0].numChannels = 2;
    outputs[0].channelBuffers32 = out_channels;
    ProcessData d{};
    d.processMode = p.setup.offline ? kOffline : kRealtime;
    d.symbolicSampleSize = kSample32;
    d.numSamples = audio.frames;
    // The plug-in's own bus count decides whether the sidechain entry is seen: with one input bus
    // only inputs[0] counts.
    d.numInputs = p.component->getBusCount(kAudio, kInput);
    d.numOutputs = 1;
    d.inputs = inputs;
    d.outputs = outputs;
    d.inputParameterChanges = p.in_changes.get();
    d.outputParameterChanges = p.out_changes.get();
    const tresult r = p.processor->process(d);
    // Replaced on each call, so `output_points` holds the last block's changes only. They are
    // copied before the result is checked and are there after a failed process too.
    p.output_points.clear();
    for (size_t q = 0; q < p.out_changes->count; ++q) {
        const ParamQueue& queue = p.out_changes->queues[q];
        for (size_t i = 0; i < queue.count; ++i)
            p.output_points.push_back({queue.id, queue.points[i].first, queue.points[i].second});
    }
    if (r != kResultOk) return host::fail("process failed with " + std::to_string(r));
    return host::done();
}

// One turn of the host's UI work: registered timers first, then the system's window messages. To
// be called again and again on the UI thread.
void run_loop_turn(Vst3Plugin& p) {
    // A copy, because a handler may register or unregister timers from inside onTimer, which would
    // upset a walk over the live list.
    const std::vector<ITimerHandler*> timers = p.objects->run_loop.timers;
    for (ITimerHandler* t : timers) t->onTimer();
    dispatch_ui_messages();
}

// ---- Parameters and state ---------------------------------------------------------------------

const ParameterInfo* find_param(const Vst3Plugin& p, ParamID id) {
    for (const ParameterInfo& info : p.params)
        if (info.id == id) return &info;
    return nullptr;
}

// 128 is the length of VST3's String128, so a title that fills its field still ends there.
std::string title_of(const ParameterInfo& info) { return narrow(info.title, 128); }
std::string units_of(const ParameterInfo& info) { return narrow(info.units, 128); }

// Asks the controller for the text it shows for a normalized value.
Result<std::string> value_text(Vst3Plugin& p, ParamID id, double normalized) {
    String128 text{};
    if (p.controller->getParamStringByValue(id, normalized, text) != kResultOk) return host::fail("no text");
    return narrow(text, 128);
}

// The way back from value_text. Text beyond 127 units is cut by widen, and it is the controller
// that decides whether a text is valid.
Result<double> text_value(Vst3Plugin& p, ParamID id, const std::string& text) {
    String128 wide{};
    widen(text, wide, 128);
    double v = 0;
    if (p.controller->getParamValueByString(id, wide, v) != kResultOk) return host::fail("text refused: " + text);
    return v;
}

// Takes the component's state only. set_state hands these same bytes to both component and
// controller.
Result<std::string> get_state(Vst3Plugin& p) {
    MemoryStream s;
    if (p.component->getState(&s) != kResultOk) return host::fail("getState failed");
    return s.bytes();
}

Status set_state(Vst3Plugin& p, const std::string& bytes, RestoreOrder order, size_t max_per_read) {
    // Each reader gets a stream of its own, since with a shared one the second would start where
    // the first stopped.
    MemoryStream a(bytes, max_per_read), b(bytes, max_per_read);
    tresult r1, r2;
    // `order` lets a caller choose who hears of the state first. Both calls are made in either
    // case, even if the first fails; the component's refusal is then the one reported.
    if (order == RestoreOrder::component_first) {
        r1 = p.component->setState(&a);
        r2 = p.controller->setComponentState(&b);
    } else {
        r2 = p.controller->setComponentState(&b);
        r1 = p.component->setState(&a);
    }
    if (r1 != kResultOk) return host::fail("setState refused");
    if (r2 != kResultOk) return host::fail("setComponentState refused");
    return host::done();
}

// ---- Editor -----------------------------------------------------------------------------------

Result<std::array<int32_t, 2>> open_editor(Vst3Plugin& p, uintptr_t parent_window) {
#if defined(_WIN32)
    const char* const platform_type = kPlatformTypeHWND;
#else
    const char* const platform_type = kPlatformTypeX11EmbedWindowID;
#endif
    if (p.view) return host::fail("editor already open");
    // The view comes with a reference that belongs to the host and is given back in close_editor.
    p.view = p.controller->createView(kViewTypeEditor);
    if (!p.view) return host::fail("createView gave no view");
    if (p.view->isPlatformTypeSupported(platform_type) != kResultTrue) {
        // Here and in the failures below, closing resets `p.view` to null, so a later open_editor
        // is not refused as already open.
        close_editor(p);
        return host::fail(std::string(platform_type) + " embedding not supported");
    }
    // Given before attached, because a view may ask for a size or look for the run loop while it
    // is being attached.
    p.view->setFrame(&p.objects->frame);
    ViewRect r{};
    if (p.view->getSize(&r) != kResultOk) {
        close_editor(p);
        return host::fail("getSize failed");
    }
    if (p.view->attached(reinterpret_cast<void*>(parent_window), platform_type) != kResultOk) {
        close_editor(p);
        return host::fail("attached failed");
    }
    // Width and height as the view gave them before attaching; sizes it asks for through the frame
    // go to the record.
    return std::array<int32_t, 2>{r.right - r.left, r.bottom - r.top};
}

// Does nothing without a view, so the destructor can call it in any state. removed() comes before
// the frame is taken away, so the view can still reach the run loop to unregister its timers.
void close_editor(Vst3Plugin& p) {
    if (!p.view) return;
    p.view->removed();
    p.view->setFrame(nullptr);
    p.view->release();
    p.view = nullptr;
}

}  // namespace qor::vst3host
