#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tasks/task_test_utils.h"

namespace tarvo {
namespace {

using testing::SpinBarrier;
using testing::SpinUntil;
using namespace std::chrono_literals;

struct Invocation {
    int index;
    int count;
    std::thread::id thread;
};

class Recorder {
public:
    // An invocation that records itself and signals the semaphore.
    std::function<void(int, int)> Make(TaskSemaphore semaphore, SpinBarrier* barrier = nullptr) {
        return [this, semaphore, barrier](int index, int count) {
            if (barrier != nullptr) {
                EXPECT_TRUE(barrier->Arrive());
            }
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _invocations.push_back({index, count, std::this_thread::get_id()});
            }
            semaphore.Done(1);
        };
    }

    std::vector<Invocation> Get() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<Invocation> copy = _invocations;
        std::sort(copy.begin(), copy.end(), [](const Invocation& a, const Invocation& b) { return a.index < b.index; });
        return copy;
    }

private:
    std::mutex _mutex;
    std::vector<Invocation> _invocations;
};

// Occupies `count` workers while it lives (declare it after the scheduler, so that it lets the
// workers go before the scheduler waits for them, also when a check fails early).
class OccupiedWorkers {
public:
    OccupiedWorkers(TaskScheduler& scheduler, int count) {
        for (int i = 0; i < count; ++i) {
            scheduler.AddTaskNoProfile(
                [this] {
                    _started.fetch_add(1);
                    while (!_release.load()) {
                        std::this_thread::sleep_for(1ms);
                    }
                    _finished.fetch_add(1);
                },
                false);
        }
        _count = count;
        EXPECT_TRUE(SpinUntil([&] { return _started.load() == count; }));
    }
    ~OccupiedWorkers() {
        _release.store(true);
        SpinUntil([&] { return _finished.load() == _count; });
    }

private:
    int _count = 0;
    std::atomic<int> _started{0};
    std::atomic<int> _finished{0};
    std::atomic<bool> _release{false};
};

// Workers of an earlier batch may still be on their way out after the last Done; a refused batch
// touches nothing, so the test asks again until the group it expects can start.
int PlaceWhenIdle(TaskScheduler& scheduler, TaskSemaphore semaphore, const std::function<void(int, int)>& fn,
                  int minCount, int count, bool callerCounts) {
    int placed = 0;
    SpinUntil([&] {
        placed = scheduler.BatchEnqueueOnAvailableWorkers(semaphore, fn, minCount, count, callerCounts);
        return placed != 0;
    });
    return placed;
}

TEST(BatchTest, TooFewAvailableThreadsTouchNothing) {
    TaskScheduler scheduler(1);
    TaskSemaphore semaphore(5);
    Recorder recorder;
    EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 3, 4, true), 0);
    EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 2, 4, false), 0);
    EXPECT_FALSE(semaphore.WaitFor(0ns));
    EXPECT_TRUE(semaphore.Done(5));
    EXPECT_TRUE(recorder.Get().empty());
}

// All invocations run at the same time, each on its own idle worker, and meet at a barrier.
TEST(BatchTest, InvocationsRunTogetherOnIdleWorkers) {
    TaskScheduler scheduler(4);
    TaskSemaphore semaphore(0);
    Recorder recorder;
    SpinBarrier barrier(4);
    EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore, &barrier), 2, 4, false), 4);
    semaphore.Wait();
    const std::vector<Invocation> invocations = recorder.Get();
    ASSERT_EQ(invocations.size(), 4u);
    std::set<std::thread::id> threads;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(invocations[i].index, i);
        EXPECT_EQ(invocations[i].count, 4);
        threads.insert(invocations[i].thread);
    }
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(BatchTest, BusyWorkersAreLeftOut) {
    TaskScheduler scheduler(4);
    OccupiedWorkers occupied(scheduler, 2);
    {
        TaskSemaphore semaphore(0);
        Recorder recorder;
        SpinBarrier barrier(2);
        EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore, &barrier), 1, 4, false),
                  2);
        semaphore.Wait();
        EXPECT_EQ(recorder.Get().size(), 2u);
    }
    {
        // Not enough idle workers for the minimum: nothing runs and the semaphore is back at 0.
        TaskSemaphore semaphore(0);
        Recorder recorder;
        EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 3, 4, false), 0);
        EXPECT_TRUE(semaphore.IsDone());
        EXPECT_TRUE(recorder.Get().empty());
    }
    {
        // The caller counts: it takes the invocation no idle worker was left for when it waits.
        TaskSemaphore semaphore(0);
        Recorder recorder;
        SpinBarrier barrier(3);
        EXPECT_EQ(PlaceWhenIdle(scheduler, semaphore, recorder.Make(semaphore, &barrier), 3, 4, true), 3);
        semaphore.Wait();
        const std::vector<Invocation> invocations = recorder.Get();
        ASSERT_EQ(invocations.size(), 3u);
        EXPECT_EQ(invocations[2].thread, std::this_thread::get_id());
        EXPECT_NE(invocations[0].thread, std::this_thread::get_id());
        EXPECT_EQ(invocations[2].count, 3);
    }
}

TEST(BatchTest, SingleThreadedModesAllowOneInvocation) {
    TaskScheduler scheduler(4);
    TaskScheduler::PushLocalSingleThreadedMode();
    {
        TaskSemaphore semaphore(0);
        Recorder recorder;
        EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 2, 4, false), 0);
        EXPECT_EQ(scheduler.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 1, 4, true), 1);
        semaphore.Wait();
        const std::vector<Invocation> invocations = recorder.Get();
        ASSERT_EQ(invocations.size(), 1u);
        EXPECT_EQ(invocations[0].index, 0);
        EXPECT_EQ(invocations[0].count, 1);
    }
    TaskScheduler::PopLocalSingleThreadedMode();
    TaskScheduler none(0);
    TaskSemaphore semaphore(0);
    Recorder recorder;
    EXPECT_EQ(none.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 1, 3, false), 0);
    EXPECT_EQ(none.BatchEnqueueOnAvailableWorkers(semaphore, recorder.Make(semaphore), 1, 3, true), 1);
    semaphore.Wait();
    ASSERT_EQ(recorder.Get().size(), 1u);
    EXPECT_EQ(recorder.Get()[0].thread, std::this_thread::get_id());
}

} // namespace
} // namespace tarvo
