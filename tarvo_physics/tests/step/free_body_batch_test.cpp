// Islands of one free rigid body step together in the free-body batch: they follow the island
// solve's law and stop rules (the same motion and statistics as the island solve gives them), a
// body leaves the batch while it has contact work and comes back when free again, and the batch
// gives the same bits on any number of workers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_free_body_batch.h"
#include "step/tarvo_island_plan.h"
#include "system/tarvo_island_members.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr double kStep = 1.0 / 240.0;

using Registry = entt::basic_registry<entt::entity>;

using testing::RegistryOf;

entt::entity IslandOf(Scene* scene, Actor* actor) {
    const auto entity = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    return RegistryOf(scene).get<CIslandMemberInfo>(entity).island;
}

bool SteppedInBatch(Scene* scene, Actor* actor) {
    return solver::SteppedInFreeBodyBatch(RegistryOf(scene), IslandOf(scene, actor));
}

Actor* AddCube(Context* context, Scene* scene, const NdArray<float, 3>& lo, const NdArray<float, 3>& size) {
    Error error;
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(context, lo, size, error);
    Actor* actor = scene->CreateRigidActor(params, error);
    return error.IsOK() ? actor : nullptr;
}

// A hundred boxes of different proportions thrown far apart, each spinning about its own axis
// (tumbling where its inertia is not round), under gravity.
std::vector<Actor*> ThrowBoxes(Context* context, Scene* scene) {
    std::vector<Actor*> boxes;
    for (int k = 0; k < 100; ++k) {
        const float x = 4.0f * float(k % 10);
        const float y = 4.0f * float(k / 10);
        const NdArray<float, 3> size{0.5f + 0.05f * float(k % 7), 0.4f + 0.03f * float(k % 5), 0.3f};
        Actor* box = AddCube(context, scene, {x, y, 10.0f}, size);
        if (box == nullptr) {
            return {};
        }
        Error error;
        box->SetVelocity({0.5f * float(k % 3), -0.2f * float(k % 4), 3.0f},
                         {1.0f + 0.1f * float(k % 9), 4.0f - 0.3f * float(k % 6), 0.5f * float(k % 5)}, error);
        if (!error.IsOK()) {
            return {};
        }
        boxes.push_back(box);
    }
    return boxes;
}

struct Thrown {
    std::vector<TransformRT> poses;
    std::vector<NdArray<float, 3>> linear;
    std::vector<NdArray<float, 3>> angular;
    std::vector<uint64_t> batchSteps;
    SolverStats stats;
};

