// A proxy entry for testing the bridge's seam: it writes every call into the file named by
// QOR_TEST_PROXY_LOG and behaves as QOR_TEST_PROXY says: "ok" (init succeeds; a plug-in
// factory with one descriptor of CLAP major version 0 and one of version 1, nothing else),
// "fail" (init fails) or "v0" (the entry declares CLAP version 0.x).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/vst3/proxy.h"

namespace {

void note(const char* what, const char* detail = "") {
    const char* path = std::getenv("QOR_TEST_PROXY_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s%s%s\n", what, *detail ? " " : "", detail);
        std::fclose(f);
    }
}

bool mode_is(const char* m) {
    const char* mode = std::getenv("QOR_TEST_PROXY");
    return mode && std::strcmp(mode, m) == 0;
}

const char* const kFeatures[] = {"audio-effect", nullptr};
const clap_plugin_descriptor_t kOld = {{0, 9, 0}, "org.example.old", "Old", "", "", "", "", "0.1", "", kFeatures};
const clap_plugin_descriptor_t kNew = {CLAP_VERSION_INIT, "org.example.new", "New", "Ex", "", "", "", "1.0", "", kFeatures};

uint32_t CLAP_ABI count(const clap_plugin_factory_t*) { return 2; }
const clap_plugin_descriptor_t* CLAP_ABI descriptor(const clap_plugin_factory_t*, uint32_t i) {
    return i == 0 ? &kOld : i == 1 ? &kNew : nullptr;
}
const clap_plugin_t* CLAP_ABI create(const clap_plugin_factory_t*, const clap_host_t*, const char*) { return nullptr; }
const clap_plugin_factory_t kFactory = {count, descriptor, create};

bool CLAP_ABI init(const char* path) {
    note("init", path);
    return !mode_is("fail");
}
void CLAP_ABI deinit() { note("deinit"); }
const void* CLAP_ABI get_factory(const char* id) {
    note("get", id);
    return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

clap_plugin_entry_t g_entry = {CLAP_VERSION_INIT, init, deinit, get_factory};

}  // namespace

namespace qor::bridge {

const clap_plugin_entry_t& proxy_entry() {
    if (mode_is("v0")) g_entry.clap_version = {0, 9, 0};
    return g_entry;
}

}  // namespace qor::bridge
