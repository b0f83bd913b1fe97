/*
 * Draws a 40-cell bar on stderr, redrawing it only when the whole percentage changes, and blanks
 * it at the end.
 */
#include "tools/render/progress.h"

#include <cstdio>

#include "tools/render/platform.h"

namespace qor::render {

ProgressBar make_progress_bar(std::uint64_t total_frames) {
    return ProgressBar{stderr_is_terminal() && total_frames > 0, total_frames, -1};
}

void show_progress(ProgressBar& bar, std::uint64_t frames_done) {
    if (!bar.enabled) return;
    int percent = static_cast<int>(frames_done * 100 / bar.total);
    if (percent == bar.shown_percent) return;
    bar.shown_percent = percent;
    constexpr int width = 40;
    char cells[width + 1];
    // Integer division rounds down: 50% fills cells 0 to 19, while 1% and 2% fill none.
    for (int i = 0; i < width; ++i) cells[i] = i < percent * width / 100 ? '#' : '-';
    cells[width] = 0;
    std::fprintf(stderr, "\r[%s] %3d%%", cells, percent);
    std::fflush(stderr);
}

void finish_progress(ProgressBar& bar) {
    if (!bar.enabled) return;
    // 60 blanks cover the longest line drawn: 42 characters of bar and 5 of percentage.
    std::fprintf(stderr, "\r%*s\r", 60, "");
    std::fflush(stderr);
}

}  // namespace qor::render
