/*
 * Loads a CLAP module, makes one of its plug-ins and drives it as a small host would: parameters,
 * audio blocks and state. Control runs from open_clap_module through create_plugin, activate,
 * start_processing and process_block, and destroy_plugin undoes the steps in reverse. LoadedPlugin
 * is the shared state: the host struct handed to the plug-in points back to it, so callbacks find
 * their counters and log there, and its flags active and processing decide which calls are
 * allowed. Failures come back as a text in the result.
 */
#include "tools/host/clap_host.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "framework/clap/ext/thread_check.h"

namespace qor::host {

namespace {

// ---- Host callbacks --------------------------------------------------------------------

// The plug-in whose audio-thread call is running on this thread, if any.
thread_local const LoadedPlugin* audio_call_of_this_thread = nullptr;

// Marks the current thread as the audio thread of `p` for the lifetime of the scope.
struct AudioThreadScope {
    // The outer scope's plug-in, put back at the end, so a nested call leaves the outer one still
    // marked.
    const LoadedPlugin* previous;
    explicit AudioThreadScope(const LoadedPlugin& p) : previous(audio_call_of_this_thread) {
        audio_call_of_this_thread = &p;
    }
    ~AudioThreadScope() { audio_call_of_this_thread = previous; }
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

// create_plugin sets host_data before the factory sees the host, so a callback made during
// creation finds its owner too.
LoadedPlugin& owner(const clap_host_t* host) { return *static_cast<LoadedPlugin*>(host->host_data); }

void CLAP_ABI params_rescan(const clap_host_t* host, clap_param_rescan_flags flags) noexcept {
    owner(host).requests.params_rescan++;
    // Flags of several requests gather by OR; the counter alone would not tell what changed.
    owner(host).requests.params_rescan_flags |= flags;
}
void CLAP_ABI params_clear(const clap_host_t* host, clap_id, clap_param_clear_flags) noexcept {
    owner(host).requests.params_clear++;
}
void CLAP_ABI params_request_flush(const clap_host_t* host) noexcept { owner(host).requests.flush++; }
const clap_host_params_t host_params{params_rescan, params_clear, params_request_flush};

void CLAP_ABI log_message(const clap_host_t* host, clap_log_severity severity, const char* msg) noexcept {
    HostRequests& r = owner(host).requests;
    // A plug-in may log from any thread, and log_messages copies the list under the same lock.
    std::lock_guard lock(r.log_mutex);
    r.log.push_back(LogMessage{severity, msg ? msg : ""});
}
const clap_host_log_t host_log{log_message};

bool CLAP_ABI is_main_thread(const clap_host_t* host) noexcept {
    return std::this_thread::get_id() == owner(host).main_thread;
}
// A question about the calling thread, not about a fixed one: true only inside an AudioThreadScope
// for this very plug-in. When a block is processed on the creating thread, is_main_thread answers
// true at the same time.
bool CLAP_ABI is_audio_thread(const clap_host_t* host) noexcept { return audio_call_of_this_thread == &owner(host); }
const clap_host_thread_check_t host_thread_check{is_main_thread, is_audio_thread};

void CLAP_ABI latency_changed(const clap_host_t* host) noexcept { owner(host).requests.latency_changed++; }
const clap_host_latency_t host_latency{latency_changed};

void CLAP_ABI state_mark_dirty(const clap_host_t* host) noexcept { owner(host).requests.state_dirty++; }
const clap_host_state_t host_state{state_mark_dirty};

void CLAP_ABI tail_changed(const clap_host_t* host) noexcept { owner(host).requests.tail_changed++; }
const clap_host_tail_t host_tail{tail_changed};

bool CLAP_ABI audio_ports_flag_supported(const clap_host_t*, uint32_t) noexcept { return true; }
// Counted only; the port lists stay as create_plugin read them.
void CLAP_ABI audio_ports_rescan(const clap_host_t* host, uint32_t) noexcept { owner(host).requests.audio_ports_rescan++; }
const clap_host_audio_ports_t host_audio_ports{audio_ports_flag_supported, audio_ports_rescan};

// Ids not listed here get null, CLAP's way of saying that the host lacks an extension.
const void* CLAP_ABI host_get_extension(const clap_host_t*, const char* id) noexcept {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &host_params;
    if (!std::strcmp(id, CLAP_EXT_LOG)) return &host_log;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &host_thread_check;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &host_latency;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &host_state;
    if (!std::strcmp(id, CLAP_EXT_TAIL)) return &host_tail;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &host_audio_ports;
    return nullptr;
}
void CLAP_ABI host_request_restart(const clap_host_t* host) noexcept { owner(host).requests.restart++; }
void CLAP_ABI host_request_process(const clap_host_t* host) noexcept { owner(host).requests.process++; }
void CLAP_ABI host_request_callback(const clap_host_t* host) noexcept { owner(host).requests.callback++; }

bool CLAP_ABI output_try_push(const clap_output_events_t* list, const clap_event_header_t* event) noexcept {
    // Called by the plug-in while it processes or flushes; ctx is the LoadedPlugin's
    // output_events. False tells the plug-in that the event was not taken.
    return event && push_event(*static_cast<EventList*>(list->ctx), *event);
}

// ---- State streams ---------------------------------------------------------------------

struct WriteStream {
    std::string* bytes;
    // Caps one call so that a plug-in meets short writes: with a cap of 4, ten bytes need three
    // calls of 4, 4 and 2. It must be at least 1, since 0 would never move forward.
    std::size_t max_per_call;
};

int64_t CLAP_ABI stream_write(const clap_ostream_t* stream, const void* buffer, uint64_t size) noexcept {
    auto& s = *static_cast<WriteStream*>(stream->ctx);
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, s.max_per_call));
    s.bytes->append(static_cast<const char*>(buffer), n);
    return static_cast<int64_t>(n);
}

struct ReadStream {
    std::string_view bytes;
    std::size_t position;
    std::size_t max_per_call;
};

int64_t CLAP_ABI stream_read(const clap_istream_t* stream, void* buffer, uint64_t size) noexcept {
    auto& s = *static_cast<ReadStream*>(stream->ctx);
    // The smallest of what the plug-in asks for, the cap and what is left. Once the bytes are used
    // up that is 0, which the plug-in reads as the end of the stream. The inner min bounds the
    // 64-bit size before the cast.
    std::size_t n = std::min({static_cast<std::size_t>(std::min<uint64_t>(size, unlimited)), s.max_per_call,
                              s.bytes.size() - s.position});
    std::memcpy(buffer, s.bytes.data() + s.position, n);
    s.position += n;
    return static_cast<int64_t>(n);
}

// ---- Helpers ---------------------------------------------------------------------------

std::string text_or_empty(const char* text) { return text ? text : ""; }

PluginDescription describe(const clap_plugin_descriptor_t& d) {
    PluginDescription out;
    out.clap_version = d.clap_version;
    out.id = text_or_empty(d.id);
    out.name = text_or_empty(d.name);
    out.vendor = text_or_empty(d.vendor);
    out.url = text_or_empty(d.url);
    out.version = text_or_empty(d.version);
    out.description = text_or_empty(d.description);
    // The feature list ends with a null pointer and may itself be null.
    for (const char* const* f = d.features; f && *f; ++f) out.features.emplace_back(*f);
    return out;
}

std::string version_text(clap_version_t v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
}

template <class Extension>
const Extension* extension(const clap_plugin_t* plugin, const char* id) {
    return static_cast<const Extension*>(plugin->get_extension(plugin, id));
}

std::vector<PortInfo> read_ports(const LoadedPlugin& p, bool is_input) {
    std::vector<PortInfo> ports;
    if (!p.audio_ports) return ports;
    uint32_t count = p.audio_ports->count(p.plugin, is_input);
    for (uint32_t i = 0; i < count; ++i) {
        clap_audio_port_info_t info{};
        if (!p.audio_ports->get(p.plugin, i, is_input, &info)) continue;
        // The plug-in filled a fixed array; the last byte is set to 0 so that reading it as a
        // string stops inside the array.
        info.name[CLAP_NAME_SIZE - 1] = 0;
        ports.push_back(PortInfo{info.id, info.name, info.flags, info.channel_count,
                                 text_or_empty(info.port_type), info.in_place_pair});
    }
    return ports;
}

std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Resets each buffer, so latency and constant mask are 0, and points it at the channel pointers.
// The result holds while the channel vectors keep their storage; activate rebuilds them.
void point_buffers(std::vector<clap_audio_buffer_t>& buffers, std::vector<std::vector<float*>>& channels) {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        buffers[i] = clap_audio_buffer_t{};
        buffers[i].data32 = channels[i].data();
        buffers[i].channel_count = static_cast<uint32_t>(channels[i].size());
    }
}

}  // namespace

