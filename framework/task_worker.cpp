#include "framework/task_worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qor {
namespace {

struct Worker {
    // The queues; held while a task runs, so that a queue is never destroyed under it and
    // only one thread consumes at a time.
    std::mutex registry;
    std::vector<detail::WorkerQueue*> queues;
    std::thread thread;  // guarded by `registry`

    std::mutex signal;
    std::condition_variable woken;
    bool wake = false;        // guarded by `signal`
    uint64_t generation = 0;  // guarded by `signal`; a thread ends when it is no longer its own

    ~Worker() {
        // Instances the host never destroyed: end the thread before the process goes.
        std::thread ending;
        {
            std::lock_guard lock(registry);
            ending = retire_thread();
        }
        join(std::move(ending));
    }

    // With `registry` held: the running thread, told to end; a thread started after this
    // has a generation of its own.
    std::thread retire_thread() {
        if (!thread.joinable()) return {};
        {
            std::lock_guard lock(signal);
            ++generation;
        }
        return std::move(thread);
    }

    void join(std::thread ending) {
        if (!ending.joinable()) return;
        woken.notify_all();
        ending.join();
    }

    void run(uint64_t mine) {
        for (;;) {
            {
                std::unique_lock lock(signal);
                woken.wait(lock, [&] { return wake || generation != mine; });
                if (generation != mine) return;
                wake = false;
            }
            // One task of each queue in turn until all are empty.
            for (bool more = true; more;) {
                more = false;
                std::lock_guard lock(registry);
                for (detail::WorkerQueue* q : queues) more |= q->run_one();
            }
        }
    }
};

Worker& worker() {
    static Worker w;
    return w;
}

}  // namespace

namespace detail {

void register_queue(WorkerQueue* queue) {
    Worker& w = worker();
    std::lock_guard lock(w.registry);
    w.queues.push_back(queue);
    if (!w.thread.joinable()) {
        uint64_t generation;
        {
            std::lock_guard inner(w.signal);
            generation = w.generation;
        }
        w.thread = std::thread([&w, generation] { w.run(generation); });
    }
}

void unregister_queue(WorkerQueue* queue) {
    Worker& w = worker();
    std::thread ending;
    {
        std::lock_guard lock(w.registry);
        std::erase(w.queues, queue);
        if (w.queues.empty()) ending = w.retire_thread();
    }
    w.join(std::move(ending));
}

}  // namespace detail

void wake_task_worker() {
    Worker& w = worker();
    {
        std::lock_guard lock(w.signal);
        w.wake = true;
    }
    w.woken.notify_one();
}

}  // namespace qor
