// libFuzzer target for restoring a host state through the plug-in's "clap.state" extension, as
// a host hands over a project file: any bytes, read in pieces of any size, must be restored or
// refused without a crash, a leak or undefined behaviour. A refused state changes nothing; a
// restored one saves a text that restores to the same text again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "framework/clap/core.h"
#include "framework/clap/ext/state.h"
#include "framework/clap/stream.h"
#include "module/instance.h"

namespace {

// A host with no extensions: nothing to log to, nothing to ask for.
clap_host_t make_host() {
    clap_host_t host{};
    host.clap_version = CLAP_VERSION_INIT;
    host.name = "state fuzzer";
    host.vendor = host.url = host.version = "";
    host.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    host.request_restart = host.request_process = host.request_callback = [](const clap_host_t*) {};
    return host;
}

struct Reader {
    std::string_view bytes;
    size_t piece;  // most bytes per read call
};

int64_t CLAP_ABI read_piece(const clap_istream_t* stream, void* buffer, uint64_t size) {
    auto* r = static_cast<Reader*>(stream->ctx);
    size_t n = std::min<size_t>({r->bytes.size(), r->piece, size_t(size)});
    std::memcpy(buffer, r->bytes.data(), n);
    r->bytes.remove_prefix(n);
    return int64_t(n);
}

int64_t CLAP_ABI write_all(const clap_ostream_t* stream, const void* buffer, uint64_t size) {
    static_cast<std::string*>(stream->ctx)->append(static_cast<const char*>(buffer), size_t(size));
    return int64_t(size);
}

struct Plugin {
    clap_host_t host = make_host();
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_state_t* state = nullptr;
    Plugin() {
        plugin = qor::zelmor::create_instance(&host);
        if (!plugin || !plugin->init(plugin)) std::abort();
        state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        if (!state) std::abort();
    }

    bool load(std::string_view bytes, size_t piece) {
        Reader reader{bytes, piece};
        clap_istream_t stream{&reader, read_piece};
        return state->load(plugin, &stream);
    }
    std::string save() {
        std::string text;
        clap_ostream_t stream{&text, write_all};
        if (!state->save(plugin, &stream)) std::abort();
        return text;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One instance for every input, as a host that loads project after project.
    static Plugin* plugin = new Plugin;
    if (size == 0) return 0;
    // The first byte picks how many bytes each read hands over (1 ... 256; 0: all at once).
    const size_t piece = data[0] == 0 ? size : size_t(data[0]);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::string before = plugin->save();
    if (!plugin->load(bytes, piece)) {
        if (plugin->save() != before) std::abort();  // a refused state changed something
        return 0;
    }
    const std::string restored = plugin->save();
    if (!plugin->load(restored, 17) || plugin->save() != restored) std::abort();
    return 0;
}
