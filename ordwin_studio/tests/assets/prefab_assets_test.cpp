// Prefab and scene assets: references resolved on load and written back portable, the referenced
// files loaded as assets, repointing, moves, the load failures and the thumbnail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "asset_test_util.h"
#include "assets/tarvo_prefab_asset.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Copies the stream buffer whole, so blanks and line breaks survive for the exact comparisons
// below. A file that can't be opened gives an empty string rather than an error, which then shows
// up as a failed search or comparison.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Files go to disk first and are then loaded through the asset manager. A test that needs a root
// folder has to write its marker before LoadAsset, because the root is already settled when that
// call returns.
class PrefabAssetTest : public StartedStudioTest {
protected:
    // Parent folders are created first because an ofstream doesn't create them. The stream is a
    // temporary, closed at the end of its statement, so the text is on disk before a load that
    // follows. An existing file is replaced.
    void Write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // An empty file is enough: the marker's presence makes the folder a root, not its content.
    void MarkRoot(const std::filesystem::path& folder) { Write(folder / ".ordwin_root", ""); }
    // A prefab of one rigid actor with the shape and render model references given.
    void WriteRigidPrefab(const std::filesystem::path& path, const std::string& shape, const std::string& renderModel,
                          const std::string& extra = "") {
        // The arguments are spliced into the JSON unescaped, so they must hold no quotes or
        // backslashes. The extra text lands after the closed "actors" object and must therefore
        // start with a comma, as in `, "scene": {}`; left empty, the document is still valid.
        Write(path, "{\"actors\": {\"rigid\": [{\"shape\": \"" + shape + "\", \"renderModel\": \"" + renderModel +
                        "\"}]}" + extra + "}");
    }
    // Gives the full path under the workspace, the form a resolved reference has in a loaded
    // document.
    std::string At(const std::string& relative) const { return (_workspace / relative).string(); }
};

TEST_F(PrefabAssetTest, ReferencesResolveOnLoadLoadAsAssetsAndSaveRelativeToTheFile) {
    MarkRoot(_workspace);
    WriteEngineModel(_workspace / "p/meshes/a.tarvo.h5", false);
    WriteObjCube(_workspace / "meshes/b.obj");
    Write(_workspace / "p/inner.tarvo_prefab", "{}");
    // Covers both relative forms. "./meshes/a.tarvo.h5" counts from the prefab's own folder and
    // becomes p/meshes/a.tarvo.h5, while "meshes/b.obj" has no leading dot and counts from the
    // marked root, so it isn't looked for under p.
    WriteRigidPrefab(_workspace / "p/robot.tarvo_prefab", "./meshes/a.tarvo.h5", "meshes/b.obj",
                     ", \"prefabs\": [{\"name\": \"inner\", \"path\": \"./inner.tarvo_prefab\"}]");

    // The cast gives null for a failed load as well as for an asset of another type, so the single
    // assertion below covers both.
    auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace("p/robot.tarvo_prefab")));
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->GetKindName(), std::string("Prefab"));
    EXPECT_EQ(asset->GetRootFolder(), _workspace.string());
    // Resolving changes the references in memory, but that doesn't count as an edit.
    EXPECT_FALSE(asset->IsDirty());
    // Held by reference, so the check after Save sees the asset's live document and would notice
    // if saving had changed it.
    const auto& prefab = asset->GetScenePrefab();
    ASSERT_EQ(prefab.actors.rigid.size(), 1u);
    EXPECT_EQ(prefab.actors.rigid[0].shape, At("p/meshes/a.tarvo.h5"));
    EXPECT_EQ(prefab.actors.rigid[0].renderModel, At("meshes/b.obj"));
    ASSERT_EQ(prefab.prefabs.size(), 1u);
    EXPECT_EQ(std::string(prefab.prefabs[0].path), At("p/inner.tarvo_prefab"));

    // Each referenced file became an asset of its own, counted as used by the prefab.
    for (const char* used : {"p/meshes/a.tarvo.h5", "meshes/b.obj", "p/inner.tarvo_prefab"}) {
        Asset* loaded = _manager->FindAsset(Workspace(used), true);
        ASSERT_NE(loaded, nullptr) << used;
        EXPECT_EQ(loaded->GetReferenceCount(), 1) << used;
    }
    EXPECT_NE(dynamic_cast<TarvoPrefabAsset*>(_manager->FindAsset(Workspace("p/inner.tarvo_prefab"), true)), nullptr);

    ASSERT_TRUE(asset->Save());
    // The searches include the surrounding quotes, so a whole JSON string has to match; an
    // absolute path ending in the same text wouldn't pass.
    const std::string saved = ReadText(_workspace / "p/robot.tarvo_prefab");
    EXPECT_NE(saved.find("\"./meshes/a.tarvo.h5\""), std::string::npos) << saved;
    // This reference was read as root-relative but is written relative to the file: from p, one
    // folder up and into meshes.
    EXPECT_NE(saved.find("\"./../meshes/b.obj\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"./inner.tarvo_prefab\""), std::string::npos) << saved;
    // The asset's own document keeps the resolved paths.
    EXPECT_EQ(prefab.actors.rigid[0].renderModel, At("meshes/b.obj"));

    // The same asset has just been saved successfully, so the refusal can only come from the
    // read-only flag.
    asset->SetReadOnly(true);
    EXPECT_FALSE(asset->CanSave());
    EXPECT_FALSE(asset->Save());
    EXPECT_TRUE(Logged(LogChannel::Error, "Attempting to save read-only TarvoPrefabAsset"));
}

