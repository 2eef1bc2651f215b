// Small scenes stepped with and without workers: their islands cost too little to hand to the
// worker pool, so the step keeps them on the calling thread, gives the same bits whatever the
// worker count, and, once warmed up, allocates nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_context_impl.h"
#include "testing/allocation_count.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr double kStep = 1.0 / 240.0;

// Builds a scene's actors; false when something could not be made.
using SceneBuilder = std::function<bool(Context*, Scene*)>;

Scene* MakeScene(Context* context) {
    Scene* scene = context->CreateScene("small");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    return scene;
}

bool AddCube(Context* context, Scene* scene, const NdArray<float, 3>& lo, float size) {
    Error error;
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(context, lo, {size, size, size}, error);
    scene->CreateRigidActor(params, error);
    return error.IsOK();
}

bool FreeCube(Context* context, Scene* scene) {
    return AddCube(context, scene, {-0.5f, -0.5f, -0.5f}, 1.0f);
}

// Each link a 0.3 x 0.04 x 0.04 m box along its local x that carries the link's mass, without
// a collider.
bool Arm(Context* context, Scene* scene) {
    Error error;
    testing::CreateRobotOutOfContact(context, scene, testing::SevenJointArm(), error);
    return error.IsOK();
}

// The same arm posed at 0.5 rad a joint and held there against gravity by a pose controller
// (joint tracking stiffness 1e4, damping 1e2).
bool HeldArm(Context* context, Scene* scene) {
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(context, scene, testing::SevenJointArm(), error);
    if (arm == nullptr || !error.IsOK()) {
        return false;
    }
    const std::vector<float> pose(7, 0.5f);
    arm->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
    arm->AddPoseController(gains, error);
    arm->ResetTargetPose(Span<const float>(pose.data(), pose.size()), error);
    return error.IsOK();
}

// The arm with a tendon from the base link to the elbow and one along the forearm, each pulled
// by a 2 N force actuator.
bool ArmWithTendons(Context* context, Scene* scene) {
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(context, scene, testing::SevenJointArm(), error);
    if (arm == nullptr || !error.IsOK()) {
        return false;
    }
    const RoutingElement routes[2][2] = {
        {{RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.02f}, 0.0f},
         {RoutingElementType::Waypoint, 3, {0.1f, 0.0f, 0.02f}, 0.0f}},
        {{RoutingElementType::Waypoint, 3, {0.2f, 0.02f, 0.0f}, 0.0f},
         {RoutingElementType::Waypoint, 6, {0.2f, 0.02f, 0.0f}, 0.0f}},
    };
    for (const auto& route : routes) {
        experimental::SpatialTendonParams tendon;
        tendon.routingElements.push_back(route[0]);
        tendon.routingElements.push_back(route[1]);
        const int index = experimental::AddSpatialTendon(arm, tendon, error);
        experimental::AttachForceControlActuator(arm, index, {2.0f, false}, error);
    }
    return error.IsOK();
}

// A 500-link revolute chain (1 kg links 0.1 m apart, axes z and y in turn), its root welded to
// the world, falling from rest.
bool LongChain(Context* context, Scene* scene) {
    Error error;
    const ShapeHandle rod = testing::BoxSurfaceShape(context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(500, 0.1f, 0.001f);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::None;
    }
    scene->CreateArticulatedActor(params, error);
    return error.IsOK();
}

bool AddGround(Context* context, Scene* scene) {
    Error error;
    RigidActorParams ground;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.isStatic = true;
    scene->CreateRigidActor(ground, error);
    return error.IsOK();
}

// The arm of box links that collide, its base 5 mm above where they lie on the plane z = 0: it
// drops onto the ground and lies along it.
bool ArmOnTheGround(Context* context, Scene* scene) {
    Error error;
    ArticulatedActorParams params = testing::SevenJointArm();
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.025f};
    const ShapeHandle box = testing::BoxSurfaceShape(context, {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
    }
    scene->CreateArticulatedActor(params, error);
    return AddGround(context, scene) && error.IsOK();
}

// Ten 0.1 m cubes resting on each other on the plane z = 0.
bool Stack(Context* context, Scene* scene) {
    bool ok = AddGround(context, scene);
    for (int k = 0; k < 10; ++k) {
        ok = AddCube(context, scene, {-0.05f, -0.05f, 0.1f * float(k)}, 0.1f) && ok;
    }
    return ok;
}

