#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_stages.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_solve.h"
#include "step/tarvo_stage_pipelines.h"
#include "system/tarvo_simulation.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

// Where the tip of the seven-joint arm (link 6's point (0.3, 0, 0)) is after 0.2 s released from
// 0.5 rad at every joint under gravity (0, 0, -9.81), from an RK4 solution with a 1e-4 step.
constexpr float kExactTip[3] = {0.29411f, 1.17159f, -0.22259f};

class ArticulatedStepTest : public ::testing::Test {
protected:
    void SetUp() override { MakeScene(0); }

    void MakeScene(int32_t workers) {
        _scene = nullptr;
        _context.reset(CreateContext(workers));
        _scene = _context->CreateScene("robots");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    void UseMethod(IntegrationMethod method) {
        Error error;
        SolverParams solver = _scene->GetSolverParams();
        solver.integrationMethod = method;
        _scene->SetSolverParams(solver, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The arm with a 0.3 x 0.04 x 0.04 m box on every link, out of contact, mass 1.
    ShapeHandle LinkBox() {
        Error error;
        const ShapeHandle box =
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return box;
    }

    std::vector<Actor*> Links(Actor* robot) {
        auto& registry = static_cast<SceneImpl*>(_scene)->GetRegistry();
        Error error;
        const entt::entity e = GetEntity(registry, robot->GetHandle(), error);
        std::vector<Actor*> links;
        for (const ActorHandle handle : registry.get<CBoneHandles>(e).value) {
            links.push_back(_scene->GetActor(handle));
        }
        return links;
    }

    double Energy(Actor* robot) { return testing::RobotEnergy(_scene, robot); }

    // A chain of the given joints, all about y, joint i at x = spacing along link i - 1, every link
    // carrying `shape`.
    static ArticulatedActorParams Chain(const std::vector<ArticulatedJointType>& types, float spacing,
                                        ShapeHandle shape) {
        ArticulatedActorParams params = testing::JointChain(types, {0.0f, 1.0f, 0.0f}, spacing);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = shape;
        }
        return params;
    }

    Actor* CreateArm() {
        ArticulatedActorParams params = testing::SevenJointArm();
        Error error;
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = LinkBox();
            link.colliderType = ColliderType::None;
        }
        Actor* arm = _scene->CreateArticulatedActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<float> joints(7, 0.5f);
        if (arm != nullptr) {
            arm->SetArticulatedPoseFromJoints(Span<const float>(joints.data(), joints.size()), error);
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return arm;
    }

    NdArray<float, 3> Tip(Actor* arm) {
        Error error;
        std::vector<TransformRT> links(7);
        arm->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const NdArray<float, 3> p = links[6].rotation.Rotate(NdArray<float, 3>{0.3f, 0.0f, 0.0f});
        return {p[0] + links[6].translation[0], p[1] + links[6].translation[1], p[2] + links[6].translation[2]};
    }

    // The tip's distance from the exact solution after 0.2 s in steps of h.
    float TipError(Actor* arm, float h, float yOffset = 0.0f) {
        const int steps = int(std::lround(0.2f / h));
        for (int i = 0; i < steps; ++i) {
            _scene->Step(h);
        }
        const NdArray<float, 3> tip = Tip(arm);
        const float d[3] = {tip[0] - kExactTip[0], tip[1] - yOffset - kExactTip[1], tip[2] - kExactTip[2]};
        return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }

    // A static plane z = 0 under the scene's gravity, stepped with BackwardEuler.
    void GroundUnderBackwardEuler() {
        UseMethod(IntegrationMethod::BackwardEuler);
        Error error;
        RigidActorParams ground;
        ground.isStatic = true;
        ground.shape = _context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        EXPECT_NE(_scene->CreateRigidActor(ground, error), nullptr) << error.GetMessage();
    }

    // A free robot of one box link lying across a movable 0.2 x 0.2 x 0.1 m box (mass 2) that rests on
    // the ground, the link 1 mm above the box; the box through `support`.
    // With a falloff velocity the box and the link take it (their pair the geometric mean).
    Actor* RobotOnMovableBox(Actor** support, float frictionFalloffVel = -1.0f) {
        GroundUnderBackwardEuler();
        Error error;
        RigidActorParams box;
        box.shape = testing::BoxSurfaceShape(_context.get(), {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.1f}, error);
        box.mass = 2.0f;
        if (frictionFalloffVel > 0.0f) {
            box.contact.frictionFalloffVel = frictionFalloffVel;
        }
        *support = _scene->CreateRigidActor(box, error);
        EXPECT_NE(*support, nullptr) << error.GetMessage();
        ArticulatedActorParams params = Chain(
            {ArticulatedJointType::Free}, 0.15f,
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.15f, 0.04f, 0.04f}, error));
        params.worldFromRoot.translation = {-0.075f, 0.0f, 0.121f};
        if (frictionFalloffVel > 0.0f) {
            params.links[0].contact.frictionFalloffVel = frictionFalloffVel;
        }
        Actor* robot = _scene->CreateArticulatedActor(params, error);
        EXPECT_NE(robot, nullptr) << error.GetMessage();
        return robot;
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
};

struct TipCase {
    IntegrationMethod method;
    float h;
    float tolerance;
};

class ArticulatedArmTipTest : public ArticulatedStepTest, public ::testing::WithParamInterface<TipCase> {};

TEST_P(ArticulatedArmTipTest, TheArmsTipFollowsTheExactMotion) {
    UseMethod(GetParam().method);
    Actor* arm = CreateArm();
    ASSERT_NE(arm, nullptr);
    const NdArray<float, 3> start = Tip(arm);
    const float error = TipError(arm, GetParam().h);
    EXPECT_LT(error, GetParam().tolerance);
    // It did move: the tip falls by some 0.2 m.
    EXPECT_LT(Tip(arm)[2], start[2] - 0.1f);
    // Converged, or stopped once the increments reached the pose's float resolution; never diverged.
    EXPECT_GE(_scene->GetSolverStats().worstConvergenceStatus, 1);
    EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, 2);
}

