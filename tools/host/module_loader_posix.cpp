#include <dlfcn.h>

#include "tools/host/module_loader.h"

namespace qor::host {

Result<ModuleHandle> load_module(const std::filesystem::path& path) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(why ? why : "cannot load " + path.string());
    }
    return ModuleHandle{handle};
}

void* find_symbol(ModuleHandle module, const char* name) {
    return module.native ? dlsym(module.native, name) : nullptr;
}

void unload_module(ModuleHandle& module) {
    if (module.native) dlclose(module.native);
    module.native = nullptr;
}

}  // namespace qor::host
