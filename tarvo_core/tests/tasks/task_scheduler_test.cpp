/*
 * Checks a task scheduler from outside: how many workers it reports, which thread runs a queued
 * task, and how threads attach to and leave a pool. Tasks record what they see in locals captured
 * by reference, so a test waits on an atomic, a semaphore or a join before it reads them or lets
 * them go out of scope. Constructing a scheduler also binds the constructing thread, and that
 * binding, the pool pointer and the local single-threaded depth are state of the thread, not of
 * the test. Tests that need a thread with no such state therefore start a new one. Assertions are
 * observed either through a replaced handler or as a trap in a child process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/format_string.h"
#include "tasks/task_test_utils.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/scoped_thread.h"

namespace tarvo {
namespace {

using ::testing::KilledBySignal;
using testing::LogCaptureTest;
using testing::SpinBarrier;
using testing::SpinUntil;

// Source path the captured warnings must carry, written without a file extension.
constexpr const char* kSchedulerFile = "tarvo_core/src/tasks/task_scheduler";

// What one task saw from inside its worker. The defaults differ from what the tests expect, so a
// field left unfilled shows up as a failure.
struct WorkerView {
    std::string name;
    TaskScheduler* current = nullptr;
    bool isWorker = false;
    int numThreads = -1;
    int numOtherThreads = -1;
};

// Runs `count` tasks that all meet at a barrier, so each lands on a different worker, and
// reports what each of them saw.
std::vector<WorkerView> ViewFromEveryWorker(TaskScheduler& scheduler, int count) {
    // `count` must not exceed the number of workers: a worker held at the barrier cannot take a
    // second task, so with fewer workers the barrier would never fill.
    SpinBarrier barrier(count);
    std::mutex mutex;
    std::vector<WorkerView> views;
    std::atomic<int> finished{0};
    for (int i = 0; i < count; ++i) {
        scheduler.AddTaskNoProfile(
            [&] {
                EXPECT_TRUE(barrier.Arrive());
                WorkerView view{testing::CurrentThreadComm(), TaskScheduler::TryGet(),
                                TaskScheduler::IsCurrentThreadAWorker(), scheduler.GetNumThreads(),
                                scheduler.GetNumOtherThreads()};
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    views.push_back(view);
                }
                // Counted after the push, as the task's last use of the locals. Once the wait
                // below sees `count`, the vector is complete and can be read without the mutex.
                finished.fetch_add(1);
            },
            false);
    }
    EXPECT_TRUE(SpinUntil([&] { return finished.load() == count; }));
    return views;
}

// A multiset, because cut names can coincide: "Tarvo Worker 100" has 16 characters and becomes
// "Tarvo Worker 10", the same as worker 10. Comparing multisets also ignores the order in which
// the workers reported.
std::multiset<std::string> ExpectedWorkerNames(int count) {
    std::multiset<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.insert(FormatString("Tarvo Worker %d", i).substr(0, 15));
    }
    return names;
}

// Logical and physical counts are expected to be the same number, and a default Config asks for
// that many threads. On a machine with 300 hardware threads each of the three would be 256.
TEST(TaskSchedulerTest, SupportedProcessorCountsAreTheHardwareConcurrencyCapped) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(TaskScheduler::GetNumSupportedLogicalProcessors(), std::min(hardware, 256));
    EXPECT_EQ(TaskScheduler::GetNumSupportedPhysicalProcessors(), std::min(hardware, 256));
    EXPECT_EQ(TaskScheduler::Config().numThreads, std::min(hardware, 256));
    EXPECT_EQ(TaskScheduler::Config().fiberStackSize, 262144);
}

// Negative requests end up as no workers, requests above the hardware count are honoured with a
// warning, and requests above 256 are cut. The request for 300 logs two messages in a fixed order:
// the clamp first, then the performance warning, which still quotes 300 and not 256.
TEST_F(LogCaptureTest, WorkerCountsAndWarnings) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    const std::string clampWarning = "The requested number of threads (300) is larger than the maximum supported (256) "
                                     "and will be clamped to 256.\n";
    struct Case {
        int requested;
        int workers;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {-5, 0, {}},
        {0, 0, {}},
        {3, 3, {}},
        {hardware, hardware, {}},
        {hardware + 1,
         hardware + 1,
         {FormatString("The requested number of threads (%d) is larger than the maximum number of threads that can "
                       "run concurrently on the machine (%d). This may degrade simulation performance.\n",
                       hardware + 1, hardware)}},
        {300,
         256,
         {clampWarning, FormatString("The requested number of threads (300) is larger than the maximum number of "
                                     "threads that can run concurrently on the machine (%d). This may degrade "
                                     "simulation performance.\n",
                                     hardware)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // Messages pile up over the cases, so the ones belonging to this case start at index
        // `before`.
        const size_t before = Messages().size();
        TaskScheduler scheduler(c.requested);
        EXPECT_EQ(scheduler.GetNumThreads(), c.workers);
        // The test thread is not part of the pool, so nothing is subtracted for it. Asked from a
        // worker, the same call gives one less.
        EXPECT_EQ(scheduler.GetNumOtherThreads(), c.workers);
        const auto messages = Messages();
        // Has to stop the test on a mismatch, since the loop below indexes the captured messages
        // by the expected count.
        ASSERT_EQ(messages.size() - before, c.warnings.size());
        for (size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_EQ(messages[before + i].channel, LogChannel::Warning);
            EXPECT_EQ(messages[before + i].message, c.warnings[i]);
            EXPECT_EQ(messages[before + i].file, kSchedulerFile);
        }
    }
}

// Turning the channel off silences the messages but must not change the clamping: 300 still
// becomes 256.
TEST_F(LogCaptureTest, WarningsFollowTheWarningChannel) {
    log_impl::EnableLogChannel(LogChannel::Warning, false);
    TaskScheduler scheduler(300);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(scheduler.GetNumThreads(), 256);
}

// Every worker runs at once, knows its scheduler and carries its own name.
TEST(TaskSchedulerTest, WorkersAreNamedAndSeeTheirScheduler) {
    for (int count : {1, 4, 12}) {
        SCOPED_TRACE(count);
        TaskScheduler scheduler(count);
        const std::vector<WorkerView> views = ViewFromEveryWorker(scheduler, count);
        ASSERT_EQ(views.size(), static_cast<size_t>(count));
        std::multiset<std::string> names;
        for (const WorkerView& view : views) {
            names.insert(view.name);
            EXPECT_EQ(view.current, &scheduler);
            EXPECT_TRUE(view.isWorker);
            EXPECT_EQ(view.numThreads, count);
            // A worker does not count itself: in a pool of 4 each one sees 3 others, and in a pool
            // of 1 it sees none.
            EXPECT_EQ(view.numOtherThreads, count - 1);
        }
        EXPECT_EQ(names, ExpectedWorkerNames(count));
        // The constructor bound this thread to the scheduler, but being bound does not make it a
        // worker.
        EXPECT_FALSE(TaskScheduler::IsCurrentThreadAWorker());
    }
}

// 256 workers all run at the same time; names past "Tarvo Worker 99" are cut to 15 characters.
TEST(TaskSchedulerTest, TheLargestPoolRunsAllItsWorkersAtOnce) {
    TaskScheduler scheduler(256);
    const std::vector<WorkerView> views = ViewFromEveryWorker(scheduler, 256);
    std::multiset<std::string> names;
    for (const WorkerView& view : views) {
        names.insert(view.name);
    }
    EXPECT_EQ(names, ExpectedWorkerNames(256));
    EXPECT_EQ(names.count("Tarvo Worker 10"), 11u); // "Tarvo Worker 10" and 100 to 109
}

// The result must be exactly 3. The barrier proves that three tasks were inside at once, because
// each has raised `running` before it arrives and lowers it after leaving; a fourth concurrent
// task would push the maximum higher.
TEST(TaskSchedulerTest, NeverMoreTasksRunAtOnceThanWorkers) {
    TaskScheduler scheduler(3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    SpinBarrier allWorkers(3);
    for (int i = 0; i < 24; ++i) {
        scheduler.AddTaskNoProfile(
            [&, i] {
                const int now = running.fetch_add(1) + 1;
                int seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads `seen`, so with
                // `now` 3 and another task having just stored 2, the loop compares 3 with 2 and
                // tries again; had the other stored 3, it would stop.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The first three meet, so the pool is seen full at least once.
                if (i < 3) {
                    EXPECT_TRUE(allWorkers.Arrive());
                }
                // Keeps the tasks overlapping for a while, so that a pool running too many at once
                // would be noticed.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                running.fetch_sub(1);
                finished.fetch_add(1);
            },
            false);
    }
    ASSERT_TRUE(SpinUntil([&] { return finished.load() == 24; }));
    EXPECT_EQ(most.load(), 3);
}

// The name has 16 characters, one more than the 15 that a Linux thread name can hold. It is set on
// a thread of its own, which leaves the test thread's name alone.
TEST(TaskSchedulerTest, SetCurrentThreadNameCutsLongNames) {
    std::string seen;
    std::thread thread([&] {
        SetCurrentThreadName("Tarvo AsyncScene");
        seen = testing::CurrentThreadComm();
    });
    thread.join();
    EXPECT_EQ(seen, "Tarvo AsyncScen");
}

// Two separate things are tracked for a thread: the scheduler it is currently bound to, with a
// nesting count, and the pool it belongs to. A later scheduler takes over the first but not the
// second.
TEST(TaskSchedulerTest, BindingIsCountedPerThread) {
    std::thread thread([] {
        TaskScheduler* const none = nullptr;
        EXPECT_EQ(TaskScheduler::TryGet(), none);
        TaskScheduler scheduler(0); // binds this thread once
        TaskScheduler other(0);     // replaces the binding, keeps the first pool
        EXPECT_EQ(TaskScheduler::TryGet(), &other);
        EXPECT_EQ(tasks_impl::GetPoolBoundToThisThread(), &scheduler);

        scheduler.UnbindThisThread(); // not bound to it any more: nothing happens
        EXPECT_EQ(TaskScheduler::Get(), &other);

        // The constructor's binding is level one and this call makes it two, so the first unbind
        // leaves `other` current and the second one clears it.
        other.BindThisThread();
        other.UnbindThisThread();
        EXPECT_EQ(TaskScheduler::TryGet(), &other);
        other.UnbindThisThread();
        EXPECT_EQ(TaskScheduler::TryGet(), none);
        // The pool that was bound before stays bound.
        EXPECT_EQ(tasks_impl::GetPoolBoundToThisThread(), &scheduler);
    });
    thread.join();
}

// Unlike a thread that already has a pool, a fresh one takes the pool together with the binding
// and gives up both at the last unbind.
TEST(TaskSchedulerTest, BindingAFreshThreadTakesThePoolAndTheLastUnbindReleasesIt) {
    TaskScheduler scheduler(2);
    std::thread thread([&] {
        scheduler.BindThisThread();
        EXPECT_EQ(TaskScheduler::TryGet(), &scheduler);
        EXPECT_EQ(tasks_impl::GetPoolBoundToThisThread(), &scheduler);
        EXPECT_FALSE(TaskScheduler::IsCurrentThreadAWorker());
        EXPECT_EQ(scheduler.GetNumOtherThreads(), 2);
        // Left open on purpose, with no matching pop, so that the unbind below has something to
        // clear. It comes after the thread count check, which would otherwise read 0.
        TaskScheduler::PushLocalSingleThreadedMode();
        scheduler.UnbindThisThread();
        EXPECT_EQ(TaskScheduler::TryGet(), nullptr);
        EXPECT_EQ(tasks_impl::GetPoolBoundToThisThread(), nullptr);
        // The final unbind cleared the local section.
        EXPECT_FALSE(TaskScheduler::IsLocalSingleThreaded());
    });
    thread.join();
}

// A worker belongs to its pool for good, so binding another scheduler changes what TryGet returns
// and nothing else. Unbinding does not restore the worker's own scheduler either: TryGet gives
// null afterwards, while the thread still counts as a worker.
TEST(TaskSchedulerTest, AWorkerBindingAnotherSchedulerKeepsItsPool) {
    TaskScheduler scheduler(1);
    TaskScheduler other(0);
    std::atomic<bool> done{false};
    scheduler.AddTaskNoProfile(
        [&] {
            other.BindThisThread();
            EXPECT_EQ(TaskScheduler::TryGet(), &other);
            EXPECT_EQ(tasks_impl::GetPoolBoundToThisThread(), &scheduler);
            other.UnbindThisThread();
            EXPECT_EQ(TaskScheduler::TryGet(), nullptr);
            EXPECT_TRUE(TaskScheduler::IsCurrentThreadAWorker());
            // Set after the unbind, so the test thread does not go on to destroy `other` while the
            // worker is still bound to it.
            done.store(true);
        },
        false);
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
}

// The global switch makes the counts read 0 on the workers too, whereas the local one affects just
// the thread that pushed it. Neither stops the pool: tasks queued in both modes still have to run.
TEST(TaskSchedulerTest, SingleThreadedSwitches) {
    TaskScheduler scheduler(3);
    scheduler.SetGlobalSingleThreadedMode(true);
    EXPECT_EQ(scheduler.GetNumThreads(), 0);
    EXPECT_EQ(scheduler.GetNumOtherThreads(), 0);
    // Zero is a valid answer here, so -1 marks that the task has not run yet.
    std::atomic<int> seenOnWorker{-1};
    scheduler.AddTaskNoProfile([&] { seenOnWorker.store(scheduler.GetNumThreads()); }, false);
    ASSERT_TRUE(SpinUntil([&] { return seenOnWorker.load() != -1; }));
    EXPECT_EQ(seenOnWorker.load(), 0);
    scheduler.SetGlobalSingleThreadedMode(false);
    EXPECT_EQ(scheduler.GetNumThreads(), 3);

    // Sections nest. After two pushes the first pop leaves the depth at 1 and the counts at 0; the
    // second pop brings the 3 workers back.
    TaskScheduler::PushLocalSingleThreadedMode();
    TaskScheduler::PushLocalSingleThreadedMode();
    EXPECT_TRUE(TaskScheduler::IsLocalSingleThreaded());
    EXPECT_EQ(scheduler.GetNumThreads(), 0);
    // The local switch belongs to this thread only.
    std::atomic<int> seenElsewhere{-1};
    scheduler.AddTaskNoProfile([&] { seenElsewhere.store(scheduler.GetNumThreads()); }, false);
    ASSERT_TRUE(SpinUntil([&] { return seenElsewhere.load() != -1; }));
    EXPECT_EQ(seenElsewhere.load(), 3);
    TaskScheduler::PopLocalSingleThreadedMode();
    EXPECT_EQ(scheduler.GetNumOtherThreads(), 0);
    TaskScheduler::PopLocalSingleThreadedMode();
    EXPECT_FALSE(TaskScheduler::IsLocalSingleThreaded());
    EXPECT_EQ(scheduler.GetNumOtherThreads(), 3);

    // A fresh bind clears an open local section.
    std::thread thread([&] {
        // Pushed before the thread has any binding, so the bind that follows is its first and
        // resets the depth.
        TaskScheduler::PushLocalSingleThreadedMode();
        scheduler.BindThisThread();
        EXPECT_FALSE(TaskScheduler::IsLocalSingleThreaded());
        scheduler.UnbindThisThread();
    });
    thread.join();
}

TEST_F(LogCaptureTest, UnmatchedPopAssertsAndStillDecrements) {
    struct Report {
        std::string expression, message;
    };
    // Static because the handler is passed as a plain function and its lambda cannot capture a
    // local. It outlives the test body, hence the clear before use.
    static std::vector<Report> reports;
    reports.clear();
    assert_impl::SetOnAssertFn([](const char* expression, const char* message, const char*, int) {
        reports.push_back({expression, message});
        // Returning false lets the failed assertion continue, which the checks on the resulting
        // depth rely on.
        return false;
    });
    TaskScheduler::PopLocalSingleThreadedMode();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "s_localSingleThreadedCount > 0");
    EXPECT_EQ(reports[0].message, "PopLocalSingleThreadedMode must be preceded by PushLocalSingleThreadedMode.");
    // The depth went below zero; two pushes bring it back above.
    TaskScheduler::PushLocalSingleThreadedMode();
    EXPECT_FALSE(TaskScheduler::IsLocalSingleThreaded());
    TaskScheduler::PushLocalSingleThreadedMode();
    EXPECT_TRUE(TaskScheduler::IsLocalSingleThreaded());
    // Takes the depth from 1 to 0, so the thread is left with no open section. The pop is matched,
    // and the number of reports stays at 1.
    TaskScheduler::PopLocalSingleThreadedMode();
    EXPECT_EQ(reports.size(), 1u);
}

// Installs no handler that lets execution continue, so the process is expected to trap.
// EXPECT_EXIT runs the pop in a child process, which leaves this thread's depth untouched.
TEST_F(LogCaptureTest, UnmatchedPopTraps) {
    EXPECT_EXIT(TaskScheduler::PopLocalSingleThreadedMode(), KilledBySignal(SIGTRAP), "");
}

// With no workers, adding a task just queues it on the submitting thread, and a wait works through
// the queue from the front. Waiting for the third task therefore runs 1, 2 and 3 and leaves 4
// queued.
TEST(TaskSchedulerTest, WithoutWorkersTasksRunWhenTheSubmittingThreadWaits) {
    TaskScheduler scheduler(0);
    std::vector<int> order;
    TaskSemaphore semaphore(0);
    scheduler.AddTask("first", [&] { order.push_back(1); });
    scheduler.AddTaskNoProfile([&] { order.push_back(2); }, false);
    scheduler.AddTask(semaphore, "counted", [&] { order.push_back(3); });
    scheduler.AddTaskVerboseProfile("verbose", [&] { order.push_back(4); });
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(semaphore.IsDone());
    semaphore.Wait();
    // Queued tasks run in order; the wait ends once its own task has run.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    TaskSemaphore().Wait(); // a done semaphore does not run anything
    EXPECT_EQ(order.size(), 3u);
    // Starts at 1 because this task is not counted on the semaphore and signals it by hand. The
    // wait first runs the leftover task 4, then 5, whose Done ends it.
    TaskSemaphore other(1);
    scheduler.AddTask("last", [&] {
        order.push_back(5);
        other.Done(1);
    });
    other.Wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Although two workers are idle, a task added inside a local section has to stay with its thread
// until that thread waits.
TEST(TaskSchedulerTest, SameThreadTasksInASingleThreadedSectionStayOnTheThread) {
    TaskScheduler scheduler(2);
    TaskScheduler::PushLocalSingleThreadedMode();
    TaskSemaphore semaphore(0);
    std::thread::id ranOn;
    scheduler.AddTask(semaphore, "inline", [&] { ranOn = std::this_thread::get_id(); });
    // Gives the idle workers time to take the task; the semaphore still being pending afterwards
    // shows that they did not.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(semaphore.IsDone());
    semaphore.Wait();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    TaskScheduler::PopLocalSingleThreadedMode();
}

// Nobody waits for these tasks, so they are still queued when the scheduler goes out of scope at
// the end of the thread function. Its destruction drops the last binding and runs both. The
// counter lives outside the thread so that it can be read after the join.
TEST(TaskSchedulerTest, TheLastUnbindRunsTheThreadsLeftoverTasks) {
    std::atomic<int> ran{0};
    std::thread thread([&] {
        TaskScheduler scheduler(0);
        scheduler.AddTask("leftover", [&] { ran.fetch_add(1); });
        scheduler.AddTask("leftover", [&] { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 0);
    });
    thread.join();
    EXPECT_EQ(ran.load(), 2);
}

// The inner block ends without any wait, so destroying the scheduler has to finish the queue. Two
// hundred sleeps of at least 100 microseconds on 4 workers take 5 milliseconds or more. The
// counters are declared outside the block because tasks use them until the destructor is done.
TEST(TaskSchedulerTest, TasksRunOnWorkersAndAllFinishBeforeTheSchedulerEnds) {
    std::atomic<int> ran{0};
    std::atomic<int> onCaller{0};
    const std::thread::id caller = std::this_thread::get_id();
    {
        TaskScheduler scheduler(4);
        for (int i = 0; i < 200; ++i) {
            scheduler.AddTaskNoProfile(
                [&] {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    // Workers alone must drain the queue; the destroying thread may wait but not
                    // run any of these tasks.
                    onCaller.fetch_add(std::this_thread::get_id() == caller ? 1 : 0);
                    ran.fetch_add(1);
                },
                false);
        }
        scheduler.TryToWakeUpMoreWorkers(3, std::chrono::microseconds(10));
    }
    EXPECT_EQ(ran.load(), 200);
    EXPECT_EQ(onCaller.load(), 0);
    EXPECT_EQ(TaskScheduler::TryGet(), nullptr);
}

// Adds nothing to the fixture; the derived type gives the test a suite name of its own.
class BoundThreadCountTest : public LogCaptureTest {};

TEST_F(BoundThreadCountTest, AThreadThatEndsWhileBoundNoLongerCounts) {
    // Each binding of another thread counts once and is given back once, however the thread
    // leaves it; the scheduler's destruction reports any other count ("1 other thread(s)" for a
    // binding never given back, "-1" for one given back twice).
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    struct Case {
        const char* name;
        // A plain function pointer, so the bodies capture nothing and get the scheduler as their
        // argument.
        void (*body)(TaskScheduler&);
    };
    const Case cases[] = {
        {"ends bound", [](TaskScheduler& s) { s.BindThisThread(); }},
        {"ends bound twice over",
         [](TaskScheduler& s) {
             // Nested binds of one thread still count as one bound thread, and ending at depth two
             // must give back one.
             s.BindThisThread();
             s.BindThisThread();
         }},
        {"unbinds, then ends",
         [](TaskScheduler& s) {
             s.BindThisThread();
             s.UnbindThisThread();
         }},
        {"is taken over by another scheduler, then ends",
         [](TaskScheduler& s) {
             // The binding to `s` is replaced while `s` is still alive, so its count must be given
             // back once, not again when the thread ends.
             s.BindThisThread();
             TaskScheduler other(0);
         }},
        {"binds after another scheduler, then ends",
         [](TaskScheduler& s) {
             // Here `other` is destroyed while the thread is bound to `s`; that must leave the
             // newer binding in place for the thread's end to give back.
             TaskScheduler other(0);
             s.BindThisThread();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that it is destroyed at a chosen point: after the thread has ended
        // and before the reports are checked.
        auto* scheduler = new TaskScheduler(1);
        std::thread(c.body, std::ref(*scheduler)).join();
        delete scheduler;
        // The message is evaluated only if the check fails, so `front()` is not called on an empty
        // vector.
        EXPECT_TRUE(reports.empty()) << reports.front().message;
        reports.clear();
    }
}

// An application may make the pool on one thread and destroy it on another while the first still
// runs: the first thread's binding lapses instead of pointing at the destroyed scheduler.
TEST_F(LogCaptureTest, ASchedulerMadeOnOneThreadCanBeDestroyedOnAnother) {
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    std::atomic<TaskScheduler*> made{nullptr};
    std::atomic<bool> destroyed{false};
    // Filled on the maker thread and checked on the test thread after the join, which makes plain
    // members enough.
    struct Seen {
        TaskScheduler* current = nullptr;
        const TaskScheduler* pool = nullptr;
        TaskScheduler* afterRebinding = nullptr;
    } seen;
    TaskScheduler* const none = nullptr;
    testing::ScopedThread maker(
        [&] {
            auto* scheduler = new TaskScheduler(2);
            scheduler->BindThisThread(); // nested on the constructor's binding, as a scene step does
            // Published after the second bind, so the deletion meets a thread bound two levels
            // deep.
            made.store(scheduler);
            // Keeps the maker thread alive during the deletion; a thread that had already ended
            // would not show whether a live binding lapses. Nothing in the test sets `destroyed`
            // except the second function given to the ScopedThread.
            ASSERT_TRUE(SpinUntil([&] { return destroyed.load(); }));
            seen.current = TaskScheduler::TryGet();
            seen.pool = tasks_impl::GetPoolBoundToThisThread();
            // The thread can bind afresh.
            TaskScheduler next(1);
            seen.afterRebinding = TaskScheduler::Get();
            // Drops the constructor's binding by hand, so `next` is destroyed with this thread no
            // longer bound to it.
            next.UnbindThisThread();
        },
        [&] { destroyed.store(true); });
    ASSERT_TRUE(SpinUntil([&] { return made.load() != nullptr; }));
    delete made.load();
    maker.Join();

    EXPECT_TRUE(reports.empty()) << reports.front().message;
    EXPECT_EQ(seen.current, none);
    EXPECT_EQ(seen.pool, nullptr);
    // Compared with null and never followed, because `next` no longer exists by now.
    EXPECT_NE(seen.afterRebinding, none);
}

// The counterpart of the test above: the thread still bound here is not the one that made the
// scheduler, and destroying it then is an error.
TEST(TaskSchedulerDeathTest, DestroyingWhileAnotherThreadIsBoundAsserts) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The whole block runs in a child process that is expected to die inside the delete, so the
    // lines after it are not reached when the test passes.
    EXPECT_EXIT(
        {
            auto* scheduler = new TaskScheduler(1);
            std::atomic<bool> bound{false};
            std::atomic<bool> release{false};
            std::thread thread([&] {
                scheduler->BindThisThread();
                bound.store(true);
                // The thread has to stay alive and bound during the delete, since one that has
                // ended no longer counts.
                while (!release.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            while (!bound.load()) {
                // Without this wait the delete could come before the bind and find no other thread
                // attached.
                std::this_thread::yield();
            }
            delete scheduler;
            release.store(true);
            thread.join();
        },
        KilledBySignal(SIGTRAP), "");
}

} // namespace
} // namespace tarvo
