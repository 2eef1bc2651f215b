// A bot in a scene as the bot editor runs it: posed at its default pose with its transmissions,
// its joint-space mass matrix, and the pose controller on the engine's pose controller.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_seven_joint_arm.h"

namespace ordwin::robotics {
namespace {

// Gives each test its own engine context with one gravity scene, plus a robotics context and a
// file loader held by value. TearDown runs before those members are destructed, so _robotics
// outlives the engine context; a bot or controller made through it has to be destroyed inside the
// test, while the scene still exists.
class BotControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context = tarvo::CreateContext(0);
        // A fatal failure here makes gtest skip the test body, so the tests use _context and
        // _scene without null checks.
        ASSERT_NE(_context, nullptr);
        _scene = _context->CreateScene("bots");
        // The pose controller test counts on this value: its sag allowance is worked out from
        // 9.81.
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }
    // The scene is not destroyed by itself; it goes with the context that created it.
    void TearDown() override { tarvo::DestroyContext(_context); }

    // A base, an elbow revolute about y at 1 m and a forearm of 1 kg with its centre of mass 0.25 m
    // along x; the root joint is given.
    static BotPrefab Elbow(tarvo::ArticulatedJointType root) {
        BotPrefab bot;
        bot.name = "elbow";
        // Links and joints are appended in pairs, so joint i attaches link i to its parent. Joint
        // 0 is therefore the root joint and joint 1 the elbow, which is how jointIndices and
        // jointTracking number them below.
        for (const char* name : {"base", "forearm"}) {
            bot.links.emplace_back().name = name;
            bot.joints.emplace_back().name = std::string(name) + "_joint";
        }
        bot.joints[0].type = root;
        bot.links[0].mass = 1.0f;
        // The six values are the upper triangle of a symmetric matrix row by row, so the diagonal
        // sits at indices 0, 3 and 5.
        bot.links[0].momentOfInertia = tarvo::NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.01f, 0.0f, 0.01f};
        bot.links[1].parentLink = 0;
        bot.links[1].mass = 1.0f;
        // The inertia is taken about this centre of mass, not about the elbow. Seen from the elbow
        // axis it becomes 0.01 + 1 * 0.25^2 = 0.0725, the mass matrix entry a later test expects.
        bot.links[1].centerOfMass = tarvo::NdArray<float, 3>{0.25f, 0.0f, 0.0f};
        bot.links[1].momentOfInertia = tarvo::NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.01f, 0.0f, 0.01f};
        bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
        bot.joints[1].axis = {0.0f, 1.0f, 0.0f};
        bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
        return bot;
    }

    std::vector<float> Pose(tarvo::Actor* actor) {
        // Sized from the actor, not the prefab: a free root adds six values ahead of the elbow's,
        // so the elbow alone gives 1 and with a free root 7.
        std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
        tarvo::Error error;
        actor->GetArticulatedPose({pose.data(), pose.size()}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pose;
    }

    tarvo::Context* _context = nullptr;
    tarvo::Scene* _scene = nullptr;
    RoboticsContext _robotics;
    FileBotLoader _loader;
};

