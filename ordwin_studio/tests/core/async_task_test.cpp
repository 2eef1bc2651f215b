#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async_task.h"
#include "headless_ui.h"
#include "tarvo_physics/tarvo_context.h"
#include "utils/log_capture.h"
#include "utils/scoped_thread.h"

namespace ordwin::studio {
namespace {

// A batch executor driven frame by frame in a UI context without a window.
class AsyncTaskTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        // The engine context routes the log when it is created: the test's sink goes in after it.
        _context = tarvo::CreateContext(2);
        ASSERT_NE(_context, nullptr);
        LogCaptureTest::SetUp();
        ImGuios::testing::CreateHeadlessContext(ImVec2(1280.0f, 720.0f));
    }
    void TearDown() override {
        _executor.CancelAndJoin();
        tarvo::DestroyContext(_context);
        ImGui::DestroyContext();
        LogCaptureTest::TearDown();
    }

    // One UI frame; returns what Show returned.
    bool Frame() {
        ImGui::NewFrame();
        const bool running = _executor.Show();
        ImGui::Render();
        return running;
    }
    // Frames until the frame that completes the batch (bounded, so a hung batch fails instead of
    // hanging).
    void RunToCompletion() {
        int frames = 0;
        for (; frames < 5000 && Frame(); ++frames) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_LT(frames, 5000);
    }
    void Begin(std::vector<AsyncTask> tasks, std::function<void(bool)> onComplete = {}, int lanes = 1) {
        AsyncTaskBatchConfig config;
        config.lanes = lanes;
        config.name = "Batch";
        config.tasks = std::move(tasks);
        config.onComplete = std::move(onComplete);
        config.context = _context;
        config.onCancel = [this] { ++_cancelHooks; };
        _executor.Start(std::move(config));
    }
    bool HasLine(const std::string& line, tarvo::LogChannel channel) {
        for (const auto& message : Messages()) {
            // The sink receives each message with its line break.
            if (message.message == line + "\n" && message.channel == channel) {
                return true;
            }
        }
        return false;
    }

    tarvo::Context* _context = nullptr;
    AsyncTaskExecutor _executor;
    int _cancelHooks = 0;
};

AsyncTask Succeeds(const char* name) {
    return {name, [](const AsyncCancelToken&) { return true; }};
}

TEST_F(AsyncTaskTest, EmptyBatchCompletesAtOnceAndSilently) {
    std::vector<bool> results;
    Begin({}, [&](bool ok) { results.push_back(ok); });
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_FALSE(_executor.IsRunning());
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Frame());
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 0);
    Begin({Succeeds("next")}); // a second batch can start at once
    EXPECT_TRUE(_executor.IsRunning());
}

