// The prefab editor's viewing side: its tab over a loaded prefab, the stage, the mapping between
// picked objects and prefab items, the render modes of the Show menu, and nested prefabs resolved
// for staging, cycles included.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/asset_manager.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/tarvo_prefab_editor.h"
#include "imguios/imgui_compat.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/viewport.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio::testing {
namespace {

using Kind = TarvoPrefabEditor::Selection::Kind;
using tarvo::LogChannel;

// Parent folders are made first because an output stream does not create them. An existing file is
// overwritten.
void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file can be read or
    // opened by the very next line.
    std::ofstream(path) << text;
}

// Gives each test a workspace holding one prefab with three rigid bodies, already open in the
// studio. The tests refer to the bodies by their index in the file: 0 is "a", 1 is "b" and 2 is
// "c".
class PrefabEditorTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        WriteText(_workspace / ".ordwin_root", "");
        WriteObjCube(_workspace / "box.obj");
        // "a" and "c" share a model that exists, while "b" names no render model and a shape file
        // that is never written. "b" is thus the body that takes a place in the list but has
        // nothing to show.
        WriteText(_workspace / "cell.tarvo_prefab",
                  R"({"actors": {"rigid": [{"name": "a", "renderModel": "./box.obj"},)"
                  R"( {"name": "b", "shape": "./missing.tarvo.h5", "translation": [2.0, 0.0, 0.0]},)"
                  R"( {"name": "c", "renderModel": "./box.obj", "translation": [0.0, 2.0, 0.0]}]}})");
        // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use _editor
        // and its viewport without checking them again.
        ASSERT_TRUE(_studio->OpenFile(Workspace("cell.tarvo_prefab")));
        ASSERT_EQ(_studio->GetEditors().size(), 1u);
        _editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors()[0].get());
        ASSERT_NE(_editor, nullptr);
        ASSERT_NE(_editor->GetViewport(), nullptr);
    }
    // Takes the index within the prefab's rigid list, not the position among visible objects: "c"
    // is 2 although "b" shows nothing. Returns null for a body without a scene object. The lookup
    // runs on every call, so after a restage it gives the current object.
    tarvo_renderer::SceneObject* Staged(int rigid) const {
        return _editor->StagedObjectForSource(StageSourceKind::RigidActor, rigid, -1);
    }

    // Not owned: it points into the studio's list of editors and is valid only while that tab
    // exists.
    TarvoPrefabEditor* _editor = nullptr;
};

TEST_F(PrefabEditorTest, OpensWithTheStagedPrefabInItsViewport) {
    // The count covers bodies, not visible objects: "b" is included here, while the scene below
    // holds only 2 objects.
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
    // The collision fallback is the mode a newly opened tab starts in, and the other render mode
    // tested here is off.
    EXPECT_TRUE(items[4].isChecked());
    EXPECT_FALSE(items[2].isChecked());
    EXPECT_FALSE(items[1].isChecked());
    // Goes through the menu's own callback, so the check mark and the live scene's debug flag must
    // both follow from it.
    items[1].toggle();
    EXPECT_TRUE(items[1].isChecked());
    EXPECT_TRUE(_editor->GetLiveScene().IsDebugDrawEnabled());
}

