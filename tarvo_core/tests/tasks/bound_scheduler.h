#pragma once

#include <memory>

#include "tarvo_core/tasks/task_scheduler.h"

namespace tarvo::testing {

// A task scheduler with the given number of workers, bound to the test's thread until it is
// replaced by another Bind or the holder goes away, so that the parallel loops under test split
// their work.
class BoundScheduler {
public:
    BoundScheduler() = default;
    BoundScheduler(const BoundScheduler&) = delete;
    BoundScheduler& operator=(const BoundScheduler&) = delete;
    ~BoundScheduler() { Release(); }

    void Bind(int workers) {
        Release();
        _scheduler = std::make_unique<TaskScheduler>(workers);
        _scheduler->BindThisThread();
    }

    void Release() {
        if (_scheduler) {
            _scheduler->UnbindThisThread();
            _scheduler.reset();
        }
    }

private:
    std::unique_ptr<TaskScheduler> _scheduler;
};

} // namespace tarvo::testing
