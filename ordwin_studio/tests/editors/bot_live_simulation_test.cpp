// The bot editor running its bot live: the elbow falls, or holds under the pose controller tuned
// from its mass matrix, follows targets and efforts; the post-step exchange of link poses and
// transmission displacements; stopping, an empty stage, another tab, and the controller export.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "rendering/scene_stage.h"
#include "simulation/physics_drag_controller.h"

namespace ordwin::studio::testing {
namespace {

// m g r / (w^2 I): the forearm's torque against the 5 Hz stiffness about the elbow.
constexpr float kSag = 2.4525f / (986.96044f * 0.0725f);

using BotLiveSimulationTest = BotEditorTest;

TEST_F(BotLiveSimulationTest, ReleasedHorizontalTheForearmFallsUncontrolled) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    const std::vector<ElbowSample> samples = RunLive(editor, 1.0);
    const auto passed = std::find_if(samples.begin(), samples.end(), [](const ElbowSample& s) { return s.angle > 0.5f; });
    ASSERT_NE(passed, samples.end());
    EXPECT_LE(passed->time, 1.0);
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
}

TEST_F(BotLiveSimulationTest, UnderPoseControlTheElbowSagsByItsStiffnessAndSettles) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    editor->GetControl().SetPoseControlEnabled(true);
    const std::vector<ElbowSample> samples = RunLive(editor, 3.0);
    const float settled = At(samples, 3.0).angle;
    EXPECT_NEAR(settled, kSag, 0.2f * kSag);
    float low = settled;
    float high = settled;
    for (const ElbowSample& sample : samples) {
        if (sample.time >= 2.5 && sample.time <= 3.0) {
            low = std::min(low, sample.angle);
            high = std::max(high, sample.angle);
        }
    }
    EXPECT_LT(high - low, 1e-3f);
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
}

TEST_F(BotLiveSimulationTest, APoseTargetIsReachedAndGravityCompensationOrAnEffortHolds) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    BotControl& control = editor->GetControl();
    control.SetPoseControlEnabled(true);
    const std::vector<float> target = {0.5f};
    const std::vector<ElbowSample> reaching =
        RunLive(editor, 2.0, [&] { control.SetTargets({target.data(), target.size()}); });
    EXPECT_NEAR(At(reaching, 2.0).angle, 0.5f, 0.05f);
    EXPECT_EQ(control.GetTargets(), target) << "stopping keeps the targets";

    control.SetPoseControlEnabled(false);
    control.SetEmulateGravityCompensation(true);
    const std::vector<ElbowSample> weightless = RunLive(editor, 1.0);
    ASSERT_FALSE(weightless.empty());
    for (const ElbowSample& sample : weightless) {
        EXPECT_LT(std::abs(sample.angle), 1e-3f) << sample.time;
    }

    control.SetEmulateGravityCompensation(false);
    const std::vector<float> effort = {-2.4525f};
    const std::vector<ElbowSample> pushed =
        RunLive(editor, 2.0, [&] { control.SetEfforts({effort.data(), effort.size()}); });
    ASSERT_FALSE(pushed.empty());
    for (const ElbowSample& sample : pushed) {
        EXPECT_LT(std::abs(sample.angle), 0.01f) << sample.time;
    }
    EXPECT_EQ(control.GetEfforts(), (std::vector<float>{0.0f}));
}

// The UI editing the controls while the simulation reads them each step (run under TSan too).
TEST_F(BotLiveSimulationTest, TargetAndGainEditsWhileThePoseControllerRuns) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    BotControl& control = editor->GetControl();
    control.SetPoseControlEnabled(true);
    int edits = 0;
    float lastTarget = 0.0f;
    // Paced to real time, so that the UI's side gets its thousands of polls however fast the
    // machine steps (unpaced, a quiet machine ran the 10 s in ten polls).
    TarvoAsyncScene& live = editor->GetLiveScene();
    const auto pace = [&] {
        live.GetPhysicsSettings().scene.throttleToRealTime = true;
        live.ApplySceneSettings();
    };
    const std::vector<ElbowSample> samples = RunLive(editor, 5.0, pace, [&](double time) {
        // A new target every few thousandths of a second, the last one from 3 s on: the frame the
        // UI reads may lag the simulation on a loaded machine, so the last target gets seconds to
        // settle, not one.
        if (time < 3.0) {
            lastTarget = 0.4f * static_cast<float>(std::sin(time));
        }
        const std::vector<float> target = {lastTarget};
        control.SetTargets({target.data(), target.size()});
        control.SetBandwidthHz(4.0f + static_cast<float>(edits % 3));
        control.SetConfigurationDependentGains(edits % 2 == 0);
        ++edits;
    });
    EXPECT_GT(edits, 10);
    EXPECT_EQ(editor->GetLatestFrame().linkNames, (std::vector<std::string>{"elbow/base", "elbow/forearm"}));
    // Held near the last target, up to a sag of at most that of the softest gains (4 Hz).
    EXPECT_NEAR(At(samples, 5.0).angle, lastTarget, 2.0f * kSag);
}

