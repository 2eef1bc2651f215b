// The step's phase timers: off by default, on they time every phase of a step with contact and
// change no result.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

using testing::ContextPtr;

struct Drop {
    std::vector<TransformRT> poses;
    PerformanceStats stats;
};

// Three cubes dropped on the ground, stepped ten times; with timers from the start when asked.
Drop DropCubes(bool timers) {
    ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "drop");
    Error error;
    std::vector<Actor*> cubes;
    for (int i = 0; i < 3; ++i) {
        RigidActorParams cube;
        cube.shape = testing::BoxSurfaceShape(context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        cube.mass = 1.0f;
        cube.worldFromLocal.translation = {0.3f * float(i), 0.0f, 0.06f};
        cubes.push_back(scene->CreateRigidActor(cube, error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    scene->SetPhaseTimers(timers);
    for (int s = 0; s < 10; ++s) {
        scene->Step(0.002);
    }
    Drop run;
    for (Actor* cube : cubes) {
        run.poses.push_back(cube->GetCenterOfMassTransform(error));
    }
    run.stats = scene->GetPerformanceStats();
    return run;
}

TEST(PhaseTimers, TimeEveryPhaseWhenAskedAndChangeNoResult) {
    const Drop off = DropCubes(false);
    const Drop on = DropCubes(true);
    for (int p = 0; p < kNumStepPhases; ++p) {
        EXPECT_EQ(off.stats.phaseTimes[p], 0.0) << "phase " << p;
        EXPECT_GT(on.stats.phaseTimes[p], 0.0) << "phase " << p;
    }
    // Without workers the phases follow each other on one thread, inside the step's pipelines.
    double sum = 0.0;
    for (const double t : on.stats.phaseTimes) {
        sum += t;
    }
    EXPECT_LE(sum, on.stats.simulationTime);
    ASSERT_EQ(on.poses.size(), off.poses.size());
    for (size_t i = 0; i < on.poses.size(); ++i) {
        EXPECT_EQ(std::memcmp(&on.poses[i], &off.poses[i], sizeof(TransformRT)), 0) << "cube " << i;
    }
}

TEST(PhaseTimers, SwitchedOffTheyReadZeroAgain) {
    ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "ground");
    scene->SetPhaseTimers(true);
    scene->Step(0.002);
    EXPECT_GT(scene->GetPerformanceStats().phaseTimes[int32_t(StepPhase::PreStep)], 0.0);
    scene->SetPhaseTimers(false);
    scene->Step(0.002);
    for (const double t : scene->GetPerformanceStats().phaseTimes) {
        EXPECT_EQ(t, 0.0);
    }
}

} // namespace
} // namespace tarvo
