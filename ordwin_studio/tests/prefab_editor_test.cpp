// The prefab editor's viewing side: its tab over a loaded prefab, the stage, the mapping between
// picked objects and prefab items, the render modes of the Show menu, and nested prefabs resolved
// for staging, cycles included.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/asset_manager.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/tarvo_prefab_editor.h"
#include "imguios/imgui_compat.h"
#include "rendering/viewport.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio::testing {
namespace {

using Kind = TarvoPrefabEditor::Selection::Kind;
using tarvo::LogChannel;

// Most tests here work on one prefab of three rigid actors, opened in the studio and addressed by
// their index in the file: 0 and 2 have a model that loads, 1 names a file that does not exist and
// so has no scene object. They follow the selection both ways, from picked scene objects to prefab
// entries and from entries back to the viewport, and across a restage. The nested prefab test
// leaves the opened editor alone: it loads its own files and resolves their references in place.
void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class PrefabEditorTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        WriteText(_workspace / ".ordwin_root", "");
        WriteObjCube(_workspace / "box.obj");
        WriteText(_workspace / "cell.tarvo_prefab",
                  R"({"actors": {"rigid": [{"name": "a", "renderModel": "./box.obj"},)"
                  R"( {"name": "b", "shape": "./missing.tarvo.h5", "translation": [2.0, 0.0, 0.0]},)"
                  R"( {"name": "c", "renderModel": "./box.obj", "translation": [0.0, 2.0, 0.0]}]}})");
        // The files above must exist before this call. Each assertion below guards the next step:
        // the count before the index, the cast before the viewport.
        ASSERT_TRUE(_studio->OpenFile(Workspace("cell.tarvo_prefab")));
        ASSERT_EQ(_studio->GetEditors().size(), 1u);
        // A borrowed pointer: the studio's editor list owns the editor, so it is valid only while
        // the tab stays open.
        _editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors()[0].get());
        ASSERT_NE(_editor, nullptr);
        ASSERT_NE(_editor->GetViewport(), nullptr);
    }
    // Null when the actor has no scene object. It asks the editor on every call, so use it again
    // after a restage instead of keeping an old pointer.
    tarvo_renderer::SceneObject* Staged(int rigid) const {
        return _editor->StagedObjectForSource(StageSourceKind::RigidActor, rigid, -1);
    }

    TarvoPrefabEditor* _editor = nullptr;
};

TEST_F(PrefabEditorTest, OpensWithTheStagedPrefabInItsViewport) {
    // Counts actors, not objects: the actor with the missing file is one of the 3, while the scene
    // below holds 2 objects.
    EXPECT_EQ(_editor->GetStage().GetStagedActorCount(), 3);
    ASSERT_NE(Staged(0), nullptr);
    EXPECT_EQ(Staged(1), nullptr) << "the actor without a loadable model shows nothing";
    ASSERT_NE(Staged(2), nullptr);
    EXPECT_EQ(_editor->GetViewport()->GetScene()->GetSceneObjects().size(), 2u);
    EXPECT_EQ(_editor->GetDefaultWindows().size(), 8u);
    EXPECT_EQ(std::string(_editor->GetDefaultWindows()[5].name), "Render Scene Hierarchy");
    // The Show menu: the grid, the physics debug drawing (key P), then the three render modes
    // with keys 1, 2, 3.
    const std::vector<ShowMenuItem>& items = _editor->GetViewport()->GetShowMenuItems();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].label, "Grid");
    EXPECT_EQ(items[1].label, "Physics Debug Draw");
    EXPECT_EQ(items[1].shortcut, ImGuios::KeyP);
    EXPECT_EQ(items[2].label, "Render Only");
    EXPECT_EQ(items[4].label, "Render (Collision Fallback)");
    // The last of the three modes is the one in force when a prefab opens; the other items start
    // unchecked.
    EXPECT_TRUE(items[4].isChecked());
    EXPECT_FALSE(items[2].isChecked());
    EXPECT_FALSE(items[1].isChecked());
    // isChecked is a function asked anew each time, so the same item reports the change straight
    // away, and the live scene follows it.
    items[1].toggle();
    EXPECT_TRUE(items[1].isChecked());
    EXPECT_TRUE(_editor->GetLiveScene().IsDebugDrawEnabled());
}

// A pick becomes prefab entries; the same object twice gives one; objects not staged are skipped.
TEST_F(PrefabEditorTest, PickedObjectsMapToPrefabItems) {
    // Picks c, nothing, c again and a. The null and the repeat drop out and the order of first
    // picking stays, which gives indices 2 and then 0.
    _editor->OnSceneSelectionChanged({Staged(2), nullptr, Staged(2), Staged(0)});
    ASSERT_EQ(_editor->GetSelection().size(), 2u);
    EXPECT_EQ(_editor->GetSelection()[0], (TarvoPrefabEditor::Selection{Kind::Rigid, 2, -1}));
    EXPECT_EQ(_editor->GetSelection()[1], (TarvoPrefabEditor::Selection{Kind::Rigid, 0, -1}));
    EXPECT_EQ(_editor->GetUndoSelectionIndex(), 0);
    EXPECT_TRUE(_editor->IsRowSelected(Kind::Rigid, 2));
    EXPECT_FALSE(_editor->IsRowSelected(Kind::Rigid, 1));
    // The viewport's own selection is reduced in the same way, to one entry per object and in the
    // same order.
    EXPECT_EQ(_editor->GetViewport()->GetSelection(),
              (std::vector<tarvo_renderer::SceneObject*>{Staged(2), Staged(0)}));
    EXPECT_FALSE(_editor->IsRevealRequested());

    // Actor 1 can be selected as an entry though there is nothing to highlight. The viewport must
    // then drop the two objects picked before, not go on showing them.
    _editor->SetSingleSelection(Kind::Rigid, 1, -1);
    EXPECT_TRUE(_editor->GetViewport()->GetSelection().empty()) << "an item without a scene object";
    // Kind::None clears the selection; the index passed with it makes no entry.
    _editor->SetSingleSelection(Kind::None, 0, -1);
    EXPECT_TRUE(_editor->GetSelection().empty());
    EXPECT_FALSE(_editor->PrimarySelection().has_value());
}

