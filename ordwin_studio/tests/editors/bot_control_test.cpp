// The bot control panel's gains and its per-step work on a bot in a plain scene: the gain rule,
// the DOF map of a Free root, a bot whose DOFs do not match its actor, the controller made and
// destroyed as the switch says, and what a stop leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "editors/bot_editor_control.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::ArticulatedJointType;

// Links in a chain, joint i of the type given joining link i to link i - 1.
robotics::BotPrefab Chain(std::vector<ArticulatedJointType> types) {
    robotics::BotPrefab bot;
    bot.name = "chain";
    for (size_t i = 0; i < types.size(); ++i) {
        robotics::BotLinkPrefab& link = bot.links.emplace_back();
        link.name = "link" + std::to_string(i);
        link.parentLink = static_cast<int32_t>(i) - 1;
        link.mass = 1.0f;
        link.centerOfMass = tarvo::NdArray<float, 3>{0.25f, 0.0f, 0.0f};
        link.momentOfInertia = tarvo::NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.01f, 0.0f, 0.01f};
        robotics::BotJointPrefab& joint = bot.joints.emplace_back();
        joint.name = "joint" + std::to_string(i);
        joint.type = types[i];
        joint.axis = {0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
        }
    }
    tarvo::Error error;
    robotics::RebuildBotData(bot, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return bot;
}

