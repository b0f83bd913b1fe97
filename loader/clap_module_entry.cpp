// The CLAP outer module's only export: the proxy entry under the name CLAP hosts look up.
#include "loader/proxy_calls.h"

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT, qor::loader::proxy_init, qor::loader::proxy_deinit, qor::loader::proxy_get_factory,
};
