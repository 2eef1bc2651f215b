#pragma once

#include <future>
#include <memory>

#include "tarvo_core/tasks/task_scheduler.h"

namespace tarvo::testing {

// Occupies one worker of the scheduler until released, so that work queued behind it waits.
// The task holds its own shares of both promises: the worker may still be inside it after
// Release returned and this object is gone.
class BlockedWorker {
public:
    explicit BlockedWorker(TaskScheduler& scheduler) {
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> hasStarted = started->get_future();
        scheduler.AddTaskNoProfile(
            [started, release = _releaseSignal] {
                started->set_value();
                release.wait();
            },
            false);
        hasStarted.wait();
    }
    BlockedWorker(const BlockedWorker&) = delete;
    BlockedWorker& operator=(const BlockedWorker&) = delete;
    ~BlockedWorker() { Release(); }

    void Release() {
        if (!_released) {
            _released = true;
            _release.set_value();
        }
    }

private:
    std::promise<void> _release;
    std::shared_future<void> _releaseSignal = _release.get_future().share();
    bool _released = false;
};

} // namespace tarvo::testing
