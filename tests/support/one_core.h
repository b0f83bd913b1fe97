// Pins the calling thread, and every thread it starts from now on, to the processor it is
// running on; the destructor gives the calling thread its old set back. (POSIX / Linux.)
#pragma once

#include <pthread.h>
#include <sched.h>

namespace qor::test {

class OneCore {
public:
    OneCore() {
        pinned_ = pthread_getaffinity_np(pthread_self(), sizeof(old_), &old_) == 0;
        const int cpu = sched_getcpu();
        if (!pinned_ || cpu < 0) {
            pinned_ = false;
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
    }
    ~OneCore() {
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(old_), &old_);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t old_{};
    bool pinned_ = false;
};

}  // namespace qor::test
