#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tasks/task_test_utils.h"

namespace tarvo {
namespace {

using testing::SpinBarrier;
using testing::SpinUntil;
using namespace std::chrono_literals;

constexpr int kWorkers = 6;

// Queues a task that runs until the guard goes out of scope (before the scheduler, also when a
// check fails early).
class EndlessTask {
public:
    explicit EndlessTask(TaskScheduler& scheduler) {
        scheduler.AddTaskNoProfile(
            [this] {
                _started.store(true);
                while (!_stop.load()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
                _finished.store(true);
            },
            false);
        EXPECT_TRUE(SpinUntil([this] { return _started.load(); }));
    }
    ~EndlessTask() {
        _stop.store(true);
        SpinUntil([this] { return _finished.load(); });
    }

private:
    std::atomic<bool> _started{false};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _finished{false};
};

long long NestedSum(int outer, int inner) {
    std::atomic<long long> total{0};
    ParallelForN("Outer", outer, 1, [&](int o) {
        long long local = 0;
        std::vector<long long> parts(inner);
        ParallelForN("Inner", inner, 1, [&](int i) { parts[i] = o + i; });
        for (long long part : parts) {
            local += part;
        }
        total.fetch_add(local);
    });
    return total.load();
}

long long ExpectedNestedSum(int outer, int inner) {
    long long sum = 0;
    for (int o = 0; o < outer; ++o) {
        for (int i = 0; i < inner; ++i) {
            sum += o + i;
        }
    }
    return sum;
}

// Everything at once on one pool: a task that never ends (until the test stops it), nested
// parallel loops inside tasks on every other worker, tasks that wait on semaphores fed by other
// tasks while every worker is busy, and batches whose invocations meet at a barrier. Any
// deadlock shows as a timeout of the waits below.
TEST(TaskStressTest, EverythingAtOnce) {
    TaskScheduler scheduler(kWorkers);
    EndlessTask endless(scheduler);

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        TaskSemaphore all(0);
        std::atomic<int> failures{0};

        // Nested loops inside tasks: more tasks than workers, so every worker gets some.
        for (int t = 0; t < 3 * kWorkers; ++t) {
            scheduler.AddTask(all, "Nested", [&] {
                if (NestedSum(12, 30) != ExpectedNestedSum(12, 30)) {
                    failures.fetch_add(1);
                }
            });
        }

        // Tasks that wait for children they queue themselves, while the pool is full.
        for (int t = 0; t < kWorkers; ++t) {
            scheduler.AddTask(all, "Waiter", [&] {
                TaskSemaphore children(0);
                std::atomic<int> ran{0};
                for (int c = 0; c < 8; ++c) {
                    scheduler.AddTask(children, "Child", [&] {
                        ran.fetch_add(1);
                        if (NestedSum(4, 8) != ExpectedNestedSum(4, 8)) {
                            failures.fetch_add(1);
                        }
                    });
                }
                children.Wait();
                if (ran.load() != 8) {
                    failures.fetch_add(1);
                }
            });
        }

        // A task waiting on a semaphore that tasks from another thread feed.
        TaskSemaphore fed(0);
        std::atomic<int> fedRan{0};
        scheduler.AddTask(all, "FedWaiter", [&] {
            fed.Wait();
            if (fedRan.load() != 16) {
                failures.fetch_add(1);
            }
        });
        fed.Add(1);
        for (int c = 0; c < 16; ++c) {
            scheduler.AddTask(fed, "Feeder", [&] { fedRan.fetch_add(1); });
        }
        fed.Done(1);

        // Tasks waiting on semaphores that tasks queued behind them signal by hand (not counted
        // on the semaphore, so the waiters cannot run them): stand-ins must.
        for (int t = 0; t < kWorkers; ++t) {
            scheduler.AddTask(all, "UncountedWaiter", [&] {
                TaskSemaphore signalled(2);
                for (int c = 0; c < 2; ++c) {
                    scheduler.AddTaskNoProfile(
                        [&failures, signalled] {
                            if (NestedSum(3, 5) != ExpectedNestedSum(3, 5)) {
                                failures.fetch_add(1);
                            }
                            signalled.Done(1);
                        },
                        false);
                }
                signalled.Wait();
            });
        }

        // A batch whose invocations all meet at a barrier: the idle workers plus the test thread,
        // which runs its share when it waits.
        TaskSemaphore batchDone(0);
        std::atomic<int> arrived{0};
        const int placed = scheduler.BatchEnqueueOnAvailableWorkers(
            batchDone,
            [&, batchDone](int, int count) {
                arrived.fetch_add(1);
                if (!SpinUntil([&] { return arrived.load() >= count; })) {
                    failures.fetch_add(1);
                }
                if (NestedSum(6, 10) != ExpectedNestedSum(6, 10)) {
                    failures.fetch_add(1);
                }
                batchDone.Done(1);
            },
            1, kWorkers, true);
        EXPECT_GE(placed, 1);
        batchDone.Wait();
        EXPECT_EQ(arrived.load(), placed);

        // The test thread joins in with loops of its own.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(NestedSum(20, 20), ExpectedNestedSum(20, 20));
        }
        EXPECT_TRUE(all.WaitFor(60s));
        EXPECT_EQ(failures.load(), 0);
    }
}

// A batch of exactly the idle workers runs concurrently even while the never-ending task holds a
// worker and other tasks keep arriving.
TEST(TaskStressTest, BatchesMeetWhileTheEndlessTaskRuns) {
    TaskScheduler scheduler(kWorkers);
    EndlessTask endless(scheduler);
    for (int round = 0; round < 20; ++round) {
        TaskSemaphore done(0);
        auto barrier = std::make_shared<SpinBarrier>(kWorkers - 1);
        std::atomic<int> met{0};
        // Workers of the previous round may still be finishing; a refused batch touches nothing,
        // so ask again until the group starts.
        int placed = 0;
        ASSERT_TRUE(SpinUntil([&] {
            placed = scheduler.BatchEnqueueOnAvailableWorkers(
                done,
                [&, barrier, done](int, int) {
                    if (barrier->Arrive()) {
                        met.fetch_add(1);
                    }
                    ParallelForN("AfterBarrier", 64, 1, [](int) {});
                    done.Done(1);
                },
                kWorkers - 1, kWorkers - 1, true);
            return placed != 0;
        }));
        // Other tasks arrive while the batch runs; they must wait their turn, not take a
        // promised worker.
        for (int i = 0; i < 4; ++i) {
            scheduler.AddTaskNoProfile([] { std::this_thread::sleep_for(50us); }, false);
        }
        ASSERT_EQ(placed, kWorkers - 1);
        done.Wait();
        EXPECT_EQ(met.load(), kWorkers - 1);
    }
}

// Work that follows other work within microseconds goes to the workers still waiting from the
// last round: loops one after another, tasks queued in bursts, loops nested inside those tasks
// (more at once than loops can be on offer), and batches, round after round with no pause. Every
// piece must run exactly once and every wait must end; the scheduler ends right after the last
// round, while workers are still waiting for more.
TEST(TaskStressTest, BackToBackWorkReachesWaitingWorkersExactlyOnce) {
    constexpr int kRounds = 300;
    constexpr int kTasks = 3 * kWorkers;
    for (const int workers : {1, kWorkers, 15}) {
        SCOPED_TRACE(workers);
        // Tasks no one waits for run by the time the scheduler has ended.
        std::atomic<int> uncounted{0};
        {
            TaskScheduler scheduler(workers);
            long long loopSum = 0;
            std::atomic<long long> taskSum{0};
            std::atomic<int> batchCalls{0};
            int batchesPlaced = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::atomic<int>> visits(97);
                ParallelForN("Flat", 97, 1, [&](int i) { visits[size_t(i)].fetch_add(1); });
                for (const std::atomic<int>& v : visits) {
                    ASSERT_EQ(v.load(), 1);
                }
                loopSum += NestedSum(5, 7);

                TaskSemaphore semaphore(0);
                for (int t = 0; t < kTasks; ++t) {
                    scheduler.AddTask(semaphore, "Burst", [&taskSum, t] {
                        std::atomic<long long> local{0};
                        ParallelForN("InTask", 11, 1, [&](int i) { local.fetch_add(i + t); });
                        taskSum.fetch_add(local.load());
                    });
                }
                semaphore.Wait();
                for (int t = 0; t < workers; ++t) {
                    scheduler.AddTaskNoProfile([&uncounted] { uncounted.fetch_add(1); }, false);
                }

                if (round % 10 == 0) {
                    TaskSemaphore done(0);
                    batchesPlaced += scheduler.BatchEnqueueOnAvailableWorkers(
                        done,
                        [&batchCalls, done](int, int) {
                            batchCalls.fetch_add(1);
                            done.Done(1);
                        },
                        1, workers, true);
                    done.Wait();
                }
            }
            EXPECT_EQ(loopSum, kRounds * ExpectedNestedSum(5, 7));
            long long perRound = 0;
            for (int t = 0; t < kTasks; ++t) {
                perRound += 55 + 11LL * t;
            }
            EXPECT_EQ(taskSum.load(), kRounds * perRound);
            EXPECT_EQ(batchCalls.load(), batchesPlaced);
            EXPECT_GE(batchesPlaced, kRounds / 10);
        }
        EXPECT_EQ(uncounted.load(), kRounds * workers);
    }
}

TEST(TaskStressTest, SchedulersComeAndGo) {
    for (int i = 0; i < 40; ++i) {
        const int workers = i % 9;
        TaskScheduler scheduler(workers);
        TaskSemaphore semaphore(0);
        std::atomic<int> ran{0};
        for (int t = 0; t < 10; ++t) {
            scheduler.AddTask(semaphore, "Short", [&] { ParallelForN("Loop", 32, 1, [&](int) { ran.fetch_add(1); }); });
        }
        if (i % 2 == 0) {
            semaphore.Wait();
            EXPECT_EQ(ran.load(), 320);
        }
        // Otherwise the scheduler's end runs what is left.
    }
}

} // namespace
} // namespace tarvo
