#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_joint_space.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using articulated::CTreeSolveTestHooks;
using articulated::compound::ReadRobotStepCounts;
using articulated::compound::RobotStepCounts;

constexpr double kStep = 1.0 / 240.0;

// Makes the scene's robot; null when it could not be made.
using RobotBuilder = std::function<Actor*(Context*, Scene*)>;

Actor* Arm(Context* context, Scene* scene) {
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(context, scene, testing::SevenJointArm(), error);
    return error.IsOK() ? arm : nullptr;
}

// The arm held at its 0.5 rad pose by a pose controller of the given gains, released from 0.3 rad
// so that the controller works.
Actor* ControlledArm(Context* context, Scene* scene, const PoseControllerParams& gains) {
    Actor* arm = Arm(context, scene);
    if (arm == nullptr) {
        return nullptr;
    }
    Error error;
    const std::vector<float> target(7, 0.5f);
    const std::vector<float> start(7, 0.3f);
    arm->SetArticulatedPoseFromJoints(Span<const float>(target.data(), target.size()), error);
    arm->AddPoseController(gains, error);
    arm->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
    arm->SetArticulatedPoseFromJoints(Span<const float>(start.data(), start.size()), error);
    return error.IsOK() ? arm : nullptr;
}

// Held by its joints' tracking (on the joint dofs alone).
Actor* HeldArm(Context* context, Scene* scene) {
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
    return ControlledArm(context, scene, gains);
}

// Held by its links' tracking alone (positions and rotations): the controller's block couples the
// links.
Actor* LinkHeldArm(Context* context, Scene* scene) {
    PoseControllerParams gains;
    gains.linkPosTracking.push_back({1e4f, 1e2f, -1.0f});
    gains.linkRotTracking.push_back({1e2f, 1e0f, -1.0f});
    return ControlledArm(context, scene, gains);
}

// A revolute chain (1 kg links 0.1 m apart, axes z and y in turn), its root welded to the world,
// falling from rest.
Actor* Chain(Context* context, Scene* scene, int links) {
    Error error;
    const ShapeHandle rod = testing::BoxSurfaceShape(context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(links, 0.1f, 0.001f);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::None;
    }
    Actor* chain = scene->CreateArticulatedActor(params, error);
    return error.IsOK() ? chain : nullptr;
}

struct RobotRun {
    std::vector<TransformRT> start;
    std::vector<TransformRT> links;
    RobotStepCounts counts;
};

// Steps a new scene of the robot, on the reference projection or not, and returns its links at
// the end with what the steps counted.
// A scene of the context under gravity, for one robot.
Scene* RobotScene(Context* context) {
    Scene* scene = context->CreateScene("robot");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    return scene;
}