TEST_F(BotLiveSimulationTest, TransmissionsThenTendonsGiveOneDisplacementEachInThatOrder) {
    robotics::BotPrefab bot = ElbowBot();
    bot.defaultPose = {0.3f};
    robotics::BotLinearTransmissionPrefab& linear = bot.linearTransmissions.emplace_back();
    linear.jointIndices = {1};
    linear.jointCoefficients = {2.0f};
    linear.stiffness = 0.0f;
    robotics::BotSpatialTendonPrefab& tendon = bot.spatialTendons.emplace_back();
    tendon.routingElements = {{tarvo::RoutingElementType::LinearJoint, 1, {0.0f, 0.0f, 0.0f}, -1.0f}};
    tendon.stiffness = 0.0f;
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    TarvoAsyncScene& live = editor->GetLiveScene();
    UseFixedSteps(editor);
    live.CreateScene(live.GetSceneName(), true);
    live.RequestStepThenPause();
    ASSERT_TRUE(WaitFor([&] {
        editor->SyncFromPhysics();
        return editor->GetLiveDisplacements().size() == 2;
    }));
    const std::vector<float>& displacements = editor->GetLiveDisplacements();
    // One step from 0.3 rad: the transmission reads 2 q, the tendon -q.
    EXPECT_NEAR(displacements[0], 0.6f, 0.02f);
    EXPECT_NEAR(displacements[1], -0.5f * displacements[0], 1e-5f);
    live.DestroyTarvoScene();

    // Without either, the displacements are empty.
    BotEditor* plain = OpenBot(ElbowBot(), "plain.ordwin_bot");
    ASSERT_NE(plain, nullptr);
    UseFixedSteps(plain);
    plain->GetLiveScene().CreateScene(plain->GetLiveScene().GetSceneName(), true);
    plain->GetLiveScene().RequestStepThenPause();
    ASSERT_TRUE(WaitFor([&] {
        plain->SyncFromPhysics();
        return !plain->GetLatestFrame().linkNames.empty();
    }));
    EXPECT_TRUE(plain->GetLiveDisplacements().empty());
}

TEST_F(BotLiveSimulationTest, OnlyTheNewestOfTwoStepsIsAppliedAndStoppingPutsTheStagedPosesBack) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    const tarvo::TransformRT staged = editor->GetStage().GetStagedActors()[1].stagedWorldTransform;
    TarvoAsyncScene& live = editor->GetLiveScene();
    UseFixedSteps(editor);
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_NE(editor->GetDragController(), nullptr);
    std::mutex mutex;
    std::vector<tarvo::TransformRT> forearm;
    tarvo::Actor* actor = editor->GetLiveBot()->GetArticulatedActor();
    const tarvo::CallbackHandle handle = live.GetAsyncScene()->RegisterPostStepCallback(
        "BotLiveSimulationTest::Forearm",
        [&](const tarvo::StepInfo&) {
            tarvo::TransformRT links[2];
            tarvo::Error error;
            actor->GetLinkTransforms({links, 2}, error);
            std::lock_guard<std::mutex> lock(mutex);
            forearm.push_back(links[1]);
        },
        200);
    const auto steps = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return forearm.size();
    };
    for (size_t step = 1; step <= 2; ++step) {
        live.RequestStepThenPause();
        ASSERT_TRUE(WaitFor([&] { return steps() == step; }));
    }
    editor->SyncFromPhysics();
    const tarvo::TransformRT shown = editor->GetStage().GetStagedActors()[1].currentWorldTransform;
    EXPECT_TRUE(shown == forearm[1]);
    EXPECT_FALSE(shown == forearm[0]) << "the forearm falls between the steps";

    // A third step waits, unapplied, when the run stops.
    live.RequestStepThenPause();
    ASSERT_TRUE(WaitFor([&] { return steps() == 3; }));
    live.GetAsyncScene()->CancelCallback(handle);
    live.DestroyTarvoScene();
    EXPECT_EQ(editor->GetDragController(), nullptr);
    for (const StagedActor& link : editor->GetStage().GetStagedActors()) {
        EXPECT_TRUE(link.currentWorldTransform == link.stagedWorldTransform) << link.name;
    }
    editor->SyncFromPhysics();
    EXPECT_TRUE(editor->GetStage().GetStagedActors()[1].currentWorldTransform == staged);
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
}

