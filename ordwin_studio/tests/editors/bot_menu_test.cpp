// The bot editor's "Bot" menu: batch renaming of links and joints (the preview's conflicts, what
// a renaming rewrites, the dialog's "Apply"), the prefab export's folder and how its robots hold
// their poses against the bot editor, the archive of a bot with absolute model paths, the URDF
// export's proposal, mass baking and the copies of the bot's text.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/file_dialog.h"
#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "editors/bot_editor_control.h"
#include "editors/tarvo_prefab_editor.h"
#include "io/urdf_primitives.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "ui/asset_browser.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether a JSON text holds a number that is a negative zero ("-0", "-0.0", "-0.000").
bool WritesANegativeZero(const std::string& text) {
    for (size_t at = text.find("-0"); at != std::string::npos; at = text.find("-0", at + 1)) {
        size_t end = at + 2;
        if (end < text.size() && text[end] == '.') {
            ++end;
            while (end < text.size() && text[end] == '0') {
                ++end;
            }
        }
        if (end >= text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) {
            return true;
        }
    }
    return false;
}

class BotMenuTest : public BotEditorTest {
protected:
    void SetUp() override {
        BotEditorTest::SetUp();
        ImGui::GetIO().IniFilename = nullptr;
    }

    // The elbow bot with a hand below the forearm; collision shapes on all three links.
    robotics::BotPrefab ArmBot() {
        robotics::BotPrefab bot = ElbowBot();
        for (const char* name : {"base", "forearm", "hand"}) {
            WriteEngineModel(_workspace / "bots" / "shapes" / (std::string(name) + ".tarvo.h5"), false, 0.1f);
        }
        AddHandBelowForearm(bot);
        const char* names[] = {"base", "forearm", "hand"};
        for (size_t i = 0; i < 3; ++i) {
            bot.links[i].shape = (_workspace / "bots" / "shapes" / (std::string(names[i]) + ".tarvo.h5")).string();
        }
        return bot;
    }

    // A robot as a user who copied only its URDF imports it: links whose collision element is a
    // primitive get it as their collision model, the others (meshes absent) none, counted in
    // withoutShape. Empty, with a failure added, when the file is refused.
    robotics::BotPrefab ImportRealRobot(const char* file, size_t& withoutShape) {
        const std::filesystem::path urdf = _workspace / "urdf" / file;
        std::filesystem::create_directories(urdf.parent_path());
        std::filesystem::copy_file(std::filesystem::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots" / file,
                                   urdf, std::filesystem::copy_options::overwrite_existing);
        robotics::UrdfMeshReferences references;
        tarvo::Error error;
        robotics::BotPrefab bot = robotics::LoadBotPrefabFromUrdfFile(urdf.string(), references, error);
        if (!error.IsOK()) {
            ADD_FAILURE() << file << ": " << error.GetMessage();
            return {};
        }
        withoutShape = 0;
        for (size_t i = 0; i < bot.links.size(); ++i) {
            const robotics::UrdfPrimitive primitive =
                i < references.links.size() ? references.links[i].collisionPrimitive : robotics::UrdfPrimitive{};
            if (primitive.kind == robotics::UrdfPrimitiveKind::None) {
                ++withoutShape;
                continue;
            }
            const tarvo::Path shape = Workspace("bots/shapes/" + std::string(bot.links[i].name.c_str()) + ".tarvo.h5");
            EXPECT_TRUE(WriteUrdfPrimitiveModel(primitive, shape, false)) << bot.links[i].name.c_str();
            bot.links[i].shape = shape.ToString();
        }
        return bot;
    }