// DIRK33 and BDF2 come within 0.2 mm at h = 0.004 (links that started their stages at the pose of
// the combined joint values, while their velocities combined in the world, would be 1.8 and 2.4 mm off
// there) and within 0.8 mm at h = 0.002, where the links' single-precision poses, differenced
// over the step, begin to limit them (below h = 0.001 they limit every method).
INSTANTIATE_TEST_SUITE_P(Methods, ArticulatedArmTipTest,
                         ::testing::Values(TipCase{IntegrationMethod::DIRK33, 0.002f, 1e-3f},
                                           TipCase{IntegrationMethod::BDF2, 0.002f, 1e-3f},
                                           TipCase{IntegrationMethod::DIRK33, 0.004f, 0.5e-3f},
                                           TipCase{IntegrationMethod::BDF2, 0.004f, 0.5e-3f},
                                           TipCase{IntegrationMethod::BackwardEuler, 0.002f, 15e-3f}));

TEST_F(ArticulatedStepTest, BackwardEulersTipErrorHalvesWithTheStep) {
    UseMethod(IntegrationMethod::BackwardEuler);
    Actor* coarse = CreateArm();
    ASSERT_NE(coarse, nullptr);
    const float coarseError = TipError(coarse, 0.002f);
    _scene->DestroyActor(coarse->GetHandle());
    Actor* fine = CreateArm();
    ASSERT_NE(fine, nullptr);
    const float fineError = TipError(fine, 0.001f);
    EXPECT_GT(coarseError / fineError, 1.6f);
    EXPECT_LT(coarseError / fineError, 2.5f);
}