TEST(BotControlGainsTest, EachJointTakesTheCriticallyDampedGainsOfItsStiffestDof) {
    // Root, a revolute joint, a spherical one, another revolute one: DOFs 1, 2, 2, 2, 3.
    robotics::BotPrefab bot = Chain({ArticulatedJointType::Hard, ArticulatedJointType::Revolute,
                                     ArticulatedJointType::Spherical, ArticulatedJointType::Revolute});
    bot.joints[1].effortLimit = 10.0f;
    bot.joints[2].effortLimit = 2.0f;
    ASSERT_EQ(bot.dofJointIndices, (tarvo::DynamicArray<int32_t>{1, 2, 2, 2, 3}));
    struct Case {
        const char* name;
        size_t joint;
        tarvo::PoseTrackingParams expected;
    };
    const float w = 6.2831855f * 5.0f;
    const Case cases[] = {
        {"5 Hz, inertia 0.1, effortLimit 10", 1, {98.69605f, 6.2831855f, 0.10132118f}},
        {"a spherical joint takes its largest-inertia DOF's gains", 2, {w * w * 0.5f, 2.0f * w * 0.5f, 2.0f / (w * w * 0.5f)}},
        {"effortLimit -1 gives saturation -1", 3, {w * w * 0.2f, 2.0f * w * 0.2f, -1.0f}},
        {"the root joint is not tracked", 0, {0.0f, 0.0f, -1.0f}},
    };
    const std::vector<float> inertias = {0.1f, 0.3f, 0.5f, 0.4f, 0.2f};
    const robotics::ControllerTarvoArticulatedPoseParams params =
        BuildJointTrackingParams(bot, {inertias.data(), inertias.size()}, 5.0f);
    ASSERT_EQ(params.jointTracking.size(), 4u);
    ASSERT_EQ(params.linkPosTracking.size(), 4u);
    ASSERT_EQ(params.linkRotTracking.size(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tarvo::PoseTrackingParams& got = params.jointTracking[c.joint];
        EXPECT_NEAR(got.stiffness, c.expected.stiffness, 1e-5f * std::abs(c.expected.stiffness));
        EXPECT_NEAR(got.damping, c.expected.damping, 1e-5f * std::abs(c.expected.damping));
        EXPECT_NEAR(got.saturation, c.expected.saturation, 1e-5f * std::abs(c.expected.saturation));
    }
    for (size_t link = 0; link < 4; ++link) {
        EXPECT_EQ(params.linkPosTracking[link].stiffness, 0.0f);
        EXPECT_EQ(params.linkRotTracking[link].saturation, -1.0f);
    }
    // A DOF of no inertia gives its joint nothing.
    const std::vector<float> none = {0.0f, -1.0f, 0.0f, 0.0f, 0.2f};
    const robotics::ControllerTarvoArticulatedPoseParams untracked =
        BuildJointTrackingParams(bot, {none.data(), none.size()}, 5.0f);
    EXPECT_EQ(untracked.jointTracking[1].stiffness, 0.0f);
    EXPECT_EQ(untracked.jointTracking[2].stiffness, 0.0f);
    EXPECT_EQ(untracked.jointTracking[1].saturation, -1.0f);
}

// A bot spawned in a plain scene, stepped by hand with the panel's step work before each step.
class BotControlStepTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context = tarvo::CreateContext(0);
        _scene = _context->CreateScene("control");
    }
    void TearDown() override {
        _control.SetBot(nullptr);
        _robotics.DestroyBot(*_scene, _bot);
        tarvo::DestroyContext(_context);
        LogCaptureTest::TearDown();
    }
    void Spawn(const robotics::BotPrefab& prefab) {
        tarvo::Error error;
        _bot = _robotics.CreateBot(*_scene, prefab, _loader, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        _control.SetBot(_bot.get());
    }
    void Step() {
        _control.OnPreStep();
        _scene->Step(0.01);
    }
    std::vector<float> ExternalForces() {
        tarvo::Actor* actor = _bot->GetArticulatedActor();
        std::vector<float> forces(static_cast<size_t>(actor->GetNumDofs()));
        tarvo::Error error;
        actor->GetExternalForces({forces.data(), forces.size()}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return forces;
    }

    tarvo::Context* _context = nullptr;
    tarvo::Scene* _scene = nullptr;
    robotics::RoboticsContext _robotics;
    robotics::FileBotLoader _loader;
    std::unique_ptr<robotics::Bot> _bot;
    BotControl _control{nullptr};
};

TEST_F(BotControlStepTest, AFreeRootsBotPutsItsEffortsOnTheActorDofsAfterTheRootsSix) {
    Spawn(Chain({ArticulatedJointType::Free, ArticulatedJointType::Revolute}));
    EXPECT_EQ(_control.GetDofIndices(), (tarvo::DynamicArray<int32_t>{6}));
    EXPECT_FALSE(_control.IsInertiaUnavailable());
    ASSERT_EQ(_control.GetEffectiveInertias().size(), 1u);
    const std::vector<float> effort = {-1.5f};
    _control.SetEfforts({effort.data(), effort.size()});
    _control.OnPreStep();
    const std::vector<float> forces = ExternalForces();
    ASSERT_EQ(forces.size(), 7u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(forces[i], 0.0f) << i;
    }
    EXPECT_EQ(forces[6], -1.5f);
}

// A free robot stands on its limbs: a joint whose limb's end is on the ground turns the rest of
// the robot about itself, so it is given the larger of what it swings (the links below it) and
// what it carries (the links above it, about its axis). A robot fixed to the world carries
// nothing: its joints swing alone.
TEST_F(BotControlStepTest, AFreeRobotsJointIsGivenTheInertiaItCarriesWhereThatOutweighsWhatItSwings) {
    // The elbow 1 m above the root link's origin; each link's centre of mass 0.25 m along x, 0.01
    // of inertia about each axis. The forearm swings 0.01 + 1 kg x 0.25^2 about the elbow; the
    // root link's centre lies 0.25 m along x and 1 m below it: m (0.25^2 + 1) + 0.01.
    struct Case {
        const char* name;
        ArticulatedJointType root;
        float rootMass;
        float expected;
    };
    const Case cases[] = {
        {"free, the root link carried", ArticulatedJointType::Free, 1.0f, 1.0f * (0.0625f + 1.0f) + 0.01f},
        {"free, a light root link: the forearm's own swing", ArticulatedJointType::Free, 0.01f, 0.01f + 0.0625f},
        {"fixed to the world", ArticulatedJointType::Hard, 1.0f, 0.01f + 0.0625f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        robotics::BotPrefab bot = Chain({c.root, ArticulatedJointType::Revolute});
        bot.links[0].mass = c.rootMass;
        Spawn(bot);
        ASSERT_EQ(_control.GetEffectiveInertias().size(), 1u);
        EXPECT_NEAR(_control.GetEffectiveInertias()[0], c.expected, 1e-4f * c.expected);
        _control.SetBot(nullptr);
        _robotics.DestroyBot(*_scene, _bot);
    }
    // The carried inertias alone, of a robot the lists do not match, are refused.
    Spawn(Chain({ArticulatedJointType::Free, ArticulatedJointType::Revolute}));
    tarvo::Error error;
    tarvo::DynamicArray<float> carried = {7.0f};
    const std::vector<int32_t> dofs = {6};
    CarriedInertiaScratch scratch;
    ComputeCarriedInertias(_bot->GetArticulatedActor(), _bot->GetBotPrefab(), {}, {}, {dofs.data(), dofs.size()},
                           carried, scratch, error);
    EXPECT_FALSE(error.IsOK());
    EXPECT_EQ(carried, (tarvo::DynamicArray<float>{7.0f})) << "left as it was";
}

TEST_F(BotControlStepTest, ABotWhoseDofsDoNotMatchItsActorIsNeitherPushedNorTracked) {
    Spawn(Chain({ArticulatedJointType::Hard, ArticulatedJointType::Revolute}));
    // The same actor under a record that counts one DOF more.
    robotics::BotPrefab wrong = _bot->GetBotPrefab();
    wrong.dofCount = 2;
    wrong.dofJointIndices = {1, 1};
    robotics::Bot mismatched(&_robotics, wrong, _bot->GetArticulatedActor());
    _control.SetBot(&mismatched);
    const std::vector<std::string> warnings = Texts(tarvo::LogChannel::Warning);
    EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                        "BotControl: bot has 2 DOFs plus 0 root DOFs but the actor reports 1; pose and effort "
                        "control are disabled"),
              warnings.end());
    EXPECT_TRUE(_control.GetDofIndices().empty());
    EXPECT_TRUE(_control.IsInertiaUnavailable());
    const std::vector<float> two = {3.0f, 3.0f};
    _control.SetEfforts({two.data(), two.size()});
    _control.SetTargets({two.data(), two.size()});
    _control.SetPoseControlEnabled(true);
    _control.OnPreStep();
    EXPECT_EQ(ExternalForces(), (std::vector<float>{0.0f}));
    // The controller exists but tracks nothing: its gains are all zero.
    ASSERT_NE(_control.GetController(), nullptr);
    for (const tarvo::PoseTrackingParams& entry : _control.GetController()->GetParams().jointTracking) {
        EXPECT_EQ(entry.stiffness, 0.0f);
    }
    // And says so.
    const std::vector<std::string> later = Texts(tarvo::LogChannel::Warning);
    EXPECT_EQ(std::count(later.begin(), later.end(), "The pose controller of 'chain' has no gains and holds nothing."),
              1);
    _control.SetBot(nullptr);
}

