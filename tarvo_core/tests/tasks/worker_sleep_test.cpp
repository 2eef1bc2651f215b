// Workers without work sleep: a scheduler costs no CPU while nothing runs, from its construction
// on and after a burst of work, and sleeping workers still all wake for work handed to them.

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <string>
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
    const int placed = scheduler.BatchEnqueueOnAvailableWorkers(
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(IdleCpuSeconds(std::chrono::milliseconds(500)), 0.025);

    // Asleep, every worker still wakes for the work handed to it.
    ExpectEveryWorkerRunsOne(scheduler);
}

// The threads that ran the chunks of one loop.
struct LoopThreads {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    void Add() {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    }
};

// A loop whose chunks cost next to nothing: one call site, so each run finds the last one's
// measure.
void RunTinyLoop(std::atomic<int64_t>& sum) {
    ParallelForRange("Tiny", 0, 64, 1, INT_MAX,
                     [&](int begin, int end) { sum.fetch_add(end - begin, std::memory_order_relaxed); });
}

// A loop whose chunks each take milliseconds. With waitForAnother set, its first chunk waits (for
// 30 s at most) until another thread has run one of the others.
void RunHeavyLoop(LoopThreads& seen, bool waitForAnother, std::atomic<int>& helped) {
    const std::thread::id caller = std::this_thread::get_id();
    ParallelForRange("Heavy", 0, 64, 1, INT_MAX, [&](int begin, int end) {
        seen.Add();
        if (std::this_thread::get_id() != caller) {
            helped.fetch_add(1);
        }
        volatile double x = 1.0;
        for (int i = 0; i < 400000 * (end - begin); ++i) {
            x = x * 0.999999 + 1e-7;
        }
        if (waitForAnother && begin == 0) {
            for (int i = 0; i < 30000 && helped.load() == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
}

// CPU time of the calling thread.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// A loop wakes helpers for the work its call site measured: one far below a helper's wake-up
// runs on the caller and leaves the workers asleep (the other threads' CPU time stays a small
// part of the caller's: CPU time, which a loaded machine can only lower), one of milliseconds
// still spreads over the workers.
TEST(WorkerSleep, LoopsWakeHelpersForTheWorkTheyHold) {
    TaskScheduler scheduler(kWorkers);
    std::atomic<int64_t> sum{0};
    for (int run = 0; run < 20; ++run) {
        RunTinyLoop(sum);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double processBefore = ProcessCpuSeconds();
    const double threadBefore = ThreadCpuSeconds();
    for (int run = 0; run < 20000; ++run) {
        RunTinyLoop(sum);
    }
    const double caller = ThreadCpuSeconds() - threadBefore;
    const double others = ProcessCpuSeconds() - processBefore - caller;
    EXPECT_EQ(sum.load(), 20020 * 64);
    RecordProperty("callerCpuSeconds", std::to_string(caller));
    RecordProperty("otherThreadsCpuSeconds", std::to_string(others));
    EXPECT_LT(others, 0.5 * caller + 0.01) << "the caller " << caller << " s";

    std::atomic<int> helped{0};
    LoopThreads first;
    RunHeavyLoop(first, false, helped);
    helped.store(0);
    LoopThreads second;
    RunHeavyLoop(second, true, helped);
    EXPECT_GT(helped.load(), 0);
    EXPECT_GE(second.threads.size(), 2u);
}

} // namespace
} // namespace tarvo
