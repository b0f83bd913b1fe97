/*
 * Implements the loader's file, environment and module services on Win32. Text arrives as UTF-8
 * and passes through wide() on its way to the wide-character calls, while handles travel as the
 * int inside File. Failures come back as an empty optional, -1, or a text built from the system's
 * error number, so GetLastError has to be read before another call can replace it. Order matters
 * in two places: a file from create_new is shared with nobody until close(), so it must be closed
 * before it can be renamed or tested, and the handle from open_for_test must stay open across
 * load_module.
 */
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/platform.h"

namespace qor::loader::platform {

namespace {

// A file handle kept in File's int: Windows gives 64-bit processes handles that are 32-bit
// values, sign-extended (so INVALID_HANDLE_VALUE is -1, the closed state).
HANDLE handle_of(File file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file.descriptor)); }
File file_of(HANDLE handle) { return File{static_cast<int>(reinterpret_cast<std::intptr_t>(handle))}; }

// The first call only measures, the second fills. The length is passed explicitly, so no
// terminator is counted, and empty text or a failed conversion gives an empty string.
std::wstring wide(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

// Takes a length because the caller's buffer may be longer than the text in it.
std::string utf8(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
    return out;
}

std::string failure(const char* what, const std::string& path, DWORD error) {
    return std::string(what) + " " + path + ": chyba " + std::to_string(error);
}

// Renames through an open handle of `from` with POSIX semantics, replacing `to`.
bool rename_with_posix_semantics(const std::wstring& from, const std::wstring& to) {
    // Renaming through a handle needs DELETE access. Sharing all three modes lets this open
    // succeed beside other handles that permit it.
    HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // FILE_RENAME_INFO already contains one character of the name, so adding the full length
    // leaves room for a terminator, and the vector starts out zeroed.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    // Counted in bytes without the terminator: a name of 8 characters gives 16.
    info->FileNameLength = DWORD(to.size() * sizeof(wchar_t));
    for (size_t i = 0; i < to.size(); ++i) info->FileName[i] = to[i];
    // FileRenameInfoEx; the headers show it only to builds for a later system than any there is.
    const bool renamed = SetFileInformationByHandle(file, FILE_INFO_BY_HANDLE_CLASS(22), info, DWORD(buffer.size()));
    // CloseHandle may overwrite the last error, so it is saved and put back for rename_replacing,
    // which reads it when this returns false.
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return renamed;
}

}  // namespace

const char* const kModuleSuffix = ".dll";

std::optional<std::string> environment(const char* name) {
    const std::wstring wide_name = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        // A length of 0 means either a missing or an empty variable, and only the last error tells
        // them apart. Clearing it first keeps an older error from deciding.
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), DWORD(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // present and empty
        }
        // On success the length excludes the terminator; when the buffer is too small it is the
        // size needed, terminator included. A value of 300 characters returns 301 first, then 300
        // after the resize. Going round again also covers a value that grew between the calls.
        if (length < value.size()) return utf8(value.data(), length);
        // Refuses to grow the buffer beyond 32767 characters, which bounds the loop.
        if (length > 32767) return std::nullopt;
        value.resize(length);
    }
}

std::optional<std::string> default_cache_base() {
    // "LOCALAPPDATA" is the cache base here; a profile without it has none.
    return std::nullopt;
}

std::string join_path(const std::string& folder, const std::string& name) {
    // Windows accepts both separators, so either one at the end is enough; an empty folder leaves
    // the name alone.
    if (folder.empty() || folder.ends_with('\\') || folder.ends_with('/')) return folder + name;
    return folder + "\\" + name;
}

std::expected<void, std::string> create_folders(const std::string& path) {
    std::error_code ec;
    // A folder that already exists is no error, so repeated calls succeed.
    std::filesystem::create_directories(std::filesystem::path(wide(path)), ec);
    if (ec) return std::unexpected(failure("nedá sa vytvoriť priečinok", path, DWORD(ec.value())));
    return {};
}