    // A mod bot "mod" on the elbow bot, attaching one link (on a Hard joint "<link>_joint") per
    // (link, parent) entry, opened in its tab.
    BotEditor* OpenModBot(const std::vector<std::pair<std::string, std::string>>& attached) {
        robotics::ModBotPrefab mod;
        mod.name = "mod";
        mod.base = SaveBot(ElbowBot(), "elbow.ordwin_bot").ToString();
        for (const auto& [link, parent] : attached) {
            robotics::AttachLink attach;
            attach.name = link;
            attach.parentLinkName = parent;
            attach.joint.name = link + "_joint";
            attach.joint.type = tarvo::ArticulatedJointType::Hard;
            attach.link.name = link;
            mod.modifications.push_back(attach);
        }
        tarvo::Error error;
        robotics::SaveToFile(mod, _workspace / "bots" / "mod.ordwin_bot", error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return OpenPath(Workspace("bots/mod.ordwin_bot"));
    }

    // The entry of the editor's "Bot" menu, found as the pointer finds it: whether it is drawn
    // disabled (nothing when the menu or the entry is not found). With click, an enabled entry is
    // chosen; else the menu is closed again.
    std::optional<bool> MenuEntryDisabled(BotEditor& editor, const char* entry, bool click) {
        const ProbeFrame frame = [&editor](ImVec2 mouse, bool down) {
            SetFrameInput(ImVec2(1280.0f, 800.0f), mouse, down);
            ImGui::NewFrame();
            if (ImGui::BeginMainMenuBar()) {
                editor.ShowMainMenuItems();
                ImGui::EndMainMenuBar();
            }
            ImGui::EndFrame();
        };
        frame(ImVec2(-50.0f, -50.0f), false);
        ImGuiWindow* bar = ImGui::FindWindowByName("##MainMenuBar");
        if (bar == nullptr) {
            return std::nullopt;
        }
        const std::optional<ImVec2> menu =
            FindItem(frame, ImHashStr("Bot", 0, ImHashStr("##menubar", 0, bar->ID)), ImVec2(200.0f, 24.0f));
        if (!menu) {
            return std::nullopt;
        }
        ClickAt(frame, *menu);
        ImGuiContext& g = *ImGui::GetCurrentContext();
        ImGuiWindow* popup = g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
        if (popup == nullptr) {
            return std::nullopt;
        }
        const ImGuiID id = ImHashStr(entry, 0, popup->ID);
        const ImVec2 area(popup->Pos.x + popup->Size.x, popup->Pos.y + popup->Size.y);
        for (float y = popup->Pos.y + 2.0f; y < area.y; y += 3.0f) {
            const ImVec2 at(popup->Pos.x + 30.0f, y);
            frame(at, false);
            if (g.HoveredId == id) {
                const bool disabled = g.HoveredIdDisabled;
                const ImVec2 away(900.0f, 700.0f);
                frame(click && !disabled ? at : away, false);
                ClickAt(frame, click && !disabled ? at : away);
                return disabled;
            }
        }
        return std::nullopt;
    }

    // The exported prefab, read shallow, after checking that its scene section holds the gravity
    // and nothing of the solver.
    static tarvo::prefab::ScenePrefab ReadExportedScene(const std::filesystem::path& file,
                                                        const tarvo::NdArray<float, 3>& gravity) {
        tarvo::Error error;
        tarvo::prefab::ScenePrefab shallow = tarvo::prefab::ShallowLoadFromFile(file.string(), error);
        EXPECT_TRUE(error.IsOK()) << file << ": " << error.GetMessage();
        EXPECT_TRUE(shallow.scene.has_value() && shallow.scene->gravity.has_value()) << file;
        if (shallow.scene.has_value() && shallow.scene->gravity.has_value()) {
            EXPECT_EQ(*shallow.scene->gravity, gravity) << file;
            EXPECT_FALSE(shallow.scene->solver.has_value()) << file;
        }
        return shallow;
    }

    // One frame drawing the batch-rename dialog.
    ProbeFrame DialogFrame(BotEditor& editor) {
        return [&editor](ImVec2 mouse, bool down) {
            SetFrameInput(ImVec2(1280.0f, 800.0f), mouse, down);
            ImGui::NewFrame();
            editor.ShowBatchRenameLinksJointsModal();
            ImGui::EndFrame();
        };
    }
};

// ---- batch renaming

TEST(BatchRenamePreviewTest, NewNamesConflictsAndTheChangedCount) {
    struct Case {
        const char* what;
        BatchRenameOptions options;
        std::vector<std::string> newNames;
        std::vector<bool> conflicts;
        size_t changed;
    };
    const std::vector<std::string> names = {"base", "forearm", "hand"};
    BatchRenameOptions trims;
    trims.trimFront = 2;
    trims.trimBack = 2;
    BatchRenameOptions onto;
    onto.find = "hand";
    onto.replace = "base";
    BatchRenameOptions prefix;
    prefix.prefix = "r_";
    BatchRenameOptions upper;
    upper.find = "a";
    upper.caseChange = 1;
    const Case cases[] = {
        {"defaults change nothing", {}, names, {false, false, false}, 0},
        // "base" and "hand" lose every byte; "forearm" keeps "rea".
        {"trims that empty a name", trims, {"", "rea", ""}, {true, false, true}, 3},
        {"onto a name that stays", onto, {"base", "forearm", "base"}, {true, false, true}, 1},
        {"a prefix on every name", prefix, {"r_base", "r_forearm", "r_hand"}, {false, false, false}, 3},
        {"find without replace, then upper case", upper, {"BSE", "FORERM", "HND"}, {false, false, false}, 3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> newNames;
        std::vector<bool> conflicts;
        const size_t changed = BotEditor::ComputeBatchRenamePreview(names, c.options, newNames, conflicts);
        EXPECT_EQ(newNames, c.newNames) << c.what;
        EXPECT_EQ(conflicts, c.conflicts) << c.what;
        EXPECT_EQ(changed, c.changed) << c.what;
    }
}

TEST_F(BotMenuTest, RenamingLinksRewritesTheContactOverridesAndRenamingJointsDoesNot) {
    robotics::BotPrefab bot = ArmBot();
    bot.contactOverrides.push_back({"base", "hand", true});
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    editor->OpenBatchRenameLinksJointsModal();
    BatchRenameState& state = editor->GetBatchRenameState();
    EXPECT_EQ(state.linkNames, (std::vector<std::string>{"base", "forearm", "hand"}));
    EXPECT_EQ(state.jointNames, (std::vector<std::string>{"root", "elbow", "wrist"}));

    state.options.find = "hand";
    state.options.replace = "gripper";
    editor->ApplyBatchRename(true);
    const robotics::BotPrefab& renamed = editor->GetBotAsset()->GetBotPrefab();
    EXPECT_EQ(renamed.links[2].name, "gripper");
    ASSERT_EQ(renamed.contactOverrides.size(), 1u);
    EXPECT_EQ(std::string(renamed.contactOverrides[0].linkA.c_str()), "base");
    EXPECT_EQ(std::string(renamed.contactOverrides[0].linkB.c_str()), "gripper");
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    // The lists follow the bot.
    EXPECT_EQ(state.linkNames[2], "gripper");

    state.options = {};
    state.options.prefix = "j_";
    editor->ApplyBatchRename(false);
    EXPECT_EQ(renamed.joints[1].name, "j_elbow");
    EXPECT_EQ(renamed.links[0].name, "base");
    EXPECT_EQ(std::string(renamed.contactOverrides[0].linkB.c_str()), "gripper");

    // One undo step each.
    editor->GetUndoHistory().Undo();
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().joints[1].name, "elbow");
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().links[2].name, "gripper");
    editor->GetUndoHistory().Undo();
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().links[2].name, "hand");
    EXPECT_FALSE(editor->GetUndoHistory().CanUndo());
}

TEST_F(BotMenuTest, AModBotRenamesTheNamesItsModificationsHold) {
    BotEditor* editor = OpenModBot({{"tool", "forearm"}, {"tip", "tool"}});
    ASSERT_NE(editor, nullptr);

    editor->OpenBatchRenameLinksJointsModal();
    BatchRenameState& state = editor->GetBatchRenameState();
    // The base bot's names are not the mod bot's to rename.
    EXPECT_EQ(state.linkNames, (std::vector<std::string>{"tool", "tip"}));
    EXPECT_EQ(state.jointNames, (std::vector<std::string>{"tool_joint", "tip_joint"}));
    state.options.find = "t";
    state.options.replace = "T";
    // "forearm" also holds a "t" but is not renameable, so it stays as the parent name.
    editor->ApplyBatchRename(true);
    const auto& modifications = editor->GetBotAsset()->GetModBotPrefab().modifications;
    const auto& first = std::get<robotics::AttachLink>(modifications[0]);
    const auto& second = std::get<robotics::AttachLink>(modifications[1]);
    EXPECT_EQ(first.link.name, "Tool");
    EXPECT_EQ(std::string(first.parentLinkName.c_str()), "forearm");
    EXPECT_EQ(first.joint.name, "tool_joint");
    EXPECT_EQ(second.link.name, "Tip");
    EXPECT_EQ(std::string(second.parentLinkName.c_str()), "Tool");
    // The built bot has the new names.
    EXPECT_GE(robotics::FindLinkIndexByName(editor->GetBotAsset()->GetBotPrefab(), "Tip"), 0);

    state.options = {};
    state.options.suffix = "_x";
    editor->ApplyBatchRename(false);
    EXPECT_EQ(std::get<robotics::AttachLink>(modifications[1]).joint.name, "tip_joint_x");
    EXPECT_EQ(std::get<robotics::AttachLink>(modifications[1]).link.name, "Tip");
}

TEST_F(BotMenuTest, TheDialogsApplyIsDisabledUntilARenamingIsValidAndChangesSomething) {
    BotEditor* editor = OpenBot(ArmBot());
    ASSERT_NE(editor, nullptr);
    editor->OpenBatchRenameLinksJointsModal();
    const ProbeFrame frame = DialogFrame(*editor);
    frame(ImVec2(-50.0f, -50.0f), false);
    frame(ImVec2(-50.0f, -50.0f), false);
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_GT(g.OpenPopupStack.Size, 0);
    ImGuiWindow* popup = g.OpenPopupStack.back().Window;
    ASSERT_NE(popup, nullptr);
    const ImGuiID apply = ImHashStr("Apply", 0, popup->ID);
    const auto findApply = [&] { return FindItem(frame, apply, ImVec2(1280.0f, 800.0f)); };

    // Defaults: nothing changes, so "Apply" is there but disabled and a click does nothing.
    std::optional<ImVec2> at = findApply();
    ASSERT_TRUE(at.has_value());
    frame(*at, false);
    EXPECT_TRUE(g.HoveredIdDisabled);
    ClickAt(frame, *at);
    EXPECT_FALSE(editor->GetUndoHistory().CanUndo());

    // Trims that empty a name block it as well.
    editor->GetBatchRenameState().options.trimFront = 4;
    frame(*at, false);
    frame(*at, false);
    EXPECT_TRUE(g.HoveredIdDisabled);

    // A valid renaming: one click renames the visible tab's links.
    editor->GetBatchRenameState().options = {};
    editor->GetBatchRenameState().options.suffix = "_link";
    frame(*at, false);
    frame(*at, false);
    EXPECT_FALSE(g.HoveredIdDisabled);
    ClickAt(frame, *at);
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().links[0].name, "base_link");
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().joints[0].name, "root");
    // The dialog stays open with the renamed names.
    EXPECT_GT(g.OpenPopupStack.Size, 0);
    EXPECT_EQ(editor->GetBatchRenameState().linkNames[0], "base_link");
}