// ---- Module ----------------------------------------------------------------------------

ClapModule::~ClapModule() {
    // entry is set only after a successful init, so deinit follows only a completed one. The
    // library must still be loaded at this point, hence the unload comes last.
    if (entry) entry->deinit();
    unload_module(handle);
}

Result<std::shared_ptr<ClapModule>> open_clap_module(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form turns a failing lookup into "no such file" instead of an exception.
    if (!std::filesystem::exists(path, ec)) return fail("no such file: " + path.string());
    auto loaded = load_module(path);
    if (!loaded) return fail("cannot load " + path.string() + ": " + loaded.error());

    auto module = std::make_shared<ClapModule>();
    module->path = path;
    // From here on the module owns the handle, so each failure below unloads the library through
    // the destructor.
    module->handle = *loaded;
    auto* entry = static_cast<const clap_plugin_entry_t*>(find_symbol(module->handle, "clap_entry"));
    if (!entry) return fail(path.string() + " exports no clap_entry");
    // Checked before a function of the entry is called, as another major version could lay the
    // struct out differently.
    if (!clap_version_is_compatible(entry->clap_version))
        return fail(path.string() + " speaks CLAP " + version_text(entry->clap_version) + ", not 1.x");
    if (!entry->init || !entry->deinit || !entry->get_factory) return fail("clap_entry of " + path.string() + " is incomplete");
    if (!entry->init(path.string().c_str())) return fail("clap_entry init failed for " + path.string());
    // Only now may the destructor call deinit; the failures below need it to.
    module->entry = entry;

    module->factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!module->factory) return fail(path.string() + " has no clap.plugin-factory");
    uint32_t count = module->factory->get_plugin_count(module->factory);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor_t* d = module->factory->get_plugin_descriptor(module->factory, i);
        if (d) module->plugins.push_back(describe(*d));
    }
    if (module->plugins.empty()) return fail(path.string() + " lists no plug-ins");
    return module;
}

