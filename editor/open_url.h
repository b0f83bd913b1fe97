// Hands a web address to the system's default handler (normally the browser), started
// directly as a program with the address as its one argument, never through a shell.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qor::editor {

// Starts `program` (looked up in PATH) with `url`; the started process is reaped by
// reap_finished_openers. Fails with the system's error text.
std::expected<void, std::string> open_url(const std::string& url, const std::string& program = "xdg-open");

// Collects the exit status of openers that have finished; never waits.
void reap_finished_openers();

}  // namespace qor::editor