TEST_F(BotControlStepTest, SwitchingPoseControlOffDestroysTheControllerAtTheNextStepAndOnAgainMakesAFreshOne) {
    Spawn(Chain({ArticulatedJointType::Hard, ArticulatedJointType::Revolute}));
    tarvo::Actor* actor = _bot->GetArticulatedActor();
    const std::vector<float> target = {0.0f};
    _control.SetTargets({target.data(), target.size()});
    _control.SetPoseControlEnabled(true);
    Step();
    const robotics::ControllerHandle first = _control.GetControllerHandle();
    ASSERT_TRUE(first.IsValid());
    tarvo::Error error;
    EXPECT_TRUE(actor->HasPoseController(error));
    const float w = 6.2831855f * 5.0f;
    EXPECT_NEAR(_control.GetController()->GetParams().jointTracking[1].stiffness, w * w * 0.0725f, 1e-2f);

    _control.SetPoseControlEnabled(false);
    EXPECT_TRUE(_control.GetControllerHandle().IsValid()) << "nothing happens before the step";
    Step();
    EXPECT_FALSE(_control.GetControllerHandle().IsValid());
    EXPECT_EQ(_robotics.GetController(first), nullptr);
    EXPECT_FALSE(actor->HasPoseController(error));

    _control.SetBandwidthHz(2.0f);
    _control.SetPoseControlEnabled(true);
    Step();
    const robotics::ControllerHandle second = _control.GetControllerHandle();
    ASSERT_TRUE(second.IsValid());
    EXPECT_FALSE(second == first);
    const float w2 = 6.2831855f * 2.0f;
    EXPECT_NEAR(_control.GetController()->GetParams().jointTracking[1].stiffness, w2 * w2 * 0.0725f, 1e-2f);
    // Targets of another length than the DOFs switch the controller off as well.
    _control.SetTargets({});
    Step();
    EXPECT_FALSE(_control.GetControllerHandle().IsValid());
}

