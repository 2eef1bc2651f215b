#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"

#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_joint_space.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "articulated/tarvo_articulated_stages.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "scene/tarvo_context_impl.h"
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

// The arm with its fourth link heavier by one unit in the last place of its 1 kg.
Actor* ArmAnUlpHeavier(Context* context, Scene* scene) {
    ArticulatedActorParams params = testing::SevenJointArm();
    params.links[3].mass = std::nextafter(1.0f, 2.0f);
    Error error;
    Actor* arm = testing::CreateRobotOutOfContact(context, scene, params, error);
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
// falling from rest; `heavier` names a link heavier by one unit in the last place of its 1 kg.
Actor* Chain(Context* context, Scene* scene, int links, int heavier = -1) {
    Error error;
    const ShapeHandle rod = testing::BoxSurfaceShape(context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(links, 0.1f, 0.001f);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::None;
    }
    if (heavier >= 0 && heavier < links) {
        params.links[size_t(heavier)].mass = std::nextafter(1.0f, 2.0f);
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
// steps, with `withEnergy`, its energies. Without `compared` the links are compared at the end.
RobotRun StepRobot(Context* context, const RobotBuilder& build, bool reference, int steps, int compared = -1,
                   bool withEnergy = false) {
    if (compared < 0) {
        compared = steps;
    }
    Scene* scene = RobotScene(context);
    Actor* robot = RobotOnPath(context, scene, build, reference);
    RobotRun run;
    if (robot == nullptr) {
        context->DestroyScene(scene);
        return run;
    }
    run.start = LinksOf(robot);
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
// is the projection's: over all of them for the held arms, which settle. The free arm's island
// solves the projection's block in single precision and its joint-coordinate block in double,
// and its swing doubles any difference every few steps: two runs of either path from poses
// 1.2e-7 rad apart (a float's rounding of 1 rad) differ by over 1e-5 of its reach within 100
// steps and by 5e-5 to 5e-4 after 1,000, as the two paths do (5e-4). So its trajectories are
// compared over their first steps; over the 1,000, one step of each path from every state (the
// same step) and the energy the swing keeps (within 1 % of what it loses). The falling chain's
// joint coordinates take its links' poses in double where the projection reads their float
// states (50 m long, rounded to 4e-6 m): compared over its first steps, its energy kept by the
// long-chain tests.
TEST(JointSpaceStep, RobotsStepWithoutLinkBlocksOrStoredJacobiansAndMatchTheProjection) {
    struct Case {
        std::string name;
        RobotBuilder build;
        int comparedSteps;
        // Whether each step from the same state and the energy are compared over all the steps.
        bool stepsAndEnergy;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, 10, true},
        {"the arm held by its pose controller", HeldArm, 1000, false},
        {"the arm held by its links' tracking", LinkHeldArm, 1000, false},
        {"a chain of 500 links", [](Context* c, Scene* s) { return Chain(c, s, 500); }, 10, false},
    };
    constexpr int kSteps = 1000;
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        const RobotRun joints = StepRobot(context.get(), c.build, false, kSteps, c.comparedSteps, c.stepsAndEnergy);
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

        const RobotRun reference = StepRobot(context.get(), c.build, true, kSteps, c.comparedSteps, c.stepsAndEnergy);
        ASSERT_EQ(joints.compared.size(), reference.compared.size()) << c.name;
        // The reference forms a block per link every assembly and reads its Jacobian.
        EXPECT_GE(reference.counts.linkBlocksFormed, uint64_t(kSteps - 1) * reference.links.size()) << c.name;
        EXPECT_GT(reference.counts.storedJacobianUses, 0u) << c.name;
        EXPECT_LT(RelativeDifference(joints.compared, reference.compared), 1e-5) << c.name;
        if (!c.stepsAndEnergy) {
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

// Past the first steps a freely swinging robot's trajectory in joint coordinates leaves the
// projection's no farther than the projection's own leaves it when one link is made heavier by
// one unit in the last place: the two paths differ by rounding, which the swing amplifies.
TEST(JointSpaceStep, AFreeSwingLeavesTheProjectionAsARoundingChangeDoes) {
    struct Case {
        std::string name;
        RobotBuilder build;
        RobotBuilder anUlpHeavier;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, ArmAnUlpHeavier},
        {"a chain of 500 links", [](Context* c, Scene* s) { return Chain(c, s, 500); },
         [](Context* c, Scene* s) { return Chain(c, s, 500, 250); }},
    };
    constexpr int kSteps = 100;
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        const RobotRun reference = StepRobot(context.get(), c.build, true, kSteps);
        const RobotRun rounded = StepRobot(context.get(), c.anUlpHeavier, true, kSteps);
        const RobotRun joints = StepRobot(context.get(), c.build, false, kSteps);
        const double roundingDrift = RelativeDifference(rounded, reference);
        // The swing amplifies rounding: one unit in the last place has grown by orders of magnitude.
        EXPECT_GT(roundingDrift, 1e-6) << c.name;
        EXPECT_LT(RelativeDifference(joints, reference), 10.0 * roundingDrift) << c.name;
    }
}

// A chain of `links` whose pose controller of these gains targets 0.1 rad a joint; started there
// when `startAtTarget`.
Actor* ControlledChain(Context* context, Scene* scene, int links, const PoseControllerParams& gains,
                       bool startAtTarget) {
    Actor* chain = Chain(context, scene, links);
    if (chain == nullptr) {
        return nullptr;
    }
    Error error;
    const std::vector<float> target(size_t(chain->GetNumDofs()), 0.1f);
    if (startAtTarget) {
        chain->SetArticulatedPoseFromJoints(Span<const float>(target.data(), target.size()), error);
    }
    chain->AddPoseController(gains, error);
    chain->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
    return error.IsOK() ? chain : nullptr;
}

// A 40-link chain held by its joints' tracking: past 32 dofs, its own constraints couple the block
// that the recursion would solve.
Actor* HeldChain(Context* context, Scene* scene) {
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e2f, 1e0f, -1.0f});
    return ControlledChain(context, scene, 40, gains, false);
}

// An 80-link chain held at 0.1 rad a joint by its links' tracking (positions and rotations) and
// its joints': past 50 dofs the link tracking joins each link's own block.
Actor* LinkHeldChain(Context* context, Scene* scene) {
    PoseControllerParams gains;
    gains.linkPosTracking.push_back({1e4f, 1e2f, -1.0f});
    gains.linkRotTracking.push_back({1e2f, 1e0f, -1.0f});
    gains.jointTracking.push_back({1e2f, 1e0f, -1.0f});
    return ControlledChain(context, scene, 80, gains, true);
}

// An island whose unknowns are one robot of at most 50 dofs takes its Newton directions from the
// robot's own solve of its block in double (a dense factor up to 32 dofs, the recursion over its
// tree above), not from a factor of the island's: a robot whose solve reports a failure takes no
// step. A robot past 32 dofs whose own constraints couple its block has its island (below the size
// where the island iterates) solve the assembled block directly, and steps whatever the robot's
// factor says.
TEST(JointSpaceStep, ASmallRobotsIslandSolvesWithTheRobotsOwnFactor) {
    using Mode = articulated::TreeActorPrec::Mode;
    struct Case {
        std::string name;
        RobotBuilder build;
        bool robotSolves;
        Mode mode;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, true, Mode::DenseReference},
        {"the arm held by its pose controller", HeldArm, true, Mode::DenseReference},
        {"the arm held by its links' tracking", LinkHeldArm, true, Mode::DenseReference},
        {"a chain of 40 links", [](Context* c, Scene* s) { return Chain(c, s, 40); }, true, Mode::Tree},
        {"a chain of 40 links held by its pose controller", HeldChain, false, Mode::Inverse},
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
        // (A robot whose island solves directly never has its own solve read.)
        EXPECT_EQ(prec->GetMode(), c.mode) << c.name;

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

// A static ground plane at z = 0.
void AddGround(Context* context, Scene* scene) {
    Error error;
    RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A box link of the given length along x (4 cm square), colliding as a box.
ShapeHandle LinkBox(Context* context, float length) {
    Error error;
    const ShapeHandle box = testing::BoxSurfaceShape(context, {0.0f, -0.02f, -0.02f}, {length, 0.04f, 0.04f}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return box;
}

// The robot of `params` with every link a LinkBox of the given length, its root at the height,
// over the ground.
Actor* BoxRobotOverTheGround(Context* context, Scene* scene, ArticulatedActorParams params, float linkLength,
                             float rootHeight) {
    AddGround(context, scene);
    const ShapeHandle box = LinkBox(context, linkLength);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
    }
    params.worldFromRoot.translation = {0.0f, 0.0f, rootHeight};
    Error error;
    Actor* robot = scene->CreateArticulatedActor(params, error);
    return error.IsOK() ? robot : nullptr;
}

// A free three-link robot of box links dropped from 5 cm onto a static ground plane.
Actor* RobotAboveTheGround(Context* context, Scene* scene) {
    return BoxRobotOverTheGround(context, scene,
                                 testing::JointChain({ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                                      ArticulatedJointType::Revolute},
                                                     {0.0f, 1.0f, 0.0f}, 0.15f),
                                 0.15f, 0.07f);
}

// The seven-joint arm of box links with its base 5 mm above where its links lie on the ground:
// it drops onto the ground and lies along it.
Actor* ArmOnTheGround(Context* context, Scene* scene) {
    return BoxRobotOverTheGround(context, scene, testing::SevenJointArm(), 0.3f, 0.025f);
}

// The seven-joint arm of box links, its base 12 cm above the ground, falling onto a 2 kg box
// (20 x 20 x 10 cm) that stands on the ground under its third and fourth links: the arm pushes
// the box into the ground and comes to rest on it.
Actor* ArmOnABox(Context* context, Scene* scene) {
    Error error;
    RigidActorParams box;
    box.shape = testing::BoxSurfaceShape(context, {-0.1f, -0.1f, 0.0f}, {0.2f, 0.2f, 0.1f}, error);
    box.mass = 2.0f;
    box.worldFromLocal.translation = {0.9f, 0.0f, 0.0f};
    scene->CreateRigidActor(box, error);
    return error.IsOK() ? BoxRobotOverTheGround(context, scene, testing::SevenJointArm(), 0.3f, 0.125f) : nullptr;
}

// The free three-link robot dropped from 1 cm onto the middle of the arm lying on the ground:
// each robot's links touch the other's.
Actor* RobotOnTheArm(Context* context, Scene* scene) {
    if (ArmOnTheGround(context, scene) == nullptr) {
        return nullptr;
    }
    ArticulatedActorParams params = testing::JointChain(
        {ArticulatedJointType::Free, ArticulatedJointType::Revolute, ArticulatedJointType::Revolute},
        {0.0f, 1.0f, 0.0f}, 0.15f);
    const ShapeHandle box = LinkBox(context, 0.15f);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
    }
    params.worldFromRoot.translation = {0.8f, 0.0f, 0.07f};
    Error error;
    Actor* robot = scene->CreateArticulatedActor(params, error);
    return error.IsOK() ? robot : nullptr;
}

// A revolute chain of 4 cm square box links 0.1 m long, its root welded 5 mm above where its
// links lie on the ground: it drops onto the ground and lies along it.
Actor* ChainOnTheGround(Context* context, Scene* scene, int links) {
    return BoxRobotOverTheGround(context, scene, testing::AlternatingRevoluteChain(links, 0.1f, 0.001f), 0.1f, 0.025f);
}

// Holds a revolute robot's joints after the first within `limit` by stiff, damped limits and
// starts it with its joints about y (which gravity turns down) on their upper limits: it comes to
// rest on them.
Actor* OnItsLimits(Context* context, Scene* scene, ArticulatedActorParams params, float limit) {
    std::vector<float> pose;
    for (size_t i = 0; i < params.joints.size(); ++i) {
        ArticulatedJointParams& joint = params.joints[i];
        if (joint.type != ArticulatedJointType::Revolute) {
            continue;
        }
        pose.push_back(joint.axis[1] == 1.0f ? limit : 0.0f);
        if (i > 0) {
            joint.minLimit = NdArray<float, 3>{-limit, -limit, -limit};
            joint.maxLimit = NdArray<float, 3>{limit, limit, limit};
            joint.limitStiffness = 1e5f;
            joint.limitDamping = 1e4f;
        }
    }
    Error error;
    Actor* robot = testing::CreateRobotOutOfContact(context, scene, params, error);
    if (robot == nullptr || size_t(robot->GetNumDofs()) != pose.size()) {
        return nullptr;
    }
    robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    return error.IsOK() ? robot : nullptr;
}

// A chain of 40 links about y alone, curled down on its limits of 0.03 rad (1.2 rad in all).
Actor* ChainOnItsLimits(Context* context, Scene* scene) {
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(40, 0.1f, 0.001f);
    for (ArticulatedJointParams& joint : params.joints) {
        joint.axis = {0.0f, 1.0f, 0.0f};
    }
    return OnItsLimits(context, scene, params, 0.03f);
}

// The largest distance a link centre moved between two runs.
double LargestMove(const RobotRun& from, const RobotRun& to) {
    double largest = 0.0;
    for (size_t i = 0; i < from.links.size() && i < to.links.size(); ++i) {
        double d2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double d = double(to.links[i].translation[k]) - double(from.links[i].translation[k]);
            d2 += d * d;
        }
        largest = std::max(largest, std::sqrt(d2));
    }
    return largest;
}

// A robot whose links touch the ground, a free box, another robot or its joints' limits steps in
// its joint coordinates at every step: after the first (which lays the island out) no link block
// is formed and no stored Jacobian read, and its links land where the projection's do. Those that
// come to rest lie on what holds them and stay there.
TEST(JointSpaceStep, ARobotInContactStepsInItsJointCoordinates) {
    struct Case {
        std::string name;
        RobotBuilder build;
        int steps;
        // The lowest and highest a link's axis may end (the ground under a 4 cm link holds it
        // 2 cm up, a welded root stays where it is); whether the robot has come to rest.
        float lowest;
        float highest;
        bool rests;
    };
    const Case cases[] = {
        {"a free three-link robot dropped on the ground", RobotAboveTheGround, 240, 0.015f, 0.0255f, true},
        {"the seven-joint arm lying on the ground", ArmOnTheGround, 240, 0.015f, 0.0255f, true},
        {"the seven-joint arm falling onto a free box", ArmOnABox, 240, 0.015f, 0.13f, false},
        {"a free robot dropped onto the arm lying on the ground", RobotOnTheArm, 240, 0.05f, 0.07f, true},
        {"a chain of 80 links lying on the ground", [](Context* c, Scene* s) { return ChainOnTheGround(c, s, 80); },
         120, 0.015f, 0.0255f, true},
        {"the arm resting on its joints' limits",
         [](Context* c, Scene* s) { return OnItsLimits(c, s, testing::SevenJointArm(), 0.1f); }, 240, 0.0f, 1.001f,
         true},
        {"a chain of 40 links sinking onto its joints' limits", ChainOnItsLimits, 240, -2.0f, 1.001f, false},
    };
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        const RobotRun reference = StepRobot(context.get(), c.build, true, c.steps);
        const RobotRun joints = StepRobot(context.get(), c.build, false, c.steps);
        ASSERT_FALSE(reference.links.empty()) << c.name;
        ASSERT_EQ(joints.links.size(), reference.links.size()) << c.name;
        EXPECT_EQ(joints.counts.linkBlocksFormed, 0u) << c.name;
        EXPECT_EQ(joints.counts.storedJacobianUses, 0u) << c.name;
        EXPECT_GT(reference.counts.linkBlocksFormed, 0u) << c.name;
        EXPECT_GT(reference.counts.storedJacobianUses, 0u) << c.name;
        EXPECT_LT(RelativeDifference(joints, reference), 1e-5) << c.name;
        RobotRun started;
        started.links = joints.start;
        // The arm settling on its limits moves least: each joint sinks past its limit by its load
        // over the limit's stiffness and the band's half-width (kJointRangeBandHalfWidth), 0.7 mm
        // at its hand.
        EXPECT_GT(LargestMove(joints, started), 5e-4) << c.name << ": the robot moved";
        for (const TransformRT& link : joints.links) {
            EXPECT_GT(link.translation[2], c.lowest) << c.name;
            EXPECT_LT(link.translation[2], c.highest) << c.name;
        }
        if (c.rests) {
            const RobotRun later = StepRobot(context.get(), c.build, false, c.steps + 120);
            EXPECT_LT(LargestMove(joints, later), 1e-4) << c.name << ": at rest";
        }
    }
}

