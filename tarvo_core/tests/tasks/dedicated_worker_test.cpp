#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tasks/task_test_utils.h"

namespace tarvo {
namespace {

using testing::SpinUntil;

struct DedicatedView {
    TaskScheduler* current = nullptr;
    bool isWorker = false;
    int numOtherThreads = -1;
};

// Runs fn on a new thread that counts as a worker of the scheduler while fn runs.
template <typename Fn> void RunOnDedicatedThread(TaskScheduler& scheduler, const Fn& fn) {
    std::thread thread([&] {
        ScopedDedicatedWorker dedicated(scheduler);
        fn();
    });
    thread.join();
}

TEST(DedicatedWorker, CountsAsAWorkerWithEveryPoolThreadAsOtherAndLeavesNoTraceAfterwards) {
    TaskScheduler scheduler(3);
    DedicatedView inside;
    DedicatedView after;
    std::thread thread([&] {
        {
            ScopedDedicatedWorker dedicated(scheduler);
            inside = {TaskScheduler::TryGet(), TaskScheduler::IsCurrentThreadAWorker(), scheduler.GetNumOtherThreads()};
        }
        after = {TaskScheduler::TryGet(), TaskScheduler::IsCurrentThreadAWorker(), scheduler.GetNumOtherThreads()};
    });
    thread.join();
    EXPECT_EQ(inside.current, &scheduler);
    EXPECT_TRUE(inside.isWorker);
    EXPECT_EQ(inside.numOtherThreads, 3);
    EXPECT_EQ(after.current, nullptr);
    EXPECT_FALSE(after.isWorker);
    EXPECT_EQ(after.numOtherThreads, 3);
}

// The parallel loop's chunks meet at a barrier that needs the dedicated thread and every pool
// worker at once: it passes only if the loop reaches the whole pool.
TEST(DedicatedWorker, ParallelLoopsUseTheWholePool) {
    constexpr int kWorkers = 2;
    TaskScheduler scheduler(kWorkers);
    std::atomic<int> arrived{0};
    std::atomic<bool> allMet{true};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    RunOnDedicatedThread(scheduler, [&] {
        ParallelForN("meet", kWorkers + 1, 1, [&](int) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            arrived.fetch_add(1);
            if (!SpinUntil([&] { return arrived.load() >= kWorkers + 1; }, std::chrono::seconds(10))) {
                allMet.store(false);
            }
        });
    });
    EXPECT_TRUE(allMet.load());
    EXPECT_EQ(threads.size(), static_cast<size_t>(kWorkers + 1));
}

// A dedicated thread waits for pool work on a semaphore and on its own condition variable, signalled
// by a pool task; neither wait needs the dedicated thread to run the work itself.
TEST(DedicatedWorker, WaitsOnItsOwnConditionVariableAndOnSemaphoresWithoutAStandIn) {
    TaskScheduler scheduler(1);
    std::atomic<int> ran{0};
    RunOnDedicatedThread(scheduler, [&] {
        TaskSemaphore semaphore;
        for (int i = 0; i < 8; ++i) {
            scheduler.AddTask(semaphore, "work", [&] { ran.fetch_add(1); });
        }
        semaphore.Wait();
        EXPECT_EQ(ran.load(), 8);
        // A plain blocking wait (the future's own condition variable) for a task on the pool.
        // The task owns the promise: it may still be inside set_value when the wait returns.
        auto signalled = std::make_shared<std::promise<void>>();
        std::future<void> done = signalled->get_future();
        scheduler.AddTaskNoProfile([signalled] { signalled->set_value(); }, false);
        EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
}

// Several dedicated threads at once, each running nested parallel loops inside pool tasks while
// the others do the same (run under the thread sanitizer in the tsan build).
TEST(DedicatedWorker, ManyDedicatedThreadsShareOnePool) {
    TaskScheduler scheduler(3);
    std::atomic<int64_t> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            ScopedDedicatedWorker dedicated(scheduler);
            for (int round = 0; round < 20; ++round) {
                TaskSemaphore semaphore;
                for (int task = 0; task < 4; ++task) {
                    scheduler.AddTask(semaphore, "outer",
                                      [&] { ParallelForN("inner", 64, 4, [&](int i) { total.fetch_add(i); }); });
                }
                ParallelForN("own", 64, 4, [&](int i) { total.fetch_add(i); });
                semaphore.Wait();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each of 4 threads x 20 rounds runs 5 loops over 0..63 (sum 2016).
    EXPECT_EQ(total.load(), int64_t{4} * 20 * 5 * 2016);
}

} // namespace
} // namespace tarvo
