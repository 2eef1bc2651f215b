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
    // The links after the compared steps and after all of them.
    std::vector<TransformRT> compared;
    std::vector<TransformRT> links;
    // The robot's energy at the start and after each step.
    double startEnergy = 0.0;
    std::vector<double> energies;
    RobotStepCounts counts;
};

// A scene of the context under gravity, for one robot.
Scene* RobotScene(Context* context) {
    Scene* scene = context->CreateScene("robot");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    return scene;
}

// The robot built in a new scene of the context, on the reference projection or not; null (and
// a failure) when it could not be made.
Actor* RobotOnPath(Context* context, Scene* scene, const RobotBuilder& build, bool reference) {
    Actor* robot = build(context, scene);
    EXPECT_NE(robot, nullptr);
    if (robot == nullptr) {
        return nullptr;
    }
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    Error error;
    const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    CTreeSolveTestHooks hooks;
    hooks.referencePath = reference;
    registry.emplace_or_replace<CTreeSolveTestHooks>(entity, hooks);
    return robot;
}

std::vector<TransformRT> LinksOf(Actor* robot) {
    Error error;
    std::vector<TransformRT> links(size_t(robot->GetNestedLinkActors(error).size()));
    robot->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return links;
}

// Steps a new scene of the robot, on the reference projection or not, and returns its links
// after `compared` steps and at the end, what the steps counted and, for a run past its compared
// steps, its energies.
RobotRun StepRobot(Context* context, const RobotBuilder& build, bool reference, int steps, int compared) {
    Scene* scene = RobotScene(context);
    Actor* robot = RobotOnPath(context, scene, build, reference);
    RobotRun run;
    if (robot == nullptr) {
        context->DestroyScene(scene);
        return run;
    }
    run.start = LinksOf(robot);
    const bool withEnergy = compared < steps;
    run.startEnergy = withEnergy ? testing::RobotEnergy(scene, robot) : 0.0;
    RobotStepCounts before;
    for (int i = 1; i <= steps; ++i) {
        scene->Step(kStep);
        // The first step lays the island out: what it counts is not the steady step's.
        if (i == 1) {
            before = ReadRobotStepCounts();
        }
        if (i == compared) {
            run.compared = LinksOf(robot);
        }
        if (withEnergy) {
            run.energies.push_back(testing::RobotEnergy(scene, robot));
        }
    }
    const RobotStepCounts after = ReadRobotStepCounts();
    run.counts = {after.linkBlocksFormed - before.linkBlocksFormed,
                  after.storedJacobianUses - before.storedJacobianUses};
    run.links = LinksOf(robot);
    context->DestroyScene(scene);
    return run;
}

// The largest distance between two sets of link centres, relative to the largest distance of a
// reference centre from the origin.
double RelativeDifference(const std::vector<TransformRT>& links, const std::vector<TransformRT>& reference) {
    double difference = 0.0;
    double scale = 0.0;
    for (size_t i = 0; i < reference.size() && i < links.size(); ++i) {
        double d2 = 0.0;
        double r2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double a = double(links[i].translation[k]);
            const double b = double(reference[i].translation[k]);
            d2 += (a - b) * (a - b);
            r2 += b * b;
        }
        difference = std::max(difference, std::sqrt(d2));
        scale = std::max(scale, std::sqrt(r2));
    }
    return scale > 0.0 ? difference / scale : difference;
}

double RelativeDifference(const RobotRun& run, const RobotRun& reference) {
    return RelativeDifference(run.links, reference.links);
}

