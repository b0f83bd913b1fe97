#include "framework/task_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qor {
namespace {

TEST(SpscRing, RefusesWhenFullAndKeepsOrder) {
    SpscRing<int> ring(3);
    EXPECT_TRUE(ring.try_push(1));
    EXPECT_TRUE(ring.try_push(2));
    EXPECT_TRUE(ring.try_push(3));
    EXPECT_FALSE(ring.try_push(4));
    int v = 0;
    EXPECT_TRUE(ring.try_pop(v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(ring.try_push(4));
    for (int want : {2, 3, 4}) {
        ASSERT_TRUE(ring.try_pop(v));
        EXPECT_EQ(v, want);
    }
    EXPECT_FALSE(ring.try_pop(v));
}

TEST(TaskWorker, RunsEveryPostedTaskOnItsOwnThread) {
    std::atomic<int> sum{0};
    std::atomic<bool> other_thread{true};
    const auto poster = std::this_thread::get_id();
    {
        TaskWorker<int> worker(64, [&](const int& v) {
            if (std::this_thread::get_id() == poster) other_thread = false;
            sum += v;
        });
        for (int i = 1; i <= 10; ++i) ASSERT_TRUE(worker.try_post(i));
        for (int spin = 0; spin < 2000 && sum.load() != 55; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sum.load(), 55);
    EXPECT_TRUE(other_thread.load());
}

TEST(TaskWorker, FullQueueRefusesAndDestructionEndsABusyWorker) {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    auto worker = std::make_unique<TaskWorker<int>>(2, [&](const int&) {
        started++;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(worker->try_post(1));
    while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(worker->try_post(2));
    EXPECT_TRUE(worker->try_post(3));
    EXPECT_FALSE(worker->try_post(4));
    release = true;
    worker.reset();  // joins; the tasks still queued are dropped
    EXPECT_LE(started.load(), 3);
}

}  // namespace
}  // namespace qor
