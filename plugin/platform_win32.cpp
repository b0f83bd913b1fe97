#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/platform.h"

namespace qor::zelmor {
namespace {

std::string utf8_of(const wchar_t* text, int length) {
    if (length <= 0) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The system's message for an error code, without its closing line break.
std::string error_text(DWORD error) {
    wchar_t* message = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = message ? utf8_of(message, int(length)) : std::string();
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(error) : text + " (" + std::to_string(error) + ")";
}

std::string name_of(const std::filesystem::path& path) {
    const std::wstring name = path.filename().native();
    return utf8_of(name.data(), int(name.size()));
}

}  // namespace

std::optional<std::string> environment_text(const char* name) {
    std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names only
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), DWORD(value.size()));
        if (length == 0) return std::nullopt;  // unset, or set and empty
        if (length < value.size()) return utf8_of(value.data(), int(length));
        if (length > 32767) return std::nullopt;  // longer than the system allows
        value.resize(length);
    }
}

std::optional<std::filesystem::path> user_data_folder() {
    // "APPDATA" is the data folder here; without it the temporary folder serves.
    return std::nullopt;
}

std::filesystem::path temporary_folder() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    return ec || folder.empty() ? std::filesystem::path(L"C:\\Windows\\Temp") : folder;
}

std::filesystem::path private_temporary_folder() {
    // The temporary folder of a Windows user lies in the user's own profile already.
    return temporary_folder() / "qor";
}

std::expected<bool, std::string> make_plain_folder(const std::filesystem::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return std::unexpected(error_text(error));
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(error_text(GetLastError()));
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(name_of(path) + " is a link, not a folder");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(error_text(ERROR_DIRECTORY));
    return false;
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& path) {
    auto made = make_plain_folder(path);
    if (!made) return std::unexpected(path.string() + ": " + made.error());
    return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> bytes;
    LARGE_INTEGER size{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && GetFileSizeEx(file, &size) &&
        std::uint64_t(size.QuadPart) <= max_bytes) {
        std::string text;
        text.reserve(std::size_t(size.QuadPart));
        char chunk[16384];
        bool failed = false;
        while (text.size() <= max_bytes) {
            DWORD n = 0;
            if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) failed = true;
            if (failed || n == 0) break;
            text.append(chunk, n);
        }
        if (!failed && text.size() <= max_bytes) bytes = std::move(text);
    }
    CloseHandle(file);
    return bytes;
}

std::expected<void, NewFileError> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // CREATE_NEW refuses any name that exists, a link included, and follows nothing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return std::unexpected(NewFileError{error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS, error_text(error)});
    }
    DWORD error = 0;
    size_t written = 0;
    while (written < bytes.size() && !error) {
        DWORD n = 0;
        DWORD chunk = DWORD(std::min<size_t>(bytes.size() - written, 1u << 20));
        if (!WriteFile(file, bytes.data() + written, chunk, &n, nullptr)) error = GetLastError();
        written += n;
    }
    if (!error && !FlushFileBuffers(file)) error = GetLastError();
    if (!CloseHandle(file) && !error) error = GetLastError();
    if (error) {
        DeleteFileW(path.c_str());
        return std::unexpected(NewFileError{false, error_text(error)});
    }
    return {};
}

namespace {

// The information class of FILE_RENAME_INFO with flags; the headers show it only to a build
// for a later system than any there is.
constexpr auto kFileRenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);

// Renames through an open handle of `from` with POSIX semantics: the name `to` is replaced even
// while someone holds that file open without delete sharing, or is replacing it at this moment.
bool rename_with_posix_semantics(const std::filesystem::path& from, const std::filesystem::path& to) {
    HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::wstring& target = to.native();
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    const bool renamed = SetFileInformationByHandle(file, kFileRenameInfoEx, info, DWORD(buffer.size()));
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return renamed;
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Access is also denied while another save replaces the same name; that passes in
    // moments, so a refused rename is tried again a few times before it counts.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) Sleep(5);
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        if (rename_with_posix_semantics(from, to)) return {};
    }
    return std::unexpected(error_text(error));
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) return std::unexpected(error_text(GetLastError()));
    return {};
}

void remove_empty_folder(const std::filesystem::path& path) { RemoveDirectoryW(path.c_str()); }

}  // namespace qor::zelmor
