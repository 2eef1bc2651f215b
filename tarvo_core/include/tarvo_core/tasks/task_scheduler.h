#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/tasks/task_semaphore.h"

namespace tarvo {

class TaskScheduler;

namespace tasks_impl {
class TaskPool;
// What a scheduler shares with the threads bound to it (counted bindings); it outlives the
// scheduler while a bound thread still holds it.
struct SchedulerLink;
// The scheduler whose pool serves this thread's same-thread queue (the one that first bound it
// or whose worker it is), or null. A later bind to another scheduler leaves it in place.
TARVO_CORE_API const TaskScheduler* GetPoolBoundToThisThread();
} // namespace tasks_impl

// The engine's worker pool: a fixed number of worker threads (0 to 256) named "Tarvo Worker %d",
// a per-thread record of the current scheduler so deep library code finds the pool without it
// being passed down, counted binding of other threads, and two single-threaded switches (one
// for the whole scheduler, one stackable per thread) under which every parallel loop runs
// serially on its caller.
class TARVO_CORE_API TaskScheduler {
public:
    static constexpr int kMaxNumThreads = 256;

    struct Config {
        Config();

        int32_t numThreads;
        // Stack size for tasks, in bytes. Tasks run on the worker threads' own stacks, which are
        // made at least this large (the system default of several MiB is usually larger).
        int32_t fiberStackSize = 0x40000;
    };

    // Binds the constructing thread.
    explicit TaskScheduler(int numThreads);
    explicit TaskScheduler(const Config& config);
    // Unbinds the calling thread. Any other thread except a worker of this scheduler may destroy
    // it: the constructing thread's binding then lapses, and that thread finds itself unbound
    // the next time it asks. Other threads that bound themselves must unbind first.
    ~TaskScheduler();

    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    static int GetNumSupportedLogicalProcessors();
    static int GetNumSupportedPhysicalProcessors();

    // The scheduler bound to the calling thread, or null. Neither creates anything.
    static TaskScheduler* TryGet();
    static TaskScheduler* Get();
    static bool IsCurrentThreadAWorker();

    static void PushLocalSingleThreadedMode();
    static void PopLocalSingleThreadedMode();
    static bool IsLocalSingleThreaded();

    void BindThisThread();
    void UnbindThisThread();

    // Worker count; 0 while either single-threaded mode is on.
    int GetNumThreads() const;
    // Workers other than the caller; 0 while either single-threaded mode is on.
    int GetNumOtherThreads() const;

    void SetGlobalSingleThreadedMode(bool singleThreaded);

    // Queues a task. A same-thread task waits on the submitting thread's own queue and runs when
    // that thread next waits on a TaskSemaphore (or, on a worker, when its current task ends);
    // with no workers every task is a same-thread task. Never runs the task itself.
    void AddTaskNoProfile(std::function<void()> task, bool sameThread);
    void AddTaskVerboseProfile(std::string_view name, std::function<void()> task);

    template <typename Fn> void AddTask(std::string_view name, Fn&& fn) {
        AddTaskNoProfile(std::function<void()>(std::forward<Fn>(fn)), GetNumThreads() == 0);
    }

    // Counts the task on the semaphore: Add(1) now, Done(1) when fn returns. A thread waiting on
    // the semaphore runs the task itself if no worker has started it yet.
    template <typename Fn> void AddTask(TaskSemaphore semaphore, std::string_view name, Fn&& fn) {
        semaphore.Add(1);
        AddTaskCountedOn(semaphore, std::function<void()>([semaphore, fn = std::forward<Fn>(fn)]() mutable {
                             fn();
                             semaphore.Done(1);
                         }),
                         GetNumThreads() == 0);
    }

    // Hands fn to idle workers only, so that its invocations run at the same time: between
    // minCount and count of them (0 when fewer can be had), each called with (index, number of
    // invocations). With callerCounts the caller counts as one available thread: when the idle
    // workers cannot take all count invocations, one of them is left for the caller, which runs
    // it when it waits on the semaphore. Returns the number of invocations; the semaphore then
    // counts exactly those (fn is expected to call Done(1) on it when the caller waits for them).
    int BatchEnqueueOnAvailableWorkers(TaskSemaphore semaphore, std::function<void(int, int)> fn, int minCount,
                                       int count, bool callerCounts);

