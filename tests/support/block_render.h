// Renders stereo audio through a loaded plug-in in blocks of random size, with parameter
// changes at absolute sample positions, as a host with an irregular callback would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tools/host/clap_host.h"

namespace qor::test {

struct Change {
    uint32_t at;  // absolute sample position
    const char* id;
    double value;  // plain
    bool modulation = false;  // the value is a modulation offset (CLAP_EVENT_PARAM_MOD)
};

struct BlockPattern {
    uint32_t random_start = 11;
    uint32_t max_block = 700;
    // Above 0: each block is due when its audio would play at this rate, as a host's audio
    // callback comes. The background thread then has real time to answer, however fast or
    // slow this machine renders, and a sleep's granularity (whole milliseconds on Windows)
    // only lets the render run at most that far ahead.
    double realtime_rate = 0;
};

inline std::array<std::vector<float>, 2> render_in_blocks(host::LoadedPlugin& p,
                                                          const std::array<std::vector<float>, 2>& input,
                                                          const std::vector<Change>& changes,
                                                          BlockPattern pattern = {}) {
    const size_t frames = input[0].size();
    std::array<std::vector<float>, 2> output{std::vector<float>(frames), std::vector<float>(frames)};
    std::mt19937 random(pattern.random_start);
    std::uniform_int_distribution<uint32_t> size(1, pattern.max_block);
    host::EventList events;
    host::reserve_events(events, 64, 4096);
    const auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < frames;) {
        const uint32_t n = std::min<uint32_t>(size(random), uint32_t(frames - pos));
        host::clear_events(events);
        for (const Change& c : changes) {
            if (c.at < pos || c.at >= pos + n) continue;
            if (c.modulation)
                host::push_param_mod(events, host::param_hash(c.id), c.value, uint32_t(c.at - pos));
            else
                host::push_param_value(events, host::param_hash(c.id), c.value, uint32_t(c.at - pos));
        }
        host::AudioBlock block;
        block.input = {input[0].data() + pos, input[1].data() + pos};
        block.output = {output[0].data() + pos, output[1].data() + pos};
        block.frames = n;
        const auto status = host::process_block(p, block, events);
        EXPECT_TRUE(status.has_value()) << status.error();
        pos += n;
        host::run_main_thread_callback(p);  // this thread is also the host's main thread
        if (pattern.realtime_rate > 0) {
            const std::chrono::duration<double> played(double(pos) / pattern.realtime_rate);
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(played));
        }
    }
    return output;
}

}  // namespace qor::test
