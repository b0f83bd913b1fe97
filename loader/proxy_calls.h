// The proxy entry's three calls, for modules that publish them under another record, and the
// process's loader behind them (tests give it another processor before the first init).
#pragma once

#include "framework/clap/core.h"
#include "loader/variant_loader.h"

namespace qor::loader {

VariantLoader& process_loader();

bool CLAP_ABI proxy_init(const char* plugin_path) noexcept;
void CLAP_ABI proxy_deinit() noexcept;
const void* CLAP_ABI proxy_get_factory(const char* factory_id) noexcept;

}  // namespace qor::loader
