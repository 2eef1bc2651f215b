// A context's workers cost no processor time while the application does something else between
// steps: after a step that handed work to all of them, they spin only briefly and then sleep.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "tarvo_core/tasks/task_scheduler.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_context_impl.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

// CPU time of every thread of the process. A loaded machine can only lower it.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

TEST(IdleWorkers, AContextIdleBetweenStepsCostsLittleProcessorTime) {
    constexpr int kWorkers = 16;
    testing::ContextPtr context(CreateContext(kWorkers));
    // Large enough for its element passes to be split across the workers.
    Scene* scene = testing::PeerSoftCubeOnGround(context.get(), "idle", 6);

    TaskScheduler& scheduler = *testing::Impl(context).GetTaskScheduler();
    const uint64_t handOffs = scheduler.GetNumPoolHandOffs();
    for (int i = 0; i < 10; ++i) {
        scene->Step(0.01);
    }
    // The steps did use the workers, so their waiting after it is what is measured.
    EXPECT_GT(scheduler.GetNumPoolHandOffs(), handOffs);

    // Ten pauses of 100 ms, each after a step: 1 s of wall time with nothing to do.
    constexpr int kPauses = 10;
    double cpuInPauses = 0.0;
    for (int pause = 0; pause < kPauses; ++pause) {
        scene->Step(0.01);
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cpuInPauses += ProcessCpuSeconds() - before;
    }
    // Sixteen workers spinning through a pause would cost 1.6 s of it; their spin after a step
    // is at most a third of a millisecond each (some 5 ms a pause in all).
    EXPECT_LT(cpuInPauses, 0.2);
}

} // namespace
} // namespace tarvo
