/*
 * Answers through the Win32 API whether stderr is a console, whether an output path can be opened
 * for writing, and which plug-in to load when none is named.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "tools/render/platform.h"

namespace qor::render {
namespace {

std::wstring wide_of(const std::string& text) {
    // The first call only measures. With an explicit length no terminating zero is counted, and
    // empty or failed input gives no size and so an empty string.
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

}  // namespace

bool stderr_is_terminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so a stderr redirected to a file or pipe
    // gives false.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<std::string> output_problem(const std::string& path) {
    const std::wstring name = wide_of(path);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        // CREATE_NEW fails if the file has appeared since the first open, so the DeleteFileW below
        // only removes a file made here.
        file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            DeleteFileW(name.c_str());
            return std::nullopt;
        }
    }
    if (file == INVALID_HANDLE_VALUE) return "cannot open for writing (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(file);
    return std::nullopt;
}

std::string default_plugin_path() {
    if (const char* path = std::getenv("QOR_PLUGIN"); path && *path) return path;
    if (const char* common = std::getenv("COMMONPROGRAMFILES"); common && *common)
        return std::string(common) + "\\CLAP\\ZEL-MOR.clap";
    return {};
}

}  // namespace qor::render
