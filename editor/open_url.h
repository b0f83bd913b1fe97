// Hands a web address to the system's default handler (normally the browser). On Linux the
// handler is started directly as a program with the address as its one argument, never
// through a shell; on Windows the address goes to ShellExecuteW, which takes only an "https:"
// address of plain characters (anything else could name a program or a file there).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qor::editor {

// Linux: starts `program` (looked up in PATH) with `url`; the started process is reaped by
// reap_finished_openers. Windows: opens `url` with the "open" verb; `program` is not used.
// Fails with the system's error text.
std::expected<void, std::string> open_url(const std::string& url, const std::string& program = "xdg-open");

// Collects the exit status of openers that have finished; never waits.
void reap_finished_openers();

// Whether ShellExecuteW may be given `url`: "https://", then printable ASCII without spaces,
// quotes, backslashes or the characters a command line gives a meaning of its own, at most
// 2048 long.
inline bool is_plain_https_address(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size() || url.size() > 2048 || !url.starts_with(kScheme)) return false;
    for (char c : url)
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"\\<>^`|").find(c) != std::string_view::npos) return false;
    return true;
}

}  // namespace qor::editor
