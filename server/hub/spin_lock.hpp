// A lock for sections of a few instructions (no loop, no allocation, no call out): waiting
// threads spin, and yield now and then in case the holder was preempted.
#pragma once

#include <atomic>
#include <thread>

namespace tarnwheel {

class SpinLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins % 64 == 0) std::this_thread::yield();
            }
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace tarnwheel