    // Queues count tasks that each spin for the given time; sleeping workers wake to take them.
    void TryToWakeUpMoreWorkers(int count, std::chrono::nanoseconds spin);

    // Internal: the queue behind AddTask with a semaphore.
    void AddTaskCountedOn(const TaskSemaphore& semaphore, std::function<void()> task, bool sameThread);
    // Internal: the worker pool (null without workers).
    tasks_impl::TaskPool* GetPool() const { return _pool.get(); }

    // Work handed to the worker pool since the scheduler was made: each task queued for the
    // workers, each batch placed on them and each parallel loop offered to them counts one.
    // Work run on the caller (same-thread tasks, loops too small to split, single-threaded
    // modes) counts nothing. Lets callers see whether a path pays for a hand-off.
    uint64_t GetNumPoolHandOffs() const { return _numPoolHandOffs.load(std::memory_order_relaxed); }
    // Internal: counts one hand-off to the pool.
    void CountPoolHandOff() { _numPoolHandOffs.fetch_add(1, std::memory_order_relaxed); }

private:
    void Initialize(const Config& config);

    int _numWorkers = 0;
    std::atomic<bool> _globalSingleThreaded{false};
    std::atomic<uint64_t> _numPoolHandOffs{0};
    // The threads other than workers that are bound to this scheduler right now, and whether
    // it is still alive for them.
    std::shared_ptr<tasks_impl::SchedulerLink> _link;
    std::unique_ptr<tasks_impl::TaskPool> _pool;
};

// Marks a blocking wait that does not go through TaskSemaphore (a condition variable, a join) on
// the calling thread. On a worker, a stand-in thread takes the worker's place at the task queue
// while the object lives, as it does during a semaphore wait, so that queued work the wait
// depends on still runs; elsewhere it does nothing.
class TARVO_CORE_API ScopedBlockingWait {
public:
    ScopedBlockingWait();
    ~ScopedBlockingWait();

    ScopedBlockingWait(const ScopedBlockingWait&) = delete;
    ScopedBlockingWait& operator=(const ScopedBlockingWait&) = delete;

private:
    tasks_impl::TaskPool* _pool;
};

// Makes the calling thread, which must be a thread of its own (not one of the pool's, not bound
// to any scheduler), count as a worker of `scheduler` while the object lives: for long-lived
// loops that block on their own condition variables and so must not hold a pool thread.
// IsCurrentThreadAWorker is true there, TryGet gives the scheduler, and parallel loops and
// tasks hand their work to the whole pool: GetNumOtherThreads counts every pool worker, since
// this thread is none of them. Its blocking waits need no stand-in, because no pool thread is
// tied up. The scheduler must outlive the object.
class TARVO_CORE_API ScopedDedicatedWorker {
public:
    explicit ScopedDedicatedWorker(TaskScheduler& scheduler);
    // Runs what is left in the thread's same-thread queue, then gives the thread back.
    ~ScopedDedicatedWorker();

    ScopedDedicatedWorker(const ScopedDedicatedWorker&) = delete;
    ScopedDedicatedWorker& operator=(const ScopedDedicatedWorker&) = delete;

private:
    TaskScheduler& _scheduler;
};

// Holds the calling thread in local single-threaded mode while the object lives (when `enter`),
// and leaves it also when the scope ends by an exception.
class ScopedLocalSingleThreadedMode {
public:
    explicit ScopedLocalSingleThreadedMode(bool enter = true) : _entered(enter) {
        if (_entered) {
            TaskScheduler::PushLocalSingleThreadedMode();
        }
    }
    ~ScopedLocalSingleThreadedMode() {
        if (_entered) {
            TaskScheduler::PopLocalSingleThreadedMode();
        }
    }

    ScopedLocalSingleThreadedMode(const ScopedLocalSingleThreadedMode&) = delete;
    ScopedLocalSingleThreadedMode& operator=(const ScopedLocalSingleThreadedMode&) = delete;

private:
    bool _entered;
};

// Names the calling thread; Linux keeps the first 15 characters. Never fails an operation.
TARVO_CORE_API void SetCurrentThreadName(const char* name);

} // namespace tarvo
