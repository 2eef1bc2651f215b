#pragma once

#include <atomic>
#include <functional>

namespace tarvo {
class TaskScheduler;
}

namespace tarvo::tasks_impl {

// Thread-local scheduler state shared by the scheduler, its pool and the semaphores.

class TaskPool;

// What a scheduler shares with the threads bound to it; it outlives the scheduler while a bound
// thread still holds it.
struct SchedulerLink {
    // Counted bindings of threads other than workers.
    std::atomic<int> numBoundThreads{0};
    // Whether the constructor's binding of the constructing thread is still counted.
    std::atomic<bool> constructorBindingCounted{false};
    // Cleared by the destructor; a thread still bound then drops its binding.
    std::atomic<bool> alive{true};
};

// A worker thread (or stand-in) of `scheduler` entered (or left) its pool.
void EnterWorkerThread(TaskScheduler* scheduler, TaskPool* pool, int workerIndex);
void LeaveWorkerThread(TaskScheduler* scheduler);
// The pool the calling thread works for, or null.
TaskPool* GetWorkerPool();
// The calling thread's index among the workers and stand-ins of GetWorkerPool(), or -1.
int GetWorkerIndex();

bool IsWorkerThread();

void PushSameThreadTask(std::function<void()> task);
// Runs the oldest same-thread task of the calling thread; false when it has none.
bool RunOneSameThreadTask();
void RunAllSameThreadTasks();

// The scheduler's constructor bound the calling thread (that binding lapses if another thread
// destroys it).
void MarkConstructorBinding();
// The scheduler is being destroyed on the calling thread: unbinds it and gives back the pool
// serving its same-thread queue.
void ReleaseThisThread(TaskScheduler* scheduler);

} // namespace tarvo::tasks_impl
