#include <windows.h>

#include <string>

#include "tools/host/module_loader.h"

namespace qor::host {

Result<ModuleHandle> load_module(const std::filesystem::path& path) {
    // An absolute path: a bare name would be searched for along the system's DLL path, and the
    // module's own folder is searched for what it imports only when the path names it.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) return fail("cannot load " + path.string() + ": " + ec.message());
    HMODULE handle = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!handle) return fail("cannot load " + path.string() + ": LoadLibrary error " + std::to_string(GetLastError()));
    return ModuleHandle{reinterpret_cast<void*>(handle)};
}

void* find_symbol(ModuleHandle module, const char* name) {
    if (!module.native) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.native), name));
}

void unload_module(ModuleHandle& module) {
    if (module.native) FreeLibrary(static_cast<HMODULE>(module.native));
    module.native = nullptr;
}

}  // namespace qor::host
