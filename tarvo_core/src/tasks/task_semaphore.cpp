#include "tarvo_core/tasks/task_semaphore.h"

#include <thread>

#include "tarvo_core/utils/debug_inl.h"
#include "task_pool.h"
#include "task_semaphore_impl.h"
#include "thread_state.h"

namespace tarvo {

namespace tasks_impl {

void TaskSemaphoreDataImpl::AddPending(QueuedTaskPtr task) {
    std::lock_guard<std::mutex> lock(mutex);
    // Tasks usually start in the order they were queued: dropping the started ones at the front
    // keeps the list short when nobody waits.
    while (!pending.empty() && pending.front()->claimed.load(std::memory_order_relaxed)) {
        pending.pop_front();
    }
    pending.push_back(std::move(task));
    if (numWaiters.load() > 0) {
        condition.notify_all();
    }
}

QueuedTaskPtr TaskSemaphoreDataImpl::ClaimPending() {
    std::lock_guard<std::mutex> lock(mutex);
    while (!pending.empty()) {
        QueuedTaskPtr task = std::move(pending.back());
        pending.pop_back();
        if (task->TryClaim()) {
            return task;
        }
    }
    return nullptr;
}

} // namespace tasks_impl

namespace {

using tasks_impl::GetImpl;
using tasks_impl::QueuedTaskPtr;
using tasks_impl::TaskSemaphoreDataImpl;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

constexpr int kSpinBeforeSleep = 2000;

void RunClaimed(QueuedTaskPtr task) {
    std::function<void()> fn = std::move(task->fn);
    task.reset();
    fn();
}

} // namespace

TaskSemaphore::Data::~Data() = default;

TaskSemaphore::TaskSemaphore(int initialCount) : _data(std::make_shared<TaskSemaphoreDataImpl>(initialCount)) {}

void TaskSemaphore::Add(int n) const {
    GetImpl(*this).count.fetch_add(n);
}

bool TaskSemaphore::Done(int n) const {
    TaskSemaphoreDataImpl& impl = GetImpl(*this);
    const int32_t newCount = impl.count.fetch_sub(n) - n;
    // Below zero the waiters would wait for the count to come back up, which nothing promises:
    // a lost wake-up in the making.
    TARVO_ASSERT_MSG(newCount >= 0, "TaskSemaphore::Done took the count below zero (%d).", newCount);
    if (newCount == 0 && impl.numWaiters.load() > 0) {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.condition.notify_all();
    }
    return newCount == 0;
}

bool TaskSemaphore::IsDone() const {
    return GetImpl(*this).count.load() == 0;
}

void TaskSemaphore::Wait() const {
    TaskSemaphoreDataImpl& impl = GetImpl(*this);
    if (impl.count.load() == 0) {
        return;
    }
    // Run what this thread may run itself: its own same-thread tasks and the work counted on this
    // semaphore that no worker has started. Nothing else, so a never-ending task cannot end up
    // on this stack.
    for (;;) {
        if (impl.count.load() == 0) {
            return;
        }
        if (tasks_impl::RunOneSameThreadTask()) {
            continue;
        }
        if (QueuedTaskPtr task = impl.ClaimPending()) {
            RunClaimed(std::move(task));
            continue;
        }
        break;
    }
    // The rest runs on other threads; it usually ends within a few microseconds.
    for (int i = 0; i < kSpinBeforeSleep; ++i) {
        if (impl.count.load(std::memory_order_relaxed) == 0) {
            if (impl.count.load() == 0) {
                return;
            }
        }
        CpuRelax();
    }
    // A pool thread that sleeps here lets a stand-in take its place at the queue.
    tasks_impl::TaskPool* const pool = tasks_impl::GetWorkerPool();
    if (pool != nullptr) {
        pool->BeginBlockingWait();
    }
    std::unique_lock<std::mutex> lock(impl.mutex);
    impl.numWaiters.fetch_add(1);
    while (impl.count.load() != 0) {
        // Work counted on this semaphore may still arrive from other threads; run it here rather
        // than leave it to a pool whose workers may all be waiting.
        if (!impl.pending.empty()) {
            QueuedTaskPtr task = std::move(impl.pending.back());
            impl.pending.pop_back();
            if (task->TryClaim()) {
                lock.unlock();
                if (pool != nullptr) {
                    pool->EndBlockingWait();
                }
                RunClaimed(std::move(task));
                tasks_impl::RunAllSameThreadTasks();
                if (pool != nullptr) {
                    pool->BeginBlockingWait();
                }
                lock.lock();
            }
            continue;
        }
        impl.condition.wait(lock);
    }
    impl.numWaiters.fetch_sub(1);
    lock.unlock();
    if (pool != nullptr) {
        pool->EndBlockingWait();
    }
}

bool TaskSemaphore::WaitFor(std::chrono::nanoseconds timeout) const {
    TaskSemaphoreDataImpl& impl = GetImpl(*this);
    if (impl.count.load() == 0) {
        return true;
    }
    // A century stands for "forever" without overflowing the clock.
    const std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
    std::unique_lock<std::mutex> lock(impl.mutex);
    const auto deadline = std::chrono::system_clock::now() + std::min(timeout, longest);
    impl.numWaiters.fetch_add(1);
    const bool done = impl.condition.wait_until(lock, deadline, [&impl] { return impl.count.load() == 0; });
    impl.numWaiters.fetch_sub(1);
    return done;
}

} // namespace tarvo
