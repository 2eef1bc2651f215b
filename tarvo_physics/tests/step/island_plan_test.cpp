// An island's plan is compiled when the island forms or its members, constraints or contact pairs
// change, and reused otherwise: steady scenes compile each island's plan once, and a change
// recompiles only the islands it touches.
//
// A new actor's first step is bounded by a wide box, so that new actors may share an island, or
// find more partners, for that step alone: the islands have formed after the second step.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island_plan.h"
#include "system/tarvo_island_members.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr double kStep = 1.0 / 240.0;

using Registry = entt::basic_registry<entt::entity>;

using testing::RegistryOf;

entt::entity EntityOf(Actor* actor) {
    return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
}

entt::entity IslandOf(Scene* scene, Actor* actor) {
    return RegistryOf(scene).get<CIslandMemberInfo>(EntityOf(actor)).island;
}

// Every island's plan builds, by island.
std::map<entt::entity, uint64_t> PlanBuilds(Scene* scene) {
    std::map<entt::entity, uint64_t> out;
    Registry& registry = RegistryOf(scene);
    for (const entt::entity island : registry.view<TagIsland>()) {
        out[island] = solver::IslandPlanBuilds(registry, island);
    }
    return out;
}

Scene* MakeScene(Context* context) {
    Scene* scene = context->CreateScene("plans");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    return scene;
}

Actor* AddCube(Context* context, Scene* scene, const NdArray<float, 3>& lo, float size) {
    Error error;
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(context, lo, {size, size, size}, error);
    Actor* actor = scene->CreateRigidActor(params, error);
    return error.IsOK() ? actor : nullptr;
}

bool AddGround(Context* context, Scene* scene) {
    Error error;
    RigidActorParams ground;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.isStatic = true;
    scene->CreateRigidActor(ground, error);
    return error.IsOK();
}

bool Arm(Context* context, Scene* scene) {
    Error error;
    testing::CreateRobotOutOfContact(context, scene, testing::SevenJointArm(), error);
    return error.IsOK();
}

// Far enough apart never to touch in the steps stepped.
bool HundredFreeCubes(Context* context, Scene* scene) {
    bool ok = true;
    for (int k = 0; k < 100; ++k) {
        ok = AddCube(context, scene, {3.0f * float(k % 10), 3.0f * float(k / 10), 0.0f}, 1.0f) != nullptr && ok;
    }
    return ok;
}

// Ten 0.1 m cubes resting on each other on the plane z = 0.
bool RestingStack(Context* context, Scene* scene) {
    bool ok = AddGround(context, scene);
    for (int k = 0; k < 10; ++k) {
        ok = AddCube(context, scene, {-0.05f, -0.05f, 0.1f * float(k)}, 0.1f) != nullptr && ok;
    }
    return ok;
}

TEST(IslandPlan, ASteadySceneCompilesEachIslandsPlanOnce) {
    struct Case {
        const char* name;
        std::function<bool(Context*, Scene*)> build;
        size_t islands;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, 1},
        {"100 free cubes", HundredFreeCubes, 100},
        {"the resting ten-cube stack", RestingStack, 1},
    };
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = MakeScene(context.get());
        ASSERT_TRUE(c.build(context.get(), scene)) << c.name;
        scene->Step(kStep);
        scene->Step(kStep);
        const std::map<entt::entity, uint64_t> formed = PlanBuilds(scene);
        EXPECT_EQ(formed.size(), c.islands) << c.name;
        for (const auto& [island, count] : formed) {
            EXPECT_GE(count, 1u) << c.name << ": island " << uint32_t(island);
            EXPECT_LE(count, 2u) << c.name << ": island " << uint32_t(island);
        }
        for (int i = 0; i < 1000; ++i) {
            scene->Step(kStep);
        }
        EXPECT_EQ(PlanBuilds(scene), formed) << c.name << ": a plan was compiled again";
    }
}

