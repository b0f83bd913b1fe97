// The process's background thread: one thread serves the task queues of every instance.
// Posting (the audio thread) pushes into the queue's bounded ring and never blocks, allocates
// or makes a system call; a full ring refuses. The thread sleeps until wake_task_worker() is
// called, which the shell does from the host's main-thread callback that the poster asks for
// (request_worker_wake in plugin_shell.h); nothing polls. Tasks of a host that never calls back
// wait for the next wake: their poster must not depend on them (the signal chain rebuilds on
// the audio thread after a second without an answer).
// The thread starts with the first queue and ends with the last one. Destroying a queue
// waits for a task of it that is running; tasks still queued are dropped.
#pragma once

#include <cstddef>
#include <functional>

#include "framework/spsc_ring.h"

namespace qor {

namespace detail {
struct WorkerQueue {
    // Worker thread: runs one queued task; false when there was none.
    virtual bool run_one() = 0;

protected:
    ~WorkerQueue() = default;
};
void register_queue(WorkerQueue* queue);
void unregister_queue(WorkerQueue* queue);
}  // namespace detail

// Any thread but the audio thread: the worker runs every queued task, then sleeps again.
void wake_task_worker();

template <typename Task>
class TaskQueue final : detail::WorkerQueue {
public:
    using Handler = std::function<void(const Task&)>;

    TaskQueue(size_t capacity, Handler handler) : ring_(capacity), handler_(std::move(handler)) {
        detail::register_queue(this);
    }
    ~TaskQueue() { detail::unregister_queue(this); }

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // One producer thread at a time (the audio thread). The task runs after the next wake.
    bool try_post(const Task& task) { return ring_.try_push(task); }

private:
    bool run_one() override {
        Task task;
        if (!ring_.try_pop(task)) return false;
        handler_(task);
        return true;
    }

    SpscRing<Task> ring_;
    Handler handler_;
};

}  // namespace qor
