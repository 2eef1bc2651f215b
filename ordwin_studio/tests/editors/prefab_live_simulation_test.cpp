// The prefab editor running its prefab live: the bodies' poses reach the stage, editing is off
// while it runs, stopping puts the authored poses back, a new start tears the old run down first,
// the prefab's own scene settings are reported, and a prefab that cannot load runs without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/asset_manager.h"
#include "editors/tarvo_prefab_editor.h"
#include "live_simulation_fixtures.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/viewport.h"
#include "simulation/physics_drag_controller.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio::testing {
namespace {

void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class PrefabLiveSimulationTest : public StartedStudioTest {
protected:
    // A box above a static slab; the box and the slab have collision shapes of their own files.
    TarvoPrefabEditor* Open(const std::string& name, const std::string& extra) {
        WriteText(_workspace / ".ordwin_root", "");
        WriteObjCube(_workspace / "box.obj");
        WriteObjCube(_workspace / "box_shape.obj");
        WriteText(_workspace / name,
                  R"({)" + extra + R"("actors": {"rigid": [)"
                  R"({"name": "slab", "shape": "./box_shape.obj", "renderModel": "./box.obj", "isStatic": true,)"
                  R"( "scale": [4.0, 4.0, 0.1], "renderModelScale": [4.0, 4.0, 0.1], "translation": [0.0, 0.0, -0.05]},)"
                  R"( {"name": "box", "shape": "./box_shape.obj", "renderModel": "./box.obj",)"
                  R"( "scale": [0.2, 0.2, 0.2], "renderModelScale": [0.2, 0.2, 0.2], "translation": [0.0, 0.0, 1.0]}]}})");
        EXPECT_TRUE(_studio->OpenFile(Workspace(name)));
        auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
        EXPECT_NE(editor, nullptr);
        return editor;
    }

    static filament::math::float3 Position(const TarvoPrefabEditor& editor, int index) {
        const tarvo_renderer::SceneObject* object = editor.GetStage().GetStagedActors()[index].renderObject;
        return object->GetWorldTransform()[3].xyz;
    }
};

TEST_F(PrefabLiveSimulationTest, PlayMovesTheStageAndStopPutsTheAuthoredPoseBack) {
    TarvoPrefabEditor* editor = Open("drop.tarvo_prefab", "");
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->GetStage().GetStagedActorCount(), 2);
    const filament::math::float3 staged = Position(*editor, 1);
    EXPECT_TRUE(editor->SupportsUndo());
    EXPECT_TRUE(editor->GetViewport()->isGizmoEnabled());
    EXPECT_EQ(editor->GetDragController(), nullptr);

    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), false);
    ASSERT_TRUE(editor->IsSimulating());
    EXPECT_FALSE(editor->SupportsUndo());
    EXPECT_FALSE(editor->GetViewport()->isGizmoEnabled());
    ASSERT_NE(editor->GetDragController(), nullptr);
    EXPECT_EQ(editor->GetDragController()->GetActorMap().count("box"), 1u);
    // The box falls (render space is y up): poses reach the stage once a frame.
    EXPECT_TRUE(WaitFor([&] {
        editor->SyncFromPhysics();
        return Position(*editor, 1).y < staged.y - 0.05f;
    }));
    EXPECT_NEAR(Position(*editor, 0).y, -0.05f, 1e-4f) << "the static slab stays";
    // Activating the tab again while it runs leaves the stage as it is.
    const tarvo_renderer::SceneObject* boxObject = editor->GetStage().GetStagedActors()[1].renderObject;
    editor->OnActivate();
    EXPECT_EQ(editor->GetStage().GetStagedActors()[1].renderObject, boxObject);

    live.DestroyTarvoScene();
    EXPECT_FALSE(editor->IsSimulating());
    EXPECT_EQ(editor->GetDragController(), nullptr);
    EXPECT_NEAR(Position(*editor, 1).y, staged.y, 1e-5f);
    EXPECT_TRUE(editor->SupportsUndo());
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
}

TEST_F(PrefabLiveSimulationTest, ANewStartTearsTheOldRunDownFirst) {
    TarvoPrefabEditor* editor = Open("drop.tarvo_prefab", "");
    ASSERT_NE(editor, nullptr);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    const PhysicsDragController* first = editor->GetDragController();
    ASSERT_NE(first, nullptr);
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_NE(editor->GetDragController(), nullptr);
    live.RequestStepThenPause();
    // A step's frame holds each body once: the old run's handles are gone.
    EXPECT_TRUE(WaitFor([&] {
        editor->SyncFromPhysics();
        return !editor->GetSimulatedNames().empty();
    }));
    std::vector<std::string> names = editor->GetSimulatedNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"box", "slab"}));
    // Leaving the tab ends the run.
    editor->OnDeactivate();
    EXPECT_FALSE(editor->IsSimulating());
}