// A free robot of `links` 0.1 m cube links of `mass` each, side by side along x and joined about
// y, resting on the ground at x0 (friction coefficient 0.5) for 50 steps of 0.01 s; then either its
// base pushed along x at 1.4 mu g times the robot's mass for 1 s, or the robot set sliding at
// 2 m/s for 1.5 s. `tight` solves every stage until the iterations stop changing it. What its base
// link did, on the reference projection or not.
struct SlideMotion {
    float speed = 0.0f;      // along x at the end
    float travel = 0.0f;     // along x over the measured motion
    float travelBack = 0.0f; // from the farthest x reached back to the end
    float restSpeed = 0.0f;  // the largest speed over the last 0.5 s
    RobotStepCounts counts;
};
constexpr float kSlideMu = 0.5f;
constexpr float kGravity = 9.81f;

SlideMotion RobotSlide(int links, float mass, float x0, bool pushed, bool tight, bool reference) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "robot slide");
    if (tight) {
        testing::SolveStagesTightly(scene);
    }
    Error error;
    constexpr float kCube = 0.1f;
    const ShapeHandle cube = testing::BoxSurfaceShape(context.get(), {0.0f, -0.05f, -0.05f}, {kCube, kCube, kCube}, error);
    std::vector<ArticulatedJointType> joints(size_t(links), ArticulatedJointType::Revolute);
    joints[0] = ArticulatedJointType::Free;
    ArticulatedActorParams params = testing::JointChain(joints, {0.0f, 1.0f, 0.0f}, kCube);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = cube;
        link.mass = mass;
        link.colliderType = ColliderType::Box;
        link.contact.coulombFrictionCoefficient = kSlideMu;
    }
    params.worldFromRoot.translation = {x0, 0.0f, 0.05f};
    Actor* robot = scene->CreateArticulatedActor(params, error);
    SlideMotion out;
    EXPECT_NE(robot, nullptr) << error.GetMessage();
    if (robot == nullptr) {
        return out;
    }
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    CTreeSolveTestHooks hooks;
    hooks.referencePath = reference;
    registry.emplace_or_replace<CTreeSolveTestHooks>(GetEntity(registry, robot->GetHandle(), error), hooks);
    Actor* base = scene->GetActor(robot->GetNestedLinkActors(error)[0]);
    constexpr double kSlideStep = 0.01;
    for (int s = 0; s < 50; ++s) {
        scene->Step(kSlideStep);
    }
    const RobotStepCounts before = ReadRobotStepCounts();
    const float start = base->GetCenterOfMassTransform(error).translation[0];
    int steps = 100;
    if (pushed) {
        const int dofs[] = {0};
        const float forces[] = {1.4f * kSlideMu * float(links) * mass * kGravity};
        base->SetExternalForcesOnDofs(dofs, forces, error);
    } else {
        std::vector<float> velocities(size_t(robot->GetNumDofs()), 0.0f);
        velocities[0] = 2.0f;
        robot->SetArticulatedJointVelocities(Span<const float>(velocities.data(), velocities.size()), error);
        steps = 150;
    }
    float farthest = start;
    for (int s = 0; s < steps; ++s) {
        scene->Step(kSlideStep);
        const NdArray<float, 3> v = base->GetLinearVelocity(error);
        farthest = std::max(farthest, base->GetCenterOfMassTransform(error).translation[0]);
        if (s >= steps - 50) {
            out.restSpeed = std::max(out.restSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        }
    }
    const RobotStepCounts after = ReadRobotStepCounts();
    out.counts = {after.linkBlocksFormed - before.linkBlocksFormed,
                  after.storedJacobianUses - before.storedJacobianUses};
    const float end = base->GetCenterOfMassTransform(error).translation[0];
    out.speed = base->GetLinearVelocity(error)[0];
    out.travel = end - start;
    out.travelBack = farthest - end;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A robot sliding on the ground in its joint coordinates moves as a rigid block under Coulomb
// friction does, light or heavy, near the origin or far from it, and as the projection moves it:
// pushed above friction it speeds up at (F - mu M g) / M, set sliding it stops after
// v^2 / (2 mu g) and stays. Each stage starts where the joints' velocities carry the robot, as a
// rigid body's does: from the stage start, where every contact's regularised friction sticks, the
// first Newton steps pinned a sliding robot to the ground (it slid 5 - 20 % short, and pushed
// gained 6 - 35 % too little speed). Far from the origin a coordinate rounds at 7.6 um, where the
// two paths' rounding parts them by a little more; there the rows are solved both with the default
// stop and tightly.
TEST(JointSpaceStep, ARobotSlidingOnTheGroundMovesAsARigidBlock) {
    struct Row {
        int links;
        float mass;
        float x0;
        bool tight;
    };
    std::vector<Row> rows;
    for (const int links : {1, 2}) {
        for (const float mass : {0.1f, 1.0f, 100.0f, 1000.0f}) {
            rows.push_back({links, mass, 0.0f, false});
            rows.push_back({links, mass, 100.0f, false});
        }
        rows.push_back({links, 1.0f, 100.0f, true});
    }
    const float pushedSpeed = (1.4f - 1.0f) * kSlideMu * kGravity * 1.0f;
    const float slideDistance = 2.0f * 2.0f / (2.0f * kSlideMu * kGravity);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.links << " links of " << row.mass << " kg at x = " << row.x0 << " m"
                                          << (row.tight ? ", tight solve" : ""));
        const SlideMotion push = RobotSlide(row.links, row.mass, row.x0, true, row.tight, false);
        const SlideMotion slide = RobotSlide(row.links, row.mass, row.x0, false, row.tight, false);
        EXPECT_EQ(push.counts.linkBlocksFormed + slide.counts.linkBlocksFormed, 0u);
        EXPECT_EQ(push.counts.storedJacobianUses + slide.counts.storedJacobianUses, 0u);
        EXPECT_NEAR(push.speed, pushedSpeed, 0.05f * pushedSpeed);
        EXPECT_NEAR(slide.travel, slideDistance, 0.05f * slideDistance);
        EXPECT_LT(slide.restSpeed, 0.01f);
        EXPECT_LT(slide.travelBack, 0.002f);
        const SlideMotion pushByProjection = RobotSlide(row.links, row.mass, row.x0, true, row.tight, true);
        const SlideMotion slideByProjection = RobotSlide(row.links, row.mass, row.x0, false, row.tight, true);
        const float agreement = row.x0 == 0.0f ? 1e-4f : 1e-2f;
        EXPECT_NEAR(push.speed, pushByProjection.speed, agreement * pushedSpeed);
        EXPECT_NEAR(slide.travel, slideByProjection.travel, agreement * slideDistance);
    }
}

