#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tasks/task_test_utils.h"

namespace tarvo {
namespace {

using testing::SpinUntil;

struct Call {
    int begin;
    int end;
    bool onCaller;
    int orderOnCaller;
};

// Runs ParallelForRange on the calling thread and records every call of the chunk function.
std::vector<Call> RecordCalls(int begin, int end, int minChunk, int maxChunk) {
    std::mutex mutex;
    std::vector<Call> calls;
    int callerCalls = 0;
    const std::thread::id caller = std::this_thread::get_id();
    ParallelForRange("Record", begin, end, minChunk, maxChunk, [&](int b, int e) {
        std::lock_guard<std::mutex> lock(mutex);
        const bool onCaller = std::this_thread::get_id() == caller;
        calls.push_back({b, e, onCaller, onCaller ? callerCalls++ : -1});
    });
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.begin < b.begin; });
    return calls;
}

std::vector<std::pair<int, int>> Ranges(const std::vector<Call>& calls) {
    std::vector<std::pair<int, int>> ranges;
    for (const Call& call : calls) {
        ranges.emplace_back(call.begin, call.end);
    }
    return ranges;
}

std::vector<std::pair<int, int>> Chunks(int begin, int end, int chunk, int tasks) {
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < tasks; ++i) {
        ranges.emplace_back(begin + i * chunk, begin + (i + 1) * chunk);
    }
    ranges.emplace_back(begin + tasks * chunk, end);
    return ranges;
}

TEST(ParallelForTest, PlanTable) {
    struct Case {
        int len, others, minChunk, maxChunk;
        int chunk, tasks;
    };
    const Case cases[] = {
        {10, 1, 1, INT_MAX, 2, 4},
        {90, 1, 1, INT_MAX, 22, 4},
        {90, 1, 1, 10, 10, 8},
        {100, 3, 1, INT_MAX, 12, 8},
        {100, 3, 8192, INT_MAX, 8192, 0},
        {0, 3, 1, INT_MAX, 1, 0},
        {0, 3, 0, INT_MAX, 0, 0},
        {1, 15, 1, INT_MAX, 1, 0},
        {5, 15, 1, INT_MAX, 1, 4},
        {1000, 15, 1, INT_MAX, 31, 32},
        {1000, 15, 1, 0, 0, 0},
        {7, 1, 3, 2, 2, 3},
        {-4, 2, 1, INT_MAX, 1, 0},
        {INT_MAX, 255, 1, INT_MAX, 4194303, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.len << " " << c.others << " " << c.minChunk << " " << c.maxChunk);
        const ParallelForPlan plan = PlanParallelFor(c.len, c.others, c.minChunk, c.maxChunk);
        EXPECT_EQ(plan.chunkSize, c.chunk);
        EXPECT_EQ(plan.numTasks, c.tasks);
    }
}

TEST(ParallelForTest, ChunksRunAsPlannedAndTheCallerRunsTheLastOneFirst) {
    struct Case {
        int workers, begin, end, minChunk, maxChunk;
        std::vector<std::pair<int, int>> expected;
    };
    const Case cases[] = {
        {1, 0, 10, 1, INT_MAX, Chunks(0, 10, 2, 4)},      {1, 0, 90, 1, INT_MAX, Chunks(0, 90, 22, 4)},
        {1, 0, 90, 1, 10, Chunks(0, 90, 10, 8)},          {3, 0, 100, 1, INT_MAX, Chunks(0, 100, 12, 8)},
        {3, 50, 150, 1, INT_MAX, Chunks(50, 150, 12, 8)}, {3, -20, 80, 7, 9, Chunks(-20, 80, 9, 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.workers << " workers, [" << c.begin << ", " << c.end << ")");
        TaskScheduler scheduler(c.workers);
        for (int repeat = 0; repeat < 20; ++repeat) {
            const std::vector<Call> calls = RecordCalls(c.begin, c.end, c.minChunk, c.maxChunk);
            ASSERT_EQ(Ranges(calls), c.expected);
            EXPECT_TRUE(calls.back().onCaller);
            EXPECT_EQ(calls.back().orderOnCaller, 0);
        }
    }
}

// A loop that the plan keeps in one piece, or that has nobody to share with, is one call on the
// caller.
TEST(ParallelForTest, OneInlineCallWhenThereIsNobodyToShareWith) {
    const auto expectOneCall = [](int begin, int end, int minChunk) {
        const std::vector<Call> calls = RecordCalls(begin, end, minChunk, INT_MAX);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].begin, begin);
        EXPECT_EQ(calls[0].end, end);
        EXPECT_TRUE(calls[0].onCaller);
    };
    std::thread unbound([&] { expectOneCall(0, 1000, 1); });
    unbound.join();
    {
        TaskScheduler none(0);
        expectOneCall(0, 1000, 1);
    }
    TaskScheduler scheduler(4);
    expectOneCall(0, 100, 8192);
    expectOneCall(7, 7, 1); // empty range
    TaskScheduler::PushLocalSingleThreadedMode();
    expectOneCall(0, 1000, 1);
    TaskScheduler::PopLocalSingleThreadedMode();
    scheduler.SetGlobalSingleThreadedMode(true);
    expectOneCall(0, 1000, 1);
    scheduler.SetGlobalSingleThreadedMode(false);
    EXPECT_GT(RecordCalls(0, 1000, 1, INT_MAX).size(), 1u);
}

