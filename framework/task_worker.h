// A per-instance background thread fed through a bounded queue. Posting never blocks,
// allocates or makes a system call, so the audio thread may post; a full queue refuses.
// The worker looks for work every few milliseconds instead of being woken, which keeps the
// post free of system calls. Destroying the worker stops and joins its thread; tasks still
// queued then are dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/spsc_ring.h"

namespace qor {

template <typename Task>
class TaskWorker {
public:
    using Handler = std::function<void(const Task&)>;

    TaskWorker(size_t capacity, Handler handler, std::chrono::milliseconds poll = std::chrono::milliseconds(2))
        : queue_(capacity), handler_(std::move(handler)), poll_(poll), thread_([this] { run(); }) {}

    ~TaskWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // One producer thread at a time (the audio thread).
    bool try_post(const Task& task) { return queue_.try_push(task); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            Task task;
            while (!stop_requested() && queue_.try_pop(task)) handler_(task);
            lock.lock();
            wake_.wait_for(lock, poll_, [this] { return stop_; });
        }
    }

    bool stop_requested() {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    SpscRing<Task> queue_;
    Handler handler_;
    std::chrono::milliseconds poll_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qor
