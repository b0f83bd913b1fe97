// A one-line progress bar on standard error, redrawn in place; silent when stderr is no terminal.
#pragma once

#include <cstdint>

namespace qor::render {

struct ProgressBar {
    bool enabled = false;
    std::uint64_t total = 0;
    int shown_percent = -1;  // last drawn state, so unchanged states are not redrawn
};

ProgressBar make_progress_bar(std::uint64_t total_frames);
void show_progress(ProgressBar& bar, std::uint64_t frames_done);
// Clears the line so later output starts on a clean one.
void finish_progress(ProgressBar& bar);

}  // namespace qor::render
