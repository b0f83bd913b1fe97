// A bounded single-producer single-consumer ring of trivially copyable records. Neither side
// allocates, locks or waits: a push into a full ring fails, a pop from an empty ring fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace qor {

template <typename T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpscRing(size_t capacity) : size_(capacity + 1), slots_(std::make_unique<T[]>(capacity + 1)) {}

    bool try_push(const T& item) {
        size_t tail = tail_.load(std::memory_order_relaxed);
        size_t next = tail + 1 == size_ ? 0 : tail + 1;
        if (next == head_.load(std::memory_order_acquire)) return false;
        slots_[tail] = item;
        tail_.store(next, std::memory_order_release);
        return true;
    }

    bool try_pop(T& item) {
        size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = slots_[head];
        head_.store(head + 1 == size_ ? 0 : head + 1, std::memory_order_release);
        return true;
    }

    // Looks at the oldest item without taking it.
    const T* front() const {
        size_t head = head_.load(std::memory_order_relaxed);
        return head == tail_.load(std::memory_order_acquire) ? nullptr : &slots_[head];
    }

private:
    size_t size_;
    std::unique_ptr<T[]> slots_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace qor