TEST_F(AsyncTaskTest, OutcomesAreLoggedAndCompletionRunsOnTheUiThread) {
    const std::thread::id ui = std::this_thread::get_id();
    std::vector<bool> results;
    std::thread::id completedOn;
    Begin({Succeeds("good"),
           {"bad", [](const AsyncCancelToken&) { return false; }},
           {"empty", {}},
           {"throws", [](const AsyncCancelToken&) -> bool { throw std::runtime_error("disk full"); }}},
          [&](bool ok) {
              results.push_back(ok);
              completedOn = std::this_thread::get_id();
          });
    RunToCompletion();
    EXPECT_FALSE(_executor.IsRunning());
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_EQ(completedOn, ui);
    EXPECT_TRUE(HasLine("Async batch 'Batch' started (4 tasks)", tarvo::LogChannel::Info));
    EXPECT_TRUE(HasLine("Async batch 'Batch' finished: 1/4 succeeded", tarvo::LogChannel::Info));
    int failed = 0;
    for (const auto& message : Messages()) {
        if (message.message.starts_with("Async task FAILED (") && message.channel == tarvo::LogChannel::Warning) {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 3);
    EXPECT_TRUE(HasLine("Async task threw: throws: disk full", tarvo::LogChannel::Warning));
}

TEST_F(AsyncTaskTest, SingleTaskBatchUsesTheSingularWord) {
    Begin({Succeeds("only")});
    RunToCompletion();
    EXPECT_TRUE(HasLine("Async batch 'Batch' started (1 task)", tarvo::LogChannel::Info));
}

TEST_F(AsyncTaskTest, CancelSkipsLaterTasksAndTheRunningOneSeesItsToken) {
    std::atomic<bool> firstStarted{false};
    std::vector<bool> results;
    Begin({{"waits",
            [&](const AsyncCancelToken& token) {
                firstStarted = true;
                while (!token.IsCancelled()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return false;
            }},
           Succeeds("second"), Succeeds("third")},
          [&](bool ok) { results.push_back(ok); });
    EXPECT_TRUE(Frame());
    while (!firstStarted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 1);
    _executor.RequestCancel();
    _executor.RequestCancel(); // a second press changes nothing
    EXPECT_EQ(_cancelHooks, 1);
    while (_executor.GetFinishedCount() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto rows = _executor.CopyRows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.status, AsyncTaskStatus::Cancelled) << row.index;
    }
    EXPECT_EQ(rows[1].seconds, 0.0);
    EXPECT_EQ(rows[2].seconds, 0.0);
    RunToCompletion();
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_TRUE(HasLine("Async batch 'Batch' cancellation requested by user", tarvo::LogChannel::Info));
    EXPECT_TRUE(HasLine("Async task cancelled (not started): third", tarvo::LogChannel::Info));
    EXPECT_TRUE(HasLine("Async batch 'Batch' finished: 0/3 succeeded", tarvo::LogChannel::Info));
}

// Shut-down's cancel runs the batch's hook before it waits: a task that only the hook can end (a
// blocked mesh helper) must not hold the join.
TEST_F(AsyncTaskTest, CancelAndJoinRunsTheCancelHookBeforeItWaits) {
    std::atomic<bool> started{false};
    std::atomic<bool> hookRan{false};
    bool sawHook = false;
    AsyncTaskBatchConfig config;
    config.name = "Batch";
    config.context = _context;
    config.onCancel = [&] { hookRan = true; };
    config.tasks = {{"blocked", [&](const AsyncCancelToken&) {
                         started = true;
                         // Bounded, so that a join that does not run the hook fails instead of hanging.
                         for (int i = 0; i < 20000 && !hookRan; ++i) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }
                         sawHook = hookRan;
                         return false;
                     }}};
    _executor.Start(std::move(config));
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The event is the hook seen by the task: a join that waited first ends the task's bounded
    // wait with sawHook false.
    _executor.CancelAndJoin();
    EXPECT_TRUE(sawHook);
    EXPECT_FALSE(_executor.IsRunning());
}

TEST_F(AsyncTaskTest, CompletionMayStartTheNextBatch) {
    std::vector<bool> results;
    Begin({Succeeds("first")}, [&](bool ok) {
        results.push_back(ok);
        Begin({Succeeds("second")}, [&](bool ok2) { results.push_back(ok2); });
    });
    RunToCompletion();
    EXPECT_TRUE(_executor.IsRunning());
    RunToCompletion();
    EXPECT_FALSE(_executor.IsRunning());
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
}

// On one lane the tasks run one after another in order; on four, four run at once (each waits,
// with a generous ceiling, until all four have started), and every task still runs once, the
// completion once after them all.
TEST_F(AsyncTaskTest, LanesRunIndependentTasksSideBySide) {
    for (const int lanes : {1, 4}) {
        SCOPED_TRACE(lanes);
        constexpr int kTasks = 8;
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        std::atomic<int> ran{0};
        std::vector<int> order;
        std::mutex orderLock;
        std::vector<AsyncTask> tasks;
        for (int i = 0; i < kTasks; ++i) {
            tasks.push_back(
                {"task " + std::to_string(i), [&, i, lanes](const AsyncCancelToken&) {
                     const int now = ++running;
                     for (int seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
                     }
                     // The first four wait for one another where four lanes run them.
                     const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                     while (lanes > 1 && i < 4 && mostAtOnce.load() < 4 && std::chrono::steady_clock::now() < ceiling) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     }
                     {
                         std::lock_guard<std::mutex> lock(orderLock);
                         order.push_back(i);
                     }
                     ++ran;
                     --running;
                     return true;
                 }});
        }
        int completions = 0;
        bool allSucceeded = false;
        Begin(
            std::move(tasks),
            [&](bool ok) {
                ++completions;
                allSucceeded = ok;
            },
            lanes);
        RunToCompletion();
        EXPECT_EQ(ran.load(), kTasks);
        EXPECT_EQ(completions, 1);
        EXPECT_TRUE(allSucceeded);
        if (lanes == 1) {
            EXPECT_EQ(mostAtOnce.load(), 1);
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        } else {
            EXPECT_EQ(mostAtOnce.load(), 4) << "four lanes ran four tasks at once";
        }
        for (const AsyncTaskExecutor::TaskRow& row : _executor.CopyRows()) {
            EXPECT_EQ(row.status, AsyncTaskStatus::Done);
        }
    }
}

