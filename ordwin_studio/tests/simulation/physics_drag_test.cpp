// Mouse dragging of live bodies: the settings' fallbacks, the spring law, the soft-grab node
// selection, and grabs built, moved and released by the pre-step callback of a live scene.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "live_simulation_fixtures.h"
#include "simulation/physics_drag_controller.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/engine.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::studio {
namespace {

using testing::CubeShape;
using Vec3 = tarvo::NdArray<float, 3>;
// The non-finite inputs of the validation cases. NaN compares false with everything, so a plain
// range test such as value < 0 would let it through.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A NaN coordinate makes the result NaN, and EXPECT_LT then fails because NaN is less than
// nothing, so a broken vector cannot pass the distance checks below.
float Distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(PhysicsDragSettings, InvalidFieldsTakeTheirDefaultsOneByOne) {
    // Zero is refused for the two frequencies, unlike for the other float fields: stiffness grows
    // with the square of the frequency, so zero would leave no spring at all. The expected 6 and 4
    // Hz are written out, which pins the defaults themselves.
    for (const float frequency : {0.0f, -1.0f, kInf, kNaN}) {
        PhysicsDragSettings settings;
        settings.responseFrequencyHz = frequency;
        settings.rotResponseFrequencyHz = frequency;
        const PhysicsDragSettings valid = ValidateDragSettings(settings);
        EXPECT_EQ(valid.responseFrequencyHz, 6.0f) << frequency;
        EXPECT_EQ(valid.rotResponseFrequencyHz, 4.0f) << frequency;
    }
    struct Case {
        float value;
        // A negative value marks "the field's default is expected"; no accepted value is negative,
        // so the marker cannot be mistaken for a result.
        float expected;
    };
    // Zero (of either sign) passes every other float field; negative, infinite and NaN do not.
    for (const Case c : {Case{0.0f, 0.0f}, Case{-0.0f, 0.0f}, Case{-0.5f, -1.0f}, Case{kInf, -1.0f},
                         Case{kNaN, -1.0f}, Case{2.5f, 2.5f}}) {
        PhysicsDragSettings settings;
        // One value goes into all eight fields at once, and the checks below read them one by one,
        // so a field left out of the validation shows up under its own name.
        settings.dampingRatio = settings.maxAcceleration = settings.maxTargetSpeed = settings.maxStretch = c.value;
        settings.rotDampingRatio = settings.maxAngularAcceleration = c.value;
        settings.softGrabRadiusFraction = settings.debugSphereRadius = c.value;
        const PhysicsDragSettings valid = ValidateDragSettings(settings);
        const PhysicsDragSettings defaults;
        // Turns the marker into the default of the field at hand: for 2.5 it returns 2.5, for NaN
        // the marker -1 gives the fallback. A -0.0 input passes against 0.0, since the two compare
        // equal.
        const auto expect = [&](float fallback) { return c.expected < 0.0f ? fallback : c.expected; };
        EXPECT_EQ(valid.dampingRatio, expect(defaults.dampingRatio)) << c.value;
        EXPECT_EQ(valid.maxAcceleration, expect(defaults.maxAcceleration)) << c.value;
        EXPECT_EQ(valid.maxTargetSpeed, expect(defaults.maxTargetSpeed)) << c.value;
        EXPECT_EQ(valid.maxStretch, expect(defaults.maxStretch)) << c.value;
        EXPECT_EQ(valid.rotDampingRatio, expect(defaults.rotDampingRatio)) << c.value;
        EXPECT_EQ(valid.maxAngularAcceleration, expect(defaults.maxAngularAcceleration))
            << c.value;
        EXPECT_EQ(valid.softGrabRadiusFraction, expect(defaults.softGrabRadiusFraction))
            << c.value;
        EXPECT_EQ(valid.debugSphereRadius, expect(defaults.debugSphereRadius)) << c.value;
    }
    // Node limits below one come out as 1, the smallest count with which a soft grab still holds
    // something.
    for (const int nodes : {0, -5}) {
        PhysicsDragSettings settings;
        settings.softGrabMaxNodes = nodes;
        EXPECT_EQ(ValidateDragSettings(settings).softGrabMaxNodes, 1);
    }
}

TEST(PhysicsDragLaw, SpringOfATwoKilogramBodyWithTheDefaults) {
    const PhysicsDragSettings defaults;
    // With w = 2 pi x 6 Hz = 37.699 rad/s, the stiffness is m w^2 = 2 x 1421.22 = 2842.4 and the
    // damping is 2 x ratio x m x w = 2 x 1 x 2 x 37.699 = 150.80. The saturation is the stretch at
    // which the elastic force stops growing: 2 kg x 30 m/s^2 / 2842.4 = 0.021109 m.
    const GrabSpring spring =
        MakeGrabSpring(2.0f, defaults.responseFrequencyHz, defaults.dampingRatio, defaults.maxAcceleration);
    EXPECT_NEAR(spring.stiffness, 2842.4f, 0.05f);
    EXPECT_NEAR(spring.damping, 150.80f, 0.005f);
    EXPECT_NEAR(spring.saturation, 0.021109f, 5e-7f);
    // The capped elastic force is the mass times the maximum acceleration.
    EXPECT_NEAR(spring.stiffness * spring.saturation, 60.0f, 1e-3f);
    // The saturation is the maximum acceleration over w^2, so the mass cancels out: w = 2 pi x 4
    // Hz = 25.133 rad/s gives 30 / 631.65 = 0.047494 rad, whatever inertia is passed in.
    const GrabSpring rotation = MakeGrabSpring(1.0f, defaults.rotResponseFrequencyHz, defaults.rotDampingRatio,
                                               defaults.maxAngularAcceleration);
    EXPECT_NEAR(rotation.saturation, 0.047494f, 5e-7f);
}

TEST(PhysicsDragLaw, QuaternionToRotationVector) {
    // Sine and cosine of 45 degrees, the half angle of a quarter turn, so {0, 0, s, s} in x, y, z,
    // w order turns 90 degrees about z.
    const float s = std::sqrt(0.5f);
    struct Case {
        tarvo::Quaternion q;
        Vec3 expected;
    };
    const float halfPi = 1.5707964f;
    // The result has to be the short way round. Read literally, {0, 0, -s, -s} is a turn of 270
    // degrees about -z, which would send a rotation spring the long way. The half turn has w = 0,
    // and the last case has no axis at all, where dividing by the length of the vector part would
    // give NaN.
    for (const Case& c : {Case{{0, 0, 0, 1}, {0, 0, 0}}, Case{{0, 0, s, s}, {0, 0, halfPi}},
                          // The same rotation from the other hemisphere and unnormalised.
                          Case{{0, 0, -s, -s}, {0, 0, halfPi}}, Case{{0, 0, 3 * s, 3 * s}, {0, 0, halfPi}},
                          Case{{1, 0, 0, 0}, {3.1415927f, 0, 0}}, Case{{0, 0, 0, -2}, {0, 0, 0}}}) {
        const Vec3 v = QuaternionToRotationVector(c.q);
        EXPECT_LT(Distance(v, c.expected), 1e-5f) << v[0] << " " << v[1] << " " << v[2];
    }
}

TEST(PhysicsDragLaw, SoftGrabSelectsTheClosestNodesFirst) {
    // Five nodes on the x axis (a box diagonal of 4), shifted by the root transform.
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    // The span is a view of the vector and owns nothing, so the positions have to stay alive and
    // unresized while the selection reads them.
    const tarvo::Span<const float> span(positions.data(), positions.size());
    tarvo::TransformRT root;
    root.translation = {10.0f, 0.0f, 0.0f};
    // Node 3 lies at x = 3 and the root adds 10. Both are whole numbers that a float holds
    // exactly, so the comparison needs no tolerance.
    EXPECT_EQ(Distance(NodeWorldPosition(root, span, 3), Vec3{13, 0, 0}), 0.0f);

    struct Case {
        Vec3 target;
        // A fraction of the diagonal of the nodes' bounding box, not a length: 0.2 here means 0.2
        // x 4 = 0.8.
        float radiusFraction;
        int maxNodes;
        // The order counts as well as the members, since the node limit cuts the list from its far
        // end.
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        // A radius of 0.3 x 4 around 12.1 reaches 11, 12 and 13; closest first.
        {{12.1f, 0, 0}, 0.3f, 32, {2, 3, 1}},
        {{12.1f, 0, 0}, 0.3f, 2, {2, 3}},
        // Radius 0: nothing at zero distance, so the closest alone.
        {{12.1f, 0, 0}, 0.0f, 32, {2}},
        {{12.1f, 0, 0}, 1.0f, 1, {2}},
        // Equidistant nodes: the lower index first, and wins the closest.
        {{11.5f, 0, 0}, 0.2f, 32, {1, 2}},
    };
    // In the case with fraction 1 and one node, the reach of 4 covers all five nodes (distances
    // 2.1, 1.1, 0.1, 0.9 and 1.9), so the limit alone cuts the list down to node 2.
    for (const Case& c : cases) {
        const SoftNodeSelection selection = SelectSoftGrabNodes(root, span, c.target, c.radiusFraction, c.maxNodes);
        std::vector<int32_t> nodes;
        for (const auto& [distance, node] : selection.nodes) {
            nodes.push_back(node);
        }
        EXPECT_EQ(nodes, c.expected) << c.target[0] << " " << c.radiusFraction << " " << c.maxNodes;
        // The closest node is reported on its own too and has to agree with the head of the list,
        // also at radius 0, where the list holds nothing else.
        EXPECT_EQ(selection.closest, c.expected.front());
    }
    // A node at NaN never wins; no node at all selects nothing.
    const std::vector<float> withNaN = {kNaN, 0, 0, 5, 0, 0};
    EXPECT_EQ(SelectSoftGrabNodes({}, {withNaN.data(), withNaN.size()}, {0, 0, 0}, 0.1f, 4).closest, 1);
    // -1 stands for "no node" and must be tested for before the value is used as an index.
    EXPECT_EQ(SelectSoftGrabNodes({}, {}, {0, 0, 0}, 0.1f, 4).closest, -1);
}

// Step counts of a live scene stepped by hand at a fixed 0.01 s, without gravity.
class PhysicsDragTest : public ::testing::Test {
protected:
    // One context serves the whole suite. Each test's live scene is a member of its fixture object
    // and is gone before the context is destroyed.
    static void SetUpTestSuite() { context = tarvo::CreateContext(2); }
    static void TearDownTestSuite() {
        tarvo::DestroyContext(context);
        context = nullptr;
    }