// The boxes after `steps` steps with at most `maxIter` Newton iterations a stage; `timeLimit`
// (in seconds, 0 for none) a Newton time limit that never ends a solve, which leaves the law as it
// is but takes the scene off the batch. With `later`, the scene steps its last `laterSteps` steps
// by that method, which the batch does not follow: they start from the histories the earlier
// steps left.
Thrown StepThrown(int32_t workers, int steps, double timeLimit, int32_t maxIter = 4,
                  std::optional<IntegrationMethod> later = std::nullopt, int laterSteps = 0) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = context->CreateScene("thrown");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    SolverParams params = scene->GetSolverParams();
    params.nonLinearSolver.maxElapsedTimeSeconds = timeLimit;
    params.nonLinearSolver.maxIter = maxIter;
    scene->SetSolverParams(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<Actor*> boxes = ThrowBoxes(context.get(), scene);
    Thrown out;
    if (boxes.empty()) {
        ADD_FAILURE() << "the boxes could not be made";
        return out;
    }
    out.batchSteps.assign(boxes.size(), 0);
    for (int i = 0; i < steps; ++i) {
        if (later && i == steps - laterSteps) {
            params.integrationMethod = *later;
            scene->SetSolverParams(params, error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
        scene->Step(kStep);
        for (size_t k = 0; k < boxes.size(); ++k) {
            out.batchSteps[k] += SteppedInBatch(scene, boxes[k]) ? 1 : 0;
        }
    }
    for (Actor* box : boxes) {
        out.poses.push_back(box->GetRootTransform());
        out.linear.push_back(box->GetLinearVelocity(error));
        out.angular.push_back(box->GetAngularVelocity(error));
    }
    out.stats = scene->GetSolverStats();
    return out;
}

TEST(FreeBodyBatch, ThrownBoxesStepInTheBatchAsTheIslandSolveStepsThem) {
    constexpr int kSteps = 120;
    struct Case {
        const char* name;
        int32_t maxIter;
        // The least share of the box steps after the first that the batch finishes, and whether
        // some are handed back to the island solve.
        double inBatch;
        bool handsBack;
    };
    // With two iterations the tumbling boxes now and then reach the cap: those steps go back to the
    // island solve, and the bits below include them.
    const Case cases[] = {
        {"four iterations", 4, 1.0, false},
        {"two iterations", 2, 0.9, true},
    };
    for (const Case& c : cases) {
        const Thrown batch = StepThrown(0, kSteps, 0.0, c.maxIter);
        const Thrown islands = StepThrown(0, kSteps, 1e6, c.maxIter);
        ASSERT_EQ(batch.poses.size(), 100u) << c.name;
        ASSERT_EQ(islands.poses.size(), 100u) << c.name;
        uint64_t inBatch = 0;
        for (size_t k = 0; k < batch.poses.size(); ++k) {
            inBatch += batch.batchSteps[k];
            EXPECT_EQ(islands.batchSteps[k], 0u) << c.name << ", box " << k;
            // The lanes run the island solve's kernels, factorisation and norms in its order:
            // the same bits.
            EXPECT_EQ(std::memcmp(&batch.poses[k], &islands.poses[k], sizeof(TransformRT)), 0) << c.name << k;
            EXPECT_EQ(std::memcmp(&batch.linear[k], &islands.linear[k], sizeof(NdArray<float, 3>)), 0) << c.name << k;
            EXPECT_EQ(std::memcmp(&batch.angular[k], &islands.angular[k], sizeof(NdArray<float, 3>)), 0) << c.name << k;
            // Ballistic flight: thrown at 3 m/s upwards, slowed by g.
            EXPECT_NEAR(batch.linear[k][2], 3.0 - 9.81 * kSteps * kStep, 0.05) << c.name << ", box " << k;
        }
        // The first step shares one island among the new actors.
        const uint64_t stepsAfterFirst = 100 * (kSteps - 1);
        EXPECT_GE(inBatch, uint64_t(c.inBatch * double(stepsAfterFirst))) << c.name;
        EXPECT_EQ(inBatch < stepsAfterFirst, c.handsBack) << c.name << ": " << inBatch;
        EXPECT_EQ(batch.stats.worstConvergenceStatus, islands.stats.worstConvergenceStatus) << c.name;
        EXPECT_EQ(batch.stats.maxNewtonIterations, islands.stats.maxNewtonIterations) << c.name;
        EXPECT_EQ(batch.stats.residualNormRms, islands.stats.residualNormRms) << c.name;
    }
}

// The batch keeps the step histories as the island solve keeps them: a multistep method taken up
// after flights in the batch goes on from the same earlier states.
TEST(FreeBodyBatch, AMultistepMethodTakenUpAfterTheBatchStartsFromTheSameHistories) {
    for (const IntegrationMethod method : {IntegrationMethod::BDF2, IntegrationMethod::BDF3}) {
        const Thrown batch = StepThrown(0, 40, 0.0, 4, method, 10);
        const Thrown islands = StepThrown(0, 40, 1e6, 4, method, 10);
        ASSERT_EQ(batch.poses.size(), 100u);
        ASSERT_EQ(islands.poses.size(), 100u);
        // The first step is shared, the last ten are not the batch's.
        EXPECT_EQ(batch.batchSteps[0], 29u) << int(method);
        for (size_t k = 0; k < batch.poses.size(); ++k) {
            EXPECT_EQ(std::memcmp(&batch.poses[k], &islands.poses[k], sizeof(TransformRT)), 0) << int(method) << k;
            EXPECT_EQ(std::memcmp(&batch.linear[k], &islands.linear[k], sizeof(NdArray<float, 3>)), 0)
                << int(method) << k;
            EXPECT_EQ(std::memcmp(&batch.angular[k], &islands.angular[k], sizeof(NdArray<float, 3>)), 0)
                << int(method) << k;
        }
    }
}

// What a caller sets between steps, on a body the batch steps, holds from the next step as the
// island solve takes it: a teleport, a throw, new inertia, a push. The reads after each step see
// the stepped body.
TEST(FreeBodyBatch, SettersBetweenStepsTakeHoldAsInTheIslandSolve) {
    struct Case {
        const char* name;
        void (*set)(Actor& box, Error& error);
    };
    const Case cases[] = {
        {"teleport",
         [](Actor& box, Error& error) {
             TransformRT pose = box.GetRootTransform();
             pose.translation = {-30.0f, 12.0f, 40.0f};
             pose.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
             box.SetRootTransform(pose, error);
         }},
        {"throw", [](Actor& box, Error& error) { box.SetVelocity({4.0f, -1.0f, 7.0f}, {-3.0f, 0.5f, 2.0f}, error); }},
        {"inertia",
         [](Actor& box, Error& error) {
             box.SetInertiaProperties(5.0f, {0.01f, 0.0f, -0.02f}, {0.3f, 0.0f, 0.01f, 0.5f, 0.0f, 0.7f}, error);
         }},
        {"push",
         [](Actor& box, Error& error) {
             const int dofs[] = {0, 2, 4};
             const float forces[] = {3.0f, 40.0f, 0.5f};
             box.SetExternalForcesOnDofs(dofs, forces, error);
         }},
    };
    struct Run {
        std::vector<TransformRT> poses;
        std::vector<NdArray<float, 3>> linear;
        int inBatch = 0;
    };
    const auto run = [](const Case& c, double timeLimit) {
        Run out;
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = context->CreateScene("set");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        SolverParams params = scene->GetSolverParams();
        params.nonLinearSolver.maxElapsedTimeSeconds = timeLimit;
        scene->SetSolverParams(params, error);
        Actor* box = AddCube(context.get(), scene, {0.0f, 0.0f, 10.0f}, {0.4f, 0.3f, 0.2f});
        Actor* other = AddCube(context.get(), scene, {20.0f, 0.0f, 10.0f}, {0.3f, 0.3f, 0.3f});
        if (box == nullptr || other == nullptr) {
            ADD_FAILURE() << "the boxes could not be made";
            return out;
        }
        box->SetVelocity({1.0f, 0.0f, 2.0f}, {0.5f, 2.0f, 1.0f}, error);
        for (int i = 0; i < 12; ++i) {
            if (i == 6) {
                c.set(*box, error);
                EXPECT_TRUE(error.IsOK()) << c.name << ": " << error.GetMessage();
            }
            scene->Step(kStep);
            out.inBatch += SteppedInBatch(scene, box) ? 1 : 0;
            out.poses.push_back(box->GetRootTransform());
            out.linear.push_back(box->GetLinearVelocity(error));
        }
        return out;
    };
    for (const Case& c : cases) {
        const Run batch = run(c, 0.0);
        const Run islands = run(c, 1e6);
        ASSERT_EQ(batch.poses.size(), 12u) << c.name;
        ASSERT_EQ(islands.poses.size(), 12u) << c.name;
        EXPECT_GE(batch.inBatch, 8) << c.name;
        EXPECT_EQ(islands.inBatch, 0) << c.name;
        for (size_t i = 0; i < batch.poses.size(); ++i) {
            EXPECT_EQ(std::memcmp(&batch.poses[i], &islands.poses[i], sizeof(TransformRT)), 0) << c.name << ", step " << i;
            EXPECT_EQ(std::memcmp(&batch.linear[i], &islands.linear[i], sizeof(NdArray<float, 3>)), 0)
                << c.name << ", step " << i;
        }
        // Each step moved the body, and the setter changed the motion it would have had.
        EXPECT_NE(std::memcmp(&batch.poses[5], &batch.poses[6], sizeof(TransformRT)), 0) << c.name;
    }
    // Without a setter the steps after the sixth go on as before it; with one they do not.
    const Case none{"none", [](Actor&, Error&) {}};
    const Run plain = run(none, 0.0);
    for (const Case& c : cases) {
        const Run set = run(c, 0.0);
        ASSERT_EQ(set.poses.size(), plain.poses.size()) << c.name;
        EXPECT_EQ(std::memcmp(&set.poses[5], &plain.poses[5], sizeof(TransformRT)), 0) << c.name;
        EXPECT_NE(std::memcmp(&set.poses[11], &plain.poses[11], sizeof(TransformRT)), 0) << c.name;
    }
}

TEST(FreeBodyBatch, GivesTheSameBitsOnAnyNumberOfWorkers) {
    const Thrown alone = StepThrown(0, 40, 0.0);
    ASSERT_FALSE(alone.poses.empty());
    EXPECT_GT(alone.batchSteps[0], 0u);
    for (const int32_t workers : {3, 15, 16}) {
        const Thrown withWorkers = StepThrown(workers, 40, 0.0);
        ASSERT_EQ(alone.poses.size(), withWorkers.poses.size()) << workers;
        EXPECT_EQ(alone.batchSteps, withWorkers.batchSteps) << workers;
        for (size_t k = 0; k < alone.poses.size(); ++k) {
            EXPECT_EQ(std::memcmp(&alone.poses[k], &withWorkers.poses[k], sizeof(TransformRT)), 0)
                << workers << " workers, box " << k;
            EXPECT_EQ(std::memcmp(&alone.angular[k], &withWorkers.angular[k], sizeof(NdArray<float, 3>)), 0)
                << workers << " workers, box " << k;
        }
    }
}

TEST(FreeBodyBatch, ABodyLeavesTheBatchWhileItHasContactWorkAndComesBackWhenFree) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("landing");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams ground;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.isStatic = true;
    scene->CreateRigidActor(ground, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Far from the ground, and a 0.2 m cube dropped from 0.3 m onto it.
    Actor* high = AddCube(context.get(), scene, {5.0f, 0.0f, 5.0f}, {0.2f, 0.2f, 0.2f});
    Actor* dropped = AddCube(context.get(), scene, {0.0f, 0.0f, 0.3f}, {0.2f, 0.2f, 0.2f});
    ASSERT_NE(high, nullptr);
    ASSERT_NE(dropped, nullptr);
    scene->Step(kStep);
    scene->Step(kStep);
    // Each step: whether the dropped cube's body went through the batch.
    int steps = 0;
    // The far cube leaves the batch only for steps in which a new placement's first wide bounds
    // put the other cube in its island.
    int highOutsideAlone = 0;
    const auto stepInBatch = [&] {
        scene->Step(kStep);
        ++steps;
        if (!SteppedInBatch(scene, high) && IslandOf(scene, high) != IslandOf(scene, dropped)) {
            ++highOutsideAlone;
        }
        return SteppedInBatch(scene, dropped);
    };
    ASSERT_TRUE(stepInBatch()) << "the dropped cube starts free";
    // It falls 0.3 m in about 0.25 s; on the ground it keeps contact work and leaves the batch.
    int freeSteps = 1;
    while (freeSteps < 240 && stepInBatch()) {
        ++freeSteps;
    }
    EXPECT_GT(freeSteps, 20) << "left the batch at once";
    EXPECT_LT(freeSteps, 240) << "never left the batch";
    for (int i = 0; i < 60; ++i) {
        EXPECT_FALSE(stepInBatch()) << "on the ground, step " << i;
    }
    const float restingHeight = dropped->GetCenterOfMassTransform(error).translation[2];
    EXPECT_GT(restingHeight, 0.05f);
    EXPECT_LT(restingHeight, 0.15f);
    // Lifted well clear of the ground it is free again, and back in the batch once its new
    // bounds no longer reach the ground.
    TransformRT lifted = dropped->GetRootTransform();
    lifted.translation[2] = 20.0f;
    dropped->SetRootTransform(lifted, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    int stepsToReturn = 0;
    while (stepsToReturn < 10 && !stepInBatch()) {
        ++stepsToReturn;
    }
    EXPECT_LT(stepsToReturn, 10) << "did not come back to the batch";
    // Back in the batch its island's plan is the body's lane, compiled once for the flight.
    const uint64_t builds = solver::IslandPlanBuilds(RegistryOf(scene), IslandOf(scene, dropped));
    EXPECT_GE(builds, 1u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(stepInBatch()) << "in flight again, step " << i;
    }
    EXPECT_EQ(solver::IslandPlanBuilds(RegistryOf(scene), IslandOf(scene, dropped)), builds);
    EXPECT_EQ(highOutsideAlone, 0);
}

} // namespace
} // namespace tarvo
