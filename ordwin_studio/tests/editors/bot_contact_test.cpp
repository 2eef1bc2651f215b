// The bot editor's contact filters: the pair matrix over the engine's own rule, the probe at the
// default pose and the estimation on its own thread (completed, cancelled, unable to probe, cut
// short by closing the tab).

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "editors/bot_editor_contact.h"
#include "ordwin_robotics/robotics.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

class BotContactTest : public BotEditorTest {
protected:
    // A base with three children, each turning in place about z on a revolute joint within +-1
    // rad: "left" and "right" 5 mm apart at the zero pose, where the bot is built (links that
    // overlap there would not collide at all), overlap in every other pose, "far" touches neither;
    // every link a 0.1 m cube shape. The default pose turns "left" by 0.25 rad.
    robotics::BotPrefab SiblingsBot() {
        WriteText(_workspace / ".ordwin_root", "");
        WriteEngineModel(_workspace / "bots" / "shapes" / "cube.tarvo.h5", false, 0.1f);
        const std::string cube = (_workspace / "bots" / "shapes" / "cube.tarvo.h5").string();
        robotics::BotPrefab bot;
        bot.name = "siblings";
        const struct {
            const char* name;
            float x;
            float y;
        } links[] = {{"base", 0.0f, 0.0f}, {"left", 0.5f, 0.0f}, {"right", 0.605f, 0.0f}, {"far", 0.0f, 0.6f}};
        for (const auto& entry : links) {
            robotics::BotLinkPrefab& link = bot.links.emplace_back();
            link.name = entry.name;
            link.parentLink = bot.links.size() == 1 ? -1 : 0;
            link.shape = cube;
            link.mass = 1.0f;
            robotics::BotJointPrefab& joint = bot.joints.emplace_back();
            joint.name = std::string(entry.name) + "_joint";
            joint.parentLinkFromJoint.translation = {entry.x, entry.y, 0.0f};
            if (bot.joints.size() == 1) {
                joint.type = tarvo::ArticulatedJointType::Hard;
            } else {
                joint.type = tarvo::ArticulatedJointType::Revolute;
                joint.axis = {0.0f, 0.0f, 1.0f};
                joint.minLimit = tarvo::NdArray<float, 3>{0.0f, 0.0f, -1.0f};
                joint.maxLimit = tarvo::NdArray<float, 3>{0.0f, 0.0f, 1.0f};
            }
        }
        bot.defaultPose = {0.25f, 0.0f, 0.0f};
        return bot;
    }

    // One frame drawing "Bot Contact" at the top left, 600 x 500.
    static ProbeFrame WindowFrame(BotEditor& editor) {
        return [&editor](ImVec2 mouse, bool down) {
            SetFrameInput(ImVec2(1280.0f, 800.0f), mouse, down);
            ImGui::NewFrame();
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(600.0f, 500.0f));
            bool open = true;
            ShowBotContactWindow(editor, &open);
            ImGui::EndFrame();
        };
    }

    static std::vector<std::string> Overrides(const robotics::BotPrefab& bot) {
        std::vector<std::string> entries;
        for (const robotics::BotContactOverride& entry : bot.contactOverrides) {
            entries.push_back(std::string(entry.linkA.c_str()) + "-" + entry.linkB.c_str() +
                              (entry.enable ? " on" : " off"));
        }
        return entries;
    }
};

