// The "os" setting through the built .clap: whatever the host rate and however often it is
// switched, the reported latency stays put and the dry path stays exactly aligned.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "tests/support/block_render.h"
#include "tools/host/clap_host.h"

namespace {

using namespace qor::host;

clap_id id_of(const char* string_id) { return param_hash(string_id); }

using qor::test::Change;

// Renders `input` in blocks of random size with parameter events at absolute positions.
std::array<std::vector<float>, 2> render(LoadedPlugin& p, const std::array<std::vector<float>, 2>& input,
                                         const std::vector<Change>& changes) {
    return qor::test::render_in_blocks(p, input, changes, {21, 900});
}

std::array<std::vector<float>, 2> noise(size_t frames) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> value(-0.9f, 0.9f);
    std::array<std::vector<float>, 2> x{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) x[0][i] = value(random), x[1][i] = value(random);
    return x;
}

struct RateCase {
    double rate;
    uint32_t latency;
};
const RateCase rates[] = {{44100, 50}, {48000, 50}, {96000, 89}, {192000, 201}};

TEST(Oversampling, ActivatingWithAnyOptionReportsTheSameLatency) {
    for (const RateCase& r : rates) {
        auto p = load_plugin(QOR_PLUGIN_PATH);
        ASSERT_TRUE(p.has_value()) << p.error();
        for (double os : {0.0, 2.0, 1.0}) {
            ASSERT_TRUE(set_param_value(**p, id_of("os"), os).has_value());
            ASSERT_TRUE(activate(**p, r.rate, 1, 1024).has_value());
            EXPECT_EQ(latency_samples(**p), r.latency) << r.rate << " os " << os;
            deactivate(**p);
        }
    }
}

// "os" switched back and forth while processing, offline (rebuilt on the audio thread) and
// in real time (rebuilt in the background, or after the fallback wait): the host is never
// asked to change the latency, the latency reads the same afterwards, and with "mix" at 0
// every output sample is the input exactly `latency` samples earlier.
TEST(Oversampling, SwitchingKeepsTheLatencyAndTheDryPathExactlyAligned) {
    const std::vector<Change> changes = {{0, "mix", 0},     {1500, "os", 2}, {4000, "os", 0},
                                         {6500, "os", 1},   {9000, "os", 2}, {11000, "os", 0}};
    const auto x = noise(14000);
    for (RenderMode mode : {RenderMode::offline, RenderMode::realtime}) {
        for (const RateCase& r : rates) {
            auto p = load_plugin(QOR_PLUGIN_PATH);
            ASSERT_TRUE(p.has_value()) << p.error();
            LoadedPlugin& plugin = **p;
            ASSERT_TRUE(set_render_mode(plugin, mode).has_value());
            ASSERT_TRUE(set_param_value(plugin, id_of("mix"), 0).has_value());
            ASSERT_TRUE(activate(plugin, r.rate, 1, 1024).has_value());
            ASSERT_TRUE(start_processing(plugin).has_value());
            ASSERT_EQ(latency_samples(plugin), r.latency);

            const auto y = render(plugin, x, changes);
            EXPECT_EQ(latency_samples(plugin), r.latency) << r.rate;
            EXPECT_EQ(plugin.requests.latency_changed.load(), 0) << r.rate;
            EXPECT_EQ(plugin.requests.restart.load(), 0) << r.rate;
            for (size_t i = 0; i < x[0].size(); ++i) {
                const float want_l = i >= r.latency ? x[0][i - r.latency] : 0.f;
                const float want_r = i >= r.latency ? x[1][i - r.latency] : 0.f;
                ASSERT_EQ(y[0][i], want_l) << r.rate << " sample " << i;
                ASSERT_EQ(y[1][i], want_r) << r.rate << " sample " << i;
            }
        }
    }
}

}  // namespace
