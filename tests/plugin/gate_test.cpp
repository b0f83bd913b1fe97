// The opto gate as a host hears it: the built .clap keyed through its "Sidechain" input, so
// that the detector sees a known signal while a steady tone on the main input shows the gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/host/clap_host.h"

namespace {

using namespace qor::host;

// Every test loads a fresh plug-in through started(), feeds it a key and a fixed quiet tone
// through render(), and reads the gain from ratios of output peaks. The main tone keeps one
// amplitude throughout, so a difference between closed_level() and open_level() comes from the
// gate. The times key_on, key_off and total shape the key in burst() and also place the measuring
// windows, so changing one moves both together.
constexpr double rate = 48000.0;
constexpr uint32_t block = 256;

struct Setting {
    const char* id;
    double value;
};

// Returns null only when loading fails, which is why callers assert on the pointer before
// rendering. A failure in a later step is recorded by its EXPECT, yet the plug-in is still handed
// back.
std::unique_ptr<LoadedPlugin> started(const std::vector<Setting>& settings) {
    auto p = load_plugin(QOR_PLUGIN_PATH);
    EXPECT_TRUE(p.has_value()) << p.error();
    if (!p.has_value()) return nullptr;
    std::unique_ptr<LoadedPlugin> plugin = std::move(*p);
    EXPECT_TRUE(set_render_mode(*plugin, RenderMode::offline).has_value());
    for (const Setting& s : settings) EXPECT_TRUE(set_param_value(*plugin, param_hash(s.id), s.value).has_value()) << s.id;
    EXPECT_TRUE(activate(*plugin, rate, 1, 4096).has_value());
    EXPECT_TRUE(start_processing(*plugin).has_value());
    return plugin;
}

std::vector<float> tone(size_t frames, float amplitude, double hz) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i) x[i] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i) / rate));
    return x;
}

// Main input: a quiet steady tone on both channels. Key: `key_l` / `key_r` (one channel for
// a mono key). Returns both output channels.
std::array<std::vector<float>, 2> render(LoadedPlugin& p, const std::vector<float>& key_l, const std::vector<float>* key_r) {
    const size_t frames = key_l.size();
    const std::vector<float> main = tone(frames, 0.01f, 330.0);
    std::array<std::vector<float>, 2> out{std::vector<float>(frames), std::vector<float>(frames)};
    EventList events;
    reserve_events(events, 8, 64);
    for (size_t at = 0; at < frames; at += block) {
        // The last block may be short: 2.5 s is 120000 frames, or 468 blocks of 256 and one of
        // 192.
        const uint32_t n = uint32_t(std::min<size_t>(block, frames - at));
        AudioBlock b;
        b.input = {main.data() + at, main.data() + at};
        b.output = {out[0].data() + at, out[1].data() + at};
        // The null second pointer and the channel count of 1 describe the same mono key, so they
        // have to change together.
        b.sidechain = {key_l.data() + at, key_r ? key_r->data() + at : nullptr};
        b.sidechain_channels = key_r ? 2 : 1;
        b.frames = n;
        clear_events(events);
        EXPECT_TRUE(process_block(p, b, events).has_value());
    }
    return out;
}

// Peak level over each 5 ms window.
std::vector<float> envelope(const std::vector<float>& y) {
    std::vector<float> e;
    // 240 samples are 5 ms at 48 kHz and hold more than one period of the 330 Hz tone (about 145
    // samples), so a steady tone gives a nearly flat envelope. A partial window at the end is
    // dropped.
    for (size_t at = 0; at + 240 <= y.size(); at += 240) {
        float m = 0;
        for (size_t i = at; i < at + 240; ++i) m = std::max(m, std::fabs(y[i]));
        e.push_back(m);
    }
    return e;
}

float level(const std::vector<float>& y, double from_s, double to_s) {
    float m = 0;
    for (size_t i = size_t(from_s * rate); i < size_t(to_s * rate) && i < y.size(); ++i) m = std::max(m, std::fabs(y[i]));
    return m;
}