    // The settings, the actor callback and the step hook are all handed over before CreateScene,
    // so that they are in place when the scene comes up.
    void SetUp() override {
        live.Setup(context, "drag");
        PhysicsSettings settings;
        // Without gravity the body stays where it was put, and any motion or force seen in a test
        // comes from the drag.
        settings.scene.gravity = {{0.0f, 0.0f, 0.0f}};
        settings.scene.useFixedTimeStep = true;
        // The expected target moves rest on this step: 10 m/s x 0.01 s = 0.1 m.
        settings.scene.fixedTimeStepSeconds = 0.01;
        live.SetPhysicsSettings(settings);
        // A failing ASSERT leaves just this lambda, not SetUp or the test, so after such a failure
        // the handles may still be unset.
        live.OnSceneCreated([this](tarvo::Scene* scene) {
            tarvo::Error error;
            tarvo::RigidActorParams body;
            body.name = "body";
            body.shape = CubeShape(context, 0.2f, error);
            // The same 2 kg as in the spring law test, so the constraints of the live scene can be
            // checked against the same numbers.
            body.mass = 2.0f;
            body.worldFromLocal.translation = {0.0f, 0.0f, 1.0f};
            tarvo::Actor* created = scene->CreateRigidActor(body, error);
            ASSERT_NE(created, nullptr) << error.GetMessage();
            bodyHandle = created->GetHandle();
            // The wall starts as a copy of the body, shape included; its mass is then cleared
            // because it is static, and it is moved 3 m away so that the two do not touch.
            tarvo::RigidActorParams wall = body;
            wall.name = "wall";
            wall.mass.reset();
            wall.isStatic = true;
            wall.worldFromLocal.translation = {3.0f, 0.0f, 1.0f};
            created = scene->CreateRigidActor(wall, error);
            ASSERT_NE(created, nullptr) << error.GetMessage();
            wallHandle = created->GetHandle();
        });
        // The count is what Step() waits on. The callback raises it from within the simulation
        // while the test thread reads it, hence the atomic.
        live.RegisterPostStepHook([this](tarvo::AsyncScene* scene) {
            return scene->RegisterPostStepCallback("count", [this](const tarvo::StepInfo&) { ++steps; }, 100);
        });
        live.CreateScene("drag", true);
        ASSERT_TRUE(live.HasScene());
    }

