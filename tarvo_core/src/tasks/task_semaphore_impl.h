#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "tarvo_core/tasks/task_semaphore.h"

namespace tarvo::tasks_impl {

// A queued task that whoever comes first runs: a worker that takes it off the pool's queue, or a
// thread waiting on the semaphore the task is counted on.
struct QueuedTask {
    explicit QueuedTask(std::function<void()> task) : fn(std::move(task)) {}

    bool TryClaim() { return !claimed.load(std::memory_order_relaxed) && !claimed.exchange(true); }

    std::function<void()> fn;
    std::atomic<bool> claimed{false};
};

using QueuedTaskPtr = std::shared_ptr<QueuedTask>;

class TaskSemaphoreDataImpl final : public TaskSemaphore::Data {
public:
    explicit TaskSemaphoreDataImpl(int initialCount) : count(initialCount) {}

    // Registers a task counted on this semaphore so that a waiter can run it itself.
    void AddPending(QueuedTaskPtr task);
    // The most recently added task that nobody has started, claimed for the caller; null if none.
    QueuedTaskPtr ClaimPending();

    std::atomic<int32_t> count;
    std::condition_variable condition;
    std::mutex mutex;
    // Guarded by mutex. Threads blocked (or about to block) on the condition; Done takes the
    // mutex to wake them only when there are some.
    std::atomic<int32_t> numWaiters{0};
    // Guarded by mutex: tasks counted on this semaphore, oldest first; claimed ones are dropped
    // lazily.
    std::deque<QueuedTaskPtr> pending;
};

inline TaskSemaphoreDataImpl& GetImpl(const TaskSemaphore& semaphore) {
    return *static_cast<TaskSemaphoreDataImpl*>(semaphore.GetData());
}

} // namespace tarvo::tasks_impl
