// The audio path allocates nothing, also while configuration changes are answered by the
// background thread. Global allocation functions are replaced to count calls made on a
// thread while it has counting switched on.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "chain_rig.h"
#include "tests/support/aligned_block.h"
#include "tests/support/sanitizer_build.h"

namespace {

// Checks that running the signal chain makes no call to the replaced operators new and delete on
// the calling thread. Those operators funnel into four helpers, which raise one shared counter
// while the calling thread's flag is on. The rebuild test raises the flag around processing a
// block and collecting its request, then lowers it before handing the request to a builder thread.
// It waits for that build before the next block, and finally compares counter readings and the
// chain's built state.
thread_local bool counting = false;
std::atomic<uint64_t> counted{0};

void* allocate(std::size_t size) {
    if (counting) counted.fetch_add(1, std::memory_order_relaxed);
    // A null from malloc(0) would be legal, so asking for at least one byte leaves null to mean
    // failure alone.
    void* p = std::malloc(size != 0 ? size : 1);
    // The nothrow operators share this helper and are noexcept, so failure ends the process
    // instead of throwing or returning null.
    if (p == nullptr) std::abort();
    return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (counting) counted.fetch_add(1, std::memory_order_relaxed);
    void* p = qor::test::aligned_block(std::size_t(align), size);
    if (p == nullptr) std::abort();
    return p;
}

void release(void* p) {
    // Deleting null frees nothing and is left out of the count.
    if (counting && p != nullptr) counted.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

void release_aligned(void* p) {
    if (counting && p != nullptr) counted.fetch_add(1, std::memory_order_relaxed);
    // Blocks from aligned_block go back through its own counterpart, which is why the align_val_t
    // deletes must not reach release().
    qor::test::free_aligned_block(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release_aligned(p); }

namespace qor::dsp {
namespace {

// Plays the framework's background thread: builds every posted request.
struct Builder {
    std::shared_ptr<RebuildSlot> slot;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<RebuildRequest> queue;
    uint64_t built = 0;
    bool stop = false;
    // Declared last because members initialise in declaration order: the slot, mutex, queue and
    // stop flag must exist before loop() starts using them.
    std::thread thread{[this] { loop(); }};

    explicit Builder(std::shared_ptr<RebuildSlot> s) : slot(std::move(s)) {}
    ~Builder() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex so the worker cannot miss it between testing its predicate and
            // going to sleep. The join then keeps the members alive until loop() has returned.
            stop = true;
        }
        wake.notify_all();
        thread.join();
    }
    void post(const RebuildRequest& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(r);
        }
        wake.notify_all();
    }
    // The audio loop runs far faster than real time; waiting here keeps the answer
    // inside the chain's one second.
    void wait_until_built(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The count is a running total since construction, not a queue length: after the third
        // post the caller waits for built to reach 3.
        wake.wait(lock, [&] { return built >= count; });
    }
    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            // Stop is tested before the queue, so requests still waiting at destruction are
            // dropped.
            if (stop) return;
            const RebuildRequest r = queue.front();
            queue.pop_front();
            // The build runs unlocked so that post() is not held up. Raising built only after
            // relocking means a waiter that sees the new total also sees the finished build.
            lock.unlock();
            build_prebuilt(r, *slot);
            lock.lock();
            ++built;
            // Poster, waiter and worker share one condition variable with different predicates, so
            // every sleeper is woken to test its own.
            wake.notify_all();
        }
    }
};

// Compilers may remove a matching new and delete; storing the pointer in a volatile keeps the pair
// in the program.
int* volatile escaped = nullptr;

TEST(AudioPath, CounterSeesAllocations) {
    const uint64_t before = counted.load();
    counting = true;
    escaped = new int(3);
    delete escaped;
    counting = false;
    // One new and one delete give 2, which proves the counter works before the next test relies on
    // a zero.
    EXPECT_EQ(counted.load() - before, 2u);
}

TEST(AudioPath, AllocatesNothingAcrossRebuilds) {
    const uint64_t before = counted.load();
    ChainSettings settings;
    settings.ext = true;
    testing::ChainRig rig(48000.f, settings, true);
    Builder builder(rig.slot);
    const testing::Stereo in = testing::noise(256, 0.5f, 8);
    std::vector<float> left(256), right(256);
    uint64_t posted = 0;
    uint32_t changes = 0;
    // Forty changes, each answered and faded back in long before the next; the sanitizer
    // build keeps a fifth of the steady blocks between them.
    const uint32_t stride = qor::test::kSanitizerBuild ? 5 : 1;
    for (uint32_t block = 0; block < 6000; block += stride) {
        // Hits blocks 75, 225 and so on up to 5925, which is 40 changes. Both 75 and 150 are
        // multiples of 5, so a stride of 5 meets the same blocks.
        if (block % 150 == 75) {
            ++changes;
            // The differing periods vary the combinations: change 1 gives caps 1, feed 3, os 1,
            // and change 40 gives caps 0, feed 1, os 1.
            rig.settings.caps = int32_t(changes % 10);
            rig.settings.feed = int32_t((changes * 3) % 7);
            rig.settings.os = int32_t(changes % 3);
            rig.settings.trim = 0.1f + 0.1f * float(changes % 8);
            rig.settings.link = changes % 2 == 0;
            // The gate's controls: its circuits fold their new static matrices in place.
            rig.settings.thresh = -40.f + 5.f * float(changes % 9);
            rig.settings.weight = int32_t(changes / 2 % 2);
        }
        // The rig overwrites its buffers, so each block starts again from the same noise.
        std::copy(in.left.begin(), in.left.end(), left.begin());
        std::copy(in.right.begin(), in.right.end(), right.begin());
        counting = true;
        // The key is mono and has 200 frames against the block's 256, so a key shorter than the
        // block is covered too.
        rig.run(left.data(), right.data(), uint32_t(left.size()), in.right.data(), nullptr, 1, 200);
        const std::optional<RebuildRequest> request = take_request(*rig.chain);
        // Lowered before posting, since the deque may allocate when it grows.
        counting = false;
        if (request) {
            builder.post(*request);
            builder.wait_until_built(++posted);
        }
    }
    EXPECT_EQ(counted.load() - before, 0u);
    EXPECT_EQ(posted, changes);  // every change answered once, never repeated
    const SignalChain& c = *rig.chain;
    EXPECT_EQ(c.caps_built, uint8_t(changes % 10));
    EXPECT_EQ(c.oversampling_built, uint8_t(changes % 3));
    ASSERT_TRUE(rig.slot->box.has_value());
    EXPECT_EQ(rig.slot->box->consumed, 1);
}

}  // namespace
}  // namespace qor::dsp
