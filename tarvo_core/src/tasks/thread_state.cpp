#include "thread_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"

// The scheduler's thread-local state and everything that reads or writes it: a thread's binding
// to a scheduler, its place among a pool's workers and its same-thread queue.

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

void ReleaseThisThread(TaskScheduler* scheduler) {
    DropLapsedBindings();
    TARVO_ASSERT_MSG(!(s_isCurrentThreadAWorker && s_boundPool == scheduler),
                     "A TaskScheduler cannot be destroyed by one of its own workers.");
    if (s_currentScheduler == scheduler) {
        s_currentSchedulerRefCount = 1;
        scheduler->UnbindThisThread();
    }
    if (s_boundPool == scheduler) {
        // Still serving this thread's same-thread queue after another scheduler replaced the
        // binding: release it here, or the thread would keep it after it is gone.
        tasks_impl::RunAllSameThreadTasks();
        s_threadLinks.SetBoundPool(nullptr, nullptr);
    }
}

void MarkConstructorBinding() {
    s_isConstructorBinding = true;
}

} // namespace tasks_impl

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

} // namespace tarvo