// Sixteen arms lying side by side on the ground, stepped as one island on `workers` workers:
// their links' transforms after 60 steps, the work handed to the pool and what the steps counted.
struct CrowdRun {
    std::vector<TransformRT> links;
    uint64_t handOffs = 0;
    RobotStepCounts counts;
};
CrowdRun ArmsLyingOnTheGround(int32_t workers) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = RobotScene(context.get());
    scene->SetForceSingleIsland(true);
    AddGround(context.get(), scene);
    const ShapeHandle box = LinkBox(context.get(), 0.3f);
    std::vector<Actor*> arms;
    for (int i = 0; i < 16; ++i) {
        ArticulatedActorParams params = testing::SevenJointArm();
        params.worldFromRoot.translation = {0.0f, 0.1f * float(i), 0.025f};
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = box;
        }
        Error error;
        arms.push_back(scene->CreateArticulatedActor(params, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    CrowdRun run;
    TaskScheduler& scheduler = *testing::Impl(context).GetTaskScheduler();
    scene->Step(kStep);
    const uint64_t handOffs = scheduler.GetNumPoolHandOffs();
    const RobotStepCounts before = ReadRobotStepCounts();
    for (int i = 1; i < 60; ++i) {
        scene->Step(kStep);
    }
    const RobotStepCounts after = ReadRobotStepCounts();
    run.handOffs = scheduler.GetNumPoolHandOffs() - handOffs;
    run.counts = {after.linkBlocksFormed - before.linkBlocksFormed,
                  after.storedJacobianUses - before.storedJacobianUses};
    for (Actor* arm : arms) {
        Error error;
        std::vector<TransformRT> links(7);
        if (arm != nullptr) {
            arm->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
        }
        run.links.insert(run.links.end(), links.begin(), links.end());
    }
    return run;
}

// An island of robots in contact, whose robots assemble and write their rows on the workers,
// steps to the bits it steps to on the calling thread alone, all in joint coordinates.
TEST(JointSpaceStep, RobotsInContactStepToTheSameBitsOnAnyNumberOfWorkers) {
    const CrowdRun alone = ArmsLyingOnTheGround(0);
    const CrowdRun crowd = ArmsLyingOnTheGround(15);
    EXPECT_GT(crowd.handOffs, 0u) << "the island's work reached the workers";
    ASSERT_EQ(alone.links.size(), crowd.links.size());
    EXPECT_EQ(std::memcmp(alone.links.data(), crowd.links.data(), alone.links.size() * sizeof(TransformRT)), 0);
    for (const CrowdRun* run : {&alone, &crowd}) {
        EXPECT_EQ(run->counts.linkBlocksFormed, 0u);
        EXPECT_EQ(run->counts.storedJacobianUses, 0u);
    }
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

// The robot's current link transforms and link states as its pose in double gives them: the poses
// composed in double from the root, each rounded once.
std::vector<TransformRT> RoundedExactLinks(const entt::basic_registry<entt::entity>& registry, entt::entity robot) {
    const articulated::compound::TreeKinematics k = articulated::compound::KinematicsOf(registry, robot);
    const std::vector<double>& exact = registry.get<articulated::compound::CArticulatedExactPose>(robot).current;
    std::vector<articulated::compound::ExactPose> poses(k.parents.size());
    EXPECT_TRUE(articulated::compound::ExactLinkPoses(k, exact.data(), int64_t(exact.size()), nullptr, poses.data()));
    std::vector<TransformRT> links(poses.size());
    for (size_t i = 0; i < poses.size(); ++i) {
        const auto& p = poses[i];
        links[i].rotation = Quaternion{float(p.q[0]), float(p.q[1]), float(p.q[2]), float(p.q[3])};
        links[i].translation = {float(p.t[0]), float(p.t[1]), float(p.t[2])};
    }
    return links;
}

// What the float forward kinematics of the robot's float pose give its links.
std::vector<TransformRT> FloatKinematicsLinks(const entt::basic_registry<entt::entity>& registry, entt::entity robot) {
    const articulated::compound::TreeKinematics k = articulated::compound::KinematicsOf(registry, robot);
    const auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(robot).value;
    std::vector<TransformRT> joints(k.parents.size());
    std::vector<TransformRT> links(k.parents.size());
    articulated::ComputeTransformsFromReducedPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root,
                                                  pose.ConstView(), Span<TransformRT>(joints.data(), joints.size()),
                                                  Span<TransformRT>(links.data(), links.size()));
    return links;
}

// The robot's link transforms and its links' rigid states (from its full pose), in link order.
std::vector<TransformRT> LinkFrames(const entt::basic_registry<entt::entity>& registry, entt::entity robot) {
    return registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(robot).value;
}
std::vector<TransformRT> LinkStates(const entt::basic_registry<entt::entity>& registry, entt::entity robot) {
    std::vector<TransformRT> states;
    for (const entt::entity link : registry.get<CGroupMembers>(robot).actors) {
        states.push_back(registry.get<CRigidState<TimeStep::Current>>(link).value);
    }
    return states;
}

bool SameBits(const std::vector<TransformRT>& a, const std::vector<TransformRT>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(TransformRT)) == 0;
}