    // Built without a stage and with a default converter, so the tests start their drags with
    // BeginDragOnActor and an actor handle instead of a pick. As a local of the test, the
    // controller goes before the fixture's live scene does.
    std::unique_ptr<PhysicsDragController> MakeController(const PhysicsDragSettings& settings = {}) {
        return std::make_unique<PhysicsDragController>(live, nullptr, settings, tarvo::CoordinateSpaceConverter());
    }

    // One step, waited for.
    void Step() {
        // Read before the request: a step that finished in between would otherwise already be part
        // of the count, and the wait would never see it change.
        const int before = steps.load();
        live.RequestStepThenPause();
        // The count alone is not enough, as it rises inside the step. Waiting for the pause as
        // well makes sure the step is over before the test looks at the scene or asks for another.
        testing::WaitFor([&] { return steps.load() != before && live.IsPaused(); });
        ASSERT_EQ(steps.load(), before + 1);
    }

    // Plain copies of the values, so nothing refers to a constraint once the command that read it
    // has ended.
    struct ConstraintInfo {
        tarvo::ConstraintType type;
        float stiffness;
        float damping;
        float saturation;
    };
    // The constraints of the scene, the position spring first.
    std::vector<ConstraintInfo> Constraints() {
        std::vector<ConstraintInfo> found;
        // The command fills a local of this function by reference, so the wait below has to come
        // before the sort and the return.
        live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
            scene->ForEachConstraint([&](tarvo::Constraint* c) {
                found.push_back({c->GetType(), c->GetStiffness(), c->GetDamping(), c->GetSaturation()});
            });
        });
        live.GetAsyncScene()->WaitForQueuedCommands();
        // Relies on the position type having a lower enum value than the rotation type; tests
        // index [0] and [1] on that basis.
        std::sort(found.begin(), found.end(),
                  [](const ConstraintInfo& a, const ConstraintInfo& b) { return a.type < b.type; });
        return found;
    }

    // The body back at rest where it was made.
    void ResetBody() {
        // Pose and velocity are both set back. A body left with some speed would drift during the
        // next round and shift the point the stretch is measured from.
        live.GetAsyncScene()->QueueCommand([this](tarvo::Scene* scene) {
            tarvo::Error error;
            tarvo::Actor* body = scene->GetActor(bodyHandle);
            tarvo::TransformRT start;
            start.translation = {0.0f, 0.0f, 1.0f};
            body->SetRootTransform(start, error);
            body->SetVelocity({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        });
        live.GetAsyncScene()->WaitForQueuedCommands();
    }

    static tarvo::Context* context;
    TarvoAsyncScene live;
    std::atomic<int> steps{0};
    // Handles are kept instead of pointers and looked up again inside each command, because a test
    // may destroy the actor in the meantime.
    tarvo::ActorHandle bodyHandle;
    tarvo::ActorHandle wallHandle;
};
tarvo::Context* PhysicsDragTest::context = nullptr;

TEST_F(PhysicsDragTest, TheActorMapHoldsTheNamedRigidActors) {
    auto controller = MakeController();
    const auto& map = controller->GetActorMap();
    // Three, not two: the live scene brings its own ground plane beside the body and the wall.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at("body"), bodyHandle);
    EXPECT_EQ(map.at("wall"), wallHandle);
    EXPECT_EQ(map.count("StudioGroundPlane"), 1u);
    // Without a stage no pick finds an actor.
    EXPECT_FALSE(controller->BeginDrag(nullptr, {0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(controller->IsDragging());
}

TEST_F(PhysicsDragTest, AGrabBuildsTheSpringMovesItAndReleasesItWhenTheDragEnds) {
    auto controller = MakeController();
    EXPECT_FALSE(controller->TakeDebugState().active);
    // The grab point lies 5 cm above the body's origin, so a grab that wrongly took the origin
    // would be noticed.
    controller->BeginDragOnActor(bodyHandle, {0.0f, 0.0f, 1.05f});
    EXPECT_TRUE(controller->IsDragging());
    // Starting a drag just records the request; the constraints are built by the callback that
    // runs ahead of a step, so there is nothing to inspect before one has run.
    Step();
    std::vector<ConstraintInfo> constraints = Constraints();
    ASSERT_EQ(constraints.size(), 2u);
    EXPECT_EQ(constraints[0].type, tarvo::ConstraintType::RigidPivotPosition);
    EXPECT_NEAR(constraints[0].stiffness, 2842.4f, 0.05f);
    EXPECT_NEAR(constraints[0].damping, 150.80f, 0.005f);
    EXPECT_NEAR(constraints[0].saturation, 0.021109f, 5e-7f);
    EXPECT_EQ(constraints[1].type, tarvo::ConstraintType::RigidPivotRotation);
    // The same figure as for an inertia of 1 in the law test, because the inertia cancels out of
    // the saturation.
    EXPECT_NEAR(constraints[1].saturation, 0.047494f, 5e-7f);
    DragDebugState state = controller->TakeDebugState();
    EXPECT_TRUE(state.active);
    EXPECT_TRUE(state.springGrab);
    EXPECT_LT(Distance(state.grabPoint, {0.0f, 0.0f, 1.05f}), 1e-5f);
    // The force query answers from the step after the build on.
    EXPECT_EQ(state.forceMagnitude, 0.0f);

    // The request is 0.95 m away, but one step may carry the spring target no further than 0.1 m,
    // from 1.05 to 1.15.
    controller->UpdateDragPhysics({0.0f, 0.0f, 2.0f});
    Step();
    state = controller->TakeDebugState();
    EXPECT_LT(Distance(state.target, {0.0f, 0.0f, 1.15f}), 1e-4f) << "10 m/s for 0.01 s";
    Step();
    state = controller->TakeDebugState();
    EXPECT_GT(state.forceMagnitude, 0.0f);

    controller->EndDrag();
    EXPECT_FALSE(controller->IsDragging());
    // EndDrag clears the dragging flag at once, while the constraints stay in the scene until the
    // next step takes them out.
    Step();
    EXPECT_TRUE(Constraints().empty());
    EXPECT_FALSE(controller->TakeDebugState().active);
    // A second step after the release checks that the finished drag is not picked up again.
    Step();
    EXPECT_FALSE(controller->TakeDebugState().active);
}

TEST_F(PhysicsDragTest, TheSpringTargetIsRateAndStretchLimited) {
    struct Case {
        float maxTargetSpeed;
        float maxStretch;
        float expectedMove;
    };
    // The request is 1 m away in each case and the tighter limit decides: 10 m/s x 0.01 s = 0.1 m,
    // then 0.05 m where the stretch limit is smaller. Zero is a real limit, not "unlimited": the
    // target stays at the grab point.
    for (const Case c : {Case{10.0f, 100.0f, 0.1f}, Case{10.0f, 0.05f, 0.05f}, Case{0.0f, 100.0f, 0.0f},
                         Case{10.0f, 0.0f, 0.0f}}) {
        PhysicsDragSettings settings;
        settings.maxTargetSpeed = c.maxTargetSpeed;
        settings.maxStretch = c.maxStretch;
        auto controller = MakeController(settings);
        const Vec3 grab{0.0f, 0.0f, 1.0f};
        controller->BeginDragOnActor(bodyHandle, grab);
        Step();
        controller->UpdateDragPhysics({1.0f, 0.0f, 1.0f});
        Step();
        const DragDebugState state = controller->TakeDebugState();
        // The body barely moves in one step from rest, so the anchor is the grab point.
        EXPECT_NEAR(Distance(state.target, grab), c.expectedMove, 2e-3f)
            << c.maxTargetSpeed << " m/s, " << c.maxStretch << " m";
        // The order matters: the step after EndDrag removes the spring, and then the body is put
        // back. With the spring still attached, it could pull the body away from its start again.
        controller->EndDrag();
        Step();
        ResetBody();
    }
}

TEST_F(PhysicsDragTest, AStaticActorIsHeldWithoutASpring) {
    auto controller = MakeController();
    const Vec3 target{3.0f, 0.1f, 1.0f};
    controller->BeginDragOnActor(wallHandle, target);
    Step();
    EXPECT_TRUE(Constraints().empty());
    controller->UpdateDragPhysics({3.0f, 2.0f, 1.0f});
    Step();
    const DragDebugState state = controller->TakeDebugState();
    EXPECT_TRUE(state.active);
    EXPECT_FALSE(state.springGrab);
    // The target jumps the full 1.9 m in one step, where a spring's target would have been held to
    // 0.1 m. The grab point stays where the wall was taken.
    EXPECT_LT(Distance(state.target, {3.0f, 2.0f, 1.0f}), 1e-6f);
    EXPECT_LT(Distance(state.grabPoint, target), 1e-5f);
    EXPECT_EQ(state.forceMagnitude, 0.0f);
}

TEST_F(PhysicsDragTest, SettingsChangesRebuildOnlyWhatTheSpringIsMadeOf) {
    auto controller = MakeController();
    PhysicsDragSettings settings;
    settings.dampingRatio = 0.5f;
    controller->SetSettings(settings);
    // The generation counts the grabs that have to be built. A change with no grab under way has
    // nothing to rebuild, and the later grab starts from the settings then in force.
    EXPECT_EQ(controller->GetGrabGeneration(), 0u) << "no target: the generation stays";
    controller->BeginDragOnActor(bodyHandle, {0.0f, 0.0f, 1.0f});
    EXPECT_EQ(controller->GetGrabGeneration(), 1u);
    // These three shape the target's path and the drawing, not the constraints, so they take
    // effect without a rebuild.
    settings.maxStretch = 0.1f;
    settings.maxTargetSpeed = 3.0f;
    settings.debugSphereRadius = 0.02f;
    controller->SetSettings(settings);
    EXPECT_EQ(controller->GetGrabGeneration(), 1u);
    EXPECT_EQ(controller->GetSettings().maxStretch, 0.1f);
    settings.dampingRatio = 0.7f;
    controller->SetSettings(settings);
    EXPECT_EQ(controller->GetGrabGeneration(), 2u);
    // An invalid value falls back before the comparison: NaN damping is the default 1, a change.
    settings.dampingRatio = kNaN;
    controller->SetSettings(settings);
    EXPECT_EQ(controller->GetGrabGeneration(), 3u);
    EXPECT_EQ(controller->GetSettings().dampingRatio, 1.0f);
    // No step has run since the drag began, so this one meets three requested generations at once
    // and has to build from the latest settings.
    Step();
    ASSERT_FALSE(Constraints().empty());
    // The damping is 2 x ratio x w x mass with the fallback ratio 1, about 150.8; the earlier 0.7
    // would have given about 105.6.
    EXPECT_NEAR(Constraints()[0].damping, 2.0f * 1.0f * 37.699112f * 2.0f, 1e-2f);

    // Once ended, further ends and updates change nothing.
    controller->EndDrag();
    controller->EndDrag();
    EXPECT_FALSE(controller->IsDragging());
    // An update that arrives after the end must not bring the drag back to life.
    controller->UpdateDragPhysics({5.0f, 5.0f, 5.0f});
    Step();
    EXPECT_FALSE(controller->TakeDebugState().active);
}

TEST_F(PhysicsDragTest, ABodyDestroyedMidDragIsLetGo) {
    auto controller = MakeController();
    controller->BeginDragOnActor(bodyHandle, {0.0f, 0.0f, 1.0f});
    Step();
    ASSERT_EQ(Constraints().size(), 2u);
    // The actor goes while the controller still holds its handle, and no one tells the controller;
    // it has to find out at the next step.
    live.GetAsyncScene()->QueueCommand([this](tarvo::Scene* scene) { scene->DestroyActor(bodyHandle); });
    live.GetAsyncScene()->WaitForQueuedCommands();
    Step();
    EXPECT_FALSE(controller->TakeDebugState().active);
    EXPECT_TRUE(Constraints().empty());
    Step();
    EXPECT_FALSE(controller->TakeDebugState().active);
}

TEST_F(PhysicsDragTest, TheGrabCanBeReleasedBeforeTheSceneGoes) {
    auto controller = MakeController();
    controller->BeginDragOnActor(bodyHandle, {0.0f, 0.0f, 1.0f});
    Step();
    ASSERT_EQ(Constraints().size(), 2u);
    // A value the scene would not return, so that the 0 checked below can come from the command
    // alone.
    uint32_t left = 99;
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
        // Runs inside a queued command because it changes the scene. Unlike EndDrag it needs no
        // step: the constraints are gone when it returns, which suits a scene about to be
        // destroyed.
        controller->ReleaseGrab(scene);
        left = scene->GetNumConstraints();
    });
    live.GetAsyncScene()->WaitForQueuedCommands();
    EXPECT_EQ(left, 0u);
    // The controller outlives its scene without touching it.
    live.DestroyTarvoScene();
    controller.reset();
}

TEST_F(PhysicsDragTest, OfTwoActorsOfOneNameTheOneVisitedLaterIsDragged) {
    tarvo::ActorHandle later;
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
        tarvo::Error error;
        for (int i = 0; i < 2; ++i) {
            tarvo::RigidActorParams twin;
            twin.name = "twin";
            twin.shape = CubeShape(context, 0.2f, error);
            // The twins stand at y = 2 and y = 4, clear of each other and of the body at the
            // origin.
            twin.worldFromLocal.translation = {0.0f, 2.0f * static_cast<float>(i + 1), 1.0f};
            scene->CreateRigidActor(twin, error);
        }
        // Records the last twin the scene visits instead of assuming that actors are visited in
        // the order of their creation.
        scene->ForEachActor([&](tarvo::Actor* actor) {
            if (std::string(actor->GetName()) == "twin") {
                later = actor->GetHandle();
            }
        });
    });
    live.GetAsyncScene()->WaitForQueuedCommands();
    // Made after the twins exist, so that its actor map can contain them.
    auto controller = MakeController();
    EXPECT_EQ(controller->GetActorMap().at("twin"), later);
}

