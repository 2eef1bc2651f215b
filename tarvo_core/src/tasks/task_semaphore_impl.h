#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

// The tasks counted on a semaphore, oldest first. Most semaphores never see a task that another
// thread could run (everything ran inline), so the list allocates nothing until its first task.
class PendingTasks {
public:
    bool empty() const { return _head == _tasks.size(); }
    QueuedTaskPtr& front() { return _tasks[_head]; }
    QueuedTaskPtr& back() { return _tasks.back(); }
    void push_back(QueuedTaskPtr task) { _tasks.push_back(std::move(task)); }
    void pop_front() {
        _tasks[_head++].reset();
        ShrinkIfEmpty();
    }
    void pop_back() {
        _tasks.pop_back();
        ShrinkIfEmpty();
    }

private:
    void ShrinkIfEmpty() {
        if (_head == _tasks.size()) {
            _tasks.clear();
            _head = 0;
        }
    }

    std::vector<QueuedTaskPtr> _tasks;
    size_t _head = 0;
};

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
    PendingTasks pending;
};

inline TaskSemaphoreDataImpl& GetImpl(const TaskSemaphore& semaphore) {
    return *static_cast<TaskSemaphoreDataImpl*>(semaphore.GetData());
}

} // namespace tarvo::tasks_impl
