// The bot editor's tab: a bot opens staged at its default pose with the editor's windows and Show
// menu, render modes restage keeping the selected link, Delete removes a link with its subtree in
// one undo step (never on a mod bot or while running), undo restores the snapshot's selected link,
// a read-only bot keeps undo off, the drawings follow the selection, a robot without models shows
// its link frames and a mesh link without materials draws in the link's colour.

#include <gtest/gtest.h>

#include <filament/Engine.h>
#include <filament/RenderableManager.h>
#include <gltfio/FilamentInstance.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "assets/asset_manager.h"
#include "assets/render_model_asset.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "imguios/imgui_compat.h"
#include "rendering/viewport.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

class BotEditorTabTest : public BotEditorTest {
protected:
    // The elbow bot with a second forearm link below the first and collision models on both
    // forearms, so that every render mode shows them.
    robotics::BotPrefab ChainBot() {
        robotics::BotPrefab bot = ElbowBot();
        WriteEngineModel(_workspace / "bots" / "meshes" / "forearm_shape.tarvo.h5", false, 0.1f);
        bot.links[1].shape = (_workspace / "bots" / "meshes" / "forearm_shape.tarvo.h5").string();
        AddHandBelowForearm(bot);
        return bot;
    }

    static const ShowMenuItem* Item(BotEditor* editor, const std::string& label) {
        for (const ShowMenuItem& item : editor->GetViewport()->GetShowMenuItems()) {
            if (item.label == label) {
                return &item;
            }
        }
        ADD_FAILURE() << "no Show menu entry " << label;
        return nullptr;
    }

    static size_t LinkCount(BotEditor* editor) { return editor->GetBotAsset()->GetBotPrefab().links.size(); }
};

TEST_F(BotEditorTabTest, ABotOpensInItsTabStagedAtItsDefaultPoseWithTheEditorsWindowsAndShowMenu) {
    robotics::BotPrefab bot = ElbowBot();
    bot.defaultPose = {0.5f};
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "provides no AssetEditor class"));
    const std::vector<StagedActor>& links = editor->GetStage().GetStagedActors();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].name, "elbow/base");
    EXPECT_EQ(links[1].name, "elbow/forearm");
    EXPECT_EQ(editor->GetRenderMode(), StageDisplayMode::RenderOnly);
    // The forearm turned 0.5 rad about y at the elbow.
    const tarvo::Quaternion turned = links[1].stagedWorldTransform.rotation;
    EXPECT_NEAR(turned.y, std::sin(0.25f), 1e-5f);
    EXPECT_NEAR(turned.w, std::cos(0.25f), 1e-5f);
    EXPECT_NEAR(links[1].stagedWorldTransform.translation[2], 1.0f, 1e-5f);
    EXPECT_TRUE(editor->GetUndoHistory().IsEnabled());
    EXPECT_TRUE(editor->SupportsUndo());

    std::vector<std::string> windows;
    for (const EditorWindowInfo& window : editor->GetDefaultWindows()) {
        windows.push_back(window.name);
    }
    EXPECT_EQ(windows, (std::vector<std::string>{"Bot Hierarchy", "Bot Details", "Bot Link Details", "Bot Control",
                                                 "Bot Contact", "Bot Transmissions", "Physics Settings",
                                                 "Render Scene Hierarchy", "Render Scene Details",
                                                 "Render Scene Stage"}));
    struct Entry {
        const char* label;
        int key;
        bool ticked;
    };
    using namespace ImGuios;
    const Entry entries[] = {{"Joint Limits", KeyJ, false},         {"Joint Limits: Revolute", 0, true},
                             {"Joint Limits: Prismatic", 0, true},  {"Joint Limits: Spherical", 0, true},
                             {"Joint Limits: Cycle", 0, true},      {"Linear Transmissions", 0, true},
                             {"Spatial Tendons", 0, true},          {"Link Transform", KeyT, false},
                             {"Link Inertia", KeyI, false},         {"Center of Mass", KeyM, false},
                             {"Physics Debug Draw", KeyP, false},   {"Render Only", Key1, true},
                             {"Collision Only", Key2, false},       {"Render (Collision Fallback)", Key3, false}};
    // After the viewport's own "Grid".
    const std::vector<ShowMenuItem>& items = editor->GetViewport()->GetShowMenuItems();
    ASSERT_EQ(items.size(), std::size(entries) + 1);
    EXPECT_EQ(items[0].label, "Grid");
    for (size_t i = 0; i < std::size(entries); ++i) {
        const ShowMenuItem& item = items[i + 1];
        EXPECT_EQ(item.label, entries[i].label);
        EXPECT_EQ(item.shortcut, entries[i].key) << entries[i].label;
        EXPECT_EQ(item.isChecked(), entries[i].ticked) << entries[i].label;
        EXPECT_FALSE(item.isEnabled) << "always enabled: " << entries[i].label;
    }
}

