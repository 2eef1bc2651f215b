#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "testing/articulated_arm_params.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using namespace tarvo::experimental;

// One robot in a backward-Euler scene, run forward with every state kept, then run backwards
// with the loss seeded on the last step.
class RobotRun {
public:
    // `build` makes the robot in the scene; `start` sets its start state after the scene is made
    // differentiable.
    RobotRun(const std::function<Actor*(Context*, Scene*)>& build, const std::vector<float>& pose,
             const std::vector<float>& velocities, bool ground = false,
             const std::function<void(Actor*)>& started = nullptr)
        : _context(CreateContext(0)) {
        _scene = ground ? testing::SceneOnGround(_context.get(), "robot")
                        : testing::BackwardEulerScene(_context.get(), "robot");
        _robot = build(_context.get(), _scene);
        Error error;
        diffsim::MakeSceneDifferentiable(_scene, error);
        _robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        _robot->SetArticulatedJointVelocities(Span<const float>(velocities.data(), velocities.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (started) {
            started(_robot);
        }
    }

    Scene* scene() { return _scene; }
    Actor* robot() { return _robot; }
    const std::vector<StateHandle>& states() const { return _states; }
    Actor* link(int i) {
        Error error;
        const Span<const ActorHandle> links = _robot->GetNestedLinkActors(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return _scene->GetActor(links[size_t(i)]);
    }
    // Steps forward keeping the states; `beforeStep` runs before each step.
    void Run(int steps, float h, const std::function<void(int)>& beforeStep = nullptr) {
        Error error;
        _states.push_back(_scene->CaptureState(error));
        for (int k = 0; k < steps; ++k) {
            if (beforeStep) {
                beforeStep(k);
            }
            _scene->Step(h);
            _states.push_back(_scene->CaptureState(error));
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    std::vector<float> Pose() {
        Error error;
        std::vector<float> q(size_t(_robot->GetNumDofs()));
        _robot->GetArticulatedPose(Span<float>(q.data(), q.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return q;
    }

    // Every step backwards; `seed` puts the loss gradient on the prepared last step.
    void Backward(const std::function<void()>& seed) {
        Error error;
        for (size_t k = _states.size() - 1; k >= 1; --k) {
            diffsim::PrepareBackPropagate(_scene, _states[k], _states[k - 1], error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            if (k == _states.size() - 1) {
                seed();
            }
            diffsim::BackPropagate(_scene, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_TRUE(diffsim::GetBackPropagationSceneStats(_scene, error).converged) << k;
        }
    }

    // A loss on the end joint pose.
    void SeedJointPose(const std::vector<float>& g) {
        Error error;
        diffsim::GetArticulatedPoseBackward(_robot, Span<const float>(g.data(), g.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The gradient for one of the articulated setters, after the backward run.
    std::vector<float> SetterGradient(void (*setter)(const Actor*, Span<float>, Error&)) {
        Error error;
        std::vector<float> g(size_t(_robot->GetNumDofs()), 0.0f);
        setter(_robot, Span<float>(g.data(), g.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return g;
    }
    std::vector<float> StartPoseGradient() { return SetterGradient(diffsim::SetArticulatedPoseFromJointsBackward); }
    std::vector<float> StartVelocityGradient() {
        return SetterGradient(diffsim::SetArticulatedJointVelocitiesBackward);
    }
    std::vector<float> TargetPoseGradient() { return SetterGradient(diffsim::SetArticulatedTargetPoseBackward); }
    float JointForceGradient(int dof) {
        Error error;
        float g = 0.0f;
        diffsim::SetExternalForcesOnDofsBackward(_robot, Span<const int>(&dof, 1), Span<float>(&g, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return g;
    }

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _robot = nullptr;
    std::vector<StateHandle> _states;
};

// One link of 1 kg whose centre of mass hangs 0.3 m below a revolute joint about y at x = `x`.
Actor* PendulumAt(float x, Context* context, Scene* scene) {
    ArticulatedActorParams params = testing::JointChain({ArticulatedJointType::Revolute}, {0.0f, 1.0f, 0.0f}, 0.0f);
    params.worldFromRoot.translation = {x, 0.0f, 0.0f};
    params.links[0].mass = 1.0f;
    params.links[0].centerOfMass = NdArray<float, 3>{0.0f, 0.0f, -0.3f};
    params.links[0].momentOfInertia = NdArray<float, 6>{1e-4f, 0.0f, 0.0f, 1e-4f, 0.0f, 1e-4f};
    Error error;
    Actor* robot = testing::CreateRobotOutOfContact(context, scene, params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return robot;
}

// The same at the origin.
Actor* Pendulum(Context* context, Scene* scene) {
    return PendulumAt(0.0f, context, scene);
}

constexpr float kPendulumStep = 0.002f;
constexpr int kPendulumSteps = 100;

float FinalAngle(float angle, float velocity) {
    RobotRun run(Pendulum, {angle}, {velocity});
    run.Run(kPendulumSteps, kPendulumStep);
    return run.Pose()[0];
}

class ArticulatedBackPropagationTest : public testing::LogCaptureTest {};

// Backward Euler of the pendulum: d theta_T / d theta_0 and d theta_T / d omega_0 after 0.2 s.
TEST_F(ArticulatedBackPropagationTest, ThePendulumsStartGradientsMatchDifferences) {
    const float angle = 0.05f;
    const float da = 0.005f;
    const float dv = 0.01f;
    const float poseCentral = (FinalAngle(angle + da, 0.0f) - FinalAngle(angle - da, 0.0f)) / (2.0f * da);
    const float velocityCentral = (FinalAngle(angle, dv) - FinalAngle(angle, -dv)) / (2.0f * dv);
    RobotRun run(Pendulum, {angle}, {0.0f});
    run.Run(kPendulumSteps, kPendulumStep);
    run.Backward([&] { run.SeedJointPose({1.0f}); });
    const float pose = run.StartPoseGradient()[0];
    const float velocity = run.StartVelocityGradient()[0];
    EXPECT_NEAR(pose, poseCentral, 0.01f * std::abs(poseCentral));
    EXPECT_NEAR(velocity, velocityCentral, 0.01f * std::abs(velocityCentral));
    EXPECT_NEAR(pose, 0.4127f, 0.03f * 0.4127f);
    EXPECT_NEAR(velocity, 0.1582f, 0.03f * 0.1582f);
}

// Where the joint stands changes nothing: the start-pose gradient keeps the closed form's value
// with the joint at the origin, 32 m and 1 km out.
TEST_F(ArticulatedBackPropagationTest, ThePendulumsPoseGradientDoesNotDependOnWhereItHangs) {
    for (const float x : {0.0f, 32.0f, 1000.0f}) {
        SCOPED_TRACE(::testing::Message() << "joint at x = " << x << " m");
        RobotRun run([x](Context* context, Scene* scene) { return PendulumAt(x, context, scene); }, {0.05f}, {0.0f});
        run.Run(kPendulumSteps, kPendulumStep);
        run.Backward([&] { run.SeedJointPose({1.0f}); });
        EXPECT_NEAR(run.StartPoseGradient()[0], 0.41271f, 0.005f * 0.41271f);
    }
}

// The seven-joint arm posed off its rest, one 2 ms step, its base at the origin and 100 m out:
// the gradient of a loss on its end pose with respect to its start pose is the same, and at the
// origin that of the step's central differences. The products take ten times the default step:
// with the default they carry the rounding of the arm's float link kinematics, which leaves its
// gradients up to 30 % off its differences wherever it stands.
ArticulatedActorParams ArmAt(float x) {
    ArticulatedActorParams params = testing::SevenJointArm();
    params.worldFromRoot.translation[0] += x;
    return params;
}

TEST_F(ArticulatedBackPropagationTest, AnArmsPoseGradientDoesNotDependOnWhereItsBaseStands) {
    const std::vector<float> pose = {0.3f, -0.4f, 0.2f, 0.5f, -0.3f, 0.4f, 0.1f};
    const std::vector<float> seed = {1.0f, -0.5f, 0.25f, 0.75f, -1.0f, 0.5f, 0.3f};
    const auto build = [](float x) {
        return [x](Context* context, Scene* scene) {
            Error error;
            Actor* robot = testing::CreateRobotOutOfContact(context, scene, ArmAt(x), error, true);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            return robot;
        };
    };
    const std::vector<float> still(7, 0.0f);
    const auto gradientAt = [&](float x) {
        RobotRun run(build(x), pose, still);
        run.Run(1, 0.002f);
        Error error;
        diffsim::BackPropagationSolverParams params = diffsim::GetBackPropagationSolverParams(run.scene(), error);
        params.finiteDifferenceEps = 1e-3f;
        diffsim::SetBackPropagationSolverParams(run.scene(), params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        run.Backward([&] { run.SeedJointPose(seed); });
        return run.StartPoseGradient();
    };
    const auto lossAt = [&](const std::vector<float>& start) {
        RobotRun run(build(0.0f), start, still);
        run.Run(1, 0.002f);
        const std::vector<float> q = run.Pose();
        float loss = 0.0f;
        for (size_t i = 0; i < q.size(); ++i) {
            loss += seed[i] * q[i];
        }
        return loss;
    };
    const std::vector<float> atOrigin = gradientAt(0.0f);
    const std::vector<float> outThere = gradientAt(100.0f);
    ASSERT_EQ(atOrigin.size(), pose.size());
    ASSERT_EQ(outThere.size(), pose.size());
    const float dq = 1e-3f;
    float size = 0.0f;
    float apart = 0.0f;
    float offCentral = 0.0f;
    for (size_t j = 0; j < pose.size(); ++j) {
        std::vector<float> plus = pose;
        std::vector<float> minus = pose;
        plus[j] += dq;
        minus[j] -= dq;
        const float central = (lossAt(plus) - lossAt(minus)) / (2.0f * dq);
        size += atOrigin[j] * atOrigin[j];
        apart += (outThere[j] - atOrigin[j]) * (outThere[j] - atOrigin[j]);
        offCentral += (atOrigin[j] - central) * (atOrigin[j] - central);
    }
    EXPECT_LT(std::sqrt(apart), 0.01f * std::sqrt(size));
    EXPECT_LT(std::sqrt(offCentral), 0.01f * std::sqrt(size));
}

// The pendulum under its pose controller (joint stiffness 1, no damping, no link tracking) with
// the target 0.1 set before the first step: the target's gradient.
void TrackTarget(Actor* robot, float target) {
    Error error;
    PoseControllerParams params;
    params.jointTracking.push_back(PoseTrackingParams{1.0f, 0.0f, -1.0f});
    params.linkPosTracking.push_back(PoseTrackingParams{0.0f, 0.0f, -1.0f});
    params.linkRotTracking.push_back(PoseTrackingParams{0.0f, 0.0f, -1.0f});
    robot->AddPoseController(params, error);
    robot->SetArticulatedTargetPose(Span<const float>(&target, 1), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

float FinalAngleTracking(float target) {
    RobotRun run(Pendulum, {0.05f}, {0.0f}, false, [target](Actor* robot) { TrackTarget(robot, target); });
    run.Run(kPendulumSteps, kPendulumStep);
    return run.Pose()[0];
}

// The same with the joint 32 m out: its link tracking's targets stand there too.
TEST_F(ArticulatedBackPropagationTest, ThePendulumsTargetPoseGradientMatchesDifferences) {
    const float dt = 0.005f;
    const float central = (FinalAngleTracking(0.1f + dt) - FinalAngleTracking(0.1f - dt)) / (2.0f * dt);
    for (const float x : {0.0f, 32.0f}) {
        SCOPED_TRACE(::testing::Message() << "joint at x = " << x << " m");
        RobotRun run([x](Context* context, Scene* scene) { return PendulumAt(x, context, scene); }, {0.05f}, {0.0f},
                     false, [](Actor* robot) { TrackTarget(robot, 0.1f); });
        run.Run(kPendulumSteps, kPendulumStep);
        run.Backward([&] { run.SeedJointPose({1.0f}); });
        const float gradient = run.TargetPoseGradient()[0];
        EXPECT_NEAR(gradient, central, 0.01f * std::abs(central));
        EXPECT_NEAR(gradient, 0.1920f, 0.03f * 0.1920f);
    }
}

// The same loss read on the link: its final centre-of-mass x is J_x0 times the joint angle to
// first order, so the start-pose gradient scales by that Jacobian entry.
TEST_F(ArticulatedBackPropagationTest, ALossOnTheLinkFlowsThroughItsJacobian) {
    RobotRun byJoint(Pendulum, {0.05f}, {0.0f});
    byJoint.Run(kPendulumSteps, kPendulumStep);
    byJoint.Backward([&] { byJoint.SeedJointPose({1.0f}); });
    const float jointGradient = byJoint.StartPoseGradient()[0];

    RobotRun byLink(Pendulum, {0.05f}, {0.0f});
    byLink.Run(kPendulumSteps, kPendulumStep);
    Error error;
    const Span<const float> J = byLink.link(0)->GetLinkJacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(J.size(), 6u);
    const float jx = J[0];
    EXPECT_GT(std::abs(jx), 0.2f);
    byLink.Backward([&] {
        const std::array<float, 7> seed = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        Error local;
        diffsim::GetCenterOfMassTransformBackward(byLink.link(0), Span<const float>(seed.data(), 7), local);
        ASSERT_TRUE(local.IsOK()) << local.GetMessage();
    });
    const float linkGradient = byLink.StartPoseGradient()[0];
    EXPECT_NEAR(linkGradient, jointGradient * jx, 0.01f * std::abs(jointGradient * jx));
}

// A 0.1 m cube link of 1 kg on a prismatic joint along z, resting on the ground and reporting its
// contact force; the joint force lifts it.
Actor* CubeOnSlider(Context* context, Scene* scene) {
    ArticulatedActorParams params = testing::JointChain({ArticulatedJointType::Prismatic}, {0.0f, 0.0f, 1.0f}, 0.0f);
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.05f};
    Error error;
    params.links[0].shape = testing::BoxSurfaceShape(context, {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
    params.links[0].colliderType = ColliderType::Box;
    params.links[0].mass = 1.0f;
    params.links[0].momentOfInertia = NdArray<float, 6>{1.7e-3f, 0.0f, 0.0f, 1.7e-3f, 0.0f, 1.7e-3f};
    Actor* robot = scene->CreateArticulatedActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return robot;
}

class RestingSlider {
public:
    RestingSlider() : _run(CubeOnSlider, {0.0f}, {0.0f}, true) {
        Error error;
        _run.link(0)->RegisterQuery(QueryType::TotalContactForce, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        for (int k = 0; k < 100; ++k) {
            _run.scene()->Step(kStep);
        }
        _settled = _run.scene()->CaptureState(error);
    }

    // One step from the settled state with `force` on the joint: the link's reported z force.
    float ReportedZ(float force) {
        Error error;
        _run.scene()->RestoreState(_settled, false, error);
        const int dof = 0;
        _run.robot()->SetExternalForcesOnDofs(Span<const int>(&dof, 1), Span<const float>(&force, 1), error);
        _run.scene()->Step(kStep);
        const float z = _run.link(0)->GetContactForceWorld(error)[2];
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return z;
    }

    float ForceGradient() {
        Error error;
        _run.scene()->RestoreState(_settled, false, error);
        const float none = 0.0f;
        const int dof = 0;
        _run.Run(1, kStep, [&](int) {
            _run.robot()->SetExternalForcesOnDofs(Span<const int>(&dof, 1), Span<const float>(&none, 1), error);
        });
        const std::array<float, 3> up = {0.0f, 0.0f, 1.0f};
        _run.Backward([&] {
            Error local;
            diffsim::GetContactForceWorldBackward(_run.link(0), Span<const float>(up.data(), 3), local);
            ASSERT_TRUE(local.IsOK()) << local.GetMessage();
        });
        return _run.JointForceGradient(0);
    }

    static constexpr float kStep = 0.01f;

private:
    RobotRun _run;
    StateHandle _settled{};
};

// Lifting a resting cube through its joint takes load off the ground: within one stiff step the
// contact force gives back most of the push.
TEST_F(ArticulatedBackPropagationTest, ALinksContactForceGradientReachesTheJointForce) {
    RestingSlider slider;
    const float df = 0.5f;
    const float central = (slider.ReportedZ(df) - slider.ReportedZ(-df)) / (2.0f * df);
    const float gradient = slider.ForceGradient();
    EXPECT_GE(gradient, -1.01f);
    EXPECT_LE(gradient, -0.5f);
    EXPECT_NEAR(gradient, central, 0.03f * std::abs(central));
}

// Two hinged 1 kg links at the origin with a damped spatial tendon from link 0 to link 1 pulling
// the elbow.
Actor* TendonArm(Context* context, Scene* scene) {
    ArticulatedActorParams params =
        testing::JointChain({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute}, {0.0f, 1.0f, 0.0f}, 0.3f);
    Error error;
    Actor* robot = testing::CreateRobotOutOfContact(context, scene, params, error, true);
    SpatialTendonParams tendon;
    tendon.routingElements.push_back({RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.05f}, 0.0f});
    tendon.routingElements.push_back({RoutingElementType::Waypoint, 1, {0.2f, 0.0f, 0.05f}, 0.0f});
    const int index = AddSpatialTendon(robot, tendon, error);
    AttachDisplacementControlActuator(robot, index, DisplacementControlActuatorParams{-0.03f, 200.0f, 5.0f, true},
                                      error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return robot;
}

constexpr float kTendonStep = 0.01f;
constexpr int kTendonSteps = 20;
const std::vector<float> kTendonStart = {0.2f, -0.3f};
const std::vector<float> kTendonLoss = {1.0f, 0.5f};

float TendonLoss(const std::vector<float>& start) {
    RobotRun run(TendonArm, start, {0.0f, 0.0f});
    run.Run(kTendonSteps, kTendonStep);
    const std::vector<float> q = run.Pose();
    return kTendonLoss[0] * q[0] + kTendonLoss[1] * q[1];
}

// The tendon's damper reads the stage-start displacement: the start pose's gradient carries it.
TEST_F(ArticulatedBackPropagationTest, ATendonRobotsStartPoseGradientMatchesDifferences) {
    RobotRun run(TendonArm, kTendonStart, {0.0f, 0.0f});
    run.Run(kTendonSteps, kTendonStep);
    run.Backward([&] { run.SeedJointPose(kTendonLoss); });
    const std::vector<float> gradient = run.StartPoseGradient();
    const float dq = 0.005f;
    for (size_t j = 0; j < 2; ++j) {
        std::vector<float> plus = kTendonStart;
        std::vector<float> minus = kTendonStart;
        plus[j] += dq;
        minus[j] -= dq;
        const float central = (TendonLoss(plus) - TendonLoss(minus)) / (2.0f * dq);
        EXPECT_NEAR(gradient[j], central, 0.01f * std::abs(central)) << "joint " << j;
    }
}


// The pendulum behind a welded (Hard) root link of 5 kg with a 0.1 m box shape and no collider at
// (x, 0, 1), built by CreateArticulatedActor: the root link is a static actor of the scene, and
// a member of the robot's island.
ArticulatedActorParams WeldedPendulumParams(Context* context, float x) {
    ArticulatedActorParams params;
    params.worldFromRoot.translation = {x, 0.0f, 1.0f};
    ArticulatedJointParams weld;
    weld.type = ArticulatedJointType::Hard;
    ArticulatedJointParams hinge;
    hinge.type = ArticulatedJointType::Revolute;
    hinge.axis = {0.0f, 1.0f, 0.0f};
    params.joints = {weld, hinge};
    Error error;
    ArticulatedLinkParams root;
    root.mass = 5.0f;
    root.momentOfInertia = NdArray<float, 6>{8.3e-3f, 0.0f, 0.0f, 8.3e-3f, 0.0f, 8.3e-3f};
    root.shape = testing::BoxSurfaceShape(context, {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
    root.colliderType = ColliderType::None;
    ArticulatedLinkParams bob = root;
    bob.parentLink = 0;
    bob.mass = 1.0f;
    bob.centerOfMass = NdArray<float, 3>{0.0f, 0.0f, -0.3f};
    bob.momentOfInertia = NdArray<float, 6>{1e-4f, 0.0f, 0.0f, 1e-4f, 0.0f, 1e-4f};
    params.links = {root, bob};
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return params;
}

Actor* WeldedPendulumAt(float x, Context* context, Scene* scene) {
    Error error;
    Actor* robot = scene->CreateArticulatedActor(WeldedPendulumParams(context, x), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return robot;
}

// The placements and velocities a step leaves the welded pendulum with, as bits.
std::vector<uint32_t> StepBits(RobotRun& run) {
    std::vector<float> values = run.Pose();
    for (int i = 0; i < 2; ++i) {
        const TransformRT t = run.link(i)->GetRootTransform();
        values.insert(values.end(), {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w, t.translation[0],
                                     t.translation[1], t.translation[2]});
    }
    Error error;
    std::vector<float> v(size_t(run.robot()->GetNumDofs()));
    run.robot()->GetArticulatedJointVelocities(Span<float>(v.data(), v.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    values.insert(values.end(), v.begin(), v.end());
    std::vector<uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), sizeof(float) * values.size());
    return bits;
}

// Built through CreateArticulatedActor, the welded-root pendulum back-propagates as the hinge
// alone does: the closed form's start-pose gradient at the origin and 32 m out, its root link
// where it stood, and the scene left at its start stepping as a twin that never ran backwards.
TEST_F(ArticulatedBackPropagationTest, AWeldedRootLinkBackPropagatesAndStaysWhereItStood) {
    for (const float x : {0.0f, 32.0f}) {
        SCOPED_TRACE(::testing::Message() << "root at x = " << x << " m");
        const auto build = [x](Context* context, Scene* scene) { return WeldedPendulumAt(x, context, scene); };
        RobotRun run(build, {0.05f}, {0.0f});
        const TransformRT stood = run.link(0)->GetRootTransform();
        run.Run(kPendulumSteps, kPendulumStep);
        run.Backward([&] { run.SeedJointPose({1.0f}); });
        EXPECT_NEAR(run.StartPoseGradient()[0], 0.41271f, 0.01f * 0.41271f);
        const TransformRT after = run.link(0)->GetRootTransform();
        EXPECT_EQ(std::memcmp(&after, &stood, sizeof(TransformRT)), 0);

        RobotRun twin(build, {0.05f}, {0.0f});
        run.scene()->Step(kPendulumStep);
        twin.scene()->Step(kPendulumStep);
        EXPECT_EQ(StepBits(run), StepBits(twin));
    }
}

// A start image damaged where the scene keeps it, found by BackPropagate after the preparation:
// the call fails naming the record and leaves the scene as the preparation left it (the robot
// at the end of the step, its root link where it stood), and the steps before back-propagate.
TEST_F(ArticulatedBackPropagationTest, AFailedBackPropagateLeavesTheScenesRestoresWorking) {
    const auto build = [](Context* context, Scene* scene) { return WeldedPendulumAt(0.0f, context, scene); };
    RobotRun run(build, {0.05f}, {0.0f});
    const TransformRT stood = run.link(0)->GetRootTransform();
    run.Run(4, kPendulumStep);
    const std::vector<StateHandle>& states = run.states();
    Error error;
    diffsim::PrepareBackPropagate(run.scene(), states[4], states[3], error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    run.SeedJointPose({1.0f});
    const std::vector<float> prepared = run.Pose();
    // The bob's placement, its rotation's x NaN: the last entity of the root transforms.
    auto& impl = static_cast<SceneImpl&>(*run.scene());
    const Span<const uint8_t> kept = impl.FindState(states[3], error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RIdidive::TypeId placement = RIdidiveTypeTraits<CRootTransform>::GetTypeInfo()._typeId;
    const std::vector<uint8_t> image(kept.begin(), kept.end());
    bool damaged = false;
    for (const testing::RecordAt& record : testing::Records(image)) {
        if (record.typeId == placement) {
            const size_t last = record.offset + 24 + record.dataSize - sizeof(CRootTransform);
            uint8_t* at = const_cast<uint8_t*>(kept.data()) + last + offsetof(CRootTransform, worldFromLocal);
            std::memcpy(at, &nan, sizeof(float));
            damaged = true;
        }
    }
    ASSERT_TRUE(damaged);
    diffsim::BackPropagate(run.scene(), error);
    EXPECT_STREQ(error.GetMessage(), "The image holds a pose that is not finite, lies beyond the placement limit or "
                                     "has a rotation that is not of unit length. Record: tarvo::CRootTransform.");
    EXPECT_EQ(run.Pose(), prepared);
    const TransformRT after = run.link(0)->GetRootTransform();
    EXPECT_EQ(std::memcmp(&after, &stood, sizeof(TransformRT)), 0);
    for (const int k : {2, 1}) {
        Error local;
        diffsim::PrepareBackPropagate(run.scene(), states[size_t(k)], states[size_t(k) - 1], local);
        diffsim::BackPropagate(run.scene(), local);
        EXPECT_TRUE(local.IsOK()) << "step " << k << ": " << local.GetMessage();
    }
    Error restore;
    run.scene()->RestoreState(states[4], false, restore);
    EXPECT_TRUE(restore.IsOK()) << restore.GetMessage();
}

} // namespace
} // namespace tarvo
