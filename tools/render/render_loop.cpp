/*
 * Renders whole buffers through a plug-in on a thread of its own while the calling thread waits
 * and serves it. `render` sizes the output, starts the thread and polls two atomics, one for
 * progress and one for the end. On the thread, `render_blocks` cuts the input into blocks, turns
 * the timed changes into events with offsets inside their block, and processes until the input is
 * used up. A caller first applies the initial values, then activates with `max_block_size`, then
 * renders.
 */
#include "tools/render/render_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tools/render/options.h"

namespace qor::render {

namespace {

using host::fail;

struct BlockSizes {
    std::uint32_t fixed;
    bool random;
    std::mt19937_64 generator;  // fully specified, so a random_start gives the same sizes everywhere

    std::uint32_t next() {
        // The remainder is 0 to 4095, so sizes run from 1 to 4096 and a block is never empty.
        return random ? 1 + static_cast<std::uint32_t>(generator() % max_random_block) : fixed;
    }
};

// Runs on the audio thread; `frames_done` tells the main thread how far it got.
host::Result<RenderResult> render_blocks(host::LoadedPlugin& p, const RenderPlan& plan, RenderBuffers& buffers,
                                         std::atomic<std::uint64_t>& frames_done) {
    using clock = std::chrono::steady_clock;
    const std::uint64_t total = buffers.input[0].size();
    std::vector<TimedValue> changes = plan.changes;
    // Stable, so changes at the same frame reach the plug-in in the order they were given.
    std::stable_sort(changes.begin(), changes.end(), [](auto& a, auto& b) { return a.frame < b.frame; });

    host::EventList events;
    // Room for the worst case, all changes falling into one block, is reserved before processing
    // starts.
    host::reserve_events(events, changes.size() + 1, (changes.size() + 1) * sizeof(clap_event_param_value_t));
    BlockSizes sizes{plan.block_size, plan.random_blocks, std::mt19937_64(plan.random_start)};

    // CLAP wants start_processing, process and stop_processing on the audio thread, so all three
    // are called from this function.
    if (auto started = host::start_processing(p); !started) return fail(started.error());
    const clock::time_point start_time = clock::now();
    RenderResult result;
    clock::duration busy{};
    std::size_t next_change = 0;
    for (std::uint64_t position = 0; position < total;) {
        // The last block is cut to what is left: 1000 frames at a fixed size of 512 give blocks of
        // 512 and 488.
        std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizes.next(), total - position));
        host::clear_events(events);
        // The list is sorted, so `next_change` only moves forward. In the block from 512 to 1023 a
        // change at frame 700 gets offset 188. A change at or past `total` is never sent.
        for (; next_change < changes.size() && changes[next_change].frame < position + frames; ++next_change) {
            const TimedValue& change = changes[next_change];
            host::push_param_value(events, change.value.id, change.value.value,
                                   static_cast<std::uint32_t>(change.frame - position));
        }

        host::AudioBlock block;
        block.frames = frames;
        for (int c = 0; c < 2; ++c) {
            block.input[c] = buffers.input[c].data() + position;
            block.output[c] = buffers.output[c].data() + position;
        }
        // Channels beyond the second are ignored; without a sidechain the count is 0 and no
        // pointers are set.
        block.sidechain_channels = static_cast<std::uint32_t>(std::min<std::size_t>(buffers.sidechain.size(), 2));
        for (std::uint32_t c = 0; c < block.sidechain_channels; ++c) block.sidechain[c] = buffers.sidechain[c].data() + position;

        if (plan.paced) {
            // A sound card asks for the next block once the audio before it has played.
            std::this_thread::sleep_until(start_time + std::chrono::duration_cast<clock::duration>(
                                                           std::chrono::duration<double>(double(position) / p.sample_rate)));
        }
        // Taken after the pacing sleep, so `busy` adds up only the time spent inside
        // process_block.
        auto start = clock::now();
        auto status = host::process_block(p, block, events);
        busy += clock::now() - start;
        if (!status) {
            host::stop_processing(p);
            return fail("at sample " + std::to_string(position) + ": " + status.error());
        }
        position += frames;
        // Relaxed order is enough, since this number only feeds the progress report and no other
        // data is read on the strength of it.
        frames_done.store(position, std::memory_order_relaxed);
    }
    host::stop_processing(p);
    result.frames = total;
    result.process_seconds = std::chrono::duration<double>(busy).count();
    return result;
}

}  // namespace

host::Status apply_initial_values(host::LoadedPlugin& p, const RenderPlan& plan) {
    if (plan.initial.empty()) return host::done();
    // CLAP expects params.flush on the main thread only while the plug-in is inactive; once active
    // it belongs to the audio thread.
    if (p.active) return fail("the values to start from must be set before activation");
    host::EventList events;
    for (const auto& v : plan.initial) host::push_param_value(events, v.id, v.value, 0);
    return host::flush_params(p, events);
}

std::uint32_t max_block_size(const RenderPlan& plan) { return plan.random_blocks ? max_random_block : plan.block_size; }

host::Result<RenderResult> render(host::LoadedPlugin& p, const RenderPlan& plan, RenderBuffers& buffers,
                                  const std::function<void(std::uint64_t)>& progress) {
    if (buffers.input.size() != 2) return fail("render needs two input channels");
    const std::size_t total = buffers.input[0].size();
    buffers.output.assign(2, std::vector<float>(total, 0.f));

    std::atomic<std::uint64_t> frames_done{0};
    std::atomic<bool> finished{false};
    host::Result<RenderResult> result = fail("not rendered");
    std::thread audio_thread([&] {
        result = render_blocks(p, plan, buffers, frames_done);
        // Stored last, after `result` is written, because the loop below stops waiting as soon as
        // it sees this.
        finished.store(true, std::memory_order_release);
    });
    while (!finished.load(std::memory_order_acquire)) {
        // The pause keeps the wait from spinning; a finished render may go unnoticed for about 20
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host::run_main_thread_callback(p);
        if (progress) progress(frames_done.load(std::memory_order_relaxed));
    }
    audio_thread.join();
    // Serves a callback requested after the loop's last turn. The count reported next is the final
    // one; after a failed block it is that block's first sample.
    host::run_main_thread_callback(p);
    if (progress) progress(frames_done.load());
    return result;
}

}  // namespace qor::render