// The robot stepped in its joint coordinates and, from every state it passes through, once on
// the projection (in a second scene of the context, the first's state restored into it, each
// scene on its own island's solver): the largest relative difference of the two steps' links.
double LargestOneStepDifference(Context* context, const RobotBuilder& build, int steps) {
    Scene* jointScene = RobotScene(context);
    Scene* referenceScene = RobotScene(context);
    Actor* joints = RobotOnPath(context, jointScene, build, false);
    Actor* reference = RobotOnPath(context, referenceScene, build, true);
    double largest = 0.0;
    if (joints != nullptr && reference != nullptr) {
        DynamicArray<uint8_t> state;
        for (int i = 0; i < steps; ++i) {
            Error error;
            state.clear();
            jointScene->CaptureStateToBytes(state, error);
            referenceScene->RestoreStateFromBytes(Span<const uint8_t>(state.data(), state.size()), error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            if (!error.IsOK()) {
                break;
            }
            jointScene->Step(kStep);
            referenceScene->Step(kStep);
            largest = std::max(largest, RelativeDifference(LinksOf(joints), LinksOf(reference)));
        }
    }
    context->DestroyScene(referenceScene);
    context->DestroyScene(jointScene);
    return largest;
}

// 1,000 steps of each robot form no link block and read no stored Jacobian, and its trajectory
// is the projection's: over all of them for the held arms, which settle, and for the falling
// chain, whose two paths fold the same residual and solve it by the same recursion. The free
// arm's island solves the projection's block in single precision and its joint-coordinate block
// in double, and its swing doubles any difference every few steps: two runs of either path from
// poses 1.2e-7 rad apart (a float's rounding of 1 rad) differ by over 1e-5 of its reach within
// 100 steps and by 5e-5 to 5e-4 after 1,000, as the two paths do (5e-4). So its trajectories are
// compared over their first steps; over the 1,000, one step of each path from every state (the
// same step) and the energy the swing keeps (within 1 % of what it loses).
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
        {"a chain of 500 links", [](Context* c, Scene* s) { return Chain(c, s, 500); }, 1000},
    };
    constexpr int kSteps = 1000;
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        const RobotRun joints = StepRobot(context.get(), c.build, false, kSteps, c.comparedSteps);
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

        const RobotRun reference = StepRobot(context.get(), c.build, true, kSteps, c.comparedSteps);
        ASSERT_EQ(joints.compared.size(), reference.compared.size()) << c.name;
        // The reference forms a block per link every assembly and reads its Jacobian.
        EXPECT_GE(reference.counts.linkBlocksFormed, uint64_t(kSteps - 1) * reference.links.size()) << c.name;
        EXPECT_GT(reference.counts.storedJacobianUses, 0u) << c.name;
        EXPECT_LT(RelativeDifference(joints.compared, reference.compared), 1e-5) << c.name;
        if (c.comparedSteps == kSteps) {
            continue;
        }
        EXPECT_LT(LargestOneStepDifference(context.get(), c.build, kSteps), 1e-5) << c.name;
        // Backward Euler takes energy out of the swing and never puts it in; both paths take
        // the same out.
        ASSERT_EQ(joints.energies.size(), size_t(kSteps)) << c.name;
        ASSERT_EQ(reference.energies.size(), size_t(kSteps)) << c.name;
        const double lost = reference.startEnergy - reference.energies.back();
        EXPECT_GT(lost, 0.0) << c.name;
        double highest = joints.energies.front();
        double apart = 0.0;
        for (size_t i = 0; i < joints.energies.size(); ++i) {
            highest = std::max(highest, joints.energies[i]);
            apart = std::max(apart, std::abs(joints.energies[i] - reference.energies[i]));
        }
        EXPECT_LE(highest, joints.startEnergy) << c.name;
        EXPECT_LT(apart, 0.01 * lost) << c.name;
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
    const RobotRun reference = StepRobot(context.get(), RobotAboveTheGround, true, kSteps, kSteps);
    const RobotRun joints = StepRobot(context.get(), RobotAboveTheGround, false, kSteps, kSteps);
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

// One assembly of a moving robot's state by the passes over its tree and by the projection of
// its links' blocks through its Jacobian: the same energy, residual and block, the residual
// J^T r of the links' residuals through the Jacobian.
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
        // Both residuals fold the links' forces over the tree: that is J^T r through the Jacobian.
        const articulated::JacobianMatrix& J = articulated::compound::CurrentJacobian(registry, entity);
        ASSERT_EQ(size_t(J.Cols()), projection.residual.size()) << c.name;
        ASSERT_GE(snle.fullResidual.Rows(), J.Rows()) << c.name;
        std::vector<float> throughJacobian(size_t(J.Cols()), 0.0f);
        for (int32_t col = 0; col < J.Cols(); ++col) {
            double sum = 0.0;
            for (int32_t row = 0; row < J.Rows(); ++row) {
                sum += double(J.Data()[int64_t(row) * J.Cols() + col]) * double(snle.fullResidual[row]);
            }
            throughJacobian[size_t(col)] = float(sum);
        }

        EXPECT_NEAR(passes.energy, projection.energy, 1e-9 * std::max(1.0, std::abs(projection.energy))) << c.name;
        ASSERT_EQ(passes.residual.size(), projection.residual.size()) << c.name;
        ASSERT_EQ(passes.block.size(), projection.block.size()) << c.name;
        double scale = 0.0;
        const double residual = LargestDifference(passes.residual, projection.residual, scale);
        EXPECT_GT(scale, 0.0) << c.name;
        EXPECT_LE(residual, 1e-5 * scale) << c.name;
        const double folded = LargestDifference(projection.residual, throughJacobian, scale);
        EXPECT_GT(scale, 0.0) << c.name;
        EXPECT_LE(folded, 1e-5 * scale) << c.name;
        const double block = LargestDifference(passes.block, projection.block, scale);
        EXPECT_GT(scale, 0.0) << c.name;
        EXPECT_LE(block, 1e-5 * scale) << c.name;
    }
}

} // namespace
} // namespace tarvo