// A pick becomes prefab entries; the same object twice gives one; objects not staged are skipped.
TEST_F(PrefabEditorTest, PickedObjectsMapToPrefabItems) {
    // The result keeps the order of first appearance: 2, null, 2, 0 becomes rigid 2, then rigid 0.
    _editor->OnSceneSelectionChanged({Staged(2), nullptr, Staged(2), Staged(0)});
    ASSERT_EQ(_editor->GetSelection().size(), 2u);
    EXPECT_EQ(_editor->GetSelection()[0], (TarvoPrefabEditor::Selection{Kind::Rigid, 2, -1}));
    EXPECT_EQ(_editor->GetSelection()[1], (TarvoPrefabEditor::Selection{Kind::Rigid, 0, -1}));
    EXPECT_EQ(_editor->GetUndoSelectionIndex(), 0);
    EXPECT_TRUE(_editor->IsRowSelected(Kind::Rigid, 2));
    EXPECT_FALSE(_editor->IsRowSelected(Kind::Rigid, 1));
    // The viewport holds the cleaned list, not the raw pick, so the null and the repeat are gone
    // here as well.
    EXPECT_EQ(_editor->GetViewport()->GetSelection(),
              (std::vector<tarvo_renderer::SceneObject*>{Staged(2), Staged(0)}));
    // Selecting from the scene asks for no reveal.
    EXPECT_FALSE(_editor->IsRevealRequested());

    // Rigid 1 is "b", which has no scene object, so the viewport's earlier two objects must be
    // dropped rather than left highlighted.
    _editor->SetSingleSelection(Kind::Rigid, 1, -1);
    EXPECT_TRUE(_editor->GetViewport()->GetSelection().empty()) << "an item without a scene object";
    // Kind::None clears the selection; the index 0 passed with it must not select the first body.
    _editor->SetSingleSelection(Kind::None, 0, -1);
    EXPECT_TRUE(_editor->GetSelection().empty());
    EXPECT_FALSE(_editor->PrimarySelection().has_value());
}

// A render mode from the Show menu restages and keeps the selection.
TEST_F(PrefabEditorTest, RenderModesRestageKeepingTheSelection) {
    _editor->SetSingleSelection(Kind::Rigid, 0, -1);
    // The reference is kept across both toggles. The check marks are read through isChecked each
    // time, so they show the current mode without fetching the items again.
    const std::vector<ShowMenuItem>& items = _editor->GetViewport()->GetShowMenuItems();
    items[3].toggle();  // "Collision Only"
    EXPECT_EQ(_editor->GetRenderMode(), StageDisplayMode::CollisionOnly);
    EXPECT_TRUE(items[3].isChecked());
    EXPECT_FALSE(items[2].isChecked());
    items[2].toggle();
    EXPECT_EQ(_editor->GetRenderMode(), StageDisplayMode::RenderOnly);
    EXPECT_EQ(_editor->GetStage().GetStagedActorCount(), 3);
    ASSERT_EQ(_editor->GetSelection().size(), 1u);
    // Staged(0) is looked up after both restages, so the viewport must hold the object that stands
    // for body 0 now.
    EXPECT_EQ(_editor->GetViewport()->GetSelection(), std::vector<tarvo_renderer::SceneObject*>{Staged(0)})
        << "the kept selection shows again";
}

// Prefabs that reference each other stage once each: the repeated reference is skipped and said.
TEST_F(PrefabEditorTest, NestedCyclesAreCutWithTheNestedPrefabMessage) {
    WriteText(_workspace / "ring/a.tarvo_prefab", R"({"prefabs": [{"name": "to_b", "path": "./b.tarvo_prefab"}]})");
    // "b" refers both back to its parent and to itself, which covers the indirect and the direct
    // cycle in one file.
    WriteText(_workspace / "ring/b.tarvo_prefab",
              R"({"actors": {"rigid": [{"name": "box", "renderModel": "../box.obj"}]},)"
              R"( "prefabs": [{"name": "to_a", "path": "./a.tarvo_prefab"}, {"name": "again", "path": "./b.tarvo_prefab"}]})");
    tarvo::Error error;
    tarvo::prefab::ScenePrefab a = tarvo::prefab::ShallowLoadFromFile((_workspace / "ring/a.tarvo_prefab").string(), error);
    ASSERT_TRUE(error.IsOK());
    // Fills in loadedPrefab for the references that can be followed; the checks below read the
    // result from the same prefab.
    ResolveNestedPrefabsForStage(a, _manager, _workspace.string());
    ASSERT_EQ(a.prefabs.size(), 1u);
    ASSERT_NE(a.prefabs[0].loadedPrefab, nullptr);
    const tarvo::prefab::ScenePrefab& b = *a.prefabs[0].loadedPrefab;
    // Cutting the references leaves the rest of "b" intact: its own body is still there.
    EXPECT_EQ(b.actors.rigid.size(), 1u);
    // A cut reference stays in the list and only its loadedPrefab is null, so indexes into prefabs
    // do not shift.
    ASSERT_EQ(b.prefabs.size(), 2u);
    EXPECT_EQ(b.prefabs[0].loadedPrefab, nullptr) << "a is on the chain";
    EXPECT_EQ(b.prefabs[1].loadedPrefab, nullptr) << "b itself is on the chain";
    EXPECT_TRUE(Logged(LogChannel::Error, "A prefab references itself, directly or indirectly."));

    // A diamond is no cycle: the same file under two references resolves twice.
    WriteText(_workspace / "diamond/leaf.tarvo_prefab", R"({"actors": {"rigid": [{"name": "x"}]}})");
    // The chain is top, leaf for each reference in turn. Remembering every file seen so far,
    // instead of only the current chain, would wrongly drop the second one.
    WriteText(_workspace / "diamond/top.tarvo_prefab",
              R"({"prefabs": [{"name": "l", "path": "./leaf.tarvo_prefab"}, {"name": "r", "path": "./leaf.tarvo_prefab"}]})");
    tarvo::prefab::ScenePrefab top =
        tarvo::prefab::ShallowLoadFromFile((_workspace / "diamond/top.tarvo_prefab").string(), error);
    ASSERT_TRUE(error.IsOK());
    ResolveNestedPrefabsForStage(top, _manager, _workspace.string());
    ASSERT_EQ(top.prefabs.size(), 2u);
    for (const auto& reference : top.prefabs) {
        ASSERT_NE(reference.loadedPrefab, nullptr);
        EXPECT_EQ(reference.loadedPrefab->actors.rigid.size(), 1u);
    }
}