TEST_F(PhysicsDragTest, AControllerWithoutALiveSceneNeverDrags) {
    TarvoAsyncScene idle;
    PhysicsDragController controller(idle, nullptr, {}, tarvo::CoordinateSpaceConverter());
    EXPECT_TRUE(controller.GetActorMap().empty());
    EXPECT_FALSE(controller.BeginDrag(nullptr, {0.0f, 0.0f, 0.0f}));
}

TEST_F(PhysicsDragTest, TheGrabIsDrawnOnlyWhileTheDragLasts) {
    // The NOOP backend draws nothing and needs no graphics device; the test reads the collected
    // geometry, not pixels.
    filament::Engine* engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::NOOP);
    ASSERT_NE(engine, nullptr);
    {
        // The drawer uses the engine, so it lives in an inner block that ends before the engine is
        // destroyed.
        auto draw = tarvo_renderer::DebugDraw::Create(engine);
        auto controller = MakeController();
        std::vector<WorldLabel> labels;
        const tarvo::CoordinateSpaceConverter identity;
        controller->BeginDragOnActor(bodyHandle, {0.0f, 0.0f, 1.0f});
        // Two steps: the first builds the grab, and from the second on the force query has an
        // answer for the label.
        Step();
        Step();
        controller->DrawDebug(draw.get(), &labels, identity);
        // Two solid spheres (grab point and target) and the force label above the target.
        EXPECT_FALSE(draw->GetSolidPositions().empty());
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_NE(labels[0].text.find(" N"), std::string::npos);
        EXPECT_EQ(labels[0].screenOffset.y, -18.0f);
        EXPECT_EQ(labels[0].color.g, 0.5f);

        // The last record is still the active one, but without the drag nothing is drawn.
        draw->Clear();
        // The geometry and the labels are both emptied first, so anything found afterwards would
        // have come from the second draw call.
        labels.clear();
        controller->EndDrag();
        controller->DrawDebug(draw.get(), &labels, identity);
        EXPECT_TRUE(draw->GetSolidPositions().empty());
        EXPECT_TRUE(labels.empty());
        // A null drawer has to be accepted here, with the drag already over.
        controller->DrawDebug(nullptr, &labels, identity);
    }
    filament::Engine::destroy(&engine);
}