// ---- exports

TEST_F(BotMenuTest, ThePrefabExportWritesThePrefabBesideCopiesOfTheModelsAndLeavesNoTemporaryFolder) {
    robotics::BotPrefab bot = ArmBot();
    // The forearm and the hand render models share a file name in different folders.
    WriteObjCube(_workspace / "bots" / "a" / "part.obj");
    WriteObjCube(_workspace / "bots" / "b" / "part.obj");
    std::ofstream(_workspace / "bots" / "b" / "part.obj", std::ios::app) << "# the hand's\n";
    bot.links[1].renderModel = (_workspace / "bots" / "a" / "part.obj").string();
    bot.links[2].renderModel = (_workspace / "bots" / "b" / "part.obj").string();
    bot.links[2].shapeScale = {2.0f, 1.0f, 1.0f};
    BotEditor* editor = OpenBot(bot, "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const std::filesystem::path out = _workspace / "export";

    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // The second export overwrites the copies.
            std::ofstream(_workspace / "bots" / "b" / "part.obj", std::ios::app) << "# changed\n";
        }
        tarvo::Error error;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_EQ(ReadFile(out / "render" / "part.obj"), ReadFile(_workspace / "bots" / "b" / "part.obj"));
        EXPECT_EQ(ReadFile(out / "collision" / "hand.tarvo.h5"),
                  ReadFile(_workspace / "bots" / "shapes" / "hand.tarvo.h5"));
    }
    size_t renderCopies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out / "render")) {
        (void)entry;
        ++renderCopies;
    }
    // base.obj and the shared part.obj.
    EXPECT_EQ(renderCopies, 2u);
    for (const auto& entry : std::filesystem::directory_iterator(_temporary)) {
        EXPECT_EQ(entry.path().filename().string().find("ExportTarvoPrefab"), std::string::npos)
            << entry.path().string();
    }

    const std::filesystem::path file = out / "arm.tarvo_prefab";
    tarvo::Error error;
    // The gravity the bot editor simulates in, and no solver settings of the export's scene.
    const tarvo::prefab::ScenePrefab shallow = ReadExportedScene(file, _studio->GetSettings().physics.scene.gravity);
    ASSERT_TRUE(shallow._comment.has_value());
    EXPECT_EQ(std::string(shallow._comment->c_str()), "Exported from arm.ordwin_bot using Ordwin Studio");
    ASSERT_EQ(shallow.actors.articulated.size(), 1u);
    const auto& links = shallow.actors.articulated[0].links;
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].renderModel, "./render/base.obj");
    EXPECT_EQ(links[1].renderModel, "./render/part.obj");
    EXPECT_EQ(links[2].renderModel, "./render/part.obj");
    EXPECT_EQ(links[0].shape, "./collision/base.tarvo.h5");
    EXPECT_EQ(links[2].shape, "./collision/hand.tarvo.h5");
    EXPECT_FLOAT_EQ(links[2].shapeScale[0], 2.0f);
    EXPECT_FLOAT_EQ(links[1].renderModelScale[0], 0.5f);

    // It loads and makes the robot.
    tarvo::Context* context = _studio->GetContext();
    tarvo::prefab::ScenePrefab loaded = tarvo::prefab::LoadFromFile(file.string(), out.string(), context, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    tarvo::Scene* scene = context->CreateScene("ExportedPrefabTest");
    ASSERT_NE(scene, nullptr);
    {
        tarvo::prefab::AddToSceneResult added = tarvo::prefab::AddToScene(loaded, scene, {}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(added.actors.size(), 1u);
        EXPECT_EQ(added.actors[0]->GetNestedLinkActors(error).size(), 3u);
    }
    context->DestroyScene(scene);
}

// Bot > Export Prefab writes the gravity this bot editor's Physics Settings give its runs, not the
// studio's default, and logs the prefab it wrote and no folder of its own work.
TEST_F(BotMenuTest, ExportPrefabWritesTheBotEditorsGravityAndLogsOnlyWhatItWrote) {
    BotEditor* editor = OpenBot(ArmBot(), "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const tarvo::NdArray<float, 3> moon{0.0f, 0.0f, -1.62f};
    editor->GetLiveScene().GetPhysicsSettings().scene.gravity = moon;
    ASSERT_NE(_studio->GetSettings().physics.scene.gravity, moon);
    const std::filesystem::path out = _workspace / "moon";
    FileDialog& dialog = _studio->GetFileDialog();
    ASSERT_EQ(MenuEntryDisabled(*editor, "Export Prefab", true), std::optional<bool>(false));
    ASSERT_TRUE(dialog.IsOpen());
    // Even changed while the dialog is up, the gravity is the one the export was chosen with.
    editor->GetLiveScene().GetPhysicsSettings().scene.gravity = {0.0f, 0.0f, -3.0f};
    dialog.NavigateTo(tarvo::Path(_workspace));
    dialog.SetFolderText(out.string());
    dialog.Accept();
    EXPECT_FALSE(dialog.IsOpen());

    const std::filesystem::path file = out / "arm.tarvo_prefab";
    ReadExportedScene(file, moon);

    const std::vector<std::string> infos = ConsoleLines(*_studio, tarvo::LogChannel::Info);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Info, "Exported prefab " + file.string())) << ::testing::PrintToString(infos);
    for (const std::string& line : infos) {
        EXPECT_EQ(line.find("Export directory"), std::string::npos) << line;
        EXPECT_EQ(line.find("ExportTarvoPrefab"), std::string::npos) << line;
    }
}