TEST_F(PrefabAssetTest, WithoutARootMarkerRootRelativeReferencesStayAsWritten) {
    // No marker is written and meshes/a.glb isn't created, yet the load succeeds with a warning.
    // The "scene" key, even with an empty object, is what turns the kind name into "Scene Prefab".
    WriteRigidPrefab(_workspace / "loose.tarvo_prefab", "meshes/a.glb", "", ", \"scene\": {}");
    auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace("loose.tarvo_prefab")));
    ASSERT_NE(asset, nullptr);
    EXPECT_TRUE(Logged(LogChannel::Warning, "No .ordwin_root above '" + At("loose.tarvo_prefab") +
                                                "'; its root-relative asset references will not resolve. Add a "
                                                ".ordwin_root at the root of that asset tree."));
    EXPECT_EQ(asset->GetRootFolder(), "");
    EXPECT_EQ(asset->GetKindName(), std::string("Scene Prefab"));
    EXPECT_EQ(asset->GetScenePrefab().actors.rigid[0].shape, "meshes/a.glb");
    // The empty render model is no reference: only the shape is reported.
    int reported = 0;
    asset->ForEachReferencedAsset([&](const tarvo::Path& path) {
        ++reported;
        EXPECT_EQ(path, tarvo::Path("meshes/a.glb"));
    });
    EXPECT_EQ(reported, 1);
    ASSERT_TRUE(asset->Save());
    const std::string saved = ReadText(_workspace / "loose.tarvo_prefab");
    // With no root to resolve against, the text is saved as it was read and gains no "./", which
    // would change its meaning to file-relative.
    EXPECT_NE(saved.find("\"meshes/a.glb\""), std::string::npos) << saved;
}

