#include "editor/open_url.h"

#include <windows.h>
#include <shellapi.h>

namespace qor::editor {

std::expected<void, std::string> open_url(const std::string& url, const std::string&) {
    if (!is_plain_https_address(url)) return std::unexpected(std::string("not a plain https address"));
    const std::wstring wide(url.begin(), url.end());  // ASCII only, checked above
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values above 32 mean success; the others are the system's error codes.
    if (result <= 32) return std::unexpected("ShellExecuteW failed (error " + std::to_string(result) + ")");
    return {};
}

void reap_finished_openers() {}

}  // namespace qor::editor
