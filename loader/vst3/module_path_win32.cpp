#include "loader/vst3/module_path.h"

#include <windows.h>

#include <string>

#include "loader/vst3/utf16.h"

namespace qor::bridge {

namespace {

// Paths longer than this are not Windows paths (the system's own limit is 32767 units).
constexpr DWORD kLongestPath = 32768;

}  // namespace

std::string own_module_path() {
    HMODULE module = nullptr;
    // The address of this very function lies inside the module; the reference count stays.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_module_path), &module)) {
        return {};
    }
    // The path is read into a buffer that doubles until the whole path fits: a cut path
    // fills the buffer exactly.
    std::wstring path(150, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= kLongestPath) return {};
        path.resize(path.size() * 2);
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return from_utf16(reinterpret_cast<const char16_t*>(path.c_str()), path.size());
}

}  // namespace qor::bridge
