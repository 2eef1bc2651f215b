#include "tarvo_core/tasks/task_scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "task_pool.h"
#include "task_semaphore_impl.h"
#include "thread_state.h"

namespace tarvo {

namespace {

// Thread-local state; zero, false or null when a thread starts. Only the owning thread touches it.
thread_local TaskScheduler* s_currentScheduler = nullptr;
// Positive exactly when s_currentScheduler is set.
thread_local int32_t s_currentSchedulerRefCount = 0;
// When the binding began the thread already had a pool serving its same-thread queue, so this
// binding must neither take nor release one.
thread_local bool s_poolAlreadyBound = false;
thread_local bool s_isCurrentThreadAWorker = false;
// A thread of its own that counts as a worker (ScopedDedicatedWorker) but holds no pool slot.
thread_local bool s_isDedicatedWorker = false;
thread_local int32_t s_localSingleThreadedCount = 0;
// The scheduler whose pool serves this thread's same-thread queue.
thread_local const TaskScheduler* s_boundPool = nullptr;
// Whether s_currentScheduler was set by BindThisThread (and is counted on it) rather than by the
// pool making this thread one of its workers.
thread_local bool s_bindingCounted = false;
// Whether that counted binding is the one the scheduler's constructor made.
thread_local bool s_isConstructorBinding = false;
// The links of s_currentScheduler (while the binding is counted) and of s_boundPool (while a
// binding, not a worker, set it); they stay valid as long as s_threadLinks holds them.
thread_local tasks_impl::SchedulerLink* s_currentLink = nullptr;
thread_local tasks_impl::SchedulerLink* s_boundPoolLink = nullptr;
// The worker name this thread carries, so re-entering workers skip the system call.
thread_local int s_namedWorkerIndex = -1;

thread_local tasks_impl::TaskPool* s_workerPool = nullptr;
// The index of this thread among s_workerPool's workers and stand-ins.
thread_local int s_workerIndex = -1;

thread_local std::deque<std::function<void()>> s_sameThreadTasks;

int GetHardwareConcurrency() {
    return static_cast<int>(std::thread::hardware_concurrency());
}

int CapThreadCount(int count) {
    return std::min(count, TaskScheduler::kMaxNumThreads);
}

} // namespace

namespace tasks_impl {

struct SchedulerLink {
    // Counted bindings of threads other than workers.
    std::atomic<int> numBoundThreads{0};
    // Whether the constructor's binding of the constructing thread is still counted.
    std::atomic<bool> constructorBindingCounted{false};
    // Cleared by the destructor; a thread still bound then drops its binding.
    std::atomic<bool> alive{true};
};

} // namespace tasks_impl

namespace {

void ReleaseCountedBinding();

// Holds the links of the calling thread's bindings, so that a scheduler destroyed by another
// thread is never reached through a dangling pointer, and gives a counted binding back when the
// thread ends.
class ThreadLinks {
public:
    ~ThreadLinks() { ReleaseCountedBinding(); }

