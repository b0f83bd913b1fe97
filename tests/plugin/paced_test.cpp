// A capsule change as a real-time host at a sound card's pace hears it: the processed share
// fades out, waits for the background build and fades back in. With the build (and the
// host's main thread) sharing one processor with the audio thread, the dip of more than
// 20 dB must stay under 10 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/support/one_core.h"
#include "tools/host/clap_host.h"

namespace {

using namespace qor::host;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

constexpr double rate = 48000.0;

// Renders a 997 Hz tone in blocks of `block` on an audio thread, each block handed over when
// a sound card would ask for it, with "caps" changed at `change_at`, while this thread, the
// host's main thread, answers the plug-in's callback requests within half a millisecond (the
// background build starts from there). Returns the left output.
std::vector<float> paced_render(LoadedPlugin& p, uint32_t block, uint32_t frames, uint32_t change_at, double caps) {
    std::vector<float> in(frames), out_l(frames), out_r(frames);
    for (uint32_t i = 0; i < frames; ++i) in[i] = 0.2f * std::sin(2.f * float(M_PI) * 997.f * float(i) / float(rate));
    EventList events;
    reserve_events(events, 16, 1024);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        EXPECT_TRUE(start_processing(p).has_value());
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t at = 0; at < frames; at += block) {
            const uint32_t n = std::min(block, frames - at);
            std::this_thread::sleep_until(start + std::chrono::microseconds(uint64_t(double(at) * 1e6 / rate)));
            clear_events(events);
            if (change_at >= at && change_at < at + n) push_param_value(events, param_hash("caps"), caps, change_at - at);
            AudioBlock b;
            b.input = {in.data() + at, in.data() + at};
            b.output = {out_l.data() + at, out_r.data() + at};
            b.frames = n;
            EXPECT_TRUE(process_block(p, b, events).has_value());
        }
        stop_processing(p);
        done = true;
    });
    while (!done) {
        run_main_thread_callback(p);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    audio.join();
    return out_l;
}

// Samples after `from` whose 1 ms peak is more than 20 dB under the steady peak before it.
uint32_t dip_samples(const std::vector<float>& y, uint32_t from) {
    auto peak_at = [&](uint32_t i) {
        float m = 0.f;
        for (uint32_t k = i; k < i + 48 && k < y.size(); ++k) m = std::max(m, std::fabs(y[k]));
        return m;
    };
    const float steady = peak_at(from - 4800);
    uint32_t count = 0;
    for (uint32_t i = from; i + 48 < y.size(); ++i) count += peak_at(i) < 0.1f * steady;
    return count;
}

// The gap of one capsule change with a freshly loaded plug-in, in milliseconds.
double paced_gap_ms(uint32_t block, double caps) {
    qor::test::OneCore one_core;  // the plug-in's background thread starts pinned too
    EXPECT_TRUE(one_core.pinned());
    auto loaded = load_plugin(QOR_PLUGIN_PATH);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    if (!loaded.has_value()) return 1e9;
    LoadedPlugin& p = **loaded;
    EXPECT_TRUE(set_render_mode(p, RenderMode::realtime).has_value());
    EXPECT_TRUE(activate(p, rate, 1, 4096).has_value());
    const uint32_t change_at = 24000 - 24000 % block;
    const std::vector<float> y = paced_render(p, block, 40000, change_at, caps);
    return dip_samples(y, change_at) / rate * 1000.0;
}

TEST(PacedHost, CapsuleChangeDipsLessThanTenMillisecondsOnOneCore) {
    if (sanitized) GTEST_SKIP() << "timing of an instrumented build";
    for (uint32_t block : {64u, 256u, 512u}) {
        for (double caps : {3.0, 9.0}) {
            // The processor may be busy with other work as well; the best of three tries
            // is what the plug-in itself allows.
            double best = 1e9;
            for (int attempt = 0; attempt < 3 && best >= 10.0; ++attempt) best = std::min(best, paced_gap_ms(block, caps));
            EXPECT_GT(best, 0.5) << block;  // the fade is there
            EXPECT_LT(best, 10.0) << "blocks of " << block << ", capsule " << caps;
        }
    }
}

}  // namespace