TEST_F(BotControlStepTest, StoppingKeepsTheTargetsForTheNextRunAndZeroesTheEfforts) {
    Spawn(Chain({ArticulatedJointType::Hard, ArticulatedJointType::Revolute}));
    const std::vector<float> values = {0.5f};
    _control.SetTargets({values.data(), values.size()});
    _control.SetEfforts({values.data(), values.size()});
    _control.OnStopPhysics();
    EXPECT_EQ(_control.GetTargets(), values);
    EXPECT_EQ(_control.GetEfforts(), (std::vector<float>{0.0f}));
}

// A real robot's joint driven past its limit from the panel, under the panel's own gains at 5 Hz:
// the target is held at the limit (the panel shows it so) with one Warning over the run, and the
// joint ends within 0.01 rad of the limit.
TEST_F(BotControlStepTest, ATargetPastARealRobotsLimitIsHeldAtTheLimitWithOneWarning) {
    struct Case {
        const char* file;
        const char* joint;
        float target;
        float limit;
    };
    for (const Case& c : {Case{"iiwa.urdf", "lbr_iiwa_joint_1", 3.5f, 2.96706f},
                          Case{"panda.urdf", "panda_joint4", 0.5f, -0.0698f},
                          Case{"panda.urdf", "panda_joint4", -3.5f, -3.0718f}}) {
        SCOPED_TRACE(std::string(c.joint) + " " + std::to_string(c.target));
        robotics::UrdfMeshReferences references;
        tarvo::Error error;
        const robotics::BotPrefab robot = robotics::LoadBotPrefabFromUrdfFile(
            std::string(ORDWIN_STUDIO_TEST_SOURCE_DIR) + "/data/real_robots/" + c.file, references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        Spawn(robot);
        const robotics::BotPrefab& built = _bot->GetBotPrefab();
        size_t dof = built.dofJointIndices.size();
        for (size_t d = 0; d < built.dofJointIndices.size(); ++d) {
            dof = built.joints[static_cast<size_t>(built.dofJointIndices[d])].name == c.joint ? d : dof;
        }
        ASSERT_LT(dof, built.dofJointIndices.size());
        std::vector<float> targets(built.defaultPose.begin(), built.defaultPose.end());
        targets[dof] = c.target;
        _control.SetTargets({targets.data(), targets.size()});
        _control.SetPoseControlEnabled(true);
        const auto warned = [&] {
            const std::vector<std::string> warnings = Texts(tarvo::LogChannel::Warning);
            return std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
                return line.find(std::string("Joint '") + c.joint + "': the target") == 0;
            });
        };
        const auto before = warned();
        for (int step = 0; step < 300; ++step) {
            Step();
        }
        std::vector<float> pose(static_cast<size_t>(_bot->GetArticulatedActor()->GetNumDofs()));
        _bot->GetArticulatedActor()->GetArticulatedPose({pose.data(), pose.size()}, error);
        EXPECT_NEAR(pose[dof], c.limit, 0.01f);
        EXPECT_NEAR(_control.GetTargets()[dof], c.limit, 1e-5f);
        EXPECT_EQ(warned() - before, 1);
        _control.SetBot(nullptr);
        _robotics.DestroyBot(*_scene, _bot);
        _control.SetPoseControlEnabled(false);
    }
}

} // namespace
} // namespace ordwin::studio::testing
