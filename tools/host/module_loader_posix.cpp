#include <dlfcn.h>

#include <string>

#include "tools/host/module_loader.h"

namespace qor::host {

Result<ModuleHandle> load_module(const std::filesystem::path& path) {
    // A name without a folder is a file in the working folder: the system would search its
    // library path for it instead.
    const std::string name = path.native().find('/') == std::string::npos ? "./" + path.native() : path.native();
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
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