// After every step of a branched robot with sliding and revolving joints (and free and spherical
// ones), its links stand where its joint coordinates in double put them, rounded once: the float
// states a step leaves come from the poses in double its passes hold, not from a float pass of its
// float pose, which they meet to the float rounding. A restore forms the same transforms from the
// captured pose, and the steps after it repeat the stepped scene's bit for bit.
TEST(JointSpaceStep, ARobotsLinksStandWhereItsPoseInDoublePutsThem) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = RobotScene(context.get());
    Actor* robot = MixedTree(context.get(), scene);
    ASSERT_NE(robot, nullptr);
    Error error;
    std::vector<float> pose(size_t(robot->GetNumDofs()));
    for (size_t i = 0; i < pose.size(); ++i) {
        pose[i] = 0.3f + 0.05f * float(i);
    }
    robot->SetArticulatedPoseFromJoints(Span<const float>(pose.data(), pose.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
    const auto expectFromDouble = [&](const entt::basic_registry<entt::entity>& r, entt::entity e,
                                      const std::string& when) {
        const auto& exact = r.get<articulated::compound::CArticulatedExactPose>(e).current;
        const auto& floats = r.get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
        ASSERT_EQ(int64_t(exact.size()), int64_t(floats.Rows())) << when;
        bool finer = false;
        for (size_t i = 0; i < exact.size(); ++i) {
            EXPECT_EQ(float(exact[i]), floats[int32_t(i)]) << when << ", coordinate " << i;
            finer = finer || exact[i] != double(floats[int32_t(i)]);
        }
        ASSERT_TRUE(finer) << when << ": the pose in double holds more than its floats";
        const std::vector<TransformRT> rounded = RoundedExactLinks(r, e);
        EXPECT_TRUE(SameBits(LinkFrames(r, e), rounded)) << when;
        EXPECT_TRUE(SameBits(LinkStates(r, e), rounded)) << when;
        const std::vector<TransformRT> fromFloats = FloatKinematicsLinks(r, e);
        for (size_t i = 0; i < rounded.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(rounded[i].translation[k], fromFloats[i].translation[k], 2e-6f) << when << ", link " << i;
            }
        }
    };
    for (int step = 1; step <= 10; ++step) {
        scene->Step(kStep);
        expectFromDouble(registry, entity, "step " + std::to_string(step));
    }

    DynamicArray<uint8_t> state;
    scene->CaptureStateToBytes(state, error);
    Scene* restored = RobotScene(context.get());
    Actor* copy = MixedTree(context.get(), restored);
    ASSERT_NE(copy, nullptr);
    restored->RestoreStateFromBytes(Span<const uint8_t>(state.data(), state.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    auto& restoredRegistry = static_cast<SceneImpl*>(restored)->GetRegistry();
    const entt::entity restoredEntity = GetEntity(restoredRegistry, copy->GetHandle(), error);
    expectFromDouble(restoredRegistry, restoredEntity, "restored");
    EXPECT_TRUE(SameBits(LinkFrames(restoredRegistry, restoredEntity), LinkFrames(registry, entity)));
    for (int step = 1; step <= 5; ++step) {
        scene->Step(kStep);
        restored->Step(kStep);
        EXPECT_TRUE(SameBits(LinkStates(restoredRegistry, restoredEntity), LinkStates(registry, entity)))
            << "step " << step << " after the restore";
    }
    expectFromDouble(restoredRegistry, restoredEntity, "stepped after the restore");
    context->DestroyScene(restored);
    context->DestroyScene(scene);
}

// The robot's convergence weights, bit for bit.
std::vector<uint32_t> WeightBits(const entt::basic_registry<entt::entity>& registry, entt::entity robot) {
    const auto& weights = registry.get<CActorConvergenceWeights>(robot);
    EXPECT_TRUE(weights.isValid);
    std::vector<uint32_t> bits(size_t(weights.values.Rows()));
    std::memcpy(bits.data(), weights.values.Data(), bits.size() * sizeof(uint32_t));
    return bits;
}

// A link's density changed between steps (once, or there and back): the robot's next steps weigh
// its dofs, and move it, bit for bit as a robot formed with those densities from the start does
// from the same state, while a robot of the masses before weighs them otherwise.
TEST(JointSpaceStep, ALinksNewDensityWeighsTheRobotAsIfItWereFormedWithIt) {
    struct Change {
        int link;
        float factor;
    };
    struct Case {
        std::string name;
        std::vector<Change> changes;
        // Whether the densities end where they started.
        bool back;
    };
    const std::vector<Case> cases = {
        {"the root link heavier", {{0, 3.0f}}, false},
        {"a branch's tip lighter", {{6, 0.25f}}, false},
        {"two links at once", {{1, 2.0f}, {4, 0.5f}}, false},
        {"there and back", {{3, 4.0f}, {3, 1.0f}}, true},
    };
    testing::ContextPtr context(CreateContext(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        Scene* scene = RobotScene(context.get());
        Actor* robot = MixedTree(context.get(), scene);
        ASSERT_NE(robot, nullptr);
        const Span<const ActorHandle> links = robot->GetNestedLinkActors(error);
        std::vector<float> densities(links.size());
        for (size_t l = 0; l < links.size(); ++l) {
            densities[l] = scene->GetActor(links[l])->GetDensity(error);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::vector<float> before = densities;
        for (int step = 0; step < 5; ++step) {
            scene->Step(kStep);
        }
        for (const Change& change : c.changes) {
            densities[size_t(change.link)] = before[size_t(change.link)] * change.factor;
            scene->GetActor(links[size_t(change.link)])->SetDensity(densities[size_t(change.link)], error);
            scene->Step(kStep);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        DynamicArray<uint8_t> state;
        scene->CaptureStateToBytes(state, error);

        // The same robot at the same state, formed with the densities it ends with, or with those
        // it started with.
        const auto formedWith = [&](const std::vector<float>& linkDensities) {
            Scene* formed = RobotScene(context.get());
            Actor* copy = MixedTree(context.get(), formed);
            EXPECT_NE(copy, nullptr);
            const Span<const ActorHandle> copyLinks = copy->GetNestedLinkActors(error);
            for (size_t l = 0; l < copyLinks.size(); ++l) {
                formed->GetActor(copyLinks[l])->SetDensity(linkDensities[l], error);
            }
            formed->RestoreStateFromBytes(Span<const uint8_t>(state.data(), state.size()), error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            return std::make_pair(formed, copy);
        };
        const auto [same, sameRobot] = formedWith(densities);
        const auto [old, oldRobot] = formedWith(before);
        auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        auto& sameRegistry = static_cast<SceneImpl*>(same)->GetRegistry();
        auto& oldRegistry = static_cast<SceneImpl*>(old)->GetRegistry();
        const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
        const entt::entity sameEntity = GetEntity(sameRegistry, sameRobot->GetHandle(), error);
        const entt::entity oldEntity = GetEntity(oldRegistry, oldRobot->GetHandle(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int step = 1; step <= 3; ++step) {
            scene->Step(kStep);
            same->Step(kStep);
            old->Step(kStep);
            const std::vector<uint32_t> weights = WeightBits(registry, entity);
            EXPECT_EQ(weights, WeightBits(sameRegistry, sameEntity)) << "step " << step;
            EXPECT_TRUE(SameBits(LinkStates(registry, entity), LinkStates(sameRegistry, sameEntity))) << "step " << step;
            // The first step after the restore weighs all three at the same pose.
            if (step == 1) {
                EXPECT_EQ(weights == WeightBits(oldRegistry, oldEntity), c.back);
            }
        }
        context->DestroyScene(old);
        context->DestroyScene(same);
        context->DestroyScene(scene);
    }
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

// Whether any of the robot's links has contacts with a static collider.
bool TouchesAStaticCollider(const entt::basic_registry<entt::entity>& registry, entt::entity robot) {
    for (const entt::entity link : registry.get<CGroupMembers>(robot).actors) {
        const auto* records = registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(link);
        if (records == nullptr) {
            continue;
        }
        for (const ActiveCollision& record : records->value) {
            if (!record.result.sampleIndices.empty()) {
                return true;
            }
        }
    }
    return false;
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
// its links' blocks through its Jacobian: the same energy, residual and block (to the float
// rounding of the link states the projection reads), with the links' contact with the ground
// among their terms, and the residual J^T r of the links' residuals through the Jacobian.
TEST(JointSpaceStep, TheTreePassesAssembleTheSystemTheProjectionDoes) {
    struct Case {
        std::string name;
        RobotBuilder build;
        bool onTheGround;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, false},
        {"the arm held by its pose controller", HeldArm, false},
        {"a tree of every joint kind", MixedTree, false},
        {"a chain of 80 links (its block completed when read)", [](Context* c, Scene* s) { return Chain(c, s, 80); },
         false},
        {"a chain of 80 links held by its links' and joints' tracking", LinkHeldChain, false},
        {"a free three-link robot on the ground", RobotAboveTheGround, true},
        {"the seven-joint arm lying on the ground", ArmOnTheGround, true},
        {"a chain of 80 links lying on the ground (its block completed when read)",
         [](Context* c, Scene* s) { return ChainOnTheGround(c, s, 80); }, true},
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
        EXPECT_EQ(TouchesAStaticCollider(registry, entity), c.onTheGround) << c.name;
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
        // Past the dense factor's size the block holds its joints' blocks alone until read whole.
        const bool treeForm = robot->GetNumDofs() > articulated::TreeActorPrec::kDenseDofs;
        EXPECT_EQ(articulated::HoldsTreeForm(snle.reducedDResidual), treeForm) << c.name;
        if (auto* prec = dynamic_cast<articulated::TreeActorPrec*>(snle.reducedPreconditioner.get())) {
            EXPECT_EQ(prec->CompleteBlock(), treeForm) << c.name;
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

        // The passes take the links' motion from the poses in double, the projection from the
        // float link states: the energies differ by the rounding of those.
        EXPECT_NEAR(passes.energy, projection.energy, 1e-5 * std::max(1.0, std::abs(projection.energy))) << c.name;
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

// The rows a contact link's pairs map its six dofs onto the joints with, written by walks from the
// link to the root, are its rows of the robot's Jacobian at the same pose: for a robot of at most
// 64 dofs, whose rows exist from its creation, and for a longer one, whose rows the first step
// with contact work forms.
TEST(JointSpaceStep, AContactLinksRowsByWalksAreItsRowsOfTheJacobian) {
    struct Case {
        std::string name;
        RobotBuilder build;
    };
    const Case cases[] = {
        {"the seven-joint arm on a free box", ArmOnABox},
        {"a free three-link robot on the ground", RobotAboveTheGround},
        {"a chain of 80 links lying on the ground", [](Context* c, Scene* s) { return ChainOnTheGround(c, s, 80); }},
    };
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = RobotScene(context.get());
        Actor* robot = c.build(context.get(), scene);
        ASSERT_NE(robot, nullptr) << c.name;
        for (int i = 0; i < 60; ++i) {
            scene->Step(kStep);
        }
        auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
        Error error;
        const entt::entity entity = GetEntity(registry, robot->GetHandle(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        articulated::compound::JointSpaceRobot record;
        ASSERT_TRUE(articulated::compound::BindJointSpaceRobot(registry, entity, false, record)) << c.name;
        ASSERT_EQ(record.contactRows.size(), record.links.size()) << c.name << ": every link collides";
        // Stepping in contact neither formed a long robot's Jacobian nor needed it.
        if (robot->GetNumDofs() > 64) {
            EXPECT_EQ(registry.get<CArticulatedJacobian>(entity).value.Rows(), 0) << c.name;
        }
        // Every link lies on the ground.
        std::vector<entt::entity> touching = record.links;
        std::sort(touching.begin(), touching.end());
        articulated::compound::FormContactRows(registry, record,
                                               Span<const entt::entity>(touching.data(), touching.size()));
        articulated::compound::WriteContactRowsByWalk(record);
        const articulated::JacobianMatrix& jacobian = articulated::compound::CurrentJacobian(registry, entity);
        for (const articulated::compound::ContactRowsLink& link : record.contactRows) {
            const CArticulatedRigidJacobian& walked = *link.rows;
            ASSERT_EQ(walked.jacobian.Rows(), 6) << c.name;
            ASSERT_EQ(walked.jacobian.Cols(), int32_t(walked.dofs.size())) << c.name;
            if (walked.dofs.empty()) {
                // A welded root link: nothing moves it.
                EXPECT_EQ(registry.get<CArticulatedBodyShape>(entity).shape->GetTables().jointTypes[size_t(link.tree)],
                          ArticulatedJointType::Hard)
                    << c.name;
                continue;
            }
            CArticulatedRigidJacobian stored;
            stored.dofs = walked.dofs;
            stored.jacobian.Resize(6, int32_t(walked.dofs.size()));
            articulated::rigid::CopyLinkJacobian(jacobian, registry.get<CDofOffset>(link.link).dofsOffset, stored);
            double scale = 0.0;
            double difference = 0.0;
            for (int32_t j = 0; j < walked.jacobian.Cols(); ++j) {
                for (int32_t k = 0; k < 6; ++k) {
                    scale = std::max(scale, std::abs(double(stored.jacobian(k, j))));
                    difference =
                        std::max(difference, std::abs(double(walked.jacobian(k, j)) - double(stored.jacobian(k, j))));
                }
            }
            EXPECT_GT(scale, 0.0) << c.name;
            EXPECT_LE(difference, 1e-6 * scale) << c.name << ", link " << link.tree;
        }
    }
}


// The assembly passes of a robot's Newton step, counted: a step that converges after one Newton
// step takes its start's assembly and one trial's, at most two passes; a step that takes a Newton
// step assembled a derivative for it; a step of two or more assembles one derivative for each
// direction (and any trial its line search turned down), none for the point it ends at.
TEST(JointSpaceStep, ARobotsConvergedStepIsCountedInItsAssemblies) {
    struct Case {
        std::string name;
        RobotBuilder build;
        double step;
    };
    const Case cases[] = {
        {"the seven-joint arm", Arm, 0.002},
        {"the seven-joint arm at 1/240 s", Arm, kStep},
        {"the arm held by its pose controller", HeldArm, 0.002},
        {"a chain of 20 links", [](Context* c, Scene* s) { return Chain(c, s, 20); }, kStep},
    };
    constexpr int kSteps = 200;
    for (const Case& c : cases) {
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = RobotScene(context.get());
        ASSERT_NE(c.build(context.get(), scene), nullptr) << c.name;
        int convergedInOne = 0;
        int twoOrMore = 0;
        for (int i = 0; i < kSteps; ++i) {
            scene->Step(c.step);
            const SolverStats stats = scene->GetSolverStats();
            EXPECT_GE(stats.residualAssemblies + stats.derivativeAssemblies, 1) << c.name << ", step " << i;
            if (stats.maxNewtonIterations >= 1) {
                EXPECT_GE(stats.derivativeAssemblies, 1) << c.name << ", step " << i;
            }
            if (stats.maxNewtonIterations >= 2) {
                ++twoOrMore;
                EXPECT_LE(stats.derivativeAssemblies, stats.maxNewtonIterations + stats.maxStageCount)
                    << c.name << ", step " << i;
            }
            if (stats.maxNewtonIterations == 1 &&
                stats.worstConvergenceStatus == int32_t(ConvergenceStatus::Converged)) {
                ++convergedInOne;
                EXPECT_LE(stats.derivativeAssemblies + stats.residualAssemblies, 2) << c.name << ", step " << i;
            }
        }
        EXPECT_GT(convergedInOne, 0) << c.name;
        EXPECT_GT(twoOrMore, 0) << c.name;
    }
}
} // namespace
} // namespace tarvo