// ---- Plug-in instance ------------------------------------------------------------------

LoadedPlugin::~LoadedPlugin() { destroy_plugin(*this); }

Result<std::unique_ptr<LoadedPlugin>> create_plugin(std::shared_ptr<ClapModule> module, std::string_view plugin_id) {
    if (!module || !module->factory) return fail("no module");
    const PluginDescription* chosen = nullptr;
    // An empty id takes the first plug-in of the module; otherwise the first match counts.
    for (const auto& d : module->plugins)
        if (plugin_id.empty() || d.id == plugin_id) {
            chosen = &d;
            break;
        }
    if (!chosen) return fail("the module has no plug-in \"" + std::string(plugin_id) + "\"");

    // Created on the heap because the plug-in is given the address of p->host, which must not move
    // for as long as the plug-in lives.
    auto p = std::make_unique<LoadedPlugin>();
    // The instance holds a share of the module, so the library stays loaded until the plug-in is
    // destroyed.
    p->module = std::move(module);
    p->description = *chosen;
    // The creating thread counts as the main thread from now on, set before the plug-in can ask.
    p->main_thread = std::this_thread::get_id();
    p->host.clap_version = CLAP_VERSION_INIT;
    p->host.host_data = p.get();
    p->host.name = "qor-clap-host";
    p->host.vendor = "QOR Plugin";
    p->host.url = "";
    p->host.version = "1.0";
    p->host.get_extension = host_get_extension;
    p->host.request_restart = host_request_restart;
    p->host.request_process = host_request_process;
    p->host.request_callback = host_request_callback;

    const clap_plugin_factory_t* factory = p->module->factory;
    p->plugin = factory->create_plugin(factory, &p->host, p->description.id.c_str());
    if (!p->plugin) return fail("the factory did not create " + p->description.id);
    if (!p->plugin->init(p->plugin)) {
        p->plugin->destroy(p->plugin);
        // Cleared so that the LoadedPlugin destructor does not destroy it a second time.
        p->plugin = nullptr;
        return fail("init failed for " + p->description.id);
    }

    // Extensions are asked for after init, as CLAP requires. Absent ones are null, and the
    // functions below test for that.
    p->params = extension<clap_plugin_params_t>(p->plugin, CLAP_EXT_PARAMS);
    p->state = extension<clap_plugin_state_t>(p->plugin, CLAP_EXT_STATE);
    p->latency = extension<clap_plugin_latency_t>(p->plugin, CLAP_EXT_LATENCY);
    p->tail = extension<clap_plugin_tail_t>(p->plugin, CLAP_EXT_TAIL);
    p->render = extension<clap_plugin_render_t>(p->plugin, CLAP_EXT_RENDER);
    p->audio_ports = extension<clap_plugin_audio_ports_t>(p->plugin, CLAP_EXT_AUDIO_PORTS);

    // On failure p goes out of scope, and its destructor destroys the plug-in.
    if (auto listed = refresh_params(*p); !listed) return fail(listed.error());
    p->input_ports = read_ports(*p, true);
    p->output_ports = read_ports(*p, false);
    return p;
}