// Robots as a user who copied only their URDF imports them: the iiwa's links and the R2D2's
// grippers name meshes that are not there, so they have no collision model; the R2D2's other
// links are shapes, written as collision models. Each exported prefab loads with every file it
// names and its pose controller.
TEST_F(BotMenuTest, TheExportedPrefabOfARealRobotLoadsWithItsPoseController) {
    const struct {
        const char* urdf;
        size_t withoutCollisionModel;
    } robots[] = {{"iiwa.urdf", 8}, {"panda.urdf", 11}, {"r2d2_physics.urdf", 4}};
    tarvo::Context* context = _studio->GetContext();
    for (const auto& robot : robots) {
        size_t withoutShape = 0;
        const robotics::BotPrefab bot = ImportRealRobot(robot.urdf, withoutShape);
        ASSERT_FALSE(bot.links.empty()) << robot.urdf;
        EXPECT_EQ(withoutShape, robot.withoutCollisionModel) << robot.urdf;
        const std::string name = std::filesystem::path(robot.urdf).stem().string();
        BotEditor* editor = OpenBot(bot, name + ".ordwin_bot");
        ASSERT_NE(editor, nullptr) << robot.urdf;

        tarvo::Error error;
        const std::filesystem::path out = _workspace / "export" / name;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error, PrefabPoseControl{true, 5.0f, {}});
        ASSERT_TRUE(error.IsOK()) << robot.urdf << ": " << error.GetMessage();
        const std::filesystem::path file = out / (name + ".tarvo_prefab");
        // Zeros are written 0, whatever their sign.
        EXPECT_FALSE(WritesANegativeZero(ReadFile(file))) << robot.urdf;
        tarvo::prefab::ScenePrefab loaded = tarvo::prefab::LoadFromFile(file.string(), out.string(), context, error);
        ASSERT_TRUE(error.IsOK()) << robot.urdf << ": " << error.GetMessage();
        ASSERT_EQ(loaded.actors.articulated.size(), 1u) << robot.urdf;
        const auto& links = loaded.actors.articulated[0].links;
        ASSERT_EQ(links.size(), bot.links.size()) << robot.urdf;
        size_t carried = 0;
        for (size_t i = 0; i < links.size(); ++i) {
            // A collision model of its own in "collision"; a link with a mass and no model carries
            // it on the small shape beside the prefab; a massless one (a fixed base) has no shape.
            const bool mass = bot.links[i].mass.has_value() && *bot.links[i].mass > 0.0f;
            const std::string expected =
                !bot.links[i].shape.empty() ? "./collision/" : (mass ? "./generated_assets/" : "");
            carried += bot.links[i].shape.empty() && mass ? 1 : 0;
            EXPECT_EQ(links[i].shape.substr(0, expected.size()), expected)
                << robot.urdf << " " << links[i].name << ": " << links[i].shape;
            EXPECT_EQ(links[i].shape.empty(), expected.empty()) << robot.urdf << " " << links[i].name;
        }
        EXPECT_GT(carried, 0u) << robot.urdf;
        ASSERT_EQ(loaded.controllers.size(), 1u) << robot.urdf;
        const tarvo::prefab::PoseControllerPrefab& controller = loaded.controllers[0];
        EXPECT_EQ(std::string(controller.articulatedActor.c_str()), loaded.actors.articulated[0].name);
        ASSERT_EQ(controller.jointTracking.size(), bot.links.size()) << robot.urdf;
        // The gains of 5 Hz on each actuated joint's own inertia.
        for (const int32_t joint : bot.dofJointIndices) {
            EXPECT_GT(controller.jointTracking[static_cast<size_t>(joint)].stiffness, 0.0f) << robot.urdf << " " << joint;
            EXPECT_FLOAT_EQ(controller.jointTracking[static_cast<size_t>(joint)].damping *
                                controller.jointTracking[static_cast<size_t>(joint)].damping,
                            4.0f * controller.jointTracking[static_cast<size_t>(joint)].stiffness *
                                (controller.jointTracking[static_cast<size_t>(joint)].stiffness /
                                 (6.2831855f * 5.0f * 6.2831855f * 5.0f)))
                << robot.urdf << " " << joint;
        }

        tarvo::Scene* scene = context->CreateScene("ExportedRobotTest");
        ASSERT_NE(scene, nullptr);
        {
            tarvo::prefab::AddToSceneResult added = tarvo::prefab::AddToScene(loaded, scene, {}, error);
            EXPECT_TRUE(error.IsOK()) << robot.urdf << ": " << error.GetMessage();
            if (added.actors.size() == 1u) {
                EXPECT_EQ(added.actors[0]->GetNestedLinkActors(error).size(), bot.links.size()) << robot.urdf;
                EXPECT_TRUE(added.actors[0]->HasPoseController(error)) << robot.urdf;
            } else {
                ADD_FAILURE() << robot.urdf << ": " << added.actors.size() << " actors";
            }
        }
        context->DestroyScene(scene);
    }
    // Their shapeless links that can move carry their masses on shapes; the iiwa's shapeless base
    // is welded to the world, where its mass changes nothing, so nothing warns of an ignored mass.
    EXPECT_FALSE(Logged(tarvo::LogChannel::Warning, "has no shape"));
}


// Exported into a new folder outside every asset tree, a real robot's prefab brings its own root
// marker: the prefab editor opens it without a Warning and plays it, its pose controller holding
// the arm. The export says whether the prefab holds a controller.
TEST_F(BotMenuTest, ARealRobotsPrefabExportedIntoANewFolderOpensWithoutAWarningAndPlays) {
    size_t withoutShape = 0;
    const robotics::BotPrefab bot = ImportRealRobot("panda.urdf", withoutShape);
    ASSERT_FALSE(bot.links.empty());
    BotEditor* editor = OpenBot(bot, "panda.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const std::filesystem::path outside = _configHome / "exports";
    ASSERT_TRUE(robotics::FindRootMarker(outside).empty()) << "the folder must lie outside every asset tree";
    const struct {
        const char* folder;
        bool poseControl;
        const char* said;
    } exports[] = {{"limp", false, "; no pose controller (Pose Control was off): the robot plays limp"},
                   {"held", true, "; with its pose controller"}};
    for (const auto& exported : exports) {
        tarvo::Error error;
        const std::filesystem::path out = outside / exported.folder;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error,
                          PrefabPoseControl{exported.poseControl, 5.0f, {}});
        ASSERT_TRUE(error.IsOK()) << exported.folder << ": " << error.GetMessage();
        EXPECT_TRUE(std::filesystem::is_regular_file(out / ".ordwin_root")) << exported.folder;
        EXPECT_TRUE(Logged(tarvo::LogChannel::Info, "Exported prefab " + (out / "panda.tarvo_prefab").string() +
                                                        exported.said + "; .ordwin_root written beside it"))
            << ::testing::PrintToString(ConsoleLines(*_studio, tarvo::LogChannel::Info));
    }
    // Into a folder of the workspace, which has its marker, none is written.
    WriteText(_workspace / ".ordwin_root", "");
    tarvo::Error error;
    ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), (_workspace / "inside").string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(std::filesystem::exists(_workspace / "inside" / ".ordwin_root"));

    const size_t warnings = Count(tarvo::LogChannel::Warning);
    ASSERT_TRUE(_studio->OpenFile(tarvo::Path(outside / "held" / "panda.tarvo_prefab")));
    auto* prefab = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(prefab, nullptr);
    EXPECT_EQ(Count(tarvo::LogChannel::Warning), warnings)
        << ::testing::PrintToString(ConsoleLines(*_studio, tarvo::LogChannel::Warning));
    EXPECT_FALSE(Logged(tarvo::LogChannel::Warning, "No .ordwin_root above"));

    TarvoAsyncScene& live = prefab->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_TRUE(prefab->IsSimulating());
    std::atomic<double> latest{0.0};
    std::atomic<bool> held{false};
    const tarvo::CallbackHandle handle = live.GetAsyncScene()->RegisterPostStepCallback(
        "BotMenuTest::Played",
        [&](const tarvo::StepInfo& info) {
            info.scene->ForEachActor([&](tarvo::Actor* actor) {
                tarvo::Error ignored;
                if (actor->GetType() == tarvo::ActorType::Articulated && actor->HasPoseController(ignored)) {
                    held.store(true);
                }
            });
            latest.store(info.scene->GetTotalSimulationTime());
        },
        200);
    live.Pause(false);
    EXPECT_TRUE(WaitFor([&] {
        prefab->SyncFromPhysics();
        return latest.load() >= 0.5;
    }));
    live.Pause(true);
    live.GetAsyncScene()->CancelCallback(handle);
    live.DestroyTarvoScene();
    EXPECT_TRUE(held.load()) << "the played robot has no pose controller";
    EXPECT_EQ(Count(tarvo::LogChannel::Error), 0u)
        << ::testing::PrintToString(ConsoleLines(*_studio, tarvo::LogChannel::Error));
}

