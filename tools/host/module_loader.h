// Loading a shared module and looking up an exported symbol. One platform file implements
// this per operating system (module_loader_posix.cpp: dlopen); callers stay OS-free.
#pragma once

#include <filesystem>

#include "tools/host/result.h"

namespace qor::host {

struct ModuleHandle {
    void* native = nullptr;  // the platform's handle; null when nothing is loaded
};

// Loads the module at `path` (a bare file name is in the working folder, never searched for)
// with all its symbols resolved now; the error is the platform's text.
Result<ModuleHandle> load_module(const std::filesystem::path& path);

// Address of the exported symbol `name`, or null when the module does not export it.
void* find_symbol(ModuleHandle module, const char* name);

// Unloads the module and clears the handle; does nothing for an empty handle.
void unload_module(ModuleHandle& module);

}  // namespace qor::host