TEST(IslandPlan, AChangeRecompilesOnlyTheIslandsItTouches) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = MakeScene(context.get());
    ASSERT_TRUE(AddGround(context.get(), scene));
    // Three cubes resting on the ground far apart, each its own island.
    std::vector<Actor*> cubes;
    for (int k = 0; k < 3; ++k) {
        cubes.push_back(AddCube(context.get(), scene, {2.0f * float(k), 0.0f, 0.0f}, 0.2f));
        ASSERT_NE(cubes.back(), nullptr);
    }
    for (int i = 0; i < 20; ++i) {
        scene->Step(kStep);
    }
    // Checks that the islands of `untouched` keep their plans and that `touched`'s island compiles
    // a new one after the change (in the step after it, and again in the next while a new actor's
    // first wide bounds give way), then keeps it.
    const auto expectAfterSteps = [&](const char* change, Actor* touched, const std::vector<Actor*>& untouched) {
        std::map<Actor*, std::pair<entt::entity, uint64_t>> before;
        for (Actor* cube : untouched) {
            const entt::entity island = IslandOf(scene, cube);
            before[cube] = {island, solver::IslandPlanBuilds(RegistryOf(scene), island)};
        }
        const entt::entity touchedBefore = IslandOf(scene, touched);
        const uint64_t touchedBuilds = solver::IslandPlanBuilds(RegistryOf(scene), touchedBefore);
        scene->Step(kStep);
        scene->Step(kStep);
        const entt::entity island = IslandOf(scene, touched);
        const uint64_t builds = solver::IslandPlanBuilds(RegistryOf(scene), island);
        if (island == touchedBefore) {
            EXPECT_GT(builds, touchedBuilds) << change;
        } else {
            EXPECT_GE(builds, 1u) << change << ": a new island compiles its plan";
        }
        EXPECT_LE(builds, (island == touchedBefore ? touchedBuilds : 0u) + 2u) << change;
        for (int i = 0; i < 20; ++i) {
            scene->Step(kStep);
        }
        EXPECT_EQ(IslandOf(scene, touched), island) << change;
        EXPECT_EQ(solver::IslandPlanBuilds(RegistryOf(scene), island), builds) << change << ": compiled again";
        for (Actor* cube : untouched) {
            const entt::entity kept = IslandOf(scene, cube);
            EXPECT_EQ(kept, before[cube].first) << change;
            EXPECT_EQ(solver::IslandPlanBuilds(RegistryOf(scene), kept), before[cube].second) << change;
        }
    };

    // An actor far from everything: a new island, the others untouched.
    Actor* lone = AddCube(context.get(), scene, {10.0f, 0.0f, 0.0f}, 0.2f);
    ASSERT_NE(lone, nullptr);
    expectAfterSteps("a new actor", lone, cubes);

    // A cube set on the first one: a new contact pair in the first cube's island.
    Actor* onTop = AddCube(context.get(), scene, {0.0f, 0.0f, 0.2f}, 0.2f);
    ASSERT_NE(onTop, nullptr);
    expectAfterSteps("a new contact", cubes[0], {cubes[1], cubes[2], lone});

    // A constraint holding the second cube where it rests.
    Error error;
    RigidPivotPositionConstraintParams pivot;
    pivot.actor = cubes[1]->GetHandle();
    pivot.localPosition = {0.0f, 0.0f, 0.0f};
    const TransformRT root = cubes[1]->GetRootTransform();
    pivot.targetPosition = {root.translation[0], root.translation[1], root.translation[2]};
    ASSERT_NE(scene->CreateRigidPivotPositionConstraint(pivot, error), nullptr);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    expectAfterSteps("a new constraint", cubes[1], {cubes[0], cubes[2], lone});
}

TEST(IslandPlan, ANewContactPairInsideAnIslandRecompilesIt) {
    // Everything in one island: a cube that falls onto another changes the island's contact
    // pairs and nothing else.
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = MakeScene(context.get());
    scene->SetForceSingleIsland(true);
    ASSERT_TRUE(AddGround(context.get(), scene));
    Actor* below = AddCube(context.get(), scene, {0.0f, 0.0f, 0.0f}, 0.2f);
    Actor* above = AddCube(context.get(), scene, {0.0f, 0.0f, 0.5f}, 0.2f);
    ASSERT_NE(below, nullptr);
    ASSERT_NE(above, nullptr);
    scene->Step(kStep);
    scene->Step(kStep);
    const entt::entity island = IslandOf(scene, below);
    ASSERT_EQ(IslandOf(scene, above), island);
    const uint64_t falling = solver::IslandPlanBuilds(RegistryOf(scene), island);
    EXPECT_GE(falling, 1u);
    // Still 0.3 m apart after a further 0.04 s: the same pairs.
    for (int i = 0; i < 10; ++i) {
        scene->Step(kStep);
    }
    EXPECT_EQ(solver::IslandPlanBuilds(RegistryOf(scene), island), falling);
    // Landed after 0.25 s, at rest after 1 s more.
    for (int i = 0; i < 300; ++i) {
        scene->Step(kStep);
    }
    ASSERT_EQ(IslandOf(scene, above), island);
    const uint64_t resting = solver::IslandPlanBuilds(RegistryOf(scene), island);
    EXPECT_GT(resting, falling) << "the new pair compiled a new plan";
    for (int i = 0; i < 100; ++i) {
        scene->Step(kStep);
    }
    EXPECT_EQ(solver::IslandPlanBuilds(RegistryOf(scene), island), resting);
}

} // namespace
} // namespace tarvo
