/*
 * Checks the bounded ring and the task queues whose handlers run on a shared worker thread. A test
 * posts values, calls wake_task_worker and polls atomic counters that the handlers raise; posting
 * alone runs nothing. The counters are declared before the queues that use them, so they outlive
 * every handler.
 */
#include "framework/task_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qor {
namespace {

TEST(SpscRing, RefusesWhenFullAndKeepsOrder) {
    // All three slots are usable; none is kept free to tell full from empty.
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

// Sleeps about 1 ms between checks and gives up after 4000 of them. The condition is tested once
// more at the end, so a change during the last sleep still counts.
template <typename Done>
bool wait_until(Done done) {
    for (int spin = 0; spin < 4000 && !done(); ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(TaskWorker, RunsPostedTasksOnItsOwnThreadOnlyWhenWoken) {
    std::atomic<int> sum{0};
    // Starts true and is cleared by any task that runs on the posting thread.
    std::atomic<bool> other_thread{true};
    const auto poster = std::this_thread::get_id();
    {
        TaskQueue<int> queue(64, [&](const int& v) {
            if (std::this_thread::get_id() == poster) other_thread = false;
            sum += v;
        });
        for (int i = 1; i <= 10; ++i) ASSERT_TRUE(queue.try_post(i));
        // Nothing polls: without a wake the tasks wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(sum.load(), 0);
        wake_task_worker();
        // 1 + 2 + ... + 10 is 55; the 100 posted next makes 155 and shows that the worker can be
        // woken again after going idle.
        EXPECT_TRUE(wait_until([&] { return sum.load() == 55; }));
        ASSERT_TRUE(queue.try_post(100));
        wake_task_worker();
        EXPECT_TRUE(wait_until([&] { return sum.load() == 155; }));
    }
    EXPECT_TRUE(other_thread.load());
}

TEST(TaskWorker, OneThreadServesEveryQueueAndOutlivesAnyOneOfThem) {
    std::atomic<int> a_runs{0}, b_runs{0};
    std::thread::id a_thread, b_thread;
    auto b = std::make_unique<TaskQueue<int>>(4, [&](const int&) {
        // The id is stored before the counter goes up. The test reads it only after seeing the
        // counter, so the plain variable needs no lock.
        b_thread = std::this_thread::get_id();
        b_runs++;
    });
    {
        TaskQueue<int> a(4, [&](const int&) {
            a_thread = std::this_thread::get_id();
            a_runs++;
        });
        ASSERT_TRUE(a.try_post(1));
        ASSERT_TRUE(b->try_post(1));
        wake_task_worker();
        ASSERT_TRUE(wait_until([&] { return a_runs.load() == 1 && b_runs.load() == 1; }));
        EXPECT_EQ(a_thread, b_thread);
        // Posted without a wake, so it is still waiting when the queue ends.
        ASSERT_TRUE(a.try_post(2));  // dropped with its queue
    }
    ASSERT_TRUE(b->try_post(2));
    wake_task_worker();
    EXPECT_TRUE(wait_until([&] { return b_runs.load() == 2; }));
    EXPECT_EQ(a_runs.load(), 1);
    b.reset();
    // The last queue ended the thread; a new queue starts one again.
    std::atomic<int> c_runs{0};
    TaskQueue<int> c(4, [&](const int&) { c_runs++; });
    ASSERT_TRUE(c.try_post(1));
    wake_task_worker();
    EXPECT_TRUE(wait_until([&] { return c_runs.load() == 1; }));
}

TEST(TaskWorker, FullQueueRefusesAndDestructionWaitsForARunningTask) {
    std::atomic<bool> release{false};
    std::atomic<int> started{0}, finished{0};
    auto queue = std::make_unique<TaskQueue<int>>(2, [&](const int&) {
        started++;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished++;
    });
    ASSERT_TRUE(queue->try_post(1));
    wake_task_worker();
    // Task 1 has left the queue once it runs, which frees its slot. Without this wait it could
    // still fill one of the two, and task 3 would be refused.
    ASSERT_TRUE(wait_until([&] { return started.load() == 1; }));
    EXPECT_TRUE(queue->try_post(2));
    EXPECT_TRUE(queue->try_post(3));
    EXPECT_FALSE(queue->try_post(4));
    // The release has to come from another thread, as this one is blocked in the queue's
    // destructor until the running task returns.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    queue.reset();  // waits for the running task; the tasks still queued may be dropped
    // Whatever had started has also finished. At most three can have started, since the fourth was
    // never accepted.
    EXPECT_EQ(finished.load(), started.load());
    EXPECT_LE(started.load(), 3);
    releaser.join();
}

}  // namespace
}  // namespace qor
