/*
 * Binds the three CLAP entry calls to one process-wide loader, which is filled on first use with
 * the embedded builds and the native processor probe. The calls pass straight through; the locking
 * and the state live in the loader.
 */
#include "loader/proxy_entry.h"

#include "loader/embedded_variants.h"
#include "loader/proxy_calls.h"

namespace qor::loader {

namespace {

VariantLoader& make_process_loader() {
    static VariantLoader loader;
    loader.variants = embedded_variants();
    loader.cpu = native_cpu_probe();
    return loader;
}

}  // namespace

VariantLoader& process_loader() {
    // The reference is initialised once, so later calls do not overwrite records or a processor
    // probe that a test has put in.
    static VariantLoader& loader = make_process_loader();
    return loader;
}

bool CLAP_ABI proxy_init(const char* plugin_path) noexcept { return loader_init(process_loader(), plugin_path); }
void CLAP_ABI proxy_deinit() noexcept { loader_deinit(process_loader()); }
const void* CLAP_ABI proxy_get_factory(const char* factory_id) noexcept {
    return loader_get_factory(process_loader(), factory_id);
}

const clap_plugin_entry_t proxy_entry = {CLAP_VERSION_INIT, proxy_init, proxy_deinit, proxy_get_factory};

}  // namespace qor::loader