RobotRun StepRobot(Context* context, const RobotBuilder& build, bool reference, int steps) {
    Scene* scene = RobotScene(context);
    Actor* robot = build(context, scene);
    EXPECT_NE(robot, nullptr);
    RobotRun run;
    if (robot == nullptr) {
        context->DestroyScene(scene);
        return run;
    }
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    Error error;
    const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    CTreeSolveTestHooks hooks;
    hooks.referencePath = reference;
    registry.emplace_or_replace<CTreeSolveTestHooks>(entity, hooks);
    run.start.resize(size_t(robot->GetNestedLinkActors(error).size()));
    robot->GetLinkTransforms(Span<TransformRT>(run.start.data(), run.start.size()), error);
    // The first step lays the island out: what it counts is not the steady step's.
    scene->Step(kStep);
    const RobotStepCounts before = ReadRobotStepCounts();
    for (int i = 1; i < steps; ++i) {
        scene->Step(kStep);
    }
    const RobotStepCounts after = ReadRobotStepCounts();
    run.counts = {after.linkBlocksFormed - before.linkBlocksFormed,
                  after.storedJacobianUses - before.storedJacobianUses};
    run.links.resize(size_t(robot->GetNestedLinkActors(error).size()));
    robot->GetLinkTransforms(Span<TransformRT>(run.links.data(), run.links.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    context->DestroyScene(scene);
    return run;
}

// The largest distance between the two runs' link centres, relative to the largest distance of
// a reference centre from the origin.
double RelativeDifference(const RobotRun& run, const RobotRun& reference) {
    double difference = 0.0;
    double scale = 0.0;
    for (size_t i = 0; i < reference.links.size() && i < run.links.size(); ++i) {
        double d2 = 0.0;
        double r2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double a = double(run.links[i].translation[k]);
            const double b = double(reference.links[i].translation[k]);
            d2 += (a - b) * (a - b);
            r2 += b * b;
        }
        difference = std::max(difference, std::sqrt(d2));
        scale = std::max(scale, std::sqrt(r2));
    }
    return scale > 0.0 ? difference / scale : difference;
}

// 1,000 steps of each robot form no link block and read no stored Jacobian, and its trajectory
// is the projection's: over all of them for the held arm, which settles; over the first steps for
// the free arm and the falling chain, whose swinging doubles any difference in the rounding of
// the two sums every few steps (after 100 steps the free arm's runs differ by 5e-5 of its reach,
// as two runs of the projection with float and double sums would).
TEST(JointSpaceStep, RobotsStepWithoutLinkBlocksOrStoredJacobiansAndMatchTheProjection) {
    struct Case {
        std::string name;
        RobotBuilder build;
        int comparedSteps;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, 10},
        {"the arm held by its pose controller", HeldArm, 1000},
        {"the arm held by its links' tracking", LinkHeldArm, 1000},
        {"a chain of 500 links", [](Context* c, Scene* s) { return Chain(c, s, 500); }, 10},
    };
    constexpr int kSteps = 1000;
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        const RobotRun joints = StepRobot(context.get(), c.build, false, kSteps);
        ASSERT_FALSE(joints.links.empty()) << c.name;
        EXPECT_EQ(joints.counts.linkBlocksFormed, 0u) << c.name;
        EXPECT_EQ(joints.counts.storedJacobianUses, 0u) << c.name;
        // The robot moved.
        double moved = 0.0;
        for (size_t i = 0; i < joints.links.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                moved = std::max(
                    moved, std::abs(double(joints.links[i].translation[k]) - double(joints.start[i].translation[k])));
            }
        }
        EXPECT_GT(moved, 1e-3) << c.name;

        const RobotRun reference = StepRobot(context.get(), c.build, true, c.comparedSteps);
        const RobotRun compared =
            c.comparedSteps == kSteps ? joints : StepRobot(context.get(), c.build, false, c.comparedSteps);
        ASSERT_EQ(compared.links.size(), reference.links.size()) << c.name;
        // The reference forms a block per link every assembly and reads its Jacobian.
        EXPECT_GE(reference.counts.linkBlocksFormed, uint64_t(c.comparedSteps - 1) * reference.links.size()) << c.name;
        EXPECT_GT(reference.counts.storedJacobianUses, 0u) << c.name;
        EXPECT_LT(RelativeDifference(compared, reference), 1e-5) << c.name;
    }
}