TEST(ParallelForTest, ForNAndForEachVisitEveryIndexOnce) {
    TaskScheduler scheduler(4);
    // Loops are reused once released: sizes go up and down so that one cut into few runs follows
    // one cut into many, and the other way round.
    for (int n : {0, 1, 2, 9, 1000, 100000, 3, 2, 1000, 9}) {
        SCOPED_TRACE(n);
        std::vector<std::atomic<int>> visits(n);
        ParallelForN("Visit", n, 1, [&](int i) { visits[i].fetch_add(1); });
        EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](const std::atomic<int>& v) { return v == 1; }));

        std::vector<int> values(n);
        std::iota(values.begin(), values.end(), 0);
        ParallelForEach("Double", values, 16, [](int& value) { value *= 2; });
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(values[i], 2 * i);
        }
    }
}

TEST(ParallelForTest, WithoutWorkersIndicesRunInOrderOnTheCaller) {
    TaskScheduler scheduler(0);
    std::vector<int> order;
    ParallelForN("Serial", 50, 1, [&](int i) { order.push_back(i); });
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(ParallelForTest, NestedLoopsInsideTasksOnEveryWorker) {
    constexpr int kWorkers = 4;
    TaskScheduler scheduler(kWorkers);
    TaskSemaphore semaphore(0);
    std::atomic<long long> total{0};
    for (int t = 0; t < 2 * kWorkers; ++t) {
        scheduler.AddTask(semaphore, "Outer", [&] {
            ParallelForN("Middle", 40, 1, [&](int) {
                std::atomic<long long> local{0};
                ParallelForN("Inner", 100, 1, [&](int i) { local.fetch_add(i); });
                total.fetch_add(local.load());
            });
        });
    }
    semaphore.Wait();
    EXPECT_EQ(total.load(), 2LL * kWorkers * 40 * 4950);
}

// Each participant of a loop starts with its own run of consecutive chunks, and a worker has the
// same run every time the loop is cut the same way: a loop over the same data again finds it in
// the cache of the thread that touched it last. The first chunk each thread takes from the runs
// waits until every participant has one, so nobody takes another's chunks before it arrives.
TEST(ParallelForTest, EveryThreadStartsWithItsOwnRunAndKeepsItBetweenLoops) {
    constexpr int kWorkers = 4;
    TaskScheduler scheduler(kWorkers);
    // 100 indices: 9 chunks of 10 as tasks, cut into runs of 2, 2, 2, 2 and 1 (fronts 0 to 8 by
    // 2) for the 4 workers and the caller, which first runs the last 10 indices.
    const int runFronts[] = {0, 20, 40, 60, 80};
    std::map<std::thread::id, int> previousFirst;
    for (int repeat = 0; repeat < 5; ++repeat) {
        SCOPED_TRACE(repeat);
        std::mutex mutex;
        std::map<std::thread::id, std::vector<int>> order;
        std::atomic<int> arrived{0};
        const std::thread::id caller = std::this_thread::get_id();
        ParallelForRange("Runs", 0, 100, 1, INT_MAX, [&](int b, int) {
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                std::vector<int>& mine = order[std::this_thread::get_id()];
                // The caller's remainder is not part of the runs.
                first = b != 90 && (mine.empty() || (mine.size() == 1 && mine[0] == 90));
                mine.push_back(b);
            }
            if (first) {
                arrived.fetch_add(1);
                SpinUntil([&] { return arrived.load() >= kWorkers + 1; });
            }
        });
        ASSERT_EQ(order.size(), size_t(kWorkers + 1));
        std::set<int> fronts;
        for (const auto& [thread, begins] : order) {
            // The caller's remainder comes before its own run.
            const int ownFirst = thread == caller ? (begins.size() > 1 ? begins[1] : -1) : begins[0];
            if (thread == caller) {
                EXPECT_EQ(begins[0], 90);
            }
            fronts.insert(ownFirst);
            if (repeat > 0 && previousFirst.count(thread) != 0) {
                EXPECT_EQ(ownFirst, previousFirst[thread]);
            }
            previousFirst[thread] = ownFirst;
        }
        EXPECT_EQ(fronts, std::set<int>(std::begin(runFronts), std::end(runFronts)));
    }
}