TEST_F(PrefabLiveSimulationTest, ThePrefabsOwnSceneSettingsAreReported) {
    TarvoPrefabEditor* editor = Open("weak.tarvo_prefab", R"("scene": {"gravity": [0.0, 0.0, -1.0]}, )");
    ASSERT_NE(editor, nullptr);
    const AssetSceneOverrides overrides = editor->GetAssetSceneOverrides();
    EXPECT_TRUE(overrides.gravityFromAsset);
    EXPECT_FALSE(overrides.solverFromAsset);
    // The prefab's gravity is what the live scene runs with.
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    float gravity = 0.0f;
    live.GetAsyncScene()->QueueCommand([&](tarvo::Scene* scene) { gravity = scene->GetGravity()[2]; });
    live.GetAsyncScene()->WaitForQueuedCommands();
    EXPECT_EQ(gravity, -1.0f);
    live.DestroyTarvoScene();

    TarvoPrefabEditor* plain = Open("plain.tarvo_prefab", "");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(plain->GetAssetSceneOverrides().gravityFromAsset);
}

TEST_F(PrefabLiveSimulationTest, ASoftBodysSurfaceReachesTheStage) {
    WriteText(_workspace / ".ordwin_root", "");
    WriteEngineModel(_workspace / "tet.tarvo.h5", true, 0.2f);
    WriteText(_workspace / "jelly.tarvo_prefab",
              R"({"actors": {"soft": [{"name": "jelly", "shape": "./tet.tarvo.h5", "translation": [0.0, 0.0, 1.0]}]}})");
    ASSERT_TRUE(_studio->OpenFile(Workspace("jelly.tarvo_prefab")));
    auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->GetStage().GetStagedActorCount(), 1);
    const StagedActor& staged = editor->GetStage().GetStagedActors()[0];
    ASSERT_EQ(staged.softVertexCount, 4);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), false);
    // The surface queries answer from the step after their registration on: frames then carry the
    // four surface nodes in render space (y up: the body is about 1 m up and falls).
    ASSERT_TRUE(WaitFor([&] {
        editor->SyncFromPhysics();
        const PrefabExchangeBuffer& frame = editor->GetLatestFrame();
        return frame.softSurfaces.size() == 1 && frame.softSurfaces[0].positions.size() == 12;
    }));
    const SoftSurfaceFrame& surface = editor->GetLatestFrame().softSurfaces[0];
    EXPECT_EQ(surface.name, "jelly");
    ASSERT_EQ(surface.normals.size(), 12u);
    // The nodes in the body's own frame (a tetrahedron of 0.2 m), placed by its world transform,
    // which the stage takes over.
    for (const float coordinate : surface.positions) {
        EXPECT_LE(std::abs(coordinate), 0.3f);
    }
    EXPECT_GT(surface.worldTransform.translation[2], 0.5f);
    EXPECT_EQ(staged.currentWorldTransform.translation[2], surface.worldTransform.translation[2]);
    EXPECT_EQ(editor->GetSimulatedNames(), (std::vector<std::string>{"jelly"}));
    live.DestroyTarvoScene();
    EXPECT_TRUE(editor->GetLatestFrame().softSurfaces.size() <= 1u);
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
}

TEST_F(PrefabLiveSimulationTest, APrefabWhoseShapesDoNotLoadRunsWithoutIt) {
    WriteText(_workspace / ".ordwin_root", "");
    WriteText(_workspace / "broken.tarvo_prefab",
              R"({"actors": {"rigid": [{"name": "b", "shape": "./missing.tarvo.h5"}]}})");
    ASSERT_TRUE(_studio->OpenFile(Workspace("broken.tarvo_prefab")));
    auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(editor, nullptr);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    EXPECT_TRUE(editor->IsSimulating());
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Failed to load shapes for prefab physics"));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
    ASSERT_NE(editor->GetDragController(), nullptr);
    EXPECT_EQ(editor->GetDragController()->GetActorMap().size(), 1u) << "only the ground plane";
    editor->Shutdown();
    EXPECT_FALSE(editor->IsSimulating());
}

// The shipped showcase, its thumbnail and a few steps of its run log no Warning: the scenes that
// only stage it (the link poses of its robot arm) leave the console to the live scene.
TEST_F(PrefabLiveSimulationTest, TheShowcaseLoadsStagesAndRunsWithoutWarnings) {
    std::filesystem::copy(std::filesystem::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "../../examples",
                          _workspace / "examples", std::filesystem::copy_options::recursive);
    ASSERT_TRUE(_studio->OpenFile(Workspace("examples/showcase/showcase.tarvo_scene")));
    auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(editor, nullptr);
    EXPECT_GT(editor->GetStage().GetStagedActorCount(), 10);
    Asset* asset = _manager->FindAsset(Workspace("examples/showcase/showcase.tarvo_scene"), true);
    ASSERT_NE(asset, nullptr);
    auto target = RenderTarget::Create(_studio->GetEngine(), 256, 256);
    _manager->RenderAssetThumbnail(asset, target.get(), *_studio->GetStudioRenderer());

    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), false);
    ASSERT_TRUE(editor->IsSimulating());
    EXPECT_TRUE(WaitFor([&] {
        editor->SyncFromPhysics();
        return !editor->GetSimulatedNames().empty();
    }));
    live.DestroyTarvoScene();
    target.reset();
    EXPECT_EQ(ConsoleLines(*_studio, tarvo::LogChannel::Warning), std::vector<std::string>{});
    EXPECT_EQ(ConsoleLines(*_studio, tarvo::LogChannel::Error), std::vector<std::string>{});
}

} // namespace
} // namespace ordwin::studio::testing
