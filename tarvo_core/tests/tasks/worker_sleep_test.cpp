// Workers without work sleep: a scheduler costs no CPU while nothing runs, from its construction
// on and after a burst of work, nor in the long gaps after a loop, nor while the loops take only a
// few of them, and sleeping workers still all wake for work handed to them.

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tasks/task_test_utils.h"

namespace tarvo {
namespace {

using testing::SpinBarrier;

constexpr int kWorkers = 16;

// CPU time of every thread of the process.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The process's CPU time over `wall` of the calling thread sleeping. CPU time, not wall time: a
// loaded machine can only lower it.
double IdleCpuSeconds(std::chrono::milliseconds wall) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(wall);
    return ProcessCpuSeconds() - before;
}

// All workers at once: every invocation waits for the others, so each runs on its own worker.
void ExpectEveryWorkerRunsOne(TaskScheduler& scheduler) {
    SpinBarrier barrier(kWorkers);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> met{0};
    TaskSemaphore done(0);
    // Every worker must be idle to take one: on a loaded machine some may still be on their way
    // back from the last loop, so the batch (placed whole or not at all) is asked for again until
    // all can be had, within a generous ceiling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int placed = 0;
    while (placed == 0 && std::chrono::steady_clock::now() < deadline) {
        placed = scheduler.BatchEnqueueOnAvailableWorkers(
            done,
            [&](int, int) {
                if (barrier.Arrive()) {
                    met.fetch_add(1);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                done.Done(1);
            },
            kWorkers, kWorkers, false);
        if (placed == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(placed, kWorkers);
    done.Wait();
    EXPECT_EQ(met.load(), kWorkers);
    EXPECT_EQ(threads.size(), size_t(kWorkers));
}

TEST(WorkerSleep, IdleSchedulerCostsNoCpu) {
    TaskScheduler scheduler(kWorkers);
    // The first second after construction.
    EXPECT_LT(IdleCpuSeconds(std::chrono::milliseconds(1000)), 0.05);

    // A burst of loops and tasks wakes every worker; shortly after, they are asleep again.
    std::atomic<int64_t> sum{0};
    for (int round = 0; round < 200; ++round) {
        ParallelForN("Burst", 4096, 1, [&](int i) { sum.fetch_add(i % 7, std::memory_order_relaxed); });
        TaskSemaphore tasks(0);
        for (int t = 0; t < kWorkers; ++t) {
            scheduler.AddTask(tasks, "Burst", [&sum] { sum.fetch_add(1, std::memory_order_relaxed); });
        }
        tasks.Wait();
    }
    int64_t perRound = kWorkers;
    for (int i = 0; i < 4096; ++i) {
        perRound += i % 7;
    }
    EXPECT_EQ(sum.load(), 200 * perRound);
    // Their spin is a third of a millisecond at most; on a loaded machine a worker may need far
    // longer to be scheduled and end it, so they are given 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(IdleCpuSeconds(std::chrono::milliseconds(500)), 0.025);

    // Asleep, every worker still wakes for the work handed to it.
    ExpectEveryWorkerRunsOne(scheduler);
}

// The caller's serial work between loops.
void BusyFor(std::chrono::microseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A step's rhythm: loops a serial stretch of 100 us apart, then a last loop and a pause of
// milliseconds (a serial solve, the time between steps). The workers spin through the short gaps
// after the first loops, which they measured, and sleep soon after the last one, whose gaps they
// measured too: they do not spin away the pauses.
TEST(WorkerSleep, WorkersSleepThroughTheLongGapsThatFollowALoop) {
    TaskScheduler scheduler(kWorkers);
    constexpr int kRounds = 150;
    constexpr int kCloseLoops = 4;
    constexpr int kIndices = 256;
    constexpr auto kPause = std::chrono::milliseconds(3);
    std::atomic<int64_t> closeSum{0};
    std::atomic<int64_t> lastSum{0};
    double cpuInPauses = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kCloseLoops; ++k) {
            ParallelForN("CloseLoop", kIndices, 1, [&](int i) { closeSum.fetch_add(i, std::memory_order_relaxed); });
            BusyFor(std::chrono::microseconds(100));
        }
        ParallelForN("LoopBeforeAPause", kIndices, 1, [&](int i) { lastSum.fetch_add(i, std::memory_order_relaxed); });
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(kPause);
        cpuInPauses += ProcessCpuSeconds() - before;
    }
    const int64_t perLoop = int64_t(kIndices) * (kIndices - 1) / 2;
    EXPECT_EQ(closeSum.load(), int64_t(kRounds) * kCloseLoops * perLoop);
    EXPECT_EQ(lastSum.load(), int64_t(kRounds) * perLoop);
    // Spinning 320 us into each pause, as the workers do after loops whose gaps they have not
    // measured, would cost 16 x 320 us of CPU a 3 ms pause: 1.7 pauses. After the last loop, whose
    // gaps they measured, they spin briefly and sleep: 0.2 – 1.1 pauses, the most when the
    // wake-ups for the last loop are passed on in the pause.
    const double pauses = kRounds * std::chrono::duration<double>(kPause).count();
    EXPECT_LT(cpuInPauses, 1.5 * pauses);
}

// A Krylov solve's rhythm: a loop that takes every worker, then runs of small loops that take two
// helpers each; the workers they leave over sleep before their spin runs out. Every loop still
// runs in full, and every worker still comes when all are asked for.
TEST(WorkerSleep, WorkersTheSmallLoopsLeaveOverSleepAndStillComeForWork) {
    TaskScheduler scheduler(kWorkers);
    constexpr int kRounds = 150;
    constexpr int kWideChunks = 2 * kWorkers + 2;
    constexpr int kSmallLoops = 40;
    std::atomic<int64_t> wideSum{0};
    std::atomic<int64_t> smallSum{0};
    for (int round = 0; round < kRounds; ++round) {
        ParallelForN("WideLoop", kWideChunks, 1, [&](int i) {
            BusyFor(std::chrono::microseconds(10));
            wideSum.fetch_add(i, std::memory_order_relaxed);
        });
        for (int k = 0; k < kSmallLoops; ++k) {
            // Three indices: two chunks for helpers, one for the caller.
            ParallelForN("SmallLoop", 3, 1, [&](int i) {
                BusyFor(std::chrono::microseconds(1));
                smallSum.fetch_add(i + 1, std::memory_order_relaxed);
            });
        }
        if (round % 50 == 49) {
            ExpectEveryWorkerRunsOne(scheduler);
        }
    }
    EXPECT_EQ(wideSum.load(), int64_t(kRounds) * (kWideChunks * (kWideChunks - 1) / 2));
    EXPECT_EQ(smallSum.load(), int64_t(kRounds) * kSmallLoops * 6);
}

} // namespace
} // namespace tarvo