Result<std::unique_ptr<LoadedPlugin>> load_plugin(const std::filesystem::path& path, std::string_view plugin_id) {
    auto module = open_clap_module(path);
    if (!module) return fail(module.error());
    return create_plugin(std::move(*module), plugin_id);
}

void destroy_plugin(LoadedPlugin& p) {
    // Makes a second call do nothing: the destructor runs this again after an explicit
    // destroy_plugin.
    if (!p.plugin) return;
    stop_processing(p);
    deactivate(p);
    p.plugin->destroy(p.plugin);
    p.plugin = nullptr;
}

// ---- Parameters ------------------------------------------------------------------------

const ParamInfo* find_param(const LoadedPlugin& p, std::string_view string_id) {
    // The plug-in's numeric ids are taken to be param_hash of the string ids, so no text is
    // compared.
    return find_param_by_id(p, param_hash(string_id));
}

const ParamInfo* find_param_by_id(const LoadedPlugin& p, clap_id id) {
    for (const auto& info : p.param_list)
        if (info.id == id) return &info;
    return nullptr;
}

const ParamInfo* find_param_by_name(const LoadedPlugin& p, std::string_view name) {
    for (const auto& info : p.param_list)
        if (info.name == name) return &info;
    return nullptr;
}

Status refresh_params(LoadedPlugin& p) {
    // Pointers from the find_param functions die here. When get_info fails halfway, the list keeps
    // the entries read before it.
    p.param_list.clear();
    if (!p.params) return done();
    uint32_t count = p.params->count(p.plugin);
    for (uint32_t i = 0; i < count; ++i) {
        clap_param_info_t info{};
        if (!p.params->get_info(p.plugin, i, &info)) return fail("params.get_info failed for index " + std::to_string(i));
        info.name[CLAP_NAME_SIZE - 1] = 0;
        info.module[CLAP_PATH_SIZE - 1] = 0;
        p.param_list.push_back(ParamInfo{info.id, info.flags, info.cookie, info.name, info.module, info.min_value,
                                         info.max_value, info.default_value});
    }
    return done();
}

Result<double> get_param_value(const LoadedPlugin& p, clap_id id) {
    double value = 0;
    if (!p.params || !p.params->get_value(p.plugin, id, &value))
        return fail("no value for parameter " + std::to_string(id));
    return value;
}

Result<std::string> value_to_text(const LoadedPlugin& p, clap_id id, double plain_value) {
    char text[CLAP_NAME_SIZE] = {};
    if (!p.params || !p.params->value_to_text(p.plugin, id, plain_value, text, sizeof text))
        return fail("no text for value " + number_text(plain_value) + " of parameter " + std::to_string(id));
    // Ends the text even if the plug-in filled the whole buffer.
    text[sizeof text - 1] = 0;
    return std::string(text);
}

