#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/context_fixtures.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_async_scene.h"

namespace tarvo {
namespace {

using testing::ContextPtr;

// Counts the copies of a command's captured state that are alive, so that every queued function
// is seen to be destroyed.
struct LiveCount {
    explicit LiveCount(std::atomic<int64_t>& live) : live(&live) { live.fetch_add(1); }
    LiveCount(const LiveCount& other) : live(other.live) { live->fetch_add(1); }
    LiveCount& operator=(const LiveCount&) = delete;
    ~LiveCount() { live->fetch_sub(1); }
    std::atomic<int64_t>* live;
};

// Eight threads queue a million commands in all while others pause, unpause, single-step and wait
// for the queue; every command runs once, in its own thread's order, and none is left alive.
// The thread sanitizer checks the loop's hand-over in the tsan build.
TEST(AsyncSceneStressTest, ManyThreadsQueueWhilePausingSingleSteppingAndWaiting) {
    constexpr int kQueueingThreads = 8;
    constexpr int kCommandsPerThread = 125000;
    ContextPtr context(CreateContext(2));
    Error error;
    AsyncScene* async = context->CreateAsyncScene("stress", error);
    ASSERT_NE(async, nullptr);
    AsyncStepParams params;
    params.useFixedTimeStep = true;
    params.fixedTimeStepSeconds = 0.001;
    async->SetAsyncStepParams(params, error);

    std::atomic<int64_t> live{0};
    std::atomic<int64_t> ran{0};
    std::atomic<int> steps{0};
    async->RegisterPostStepCallback(
        "count", [&](const StepInfo&) { steps.fetch_add(1); }, 0);
    // Per queueing thread, the last sequence number that ran; only the loop writes them.
    std::vector<int> lastSeen(kQueueingThreads, -1);
    std::atomic<bool> outOfOrder{false};
    std::atomic<bool> queueing{true};

    std::vector<std::thread> threads;
    for (int t = 0; t < kQueueingThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommandsPerThread; ++i) {
                async->QueueCommand([&, t, i, counted = LiveCount(live)](Scene*) {
                    if (lastSeen[t] != i - 1) {
                        outOfOrder.store(true);
                    }
                    lastSeen[t] = i;
                    ran.fetch_add(1, std::memory_order_relaxed);
                });
                if (i % 20000 == 0) {
                    async->WaitForQueuedCommands();
                }
            }
        });
    }
    std::thread controller([&] {
        for (int round = 0; queueing.load(); ++round) {
            async->Pause(round % 3 == 0);
            if (round % 5 == 0) {
                async->RequestStepThenPause();
            }
            if (round % 7 == 0) {
                AsyncStepParams changed = async->GetAsyncStepParams();
                changed.fixedTimeStepSeconds = 0.001 * (1 + round % 3);
                Error ignored;
                async->SetAsyncStepParams(changed, ignored);
            }
            (void)async->IsPaused();
            async->WaitForQueuedCommands();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    queueing.store(false);
    controller.join();
    async->WaitForQueuedCommands();

    EXPECT_EQ(ran.load(), int64_t{kQueueingThreads} * kCommandsPerThread);
    EXPECT_FALSE(outOfOrder.load());
    EXPECT_GT(steps.load(), 0);
    context->DestroyAsyncScene(async);
    EXPECT_EQ(live.load(), 0);
}

} // namespace
} // namespace tarvo
