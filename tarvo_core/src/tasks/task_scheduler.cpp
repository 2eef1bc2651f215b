/*
 * Sets up and tears down a scheduler and decides where its work runs. With at least one worker,
 * tasks go to a TaskPool; with none, they go to the calling thread's own list, which
 * TaskSemaphore::Wait works through. Work counted on a semaphore is also registered there, so a
 * waiting thread can claim what no worker has started. Threads are tied to a scheduler through a
 * shared link that the destructor cuts before it drains and frees the pool.
 */
#include "tarvo_core/tasks/task_scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "task_pool.h"
#include "task_semaphore_impl.h"
#include "thread_state.h"

namespace tarvo {

namespace {

int GetHardwareConcurrency() {
    return static_cast<int>(std::thread::hardware_concurrency());
}

int CapThreadCount(int count) {
    return std::min(count, TaskScheduler::kMaxNumThreads);
}

} // namespace

// The pool is looked up once and kept, so the destructor ends the wait on the pool where it began.
// On a thread without a worker pool both ends do nothing.
ScopedBlockingWait::ScopedBlockingWait() : _pool(tasks_impl::GetWorkerPool()) {
    if (_pool != nullptr) {
        _pool->BeginBlockingWait();
    }
}

ScopedBlockingWait::~ScopedBlockingWait() {
    if (_pool != nullptr) {
        _pool->EndBlockingWait();
    }
}

void SetCurrentThreadName(const char* name) {
    // Linux refuses names longer than 15 characters; keep their start instead of failing.
    char shortName[16] = {};
    if (name != nullptr) {
        // Copies at most 15 characters; the zero-filled array supplies the terminator that strncpy
        // omits for longer names. A null name leaves the string empty.
        std::strncpy(shortName, name, sizeof(shortName) - 1);
    }
    (void)pthread_setname_np(pthread_self(), shortName);
}

TaskScheduler::Config::Config() : numThreads(CapThreadCount(GetHardwareConcurrency())) {}

TaskScheduler::TaskScheduler(int numThreads) {
    Config config;
    config.numThreads = numThreads;
    config.fiberStackSize = 0x40000;
    Initialize(config);
}

TaskScheduler::TaskScheduler(const Config& config) {
    Initialize(config);
}

void TaskScheduler::Initialize(const Config& config) {
    const int requested = config.numThreads;
    if (requested > kMaxNumThreads) {
        TARVO_LOG_WARNING("The requested number of threads (%d) is larger than the maximum supported (%d) and will be "
                          "clamped to %d.",
                          requested, kMaxNumThreads, kMaxNumThreads);
    }
    const int hardware = GetHardwareConcurrency();
    // hardware_concurrency() may return 0 when the count is unknown, and then this check is
    // skipped. A request above the hardware count is only warned about, not reduced.
    if (hardware >= 1 && requested > hardware) {
        TARVO_LOG_WARNING(
            "The requested number of threads (%d) is larger than the maximum number of threads that can run "
            "concurrently on the machine (%d). This may degrade simulation performance.",
            requested, hardware);
    }
    // Zero or a negative request gives no workers, so no pool is made and tasks stay on the thread
    // that adds them.
    _numWorkers = std::clamp(requested, 0, kMaxNumThreads);
    _link = std::make_shared<tasks_impl::SchedulerLink>();
    if (_numWorkers > 0) {
        // Tasks run on the workers' own stacks (several MiB by default), never smaller than the
        // configured task stack.
        _pool = std::make_unique<tasks_impl::TaskPool>(this, _numWorkers,
                                                       static_cast<size_t>(std::max(config.fiberStackSize, 0)));
    }
    BindThisThread();
    tasks_impl::MarkConstructorBinding();
    _link->constructorBindingCounted.store(true);
}

TaskScheduler::~TaskScheduler() {
    tasks_impl::ReleaseThisThread(this);
    // An application may make the scheduler on one thread and destroy it on another while the
    // first still lives: the constructor's binding of that thread lapses (below). Threads that
    // bound themselves are their owners' to unbind first.
    int stillBound = _link->numBoundThreads.load();
    // Discounts the constructor's binding at most once. If thread A made the scheduler and B
    // destroys it while A is still bound, the count of 1 drops to 0 and the assertion holds.
    if (_link->constructorBindingCounted.exchange(false)) {
        --stillBound;
    }
    TARVO_ASSERT_MSG(
        stillBound == 0,
        "A TaskScheduler was destroyed while %d other thread(s) were still bound to it. Unbind them first.",
        stillBound);
    // Bound threads find the link cut and drop their binding instead of reaching this object.
    _link->alive.store(false, std::memory_order_release);
    if (_pool) {
        // Tasks still running may use this scheduler (and its pool) until they end.
        _pool->Drain();
        // Drained first because reset() clears the pointer before deleting the pool, and a task
        // still running may add more work through _pool.
        _pool.reset();
    }
}

int TaskScheduler::GetNumSupportedLogicalProcessors() {
    return CapThreadCount(GetHardwareConcurrency());
}

int TaskScheduler::GetNumSupportedPhysicalProcessors() {
    static const int s_hardwareConcurrency = GetHardwareConcurrency();
    return CapThreadCount(s_hardwareConcurrency);
}

void TaskScheduler::SetGlobalSingleThreadedMode(bool singleThreaded) {
    _globalSingleThreaded.store(singleThreaded);
}

void TaskScheduler::AddTaskNoProfile(std::function<void()> task, bool sameThread) {
    if (sameThread || !_pool) {
        tasks_impl::PushSameThreadTask(std::move(task));
        return;
    }
    CountPoolHandOff();
    _pool->Enqueue(std::make_shared<tasks_impl::QueuedTask>(std::move(task)));
}

void TaskScheduler::AddTaskVerboseProfile(std::string_view /*name*/, std::function<void()> task) {
    AddTaskNoProfile(std::move(task), GetNumThreads() == 0);
}

void TaskScheduler::AddTaskCountedOn(const TaskSemaphore& semaphore, std::function<void()> task, bool sameThread) {
    if (sameThread || !_pool) {
        tasks_impl::PushSameThreadTask(std::move(task));
        return;
    }
    auto queued = std::make_shared<tasks_impl::QueuedTask>(std::move(task));
    // The semaphore's list and the pool's queue share one task object, and TryClaim lets just one
    // of them run it. The semaphore's count is not raised here, so the caller has to do that.
    tasks_impl::GetImpl(semaphore).AddPending(queued);
    CountPoolHandOff();
    _pool->Enqueue(std::move(queued));
}

int TaskScheduler::BatchEnqueueOnAvailableWorkers(TaskSemaphore semaphore, std::function<void(int, int)> fn,
                                                  int minCount, int count, bool callerCounts) {
    const int available = GetNumOtherThreads();
    // Gives up before touching the semaphore. With minCount 4, callerCounts set and 2 other
    // threads, 3 workers would be needed, so the result is 0.
    if (minCount - (callerCounts ? 1 : 0) > available) {
        return 0;
    }
    // The full count goes on before anything is handed out, since a worker may start and finish
    // its share before PlaceBatch returns.
    semaphore.Add(count);
    const int maxCount = GetNumThreads() == 0 ? std::min(count, 1) : count;
    auto sharedFn = std::make_shared<std::function<void(int, int)>>(std::move(fn));

    int onWorkers = 0;
    int placed = 0;
    if (_pool) {
        placed = _pool->PlaceBatch(sharedFn, minCount, maxCount, callerCounts, &onWorkers);
        if (onWorkers > 0) {
            CountPoolHandOff();
        }
    } else if (callerCounts && maxCount >= 1 && minCount <= 1) {
        // Without a pool the caller can take a single share, as index 0 of 1, and only if minCount
        // allows so few.
        placed = 1;
    }
    if (placed > onWorkers) {
        // The caller's share: it runs when the caller waits on the semaphore.
        auto own = std::make_shared<tasks_impl::QueuedTask>([sharedFn, placed] { (*sharedFn)(placed - 1, placed); });
        tasks_impl::GetImpl(semaphore).AddPending(std::move(own));
    }
    // Gives back the shares nobody took. With count 8, 5 on workers and one for the caller, placed
    // is 6: the caller's share runs as fn(5, 6) and 2 are returned here, leaving 6 outstanding.
    semaphore.Done(count - placed);
    return placed;
}

void TaskScheduler::TryToWakeUpMoreWorkers(int count, std::chrono::nanoseconds spin) {
    for (int i = 0; i < count; ++i) {
        AddTaskNoProfile(
            [spin] {
                const auto start = std::chrono::steady_clock::now();
                while (static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()) < static_cast<double>(spin.count())) {
                }
            },
            false);
    }
}

namespace tasks_impl {

void RunParallelChunks(TaskScheduler& scheduler, int begin, int end, int chunkSize, int numTasks, ChunkInvoker invoke,
                       const void* fn) {
    TaskPool* pool = scheduler.GetPool();
    const int helpers = scheduler.GetNumOtherThreads();
    // With nobody to help, the whole range runs here in one call, ignoring chunkSize and numTasks.
    if (pool == nullptr || helpers == 0) {
        invoke(fn, begin, end);
        return;
    }
    scheduler.CountPoolHandOff();
    pool->RunChunks(begin, end, chunkSize, numTasks, helpers, invoke, fn);
}

} // namespace tasks_impl

} // namespace tarvo
