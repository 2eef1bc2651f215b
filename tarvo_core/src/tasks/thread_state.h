#pragma once

#include <functional>

namespace tarvo {
class TaskScheduler;
}

namespace tarvo::tasks_impl {

// Thread-local scheduler state shared by the scheduler, its pool and the semaphores.

class TaskPool;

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

} // namespace tarvo::tasks_impl