Result<double> text_to_value(const LoadedPlugin& p, clap_id id, std::string_view text) {
    double value = 0;
    // A string_view need not end in a zero, which the plug-in's C string must.
    std::string terminated(text);
    if (!p.params || !p.params->text_to_value(p.plugin, id, terminated.c_str(), &value))
        return fail("the plug-in refuses the text \"" + terminated + "\"");
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be a finite number: "-6" passes, while "6.0 dB" stops early, "+6" is
    // refused by from_chars and "inf" by isfinite.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

Result<ParamValue> resolve_param_setting(const LoadedPlugin& p, std::string_view string_id, std::string_view value_text) {
    std::string name(string_id);
    const ParamInfo* info = find_param(p, string_id);
    if (!info) return fail("unknown parameter \"" + name + "\"");
    // Plain numbers are checked against the range here and sent as they are; other text is left to
    // the plug-in. With a range of -24 ... 24, "99" fails and "6 dB" goes to text_to_value.
    if (auto number = parse_number(value_text)) {
        if (*number < info->min_value || *number > info->max_value)
            return fail(std::string(value_text) + " lies outside " + name + "'s range " + number_text(info->min_value) +
                        " ... " + number_text(info->max_value));
        return ParamValue{info->id, *number};
    }
    auto value = text_to_value(p, info->id, value_text);
    if (!value) return fail(value.error() + " for \"" + name + "\"");
    return ParamValue{info->id, *value};
}

Status flush_params(LoadedPlugin& p, const EventList& in) {
    if (!p.params) return fail("the plug-in has no clap.params");
    // CLAP does not allow flush and process at the same time; during processing, events travel
    // with the block.
    if (p.processing) return fail("params.flush while processing; send events with process_block");
    // output_events holds only what the latest flush or block sent, so read it before the next.
    clear_events(p.output_events);
    clap_input_events_t input = input_events_of(in);
    clap_output_events_t output{&p.output_events, output_try_push};
    if (p.active) {
        // An active plug-in expects flush on its audio thread.
        AudioThreadScope scope(p);
        p.params->flush(p.plugin, &input, &output);
    } else {
        p.params->flush(p.plugin, &input, &output);
    }
    return done();
}

Status set_param_value(LoadedPlugin& p, clap_id id, double plain_value) {
    EventList events;
    push_param_value(events, id, plain_value, 0);
    return flush_params(p, events);
}

Status set_param_text(LoadedPlugin& p, std::string_view string_id, std::string_view value_text) {
    auto setting = resolve_param_setting(p, string_id, value_text);
    if (!setting) return fail(setting.error());
    return set_param_value(p, setting->id, setting->value);
}

// ---- Lifecycle and processing ----------------------------------------------------------

Status set_render_mode(LoadedPlugin& p, RenderMode mode) {
    if (!p.render) return fail("the plug-in has no clap.render");
    clap_plugin_render_mode m = mode == RenderMode::offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME;
    if (!p.render->set(p.plugin, m)) return fail("the plug-in refuses the render mode");
    return done();
}

Status activate(LoadedPlugin& p, double sample_rate, uint32_t min_frames, uint32_t max_frames) {
    if (p.active) return fail("already active");
    if (sample_rate <= 0 || min_frames < 1 || min_frames > max_frames) return fail("bad activation limits");

    // One buffer of zeros serves the input channels without a source, as the plug-in only reads
    // inputs.
    p.silence.assign(max_frames, 0.f);
    std::size_t extra_outputs = 0;
    // Sized here and not in process_block, so that the audio path only fills pointers in.
    p.input_channels.assign(p.input_ports.size(), {});
    p.output_channels.assign(p.output_ports.size(), {});
    for (std::size_t i = 0; i < p.input_ports.size(); ++i) p.input_channels[i].assign(p.input_ports[i].channel_count, nullptr);
    for (std::size_t i = 0; i < p.output_ports.size(); ++i) {
        uint32_t channels = p.output_ports[i].channel_count;
        p.output_channels[i].assign(channels, nullptr);
        // On the first port only channels past two count, on later ports each one does. A
        // 4-channel first port and a stereo second one give 2 + 2 = 4, and scratch then holds 4 x
        // max_frames samples.
        extra_outputs += i == 0 ? (channels > 2 ? channels - 2 : 0) : channels;
    }
    p.scratch.assign(extra_outputs * max_frames, 0.f);
    p.input_buffers.resize(p.input_ports.size());
    p.output_buffers.resize(p.output_ports.size());
    // Room ahead for 4096 value events, so that pushing them during a block need not allocate.
    reserve_events(p.output_events, 4096, 4096 * sizeof(clap_event_param_value_t));

    if (!p.plugin->activate(p.plugin, sample_rate, min_frames, max_frames)) return fail("the plug-in refuses to activate");
    // Set only after the plug-in agreed, so that a refusal leaves it inactive and activate may be
    // tried again.
    p.active = true;
    p.sample_rate = sample_rate;
    p.min_frames = min_frames;
    p.max_frames = max_frames;
    p.steady_time = 0;
    return done();
}

void deactivate(LoadedPlugin& p) {
    if (!p.active) return;
    // CLAP wants processing stopped before deactivation; stop_processing does nothing when it
    // already is.
    stop_processing(p);
    p.plugin->deactivate(p.plugin);
    p.active = false;
}

Status start_processing(LoadedPlugin& p) {
    if (!p.active) return fail("start_processing before activate");
    // A second start succeeds without another call to the plug-in.
    if (p.processing) return done();
    AudioThreadScope scope(p);
    if (!p.plugin->start_processing(p.plugin)) return fail("the plug-in refuses to start processing");
    p.processing = true;
    return done();
}

void stop_processing(LoadedPlugin& p) {
    if (!p.processing) return;
    AudioThreadScope scope(p);
    p.plugin->stop_processing(p.plugin);
    p.processing = false;
}

void reset(LoadedPlugin& p) {
    if (!p.active) return;
    AudioThreadScope scope(p);
    p.plugin->reset(p.plugin);
}

Result<clap_process_status> process_block(LoadedPlugin& p, const AudioBlock& audio, const EventList& in_events) {
    if (!p.processing) return fail("process_block before start_processing");
    // The plug-in was promised these limits in activate and may have sized its buffers by them.
    if (audio.frames < p.min_frames || audio.frames > p.max_frames)
        return fail("block of " + std::to_string(audio.frames) + " frames outside the activation's " +
                    std::to_string(p.min_frames) + " ... " + std::to_string(p.max_frames));
    if (audio.sidechain_channels > 0 && p.input_ports.size() < 2) return fail("the plug-in has no sidechain input");

    float* silence = p.silence.data();
    float* scratch = p.scratch.data();
    for (std::size_t port = 0; port < p.input_channels.size(); ++port) {
        auto& channels = p.input_channels[port];
        uint64_t silent = 0;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const float* source = nullptr;
            if (port == 0 && c < 2) source = audio.input[c];
            // A sidechain with fewer channels than the port repeats its last one: a mono key feeds
            // both sides of a stereo port.
            if (port == 1 && audio.sidechain_channels > 0) source = audio.sidechain[std::min<std::size_t>(c, audio.sidechain_channels - 1)];
            // The plug-in reads inputs only; CLAP's buffer type has no const.
            channels[c] = source ? const_cast<float*>(source) : silence;
            // One bit for each silent channel, so a stereo port without a source gives binary 11.
            // Past 63 the shift would leave the 64-bit mask.
            if (!source && c < 64) silent |= uint64_t(1) << c;
        }
        p.input_buffers[port] = clap_audio_buffer_t{channels.data(), nullptr, static_cast<uint32_t>(channels.size()), 0, silent};
    }
    for (std::size_t port = 0; port < p.output_channels.size(); ++port) {
        auto& channels = p.output_channels[port];
        for (std::size_t c = 0; c < channels.size(); ++c) {
            if (port == 0 && c < 2 && audio.output[c]) {
                channels[c] = audio.output[c];
            } else {
                channels[c] = scratch;
                // Each discarded channel gets its own max_frames of scratch, so these outputs do
                // not overwrite each other.
                scratch += p.max_frames;
            }
        }
    }
    point_buffers(p.output_buffers, p.output_channels);

    clear_events(p.output_events);
    clap_input_events_t input = input_events_of(in_events);
    clap_output_events_t output{&p.output_events, output_try_push};
    clap_process_t process{};
    process.steady_time = p.steady_time;
    process.frames_count = audio.frames;
    // No transport tells the plug-in that the host is free-running, without tempo or song
    // position.
    process.transport = nullptr;
    process.audio_inputs = p.input_buffers.data();
    process.audio_outputs = p.output_buffers.data();
    process.audio_inputs_count = static_cast<uint32_t>(p.input_buffers.size());
    process.audio_outputs_count = static_cast<uint32_t>(p.output_buffers.size());
    process.in_events = &input;
    process.out_events = &output;

    clap_process_status status;
    {
        AudioThreadScope scope(p);
        status = p.plugin->process(p.plugin, &process);
    }
    // Advances even when the block failed, so the time stays in step with the samples handed over.
    p.steady_time += audio.frames;
    if (status == CLAP_PROCESS_ERROR) return fail("the plug-in returned CLAP_PROCESS_ERROR");
    return status;
}

