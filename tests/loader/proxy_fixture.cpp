// A proxy entry for testing the bridge's seam: it writes every call into the file named by
// QOR_TEST_PROXY_LOG and behaves as QOR_TEST_PROXY says: "ok" (init succeeds; a plug-in
// factory with one descriptor of CLAP major version 0 and one of version 1, nothing else),
// "fail" (init fails), "v0" (the entry declares CLAP version 0.x) or "gui" (as "ok", and the
// version-1 plug-in can be made: an editor for the window API QOR_TEST_GUI_API that logs its
// calls, and nothing else).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/clap/ext/gui.h"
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
bool CLAP_ABI gui_api_supported(const clap_plugin_t*, const char* api, bool floating) {
    const char* own = std::getenv("QOR_TEST_GUI_API");
    return !floating && api && own && std::strcmp(api, own) == 0;
}
bool CLAP_ABI gui_create(const clap_plugin_t* p, const char* api, bool floating) {
    note("gui create", api ? api : "(null)");
    return gui_api_supported(p, api, floating);
}
void CLAP_ABI gui_destroy(const clap_plugin_t*) { note("gui destroy"); }
bool CLAP_ABI gui_get_size(const clap_plugin_t*, uint32_t* w, uint32_t* h) {
    *w = 640;
    *h = 200;
    return true;
}
bool CLAP_ABI gui_set_parent(const clap_plugin_t*, const clap_window_t* window) {
    char text[128];
    std::snprintf(text, sizeof text, "%s %" PRIxPTR, window->api ? window->api : "(null)",
                  reinterpret_cast<uintptr_t>(window->ptr));
    note("gui set_parent", text);
    return true;
}
bool CLAP_ABI gui_show(const clap_plugin_t*) { return true; }
bool CLAP_ABI gui_hide(const clap_plugin_t*) { return true; }
const clap_plugin_gui_t kGui = {gui_api_supported, nullptr, gui_create, gui_destroy, nullptr, gui_get_size, nullptr,
                                nullptr, nullptr, nullptr, gui_set_parent, nullptr, nullptr, gui_show, gui_hide};

bool CLAP_ABI plugin_init(const clap_plugin_t*) { return true; }
void CLAP_ABI plugin_destroy(const clap_plugin_t*) {}
const void* CLAP_ABI plugin_extension(const clap_plugin_t*, const char* id) {
    return std::strcmp(id, CLAP_EXT_GUI) == 0 ? &kGui : nullptr;
}
const clap_plugin_t kPlugin = {&kNew,   nullptr, plugin_init, plugin_destroy, nullptr, nullptr,
                               nullptr, nullptr, nullptr,     nullptr,        plugin_extension, nullptr};

const clap_plugin_t* CLAP_ABI create(const clap_plugin_factory_t*, const clap_host_t*, const char* id) {
    return mode_is("gui") && id && std::strcmp(id, kNew.id) == 0 ? &kPlugin : nullptr;
}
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
