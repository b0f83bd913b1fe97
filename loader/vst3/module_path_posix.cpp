#include "loader/vst3/module_path.h"

#include <dlfcn.h>

namespace qor::bridge {

std::string own_module_path() {
    Dl_info info{};
    // The address of this very function lies inside the module.
    if (!dladdr(reinterpret_cast<void*>(&own_module_path), &info) || !info.dli_fname) return {};
    return info.dli_fname;
}

}  // namespace qor::bridge