// The prefab exported with the panel's gains, loaded into a scene of its own, holds each of five
// poses across the joints' ranges for 3 s as the bot editor's pose control holds the bot in its
// scene: joints about a vertical axis (gravity does not load them) within 0.01 rad, every other
// joint as close as the editor holds it.
TEST_F(BotMenuTest, TheExportedPrefabHoldsEveryPoseAsTheBotEditorDoes) {
    constexpr double kStep = 0.01;
    constexpr int kStepsPerPose = 300;
    // Of each joint's range; joint j of pose k takes kAlong[(k + j) % 5], so every joint visits five
    // places and the second joint its middle (0 for these arms) once.
    constexpr float kAlong[] = {0.5f, 0.2f, 0.7f, 0.35f, 0.85f};
    const PhysicsSettings& physics = _studio->GetSettings().physics;
    tarvo::Context* context = _studio->GetContext();
    for (const char* urdf : {"iiwa.urdf", "panda.urdf"}) {
        size_t withoutShape = 0;
        const robotics::BotPrefab imported = ImportRealRobot(urdf, withoutShape);
        ASSERT_FALSE(imported.links.empty()) << urdf;
        const std::string name = std::filesystem::path(urdf).stem().string();
        BotEditor* editor = OpenBot(imported, name + ".ordwin_bot");
        ASSERT_NE(editor, nullptr) << urdf;
        tarvo::Error error;
        const std::filesystem::path out = _workspace / "export" / name;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error, PrefabPoseControl{true, 5.0f, {}});
        ASSERT_TRUE(error.IsOK()) << urdf << ": " << error.GetMessage();
        const tarvo::prefab::ScenePrefab loaded =
            tarvo::prefab::LoadFromFile((out / (name + ".tarvo_prefab")).string(), out.string(), context, error);
        ASSERT_TRUE(error.IsOK()) << urdf << ": " << error.GetMessage();
        const robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
        const size_t dofs = static_cast<size_t>(bot.dofCount);
        ASSERT_GT(dofs, 0u) << urdf;
        std::vector<std::vector<float>> poses(5, std::vector<float>(dofs, 0.0f));
        for (size_t k = 0; k < poses.size(); ++k) {
            for (size_t d = 0; d < dofs; ++d) {
                const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(bot.dofJointIndices[d])];
                ASSERT_TRUE(joint.minLimit && joint.maxLimit) << urdf << " " << joint.name.c_str();
                // The limits are the axis scaled by the joint's bounds.
                const auto along = [&joint](const tarvo::NdArray<float, 3>& limit) {
                    const tarvo::NdArray<float, 3>& a = joint.axis;
                    const float dot = limit[0] * a[0] + limit[1] * a[1] + limit[2] * a[2];
                    return dot / (a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
                };
                const float lo = along(*joint.minLimit);
                poses[k][d] = lo + kAlong[(k + d) % 5] * (along(*joint.maxLimit) - lo);
            }
        }

        // Each joint's error at the end of each pose's hold; on the prefab's run also whether its
        // axis (the angular rows of its child link's column) stands vertical there.
        struct Run {
            std::vector<std::vector<float>> errors;
            std::vector<std::vector<bool>> vertical;
        };
        const auto hold = [&](tarvo::Actor* actor, const std::function<void(const std::vector<float>&)>& drive) {
            Run run;
            std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
            const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
            const std::vector<float> still(pose.size(), 0.0f);
            for (const std::vector<float>& target : poses) {
                // Started at rest at the target, so that what remains after the hold is what the
                // gains leave under the loads, not a swing still dying away.
                actor->SetArticulatedPoseFromJoints({target.data(), target.size()}, error);
                actor->SetArticulatedJointVelocities({still.data(), still.size()}, error);
                if (actor->HasPoseController(error)) {
                    actor->ResetTargetPose({target.data(), target.size()}, error);
                }
                for (int step = 0; step < kStepsPerPose && error.IsOK(); ++step) {
                    drive(target);
                    actor->GetScene()->Step(kStep);
                }
                actor->GetArticulatedPose({pose.data(), pose.size()}, error);
                std::vector<float>& errors = run.errors.emplace_back();
                std::vector<bool>& vertical = run.vertical.emplace_back();
                for (size_t d = 0; d < dofs; ++d) {
                    errors.push_back(std::fabs(pose[d] - target[d]));
                    const size_t link = static_cast<size_t>(bot.dofJointIndices[d]);
                    const tarvo::Span<const float> jacobian =
                        link < links.size() ? actor->GetScene()->GetActor(links[link])->GetLinkJacobian(error)
                                            : tarvo::Span<const float>();
                    const bool revolute = bot.joints[link].type == tarvo::ArticulatedJointType::Revolute;
                    vertical.push_back(revolute && jacobian.size() == 6 * dofs &&
                                       std::fabs(jacobian[5 * dofs + d]) > 0.9999f);
                }
            }
            EXPECT_TRUE(error.IsOK()) << urdf << ": " << error.GetMessage();
            return run;
        };

        // The exported prefab in a scene of its own, driven each step as a program drives it.
        tarvo::Scene* scene = context->CreateScene("ExportedHold");
        ASSERT_NE(scene, nullptr);
        Run exported;
        {
            tarvo::prefab::AddToSceneResult added = tarvo::prefab::AddToScene(loaded, scene, {}, error);
            ASSERT_TRUE(error.IsOK()) << urdf << ": " << error.GetMessage();
            ASSERT_EQ(added.actors.size(), 1u) << urdf;
            EXPECT_EQ(scene->GetGravity(), physics.scene.gravity) << urdf;
            tarvo::Actor* actor = added.actors[0];
            ASSERT_EQ(static_cast<size_t>(actor->GetNumDofs()), dofs) << urdf;
            exported = hold(actor, [&](const std::vector<float>& target) {
                actor->SetArticulatedTargetPose({target.data(), target.size()}, error);
            });
        }
        context->DestroyScene(scene);

        // The bot as the bot editor simulates it: the studio's physics settings, the panel's step work.
        scene = context->CreateScene("EditorHold");
        ASSERT_NE(scene, nullptr);
        scene->SetGravity(physics.scene.gravity);
        scene->SetSolverParams(physics.solver, error);
        Run edited;
        {
            robotics::RoboticsContext robotics;
            robotics::FileBotLoader loader;
            std::unique_ptr<robotics::Bot> built = robotics.CreateBot(*scene, bot, loader, error);
            ASSERT_TRUE(error.IsOK() && built != nullptr) << urdf << ": " << error.GetMessage();
            BotControl control(nullptr);
            control.SetBandwidthHz(5.0f);
            control.SetBot(built.get());
            control.SetPoseControlEnabled(true);
            edited = hold(built->GetArticulatedActor(), [&](const std::vector<float>& target) {
                control.SetTargets({target.data(), target.size()});
                control.OnPreStep();
            });
            control.SetBot(nullptr);
            robotics.DestroyBot(*scene, built);
        }
        context->DestroyScene(scene);

        ASSERT_EQ(exported.errors.size(), poses.size()) << urdf;
        ASSERT_EQ(edited.errors.size(), poses.size()) << urdf;
        for (size_t k = 0; k < poses.size(); ++k) {
            // The first joint turns about the base's vertical axis at every pose.
            EXPECT_TRUE(exported.vertical[k][0]) << urdf << " pose " << k;
            for (size_t d = 0; d < dofs; ++d) {
                const char* joint = bot.joints[static_cast<size_t>(bot.dofJointIndices[d])].name.c_str();
                if (exported.vertical[k][d]) {
                    EXPECT_LT(exported.errors[k][d], 0.01f) << urdf << " pose " << k << " " << joint;
                }
                EXPECT_LE(exported.errors[k][d], edited.errors[k][d] + 1e-3f) << urdf << " pose " << k << " " << joint;
            }
        }
    }
}