TEST_F(BotEditorTabTest, RenderModesRestageKeepingTheSelectedLink) {
    BotEditor* editor = OpenBot(ChainBot());
    ASSERT_NE(editor, nullptr);
    editor->SelectLink(1);
    ASSERT_EQ(editor->GetSelectedLink(), 1);
    EXPECT_TRUE(editor->TakePickedInViewport());
    for (const char* mode : {"Collision Only", "Render (Collision Fallback)", "Render Only"}) {
        SCOPED_TRACE(mode);
        Item(editor, mode)->toggle();
        EXPECT_TRUE(Item(editor, mode)->isChecked());
        EXPECT_EQ(editor->GetSelectedLink(), 1);
        const tarvo_renderer::SceneObject* object = editor->GetStage().GetStagedActors()[1].primaryObject;
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(editor->GetViewport()->GetSelection(), (std::vector<tarvo_renderer::SceneObject*>{
                                                             const_cast<tarvo_renderer::SceneObject*>(object)}));
    }
    EXPECT_EQ(editor->GetRenderMode(), StageDisplayMode::RenderOnly);
}

TEST_F(BotEditorTabTest, DeleteRemovesALinkWithItsSubtreeInOneUndoStep) {
    BotEditor* editor = OpenBot(ChainBot());
    ASSERT_NE(editor, nullptr);
    UndoHistory& history = editor->GetUndoHistory();
    const size_t snapshots = history.GetSnapshots().size();
    editor->SelectLink(1);

    // The Delete key, with the viewport's selection, in a frame of a UI context of its own.
    {
        const ScopedUiContext ui(ImVec2(400.0f, 300.0f));
        for (int frame = 0; frame < 2; ++frame) {
            ImGui::GetIO().KeysDown[ImGuios::KeyDelete] = frame == 1;
            ImGui::NewFrame();
            editor->OnHandleInputs();
            ImGui::EndFrame();
        }
    }

    EXPECT_EQ(LinkCount(editor), 1u);
    EXPECT_EQ(editor->GetStage().GetStagedActorCount(), 1);
    EXPECT_EQ(editor->GetSelectedLink(), -1);
    EXPECT_FALSE(editor->GetViewport()->HasSelection());
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    EXPECT_EQ(history.GetSnapshots().size(), snapshots + 1);
    history.Undo();
    EXPECT_EQ(LinkCount(editor), 3u);
    EXPECT_EQ(editor->GetStage().GetStagedActorCount(), 3);
    EXPECT_FALSE(editor->GetBotAsset()->IsDirty());
    history.Redo();
    EXPECT_EQ(LinkCount(editor), 1u);

    // Nothing while the bot runs, when undo is off too.
    history.Undo();
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    EXPECT_FALSE(editor->SupportsUndo());
    editor->DeleteBotLink(1);
    EXPECT_EQ(LinkCount(editor), 3u);
    live.DestroyTarvoScene();
    EXPECT_TRUE(editor->SupportsUndo());
}

TEST_F(BotEditorTabTest, AModBotsLinksAreNotDeleted) {
    SaveBot(ElbowBot(), "elbow.ordwin_bot");
    WriteText(_workspace / "bots" / "mod.ordwin_bot",
              R"({"name": "mod", "base": ")" + (_workspace / "bots" / "elbow.ordwin_bot").string() +
                  R"(", "modifications": []})");
    BotEditor* editor = OpenPath(Workspace("bots/mod.ordwin_bot"));
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->GetBotAsset()->GetBotFileType(), 1);
    ASSERT_EQ(editor->GetStage().GetStagedActorCount(), 2);
    const size_t snapshots = editor->GetUndoHistory().GetSnapshots().size();
    editor->SelectLink(1);
    editor->DeleteBotLink(1);
    EXPECT_EQ(LinkCount(editor), 2u);
    EXPECT_FALSE(editor->GetBotAsset()->IsDirty());
    EXPECT_EQ(editor->GetUndoHistory().GetSnapshots().size(), snapshots);
    // Its snapshots are of the record.
    EXPECT_NE(editor->GetUndoHistory().GetSnapshots().back().state.find("\"base\""), std::string::npos);
}