// A hand-written prefab saved after one edit differs from its source in that value alone: every
// other number is written back as it was (1.2, not 1.2000000476837158).
TEST_F(PrefabAssetTest, SavingAfterOneEditChangesThatValueAlone) {
    MarkRoot(_workspace);
    // The values 0.3, -9.81, 0.1 and 1.2 have no exact float form, so they would expose a writer
    // that widens floats to double. 1250.5 and -2.25 are exact and would survive either way.
    const std::string source = R"({
  "actors": {
    "rigid": [
      {
        "density": 1250.5,
        "linearVelocity": [
          0.3,
          0,
          -9.81
        ],
        "name": "ball",
        "translation": [
          0.1,
          -2.25,
          1.2
        ]
      }
    ]
  }
}
)";
    Write(_workspace / "hand.tarvo_prefab", source);
    auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace("hand.tarvo_prefab")));
    ASSERT_NE(asset, nullptr);
    ASSERT_EQ(asset->GetScenePrefab().actors.rigid.size(), 1u);
    asset->GetScenePrefab().actors.rigid[0].translation[1] = -2.5f;
    ASSERT_TRUE(asset->Save());
    std::string expected = source;
    // The 5 is the length of "-2.25", which occurs once in the source, so the replacement touches
    // the edited value alone.
    expected.replace(expected.find("-2.25"), 5, "-2.5");
    EXPECT_EQ(ReadText(_workspace / "hand.tarvo_prefab"), expected);
}

// A prefab written by hand in its own layout (keys unsorted, four blanks of indent, "0.0", defaults
// spelt out) saved after one edit differs from its source in the edited line alone.
TEST_F(PrefabAssetTest, AHandWrittenLayoutSavedAfterOneEditChangesTheEditedLineAlone) {
    MarkRoot(_workspace);
    const std::string source = R"({
    "actors": {
        "rigid": [
            {
                "name": "crate",
                "translation": [0.0, -0.0, 1.2],
                "rotation": [0.0, 0.0, 0.0, 1.0],
                "scale": [1.0, 1.0, 1.0],
                "density": 1000.0,
                "linearVelocity": [0.3, 0.0, -9.81]
            }
        ]
    }
}
)";
    using Rigid = tarvo::prefab::RigidActorPrefab;
    // Each "before" text occurs once in the source, since only its first match is replaced. An
    // edited number takes the writer's short form while its neighbours keep their spelling:
    // setting the first scale value to 2.0f gives "[2, 1.0, 1.0]". The lambdas capture nothing,
    // which lets them convert to plain function pointers.
    const struct {
        const char* what;
        void (*edit)(Rigid&);
        const char* before;
        const char* after;
    } cases[] = {
        {"height", [](Rigid& rigid) { rigid.translation[2] = 2.5f; }, "[0.0, -0.0, 1.2]", "[0.0, -0.0, 2.5]"},
        {"density", [](Rigid& rigid) { rigid.density = 1250.5f; }, "1000.0,", "1250.5,"},
        {"name", [](Rigid& rigid) { rigid.name = "box"; }, "\"crate\"", "\"box\""},
        {"scale", [](Rigid& rigid) { rigid.scale[0] = 2.0f; }, "[1.0, 1.0, 1.0]", "[2, 1.0, 1.0]"},
    };
    for (const auto& c : cases) {
        // A file of its own for each case keeps one case's edit and loaded asset out of the next.
        const std::string file = std::string("hand_") + c.what + ".tarvo_prefab";
        Write(_workspace / file, source);
        auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace(file)));
        ASSERT_NE(asset, nullptr) << c.what;
        ASSERT_EQ(asset->GetScenePrefab().actors.rigid.size(), 1u) << c.what;
        c.edit(asset->GetScenePrefab().actors.rigid[0]);
        ASSERT_TRUE(asset->Save()) << c.what;
        std::string expected = source;
        expected.replace(expected.find(c.before), std::string(c.before).size(), c.after);
        EXPECT_EQ(ReadText(_workspace / file), expected) << c.what;
    }
}