// A 1 m rod of 101 nodes released horizontally, its first node held.
bool Rod(Context* context, Scene* scene) {
    Error error;
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 101; ++i) {
        nodes.push_back({float(i) / 100.0f, 0.0f, 0.0f});
    }
    experimental::RodActorParams params;
    params.shape = experimental::CreatePolylineShape(context, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                     {}, false, error);
    params.material.linearDensity = 0.1f;
    params.material.axialStiffness = 1e4f;
    params.material.flexuralStiffness = {1e-4f, 1e-4f};
    params.material.torsionalStiffness = 1e-4f;
    params.material.rotationalInertia = 1e-6f;
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    if (rod == nullptr || !error.IsOK()) {
        return false;
    }
    const int held[3] = {0, 1, 2};
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    rod->AddPersistentBoundaryConditionDofsWorld(Span<const int>(held, 3), Span<const float>(origin, 3), error);
    return error.IsOK();
}

struct SmallScene {
    const char* name;
    SceneBuilder build;
};

const SmallScene kSmallScenes[] = {
    {"one free cube", FreeCube},
    {"the seven-joint arm", Arm},
    {"the seven-joint arm lying on the ground", ArmOnTheGround},
    {"a stack of ten cubes", Stack},
    {"a rod of 101 nodes", Rod},
};

TaskScheduler& SchedulerOf(const testing::ContextPtr& context) {
    return *testing::Impl(context).GetTaskScheduler();
}

// The scene's state after `steps` steps on `workers` workers, and the work handed to the pool
// during them.
struct SteppedState {
    DynamicArray<uint8_t> bytes;
    uint64_t handOffs = 0;
};

SteppedState StepOn(const SmallScene& c, int32_t workers, int steps) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = MakeScene(context.get());
    SteppedState out;
    if (!c.build(context.get(), scene)) {
        ADD_FAILURE() << c.name << ": the scene could not be made";
        return out;
    }
    const uint64_t before = SchedulerOf(context).GetNumPoolHandOffs();
    for (int i = 0; i < steps; ++i) {
        scene->Step(kStep);
    }
    out.handOffs = SchedulerOf(context).GetNumPoolHandOffs() - before;
    Error error;
    scene->CaptureStateToBytes(out.bytes, error);
    EXPECT_TRUE(error.IsOK()) << c.name << ": " << error.GetMessage();
    return out;
}

TEST(SmallIslandStep, StepsOnTheCallingThreadToTheSameBitsOnNoWorkersAndOnSixteen) {
    constexpr int kSteps = 20;
    for (const SmallScene& c : kSmallScenes) {
        const SteppedState alone = StepOn(c, 0, kSteps);
        const SteppedState withWorkers = StepOn(c, 16, kSteps);
        ASSERT_FALSE(alone.bytes.empty()) << c.name;
        ASSERT_EQ(alone.bytes.size(), withWorkers.bytes.size()) << c.name;
        EXPECT_EQ(std::memcmp(alone.bytes.data(), withWorkers.bytes.data(), alone.bytes.size()), 0) << c.name;
        EXPECT_EQ(withWorkers.handOffs, 0u) << c.name << ": work reached the worker pool";
    }
}

TEST(SmallIslandStep, ALargeIslandStillReachesTheWorkers) {
    // Many cubes in one pile are one island too large for the calling thread alone: the counter
    // sees the hand-offs the small scenes above do not make.
    testing::ContextPtr context(CreateContext(16));
    Scene* scene = MakeScene(context.get());
    scene->SetForceSingleIsland(true);
    bool ok = true;
    for (int k = 0; k < 400; ++k) {
        ok = AddCube(context.get(), scene, {1.5f * float(k % 20), 1.5f * float(k / 20), 0.0f}, 1.0f) && ok;
    }
    ASSERT_TRUE(ok);
    const uint64_t before = SchedulerOf(context).GetNumPoolHandOffs();
    scene->Step(kStep);
    EXPECT_GT(SchedulerOf(context).GetNumPoolHandOffs(), before);
}

#ifdef TARVO_COUNTS_ALLOCATIONS
TEST(SmallIslandStep, AWarmedUpStepAllocatesNothing) {
    // Everything a step needs is kept from the steps before: the islands' solvers, problems and
    // scratch, the step's lists, the robots' stage scratch, and for resting contacts the pair
    // lists, the contact rows, the derivative's pattern and the iterative solve's vectors.
    const SmallScene cases[] = {
        {"the seven-joint arm", Arm},
        {"the arm held by its pose controller", HeldArm},
        {"the arm pulled by two tendons", ArmWithTendons},
        {"a chain of 500 links", LongChain},
        {"the seven-joint arm lying on the ground", ArmOnTheGround},
        {"one free cube", FreeCube},
        {"a stack of ten cubes", Stack},
    };
    for (const SmallScene& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = MakeScene(context.get());
        ASSERT_TRUE(c.build(context.get(), scene)) << c.name;
        for (int i = 0; i < 20; ++i) {
            scene->Step(kStep);
        }
        const long before = testing::ThreadAllocations();
        for (int i = 0; i < 100; ++i) {
            scene->Step(kStep);
        }
        EXPECT_EQ(testing::ThreadAllocations() - before, 0) << c.name;
    }
}
#endif

} // namespace
} // namespace tarvo