// An island whose unknowns are one robot of at most 32 dofs takes its Newton directions from the
// robot's own factor of its block in double, not from a factor of the island's: a robot whose
// factor reports a failure takes no step. A larger robot's island (below the size where the island
// iterates) solves its assembled block directly, and steps whatever the robot's factor says.
TEST(JointSpaceStep, ASmallRobotsIslandSolvesWithTheRobotsOwnFactor) {
    struct Case {
        std::string name;
        RobotBuilder build;
        bool robotSolves;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, true},
        {"the arm held by its pose controller", HeldArm, true},
        {"the arm held by its links' tracking", LinkHeldArm, true},
        {"a chain of 40 links", [](Context* c, Scene* s) { return Chain(c, s, 40); }, false},
    };
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = RobotScene(context.get());
        Actor* robot = c.build(context.get(), scene);
        ASSERT_NE(robot, nullptr) << c.name;
        auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        Error error;
        const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const size_t numLinks = robot->GetNestedLinkActors(error).size();
        std::vector<TransformRT> before(numLinks);
        std::vector<TransformRT> after(numLinks);
        const auto moved = [&] {
            float largest = 0.0f;
            for (size_t l = 0; l < numLinks; ++l) {
                for (int k = 0; k < 3; ++k) {
                    largest = std::max(largest, std::abs(after[l].translation[k] - before[l].translation[k]));
                }
            }
            return largest;
        };
        // A few steps of the plain solve: the robot moves and the island's solves succeed.
        for (int i = 0; i < 5; ++i) {
            robot->GetLinkTransforms(Span<TransformRT>(before.data(), before.size()), error);
            scene->Step(kStep);
            robot->GetLinkTransforms(Span<TransformRT>(after.data(), after.size()), error);
            EXPECT_EQ(scene->GetSolverStats().failedLinearSolves, 0) << c.name;
            EXPECT_GT(moved(), 0.0f) << c.name << ", step " << i;
        }
        const auto* prec = dynamic_cast<const articulated::TreeActorPrec*>(
            registry.get<CActorSnle>(entity).reducedPreconditioner.get());
        ASSERT_NE(prec, nullptr) << c.name;
        EXPECT_EQ(prec->GetMode(), c.robotSolves ? articulated::TreeActorPrec::Mode::DenseReference
                                                 : articulated::TreeActorPrec::Mode::Tree)
            << c.name;

        CTreeSolveTestHooks hooks;
        hooks.failFactorisations = true;
        registry.emplace_or_replace<CTreeSolveTestHooks>(entity, hooks);
        for (int i = 0; i < 3; ++i) {
            robot->GetLinkTransforms(Span<TransformRT>(before.data(), before.size()), error);
            scene->Step(kStep);
            robot->GetLinkTransforms(Span<TransformRT>(after.data(), after.size()), error);
            if (c.robotSolves) {
                EXPECT_GE(scene->GetSolverStats().failedLinearSolves, 1) << c.name << ", step " << i;
                EXPECT_EQ(moved(), 0.0f) << c.name << ", step " << i;
            } else {
                EXPECT_EQ(scene->GetSolverStats().failedLinearSolves, 0) << c.name << ", step " << i;
                EXPECT_GT(moved(), 0.0f) << c.name << ", step " << i;
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
}

// A free three-link robot of box links dropped from 5 cm onto a static ground plane.
Actor* RobotAboveTheGround(Context* context, Scene* scene) {
    Error error;
    RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    ArticulatedActorParams params = testing::JointChain(
        {ArticulatedJointType::Free, ArticulatedJointType::Revolute, ArticulatedJointType::Revolute},
        {0.0f, 1.0f, 0.0f}, 0.15f);
    const ShapeHandle box = testing::BoxSurfaceShape(context, {0.0f, -0.02f, -0.02f}, {0.15f, 0.04f, 0.04f}, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
    }
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.07f};
    Actor* robot = scene->CreateArticulatedActor(params, error);
    return error.IsOK() ? robot : nullptr;
}

// A robot whose island has contact work takes the projection for those steps (its links' blocks
// formed, its Jacobian and rows refreshed) and its joint coordinates for the others: the two paths
// in turn land it where the projection alone does.
TEST(JointSpaceStep, ARobotInContactTakesTheProjectionForThoseSteps) {
    testing::ContextPtr context(CreateContext(0));
    constexpr int kSteps = 120;
    const RobotRun reference = StepRobot(context.get(), RobotAboveTheGround, true, kSteps);
    const RobotRun joints = StepRobot(context.get(), RobotAboveTheGround, false, kSteps);
    ASSERT_FALSE(reference.links.empty());
    ASSERT_EQ(joints.links.size(), reference.links.size());
    EXPECT_GT(joints.counts.linkBlocksFormed, 0u) << "the steps in contact";
    EXPECT_LT(joints.counts.linkBlocksFormed, reference.counts.linkBlocksFormed) << "the steps in the air";
    // It fell onto the ground and lies there.
    for (const TransformRT& link : joints.links) {
        EXPECT_LT(link.translation[2], 0.04f);
        EXPECT_GT(link.translation[2], 0.0f);
    }
    EXPECT_LT(RelativeDifference(joints, reference), 1e-5);
}