TEST_F(BotControlTest, ABotStartsAtItsDefaultPoseWithTheRootWhereItWasPlaced) {
    // Both passes share one scene, so the bot is destroyed at the end of each pass.
    for (const auto root : {tarvo::ArticulatedJointType::Hard, tarvo::ArticulatedJointType::Free}) {
        SCOPED_TRACE(static_cast<int>(root));
        BotPrefab bot = Elbow(root);
        bot.worldFromRoot.translation = {0.5f, 0.0f, 2.0f};
        bot.defaultPose = {0.3f};
        tarvo::Error error;
        std::unique_ptr<Bot> built = _robotics.CreateBot(*_scene, bot, _loader, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(built->GetRoboticsContext(), &_robotics);
        // The bot's own count leaves out the root's freedoms: it stays 1 for both roots, while the
        // actor reports 1 or 7.
        EXPECT_EQ(built->GetBotPrefab().dofCount, 1);
        tarvo::Actor* actor = built->GetArticulatedActor();
        const int root6 = root == tarvo::ArticulatedJointType::Free ? 6 : 0;
        ASSERT_EQ(actor->GetNumDofs(), 1 + root6);
        // Widens the one-value bot pose to the actor's layout, so the same comparison serves both
        // roots.
        const tarvo::DynamicArray<float> expected =
            BuildArticulatedPoseFromBotPose(built->GetBotPrefab(), {bot.defaultPose.data(), 1}, actor->GetNumDofs());
        const std::vector<float> pose = Pose(actor);
        // Fatal, because the loop below indexes both vectors by the size of one.
        ASSERT_EQ(expected.size(), pose.size());
        for (size_t i = 0; i < pose.size(); ++i) {
            EXPECT_NEAR(pose[i], expected[i], 1e-6f) << i;
        }
        // The elbow comes last in either layout, at index 0 or 6. This checks the default pose
        // without leaning on the library's own conversion.
        EXPECT_NEAR(pose.back(), 0.3f, 1e-6f);
        tarvo::TransformRT links[2];
        actor->GetLinkTransforms({links, 2}, error);
        // The root sits where worldFromRoot puts it. The forearm's origin lies on the elbow axis 1
        // m above, at 2 + 1 = 3, and turning the elbow by 0.3 does not move it.
        EXPECT_NEAR(links[0].translation[0], 0.5f, 1e-5f);
        EXPECT_NEAR(links[0].translation[2], 2.0f, 1e-5f);
        EXPECT_NEAR(links[1].translation[2], 3.0f, 1e-5f);
        _robotics.DestroyBot(*_scene, built);
    }
}


// Computes the mass matrix twice, once by the library from link inertias and link transforms and
// once by the engine from joint positions, and compares them entry by entry.
TEST_F(BotControlTest, TheMassMatrixOfTheSevenJointArmIsTheNewtonEulerTerms) {
    tarvo::Error error;
    tarvo::Actor* arm = _scene->CreateArticulatedActor(bench::TarvoSevenJointArm(_context, error), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> pose(7, 0.5f);
    // Has to come before GetLinkTransforms: the library's matrix follows from where the links are,
    // and the engine's terms are given this same pose as an argument.
    arm->SetArticulatedPoseFromJoints({pose.data(), pose.size()}, error);

    tarvo::DynamicArray<ArticulatedLinkInertia> inertias;
    BuildArticulatedLinkInertias(arm, inertias, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(inertias.size(), 7u);
    EXPECT_FLOAT_EQ(inertias[3].mass, 1.0f);
    EXPECT_FLOAT_EQ(inertias[3].centerOfMass[0], 0.15f);
    std::vector<tarvo::TransformRT> links(7);
    arm->GetLinkTransforms({links.data(), links.size()}, error);
    tarvo::DynamicArray<float> mass;
    ComputeArticulatedMassMatrix(arm, {inertias.data(), inertias.size()}, {links.data(), links.size()}, 7, mass, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(mass.size(), 49u);

    tarvo::experimental::NewtonEulerTerms* terms = tarvo::experimental::CreateNewtonEulerTerms(arm, _context, error);
    ASSERT_NE(terms, nullptr) << error.GetMessage();
    std::vector<float> reference(49), coriolis(7), gravity(7);
    const std::vector<float> velocities(7, 0.0f);
    // Only the mass matrix is compared. The Coriolis and gravity buffers are passed to the call
    // but not checked.
    terms->Compute(0.002f, {pose.data(), pose.size()}, {velocities.data(), velocities.size()},
                   {reference.data(), reference.size()}, {coriolis.data(), coriolis.size()}, {},
                   {gravity.data(), gravity.size()}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The tolerance scales with the largest entry, so small off-diagonal terms are not held to a
    // relative error of their own. With a largest entry of 2 each difference may reach 0.002.
    float largest = 0.0f;
    for (const float value : reference) {
        largest = std::max(largest, std::abs(value));
    }
    // Walks both triangles, so a library matrix that is not symmetric fails as well.
    for (int i = 0; i < 7; ++i) {
        for (int k = 0; k < 7; ++k) {
            // Symmetric, so the reference's column-major order reads the same.
            EXPECT_NEAR(mass[size_t(i * 7 + k)], reference[size_t(i + k * 7)], 1e-3f * largest) << i << "," << k;
        }
    }
    // The terms were created from the context, so they are released before TearDown destroys it.
    tarvo::experimental::DestroyNewtonEulerTerms(terms, _context, error);
}

TEST_F(BotControlTest, TransmissionsThenTendonsAreTheActorsTransmissionsInThatOrder) {
    BotPrefab bot = Elbow(tarvo::ArticulatedJointType::Hard);
    bot.defaultPose = {0.4f};
    BotLinearTransmissionPrefab& linear = bot.linearTransmissions.emplace_back();
    // Index 1 is the elbow, as the root joint takes index 0 even when it is fixed.
    linear.jointIndices = {1};
    linear.jointCoefficients = {2.0f};
    linear.stiffness = 0.0f;
    BotSpatialTendonPrefab& tendon = bot.spatialTendons.emplace_back();
    // The same joint with a coefficient of -1, so that sign and size both tell the tendon from the
    // linear transmission.
    tendon.routingElements = {{tarvo::RoutingElementType::LinearJoint, 1, {0.0f, 0.0f, 0.0f}, -1.0f}};
    tendon.stiffness = 0.0f;
    tarvo::Error error;
    std::unique_ptr<Bot> built = _robotics.CreateBot(*_scene, bot, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const tarvo::Actor* actor = built->GetArticulatedActor();
    // Displacement is the coefficient times the joint position: 2 * 0.4 = 0.8 for the linear
    // transmission at index 0, and -1 * 0.4 = -0.4 for the tendon at index 1. Swapped order would
    // fail both lines.
    EXPECT_NEAR(tarvo::experimental::GetTransmissionDisplacement(actor, 0, error), 0.8f, 1e-5f);
    EXPECT_NEAR(tarvo::experimental::GetTransmissionDisplacement(actor, 1, error), -0.4f, 1e-5f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Must happen before the refused build, or the count of zero actors at the end would include
    // this bot.
    _robotics.DestroyBot(*_scene, built);

    // A transmission the engine refuses builds no bot and leaves nothing in the scene.
    bot.linearTransmissions[0].jointIndices = {7};
    // The bot has joints 0 and 1 only, so index 7 names none. The error was checked to be clear
    // just above, so a failure seen now comes from this call.
    std::unique_ptr<Bot> refused = _robotics.CreateBot(*_scene, bot, _loader, error);
    EXPECT_EQ(refused, nullptr);
    EXPECT_FALSE(error.IsOK());
    EXPECT_EQ(_scene->GetNumActors(), 0);
}

TEST_F(BotControlTest, ThePoseControllerDrivesTheEngineControllerAndLetsGoWhenDestroyed) {
    tarvo::Error error;
    std::unique_ptr<Bot> built = _robotics.CreateBot(*_scene, Elbow(tarvo::ArticulatedJointType::Hard), _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    tarvo::Actor* actor = built->GetArticulatedActor();
    // Refers to the prefab inside the bot, so it is usable only until DestroyBot at the end.
    const BotPrefab& prefab = built->GetBotPrefab();
    // The fixed base adds nothing; the forearm turns about the elbow with I + m r^2.
    tarvo::DynamicArray<ArticulatedLinkInertia> inertias;
    BuildArticulatedLinkInertias(actor, inertias, error);
    ASSERT_EQ(inertias.size(), 2u);
    // The prefab gives the base 1 kg, yet a base fixed to the world is reported with no mass.
    EXPECT_EQ(inertias[0].mass, 0.0f);
    tarvo::TransformRT links[2];
    actor->GetLinkTransforms({links, 2}, error);
    tarvo::DynamicArray<float> mass;
    ComputeArticulatedMassMatrix(actor, {inertias.data(), 2}, {links, 2}, 1, mass, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(mass.size(), 1u);
    EXPECT_NEAR(mass[0], 0.0725f, 1e-5f);
    // The actor has one degree of freedom and is asked for two. The call fails and the result of
    // the earlier call keeps its size. Expected failures get an Error of their own, so that the
    // shared one stays clear for the calls that must succeed.
    tarvo::Error wrongSize;
    ComputeArticulatedMassMatrix(actor, {inertias.data(), 2}, {links, 2}, 2, mass, wrongSize);
    EXPECT_FALSE(wrongSize.IsOK());
    EXPECT_EQ(mass.size(), 1u);

    tarvo::Error unknown;
    EXPECT_FALSE(_robotics.CreateController("PID", prefab, actor, "c", unknown).IsValid());
    EXPECT_FALSE(unknown.IsOK());
    const ControllerHandle handle =
        _robotics.CreateController(kTarvoArticulatedPoseControllerType, prefab, actor, "pose", error);
    ASSERT_TRUE(handle.IsValid());
    auto* controller = _robotics.GetController<ControllerTarvoArticulatedPose>(handle);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->GetName(), "pose");
    EXPECT_FALSE(controller->IsReady());

    ControllerTarvoArticulatedPoseParams params;
    // One entry per joint, root included: first stiffness, then damping. Only the elbow gets
    // gains.
    params.jointTracking = {{0.0f, 0.0f, -1.0f}, {400.0f, 40.0f, -1.0f}};
    ControllerTarvoArticulatedPoseParams wrong;
    // Three entries for two joints are refused; the valid parameters set next are still accepted.
    wrong.jointTracking.resize(3);
    tarvo::Error refused;
    controller->SetParams(wrong, refused);
    EXPECT_FALSE(refused.IsOK());
    controller->SetParams(params, error);
    // A target before the engine controller is in place is refused.
    ControllerTarvoArticulatedPoseTarget target;
    target.jointPositions = {0.5f};
    tarvo::Error early;
    controller->ComputeOutput({}, target, early);
    EXPECT_FALSE(early.IsOK());

    // Puts the engine's controller on the actor with the parameters set before, which is why 400
    // can be read back from the engine below.
    controller->Initialize(true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(controller->IsReady());
    EXPECT_TRUE(actor->HasPoseController(error));
    tarvo::PoseControllerParams sent;
    // The lists are given room for two links or joints before the engine is asked to fill them.
    for (auto* list : {&sent.linkPosTracking, &sent.linkRotTracking, &sent.jointTracking}) {
        list->resize(2);
    }
    actor->GetPoseControllerParams(sent, error);
    ASSERT_EQ(sent.jointTracking.size(), 2u);
    EXPECT_EQ(sent.jointTracking[1].stiffness, 400.0f);
    ControllerTarvoArticulatedPoseTarget tooShort;
    tarvo::Error mismatch;
    controller->ComputeOutput({}, tooShort, mismatch);
    EXPECT_FALSE(mismatch.IsOK());
    // 200 steps of 0.01 s give the forearm two simulated seconds to settle, with the target sent
    // again before each step.
    for (int step = 0; step < 200; ++step) {
        controller->ComputeOutput({}, target, error);
        _scene->Step(0.01);
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Stiff enough to reach the target up to the sag of m g r cos(q) / k.
    EXPECT_NEAR(Pose(actor)[0], 0.5f, 2.4525f / 400.0f + 0.005f);

    // Destroying the controller also takes the engine's controller off the actor, so it comes
    // before the bot is destroyed. The handle then finds nothing, and destroying it a second time
    // has no effect.
    _robotics.DestroyController(handle);
    EXPECT_EQ(_robotics.GetController(handle), nullptr);
    EXPECT_FALSE(actor->HasPoseController(error));
    _robotics.DestroyController(handle);
    _robotics.DestroyBot(*_scene, built);
}

// A controller whose lists give no stiffness and no damping anywhere (none set, the engine's
// defaults; zeros for every link) is put on as given and says once per Initialize that it holds
// nothing; any gain, damping alone too, is a controller that acts.
TEST_F(BotControlTest, AControllerWithoutGainsSaysOnceThatItHoldsNothing) {
    // The lists in params are link position, link rotation and joint tracking, in that order. The
    // flag set tells parameters never given from empty lists given through SetParams. The 5.0 in
    // the zeros case shows that the third value does not count as a gain.
    const struct {
        const char* name;
        bool set;
        ControllerTarvoArticulatedPoseParams params;
        bool warned;
    } cases[] = {
        {"never set", false, {}, true},
        {"empty lists", true, {}, true},
        {"zeros for every link",
         true,
         {{{0.0f, 0.0f, -1.0f}}, {{0.0f, 0.0f, 5.0f}}, {{0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, -1.0f}}},
         true},
        {"a joint's stiffness", true, {{}, {}, {{0.0f, 0.0f, -1.0f}, {400.0f, 40.0f, -1.0f}}}, false},
        {"damping alone", true, {{}, {}, {{0.0f, 0.0f, -1.0f}, {0.0f, 40.0f, -1.0f}}}, false},
        {"a link's position", true, {{{0.0f, 0.0f, -1.0f}, {100.0f, 0.0f, -1.0f}}, {}, {}}, false},
    };
    // Log lines end in a newline.
    const std::string expected = "The pose controller of 'elbow' has no gains and holds nothing.\n";
    for (const auto& c : cases) {
        tarvo::Error error;
        std::unique_ptr<Bot> built =
            _robotics.CreateBot(*_scene, Elbow(tarvo::ArticulatedJointType::Hard), _loader, error);
        ASSERT_TRUE(error.IsOK()) << c.name << ": " << error.GetMessage();
        const ControllerHandle handle = _robotics.CreateController(
            kTarvoArticulatedPoseControllerType, built->GetBotPrefab(), built->GetArticulatedActor(), "pose", error);
        auto* controller = _robotics.GetController<ControllerTarvoArticulatedPose>(handle);
        ASSERT_NE(controller, nullptr) << c.name;
        if (c.set) {
            controller->SetParams(c.params, error);
        }
        std::vector<std::string> warnings;
        // Installed only around Initialize, so warnings from building the bot or setting
        // parameters are not counted. The function holds a reference to warnings, which lives for
        // one pass of the loop, so it is removed before the pass ends.
        tarvo::log_impl::SetLogFn([&warnings](tarvo::LogChannel channel, const char* message, const char*, int) {
            if (channel == tarvo::LogChannel::Warning) {
                warnings.emplace_back(message);
            }
        });
        controller->Initialize(true, error);
        tarvo::log_impl::SetLogFn({});
        EXPECT_TRUE(error.IsOK()) << c.name << ": " << error.GetMessage();
        EXPECT_TRUE(controller->IsReady()) << c.name;
        // Compares the whole list: a repeated message or some other warning fails the case too.
        EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{expected} : std::vector<std::string>{}) << c.name;
        _robotics.DestroyController(handle);
        _robotics.DestroyBot(*_scene, built);
    }
}

TEST_F(BotControlTest, AFreeRootsTargetIsTheMoveFromWhereTheBotWasBuilt) {
    BotPrefab bot = Elbow(tarvo::ArticulatedJointType::Free);
    bot.worldFromRoot.translation = {1.0f, 0.0f, 0.0f};
    tarvo::Error error;
    std::unique_ptr<Bot> built = _robotics.CreateBot(*_scene, bot, _loader, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    tarvo::Actor* actor = built->GetArticulatedActor();
    // Made directly instead of through _robotics, so there is no handle to destroy and the test
    // detaches it itself.
    ControllerTarvoArticulatedPose controller(built->GetBotPrefab(), actor, "pose");
    controller.Initialize(true, error);
    ControllerTarvoArticulatedPoseTarget target;
    // The quaternion is x, y, z, w: sin and cos of 22.5 degrees, a turn of 45 degrees about z.
    target.worldFromRoot = {{0.0f, 0.0f, 0.38268343f, 0.92387953f}, {1.0f, 0.5f, 0.0f}};
    target.jointPositions = {0.25f};
    controller.ComputeOutput({}, target, error);
    std::vector<float> pose(7);
    actor->GetArticulatedTargetPose({pose.data(), pose.size()}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Three translations, three rotation values, then the elbow. The bot was built at x = 1, so
    // the target (1, 0.5, 0) is a move of (0, 0.5, 0), and 45 degrees about z is 0.785 rad.
    const std::vector<float> expected = {0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.78539816f, 0.25f};
    for (size_t i = 0; i < pose.size(); ++i) {
        EXPECT_NEAR(pose[i], expected[i], 1e-5f) << i;
    }
    controller.Detach();
    EXPECT_FALSE(actor->HasPoseController(error));
}

TEST_F(BotControlTest, ControllerFilesReadBackEqualAndForeignFilesAreRefused) {
    // A writable array, because mkdtemp replaces the X characters in place; the folder path is
    // read from it only afterwards.
    char pattern[] = "/tmp/ordwin_controller_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    ControllerTarvoArticulatedPoseParams params;
    params.linkPosTracking = {{0.0f, 0.0f, -1.0f}};
    // Values without a short decimal form, so that digits lost in the file would break the exact
    // comparison below.
    params.jointTracking = {{0.0f, 0.0f, -1.0f}, {98.69605f, 6.2831855f, 0.10132118f}};
    tarvo::Error error;
    params.SaveToFile(folder / "arm_pose.ordwin_controller", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ControllerTarvoArticulatedPoseParams read;
    read.LoadFromFile(folder / "arm_pose.ordwin_controller", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(read == params);

    // Well-formed JSON with a key that the parameters do not have. The temporary stream closes at
    // the end of the statement, so the file is complete before it is loaded.
    std::ofstream(folder / "other.ordwin_controller") << R"({"jointTracking": [], "gains": 3})";
    tarvo::Error refused;
    read.LoadFromFile(folder / "other.ordwin_controller", refused);
    EXPECT_FALSE(refused.IsOK());
    // A refused load leaves the parameters read earlier as they were.
    EXPECT_TRUE(read == params);
    // A FIFO is refused at once, in a child process in case it is waited on.
    ASSERT_EQ(::mkfifo((folder / "fifo.ordwin_controller").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until there is a writer. The child exits with 0
    // only if the message matches exactly, and _Exit ends it without running destructors on its
    // copy of the engine state.
    EXPECT_EXIT(
        {
            tarvo::Error fifo;
            read.LoadFromFile(folder / "fifo.ordwin_controller", fifo);
            std::fprintf(stderr, "error: %s\n", fifo.GetMessage());
            std::_Exit(std::string(fifo.GetMessage()) ==
                               "Failed to read controller file: " + (folder / "fifo.ordwin_controller").string()
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "error: ");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace ordwin::robotics
