#pragma once

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"

namespace tarvo::testing {

// Runs body(index, count) on `count` idle workers at once (the batch is retried until they are
// idle) and returns once every invocation has returned. The semaphore is held by value: a worker
// may still be inside Done when the waiter returns.
template <typename Body> void RunOnIdleWorkers(TaskScheduler& scheduler, int count, const Body& body) {
    TaskSemaphore done(0);
    int placed = 0;
    while (placed == 0) {
        placed = scheduler.BatchEnqueueOnAvailableWorkers(
            done,
            [&body, done](int index, int total) {
                body(index, total);
                done.Done(1);
            },
            count, count, false);
    }
    done.Wait();
}

} // namespace tarvo::testing