// A floating tree of every joint kind: a free base, a spherical joint, revolute joints, a branch
// off the base and a sliding joint on it.
Actor* MixedTree(Context* context, Scene* scene) {
    ArticulatedActorParams params = testing::SevenJointArm();
    params.joints[0].type = ArticulatedJointType::Free;
    params.joints[1].type = ArticulatedJointType::Spherical;
    params.links[4].parentLink = 0;
    params.joints[4].parentLinkFromJoint.translation = {0.1f, 0.05f, 0.0f};
    params.joints[5].type = ArticulatedJointType::Prismatic;
    params.joints[5].axis = {1.0f, 0.0f, 0.0f};
    Error error;
    Actor* robot = testing::CreateRobotOutOfContact(context, scene, params, error);
    return error.IsOK() ? robot : nullptr;
}

struct Assembled {
    double energy = 0.0;
    std::vector<float> residual;
    std::vector<float> block;
};

Assembled Read(const CActorSnle& snle) {
    Assembled a;
    a.energy = snle.objective;
    a.residual.assign(snle.reducedResidual.Data(), snle.reducedResidual.Data() + snle.reducedResidual.Rows());
    const auto& block = std::get<Matrix<float, -1, -1>>(snle.reducedDResidual);
    a.block.assign(block.Data(), block.Data() + size_t(block.Rows()) * size_t(block.Cols()));
    return a;
}

double LargestDifference(const std::vector<float>& a, const std::vector<float>& b, double& scale) {
    double difference = 0.0;
    scale = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        difference = std::max(difference, std::abs(double(a[i]) - double(b[i])));
        scale = std::max(scale, std::abs(double(b[i])));
    }
    return difference;
}

// The passes keep a robot's joint columns while its pose holds: a robot moved between two
// assemblies of one record (its joints, or its root) is assembled at its new pose, bit for bit as a
// record bound there assembles it.
TEST(JointSpaceStep, ARobotMovedBetweenAssembliesIsAssembledAtItsNewPose) {
    struct Case {
        std::string name;
        RobotBuilder build;
        bool moveRoot;
    };
    const Case cases[] = {
        {"the arm, its joints moved", Arm, false},
        {"the arm, its root moved", Arm, true},
        {"a tree of every joint kind, its joints moved", MixedTree, false},
    };
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = RobotScene(context.get());
        Actor* robot = c.build(context.get(), scene);
        ASSERT_NE(robot, nullptr) << c.name;
        for (int i = 0; i < 5; ++i) {
            scene->Step(kStep);
        }
        Error error;
        auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
        AssemblyParams params;
        params.assembleObjective = true;
        params.assembleResidual = true;
        params.assembleDResidual = true;
        auto& snle = registry.get<CActorSnle>(entity);
        articulated::compound::JointSpaceRobot kept;
        ASSERT_TRUE(articulated::compound::BindJointSpaceRobot(registry, entity, false, kept)) << c.name;
        articulated::compound::AssembleInJointSpace(params, registry, kept, false);
        const Assembled before = Read(snle);

        if (c.moveRoot) {
            TransformRT root = robot->GetRootTransform();
            root.translation[1] += 0.1f;
            root.rotation = Quaternion{0.0f, 0.0f, std::sin(0.1f), std::cos(0.1f)};
            robot->SetRootTransform(root, error);
        } else {
            std::vector<float> pose(size_t(robot->GetNumDofs()));
            robot->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
            for (float& q : pose) {
                q += 0.05f;
            }
            robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        articulated::compound::AssembleInJointSpace(params, registry, kept, false);
        const Assembled moved = Read(snle);
        articulated::compound::JointSpaceRobot fresh;
        ASSERT_TRUE(articulated::compound::BindJointSpaceRobot(registry, entity, false, fresh)) << c.name;
        articulated::compound::AssembleInJointSpace(params, registry, fresh, false);
        const Assembled expected = Read(snle);

        EXPECT_NE(moved.residual, before.residual) << c.name << ": the move changes the system";
        EXPECT_EQ(moved.energy, expected.energy) << c.name;
        EXPECT_EQ(moved.residual, expected.residual) << c.name;
        EXPECT_EQ(moved.block, expected.block) << c.name;
    }
}