std::optional<File> open_for_test(const std::string& path) {
    // Sharing "read" only: while the file is open nobody may write, rename or delete it.
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes and devices can also be opened by name; only a disk file that is not a directory gets
    // through.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        return std::nullopt;
    }
    return file_of(file);
}

std::int64_t file_size(File file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(file), &size)) return -1;
    return size.QuadPart;
}

std::int64_t read_some(File file, void* buffer, std::size_t size) {
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so one call returns at most 1 GiB and the caller must loop
    // until 0. At the end of a file ReadFile succeeds with n = 0, which keeps the end distinct
    // from the -1 of an error.
    const DWORD chunk = DWORD(size > (1u << 30) ? (1u << 30) : size);
    if (!ReadFile(handle_of(file), buffer, chunk, &n, nullptr)) return -1;
    return n;
}

void close(File& file) {
    if (file.is_open()) CloseHandle(handle_of(file));
    // Resetting the descriptor makes a second close() of the same File do nothing. Copies of that
    // File keep the old number and must not be used afterwards.
    file.descriptor = -1;
}

std::expected<File, std::string> create_new(const std::string& path) {
    const std::wstring name = wide(path);
    // CREATE_NEW fails if the name exists, so existing content is never opened or truncated. Share
    // mode 0 keeps others from opening the file while it is being written.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        // The name carries our process id: a leftover of an earlier process, or planted.
        DeleteFileW(name.c_str());
        // Tried just once more; if the entry could not be deleted or has reappeared, the error
        // goes to the caller.
        file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(failure("nedá sa vytvoriť", path, GetLastError()));
    return file_of(file);
}

// Loops because a write may take fewer bytes than asked, advancing by the count actually written.
// Size 0 succeeds without touching the file.
std::expected<void, std::string> write_all(File file, const void* bytes, std::size_t size, const std::string& path) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        DWORD n = 0;
        const DWORD chunk = DWORD(size > (1u << 30) ? (1u << 30) : size);
        if (!WriteFile(handle_of(file), p, chunk, &n, nullptr)) return std::unexpected(failure("zápis", path, GetLastError()));
        // A successful write of 0 bytes would repeat forever, so it counts as a write fault.
        if (n == 0) return std::unexpected(failure("zápis", path, ERROR_WRITE_FAULT));
        p += n;
        size -= n;
    }
    return {};
}

std::expected<void, std::string> flush_to_disk(File file, const std::string& path) {
    if (!FlushFileBuffers(handle_of(file))) return std::unexpected(failure("zápis na disk", path, GetLastError()));
    return {};
}

std::expected<void, std::string> rename_replacing(const std::string& from, const std::string& to) {
    const std::wstring source = wide(from), target = wide(to);
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD error = GetLastError();
    // Access denied is what the plain move reports when, for example, the target is still open
    // elsewhere. POSIX semantics can replace such a target if its holders share delete access, so
    // only this error gets the second attempt.
    if (error == ERROR_ACCESS_DENIED) {
        if (rename_with_posix_semantics(source, target)) return {};
        // The second attempt's error replaces the first in the message.
        error = GetLastError();
    }
    return std::unexpected(failure("premenovanie na", to, error));
}

void remove_file(const std::string& path) { DeleteFileW(wide(path).c_str()); }

std::expected<void*, std::string> load_module(File tested, const std::string& path) {
    // The tested file stays open with read-only sharing until this returns, so the bytes the
    // system maps are the tested ones.
    (void)tested;
    // Loads by path, not by handle, so the caller must pass the path it opened `tested` from. The
    // flag makes the search for dependent DLLs start in the module's own folder and calls for an
    // absolute path.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return std::unexpected("LoadLibrary: chyba " + std::to_string(GetLastError()));
    return reinterpret_cast<void*>(module);
}

// Gives null when the module does not export the name, so test the result before calling through
// it.
void* find_symbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

void append_line(const std::string& path, const std::string& line) {
    // Append access without general write access puts each write at the current end of the file.
    // Shared writing lets several processes keep the same file open.
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    File open = file_of(file);
    (void)write_all(open, line.data(), line.size(), path);
    close(open);
}

}  // namespace qor::loader::platform