// Key on from 0.5 s to 1.2 s, 20 dB above "thresh"; 2.5 s in all.
constexpr double key_on = 0.5, key_off = 1.2, total = 2.5;
// With the defaults and -30 dB the peak is 10^(-10/20), about 0.316. The tone is cut from a
// continuous one, and 0.5 s is 500 whole cycles, so the key starts near a zero crossing.
std::vector<float> burst(double thresh_db, double above_db = 20.0) {
    std::vector<float> key = tone(size_t(total * rate), float(std::pow(10.0, (thresh_db + above_db) / 20.0)), 1000.0);
    for (size_t i = 0; i < key.size(); ++i)
        if (i < size_t(key_on * rate) || i >= size_t(key_off * rate)) key[i] = 0.f;
    return key;
}
// The windows are the last 200 ms before the key changes, 0.3 to 0.5 s here and 1.0 to 1.2 s for
// the open gate, which leaves the gain time to settle.
float closed_level(const std::vector<float>& y) { return level(y, key_on - 0.2, key_on); }
float open_level(const std::vector<float>& y) { return level(y, key_off - 0.2, key_off); }

TEST(GateThroughThePlugin, KeyAboveThresholdOpensAndSilenceClosesToTheDepth) {
    auto p = started({{"ext", 1}});
    ASSERT_TRUE(p);
    const std::vector<float> key = burst(-30.0);
    const auto out = render(*p, key, &key);
    const float closed = closed_level(out[0]);
    const float open = open_level(out[0]);
    const float closed_again = level(out[0], total - 0.2, total);
    ASSERT_GT(closed, 0.f);
    EXPECT_NEAR(20.0 * std::log10(open / closed), 20.0, 0.5);  // "step" 20 dB
    EXPECT_NEAR(closed_again / closed, 1.0, 0.02);
    EXPECT_EQ(out[0], out[1]);  // linked, same input on both sides

    // Attack: 90 % of the way up; release: 90 % of the way down (5 ms resolution).
    const std::vector<float> e = envelope(out[0]);
    const size_t on = size_t(key_on * rate) / 240, off = size_t(key_off * rate) / 240;
    // If a limit is never reached, the scan stops at the end of the 500 windows. The attack then
    // reads (500 - 100) * 5 = 2000 ms and fails its upper bound.
    size_t up = on, down = off;
    while (up < e.size() && e[up] < closed + 0.9f * (open - closed)) ++up;
    while (down < e.size() && e[down] > closed + 0.1f * (open - closed)) ++down;
    const double attack_ms = double(up - on) * 5.0, release_ms = double(down - off) * 5.0;
    std::printf("attack %.0f ms, release %.0f ms (5 ms windows)\n", attack_ms, release_ms);
    EXPECT_GE(attack_ms, 5.0);
    EXPECT_LE(attack_ms, 60.0);
    EXPECT_GE(release_ms, 100.0);
    EXPECT_LE(release_ms, 600.0);
}

TEST(GateThroughThePlugin, HigherThresholdNeedsALouderKey) {
    const std::vector<float> key = burst(-30.0);  // 20 dB above -30, 0 dB above -10
    double open_ratio[2];
    const double thresholds[2] = {-30.0, -10.0};
    for (int k = 0; k < 2; ++k) {
        auto p = started({{"ext", 1}, {"thresh", thresholds[k]}});
        ASSERT_TRUE(p);
        const auto out = render(*p, key, &key);
        open_ratio[k] = open_level(out[0]) / closed_level(out[0]);
    }
    // A full 20 dB step is a ratio of 10. The limits allow for partial movement: 8 is about 18 dB,
    // 1.5 about 3.5 dB.
    EXPECT_GT(open_ratio[0], 8.0);
    EXPECT_LT(open_ratio[1], 1.5);
}

TEST(GateThroughThePlugin, UnlinkedSidesGateApartAndAMonoKeyKeysBoth) {
    const std::vector<float> key = burst(-30.0);
    const std::vector<float> silence(key.size(), 0.f);
    {
        auto p = started({{"ext", 1}, {"link", 0}});
        ASSERT_TRUE(p);
        const auto out = render(*p, key, &silence);
        EXPECT_GT(open_level(out[0]) / closed_level(out[0]), 8.0);
        EXPECT_NEAR(open_level(out[1]) / closed_level(out[1]), 1.0, 0.02);
    }
    {
        // Linking stays off, so equal outputs here can only come from the mono key reaching both
        // detectors.
        auto p = started({{"ext", 1}, {"link", 0}});
        ASSERT_TRUE(p);
        const auto out = render(*p, key, nullptr);  // mono "Sidechain"
        EXPECT_GT(open_level(out[0]) / closed_level(out[0]), 8.0);
        EXPECT_EQ(out[0], out[1]);
    }
}

}  // namespace