TEST_F(BotLiveSimulationTest, AnEmptyStageRunsWithoutABotAndAnotherTabEndsARun) {
    robotics::BotPrefab empty;
    empty.name = "empty";
    BotEditor* nothing = OpenBot(empty, "empty.ordwin_bot");
    ASSERT_NE(nothing, nullptr);
    EXPECT_TRUE(nothing->GetStage().IsEmpty());
    TarvoAsyncScene& live = nothing->GetLiveScene();
    UseFixedSteps(nothing);
    live.CreateScene(live.GetSceneName(), true);
    EXPECT_TRUE(nothing->IsSimulating());
    EXPECT_EQ(nothing->GetLiveBot(), nullptr);
    EXPECT_FALSE(nothing->RegisterPostStepCallback(live.GetAsyncScene()).IsValid());
    std::atomic<int> stepped{0};
    live.GetAsyncScene()->RegisterPostStepCallback("BotLiveSimulationTest::Count", [&](const tarvo::StepInfo&) { ++stepped; },
                                                   200);
    live.RequestStepThenPause();
    EXPECT_TRUE(WaitFor([&] { return stepped.load() == 1; }));
    nothing->SyncFromPhysics();
    EXPECT_TRUE(nothing->GetLatestFrame().linkNames.empty());

    // Opening another bot makes its tab current: the run of this one ends.
    BotEditor* elbow = OpenBot(ElbowBot());
    ASSERT_NE(elbow, nullptr);
    EXPECT_FALSE(nothing->IsSimulating());
    elbow->GetLiveScene().CreateScene(elbow->GetLiveScene().GetSceneName(), true);
    ASSERT_TRUE(elbow->IsSimulating());
    _studio->FocusEditor(0);
    EXPECT_FALSE(elbow->IsSimulating());
}

TEST_F(BotLiveSimulationTest, TheExportedControllerReadsBackAsItsParameters) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    BotControl& control = editor->GetControl();
    const std::filesystem::path folder = _workspace / "bots" / "control";
    const std::filesystem::path file = folder / "elbow_pose.ordwin_controller";
    // Nothing without a run.
    control.ExportPoseController(nullptr, file.string());
    EXPECT_FALSE(std::filesystem::exists(file));

    control.SetPoseControlEnabled(true);
    TarvoAsyncScene& live = editor->GetLiveScene();
    UseFixedSteps(editor);
    live.CreateScene(live.GetSceneName(), true);
    // The dialog starts in the bot's "control" folder with the bot's name.
    control.BeginControllerExport(editor->GetBotAsset()->GetPath());
    FileDialog& dialog = _studio->GetFileDialog();
    ASSERT_TRUE(dialog.IsOpen());
    EXPECT_EQ(dialog.GetTitle(), "Export Pose Controller");
    EXPECT_EQ(dialog.GetFolder().AsFilesystemPath(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    dialog.Cancel();

    // Before the first step the export builds the controller itself.
    control.HandleChosenExportPath(tarvo::Path(file), live.GetAsyncScene());
    EXPECT_FALSE(control.IsOverwriteQuestionPending());
    ASSERT_TRUE(std::filesystem::exists(file));
    robotics::ControllerTarvoArticulatedPoseParams written;
    tarvo::Error error;
    written.LoadFromFile(file, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    robotics::ControllerTarvoArticulatedPoseParams params;
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene*) {
        ASSERT_NE(control.GetController(), nullptr);
        params = control.GetController()->GetParams();
    });
    live.GetAsyncScene()->WaitForQueuedCommands();
    EXPECT_TRUE(written == params);
    ASSERT_EQ(params.jointTracking.size(), 2u);
    EXPECT_GT(params.jointTracking[1].stiffness, 0.0f);

    // Another extension is made ".ordwin_controller"; an existing file of that name is replaced
    // only when the user says yes.
    std::ofstream(file) << "kept";
    control.HandleChosenExportPath(tarvo::Path(folder / "elbow_pose.json"), live.GetAsyncScene());
    ASSERT_TRUE(control.IsOverwriteQuestionPending());
    control.AnswerOverwriteQuestion(false, live.GetAsyncScene());
    EXPECT_FALSE(control.IsOverwriteQuestionPending());
    std::ifstream kept(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    control.HandleChosenExportPath(tarvo::Path(folder / "elbow_pose.json"), live.GetAsyncScene());
    control.AnswerOverwriteQuestion(true, live.GetAsyncScene());
    written.LoadFromFile(file, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(std::filesystem::exists(folder / "elbow_pose.json"));
    // A new name with another extension goes without a question.
    control.HandleChosenExportPath(tarvo::Path(folder / "fresh.txt"), live.GetAsyncScene());
    EXPECT_FALSE(control.IsOverwriteQuestionPending());
    EXPECT_TRUE(std::filesystem::exists(folder / "fresh.ordwin_controller"));
    live.DestroyTarvoScene();
}

} // namespace
} // namespace ordwin::studio::testing
