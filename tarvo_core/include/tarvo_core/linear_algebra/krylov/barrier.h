#pragma once

// The counting barrier of the participants of one parallel apply or solve, and its busy wait.
//
// The participants share one atomic counter that starts at 0 and only grows; each holds its own
// handle with its next level. Level k is reached when the counter reaches k times the number of
// participants, so the barrier never needs resetting between uses. Waiting spins with short pauses
// and gives up the processor about every millisecond; there is no timeout, so every participant
// must arrive at every barrier.

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarvo::krylov {

class BarrierHandle {
public:
    // A handle on a fresh counter for `numThreads` participants; share it with Share.
    explicit BarrierHandle(int32_t numThreads)
        : numThreads(numThreads), _owner(std::make_shared<std::atomic<uint64_t>>(0)), counter(_owner.get()),
          target(uint64_t(numThreads)) {}

    // Another participant's handle on the same counter, at the first level.
    BarrierHandle Share() const {
        BarrierHandle other(*this);
        other.target = uint64_t(numThreads);
        return other;
    }

    int32_t numThreads = 1;

private:
    std::shared_ptr<std::atomic<uint64_t>> _owner;

public:
    std::atomic<uint64_t>* counter = nullptr;
    uint64_t target = 0;
};

// Returns once the counter has reached the handle's level; yields every intervalNs of spinning.
inline void SpinWaitForCounter(const BarrierHandle& handle, int64_t intervalNs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (handle.counter->load(std::memory_order_acquire) >= handle.target) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() >= intervalNs) {
            sched_yield();
            start = std::chrono::steady_clock::now();
        }
        for (int i = 0; i < 50; ++i) {
            asm volatile("nop");
        }
    }
}

// Arrives at the handle's next level and waits until every participant has.
inline void ArriveAndWait(BarrierHandle& handle) {
    if (handle.numThreads == 1) {
        return;
    }
    const uint64_t old = handle.counter->fetch_add(1, std::memory_order_seq_cst);
    if (old + 1 < handle.target) {
        SpinWaitForCounter(handle, 1000000);
    }
    handle.target += uint64_t(handle.numThreads);
}

} // namespace tarvo::krylov