// The bot DOF of the named joint; the DOF count when there is none.
size_t DofOfJoint(const robotics::BotPrefab& bot, const std::string& joint) {
    for (size_t d = 0; d < bot.dofJointIndices.size(); ++d) {
        if (bot.joints[static_cast<size_t>(bot.dofJointIndices[d])].name == joint) {
            return d;
        }
    }
    return bot.dofJointIndices.size();
}

// The prefab of an imported robot keeps what the import settled on: it starts at the default pose
// (the Panda's joint4 at -0.0698, where 0 lies outside its limits) and keeps the stiff range, so
// that the prefab's own gains hold joint4 within its limits, and targets past a limit given to the
// engine as they are (at rest) leave the iiwa's joint_1 and the Panda's joint4 within 0.01 rad of the limit
// after 3 s.
TEST_F(BotMenuTest, TheExportedPrefabOfARealRobotStartsAtItsDefaultPoseAndHoldsItsLimits) {
    struct Case {
        const char* urdf;
        const char* joint;
        float target;
        float limit;
    };
    const Case cases[] = {{"iiwa.urdf", "lbr_iiwa_joint_1", 3.5f, 2.96706f},
                          {"panda.urdf", "panda_joint4", 0.5f, -0.0698f},
                          {"panda.urdf", "panda_joint4", -3.5f, -3.0718f}};
    tarvo::Context* context = _studio->GetContext();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.joint) + " " + std::to_string(c.target));
        size_t withoutShape = 0;
        const robotics::BotPrefab imported = ImportRealRobot(c.urdf, withoutShape);
        const std::string name = std::filesystem::path(c.urdf).stem().string();
        BotEditor* editor = OpenBot(imported, name + ".ordwin_bot");
        ASSERT_NE(editor, nullptr);
        tarvo::Error error;
        const std::filesystem::path out = _workspace / "export" / name;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error, PrefabPoseControl{true, 5.0f, {}});
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const tarvo::prefab::ScenePrefab loaded =
            tarvo::prefab::LoadFromFile((out / (name + ".tarvo_prefab")).string(), out.string(), context, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(loaded.actors.articulated.size(), 1u);
        const robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
        const size_t dof = DofOfJoint(bot, c.joint);
        ASSERT_LT(dof, bot.dofJointIndices.size());

        tarvo::Scene* scene = context->CreateScene("ExportedLimits");
        ASSERT_NE(scene, nullptr);
        {
            tarvo::prefab::AddToSceneResult added = tarvo::prefab::AddToScene(loaded, scene, {}, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            ASSERT_EQ(added.actors.size(), 1u);
            tarvo::Actor* actor = added.actors[0];
            ASSERT_TRUE(actor->HasPoseController(error));
            std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
            actor->GetArticulatedPose({pose.data(), pose.size()}, error);
            ASSERT_EQ(pose.size(), bot.defaultPose.size());
            for (size_t d = 0; d < pose.size(); ++d) {
                EXPECT_EQ(pose[d], bot.defaultPose[d]) << "starts at the default pose, DOF " << d;
            }
            // Its own gains hold the pose it starts in, within the limits.
            for (int step = 0; step < 100; ++step) {
                scene->Step(0.01);
            }
            actor->GetArticulatedPose({pose.data(), pose.size()}, error);
            const robotics::BotDofRange range = robotics::GetBotDofRange(bot, dof);
            EXPECT_GE(pose[dof], range.lower - 1e-3f);
            EXPECT_LE(pose[dof], range.upper + 1e-3f);

            std::vector<float> target(bot.defaultPose.begin(), bot.defaultPose.end());
            target[dof] = c.target;
            // At rest: a target set as the move of one step would throw the arm.
            for (int step = 0; step < 300 && error.IsOK(); ++step) {
                actor->ResetTargetPose({target.data(), target.size()}, error);
                scene->Step(0.01);
            }
            actor->GetArticulatedPose({pose.data(), pose.size()}, error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_NEAR(pose[dof], c.limit, 0.01f);
        }
        context->DestroyScene(scene);
    }
}

// A joint target set in Bot Control, played and stopped stays, and the prefab Bot > Export Prefab
// writes then starts at it.
TEST_F(BotMenuTest, ATargetSetPlayedAndStoppedIsInThePrefabExportedAfterwards) {
    size_t withoutShape = 0;
    const robotics::BotPrefab imported = ImportRealRobot("panda.urdf", withoutShape);
    BotEditor* editor = OpenBot(imported, "panda.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    const size_t dof = DofOfJoint(bot, "panda_joint4");
    ASSERT_LT(dof, bot.dofJointIndices.size());
    std::vector<float> targets(bot.defaultPose.begin(), bot.defaultPose.end());
    targets[dof] = -1.5f;
    BotControl& control = editor->GetControl();
    control.SetPoseControlEnabled(true);
    RunLive(editor, 0.5, [&] { control.SetTargets({targets.data(), targets.size()}); });
    ASSERT_EQ(control.GetTargets(), targets) << "Stop keeps the targets";

    const std::filesystem::path out = _workspace / "export" / "panda";
    FileDialog& dialog = _studio->GetFileDialog();
    ASSERT_EQ(MenuEntryDisabled(*editor, "Export Prefab", true), std::optional<bool>(false));
    ASSERT_TRUE(dialog.IsOpen());
    dialog.NavigateTo(tarvo::Path(_workspace));
    dialog.SetFolderText(out.string());
    dialog.Accept();
    EXPECT_FALSE(dialog.IsOpen());
    tarvo::Error error;
    const tarvo::prefab::ScenePrefab loaded = tarvo::prefab::LoadFromFile(
        (out / "panda.tarvo_prefab").string(), out.string(), _studio->GetContext(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(loaded.actors.articulated.size(), 1u);
    ASSERT_TRUE(loaded.actors.articulated[0].jointPositions.has_value());
    const tarvo::DynamicArray<float>& written = *loaded.actors.articulated[0].jointPositions;
    ASSERT_EQ(written.size(), targets.size());
    for (size_t d = 0; d < targets.size(); ++d) {
        EXPECT_FLOAT_EQ(written[d], targets[d]) << d;
    }
}

TEST_F(BotMenuTest, AFailedPrefabExportWritesNoPrefabAndLeavesNoTemporaryFolder) {
    BotEditor* editor = OpenBot(ArmBot(), "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const std::filesystem::path out = _workspace / "blocked";
    std::filesystem::create_directories(out);
    // A file where the render folder should be.
    std::ofstream(out / "render") << "in the way";
    tarvo::Error error;
    ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error);
    EXPECT_STREQ(error.GetMessage(), "Failed to create render directory.");
    EXPECT_FALSE(std::filesystem::exists(out / "arm.tarvo_prefab"));
    for (const auto& entry : std::filesystem::directory_iterator(_temporary)) {
        EXPECT_EQ(entry.path().filename().string().find("ExportTarvoPrefab"), std::string::npos);
    }
}

// Every file and folder under root with its bytes (folders by name alone).
std::map<std::string, std::string> FolderContents(const std::filesystem::path& root) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        contents[relative] = entry.is_directory() ? std::string("<folder>") : ReadFile(entry.path());
    }
    return contents;
}

// The export is staged and checked before anything lands: one that fails after its first models
// have been copied (the forearm's render model gone) or moved (a file where the collision folder
// should be: permissions do not stop a test run as root) leaves the folder of an earlier export
// byte for byte as it was.
TEST_F(BotMenuTest, ARefusedPrefabExportLeavesTheFolderAsItWas) {
    robotics::BotPrefab bot = ArmBot();
    BotEditor* editor = OpenBot(bot, "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const std::filesystem::path out = _workspace / "export";
    const std::filesystem::path forearm = bot.links[1].renderModel;
    const struct {
        const char* what;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
        const char* refusal;
    } cases[] = {
        {"a model that cannot be copied", [&] { std::filesystem::rename(forearm, forearm.string() + ".away"); },
         [&] { std::filesystem::rename(forearm.string() + ".away", forearm); }, "Failed to copy render model into render."},
        {"a folder that cannot be made",
         [&] {
             std::filesystem::remove_all(out / "collision");
             std::ofstream(out / "collision") << "in the way";
         },
         [&] { std::filesystem::remove(out / "collision"); }, "Failed to create collision directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tarvo::Error first;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), first);
        ASSERT_TRUE(first.IsOK()) << first.GetMessage();
        // The next export would change the base's render copy.
        std::ofstream(bot.links[0].renderModel, std::ios::app) << "# changed\n";
        std::ofstream(out / "notes.txt") << "the user's own";
        c.breakIt();
        const std::map<std::string, std::string> before = FolderContents(out);
        ASSERT_TRUE(before.contains("render/base.obj"));
        ASSERT_TRUE(before.contains("arm.tarvo_prefab"));

        tarvo::Error error;
        ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error);
        EXPECT_STREQ(error.GetMessage(), c.refusal);
        EXPECT_EQ(FolderContents(out), before);
        c.mendIt();
    }

    // Into a folder not there before, a refused export leaves no folder either.
    std::filesystem::create_directories(_workspace / "fresh");
    std::ofstream(_workspace / "fresh" / "arm") << "a file, not a folder";
    tarvo::Error blocked;
    ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), (_workspace / "fresh" / "arm" / "inner").string(), blocked);
    EXPECT_FALSE(blocked.IsOK());
    EXPECT_EQ(ReadFile(_workspace / "fresh" / "arm"), "a file, not a folder");
    std::filesystem::rename(forearm, forearm.string() + ".away");
    tarvo::Error unmade;
    ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), (_workspace / "fresh" / "new").string(), unmade);
    EXPECT_STREQ(unmade.GetMessage(), "Failed to copy render model into render.");
    EXPECT_FALSE(std::filesystem::exists(_workspace / "fresh" / "new"));
}

