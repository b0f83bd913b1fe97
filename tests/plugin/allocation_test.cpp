// Once activated, the audio thread must not touch the heap: this binary counts every
// allocation made on the thread that runs process() while counting is switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "framework/clap/ext/render.h"
#include "plugin/instance.h"
#include "plugin/parameters.h"
#include "tests/support/fake_host.h"

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting) allocations++;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) allocations++;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (counting) allocations++;
    std::size_t a = std::size_t(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace qor::zelmor {
namespace {

TEST(AudioThread, TheCounterSeesAllocations) {
    counting = true;
    auto* probe = new std::vector<int>(3);
    counting = false;
    delete probe;
    EXPECT_GT(allocations.exchange(0), 0);
}

TEST(AudioThread, AllocatesNothingAcrossThousandsOfBlocksAndConfigurationChanges) {
    test::FakeHost host;
    const clap_plugin_t* plugin = create_instance(&host.host);
    ASSERT_TRUE(plugin->init(plugin));
    auto* render = static_cast<const clap_plugin_render_t*>(plugin->get_extension(plugin, CLAP_EXT_RENDER));
    ASSERT_TRUE(render->set(plugin, CLAP_RENDER_REALTIME));
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 512));
    ASSERT_TRUE(plugin->start_processing(plugin));

    // Every event list is made before counting starts.
    const int blocks = 4000;
    std::vector<test::Events> events(blocks);
    for (int b = 0; b < blocks; ++b) {
        if (b % 300 == 10) events[b].param(param_hash("caps"), double((b / 300) % 10), 100);
        if (b % 300 == 110) events[b].param(param_hash("feed"), double((b / 300) % 7), 7);
        if (b % 600 == 210) events[b].param(param_hash("os"), double((b / 600) % 3), 0);
        if (b % 50 == 0) events[b].param(param_hash("trim"), 0.1 + 0.1 * ((b / 50) % 8), 300);
        if (b % 70 == 0) events[b].param(param_hash("thresh"), -10.0 - b % 30, 5);
        if (b % 90 == 0) events[b].param(param_hash("link"), double(b % 180 == 0), 0);
        if (b % 110 == 0) events[b].param(param_hash("ext"), double(b % 220 == 0), 0);
        if (b % 130 == 0) events[b].param(param_hash("power"), double(b % 260 != 0), 0);
    }
    std::vector<clap_input_events_t> lists(blocks);
    for (int b = 0; b < blocks; ++b) lists[b] = events[b].input();
    test::StereoBuffers io(512);
    test::Events out;
    out.items.reserve(64);
    clap_output_events_t out_list = out.output();

    for (int b = 0; b < blocks; ++b) {
        for (uint32_t i = 0; i < 512; ++i) {
            io.left[i] = io.aux_left[i] = 0.3f * std::sin(0.05f * float(b * 512 + i));
            io.right[i] = io.aux_right[i] = -io.left[i];
        }
        clap_process_t p = io.process(512, &lists[b], &out_list);
        counting = true;
        plugin->process(plugin, &p);
        counting = false;
        // Leaves the background thread the time a real-time host would, and calls back on
        // the main thread as a host does between blocks.
        host.run_callback(plugin);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_EQ(allocations.load(), 0);

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

}  // namespace
}  // namespace qor::zelmor