TEST_F(BotEditorTabTest, AfterUndoTheSelectedLinkIsTheSnapshotsWithTheViewportSelectionEmpty) {
    BotEditor* editor = OpenBot(ChainBot());
    ASSERT_NE(editor, nullptr);
    UndoHistory& history = editor->GetUndoHistory();
    editor->SelectLink(2);
    history.Commit();
    ASSERT_EQ(history.GetSnapshots().back().selection, 2);
    editor->SelectLink(1);
    editor->DeleteBotLink(1);
    ASSERT_EQ(LinkCount(editor), 1u);
    history.Undo();
    EXPECT_EQ(LinkCount(editor), 3u);
    EXPECT_EQ(editor->GetSelectedLink(), 2);
    EXPECT_FALSE(editor->GetViewport()->HasSelection());
}

// A redone edit keeps the link the user selected since the undo, shown selected, where the bot
// still has it; a link the redone step removes gives way to the step's own selection.
TEST_F(BotEditorTabTest, RedoKeepsTheSelectedLinkTheBotStillHas) {
    robotics::BotPrefab bot = ChainBot();
    bot.defaultPose = {0.0f, 0.0f};
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->GetBotAsset()->GetBotPrefab().defaultPose.size(), 2u);
    UndoHistory& history = editor->GetUndoHistory();
    // A default pose edited with the forearm selected.
    editor->SelectLink(1);
    editor->GetBotAsset()->GetBotPrefab().defaultPose[0] = 0.4f;
    history.Commit();
    history.Undo();
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().defaultPose[0], 0.0f);
    editor->SelectLink(2);
    ASSERT_TRUE(editor->GetViewport()->HasSelection()) << "the hand has a model to show selected";
    history.Redo();
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().defaultPose[0], 0.4f);
    EXPECT_EQ(editor->GetSelectedLink(), 2);
    EXPECT_TRUE(editor->GetViewport()->HasSelection());

    // The forearm deleted (with the hand below it), undone, the hand selected, redone.
    editor->DeleteBotLink(1);
    ASSERT_EQ(LinkCount(editor), 1u);
    history.Undo();
    editor->SelectLink(2);
    history.Redo();
    EXPECT_EQ(LinkCount(editor), 1u);
    EXPECT_EQ(editor->GetSelectedLink(), -1);
}

TEST_F(BotEditorTabTest, AReadOnlyBotKeepsUndoOff) {
    robotics::BotPrefab bot = ElbowBot();
    bot.links[0].renderModel = "meshes/base.obj";
    bot.links[1].renderModel = "meshes/forearm.obj";
    SaveBot(bot, "elbow.ordwin_bot");
    tarvo::Error error;
    robotics::ArchiveBot(_workspace / "bots" / "elbow.ordwin_bot", _workspace / "bots" / "elbow.ordwin_bot_archive",
                         error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    BotEditor* editor = OpenPath(Workspace("bots/elbow.ordwin_bot_archive"));
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->IsReadOnly());
    EXPECT_FALSE(editor->GetUndoHistory().IsEnabled());
    EXPECT_TRUE(editor->GetUndoHistory().GetSnapshots().empty());
    EXPECT_EQ(editor->GetStage().GetStagedActorCount(), 2);
}

TEST_F(BotEditorTabTest, LinkFramesAreDrawnForEveryLinkOrOnlyTheSelectedOne) {
    BotEditor* editor = OpenBot(ChainBot());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->BuildBotDrawList().empty());
    editor->GetVisualizationToggles().showLinkTransform = true;
    const size_t all = editor->BuildBotDrawList().size();
    editor->SelectLink(2);
    const size_t one = editor->BuildBotDrawList().size();
    EXPECT_GT(one, 0u);
    EXPECT_EQ(all, 3 * one);
    // Beyond the links nothing is drawn for the selection.
    editor->SelectLink(7);
    EXPECT_EQ(editor->GetSelectedLink(), 7);
    EXPECT_TRUE(editor->BuildBotDrawList().empty());
}