// One assembly of a moving robot's state by the passes over its tree and by the projection of
// its links' blocks through its Jacobian: the same energy, residual and block.
TEST(JointSpaceStep, TheTreePassesAssembleTheSystemTheProjectionDoes) {
    struct Case {
        std::string name;
        RobotBuilder build;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm},
        {"the arm held by its pose controller", HeldArm},
        {"a tree of every joint kind", MixedTree},
        {"a chain of 80 links (its block completed when read)", [](Context* c, Scene* s) { return Chain(c, s, 80); }},
    };
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = RobotScene(context.get());
        Actor* robot = c.build(context.get(), scene);
        ASSERT_NE(robot, nullptr) << c.name;
        for (int i = 0; i < 30; ++i) {
            scene->Step(kStep);
        }
        // Off the stage's solution, so that the residual is of the size of its terms.
        Error error;
        std::vector<float> pose(size_t(robot->GetNumDofs()));
        robot->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        for (float& q : pose) {
            q += 0.02f;
        }
        robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        articulated::compound::JointSpaceRobot record;
        ASSERT_TRUE(articulated::compound::BindJointSpaceRobot(registry, entity, false, record)) << c.name;
        AssemblyParams params;
        params.assembleObjective = true;
        params.assembleResidual = true;
        params.assembleDResidual = true;
        auto& snle = registry.get<CActorSnle>(entity);
        const RobotStepCounts before = ReadRobotStepCounts();
        articulated::compound::AssembleInJointSpace(params, registry, record, false);
        const RobotStepCounts after = ReadRobotStepCounts();
        EXPECT_EQ(after.linkBlocksFormed, before.linkBlocksFormed) << c.name;
        EXPECT_EQ(after.storedJacobianUses, before.storedJacobianUses) << c.name;
        if (auto* prec = dynamic_cast<articulated::TreeActorPrec*>(snle.reducedPreconditioner.get())) {
            prec->CompleteBlock();
        }
        const Assembled passes = Read(snle);
        // The projection: the links' blocks formed and the Jacobian at the same pose.
        articulated::compound::AssembleInJointSpace(params, registry, record, true);
        if (auto* prec = dynamic_cast<articulated::TreeActorPrec*>(snle.reducedPreconditioner.get())) {
            prec->CompleteBlock();
        }
        const Assembled projection = Read(snle);
        EXPECT_GT(ReadRobotStepCounts().linkBlocksFormed, after.linkBlocksFormed) << c.name;

        EXPECT_NEAR(passes.energy, projection.energy, 1e-9 * std::max(1.0, std::abs(projection.energy))) << c.name;
        ASSERT_EQ(passes.residual.size(), projection.residual.size()) << c.name;
        ASSERT_EQ(passes.block.size(), projection.block.size()) << c.name;
        double scale = 0.0;
        const double residual = LargestDifference(passes.residual, projection.residual, scale);
        EXPECT_GT(scale, 0.0) << c.name;
        EXPECT_LE(residual, 1e-5 * scale) << c.name;
        const double block = LargestDifference(passes.block, projection.block, scale);
        EXPECT_GT(scale, 0.0) << c.name;
        EXPECT_LE(block, 1e-5 * scale) << c.name;
    }
}

} // namespace
} // namespace tarvo