TEST_F(PhysicsDragTest, ALinkPullsWithItsWholeArticulatedBodysMass) {
    std::vector<tarvo::ActorHandle> links;
    float linkMass = 0.0f;
    float bodyMass = 0.0f;
    float rigidMass = 0.0f;
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
        tarvo::Error error;
        tarvo::ArticulatedActorParams arm;
        arm.name = "arm";
        arm.worldFromRoot.translation = {0.0f, 3.0f, 1.0f};
        const tarvo::ArticulatedJointType types[] = {tarvo::ArticulatedJointType::Free,
                                                      tarvo::ArticulatedJointType::Revolute,
                                                      tarvo::ArticulatedJointType::Revolute};
        // A chain of three links with masses 1, 2 and 3 kg. The first has parent -1, which makes
        // it the root, and a free joint; the others hang on the link before them, 0.3 m along.
        for (int i = 0; i < 3; ++i) {
            tarvo::ArticulatedJointParams joint;
            joint.type = types[i];
            joint.axis = {0.0f, 0.0f, 1.0f};
            joint.parentLinkFromJoint.translation = {i == 0 ? 0.0f : 0.3f, 0.0f, 0.0f};
            arm.joints.push_back(joint);
            tarvo::ArticulatedLinkParams link;
            link.name = "link" + std::to_string(i);
            link.parentLink = i - 1;
            link.shape = CubeShape(context, 0.1f, error);
            link.mass = static_cast<float>(i + 1);
            arm.links.push_back(link);
        }
        tarvo::Actor* actor = scene->CreateArticulatedActor(arm, error);
        ASSERT_NE(actor, nullptr) << error.GetMessage();
        const tarvo::Span<const tarvo::ActorHandle> handles = actor->GetNestedLinkActors(error);
        // Copied out of the span, because the handles are used after this command has ended.
        links.assign(handles.begin(), handles.end());
        ASSERT_EQ(links.size(), 3u);
        linkMass = scene->GetActor(links[1])->GetMass(error);
        // Pulling one link moves the whole chain, so the grab counts 1 + 2 + 3 = 6 kg instead of
        // the link's 2. By the spring law the stiffness is then about 8527 instead of 2842.
        bodyMass = EffectiveGrabMass(scene, links[1], linkMass);
        rigidMass = EffectiveGrabMass(scene, bodyHandle, 2.0f);
    });
    live.GetAsyncScene()->WaitForQueuedCommands();
    EXPECT_FLOAT_EQ(linkMass, 2.0f);
    EXPECT_FLOAT_EQ(bodyMass, 6.0f);
    EXPECT_EQ(rigidMass, 2.0f) << "a body of no articulation pulls with its own mass";
    // The links enter the drag's map under their names, the articulated actor itself does not.
    auto controller = MakeController();
    // Checked again here, since the ASSERT inside the command could leave just the lambda.
    ASSERT_EQ(links.size(), 3u);
    size_t linkEntries = 0;
    for (const auto& [name, handle] : controller->GetActorMap()) {
        // Counts by handle, not by name, so the test does not depend on how the links' names are
        // formed in the map.
        linkEntries += std::count(links.begin(), links.end(), handle);
        EXPECT_NE(name, "arm");
    }
    EXPECT_EQ(linkEntries, 3u);
}

} // namespace
} // namespace ordwin::studio