    void SetCurrent(std::shared_ptr<tasks_impl::SchedulerLink> link) {
        _current = std::move(link);
        s_currentLink = _current.get();
    }
    void SetBoundPool(const TaskScheduler* pool, std::shared_ptr<tasks_impl::SchedulerLink> link) {
        s_boundPool = pool;
        _boundPool = std::move(link);
        s_boundPoolLink = _boundPool.get();
    }

private:
    std::shared_ptr<tasks_impl::SchedulerLink> _current;
    std::shared_ptr<tasks_impl::SchedulerLink> _boundPool;
};

thread_local ThreadLinks s_threadLinks;

void ReleaseCountedBinding() {
    if (s_bindingCounted && s_currentLink != nullptr) {
        if (s_isConstructorBinding) {
            s_currentLink->constructorBindingCounted.store(false);
        }
        s_currentLink->numBoundThreads.fetch_sub(1);
    }
    s_bindingCounted = false;
    s_isConstructorBinding = false;
    if (s_currentLink != nullptr) {
        s_threadLinks.SetCurrent(nullptr);
    }
}

// A scheduler that another thread destroyed while this one was still bound to it has cut its
// link: forget it here as a final UnbindThisThread would, except that its same-thread queue is
// left alone (its pool is gone). Cheap when nothing lapsed: the scheduler's hot paths call it.
void DropLapsedBindings() {
    if (s_currentLink != nullptr && !s_currentLink->alive.load(std::memory_order_acquire)) [[unlikely]] {
        ReleaseCountedBinding();
        s_currentScheduler = nullptr;
        s_currentSchedulerRefCount = 0;
        s_localSingleThreadedCount = 0;
    }
    if (s_boundPoolLink != nullptr && !s_boundPoolLink->alive.load(std::memory_order_acquire)) [[unlikely]] {
        s_threadLinks.SetBoundPool(nullptr, nullptr);
    }
}

} // namespace

namespace tasks_impl {

const TaskScheduler* GetPoolBoundToThisThread() {
    DropLapsedBindings();
    return s_boundPool;
}

void EnterWorkerThread(TaskScheduler* scheduler, TaskPool* pool, int workerIndex) {
    DropLapsedBindings();
    s_workerPool = pool;
    s_workerIndex = workerIndex;
    if (s_currentScheduler != scheduler) {
        ReleaseCountedBinding();
        s_currentScheduler = scheduler;
        s_currentSchedulerRefCount = 0;
    }
    ++s_currentSchedulerRefCount;
    s_isCurrentThreadAWorker = true;
    // A pool's workers end before it does: no link needed.
    s_threadLinks.SetBoundPool(scheduler, nullptr);
    if (s_namedWorkerIndex != workerIndex) {
        char name[32] = {};
        std::snprintf(name, sizeof(name), "Tarvo Worker %d", workerIndex);
        SetCurrentThreadName(name);
        s_namedWorkerIndex = workerIndex;
    }
}

void LeaveWorkerThread(TaskScheduler* scheduler) {
    if (s_boundPool == scheduler) {
        s_threadLinks.SetBoundPool(nullptr, nullptr);
        s_isCurrentThreadAWorker = false;
        s_workerPool = nullptr;
        s_workerIndex = -1;
    }
    if (s_currentScheduler == scheduler && !s_bindingCounted) {
        s_currentScheduler = nullptr;
        s_currentSchedulerRefCount = 0;
        s_localSingleThreadedCount = 0;
    }
}

bool IsWorkerThread() {
    return s_isCurrentThreadAWorker;
}

int GetWorkerIndex() {
    return s_workerPool != nullptr ? s_workerIndex : -1;
}

TaskPool* GetWorkerPool() {
    return s_workerPool;
}

void PushSameThreadTask(std::function<void()> task) {
    s_sameThreadTasks.push_back(std::move(task));
}

bool RunOneSameThreadTask() {
    if (s_sameThreadTasks.empty()) {
        return false;
    }
    std::function<void()> task = std::move(s_sameThreadTasks.front());
    s_sameThreadTasks.pop_front();
    task();
    return true;
}

void RunAllSameThreadTasks() {
    while (RunOneSameThreadTask()) {
    }
}

} // namespace tasks_impl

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

ScopedDedicatedWorker::ScopedDedicatedWorker(TaskScheduler& scheduler) : _scheduler(scheduler) {
    DropLapsedBindings();
    TARVO_ASSERT_MSG(s_currentScheduler == nullptr && !s_isCurrentThreadAWorker && s_boundPool == nullptr,
                     "A dedicated worker thread must not be bound to a scheduler or be a worker already.");
    s_currentScheduler = &scheduler;
    s_currentSchedulerRefCount = 1;
    s_localSingleThreadedCount = 0;
    s_isCurrentThreadAWorker = true;
    s_isDedicatedWorker = true;
    // Like a worker's, the binding needs no link: the scheduler outlives this object.
    s_threadLinks.SetBoundPool(&scheduler, nullptr);
}

ScopedDedicatedWorker::~ScopedDedicatedWorker() {
    tasks_impl::RunAllSameThreadTasks();
    if (s_boundPool == &_scheduler) {
        s_threadLinks.SetBoundPool(nullptr, nullptr);
    }
    if (s_currentScheduler == &_scheduler && !s_bindingCounted) {
        s_currentScheduler = nullptr;
        s_currentSchedulerRefCount = 0;
    }
    s_localSingleThreadedCount = 0;
    s_isCurrentThreadAWorker = false;
    s_isDedicatedWorker = false;
}

void SetCurrentThreadName(const char* name) {
    // Linux refuses names longer than 15 characters; keep their start instead of failing.
    char shortName[16] = {};
    if (name != nullptr) {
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
    if (hardware >= 1 && requested > hardware) {
        TARVO_LOG_WARNING(
            "The requested number of threads (%d) is larger than the maximum number of threads that can run "
            "concurrently on the machine (%d). This may degrade simulation performance.",
            requested, hardware);
    }
    _numWorkers = std::clamp(requested, 0, kMaxNumThreads);
    _link = std::make_shared<tasks_impl::SchedulerLink>();
    if (_numWorkers > 0) {
        // Tasks run on the workers' own stacks (several MiB by default), never smaller than the
        // configured task stack.
        _pool = std::make_unique<tasks_impl::TaskPool>(this, _numWorkers,
                                                       static_cast<size_t>(std::max(config.fiberStackSize, 0)));
    }
    BindThisThread();
    s_isConstructorBinding = true;
    _link->constructorBindingCounted.store(true);
}

TaskScheduler::~TaskScheduler() {
    DropLapsedBindings();
    TARVO_ASSERT_MSG(!(s_isCurrentThreadAWorker && s_boundPool == this),
                     "A TaskScheduler cannot be destroyed by one of its own workers.");
    if (s_currentScheduler == this) {
        s_currentSchedulerRefCount = 1;
        UnbindThisThread();
    }
    if (s_boundPool == this) {
        // Still serving this thread's same-thread queue after another scheduler replaced the
        // binding: release it here, or the thread would keep it after it is gone.
        tasks_impl::RunAllSameThreadTasks();
        s_threadLinks.SetBoundPool(nullptr, nullptr);
    }
    // An application may make the scheduler on one thread and destroy it on another while the
    // first still lives: the constructor's binding of that thread lapses (below). Threads that
    // bound themselves are their owners' to unbind first.
    int stillBound = _link->numBoundThreads.load();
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

TaskScheduler* TaskScheduler::TryGet() {
    DropLapsedBindings();
    return s_currentScheduler;
}

TaskScheduler* TaskScheduler::Get() {
    DropLapsedBindings();
    return s_currentScheduler;
}

bool TaskScheduler::IsCurrentThreadAWorker() {
    return s_isCurrentThreadAWorker;
}

void TaskScheduler::PushLocalSingleThreadedMode() {
    ++s_localSingleThreadedCount;
}

void TaskScheduler::PopLocalSingleThreadedMode() {
    TARVO_ASSERT_MSG(s_localSingleThreadedCount > 0,
                     "PopLocalSingleThreadedMode must be preceded by PushLocalSingleThreadedMode.");
    --s_localSingleThreadedCount;
}

bool TaskScheduler::IsLocalSingleThreaded() {
    return s_localSingleThreadedCount > 0;
}

void TaskScheduler::BindThisThread() {
    DropLapsedBindings();
    if (s_currentScheduler == this) {
        ++s_currentSchedulerRefCount;
        return;
    }
    // Unbound, or bound to another scheduler, which is silently replaced.
    ReleaseCountedBinding();
    s_currentScheduler = this;
    s_currentSchedulerRefCount = 1;
    s_localSingleThreadedCount = 0;
    s_bindingCounted = true;
    _link->numBoundThreads.fetch_add(1);
    s_threadLinks.SetCurrent(_link);
    s_poolAlreadyBound = s_boundPool != nullptr;
    if (!s_poolAlreadyBound) {
        s_threadLinks.SetBoundPool(this, _link);
    }
}

void TaskScheduler::UnbindThisThread() {
    DropLapsedBindings();
    if (s_currentScheduler != this) {
        return;
    }
    if (--s_currentSchedulerRefCount > 0) {
        return;
    }
    if (!s_poolAlreadyBound) {
        // Releasing the thread's pool runs what is left in its same-thread queue, while the
        // tasks can still find their scheduler.
        tasks_impl::RunAllSameThreadTasks();
    }
    ReleaseCountedBinding();
    s_localSingleThreadedCount = 0;
    s_currentScheduler = nullptr;
    s_currentSchedulerRefCount = 0;
    if (!s_poolAlreadyBound) {
        s_threadLinks.SetBoundPool(nullptr, nullptr);
    }
}

int TaskScheduler::GetNumThreads() const {
    if (_globalSingleThreaded.load() || s_localSingleThreadedCount > 0) {
        return 0;
    }
    return _numWorkers;
}

int TaskScheduler::GetNumOtherThreads() const {
    const int numThreads = GetNumThreads();
    return s_isCurrentThreadAWorker && !s_isDedicatedWorker ? std::max(numThreads - 1, 0) : numThreads;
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
    tasks_impl::GetImpl(semaphore).AddPending(queued);
    CountPoolHandOff();
    _pool->Enqueue(std::move(queued));
}

int TaskScheduler::BatchEnqueueOnAvailableWorkers(TaskSemaphore semaphore, std::function<void(int, int)> fn,
                                                  int minCount, int count, bool callerCounts) {
    const int available = GetNumOtherThreads();
    if (minCount - (callerCounts ? 1 : 0) > available) {
        return 0;
    }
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
        placed = 1;
    }
    if (placed > onWorkers) {
        // The caller's share: it runs when the caller waits on the semaphore.
        auto own = std::make_shared<tasks_impl::QueuedTask>([sharedFn, placed] { (*sharedFn)(placed - 1, placed); });
        tasks_impl::GetImpl(semaphore).AddPending(std::move(own));
    }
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
    if (pool == nullptr || helpers == 0) {
        invoke(fn, begin, end);
        return;
    }
    scheduler.CountPoolHandOff();
    pool->RunChunks(begin, end, chunkSize, numTasks, helpers, invoke, fn);
}

} // namespace tasks_impl

} // namespace tarvo
