/*
 * Drives the stage passes of an articulated robot by hand and checks what they leave in the
 * registry's components. The fixture builds a two-joint robot; tests that need a stage set the
 * time integrator's state first, then run pre-step, pre-first-stage and pre-stage in that order,
 * put a solution in and end the stage. Data passes between these calls through components of the
 * robot's entity: reduced poses and joint velocities at several times of the step, and a store
 * with one slot per stage. Two tests stand outside the fixture: one sends twin scenes through two
 * forms of the same pipelines, the other copies link rows out of a hand-filled Jacobian.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_core/utils/rotation_utils.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_stages.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;
namespace ac = articulated::compound;

// A Spherical shoulder on a fixed base and a Revolute elbow: pose [qx qy qz qw | angle], DOFs
// [rotation vector | angle].
class ArticulatedStagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("stages"));
        _actor = AddRobot(_context.get(), _scene);
    }

public:
    // Static and public because the bindings test below is a plain TEST without this fixture and
    // builds its own scenes with it. A failed creation is recorded and gives entt::null, so a
    // caller that goes on to use the entity has to check for that.
    static entt::entity AddRobot(Context* context, SceneImpl* scene) {
        Error error;
        const ShapeHandle box = testing::BoxSurfaceShape(context, {0.1f, 0.0f, 0.0f}, {0.1f, 0.02f, 0.02f}, error);
        ArticulatedActorParams params;
        // Joint and link i are pushed together, so index i names both. For i = 0 the joint is
        // Spherical and parentLink is -1, the fixed base; for i = 1 it is Revolute, hangs on link
        // 0 and sits 0.2 m along that link's x.
        for (int i = 0; i < 2; ++i) {
            ArticulatedJointParams joint;
            joint.type = i == 0 ? ArticulatedJointType::Spherical : ArticulatedJointType::Revolute;
            joint.axis = {0.0f, 1.0f, 0.0f};
            if (i > 0) {
                joint.parentLinkFromJoint.translation = {0.2f, 0.0f, 0.0f};
            }
            params.joints.push_back(joint);
            ArticulatedLinkParams link;
            link.parentLink = i - 1;
            link.shape = box;
            link.mass = 1.0f;
            params.links.push_back(link);
        }
        Actor* actor = scene->CreateArticulatedActor(params, error);
        // EXPECT rather than ASSERT: gtest's fatal assertions return void and can't be used in a
        // function that returns an entity.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor != nullptr ? GetEntity(scene->GetRegistry(), actor->GetHandle(), error) : entt::null;
    }

protected:

    Registry& Reg() { return _scene->GetRegistry(); }

    // One stage of one step of 0.01 s begun: the robot's pre-step, pre-first-stage and pre-stage.
    void StartOneStage() {
        // The integrator state has to be filled in before the three passes, which read it. One
        // past step of weight one makes the step start at the previous pose.
        auto& intState = Reg().get<CTimeIntegratorState>(_actor);
        intState.numSteps = 1;
        intState.numStages = 1;
        intState.stepStartWeights.Resize(1);
        intState.stepStartWeights[0] = 1.0f;
        intState.stageStepSize = 0.01f;
        // No earlier stage contributes to a first stage, so with an empty row the stage starts at
        // the step's own start pose. The kinematics test relies on that being an exact copy.
        intState.stageWeights.Resize(0);
        ac::PreStep(Reg(), _actor);
        ac::PreFirstStage(Reg(), _actor);
        ac::PreStage(Reg(), _actor);
    }

    // The quaternion goes in as given, without normalising; the copy test below passes one that is
    // off unit length and needs it to stay so.
    static ArticulatedPose Pose(const Quaternion& q, float angle) {
        ArticulatedPose pose;
        pose.value.Resize(5);
        pose.value[0] = q.x;
        pose.value[1] = q.y;
        pose.value[2] = q.z;
        pose.value[3] = q.w;
        pose.value[4] = angle;
        return pose;
    }

    std::unique_ptr<Context> _context;
    // Comes from _context and is used through a plain pointer, so it must not be used once
    // _context is reset.
    SceneImpl* _scene = nullptr;
    entt::entity _actor = entt::null;
};

// The base turns by 0.2 about z with its elbow at 0.1. The first stage shares the axis, which lets
// the blend be worked out by hand; the second turns about x, so its rotation does not commute with
// the others.
TEST_F(ArticulatedStagesTest, PosesCombineOnTheirManifold) {
    const ArticulatedPose base = Pose(AxisAngleToQuaternion(Vec3{0.0f, 0.0f, 1.0f}, 0.2f), 0.1f);
    std::vector<ArticulatedPose> stages;
    stages.push_back(Pose(AxisAngleToQuaternion(Vec3{0.0f, 0.0f, 1.0f}, 0.6f), 0.5f));
    stages.push_back(Pose(AxisAngleToQuaternion(Vec3{1.0f, 0.0f, 0.0f}, 0.3f), -0.2f));

    // Half way to the first stage: the rotation about z by 0.4 and the angle 0.3.
    ArticulatedPose half;
    // Weights apply to differences from the base, not to the poses themselves: 0.2 + 0.5 * (0.6 -
    // 0.2) = 0.4 for the rotation and 0.1 + 0.5 * (0.5 - 0.1) = 0.3 for the elbow. The zero must
    // take the second stage's turn about x out altogether.
    const float weightHalf[2] = {0.5f, 0.0f};
    ac::CombineReducedPoses(Reg(), _actor, base, Span<const ArticulatedPose>(stages.data(), 2),
                            Span<const float>(weightHalf, 2), half);
    const Quaternion expected = AxisAngleToQuaternion(Vec3{0.0f, 0.0f, 1.0f}, 0.4f);
    EXPECT_NEAR(half.value[2], expected.z, 1e-6f);
    EXPECT_NEAR(half.value[3], expected.w, 1e-6f);
    EXPECT_NEAR(half.value[4], 0.3f, 1e-6f);

    // Weights that do not sum to one still give a unit quaternion.
    ArticulatedPose out;
    const float weights[2] = {1.7f, 0.9f};
    ac::CombineReducedPoses(Reg(), _actor, base, Span<const ArticulatedPose>(stages.data(), 2),
                            Span<const float>(weights, 2), out);
    const float norm = std::sqrt(out.value[0] * out.value[0] + out.value[1] * out.value[1] +
                                 out.value[2] * out.value[2] + out.value[3] * out.value[3]);
    EXPECT_NEAR(norm, 1.0f, 1e-6f);
    // The elbow is a plain number, so its differences from the base, 0.4 and -0.3, add linearly:
    // 0.1 + 0.68 - 0.27 = 0.51. The rotation has no such simple sum, which is why just its length
    // is checked above.
    EXPECT_NEAR(out.value[4], 0.1f + 1.7f * 0.4f + 0.9f * -0.3f, 1e-5f);
}

TEST_F(ArticulatedStagesTest, AStageRowOfOneCopiesTheStageAndOthersCombine) {
    auto& intState = Reg().get<CTimeIntegratorState>(_actor);
    intState.numSteps = 1;
    // Two stages give the store two slots, one of which serves as the finished stage that a later
    // one starts from.
    intState.numStages = 2;
    intState.stepStartWeights.Resize(1);
    intState.stepStartWeights[0] = 1.0f;
    intState.stageStepSize = 0.01f;
    intState.stageIndex = 0;
    ac::PreStep(Reg(), _actor);
    ac::PreFirstStage(Reg(), _actor);
    auto& poses = Reg().get<CIntegrationArticulatedReducedPose>(_actor);
    // Fatal, since the next statement writes into slot 0.
    ASSERT_EQ(poses.stages.size(), 2u);
    // A stage pose whose quaternion is deliberately off unit length: a copy keeps it bit for bit.
    poses.stages[0] = Pose(Quaternion{0.1f, 0.2f, 0.3f, 0.9f}, 0.25f);
    intState.stageWeights.Resize(1);
    // A row of exactly one selects the copy. The quaternion's squared length is 0.01 + 0.04 + 0.09
    // + 0.81 = 0.95, so a path that combined and normalised would change its bits and fail the
    // memcmp.
    intState.stageWeights[0] = 1.0f;
    ac::PreStage(Reg(), _actor);
    // Held by reference, so the same name shows the result of the second PreStage further down.
    const auto& stageStart = Reg().get<CArticulatedReducedPose<TimeStep::StageStart>>(_actor).value;
    EXPECT_EQ(std::memcmp(stageStart.Data(), poses.stages[0].value.Data(), 5 * sizeof(float)), 0);

    // Any weight other than one has to go through the combination. The step starts with the elbow
    // at 0, so half way to 0.25 is 0.125, and the quaternion comes out at unit length although the
    // stage's was not.
    intState.stageWeights[0] = 0.5f;
    ac::PreStage(Reg(), _actor);
    EXPECT_NEAR(stageStart[4], 0.125f, 1e-6f);
    const float norm = std::sqrt(stageStart[0] * stageStart[0] + stageStart[1] * stageStart[1] +
                                 stageStart[2] * stageStart[2] + stageStart[3] * stageStart[3]);
    EXPECT_NEAR(norm, 1.0f, 1e-6f);
}

TEST_F(ArticulatedStagesTest, ADivergedStageRestoresThePreviousPoseWithoutVelocity) {
    StartOneStage();
    // The quaternion holds half angles: sin(0.05) and cos(0.05) are a turn of 0.1 about z, which
    // is the angle the shoulder's expected velocity uses. The elbow turns by 0.3 about y.
    const std::vector<float> moved = {0.0f, 0.0f, std::sin(0.05f), std::cos(0.05f), 0.3f};
    ac::EntitySetSolution(Reg(), _actor, Span<const float>(moved.data(), moved.size()));

    // A converged stage keeps the solved pose and finds the joints' velocities.
    Reg().get_or_emplace<CConvergenceStatus>(_actor).stageStatus = ConvergenceStatus::Converged;
    // PostStage chooses between keeping and restoring by the convergence status, so the status is
    // set before each call.
    ac::PostStage(Reg(), _actor);
    const auto& velocities = Reg().get<CArticulatedJointVels<TimeStep::Current>>(_actor).value;
    // The angular velocity of the stage-end rule: the skew part of (R - R0) / h, sin(angle) / h.
    EXPECT_NEAR(velocities[1].value.omega[1], std::sin(0.3f) / 0.01f, 1e-3f);
    // sin(0.1) / 0.01 is about 9.983 rad/s, where dividing the angle itself would give 10. The
    // tolerance of 1e-3 is tight enough to tell the two rules apart.
    EXPECT_NEAR(velocities[0].value.omega[2], std::sin(0.1f) / 0.01f, 1e-3f);
    EXPECT_EQ(Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_actor).value[4], 0.3f);

    // The same stage is ended again, this time as diverged. The moved pose and the nonzero
    // velocities of the converged pass are still in place, so the checks below see them being
    // undone.
    Reg().get<CConvergenceStatus>(_actor).stageStatus = ConvergenceStatus::Diverged;
    ac::PostStage(Reg(), _actor);
    const auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_actor).value;
    const auto& previous = Reg().get<CArticulatedReducedPose<TimeStep::Previous>>(_actor).value;
    for (int i = 0; i < 5; ++i) {
        // Exact equality: the previous pose has to be copied back, not reached by reversing an
        // increment.
        EXPECT_EQ(pose[i], previous[i]) << i;
    }
    for (const auto& v : velocities) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(v.value.vcom[k], 0.0f);
            EXPECT_EQ(v.value.omega[k], 0.0f);
        }
    }
    // What the stage stores is the restored state.
    const auto& stored = Reg().get<CIntegrationArticulatedReducedPose>(_actor).stages[0].value;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(stored[i], previous[i]);
    }
    // Velocities are stored per joint and then per stage, the reverse of the poses above, which
    // are whole poses per stage. Here it is the elbow's slot for stage 0.
    EXPECT_EQ(Reg().get<CIntegrationArticulatedJointVels>(_actor).value[1].stages[0].value.omega[1], 0.0f);
}

TEST_F(ArticulatedStagesTest, IncrementsComposeRotationsAndKeepPrescribedValues) {
    const auto& offset = Reg().get<CDofOffset>(_actor);
    const auto& info = Reg().get<CActorDofInfo>(_actor);
    // The pass takes the solver's whole vectors and finds the robot's part by its offsets, so both
    // must reach at least to the end of that part. Pose and DOF offsets are separate because the
    // sizes differ: five pose values against four DOFs.
    std::vector<float> x(size_t(offset.poseOffset + info.poseSize), 0.0f);
    std::vector<float> dx(size_t(offset.dofsOffset + info.dofsSize), 0.0f);
    float* pose = x.data() + offset.poseOffset;
    const Quaternion start = AxisAngleToQuaternion(Vec3{0.0f, 0.0f, 1.0f}, 0.3f);
    pose[0] = start.x;
    pose[1] = start.y;
    pose[2] = start.z;
    pose[3] = start.w;
    pose[4] = 0.4f;
    float* delta = dx.data() + offset.dofsOffset;
    // A rotation vector of 0.2 about z composed with the start's 0.3 gives 0.5, hence the half
    // angle 0.25 in the quaternion checked below.
    delta[2] = 0.2f;
    // DOFs: the shoulder's rotation vector, then the elbow angle.
    delta[3] = 0.1f;
    ac::EntityPostNewIncrement(Reg(), _actor, Span<const float>(x.data(), x.size()),
                               Span<const float>(dx.data(), dx.size()));
    const auto& current = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_actor).value;
    EXPECT_NEAR(current[2], std::sin(0.25f), 1e-6f);
    EXPECT_NEAR(current[3], std::cos(0.25f), 1e-6f);
    // Pose value 4 takes DOF 3, since a quaternion has four values for three rotational DOFs: 0.4
    // + 0.1 = 0.5.
    EXPECT_NEAR(current[4], 0.5f, 1e-6f);

    // The elbow held at 0.4 by a boundary condition keeps its angle whatever the increment.
    auto& dirichlet = Reg().get<CDirichletBC<float>>(_actor);
    // The index counts pose values, not DOFs: the elbow is 4 here although its increment is DOF 3.
    dirichlet.poseIndices.push_back(4);
    dirichlet.poseValues.push_back(0.4f);
    // The inputs are unchanged and x still holds the elbow at 0.4, so without the condition this
    // call would give 0.5 again. The prescribed value is written over the result, which lets the
    // check below ask for exact equality.
    ac::EntityPostNewIncrement(Reg(), _actor, Span<const float>(x.data(), x.size()),
                               Span<const float>(dx.data(), dx.size()));
    EXPECT_EQ(current[4], 0.4f);
    // The links follow the new pose.
    const auto& links = Reg().get<CArticulatedLinkTransforms<TimeStep::Current>>(_actor).value;
    std::vector<TransformRT> expected(2);
    std::vector<float> values(current.Data(), current.Data() + 5);
    // Recomputes the link transforms from the final pose, elbow back at 0.4, as the reference for
    // those the increment pass left behind.
    ac::GetLinkTransformsComFromPose(Reg(), _actor, Span<const float>(values.data(), values.size()),
                                     Span<TransformRT>(expected.data(), expected.size()));
    for (size_t i = 0; i < 2; ++i) {
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(links[i].translation[k], expected[i].translation[k], 1e-6f);
        }
    }
}

// The kinematics of the current and stage-start passes run once per pose, yet what else writes the
// transforms, the full pose or the root is followed: the next pass of the same pose gives what
// fresh kinematics give, bit for bit, and a stage-start pass of the current pose takes the current
// pass's transforms.
TEST_F(ArticulatedStagesTest, TheKinematicsRunOncePerPoseYetFollowAnyOtherWrite) {
    // References to the live components: the cases below write through them, and the checks read
    // what the next pass left there.
    auto& joints = Reg().get<CArticulatedJointTransforms<TimeStep::Current>>(_actor).value;
    auto& links = Reg().get<CArticulatedLinkTransforms<TimeStep::Current>>(_actor).value;
    auto& fullPose = Reg().get<CArticulatedFullPose>(_actor).value;
    auto& root = Reg().get<CRootTransform>(_actor).worldFromLocal;
    const auto same = [](const auto& a, const auto& b, size_t bytes) { return std::memcmp(&a[0], &b[0], bytes) == 0; };
    // What fresh kinematics of the current pose give, into the given transforms.
    const auto expectFresh = [&](const std::vector<TransformRT>& outJoints, const std::vector<TransformRT>& outLinks,
                                 const char* name) {
        // Works out the transforms into storage of its own from the current pose and the live
        // root, so the reference doesn't depend on whether a pass reused earlier results.
        const ac::TreeKinematics k = ac::KinematicsOf(Reg(), _actor);
        const auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_actor).value;
        std::vector<TransformRT> freshJoints(2), freshLinks(2);
        // 14 floats, seven for each of the two links.
        Matrix<float, -1, 1> freshFull(14);
        articulated::ComputeFullPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root, pose.ConstView(),
                                     Span<TransformRT>(freshJoints.data(), 2), Span<TransformRT>(freshLinks.data(), 2),
                                     freshFull.View());
        EXPECT_TRUE(same(outJoints, freshJoints, 2 * sizeof(TransformRT))) << name;
        EXPECT_TRUE(same(outLinks, freshLinks, 2 * sizeof(TransformRT))) << name;
        // Compares the live full pose captured above, not an argument, so this check is made for
        // the stage-start call as well.
        EXPECT_TRUE(std::memcmp(fullPose.Data(), freshFull.Data(), 14 * sizeof(float)) == 0) << name;
    };
    const Quaternion q = AxisAngleToQuaternion(Vec3{0.3f, 0.0f, 1.0f}, 0.4f);
    const std::vector<float> moved = {q.x, q.y, q.z, q.w, 0.7f};
    // Sets the same five floats every time, so a repeated pass could reuse its earlier kinematics;
    // a changing pose would leave that path untested.
    const auto setPose = [&] { ac::EntitySetSolution(Reg(), _actor, Span<const float>(moved.data(), moved.size())); };
    setPose();
    expectFresh(joints, links, "first pass");

    struct Case {
        const char* name;
        std::function<void()> write;
    };
    // The first three cases damage results, which the next pass must put right. The root is an
    // input, so moving it changes the right answer itself. Its 0.25 m shift is not undone, and the
    // last case runs with the moved root.
    const std::vector<Case> cases = {
        {"a joint transform written", [&] { joints[1].translation[0] += 0.5f; }},
        {"a link transform written", [&] { links[0].rotation = Quaternion{}; }},
        {"the full pose written", [&] { fullPose[9] = -3.0f; }},
        {"the root moved", [&] { root.translation[2] += 0.25f; }},
        {"nothing written", [] {}},
    };
    for (const Case& c : cases) {
        c.write();
        setPose();
        expectFresh(joints, links, c.name);
    }

    // A stage that starts at the current pose: its transforms are the current pass's.
    StartOneStage();
    const auto& stageStartPose = Reg().get<CArticulatedReducedPose<TimeStep::StageStart>>(_actor).value;
    // Fatal, because the check that follows derives its reference from the current pose and says
    // something about the stage start just when the two poses are equal bit for bit.
    ASSERT_TRUE(std::memcmp(stageStartPose.Data(), moved.data(), 5 * sizeof(float)) == 0);
    expectFresh(Reg().get<CArticulatedJointTransforms<TimeStep::StageStart>>(_actor).value,
                Reg().get<CArticulatedLinkTransforms<TimeStep::StageStart>>(_actor).value, "the stage start");
}

// The stage passes through bindings made when an island's step is bound do what the passes that
// look each member up do, bit for bit: two like scenes swinging, one stepped through each, a link
// of each marked diverged for the stage's end.
TEST(ArticulatedStageBindings, TheBoundPassesDoWhatTheLookedUpOnesDo) {
    // Members are initialised in the order they are declared, and each of the first three needs
    // the one before it: the scene comes from the context, the actor from the scene. Reordering
    // them would break construction.
    struct Robot {
        std::unique_ptr<Context> context{CreateContext(0)};
        SceneImpl* scene = static_cast<SceneImpl*>(context->CreateScene("bound"));
        entt::entity actor = ArticulatedStagesTest::AddRobot(context.get(), scene);
        std::vector<entt::entity> members;
        ac::StageBindings bound;
        Registry& Reg() { return scene->GetRegistry(); }
    };
    Robot looked, bound;
    for (Robot* r : {&looked, &bound}) {
        ASSERT_NE(r->actor, entt::null);
        r->scene->SetGravity({0.0f, 0.0f, -9.81f});
        // A few steps under gravity give both robots the same nonzero velocities and stage history
        // before the passes are compared.
        for (int i = 0; i < 3; ++i) {
            r->scene->Step(0.01);
        }
        // The robot goes first, then its links, so members[0] is the robot and members[1] and
        // members[2] are links. Later indexing depends on this order.
        r->members.push_back(r->actor);
        for (const entt::entity link : r->Reg().get<CGroupMembers>(r->actor).actors) {
            r->members.push_back(link);
        }
        // Marks the second link alone, so the post-stage pass meets a diverged link beside one
        // that isn't marked. It precedes the binding, so the status component is already in place
        // when the bindings are made.
        r->Reg().get_or_emplace<CConvergenceStatus>(r->members[2]).stageStatus = ConvergenceStatus::Diverged;
    }
    ac::BindStages(bound.Reg(), Span<const entt::entity>(bound.members), bound.bound);
    // The one member list is split by kind: three entities become one robot and two links.
    ASSERT_EQ(bound.bound.robots.size(), 1u);
    ASSERT_EQ(bound.bound.links.size(), 2u);

    // Every link's rigid states, velocities and root transform, as their floats.
    const auto linkValues = [](Robot& r) {
        // Copies the values field by field, so padding inside the structs can't enter the later
        // memcmp.
        std::vector<float> values;
        const auto addTransform = [&values](const TransformRT& t) {
            const Quaternion& q = t.rotation;
            values.insert(values.end(), {q.x, q.y, q.z, q.w, t.translation[0], t.translation[1], t.translation[2]});
        };
        const auto addVelocity = [&values](const RigidBodyVel& v) {
            for (int k = 0; k < 4; ++k) {
                values.insert(values.end(), {v.vcom[k], v.omega[k], v.vsym[0][k], v.vsym[1][k]});
            }
            // The flag goes in as a float, so a pass that gives equal velocities but leaves the
            // flag different still fails.
            values.push_back(v.isVSymDirty ? 1.0f : 0.0f);
        };
        // Starts at 1 because members[0] is the robot, and the rigid states read here are those of
        // links.
        for (size_t i = 1; i < r.members.size(); ++i) {
            const entt::entity link = r.members[i];
            addTransform(r.Reg().get<CRigidState<TimeStep::Current>>(link).value);
            addTransform(r.Reg().get<CRigidState<TimeStep::StageStart>>(link).value);
            addTransform(r.Reg().get<CRootTransform>(link).worldFromLocal);
            addVelocity(r.Reg().get<CRigidVel<TimeStep::Current>>(link).value);
            addVelocity(r.Reg().get<CRigidVel<TimeStep::StageStart>>(link).value);
            for (const auto& stage : r.Reg().get<CIntegrationRigidVels>(link).stages) {
                addVelocity(stage.value);
            }
        }
        return values;
    };
    // Both forms of a pipeline share one name; the pointer types of these two fields select the
    // overload when the table below takes its address twice.
    struct Pass {
        const char* name;
        void (*lookedUp)(Registry&, Span<const entt::entity>);
        void (*viaBindings)(Registry&, const ac::StageBindings&);
    };
    const Pass passes[] = {
        {"pre-first-stage", &ac::PreFirstStagePipeline, &ac::PreFirstStagePipeline},
        {"pre-stage", &ac::PreStagePipeline, &ac::PreStagePipeline},
        {"post-stage", &ac::PostStagePipeline, &ac::PostStagePipeline},
        {"post-last-stage", &ac::PostLastStagePipeline, &ac::PostLastStagePipeline},
    };
    // Runs in the order of a real stage, each pass working on the state the one before it left. A
    // difference can therefore carry over, and the first pass named in a failure is the one to
    // look at.
    for (const Pass& pass : passes) {
        pass.lookedUp(looked.Reg(), Span<const entt::entity>(looked.members));
        pass.viaBindings(bound.Reg(), bound.bound);
        // Bit for bit: equal floats, and the same NaNs were there any.
        const std::vector<float> a = linkValues(looked);
        const std::vector<float> b = linkValues(bound);
        // Fatal, because the memcmp reads a.size() floats from both vectors.
        ASSERT_EQ(a.size(), b.size()) << pass.name;
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << pass.name;
    }
    // The passes moved the links: the comparison is of something.
    EXPECT_NE(looked.Reg().get<CRigidVel<TimeStep::Current>>(looked.members[1]).value.omega[1], 0.0f);
}

// A link's rows of its robot's Jacobian, column j the entries of dof dofs[j]: whether the dofs run
// consecutively (a chain's), skip a sibling branch's, or the link keeps fewer rows than six.
TEST(LinkJacobianRows, EachColumnIsItsDofsEntriesInTheLinksRows) {
    struct Case {
        const char* name;
        int32_t firstRow;
        int32_t rows;
        std::vector<int> dofs;
    };
    constexpr int32_t kLinks = 4;
    constexpr int32_t kDofs = 9;
    const articulated::JacobianMatrix J = [] {
        articulated::JacobianMatrix m = articulated::CreateJacobianStorage(6 * kLinks, kDofs);
        for (int32_t r = 0; r < m.Rows(); ++r) {
            for (int32_t c = 0; c < kDofs; ++c) {
                // Each entry spells out its place: with nine columns, 100 * r + c can't repeat,
                // and row 12, column 3 holds 1203.5. The values are small enough to be exact in a
                // float, so the test can compare with ==. The index takes the storage as row after
                // row of kDofs entries.
                m.Data()[int64_t(r) * kDofs + c] = float(100 * r + c) + 0.5f;
            }
        }
        return m;
    }();
    // With six rows to a link, first rows 12, 18 and 6 belong to links 2, 3 and 1. The last case
    // starts at row 3 and takes three rows, so neither the start nor the count is a multiple of
    // six.
    for (const Case& c : {Case{"consecutive from the root", 12, 6, {0, 1, 2, 3}},
                          Case{"consecutive past a branch", 18, 6, {4, 5, 6, 7, 8}},
                          Case{"skipping a branch", 6, 6, {0, 2, 5, 8}}, Case{"three rows", 3, 3, {1, 2, 3}}}) {
        SCOPED_TRACE(c.name);
        CArticulatedRigidJacobian link;
        // The DOF list and the matrix size are set before the call, which takes the link's shape
        // from them. Zeroing makes an entry that was not written fail, as no expected value is
        // zero.
        link.dofs = c.dofs;
        link.jacobian.Resize(c.rows, int32_t(c.dofs.size()));
        link.jacobian.SetZero();
        articulated::rigid::CopyLinkJacobian(J, c.firstRow, link);
        for (size_t j = 0; j < c.dofs.size(); ++j) {
            for (int32_t k = 0; k < c.rows; ++k) {
                // For the case that skips a branch, column j = 2 stands for dof 5, so k = 1
                // expects row 7 and 705.5. Copying consecutive columns from dof 0 would give
                // 702.5.
                EXPECT_EQ(link.jacobian(k, int32_t(j)), float(100 * (c.firstRow + k) + c.dofs[j]) + 0.5f) << k << ", " << j;
            }
        }
    }
}

} // namespace
} // namespace tarvo
