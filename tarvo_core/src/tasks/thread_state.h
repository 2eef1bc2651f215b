#pragma once

#include <functional>

namespace tarvo {
class TaskScheduler;
}

namespace tarvo::tasks_impl {

// Thread-local scheduler state shared by the scheduler, its pool and the semaphores.

// A worker thread of `scheduler` entered (or left) the pool.
void EnterWorkerThread(TaskScheduler* scheduler, int workerIndex);
void LeaveWorkerThread(TaskScheduler* scheduler);

bool IsWorkerThread();

void PushSameThreadTask(std::function<void()> task);
// Runs the oldest same-thread task of the calling thread; false when it has none.
bool RunOneSameThreadTask();
void RunAllSameThreadTasks();

} // namespace tarvo::tasks_impl
