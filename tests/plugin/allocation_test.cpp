// Once activated, the audio thread must not touch the heap: this binary counts every
// allocation made on the thread that runs process() while counting is switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <new>
#include <random>
#include <thread>

#include "framework/clap/events.h"
#include "framework/clap/ext/render.h"
#include "module/instance.h"
#include "plugin/parameters.h"
#include "tests/support/aligned_block.h"
#include "tests/support/fake_host.h"
#include "tests/support/sanitizer_build.h"

namespace {
thread_local bool counting = false;
std::atomic<long> allocations{0};
// The allocation on this thread that is refused, counted from 0 (-1: none).
thread_local long refused_allocation = -1;
bool refuse_this_allocation() { return refused_allocation >= 0 && refused_allocation-- == 0; }
}  // namespace

void* operator new(std::size_t size) {
    if (counting) allocations++;
    if (refuse_this_allocation()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) allocations++;
    if (refuse_this_allocation()) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (counting) allocations++;
    if (refuse_this_allocation()) throw std::bad_alloc();
    if (void* p = qor::test::aligned_block(std::size_t(align), size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }
void operator delete[](void* p, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }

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

    // Every event list is made before counting starts. The schedule is laid out over 4000
    // blocks; the sanitizer build plays every fifth of them, which holds every event (all
    // fall on multiples of ten) with less steady audio in between.
    const int stride = test::kSanitizerBuild ? 5 : 1;
    const int blocks = 4000 / stride;
    std::vector<test::Events> events(blocks);
    for (int played = 0; played < blocks; ++played) {
        const int b = played * stride;
        test::Events& e = events[played];
        if (b % 300 == 10) e.param(param_hash("caps"), double((b / 300) % 10), 100);
        if (b % 300 == 110) e.param(param_hash("feed"), double((b / 300) % 7), 7);
        if (b % 600 == 210) e.param(param_hash("os"), double((b / 600) % 3), 0);
        if (b % 50 == 0) e.param(param_hash("trim"), 0.1 + 0.1 * ((b / 50) % 8), 300);
        if (b % 70 == 0) e.param(param_hash("thresh"), -10.0 - b % 30, 5);
        if (b % 90 == 0) e.param(param_hash("link"), double(b % 180 == 0), 0);
        if (b % 110 == 0) e.param(param_hash("ext"), double(b % 220 == 0), 0);
        if (b % 130 == 0) e.param(param_hash("power"), double(b % 260 != 0), 0);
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

// Ten seconds of host modulation on every modulatable parameter at every sample, with random
// offsets (past the ends of the ranges too), in blocks of 1 to 16 samples: nothing allocated,
// every sample finite, and no smoothed value moving faster per sample than its own ramp allows
// over the whole range.
TEST(AudioThread, ModulationAtEverySampleAllocatesNothingAndKeepsToTheSmoothing) {
    test::FakeHost host;
    const clap_plugin_t* plugin = create_instance(&host.host);
    ASSERT_TRUE(plugin->init(plugin));
    auto* render = static_cast<const clap_plugin_render_t*>(plugin->get_extension(plugin, CLAP_EXT_RENDER));
    ASSERT_TRUE(render->set(plugin, CLAP_RENDER_REALTIME));
    ParamList& list = params(shell_of_instance(plugin));
    set_plain_value(list.items[kOs], 0);  // keeps ten seconds quick
    ASSERT_TRUE(plugin->activate(plugin, 48000, 1, 512));
    ASSERT_TRUE(plugin->start_processing(plugin));

    const uint32_t modulated[] = {kInput, kThresh, kOutput, kMix, kStep, kRef, kMicGain};
    std::mt19937 random(23);
    std::uniform_real_distribution<double> unit(-1.2, 1.2);
    std::uniform_int_distribution<uint32_t> block_size(1, 16);
    test::StereoBuffers io(16);
    std::vector<clap_event_param_mod_t> mods;  // one flat list, refilled for every block
    mods.reserve(16 * 7);
    const clap_input_events_t in_list = {
        &mods, [](const clap_input_events_t* l) { return uint32_t(static_cast<const decltype(mods)*>(l->ctx)->size()); },
        [](const clap_input_events_t* l, uint32_t i) {
            return &(*static_cast<const decltype(mods)*>(l->ctx))[i].header;
        }};
    test::Events out;
    out.items.reserve(64);
    clap_output_events_t out_list = out.output();
    float before[kParamCount];
    for (uint32_t k : modulated) before[k] = list.items[k].smoother.current;

    const uint64_t total = 10 * 48000;
    for (uint64_t done = 0; done < total;) {
        const uint32_t frames = block_size(random);
        mods.clear();
        for (uint32_t t = 0; t < frames; ++t) {
            for (uint32_t k : modulated) {
                const ParamSpec& spec = *list.items[k].spec;
                clap_event_param_mod_t e{};
                e.header = {sizeof e, t, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
                e.param_id = list.items[k].host_id;
                e.note_id = -1;
                e.port_index = e.channel = e.key = -1;
                e.amount = unit(random) * (spec.max - spec.min);
                mods.push_back(e);
            }
        }
        for (uint32_t i = 0; i < frames; ++i) {
            io.left[i] = 0.3f * std::sin(0.05f * float(done + i));
            io.right[i] = -io.left[i];
        }
        clap_process_t p = io.process(frames, &in_list, &out_list);
        counting = true;
        plugin->process(plugin, &p);
        counting = false;
        for (uint32_t i = 0; i < frames; ++i)
            ASSERT_TRUE(std::isfinite(io.left[i]) && std::isfinite(io.right[i])) << done + i;
        for (uint32_t k : modulated) {
            const Param& param = list.items[k];
            const LinearSmoother& sm = param.smoother;
            if (sm.steps_per_change > 0) {
                const float slope = float(param.spec->max - param.spec->min) / float(sm.steps_per_change);
                ASSERT_LE(std::fabs(sm.current - before[k]), float(frames) * slope * 1.0001f)
                    << param.spec->id << " at " << done;
            }
            ASSERT_GE(sm.current, param.spec->min);
            ASSERT_LE(sm.current, param.spec->max);
            before[k] = sm.current;
        }
        host.run_callback(plugin);
        done += frames;
    }
    EXPECT_EQ(allocations.load(), 0);
    for (uint32_t k : modulated) EXPECT_EQ(plain_value(list.items[k]), list.items[k].spec->default_value);

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

// Memory running out inside a host's call is that call's failure: each allocation of
// activation refused in turn, activation says no and the host goes on; then it succeeds.
// (State is left out: the JSON library allocates in a destructor, where running out cannot be
// answered.)
TEST(HostCalls, RunningOutOfMemoryInActivationFailsItAndLeavesThePlugInUsable) {
    test::FakeHost host;
    const clap_plugin_t* plugin = create_instance(&host.host);
    ASSERT_TRUE(plugin->init(plugin));
    long refused = 0;
    for (;; ++refused) {
        ASSERT_LT(refused, 100000);
        refused_allocation = refused;
        const bool ok = plugin->activate(plugin, 48000, 1, 512);
        const bool reached = refused_allocation < 0;
        refused_allocation = -1;
        if (!reached) {
            ASSERT_TRUE(ok) << "fails with no allocation refused";
            break;
        }
        ASSERT_FALSE(ok) << "activates with allocation " << refused << " refused";
    }
    EXPECT_GT(refused, 0) << "activation allocates nothing, so refuses nothing";
    plugin->deactivate(plugin);
    EXPECT_TRUE(plugin->activate(plugin, 44100, 1, 256));
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

}  // namespace
}  // namespace qor::zelmor