TEST_F(ArticulatedStepTest, AFreeRobotWithoutGravityKeepsItsCentreOfMassMovingUniformly) {
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    UseMethod(IntegrationMethod::BackwardEuler);
    ArticulatedActorParams params = Chain(
        {ArticulatedJointType::Free, ArticulatedJointType::Revolute, ArticulatedJointType::Spherical}, 0.3f, LinkBox());
    for (size_t i = 0; i < params.links.size(); ++i) {
        ArticulatedLinkParams& link = params.links[i];
        link.colliderType = ColliderType::None;
        link.mass = 1.0f + float(i);
        link.centerOfMass = NdArray<float, 3>{0.15f, 0.0f, 0.0f};
        link.momentOfInertia = NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
    }
    // Root: linear (0.1, 0, 0.2), angular (0.3, 0.5, 0); elbow 2 rad/s; wrist (1, 0, -1).
    params.jointVelocities = DynamicArray<float>{0.1f, 0.0f, 0.2f, 0.3f, 0.5f, 0.0f, 2.0f, 1.0f, 0.0f, -1.0f};
    Error error;
    Actor* robot = _scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    const auto centre = [&] {
        NdArray<float, 3> c{0.0f, 0.0f, 0.0f};
        float mass = 0.0f;
        for (Actor* link : Links(robot)) {
            const float m = link->GetMass(error);
            const TransformRT com = link->GetCenterOfMassTransform(error);
            for (int k = 0; k < 3; ++k) {
                c[k] += m * com.translation[k];
            }
            mass += m;
        }
        for (int k = 0; k < 3; ++k) {
            c[k] /= mass;
        }
        return c;
    };
    _scene->Step(0.01f);
    const NdArray<float, 3> c1 = centre();
    _scene->Step(0.01f);
    const NdArray<float, 3> c2 = centre();
    const float v[3] = {(c2[0] - c1[0]) / 0.01f, (c2[1] - c1[1]) / 0.01f, (c2[2] - c1[2]) / 0.01f};
    // Moving: the joints turn the links about the centre, which goes on at its own velocity.
    EXPECT_GT(std::abs(v[0]) + std::abs(v[2]), 0.01f);
    for (int step = 3; step <= 50; ++step) {
        _scene->Step(0.01f);
        const NdArray<float, 3> c = centre();
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(c[k], c2[k] + v[k] * 0.01f * float(step - 2), 1e-4f) << "step " << step << " axis " << k;
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(ArticulatedStepTest, BackwardEulerNeverGainsEnergy) {
    UseMethod(IntegrationMethod::BackwardEuler);
    Actor* arm = CreateArm();
    ASSERT_NE(arm, nullptr);
    const double first = Energy(arm);
    double last = first;
    for (int step = 0; step < 100; ++step) {
        _scene->Step(0.002f);
        const double now = Energy(arm);
        EXPECT_LE(now, last + 1e-5) << "step " << step;
        last = now;
    }
    // The fall is under way and some of it was damped away.
    EXPECT_LT(last, first - 1e-4);
}

TEST_F(ArticulatedStepTest, AJointHeldByABoundaryConditionKeepsItsAngle) {
    UseMethod(IntegrationMethod::BDF2);
    Actor* arm = CreateArm();
    ASSERT_NE(arm, nullptr);
    Error error;
    const int held[] = {1};
    const float angle[] = {0.5f};
    arm->AddPersistentBoundaryConditionDofsWorld(Span<const int>(held, 1), Span<const float>(angle, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int step = 0; step < 50; ++step) {
        _scene->Step(0.002f);
    }
    std::vector<float> pose(7);
    arm->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FLOAT_EQ(pose[1], 0.5f);
    // The others fall.
    EXPECT_GT(std::abs(pose[3] - 0.5f), 1e-3f);
}

TEST_F(ArticulatedStepTest, RobotConditionsTakeWholeRotationsAsQuaternions) {
    ArticulatedActorParams params;
    for (const ArticulatedJointType type : {ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                            ArticulatedJointType::Spherical}) {
        ArticulatedJointParams joint;
        joint.type = type;
        joint.axis = {0.0f, 0.0f, 1.0f};
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        link.parentLink = int32_t(params.links.size()) - 1;
        params.links.push_back(link);
    }
    Error error;
    Actor* robot = _scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    // dofs: free 0..5 (translation, rotation vector), revolute 6, spherical 7..9; pose: free 0..6,
    // revolute 7, spherical 8..11.
    const struct {
        std::vector<int> dofs;
        std::vector<float> values;
    } refused[] = {{{3, 4}, {0.1f, 0.2f}}, {{6, 9}, {0.0f, 0.3f}}};
    for (const auto& row : refused) {
        Error refusal;
        robot->AddBoundaryConditionDofsWorld(Span<const int>(row.dofs.data(), row.dofs.size()),
                                             Span<const float>(row.values.data(), row.values.size()), refusal);
        EXPECT_STREQ(refusal.GetMessage(), "Rotation BCs must be all or none.");
    }
    const std::vector<int> dofs = {1, 6, 7, 8, 9};
    const std::vector<float> values = {2.0f, 0.25f, 0.0f, 0.0f, 1.0f};
    robot->AddBoundaryConditionDofsWorld(Span<const int>(dofs.data(), dofs.size()),
                                         Span<const float>(values.data(), values.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    auto& registry = static_cast<SceneImpl*>(_scene)->GetRegistry();
    const entt::entity e = GetEntity(registry, robot->GetHandle(), error);
    const CDofPositionsBC& bc = registry.get<CDofPositionsBC>(e);
    EXPECT_EQ(bc.poseIndices, (std::vector<int32_t>{1, 7, 8, 9, 10, 11}));
    ASSERT_EQ(bc.poseValues.size(), 6u);
    EXPECT_EQ(bc.poseValues[0], 2.0f);
    EXPECT_EQ(bc.poseValues[1], 0.25f);
    EXPECT_EQ(bc.poseValues[2], 0.0f);
    EXPECT_EQ(bc.poseValues[3], 0.0f);
    EXPECT_FLOAT_EQ(bc.poseValues[4], std::sin(0.5f));
    EXPECT_FLOAT_EQ(bc.poseValues[5], std::cos(0.5f));
}

// A free robot of three box links dropped onto the ground comes to rest on it.
TEST_F(ArticulatedStepTest, AFreeRobotComesToRestOnTheGround) {
    GroundUnderBackwardEuler();
    Error error;
    ArticulatedActorParams params = Chain(
        {ArticulatedJointType::Free, ArticulatedJointType::Revolute, ArticulatedJointType::Revolute}, 0.15f,
        testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.15f, 0.04f, 0.04f}, error));
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.1f};
    Actor* robot = _scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    for (int step = 0; step < 100; ++step) {
        _scene->Step(0.01f);
    }
    for (Actor* link : Links(robot)) {
        const Aabb bounds = link->GetAabbWorld(error);
        // On the ground, neither through it nor bouncing.
        EXPECT_GT(bounds.min[2], -0.002f);
        EXPECT_LT(bounds.min[2], 0.002f);
        const NdArray<float, 3> v = link->GetLinearVelocity(error);
        EXPECT_LT(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 0.01f);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, 2);
}

// An articulated actor's world box is the box around its links' colliders, wherever the links have
// moved to; a robot none of whose links collides has the box around its links' frames.
TEST_F(ArticulatedStepTest, AnArticulatedActorsBoxIsTheBoxAroundItsLinks) {
    GroundUnderBackwardEuler();
    Error error;
    const std::vector<ArticulatedJointType> joints = {ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                                      ArticulatedJointType::Revolute};
    ArticulatedActorParams params = Chain(
        joints, 0.15f, testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.15f, 0.04f, 0.04f}, error));
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.3f};
    // Welded: links without a shape carry no inertia to move with.
    ArticulatedActorParams frames = Chain(
        {ArticulatedJointType::Hard, ArticulatedJointType::Hard, ArticulatedJointType::Hard}, 0.15f, ShapeHandle{});
    frames.name = "frames";
    frames.worldFromRoot.translation = {2.0f, 0.0f, 1.0f};
    Actor* robot = _scene->CreateArticulatedActor(params, error);
    Actor* shapeless = _scene->CreateArticulatedActor(frames, error);
    ASSERT_TRUE(robot != nullptr && shapeless != nullptr) << error.GetMessage();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "built" : "fallen");
        const Aabb box = robot->GetAabbWorld(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        Aabb around = Links(robot)[0]->GetAabbWorld(error);
        for (Actor* link : Links(robot)) {
            const Aabb own = link->GetAabbWorld(error);
            for (int k = 0; k < 3; ++k) {
                around.min[k] = std::min(around.min[k], own.min[k]);
                around.max[k] = std::max(around.max[k], own.max[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(box.min[k], around.min[k]) << k;
            EXPECT_EQ(box.max[k], around.max[k]) << k;
        }
        std::vector<TransformRT> poses(frames.links.size());
        shapeless->GetLinkTransforms(Span<TransformRT>(poses.data(), poses.size()), error);
        const Aabb framed = shapeless->GetAabbWorld(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_FLOAT_EQ(framed.min[0], 2.0f) << "the root's frame";
        EXPECT_FLOAT_EQ(framed.max[0], poses.back().translation[0]) << "the last link's frame";
        EXPECT_FLOAT_EQ(framed.min[2], std::min(poses.back().translation[2], poses.front().translation[2]));
        for (int step = 0; step < 50 && pass == 0; ++step) {
            _scene->Step(0.01f);
        }
    }
}

// The pair of two moving bodies converges every step and holds the link on the box.
TEST_F(ArticulatedStepTest, AFreeRobotRestsOnAMovableBox) {
    Actor* support = nullptr;
    Actor* robot = RobotOnMovableBox(&support);
    ASSERT_NE(robot, nullptr);
    ASSERT_NE(support, nullptr);
    for (int step = 0; step < 50; ++step) {
        _scene->Step(0.01f);
        const SolverStats stats = _scene->GetSolverStats();
        ASSERT_LE(stats.worstConvergenceStatus, 1) << "step " << step << ", " << stats.maxNewtonIterations;
    }
    Error error;
    const Aabb link = Links(robot)[0]->GetAabbWorld(error);
    const Aabb top = support->GetAabbWorld(error);
    EXPECT_NEAR(top.max[2], 0.1f, 0.002f);
    EXPECT_GT(link.min[2], top.max[2] - 0.002f);
    EXPECT_LT(link.min[2], top.max[2] + 0.002f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// In that contact, every column of the island's assembled derivative is the central difference of
// its residual along that DOF (the robot's joint DOFs and the box's rigid DOFs alike). The stick
// band of the link resting on the box narrows to its slip then, a tenth of 0.01 x 0.01 m by default,
// the difference's step: the falloff is made wide so that the difference stays inside it.
TEST_F(ArticulatedStepTest, TheDerivativeOfARobotOnAMovableBoxIsTheDifferenceOfItsResidual) {
    Actor* support = nullptr;
    Actor* robot = RobotOnMovableBox(&support, 1.0f);
    ASSERT_NE(robot, nullptr);
    // Three steps bring the link into contact with the box.
    for (int step = 0; step < 3; ++step) {
        _scene->Step(0.01f);
    }
    auto& registry = static_cast<SceneImpl*>(_scene)->GetRegistry();
    Error error;
    const entt::entity e = GetEntity(registry, robot->GetHandle(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const entt::entity island = registry.get<CIslandMemberInfo>(e).island;
    const CIslandDescendants& descendants = registry.get<CIslandDescendants>(island);
    ASSERT_EQ(descendants.actors.size(), 3u) << "robot, link and box share the island";
    const int32_t n = registry.get<CIslandDofInfo>(island).dofsSize;
    ASSERT_EQ(n, 12);
    const auto link = std::find_if(descendants.actors.begin(), descendants.actors.end(), [&](entt::entity a) {
        return registry.all_of<TagArticulatedLinkActor>(a);
    });
    ASSERT_NE(link, descendants.actors.end());
    const auto* contacts = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(*link);
    ASSERT_TRUE(contacts != nullptr && !contacts->value.empty()) << "the link touches the box";
    // One stage's system as the step's first Newton iteration sees it, with the exact derivative.
    auto problem = solver::InitIslandProblem(registry, island, descendants, true);
    const TimeIntegratorParams method =
        solver::CreateIslandTimeIntegrationParams(registry, descendants, IntegrationMethod::BackwardEuler);
    solver::SetTimeIntegratorState(registry, Span<const entt::entity>(descendants.actors), method, 0);
    solver::PreFirstStageLocalPipeline(registry, descendants);
    solver::PreStageLocalPipeline(registry, descendants, *problem);
    AssemblyParams exact;
    exact.assembleResidual = true;
    exact.assembleDResidual = true;
    exact.projectPsd = false;
    exact.saturationHessian = SaturationHessianParams{false, false, false};
    exact.gradTarget = GradTarget::CurrentState;
    problem->UpdateObjResDRes(exact);
    Matrix<float, -1, -1> derivative(n, n);
    {
        const DResidualView view = problem->GetDResidual();
        Matrix<float, -1, 1> unit(n);
        Matrix<float, -1, 1> column(n);
        for (int32_t c = 0; c < n; ++c) {
            unit.SetZero();
            unit[c] = 1.0f;
            Apply<float>(view, unit.ConstView(), column.View());
            for (int32_t r = 0; r < n; ++r) {
                derivative(r, c) = column[r];
            }
        }
    }
    const Matrix<float, -1, 1> x0(problem->GetSolution());
    AssemblyParams residualOnly = exact;
    residualOnly.assembleDResidual = false;
    const auto residualAfter = [&](int32_t dof, float step) {
        float* increment = problem->GetIncrement().Data();
        std::fill(increment, increment + n, 0.0f);
        increment[dof] = step;
        problem->UpdateSolution();
        problem->UpdateObjResDRes(residualOnly);
        const Matrix<float, -1, 1> r(problem->GetResidual());
        problem->SetSolution(x0.ConstView(), true);
        return r;
    };
    // The penalty's curvature over the difference's step and single precision leave a few percent
    // of a column's largest entry; a misplaced block of the pair misses by a multiple of that.
    constexpr float kStep = 1e-5f;
    constexpr float kTolerance = 0.03f;
    for (int32_t c = 0; c < n; ++c) {
        const Matrix<float, -1, 1> plus = residualAfter(c, 0.5f * kStep);
        const Matrix<float, -1, 1> minus = residualAfter(c, -0.5f * kStep);
        float scale = 0.0f;
        for (int32_t r = 0; r < n; ++r) {
            scale = std::max(scale, std::fabs(derivative(r, c)));
        }
        for (int32_t r = 0; r < n; ++r) {
            const float difference = (plus[r] - minus[r]) / kStep;
            EXPECT_NEAR(derivative(r, c), difference, kTolerance * scale) << "row " << r << ", column " << c;
        }
    }
}

TEST_F(ArticulatedStepTest, ADivergedStepKeepsThePoseAndStopsTheJoints) {
    UseMethod(IntegrationMethod::BDF2);
    Actor* arm = CreateArm();
    ASSERT_NE(arm, nullptr);
    for (int step = 0; step < 5; ++step) {
        _scene->Step(0.002f);
    }
    Error error;
    std::vector<float> before(7);
    arm->GetArticulatedPose(Span<float>(before.data(), before.size()), error);
    std::vector<float> velocities(7);
    arm->GetArticulatedJointVelocities(Span<float>(velocities.data(), velocities.size()), error);
    EXPECT_GT(std::abs(velocities[1]), 1e-3f);
    // Any residual counts as an explosion: every stage diverges. A scene refuses such a
    // tolerance, so it is written into the stored settings directly.
    const SolverParams normal = _scene->GetSolverParams();
    auto& registry = static_cast<SceneImpl*>(_scene)->GetRegistry();
    registry.ctx().get<CSimulationParams>().nonLinearSolver.absDivTol = 1e-30f;
    _scene->Step(0.002f);
    EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, 3);
    std::vector<float> after(7);
    arm->GetArticulatedPose(Span<float>(after.data(), after.size()), error);
    arm->GetArticulatedJointVelocities(Span<float>(velocities.data(), velocities.size()), error);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(after[i], before[i]) << i;
        EXPECT_EQ(velocities[i], 0.0f) << i;
    }
    // From rest it moves on again.
    _scene->SetSolverParams(normal, error);
    _scene->Step(0.002f);
    arm->GetArticulatedPose(Span<float>(after.data(), after.size()), error);
    float moved = 0.0f;
    for (size_t i = 0; i < 7; ++i) {
        moved = std::max(moved, std::abs(after[i] - before[i]));
    }
    EXPECT_GT(moved, 1e-6f);
    EXPECT_LE(_scene->GetSolverStats().worstConvergenceStatus, 2);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A light finger about z on a hard base, links 2 cm long, gravity off, pressed onto its joints'
// upper limits of 0.5 rad by 1 N m a joint, their limits' stiffness 200 N m/rad (what holds such a
// load 5e-3 rad past): from 0.01 rad inside, and swung onto them at 20 rad/s from 0.3 rad inside,
// the joints go no more than 0.01 rad past and settle there. A Newton step from inside the range
// met no limit and carried them far past (1 N m moves such a joint some 10 rad in one stage): the
// six 5 g links pressed from 0.01 rad inside went 3.0 rad past, and the three 2 g links, their
// steps' residuals thousands of times their start's, stood still, every step Diverged.
TEST_F(ArticulatedStepTest, ALightJointPressedOntoItsLimitFromInsideStopsThere) {
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    Error error;
    const ShapeHandle bone =
        testing::BoxSurfaceShape(_context.get(), {0.0f, -0.005f, -0.005f}, {0.02f, 0.01f, 0.01f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const struct {
        const char* name;
        int joints;
        float mass;
        float inside;
        float speed;
    } cases[] = {{"six 5 g links pressed from 0.01 rad inside", 6, 0.005f, 0.01f, 0.0f},
                 {"three 2 g links pressed from 0.01 rad inside", 3, 0.002f, 0.01f, 0.0f},
                 {"three 2 g links swung from 0.3 rad inside", 3, 0.002f, 0.3f, 20.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ArticulatedJointType> types(size_t(c.joints) + 1, ArticulatedJointType::Revolute);
        types[0] = ArticulatedJointType::Hard;
        ArticulatedActorParams params = testing::JointChain(types, {0.0f, 0.0f, 1.0f}, 0.02f);
        for (size_t i = 0; i < params.links.size(); ++i) {
            params.links[i].shape = bone;
            params.links[i].mass = c.mass;
            params.links[i].colliderType = ColliderType::None;
            if (i > 0) {
                params.joints[i].minLimit = NdArray<float, 3>{-0.5f, -0.5f, -0.5f};
                params.joints[i].maxLimit = NdArray<float, 3>{0.5f, 0.5f, 0.5f};
                params.joints[i].limitStiffness = 200.0f;
            }
        }
        Actor* finger = _scene->CreateArticulatedActor(params, error);
        ASSERT_NE(finger, nullptr) << error.GetMessage();
        const size_t n = size_t(c.joints);
        const std::vector<float> pose(n, 0.5f - c.inside);
        finger->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        const std::vector<float> speeds(n, c.speed);
        finger->SetArticulatedJointVelocities(Span<const float>(speeds.data(), speeds.size()), error);
        std::vector<int> dofs;
        for (int d = 0; d < c.joints; ++d) {
            dofs.push_back(d);
        }
        const std::vector<float> efforts(n, 1.0f);
        finger->SetExternalForcesOnDofs(Span<const int>(dofs.data(), dofs.size()),
                                        Span<const float>(efforts.data(), efforts.size()), error);
        float farthest = 0.0f;
        std::vector<float> now(n);
        for (int step = 0; step < 50; ++step) {
            _scene->Step(0.01);
            finger->GetArticulatedPose(Span<float>(now.data(), now.size()), error);
            for (const float q : now) {
                farthest = std::max(farthest, q - 0.5f);
            }
        }
        EXPECT_LE(farthest, 0.01f);
        for (const float q : now) {
            EXPECT_NEAR(q - 0.5f, 5e-3f, 2e-3f) << "settled where the limit holds the load";
        }
        EXPECT_EQ(_scene->GetSolverStats().worstConvergenceStatus, 1) << "at rest on the limits";
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->DestroyActor(finger->GetHandle());
    }
}

// The robot's assembled reduced gradient against central differences of its assembled energy
// along each joint DOF (poses moved by Lie increments), at a mid-step state: links under gravity
// and inertia, with joint damping, armature and friction (its fall-off wide enough for the
// differences not to straddle its kink at rest).
struct GradientCase {
    const char* name;
    std::vector<ArticulatedJointType> joints;
};

class ArticulatedGradientTest : public ArticulatedStepTest, public ::testing::WithParamInterface<GradientCase> {};

TEST_P(ArticulatedGradientTest, TheGradientIsTheDerivativeOfTheEnergy) {
    UseMethod(IntegrationMethod::BackwardEuler);
    ArticulatedActorParams params;
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
    const std::vector<ArticulatedJointType>& types = GetParam().joints;
    for (size_t i = 0; i < types.size(); ++i) {
        ArticulatedJointParams joint;
        joint.type = types[i];
        joint.axis = i % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.3f, 0.0f, 0.0f};
        }
        joint.friction.viscous = 0.3f;
        joint.friction.coulomb = 0.2f;
        // Smooth across the differences' steps (2e-3 over h = 0.01 s moves a rate by 0.2 rad/s).
        joint.friction.falloffVel = 2.0f;
        joint.inertia = 0.01f;
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        link.parentLink = int32_t(i) - 1;
        link.shape = LinkBox();
        link.colliderType = ColliderType::None;
        params.links.push_back(link);
    }
    Error error;
    Actor* robot = _scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    const int32_t D = robot->GetNumDofs();
    std::vector<float> dofs(static_cast<size_t>(D));
    std::vector<float> rates(static_cast<size_t>(D));
    for (int32_t k = 0; k < D; ++k) {
        dofs[size_t(k)] = 0.3f + 0.1f * float(k % 5);
        rates[size_t(k)] = 0.5f - 0.2f * float(k % 4);
    }
    robot->SetArticulatedPoseFromJoints(Span<const float>(dofs.data(), dofs.size()), error);
    robot->SetArticulatedJointVelocities(Span<const float>(rates.data(), rates.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    _scene->Step(0.01f);
    _scene->Step(0.01f);

    auto& registry = static_cast<SceneImpl*>(_scene)->GetRegistry();
    const entt::entity e = GetEntity(registry, robot->GetHandle(), error);
    std::vector<entt::entity> members = {e};
    for (const entt::entity link : registry.get<CGroupMembers>(e).actors) {
        members.push_back(link);
    }
    const Span<const entt::entity> entities(members.data(), members.size());
    const CDofOffset& offset = registry.get<CDofOffset>(e);
    const auto& current = registry.get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
    std::vector<float> x(size_t(offset.poseOffset + current.Rows()));
    std::copy(current.Data(), current.Data() + current.Rows(), x.begin() + offset.poseOffset);
    std::vector<float> dx(size_t(offset.dofsOffset + D), 0.0f);
    // Moves the pose to x (+) dx and assembles energy and gradient there.
    const auto assemble = [&](bool gradient) {
        articulated::compound::PostNewIncrementPipeline(registry, entities, Span<const float>(x.data(), x.size()),
                                                        Span<const float>(dx.data(), dx.size()));
        articulated::compound::UpdateJacobiansStatePipeline<TimeStep::Current>(registry, Span<const entt::entity>(&e, 1));
        AssemblyParams assembly;
        assembly.assembleObjective = true;
        assembly.assembleResidual = gradient;
        assembly.gradTarget = GradTarget::CurrentState;
        for (size_t i = 1; i < members.size(); ++i) {
            ecs::TryInvokeOnEntity(registry, members[i], rigid::EntityAssemble, assembly);
        }
        articulated::compound::EntityAssemble(assembly, registry, e);
        return registry.get<CActorSnle>(e).objective;
    };
    // Off the step's solution, where the residual is large: every DOF moved by 0.05 - 0.1 rad or m.
    for (int32_t k = 0; k < D; ++k) {
        dx[size_t(offset.dofsOffset + k)] = 0.05f * float(1 + k % 2) * (k % 3 == 0 ? -1.0f : 1.0f);
    }
    assemble(false);
    std::copy(current.Data(), current.Data() + current.Rows(), x.begin() + offset.poseOffset);
    std::fill(dx.begin(), dx.end(), 0.0f);
    assemble(true);
    const auto& reduced = registry.get<CActorSnle>(e).reducedResidual;
    ASSERT_EQ(reduced.Rows(), D);
    const std::vector<float> gradient(reduced.Data(), reduced.Data() + D);
    const float step = 2e-3f;
    float largest = 0.0f;
    for (int32_t k = 0; k < D; ++k) {
        dx[size_t(offset.dofsOffset + k)] = step;
        const double plus = assemble(false);
        dx[size_t(offset.dofsOffset + k)] = -step;
        const double minus = assemble(false);
        dx[size_t(offset.dofsOffset + k)] = 0.0f;
        const double numeric = (plus - minus) / (2.0 * double(step));
        largest = std::max(largest, std::abs(gradient[size_t(k)]));
        EXPECT_NEAR(gradient[size_t(k)], numeric, 1e-3 * std::abs(numeric) + 2e-3) << GetParam().name << " dof " << k;
    }
    // Forces well above the tolerance: the check means something.
    EXPECT_GT(largest, 0.5f);
}

INSTANTIATE_TEST_SUITE_P(
    Robots, ArticulatedGradientTest,
    ::testing::Values(GradientCase{"arm", std::vector<ArticulatedJointType>(7, ArticulatedJointType::Revolute)},
                      GradientCase{"free root", {ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                                 ArticulatedJointType::Prismatic}},
                      GradientCase{"spherical chain", std::vector<ArticulatedJointType>(3, ArticulatedJointType::Spherical)}),
    [](const ::testing::TestParamInfo<GradientCase>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(ArticulatedStepTest, TheInputJacobianIsTheJacobianAtTheControllersTarget) {
    Actor* arm = CreateArm();
    ASSERT_NE(arm, nullptr);
    auto& registry = static_cast<SceneImpl*>(_scene)->GetRegistry();
    Error error;
    const entt::entity e = GetEntity(registry, arm->GetHandle(), error);
    const std::vector<float> target = {0.1f, -0.4f, 0.9f, 0.3f, -0.2f, 0.6f, -0.5f};
    // The Jacobian at the target pose, through the state.
    std::vector<float> start(7);
    arm->GetArticulatedPose(Span<float>(start.data(), start.size()), error);
    articulated::compound::SetArticulatedBodyPose(registry, e, Span<const float>(target.data(), target.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto& J = registry.get<CArticulatedJacobian>(e).value;
    const std::vector<float> expected(J.Data(), J.Data() + size_t(J.Rows()) * size_t(J.Cols()));
    articulated::compound::SetArticulatedBodyPose(registry, e, Span<const float>(start.data(), start.size()), error);
    ASSERT_NE(std::vector<float>(J.Data(), J.Data() + expected.size()), expected);
    for (const bool previous : {false, true}) {
        articulated::compound::SetArticulatedBodyPose(registry, e, Span<const float>(start.data(), start.size()), error);
        auto& pose = previous ? registry.get_or_emplace<CControllerTarget<TimeStep::Previous>>(e)._jointPose
                              : registry.get_or_emplace<CControllerTarget<TimeStep::Current>>(e)._jointPose;
        pose.Resize(7);
        std::copy(target.begin(), target.end(), pose.Data());
        if (previous) {
            articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Previous>(registry,
                                                                                     Span<const entt::entity>(&e, 1));
        } else {
            articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Current>(registry,
                                                                                    Span<const entt::entity>(&e, 1));
        }
        EXPECT_EQ(std::vector<float>(J.Data(), J.Data() + expected.size()), expected) << previous;
    }
    // A target of another length leaves the Jacobian as it is.
    articulated::compound::SetArticulatedBodyPose(registry, e, Span<const float>(start.data(), start.size()), error);
    const std::vector<float> held(J.Data(), J.Data() + expected.size());
    registry.get<CControllerTarget<TimeStep::Current>>(e)._jointPose.Resize(3);
    articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Current>(registry, Span<const entt::entity>(&e, 1));
    EXPECT_EQ(std::vector<float>(J.Data(), J.Data() + expected.size()), held);
}

class ArticulatedArmsTest : public ArticulatedStepTest {
public:
    std::vector<float> RunArms(int32_t workers, int count) {
        MakeScene(workers);
        UseMethod(IntegrationMethod::DIRK33);
        std::vector<Actor*> arms;
        for (int i = 0; i < count; ++i) {
            // In one place: without colliders they never meet, each in its own island.
            arms.push_back(CreateArm());
        }
        for (int step = 0; step < 100; ++step) {
            _scene->Step(0.002f);
        }
        std::vector<float> tips;
        for (size_t i = 0; i < arms.size(); ++i) {
            const NdArray<float, 3> tip = Tip(arms[i]);
            tips.insert(tips.end(), {tip[0], tip[1], tip[2]});
        }
        return tips;
    }
};

TEST_F(ArticulatedArmsTest, ArmsStepTheSameAloneInCrowdsAndOnAnyNumberOfWorkers) {
    const std::vector<float> lone = RunArms(0, 1);
    const std::vector<float> crowd = RunArms(15, 64);
    const std::vector<float> crowdAlone = RunArms(0, 64);
    ASSERT_EQ(crowd.size(), 64u * 3u);
    ASSERT_EQ(crowd.size(), crowdAlone.size());
    EXPECT_EQ(std::memcmp(crowd.data(), crowdAlone.data(), crowd.size() * sizeof(float)), 0);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(std::memcmp(crowd.data() + 3 * i, lone.data(), 3 * sizeof(float)), 0) << "arm " << i;
    }
}

} // namespace
} // namespace tarvo