// A render mode from the Show menu restages and keeps the selection.
TEST_F(PrefabEditorTest, RenderModesRestageKeepingTheSelection) {
    _editor->SetSingleSelection(Kind::Rigid, 0, -1);
    // The reference is used across both restages below, so the menu's vector has to stay in place
    // while a mode changes.
    const std::vector<ShowMenuItem>& items = _editor->GetViewport()->GetShowMenuItems();
    items[3].toggle();  // "Collision Only"
    EXPECT_EQ(_editor->GetRenderMode(), StageDisplayMode::CollisionOnly);
    EXPECT_TRUE(items[3].isChecked());
    // The modes exclude each other. Going to item 3 and then to item 2 makes both toggles real
    // changes, since the editor opens in the mode of item 4.
    EXPECT_FALSE(items[2].isChecked());
    items[2].toggle();
    EXPECT_EQ(_editor->GetRenderMode(), StageDisplayMode::RenderOnly);
    EXPECT_EQ(_editor->GetStage().GetStagedActorCount(), 3);
    ASSERT_EQ(_editor->GetSelection().size(), 1u);
    // Staged(0) is looked up after the restage, so the viewport must hold the object staged now,
    // not one from before the mode changed.
    EXPECT_EQ(_editor->GetViewport()->GetSelection(), std::vector<tarvo_renderer::SceneObject*>{Staged(0)})
        << "the kept selection shows again";
}

// Prefabs that reference each other stage once each: the repeated reference is skipped and said.
TEST_F(PrefabEditorTest, NestedCyclesAreCutWithTheNestedPrefabMessage) {
    // The ring has two cycles: a to b and back to a, and b straight to itself.
    WriteText(_workspace / "ring/a.tarvo_prefab", R"({"prefabs": [{"name": "to_b", "path": "./b.tarvo_prefab"}]})");
    WriteText(_workspace / "ring/b.tarvo_prefab",
              R"({"actors": {"rigid": [{"name": "box", "renderModel": "../box.obj"}]},)"
              R"( "prefabs": [{"name": "to_a", "path": "./a.tarvo_prefab"}, {"name": "again", "path": "./b.tarvo_prefab"}]})");
    tarvo::Error error;
    tarvo::prefab::ScenePrefab a = tarvo::prefab::ShallowLoadFromFile((_workspace / "ring/a.tarvo_prefab").string(), error);
    ASSERT_TRUE(error.IsOK());
    // Fills loadedPrefab within a itself, so b below is a reference into a and lives no longer
    // than it.
    ResolveNestedPrefabsForStage(a, _manager, _workspace.string());
    ASSERT_EQ(a.prefabs.size(), 1u);
    ASSERT_NE(a.prefabs[0].loadedPrefab, nullptr);
    const tarvo::prefab::ScenePrefab& b = *a.prefabs[0].loadedPrefab;
    // Only the references are cut; b's own actor is still there.
    EXPECT_EQ(b.actors.rigid.size(), 1u);
    // A cut reference stays in the list with a null loadedPrefab, so code that walks the list has
    // to test the pointer.
    ASSERT_EQ(b.prefabs.size(), 2u);
    EXPECT_EQ(b.prefabs[0].loadedPrefab, nullptr) << "a is on the chain";
    EXPECT_EQ(b.prefabs[1].loadedPrefab, nullptr) << "b itself is on the chain";
    // The cycle is reported through the log, as the resolving call hands back no error.
    EXPECT_TRUE(Logged(LogChannel::Error, "A prefab references itself, directly or indirectly."));

    // A diamond is no cycle: the same file under two references resolves twice.
    WriteText(_workspace / "diamond/leaf.tarvo_prefab", R"({"actors": {"rigid": [{"name": "x"}]}})");
    WriteText(_workspace / "diamond/top.tarvo_prefab",
              R"({"prefabs": [{"name": "l", "path": "./leaf.tarvo_prefab"}, {"name": "r", "path": "./leaf.tarvo_prefab"}]})");
    tarvo::prefab::ScenePrefab top =
        tarvo::prefab::ShallowLoadFromFile((_workspace / "diamond/top.tarvo_prefab").string(), error);
    ASSERT_TRUE(error.IsOK());
    ResolveNestedPrefabsForStage(top, _manager, _workspace.string());
    ASSERT_EQ(top.prefabs.size(), 2u);
    // What counts is the chain of prefabs above a reference, not every file seen so far. By the
    // time "r" is resolved the leaf under "l" is finished and off the chain, so it loads again.
    for (const auto& reference : top.prefabs) {
        ASSERT_NE(reference.loadedPrefab, nullptr);
        EXPECT_EQ(reference.loadedPrefab->actors.rigid.size(), 1u);
    }
}

} // namespace
} // namespace ordwin::studio::testing