// Rows of pixels holding a colour, counted as separate bands (top to bottom) in a 256 x 256 RGBA
// image: a colour whose red, green or blue channel stands well above the other two.
int ColourBands(const std::vector<uint8_t>& pixels, int channel) {
    // The pixel buffer must hold 256 * 256 * 4 bytes, as nothing here checks its size, and channel
    // must be 0, 1 or 2.
    int bands = 0;
    bool previous = false;
    for (int y = 0; y < 256; ++y) {
        bool found = false;
        // One matching pixel is enough for a row, so the scan of that row stops there.
        for (int x = 0; x < 256 && !found; ++x) {
            const uint8_t* p = &pixels[(static_cast<size_t>(y) * 256 + x) * 4];
            // For channel 0, the opaque pixel (90, 5, 5) matches, but (90, 50, 5) does not, since
            // 90 is not above 2 * 50. The modulo picks the other two channels: for channel 1 they
            // are 2 and 0.
            found = p[3] == 255 && p[channel] > 40 && p[channel] > 2 * p[(channel + 1) % 3] &&
                    p[channel] > 2 * p[(channel + 2) % 3];
        }
        // Only the step from an empty row to a found one counts: rows 0 1 1 0 1 give 2 bands.
        // Boxes with no empty row between them would count as one.
        bands += found && !previous ? 1 : 0;
        previous = found;
    }
    return bands;
}

