#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tasks/task_test_utils.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using ::testing::KilledBySignal;
using testing::LogCaptureTest;
using testing::SpinUntil;
using namespace std::chrono_literals;

TEST(TaskSemaphoreTest, CountingAndCopiesShareOneCount) {
    TaskSemaphore semaphore(2);
    const TaskSemaphore copy = semaphore;
    EXPECT_FALSE(copy.IsDone());
    EXPECT_FALSE(semaphore.Done(1));
    EXPECT_TRUE(copy.Done());
    EXPECT_TRUE(semaphore.IsDone());
    copy.Add(3);
    EXPECT_FALSE(semaphore.IsDone());
    EXPECT_TRUE(semaphore.Done(3));
    EXPECT_TRUE(TaskSemaphore().IsDone());
}

TEST(TaskSemaphoreTest, ReachingZeroWakesEveryWaiter) {
    TaskSemaphore semaphore(3);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            semaphore.Wait();
            woken.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_TRUE(semaphore.Done(3));
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken.load(), 3);
}

TEST(TaskSemaphoreTest, WaitForDeadlines) {
    TaskSemaphore done(0);
    EXPECT_TRUE(done.WaitFor(0ns));
    EXPECT_TRUE(done.WaitFor(-5ms));

    TaskSemaphore pending(1);
    EXPECT_FALSE(pending.WaitFor(0ns));
    EXPECT_FALSE(pending.WaitFor(-1s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pending.WaitFor(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);

    std::thread finisher([&] {
        std::this_thread::sleep_for(10ms);
        pending.Done(1);
    });
    EXPECT_TRUE(pending.WaitFor(std::chrono::nanoseconds::max()));
    finisher.join();
}

TEST_F(LogCaptureTest, DoneBelowZeroAssertsAndTheCountStaysNegative) {
    static int reports = 0;
    reports = 0;
    assert_impl::SetOnAssertFn([](const char*, const char*, const char*, int) {
        ++reports;
        return false;
    });
    TaskSemaphore semaphore(1);
    EXPECT_FALSE(semaphore.Done(2));
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(semaphore.IsDone());
    semaphore.Add(1);
    EXPECT_TRUE(semaphore.IsDone());
}

TEST_F(LogCaptureTest, DoneBelowZeroTraps) {
    EXPECT_EXIT(TaskSemaphore(0).Done(1), KilledBySignal(SIGTRAP), "");
}

// The only worker waits for a task counted on the semaphore: it runs the task itself.
TEST(TaskSemaphoreTest, AWaitingWorkerRunsTheWorkItWaitsFor) {
    TaskScheduler scheduler(1);
    std::atomic<bool> finished{false};
    bool sameThread = false;
    scheduler.AddTaskNoProfile(
        [&] {
            TaskSemaphore semaphore(0);
            std::thread::id ranOn;
            for (int i = 0; i < 3; ++i) {
                scheduler.AddTask(semaphore, "child", [&] { ranOn = std::this_thread::get_id(); });
            }
            semaphore.Wait();
            sameThread = ranOn == std::this_thread::get_id();
            finished.store(true);
        },
        false);
    ASSERT_TRUE(SpinUntil([&] { return finished.load(); }));
    EXPECT_TRUE(sameThread);
}

// A waiting worker never takes a task it does not wait for: the long task queued before the
// awaited one starts only after the waiter's own task has returned.
TEST(TaskSemaphoreTest, AWaitingWorkerLeavesOtherQueuedTasksAlone) {
    TaskScheduler scheduler(1);
    std::atomic<bool> stop{false};
    testing::SetOnExit stopAtExit(stop);
    std::atomic<bool> longTaskStarted{false};
    std::atomic<bool> waiterReturned{false};
    std::atomic<bool> startedBeforeReturn{true};
    scheduler.AddTaskNoProfile(
        [&] {
            scheduler.AddTaskNoProfile(
                [&] {
                    longTaskStarted.store(true);
                    while (!stop.load()) {
                        std::this_thread::sleep_for(1ms);
                    }
                },
                false);
            TaskSemaphore semaphore(0);
            scheduler.AddTask(semaphore, "awaited", [] {});
            semaphore.Wait();
            startedBeforeReturn.store(longTaskStarted.load());
            waiterReturned.store(true);
        },
        false);
    ASSERT_TRUE(SpinUntil([&] { return waiterReturned.load(); }));
    EXPECT_FALSE(startedBeforeReturn.load());
    EXPECT_TRUE(SpinUntil([&] { return longTaskStarted.load(); }));
}

// Work counted on a semaphore after its waiter went to sleep is still run, by the waiter if the
// pool has no free worker.
TEST(TaskSemaphoreTest, AWaiterRunsCountedWorkThatArrivesWhileItSleeps) {
    TaskScheduler scheduler(1);
    std::atomic<bool> release{false};
    testing::SetOnExit releaseAtExit(release);
    std::atomic<bool> blockerRunning{false};
    scheduler.AddTaskNoProfile(
        [&] {
            blockerRunning.store(true);
            while (!release.load()) {
                std::this_thread::sleep_for(1ms);
            }
        },
        false);
    ASSERT_TRUE(SpinUntil([&] { return blockerRunning.load(); }));
    TaskSemaphore semaphore(1);
    std::thread::id ranOn;
    std::thread feeder([&] {
        std::this_thread::sleep_for(20ms);
        scheduler.AddTask(semaphore, "late", [&] { ranOn = std::this_thread::get_id(); });
        semaphore.Done(1);
    });
    semaphore.Wait();
    feeder.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Work a worker waits for but that is not counted on its semaphore (queued with AddTaskNoProfile,
// signalled by hand) still runs when every worker waits: a stand-in takes the waiting worker's
// place at the queue, even down a chain of such waits.
TEST(TaskSemaphoreTest, UncountedWorkRunsWhileEveryWorkerWaits) {
    constexpr int kWorkers = 2;
    constexpr int kDepth = 3;
    TaskScheduler scheduler(kWorkers);
    std::atomic<int> finished{0};
    std::atomic<int> ranOnWorkers{0};
    // Each chain: task 0 waits for task 1, which waits for task 2, ...; each is queued by the one
    // before it, behind the waiting workers.
    std::function<void(int)> link = [&](int depth) {
        ranOnWorkers.fetch_add(TaskScheduler::IsCurrentThreadAWorker() ? 1 : 0);
        if (depth == kDepth) {
            return;
        }
        TaskSemaphore next(1);
        scheduler.AddTaskNoProfile(
            [&link, next, depth] {
                link(depth + 1);
                next.Done(1);
            },
            false);
        next.Wait();
    };
    for (int chain = 0; chain < kWorkers; ++chain) {
        scheduler.AddTaskNoProfile(
            [&] {
                link(0);
                finished.fetch_add(1);
            },
            false);
    }
    ASSERT_TRUE(SpinUntil([&] { return finished.load() == kWorkers; }));
    EXPECT_EQ(ranOnWorkers.load(), kWorkers * (kDepth + 1));
}

TEST(TaskSemaphoreTest, AStandInIsANamedWorkerOfTheScheduler) {
    TaskScheduler scheduler(1);
    std::atomic<bool> finished{false};
    std::string standInName;
    TaskScheduler* standInScheduler = nullptr;
    scheduler.AddTaskNoProfile(
        [&] {
            TaskSemaphore fed(1);
            scheduler.AddTaskNoProfile(
                [&, fed] {
                    standInName = testing::CurrentThreadComm();
                    standInScheduler = TaskScheduler::TryGet();
                    fed.Done(1);
                },
                false);
            fed.Wait();
            finished.store(true);
        },
        false);
    ASSERT_TRUE(SpinUntil([&] { return finished.load(); }));
    EXPECT_EQ(standInName, "Tarvo Worker 1");
    EXPECT_EQ(standInScheduler, &scheduler);
}

// A worker sleeping on a plain condition variable inside a ScopedBlockingWait (as a long-running
// loop does between steps) does not keep the queued task it waits for from running.
TEST(TaskSemaphoreTest, AMarkedBlockingWaitLetsQueuedWorkRun) {
    TaskScheduler scheduler(1);
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
    std::atomic<bool> finished{false};
    scheduler.AddTaskNoProfile(
        [&] {
            scheduler.AddTaskNoProfile(
                [&] {
                    std::lock_guard<std::mutex> lock(mutex);
                    signalled = true;
                    condition.notify_all();
                },
                false);
            ScopedBlockingWait blocking;
            std::unique_lock<std::mutex> lock(mutex);
            const bool woken = condition.wait_for(lock, std::chrono::seconds(20), [&] { return signalled; });
            EXPECT_TRUE(woken);
            finished.store(true);
        },
        false);
    ASSERT_TRUE(SpinUntil([&] { return finished.load(); }));
}

} // namespace
} // namespace tarvo