// A loop whose chunks wait until both the caller and the one worker have started one; returns the
// threads that ran its chunks. Each thread's first chunk calls onFirstChunk(whether it is the
// caller's), after the loop has been handed out, and then waits for the other thread.
template <typename OnFirstChunk> std::set<std::thread::id> RunWithBothThreads(const OnFirstChunk& onFirstChunk) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const std::thread::id caller = std::this_thread::get_id();
    ParallelForRange("BothThreads", 0, 20, 1, INT_MAX, [&](int, int) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = threads.insert(std::this_thread::get_id()).second;
        }
        if (first) {
            onFirstChunk(std::this_thread::get_id() == caller);
            SpinUntil([&] {
                std::lock_guard<std::mutex> lock(mutex);
                return threads.size() >= 2;
            });
        }
    });
    return threads;
}

// A worker still busy after its part of a loop (here with a task it queued for its own thread,
// which runs once its chunks are counted done) is not lost to the loop its caller starts at once
// after: it joins that loop as soon as it is free. Once right after the scheduler starts (the
// worker came for a token) and once more (it came from waiting for work).
TEST(ParallelForTest, AWorkerStillBusyAfterALoopJoinsTheNextOne) {
    TaskScheduler scheduler(1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> nextStarted{false};
        bool queued = false;
        const std::set<std::thread::id> busy = RunWithBothThreads([&](bool onCaller) {
            if (!onCaller) {
                TaskScheduler::PushLocalSingleThreadedMode();
                scheduler.AddTask("Tail", [&nextStarted] { SpinUntil([&] { return nextStarted.load(); }); });
                TaskScheduler::PopLocalSingleThreadedMode();
                queued = true;
            }
        });
        const std::set<std::thread::id> next = RunWithBothThreads([&](bool onCaller) {
            if (onCaller) {
                nextStarted.store(true);
            }
        });
        // The tail ends in any case, so that nothing waits for it beyond this round.
        nextStarted.store(true);
        EXPECT_TRUE(queued);
        EXPECT_EQ(busy.size(), 2u);
        EXPECT_EQ(next.size(), 2u);
    }
}

TEST(ParallelForTest, AnExceptionOnTheCallerIsRethrownAfterEveryChunkHasRun) {
    TaskScheduler scheduler(3);
    std::atomic<int> chunks{0};
    EXPECT_THROW(ParallelForRange("Throw", 0, 100, 1, INT_MAX,
                                  [&](int b, int e) {
                                      if (e == 100) {
                                          throw std::runtime_error("last chunk");
                                      }
                                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      chunks.fetch_add(1);
                                  }),
                 std::runtime_error);
    EXPECT_EQ(chunks.load(), 8);
}

} // namespace
} // namespace tarvo