TEST_F(PrefabAssetTest, AbsoluteReferencesOfADocumentWithoutItsFileBecomeRootRelativeInsideTheRootOnly) {
    EXPECT_FALSE(IsAbsoluteReferencePath(""));
    for (const char* absolute : {"/a", "~/a", "c:/a", "c:\\a", "https://x/a", "\\\\server\\a"}) {
        EXPECT_TRUE(IsAbsoluteReferencePath(absolute)) << absolute;
    }
    // A letter and a colon alone don't make a path absolute: "c:/a" counts as absolute, "a:b"
    // doesn't.
    for (const char* relative : {"a/b", "./a", "..\\a", "a:b"}) {
        EXPECT_FALSE(IsAbsoluteReferencePath(relative)) << relative;
    }

    // This document has no file path, so there is no folder to write "./" references against and
    // the root is the only base left.
    tarvo::prefab::ScenePrefab unfiled;
    const std::string root = At("w");
    const struct {
        std::string reference;
        std::string written;
    } cases[] = {
        {At("w/meshes/a.glb"), "meshes/a.glb"},
        {At("x/a.glb"), At("x/a.glb")},   // outside the root: kept absolute
        {"meshes/a.glb", "meshes/a.glb"}, // not absolute: untouched
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string reference = c.reference;
        // The string is rewritten in place, hence the copy taken from the case above.
        RelativizeReferencePath(root, unfiled, reference);
        EXPECT_EQ(reference, c.written) << c.reference;
    }
    // No root folder and no file: an absolute reference is written as it is.
    std::string reference = At("w/meshes/a.glb");
    RelativizeReferencePath("", unfiled, reference);
    EXPECT_EQ(reference, At("w/meshes/a.glb"));
}

TEST_F(PrefabAssetTest, RepointingIgnoresLetterCaseAndSkipsSoftRenderModels) {
    MarkRoot(_workspace);
    // The rigid shape and the soft render model hold the same path, so one repoint call has to
    // change the first and leave the second.
    Write(_workspace / "cell.tarvo_prefab",
          "{\"actors\": {\"rigid\": [{\"shape\": \"/w/meshes/a.glb\"}], \"soft\": [{\"shape\": \"/w/soft.h5\", "
          "\"renderModel\": \"/w/meshes/a.glb\"}]}}");
    auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace("cell.tarvo_prefab")));
    ASSERT_NE(asset, nullptr);
    ASSERT_EQ(asset->GetScenePrefab().actors.soft.size(), 1u);
    EXPECT_EQ(asset->GetScenePrefab().actors.soft[0].renderModel, "/w/meshes/a.glb");

    // A path the document doesn't use returns false and must leave the asset clean.
    EXPECT_FALSE(asset->RepointAssetReferences(tarvo::Path("/w/other.glb"), tarvo::Path("/w/b.glb")));
    EXPECT_FALSE(asset->IsDirty());
    IAssetReferencer* referencer = asset;
    // Called through the interface, with "/W/Meshes/A.glb" matching the stored "/w/meshes/a.glb".
    // The new path is stored as given.
    EXPECT_TRUE(referencer->RepointAssetReferences(tarvo::Path("/W/Meshes/A.glb"), tarvo::Path("/w/b.glb")));
    EXPECT_TRUE(asset->IsDirty());
    EXPECT_EQ(asset->GetScenePrefab().actors.rigid[0].shape, "/w/b.glb");
    EXPECT_EQ(asset->GetScenePrefab().actors.soft[0].renderModel, "/w/meshes/a.glb");
}

TEST_F(PrefabAssetTest, MovingToAFolderWithoutARootWarnsAndMarksDirty) {
    // The marker sits in a subfolder, not in the workspace itself; otherwise the sibling folder
    // "unrooted" would find a root above it too.
    MarkRoot(_workspace / "rooted");
    Write(_workspace / "rooted/cell.tarvo_prefab", "{}");
    auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace("rooted/cell.tarvo_prefab")));
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->GetRootFolder(), At("rooted"));
    const tarvo::Path moved = Workspace("unrooted/cell.tarvo_prefab");
    // Nothing is moved on disk here. The asset is handed the old and new paths and has to look up
    // its root again and update the file path held in its document.
    asset->RewritePath(Workspace("rooted/cell.tarvo_prefab"), moved, *_studio->GetResourceManager());
    EXPECT_EQ(asset->GetRootFolder(), "");
    EXPECT_TRUE(asset->IsDirty());
    EXPECT_EQ(std::string(*asset->GetScenePrefab().filePath), moved.ToString());
    EXPECT_TRUE(Logged(LogChannel::Warning, "No .ordwin_root above '" + moved.ToString() + "'"
                                            "; its root-relative asset references will not resolve. Add a "
                                            ".ordwin_root at the root of that asset tree."));
}