TEST_F(BotContactTest, OverridesAreWrittenOnlyWhereTheyDifferFromTheEnginesOwnRule) {
    robotics::BotPrefab bot = SiblingsBot();
    BotContactFilterBuilder filters(bot);
    ASSERT_EQ(filters.GetLinkCount(), 4);
    // Links joined by one joint are left apart by the engine; siblings are not.
    ASSERT_TRUE(filters.IsImplicitlyDisabled(0, 1));
    ASSERT_TRUE(filters.IsImplicitlyDisabled(2, 0));
    ASSERT_FALSE(filters.IsImplicitlyDisabled(1, 2));
    EXPECT_FALSE(filters.IsEnabled(0, 1));
    EXPECT_TRUE(filters.IsEnabled(1, 2));

    // Disabling an implicitly disabled pair removes a user override instead of adding one.
    bot.contactOverrides.push_back({"left", "base", true});
    EXPECT_TRUE(filters.HasOverride(0, 1));
    EXPECT_TRUE(filters.IsEnabled(1, 0));
    filters.SetFilter(0, 1, false);
    EXPECT_TRUE(bot.contactOverrides.empty());
    // Enabling an enabled pair writes nothing; disabling it writes one entry, in either order.
    filters.SetFilter(1, 2, true);
    EXPECT_TRUE(bot.contactOverrides.empty());
    filters.SetFilter(2, 1, false);
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"right-left off"}));
    EXPECT_EQ(filters.FindFilterIndex(1, 2), 0);
    filters.SetFilter(1, 2, true);
    EXPECT_TRUE(bot.contactOverrides.empty());

    // Both "all" operations first remove every override.
    bot.contactOverrides.push_back({"left", "right", false});
    filters.SetAll(true);
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"base-left on", "base-right on", "base-far on"}));
    filters.SetAll(false);
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"left-right off", "left-far off", "right-far off"}));
    for (int32_t i = 0; i < 4; ++i) {
        for (int32_t j = i + 1; j < 4; ++j) {
            EXPECT_FALSE(filters.IsEnabled(i, j)) << i << " " << j;
        }
    }
}

TEST_F(BotContactTest, DisableCollidingWritesTheOverlappingPairsAndTheLiveBotHonoursThem) {
    BotEditor* editor = OpenBot(SiblingsBot(), "siblings.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    const ProbeFrame frame = WindowFrame(*editor);
    frame(ImVec2(-50.0f, -50.0f), false);
    ImGuiWindow* window = ImGui::FindWindowByName("Bot Contact");
    ASSERT_NE(window, nullptr);
    const std::optional<ImVec2> button =
        FindItem(frame, ImHashStr("Disable Colliding", 0, window->ID), ImVec2(600.0f, 120.0f));
    ASSERT_TRUE(button.has_value());
    ClickAt(frame, *button);
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"left-right off"}));
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    EXPECT_TRUE(editor->GetUndoHistory().CanUndo());

    // The grid's cell of left and far (row 1, column 3) switches that pair off.
    ImGuiWindow* grid = nullptr;
    for (ImGuiWindow* candidate : ImGui::GetCurrentContext()->Windows) {
        if (std::string(candidate->Name).find("##ContactGrid") != std::string::npos) {
            grid = candidate;
        }
    }
    ASSERT_NE(grid, nullptr);
    const int pair = 1 * 4 + 3;
    const std::optional<ImVec2> cell =
        FindItem(frame, ImHashStr("##c", 0, ImHashData(&pair, sizeof(pair), grid->ID)), ImVec2(600.0f, 500.0f));
    ASSERT_TRUE(cell.has_value());
    ClickAt(frame, *cell);
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"left-right off", "left-far off"}));

    // The live bot's links no longer collide.
    UseFixedSteps(editor);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_NE(editor->GetLiveBot(), nullptr);
    tarvo::Actor* actor = editor->GetLiveBot()->GetArticulatedActor();
    bool enabled = true;
    bool checked = false;
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) {
        tarvo::Error inner;
        const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(inner);
        if (links.size() == 4) {
            enabled = scene->IsActorContactEnabled(links[1], links[2], inner);
            checked = inner.IsOK();
        }
    });
    live.GetAsyncScene()->WaitForQueuedCommands();
    live.DestroyTarvoScene();
    EXPECT_TRUE(checked);
    EXPECT_FALSE(enabled);
}

TEST_F(BotContactTest, ACompletedEstimationDisablesExactlyTheCandidatesNeverSeenTouching) {
    BotEditor* editor = OpenBot(SiblingsBot(), "siblings.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    BotContactEstimator& estimator = editor->GetContactEstimator();
    // Below 1 only the four fixed poses run.
    for (const int32_t iterations : {5, 0}) {
        bot.contactOverrides.clear();
        bot.contactOverrides.push_back({"base", "left", true});
        estimator.Start(_studio->GetContext(), nullptr, bot, iterations);
        EXPECT_EQ(estimator.total.load(), iterations);
        ASSERT_TRUE(WaitFor([&] { return estimator.finished.load(); }));
        EXPECT_EQ(estimator.progress.load(), iterations);
        EXPECT_TRUE(PollContactEstimation(*editor));
        EXPECT_FALSE(estimator.running.load());
        // left and right overlap once turned; far never touches them. The override from before
        // the run is gone, and the default pose is the one the run started from.
        EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"left-far off", "right-far off"})) << iterations;
        ASSERT_EQ(bot.defaultPose.size(), 3u);
        EXPECT_FLOAT_EQ(bot.defaultPose[0], 0.25f);
    }
}