// Nested prefabs in folders of their own, each with three bodies of one model file, placed side
// by side as the showcase places the examples: every body of both is staged where it belongs,
// and drawn, an instance of the earlier model made after the later one loaded too.
TEST_F(PrefabEditorTest, EveryBodyOfSeveralNestedPrefabsIsStagedAndDrawn) {
    // The folder name also names the prefab, as in left/left.tarvo_prefab. The model and material
    // files have the same names in both folders, so only the folder tells them apart and a mix-up
    // would show as a wrong colour.
    const auto writeColumn = [&](const std::string& folder, const char* colour) {
        WriteText(_workspace / folder / ".ordwin_root", "");
        WriteObjCube(_workspace / folder / "box.obj");
        std::ifstream in(_workspace / folder / "box.obj");
        const std::string cube((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The cube's text was read in full before this overwrites the file. The material lines go
        // in front because usemtl applies to the faces that follow it.
        WriteText(_workspace / folder / "box.obj", "mtllib colour.mtl\nusemtl colour\n" + cube);
        WriteText(_workspace / folder / "colour.mtl", std::string("newmtl colour\nKd ") + colour + "\n");
        WriteText(_workspace / folder / (folder + ".tarvo_prefab"),
                  R"({"actors": {"rigid": [{"name": "b0", "renderModel": "./box.obj"},)"
                  R"( {"name": "b1", "renderModel": "./box.obj", "translation": [0.0, 0.0, 3.0]},)"
                  R"( {"name": "b2", "renderModel": "./box.obj", "translation": [0.0, 0.0, 6.0]}]}})");
    };
    writeColumn("left", "0.9 0.05 0.05");
    writeColumn("right", "0.05 0.9 0.05");
    WriteText(_workspace / "scene/.ordwin_root", "");
    WriteText(_workspace / "scene/both.tarvo_scene",
              R"({"prefabs": [{"name": "left", "path": "./../left/left.tarvo_prefab", "translation": [-3.0, 0.0, 0.0]},)"
              R"( {"name": "right", "path": "./../right/right.tarvo_prefab", "translation": [3.0, 0.0, 0.0]}],)"
              R"( "scene": {"gravity": [0.0, 0.0, -9.81]}})");
    ASSERT_TRUE(_studio->OpenFile(Workspace("scene/both.tarvo_scene")));
    // The fixture's prefab is already open as the first editor, so the scene just opened is the
    // last.
    auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(editor, nullptr);

    const std::vector<StagedActor>& staged = editor->GetStage().GetStagedActors();
    ASSERT_EQ(staged.size(), 6u);
    const tarvo::CoordinateSpaceConverter& toRender = _studio->GetPhysicsToRenderConverter();
    std::vector<const tarvo_renderer::SceneObject*> objects;
    for (size_t i = 0; i < staged.size(); ++i) {
        // Bodies come in reference order, then file order, each named with its reference as
        // prefix: index 4 is "right/b1".
        EXPECT_EQ(staged[i].name, std::string(i < 3 ? "left/b" : "right/b") + std::to_string(i % 3));
        ASSERT_NE(staged[i].renderObject, nullptr) << staged[i].name;
        EXPECT_TRUE(staged[i].renderObject->GetVisible()) << staged[i].name;
        // The fourth column of the matrix holds the translation.
        const filament::math::float3 at = staged[i].renderObject->GetWorldTransform()[3].xyz;
        // The reference's offset and the body's own translation add up: index 4 gives (3, 0, 3) in
        // physics space, which is then converted because scene objects live in render space.
        const tarvo::NdArray<float, 3> expected =
            toRender.TransformPoint({i < 3 ? -3.0f : 3.0f, 0.0f, 3.0f * static_cast<float>(i % 3)});
        EXPECT_NEAR(at.x, expected[0], 1e-4f) << staged[i].name;
        EXPECT_NEAR(at.y, expected[1], 1e-4f) << staged[i].name;
        EXPECT_NEAR(at.z, expected[2], 1e-4f) << staged[i].name;
        objects.push_back(staged[i].renderObject);
    }
    // Sorting puts equal pointers next to each other, which unique needs to find them; it returns
    // the end only if all six differ.
    std::sort(objects.begin(), objects.end());
    EXPECT_EQ(std::unique(objects.begin(), objects.end()), objects.end()) << "each body has an object of its own";

    // The scene's thumbnail stages it the same way: three red and three green boxes, stacked.
    Asset* scene = _manager->FindAsset(Workspace("scene/both.tarvo_scene"), false);
    ASSERT_NE(scene, nullptr);
    Renderer& renderer = *_studio->GetStudioRenderer();
    // The size must match the 256 x 256 that ColourBands assumes.
    auto target = RenderTarget::Create(_studio->GetEngine(), 256, 256);
    _manager->RenderAssetThumbnail(scene, target.get(), renderer);
    std::vector<uint8_t> pixels;
    tarvo::Error error;
    renderer.ReadPixels(target.get(), pixels, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Fatal, because ColourBands indexes the buffer without a bounds check.
    ASSERT_EQ(pixels.size(), 256u * 256u * 4u);
    // The two columns stand side by side and may share image rows, so each is counted by its own
    // channel.
    EXPECT_EQ(ColourBands(pixels, 0), 3) << "red boxes of the first reference";
    EXPECT_EQ(ColourBands(pixels, 1), 3) << "green boxes of the second reference";
}

} // namespace
} // namespace ordwin::studio::testing
