#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "tarvo_core/export.h"

namespace tarvo {

// A shared counter of outstanding work. Copies share one count: a task takes its own copy, so
// the state outlives the submitting frame while the task finishes its Done.
//
// Waiting never ties up a worker with unrelated work: a waiter first runs the same-thread tasks
// of its own thread and the work that was submitted against this very semaphore (AddTask with
// the semaphore, the caller's share of a batch) and has not started yet; only then does it
// block, until the rest (already running on other threads) has finished. It never picks up
// other queued tasks, so a task that never returns cannot end up nested under a waiter.
class TARVO_CORE_API TaskSemaphore {
public:
    // The shared state; its implementation is private to the core library.
    class TARVO_CORE_API Data {
    public:
        virtual ~Data();
    };

    explicit TaskSemaphore(int initialCount = 0);

    void Add(int n) const;
    // Subtracts n and returns whether the count is now 0; at 0 every waiter wakes. Driving the
    // count below zero is a programming error and asserts.
    bool Done(int n = 1) const;
    bool IsDone() const;
    void Wait() const;
    // Returns whether the count reached 0 before the timeout (measured on the system clock).
    bool WaitFor(std::chrono::nanoseconds timeout) const;

    Data* GetData() const { return _data.get(); }

private:
    std::shared_ptr<Data> _data;
};

} // namespace tarvo