// A robot with a link that has neither a render nor a collision model (a URDF copied without its
// meshes, the Panda whose fingers alone have boxes) opens with its link frames drawn; models on
// every link leave them to the user.
TEST_F(BotEditorTabTest, ARobotWithALinkWithoutModelsOpensWithItsLinkFramesShown) {
    const struct {
        const char* file;
        int renderModels; // the links 0 to n - 1 get a render model
        bool shape;       // the last link gets a collision model
        bool framesShown;
    } cases[] = {
        {"bare.ordwin_bot", 0, false, true},
        {"partly_drawn.ordwin_bot", 1, false, true},
        {"drawn.ordwin_bot", 2, false, false},
        {"drawn_and_colliding.ordwin_bot", 1, true, false},
    };
    for (const auto& c : cases) {
        robotics::BotPrefab bot = ElbowBot();
        ASSERT_EQ(bot.links.size(), 2u);
        for (robotics::BotLinkPrefab& link : bot.links) {
            link.renderModel.clear();
        }
        const char* meshes[] = {"base.obj", "forearm.obj"};
        for (int i = 0; i < c.renderModels; ++i) {
            bot.links[static_cast<size_t>(i)].renderModel = (_workspace / "bots" / "meshes" / meshes[i]).string();
        }
        if (c.shape) {
            WriteEngineModel(_workspace / "bots" / "shapes" / "forearm.tarvo.h5", false, 0.1f);
            bot.links[1].shape = (_workspace / "bots" / "shapes" / "forearm.tarvo.h5").string();
        }
        BotEditor* editor = OpenBot(bot, c.file);
        ASSERT_NE(editor, nullptr) << c.file;
        EXPECT_EQ(editor->GetVisualizationToggles().showLinkTransform, c.framesShown) << c.file;
        EXPECT_EQ(editor->BuildBotDrawList().empty(), !c.framesShown) << c.file;
    }
}

// The material the first part of a render model's instance draws with; null for another object.
const filament::MaterialInstance* FirstMaterial(filament::Engine* engine, const tarvo_renderer::SceneObject* object) {
    const auto* instance = dynamic_cast<const tarvo_renderer::RenderModelInstance*>(object);
    if (instance == nullptr || instance->GetFilamentInstance() == nullptr) {
        return nullptr;
    }
    filament::RenderableManager& renderables = engine->getRenderableManager();
    const utils::Entity* entities = instance->GetFilamentInstance()->getEntities();
    for (size_t i = 0; i < instance->GetFilamentInstance()->getEntityCount(); ++i) {
        if (const auto renderable = renderables.getInstance(entities[i])) {
            return renderables.getMaterialInstanceAt(renderable, 0);
        }
    }
    return nullptr;
}

// A link's colour (a URDF material) paints a render model that has no materials of its own; a
// model with its own materials keeps them.
TEST_F(BotEditorTabTest, MeshLinksWithoutMaterialsRenderInTheLinksColour) {
    const std::filesystem::path meshes = _workspace / "bots" / "meshes";
    WriteObjCube(meshes / "plain.obj");
    WriteText(meshes / "red.mtl", "newmtl red\nKd 0.8 0.1 0.1\n");
    {
        std::ifstream cube(meshes / "plain.obj");
        std::ostringstream text;
        text << "mtllib red.mtl\nusemtl red\n" << cube.rdbuf();
        WriteText(meshes / "red.obj", text.str());
    }
    const struct {
        const char* file;
        const char* model;
        bool colour;
        bool painted;
    } cases[] = {
        {"coloured.ordwin_bot", "plain.obj", true, true},
        {"own_material.ordwin_bot", "red.obj", true, false},
        {"uncoloured.ordwin_bot", "plain.obj", false, false},
    };
    for (const auto& c : cases) {
        robotics::BotPrefab bot = ElbowBot();
        bot.links[1].renderModel = (meshes / c.model).string();
        if (c.colour) {
            bot.links[1].color = tarvo::NdArray<float, 4>{0.1f, 0.2f, 0.9f, 1.0f};
        }
        BotEditor* editor = OpenBot(bot, c.file);
        ASSERT_NE(editor, nullptr) << c.file;
        const std::vector<StagedActor>& actors = editor->GetStage().GetStagedActors();
        ASSERT_EQ(actors.size(), 2u) << c.file;
        // Against a new instance of the same model, which draws with the model's own materials.
        RenderModelAsset* asset = _studio->GetAssetManager()->LoadRenderModelAsset(tarvo::Path(meshes / c.model));
        ASSERT_NE(asset, nullptr) << c.file;
        const std::unique_ptr<tarvo_renderer::SceneObject> fresh = asset->CreateSceneObject();
        const filament::MaterialInstance* own = FirstMaterial(_studio->GetEngine(), fresh.get());
        ASSERT_NE(own, nullptr) << c.file;
        EXPECT_EQ(FirstMaterial(_studio->GetEngine(), actors[1].renderObject) != own, c.painted) << c.file;
    }
}

} // namespace
} // namespace ordwin::studio::testing