TEST_F(PrefabAssetTest, APrefabReferencingItselfLoadsNothing) {
    MarkRoot(_workspace);
    WriteObjCube(_workspace / "box.obj");
    // The prefab lists itself as nested and also references a valid model, which shows whether a
    // failed load leaves assets behind.
    WriteRigidPrefab(_workspace / "loop.tarvo_prefab", "", "./box.obj",
                     ", \"prefabs\": [{\"name\": \"again\", \"path\": \"./loop.tarvo_prefab\"}]");
    EXPECT_EQ(_manager->LoadAsset(Workspace("loop.tarvo_prefab")), nullptr);
    EXPECT_TRUE(Logged(LogChannel::Error, "Failed to load nested prefabs for TarvoPrefabAsset: " +
                                              At("loop.tarvo_prefab")));
    EXPECT_TRUE(Logged(LogChannel::Error, "Failed to load TarvoPrefabAsset: " + At("loop.tarvo_prefab")));
    // The model exists and could be loaded, but the failure must leave no asset for it in the
    // manager.
    EXPECT_EQ(_manager->FindAsset(Workspace("box.obj"), true), nullptr);
}

// The robot arm example's thumbnail draws the robot's links (their render model is green) beside
// its orange pedestal: the staging places every link where the arm's creation pose puts it.
TEST_F(PrefabAssetTest, ThumbnailDrawsTheRobotsLinks) {
    const std::filesystem::path example =
        std::filesystem::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / ".." / ".." / "examples" / "robot_arm";
    // Working on a copy leaves the example untouched. Without the recursive option, only the files
    // directly inside the folder are copied.
    std::filesystem::copy(example, _workspace / "robot_arm");
    auto* asset = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(Workspace("robot_arm/robot_arm.tarvo_prefab")));
    ASSERT_NE(asset, nullptr);
    Renderer& renderer = *_studio->GetStudioRenderer();
    std::unique_ptr<RenderTarget> target = RenderTarget::Create(_studio->GetEngine(), 256, 256);
    ASSERT_NE(target, nullptr);
    _manager->RenderAssetThumbnail(asset, target.get(), renderer);
    EXPECT_TRUE(_manager->GetThumbnailScene()->GetSceneObjects().empty()) << "the scene is left empty";
    std::vector<uint8_t> pixels;
    tarvo::Error error;
    renderer.ReadPixels(target.get(), pixels, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Opaque pixels of either colour.
    int green = 0;
    int orange = 0;
    // Four bytes a pixel. Adding 3 to the index, rather than subtracting it from the unsigned
    // size, keeps the loop from running on an empty buffer.
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const int r = pixels[i];
        const int g = pixels[i + 1];
        const int b = pixels[i + 2];
        if (pixels[i + 3] == 255) {
            // The leading channel must beat both others by more than 40, so greys count for
            // neither: (60, 140, 70) is green because 140 exceeds 100 and 110. The orange test
            // asks only for dominant red.
            green += g > r + 40 && g > b + 40 ? 1 : 0;
            orange += r > g + 40 && r > b + 40 ? 1 : 0;
        }
    }
    // The limits are low against the 65536 pixels of a 256 by 256 image; they show that each part
    // is drawn, not its exact outline.
    EXPECT_GT(orange, 1000) << "the pedestal";
    EXPECT_GT(green, 500) << "the links";
}

} // namespace
} // namespace ordwin::studio::testing