Result<clap_process_status> process_block(LoadedPlugin& p, const AudioBlock& audio) {
    // Kept between calls so that a block without events builds no list.
    static const EventList no_events;
    return process_block(p, audio, no_events);
}

uint32_t latency_samples(const LoadedPlugin& p) { return p.latency ? p.latency->get(p.plugin) : 0; }

uint32_t tail_samples(const LoadedPlugin& p) { return p.tail ? p.tail->get(p.plugin) : 0; }

// ---- State -----------------------------------------------------------------------------

Result<std::string> save_state(LoadedPlugin& p, std::size_t max_per_write) {
    if (!p.state) return fail("the plug-in has no clap.state");
    std::string bytes;
    // At least one byte a call; 0 would make stream_write report no progress.
    WriteStream sink{&bytes, std::max<std::size_t>(max_per_write, 1)};
    clap_ostream_t stream{&sink, stream_write};
    if (!p.state->save(p.plugin, &stream)) return fail("the plug-in failed to save its state");
    return bytes;
}

Status load_state(LoadedPlugin& p, std::string_view bytes, std::size_t max_per_read) {
    if (!p.state) return fail("the plug-in has no clap.state");
    // Views the caller's bytes without copying them, so they must outlive the load.
    ReadStream source{bytes, 0, std::max<std::size_t>(max_per_read, 1)};
    clap_istream_t stream{&source, stream_read};
    if (!p.state->load(p.plugin, &stream)) return fail("the plug-in refuses the state");
    return done();
}

// ---- Host side -------------------------------------------------------------------------

std::vector<LogMessage> log_messages(LoadedPlugin& p) {
    std::lock_guard lock(p.requests.log_mutex);
    // A copy made under the lock, so the caller can read it while the plug-in goes on logging.
    return p.requests.log;
}

const char* severity_name(clap_log_severity severity) {
    switch (severity) {
        case CLAP_LOG_DEBUG: return "debug";
        case CLAP_LOG_INFO: return "info";
        case CLAP_LOG_WARNING: return "warning";
        case CLAP_LOG_ERROR: return "error";
        case CLAP_LOG_FATAL: return "fatal";
        case CLAP_LOG_HOST_MISBEHAVING: return "host misbehaving";
        case CLAP_LOG_PLUGIN_MISBEHAVING: return "plug-in misbehaving";
        default: return "log";
    }
}

bool run_main_thread_callback(LoadedPlugin& p) {
    // Several requests since the last call fold into one on_main_thread. Clearing first means that
    // a request made during that call counts for the next round; three requests give true once,
    // then false.
    if (!p.plugin || p.requests.callback.exchange(0) == 0) return false;
    p.plugin->on_main_thread(p.plugin);
    return true;
}

}  // namespace qor::host