TEST_F(BotContactTest, AnEstimationWithoutCandidatesEndsAfterOneSampleAndClearsTheOverrides) {
    robotics::BotPrefab plain = SiblingsBot();
    for (robotics::BotLinkPrefab& link : plain.links) {
        link.shape.clear();
    }
    BotEditor* editor = OpenBot(plain, "shapeless.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    bot.contactOverrides.push_back({"left", "right", false});
    BotContactEstimator& estimator = editor->GetContactEstimator();
    estimator.Start(_studio->GetContext(), nullptr, bot, 1000000);
    ASSERT_TRUE(WaitFor([&] { return estimator.finished.load(); }));
    // The fixed poses already found nothing left to look for.
    EXPECT_EQ(estimator.progress.load(), 0);
    EXPECT_TRUE(PollContactEstimation(*editor));
    EXPECT_TRUE(bot.contactOverrides.empty());
}

TEST_F(BotContactTest, ACancelledEstimationRestoresThePoseAndKeepsTheOverrides) {
    BotEditor* editor = OpenBot(SiblingsBot(), "siblings.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    bot.contactOverrides.push_back({"left", "far", false});
    BotContactEstimator& estimator = editor->GetContactEstimator();
    estimator.Start(_studio->GetContext(), nullptr, bot, 1000000);
    // The sampled poses show in the bot while the run goes on.
    ASSERT_TRUE(WaitFor([&] { return estimator.progress.load() > 0; }));
    EXPECT_FALSE(PollContactEstimation(*editor));
    ASSERT_EQ(bot.defaultPose.size(), 3u);
    EXPECT_NE(bot.defaultPose[0], 0.25f);
    estimator.cancelRequested = true;
    ASSERT_TRUE(WaitFor([&] { return estimator.finished.load(); }));
    EXPECT_FALSE(PollContactEstimation(*editor));
    EXPECT_FLOAT_EQ(bot.defaultPose[0], 0.25f);
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"left-far off"}));
    EXPECT_FALSE(estimator.running.load());
}

TEST_F(BotContactTest, AnEstimationThatCannotProbeKeepsTheOverridesAndLogsWhy) {
    BotEditor* editor = OpenBot(SiblingsBot(), "siblings.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    bot.contactOverrides.push_back({"left", "far", true});
    BotContactEstimator& estimator = editor->GetContactEstimator();
    // No engine context: the probe cannot be built.
    estimator.Start(nullptr, nullptr, bot, 10);
    ASSERT_TRUE(WaitFor([&] { return estimator.finished.load(); }));
    EXPECT_FALSE(PollContactEstimation(*editor));
    EXPECT_EQ(Overrides(bot), (std::vector<std::string>{"left-far on"}));
    EXPECT_FLOAT_EQ(bot.defaultPose[0], 0.25f);
    EXPECT_TRUE(WaitFor([&] { return Logged(tarvo::LogChannel::Error, "BotContactProbe: null context"); }));
}

TEST_F(BotContactTest, ClosingTheTabMidRunWritesTheStartingPoseBack) {
    BotEditor* editor = OpenBot(SiblingsBot(), "siblings.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    BotAsset* asset = editor->GetBotAsset();
    BotContactEstimator& estimator = editor->GetContactEstimator();
    estimator.Start(_studio->GetContext(), nullptr, asset->GetBotPrefab(), 1000000);
    ASSERT_TRUE(WaitFor([&] { return estimator.progress.load() > 0; }));
    PollContactEstimation(*editor);
    ASSERT_NE(asset->GetBotPrefab().defaultPose[0], 0.25f);
    _studio->CloseEditor(static_cast<int>(_studio->GetEditors().size()) - 1);
    EXPECT_FLOAT_EQ(asset->GetBotPrefab().defaultPose[0], 0.25f);
    EXPECT_TRUE(asset->GetBotPrefab().contactOverrides.empty());
}

} // namespace
} // namespace ordwin::studio::testing