// An export into a folder that does not exist makes it (and the folders above it).
TEST_F(BotMenuTest, APrefabExportIntoANewFolderMakesIt) {
    BotEditor* editor = OpenBot(ArmBot(), "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const std::filesystem::path out = _workspace / "new" / "deeper";
    ASSERT_FALSE(std::filesystem::exists(_workspace / "new"));
    tarvo::Error error;
    ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::map<std::string, std::string> contents = FolderContents(out);
    EXPECT_TRUE(contents.contains("arm.tarvo_prefab"));
    EXPECT_TRUE(contents.contains("render/base.obj"));
    EXPECT_TRUE(contents.contains("collision/hand.tarvo.h5"));
    for (const auto& [path, bytes] : contents) {
        EXPECT_NE(path.front(), '.') << path; // no staging folder left
    }
    tarvo::prefab::ScenePrefab loaded =
        tarvo::prefab::LoadFromFile((out / "arm.tarvo_prefab").string(), out.string(), _studio->GetContext(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(BotMenuTest, AnArchiveOfABotWithAbsoluteModelPathsOpensAsAReadOnlyBotArchive) {
    // Imported bots name their models by absolute paths inside their folder.
    BotEditor* editor = OpenBot(ArmBot(), "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    const tarvo::Path proposed = editor->GetDefaultArchivePath();
    EXPECT_EQ(proposed, Workspace("bots/arm.ordwin_bot_archive"));
    tarvo::Error error;
    editor->ArchiveBotTo(proposed, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(robotics::ReadBotArchiveDescription(proposed.AsFilesystemPath(), error), "Archived from Ordwin Studio");

    BotEditor* archived = OpenPath(proposed);
    ASSERT_NE(archived, nullptr);
    EXPECT_TRUE(archived->IsReadOnly());
    EXPECT_STREQ(archived->GetBotAsset()->GetKindName(), "Bot Archive");
    const robotics::BotPrefab& original = editor->GetBotAsset()->GetBotPrefab();
    const robotics::BotPrefab& unpacked = archived->GetBotAsset()->GetBotPrefab();
    ASSERT_EQ(unpacked.links.size(), original.links.size());
    for (size_t i = 0; i < original.links.size(); ++i) {
        EXPECT_EQ(unpacked.links[i].name, original.links[i].name);
        EXPECT_EQ(std::filesystem::path(unpacked.links[i].shape).filename(),
                  std::filesystem::path(original.links[i].shape).filename());
    }
}

TEST_F(BotMenuTest, BakingTakesMassPropertiesFromTheShapesInOneUndoStep) {
    robotics::BotPrefab bot = ArmBot();
    // base: 1000 kg/m^3 over a 0.1 m cube 0.2 m along x; forearm: 2 kg; hand: given in full.
    bot.links[0].density = 1000.0f;
    bot.links[0].shapeTranslation = {0.2f, 0.0f, 0.0f};
    bot.links[1].mass = 2.0f;
    bot.links[1].centerOfMass.reset();
    bot.links[1].momentOfInertia.reset();
    bot.links[2].mass = 3.0f;
    bot.links[2].centerOfMass = tarvo::NdArray<float, 3>{0.1f, 0.0f, 0.0f};
    bot.links[2].momentOfInertia = tarvo::NdArray<float, 6>{0.5f, 0.0f, 0.0f, 0.5f, 0.0f, 0.5f};
    BotEditor* editor = OpenBot(bot, "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    ASSERT_FALSE(editor->GetBotAsset()->IsDirty());

    tarvo::Error error;
    editor->BakeMassProperties(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const robotics::BotPrefab& baked = editor->GetBotAsset()->GetBotPrefab();
    ASSERT_TRUE(baked.links[0].mass.has_value());
    EXPECT_NEAR(*baked.links[0].mass, 1.0f, 1e-3f);
    ASSERT_TRUE(baked.links[0].centerOfMass.has_value());
    EXPECT_NEAR((*baked.links[0].centerOfMass)[0], 0.2f, 1e-5f);
    EXPECT_NEAR((*baked.links[0].centerOfMass)[1], 0.0f, 1e-5f);
    ASSERT_TRUE(baked.links[0].momentOfInertia.has_value());
    const float expected[6] = {1.0f / 600.0f, 0.0f, 0.0f, 1.0f / 600.0f, 0.0f, 1.0f / 600.0f};
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR((*baked.links[0].momentOfInertia)[k], expected[k], 1e-5f) << k;
    }
    EXPECT_FALSE(baked.links[0].density.has_value());
    ASSERT_TRUE(baked.links[1].momentOfInertia.has_value());
    EXPECT_NEAR((*baked.links[1].momentOfInertia)[0], 1.0f / 300.0f, 1e-5f);
    EXPECT_NEAR(*baked.links[2].mass, 3.0f, 0.0f);
    EXPECT_NEAR((*baked.links[2].momentOfInertia)[0], 0.5f, 0.0f);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    editor->GetUndoHistory().Undo();
    EXPECT_TRUE(editor->GetBotAsset()->GetBotPrefab().links[0].density.has_value());
    EXPECT_FALSE(editor->GetUndoHistory().CanUndo());
}

TEST_F(BotMenuTest, AFailedBakingNeitherDirtiesTheBotNorAddsAnUndoStep) {
    robotics::BotPrefab bot = ArmBot();
    bot.links[0].density = 1000.0f;
    BotEditor* editor = OpenBot(bot, "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    // The shape file goes away after opening and its name no longer reaches a model.
    editor->GetBotAsset()->GetBotPrefab().links[0].shape = (_workspace / "bots" / "missing.tarvo.h5").string();
    tarvo::Error error;
    editor->BakeMassProperties(error);
    EXPECT_FALSE(error.IsOK());
    EXPECT_FALSE(editor->GetBotAsset()->IsDirty());
    EXPECT_FALSE(editor->GetUndoHistory().CanUndo());
}

TEST_F(BotMenuTest, TheFlattenedCopyOfAModBotReadsBackAsTheBuiltBot) {
    BotEditor* editor = OpenModBot({{"tool", "forearm"}});
    ASSERT_NE(editor, nullptr);

    const std::string flattened = editor->GetBotPrefabText(false);
    robotics::BotPrefab read;
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&read, RIdidiveTypeTraits<robotics::BotPrefab>::GetTypeInfo(), flattened,
                                         RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    EXPECT_EQ(issues, 0);
    const robotics::BotPrefab& built = editor->GetBotAsset()->GetBotPrefab();
    ASSERT_EQ(read.links.size(), built.links.size());
    EXPECT_EQ(read.links.size(), 3u);
    for (size_t i = 0; i < built.links.size(); ++i) {
        EXPECT_EQ(read.links[i].name, built.links[i].name);
    }
    const std::string record = editor->GetBotPrefabText(true);
    EXPECT_NE(record.find("\"AttachLink\""), std::string::npos);
    EXPECT_NE(record.find("\"base\""), std::string::npos);
}

TEST_F(BotMenuTest, CopyModBotPrefabIsOfferedOnlyForAModBot) {
    BotEditor* plain = OpenBot(ArmBot());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(MenuEntryDisabled(*plain, "Copy ModBotPrefab", false), std::optional<bool>(true));
    BotEditor* mod = OpenModBot({{"tool", "forearm"}});
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(MenuEntryDisabled(*mod, "Copy ModBotPrefab", false), std::optional<bool>(false));
}

// "Export URDF" proposes the bot's name beside the bot file, made unique once a file has it (the
// URDF the bot came from, an earlier export); the chosen file opens the question window, which
// writes nothing until confirmed, names every file a second export would replace, and keeps
// engine models only when asked. The written files show in the asset browser.
TEST_F(BotMenuTest, ExportUrdfProposesTheBotsNameAndAsksBeforeReplacingAnyFile) {
    BotEditor* editor = OpenBot(ArmBot(), "arm.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    FileDialog& dialog = _studio->GetFileDialog();
    AssetBrowser* browser = _studio->GetAssetBrowser();
    const std::filesystem::path urdf = _workspace / "bots" / "arm.urdf";
    const std::filesystem::path meshes = _workspace / "bots" / "meshes";
    // Chooses the proposed file and answers the question window.
    const auto exportOnce = [&](bool confirm, const char* proposed = "arm.urdf") {
        EXPECT_EQ(MenuEntryDisabled(*editor, "Export URDF", true), std::optional<bool>(false));
        EXPECT_TRUE(dialog.IsOpen());
        EXPECT_EQ(dialog.GetTitle(), "Export URDF");
        EXPECT_EQ(dialog.GetFolder(), Workspace("bots"));
        EXPECT_EQ(dialog.GetFileName(), proposed);
        dialog.SetFileName("arm.urdf");
        dialog.Accept();
        EXPECT_TRUE(editor->GetUrdfExportRequest().pending);
        EXPECT_TRUE(editor->GetUrdfExportRequest().openRequested) << "the question window opens";
        const std::vector<tarvo::Path> replaced = editor->GetUrdfExportReplacedFiles();
        if (confirm) {
            browser->RescanIfNeeded();
            tarvo::Error error;
            editor->ExportUrdfNow(error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_TRUE(browser->IsRescanNeeded());
        } else {
            editor->CancelUrdfExport();
        }
        EXPECT_FALSE(editor->GetUrdfExportRequest().pending);
        return replaced;
    };
    EXPECT_TRUE(exportOnce(false).empty());
    EXPECT_FALSE(std::filesystem::exists(urdf)) << "nothing is written before the answer";
    EXPECT_TRUE(exportOnce(true).empty());
    ASSERT_TRUE(std::filesystem::exists(urdf));
    for (const char* name : {"base.stl", "forearm.stl", "hand.stl"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(meshes / name)) << name;
    }
    const std::string first = ReadFile(urdf);
    EXPECT_NE(first.find("filename=\"meshes/base.stl\""), std::string::npos) << first;
    EXPECT_EQ(first.find(".tarvo.h5"), std::string::npos) << first;

    // A second export asks first and names each file it would replace.
    std::ofstream(urdf, std::ios::trunc) << "kept";
    const std::vector<tarvo::Path> replaced = exportOnce(false, "arm_2.urdf");
    EXPECT_EQ(replaced,
              (std::vector<tarvo::Path>{tarvo::Path(urdf), tarvo::Path(meshes / "base.stl"),
                                        tarvo::Path(meshes / "forearm.stl"), tarvo::Path(meshes / "hand.stl")}));
    EXPECT_EQ(ReadFile(urdf), "kept") << "a cancelled question writes nothing";
    EXPECT_EQ(exportOnce(true, "arm_2.urdf").size(), 4u);
    EXPECT_EQ(ReadFile(urdf), first);

    // Engine models only where the user asks.
    EXPECT_EQ(MenuEntryDisabled(*editor, "Export URDF", true), std::optional<bool>(false));
    dialog.SetFileName("arm.urdf");
    dialog.Accept();
    editor->SetUrdfExportKeepsEngineModels(true);
    tarvo::Error error;
    editor->ExportUrdfNow(error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(std::filesystem::is_regular_file(meshes / "base.tarvo.h5"));
    EXPECT_NE(ReadFile(urdf).find("filename=\"meshes/base.tarvo.h5\""), std::string::npos);
}

} // namespace
} // namespace ordwin::studio::testing