TEST(AsyncTaskRows, SortByColumnWithTiesOnTimeThenIndex) {
    const std::vector<AsyncTask> tasks = {{"mesh", {}}, {"me", {}}, {"arm", {}}, {"Zed", {}}};
    using Row = AsyncTaskExecutor::TaskRow;
    const std::vector<Row> rows = {{0, AsyncTaskStatus::Done, 1.0},
                                   {1, AsyncTaskStatus::Running, 2.0},
                                   {2, AsyncTaskStatus::Done, 3.0},
                                   {3, AsyncTaskStatus::Pending, 0.0}};
    const struct {
        int column;
        bool descending;
        std::vector<int> order;
    } cases[] = {
        {0, false, {3, 2, 1, 0}}, // bytewise: upper case first, the shorter name on a common prefix
        {0, true, {0, 1, 2, 3}},
        {1, false, {3, 1, 2, 0}}, // equal status: the longer time first
        {1, true, {2, 0, 1, 3}},
        {2, false, {3, 0, 1, 2}},
        {2, true, {2, 1, 0, 3}},
    };
    for (const auto& c : cases) {
        std::vector<Row> sorted = rows;
        SortTaskRows(sorted, tasks, c.column, c.descending);
        std::vector<int> order;
        for (const Row& row : sorted) {
            order.push_back(row.index);
        }
        EXPECT_EQ(order, c.order) << c.column << " " << c.descending;
    }
}

// A job that runs until released and notes whether its cancellation flag was set by then.
} // namespace

// Sees, under the worker's lock, when its destructor has begun.
struct KeyedJobWorkerProbe {
    // Waits for it for a minute at most; a worker that is not being destroyed fails the test.
    static void WaitUntilStopping(KeyedJobWorker& worker) {
        for (int i = 0; i < 60000; ++i) {
            {
                std::lock_guard lock(worker._mutex);
                if (worker._stop) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the worker's destructor never began";
    }
};

namespace {

struct BlockingJob {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> sawFlag{false};

    KeyedJobWorker::Job Make() {
        return [this](const std::atomic<bool>& cancelled) {
            started = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sawFlag = cancelled.load();
        };
    }
    void WaitUntilStarted() const {
        while (!started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(KeyedJobWorker, NewerJobReplacesQueuedOnesAndFlagsTheRunningOne) {
    const int key = 0;
    const int otherKey = 0;
    BlockingJob running;
    std::atomic<int> ran{0};
    std::vector<std::string> order;
    std::mutex orderMutex;
    {
        KeyedJobWorker worker;
        worker.Submit(&key, running.Make());
        running.WaitUntilStarted();
        const auto record = [&](std::string name) {
            return [&, name](const std::atomic<bool>&) {
                std::lock_guard lock(orderMutex);
                order.push_back(name);
                ++ran;
            };
        };
        worker.Submit(&key, record("dropped"));
        worker.Submit(&otherKey, record("other"));
        worker.Submit(&key, record("newest"));
        running.release = true;
        while (ran < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(running.sawFlag);
    EXPECT_EQ(order, (std::vector<std::string>{"other", "newest"}));
}

TEST(KeyedJobWorker, CancelAllAndDestructionRunNothingQueued) {
    const int a = 0;
    const int b = 0;
    BlockingJob running;
    std::atomic<int> ran{0};
    std::optional<tarvo::testing::ScopedThread> releaser;
    {
        KeyedJobWorker worker;
        worker.Submit(&a, running.Make());
        running.WaitUntilStarted();
        worker.Submit(&b, [&](const std::atomic<bool>&) { ++ran; });
        worker.Cancel(nullptr);
        worker.Submit(&b, [&](const std::atomic<bool>&) { ++ran; });
        // The running job is released only once the destructor has begun: the job queued behind
        // it must not run.
        releaser.emplace([&] {
            KeyedJobWorkerProbe::WaitUntilStopping(worker);
            running.release = true;
        });
    }
    releaser->Join();
    EXPECT_TRUE(running.sawFlag);
    EXPECT_EQ(ran.load(), 0);
}

} // namespace
} // namespace ordwin::studio
