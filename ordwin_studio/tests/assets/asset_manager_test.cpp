// The asset manager on a started studio: loading by kind, letter case, read-only files, unloading
// with dependants, moves and repointing, and the referencer tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "rendering/renderer.h"
#include "tarvo_renderer/resource_manager.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Tests get their assets in two ways: LoadCube goes through the real loader with a file on disk,
// while AddUser registers an asset whose used paths the test chooses and can edit later through
// its uses member.
class AssetManagerTest : public StartedStudioTest {
protected:
    // A loaded render model of a cube file in the workspace.
    Asset* LoadCube(const std::string& name) {
        // The file has to exist before the load, and the name should end in .obj, because the
        // suffix selects the loader and the content is an OBJ cube.
        WriteObjCube(_workspace / name);
        return _manager->LoadAsset(Workspace(name));
    }
    // A registered asset using the paths, counted as their referencer.
    UserAsset* AddUser(const std::string& name, std::vector<tarvo::Path> uses) {
        return RegisterUserAsset(*_manager, Workspace(name), std::move(uses), true);
    }
};

// One cube stays loaded throughout, and the refusals, the quiet lookup and the second registration
// are all checked against it.
TEST_F(AssetManagerTest, LoadsOnePerPathIgnoringLetterCaseWithTheKindsMessages) {
    // The "already loaded" line goes to the Verbose channel, so that channel is switched on and
    // the setting applied before anything is loaded.
    _studio->GetSettings().logConsole.showVerbose = true;
    _studio->ApplyLogConsoleSettings();
    Asset* cube = LoadCube("a.glb.obj");
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->GetKind(), AssetKind::RenderModel);
    // Only the last extension is dropped from the name, so "a.glb.obj" keeps its inner ".glb".
    EXPECT_EQ(cube->GetName(), "a.glb");
    EXPECT_NE(dynamic_cast<RenderModelAsset*>(cube), nullptr);
    // Counted after the first load, so that whatever that load logged is not blamed on the
    // repeated ones.
    const size_t warningsBefore = Count(LogChannel::Warning);
    const size_t errorsBefore = Count(LogChannel::Error);

    // Another spelling of the same file is the same asset, reported only at Verbose.
    const tarvo::Path upper = Workspace("A.GLB.OBJ");
    // No file of this spelling was written. The generic loader and the typed one both have to find
    // the loaded asset by its key and return the same pointer.
    EXPECT_EQ(_manager->LoadAsset(upper), cube);
    EXPECT_EQ(_manager->LoadRenderModelAsset(upper), cube);
    EXPECT_TRUE(Logged(LogChannel::Verbose, "Asset is already loaded from path: " + upper.ToString()));
    EXPECT_EQ(Count(LogChannel::Warning), warningsBefore);
    EXPECT_EQ(Count(LogChannel::Error), errorsBefore);

    const tarvo::Path cubePath = Workspace("a.glb.obj");
    // The first row needs the cube to be loaded already, as it asks for that path as another kind.
    // Unsupported suffixes are warnings; a supported kind that fails to load is an error, in some
    // rows with the specific reason logged before the general line.
    const struct {
        const char* name;
        std::function<Asset*()> load;
        LogChannel channel;
        std::vector<std::string> lines;
    } refusals[] = {
        {"another kind's loader", [&] { return _manager->LoadTarvoModelAsset(cubePath); }, LogChannel::Error,
         {"Failed to cast previously loaded asset to TarvoModelAsset: " + cubePath.ToString()}},
        {"a suffix of no kind", [&] { return _manager->LoadAsset(Workspace("model.h5")); }, LogChannel::Warning,
         {"Failed to load unsupported asset type: " + Workspace("model.h5").ToString()}},
        {"a bot scene", [&] { return _manager->LoadAsset(Workspace("s.tarvo_bot_scene")); }, LogChannel::Warning,
         {"Failed to load unsupported asset type: " + Workspace("s.tarvo_bot_scene").ToString()}},
        {"a missing render model", [&] { return _manager->LoadAsset(Workspace("missing.obj")); }, LogChannel::Error,
         {"Failed to create RenderModelAsset because RenderModel could not be loaded.",
          "Failed to load RenderModelAsset: " + Workspace("missing.obj").ToString()}},
        {"a missing CAD model", [&] { return _manager->LoadAsset(Workspace("missing.step")); }, LogChannel::Error,
         {"Failed to create CadModelAsset because the file does not exist.",
          "Failed to load CadModelAsset: " + Workspace("missing.step").ToString()}},
        {"a missing engine model", [&] { return _manager->LoadAsset(Workspace("missing.tarvo.h5")); },
         LogChannel::Error, {"Failed to load TarvoModelAsset: " + Workspace("missing.tarvo.h5").ToString()}},
        {"a prefab", [&] { return _manager->LoadAsset(Workspace("cell.tarvo_prefab")); }, LogChannel::Error,
         {"Failed to load TarvoPrefabAsset: " + Workspace("cell.tarvo_prefab").ToString()}},
        {"a missing bot", [&] { return _manager->LoadAsset(Workspace("arm.ordwin_bot")); }, LogChannel::Error,
         {"Failed to load bot from: " + Workspace("arm.ordwin_bot").ToString(),
          "Failed to load BotAsset: " + Workspace("arm.ordwin_bot").ToString()}},
        {"an absent asset", [&] { return _manager->FindAsset(Workspace("absent.glb"), false); }, LogChannel::Error,
         {"Asset not found: " + Workspace("absent.glb").ToString()}},
    };
    for (const auto& refusal : refusals) {
        // Remembering the channel's line count lets the erase below cut off what earlier rows
        // logged. Otherwise an old line could satisfy a later row. Count and ConsoleLines must
        // therefore cover the same lines.
        const size_t before = Count(refusal.channel);
        EXPECT_EQ(refusal.load(), nullptr) << refusal.name;
        std::vector<std::string> lines = ConsoleLines(*_studio, refusal.channel);
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        // The engine's own reasons may come in between: the listed lines appear in order.
        auto from = lines.begin();
        for (const std::string& expected : refusal.lines) {
            // The search resumes from the last hit, which enforces the order. For the missing bot,
            // "Failed to load bot from" must come before "Failed to load BotAsset". Once a line is
            // missing, from is at the end and the row's later lines fail too.
            from = std::find_if(from, lines.end(), [&](const std::string& line) { return line == expected; });
            EXPECT_NE(from, lines.end()) << refusal.name << ": no line \"" << expected << "\"";
        }
    }
    // The cast refusal left the render model loaded; a quiet miss says nothing.
    EXPECT_EQ(_manager->FindAsset(cubePath, true), cube);
    const size_t errors = Count(LogChannel::Error);
    // Passing true makes the lookup quiet; the last refusal row passes false for the same path and
    // expects an error.
    EXPECT_EQ(_manager->FindAsset(Workspace("absent.glb"), true), nullptr);
    EXPECT_EQ(Count(LogChannel::Error), errors);
    // The list holds the cube once despite its two spellings, and no failed load left an entry
    // behind.
    EXPECT_EQ(_manager->GetAssetsOfKind(AssetKind::RenderModel), std::vector<Asset*>{cube});
    EXPECT_TRUE(_manager->GetAssetsOfKind(AssetKind::TarvoModel).empty());

    // A second registration under a taken path keeps the first asset; the caller keeps the offer.
    std::unique_ptr<Asset> offered = std::make_unique<UserAsset>(upper, _manager, std::vector<tarvo::Path>{});
    // RegisterAsset takes the unique_ptr by reference and leaves it filled when it refuses. The
    // offered asset thus still belongs to this test, which destroys it on leaving the body.
    EXPECT_EQ(_manager->RegisterAsset(upper, offered), cube);
    EXPECT_NE(offered, nullptr);
    EXPECT_TRUE(Logged(LogChannel::Warning, "Asset already registered at path: " + upper.ToString()));
}

// Both files have the same content and both load, so only their location can explain the different
// flags.
TEST_F(AssetManagerTest, FilesInsideTheTemporaryFolderAreReadOnly) {
    WriteObjCube(_temporary / "cube.obj");
    // copy_file does not create missing parent folders, so the target folder is made first.
    std::filesystem::create_directories(_workspace / "copy");
    std::filesystem::copy_file(_temporary / "cube.obj", _workspace / "copy" / "cube.obj");
    Asset* inside = _manager->LoadAsset(tarvo::Path(_temporary / "cube.obj"));
    Asset* outside = _manager->LoadAsset(Workspace("copy/cube.obj"));
    ASSERT_NE(inside, nullptr);
    ASSERT_NE(outside, nullptr);
    EXPECT_TRUE(inside->IsReadOnly());
    EXPECT_FALSE(outside->IsReadOnly());
}

// The chain is scene uses prefab, prefab uses model. A single UnloadAsset refuses while anything
// uses the path, whereas UnloadAssets works up the chain and takes the users along.
TEST_F(AssetManagerTest, UnloadingTakesTheAssetsThatUseAPathAndStopsAtOpenEditors) {
    Asset* model = LoadCube("model.obj");
    ASSERT_NE(model, nullptr);
    const tarvo::Path modelPath = model->GetPath();
    UserAsset* prefab = AddUser("cell.tarvo_prefab", {modelPath});
    UserAsset* scene = AddUser("room.tarvo_scene", {prefab->GetPath()});
    // Only direct users count: the scene reaches the model through the prefab and adds nothing
    // here.
    EXPECT_EQ(model->GetReferenceCount(), 1);
    EXPECT_EQ(model->GetReferencers(), std::vector<IAssetReferencer*>{prefab});

    // The single form also returns false for a path that is not loaded, so false does not by
    // itself mean that the asset is still in use.
    EXPECT_FALSE(_manager->UnloadAsset(modelPath));
    EXPECT_TRUE(Logged(LogChannel::Warning, "Attempted to unload asset that is still referenced in memory!"));
    EXPECT_FALSE(_manager->UnloadAsset(Workspace("not_loaded.obj")));

    // An editor open on the scene holds the whole chain.
    _studio->OpenAssetInEditor(scene);
    ASSERT_EQ(_studio->GetEditors().size(), 1u);
    // The request names only the model, yet the editor two steps up blocks it: the scene cannot
    // go, so neither can the prefab, nor the model. The lookups below show that nothing was
    // unloaded halfway.
    EXPECT_FALSE(_manager->UnloadAssets({modelPath}));
    EXPECT_TRUE(Logged(LogChannel::Warning, "Failed to unload asset still referenced in memory: " + modelPath.ToString()));
    EXPECT_FALSE(_manager->UnloadAllAssets());
    EXPECT_NE(_manager->FindAsset(modelPath, true), nullptr);
    EXPECT_NE(_manager->FindAsset(prefab->GetPath(), true), nullptr);
    EXPECT_NE(_manager->FindAsset(scene->GetPath(), true), nullptr);

    // Without it, unloading the model unloads what uses it first.
    _studio->CloseEditor(0);
    // Unlike the single form, the list form does not fail over a path that is not loaded.
    EXPECT_TRUE(_manager->UnloadAssets({modelPath, Workspace("not_loaded.obj")}));
    EXPECT_EQ(_manager->FindAsset(modelPath, true), nullptr);
    // The prefab and scene pointers must not be used after the unload, so their paths are built
    // again from the names.
    EXPECT_EQ(_manager->FindAsset(Workspace("cell.tarvo_prefab"), true), nullptr);
    EXPECT_EQ(_manager->FindAsset(Workspace("room.tarvo_scene"), true), nullptr);
    EXPECT_EQ(_manager->GetReferenceCount(modelPath), 0);
    EXPECT_TRUE(_manager->UnloadAllAssets());
}

// Each asset waits for the other to go first, so no order of unloading works. The call has to end
// with false instead of looping, leave both loaded and warn about each.
TEST_F(AssetManagerTest, AssetsUsingEachOtherCannotBeUnloaded) {
    UserAsset* first = AddUser("first.tarvo_prefab", {Workspace("second.tarvo_prefab")});
    UserAsset* second = AddUser("second.tarvo_prefab", {Workspace("first.tarvo_prefab")});
    // The first registration's path was resynchronised before its partner existed: counts are by path.
    EXPECT_EQ(first->GetReferenceCount(), 1);
    EXPECT_EQ(second->GetReferenceCount(), 1);
    EXPECT_FALSE(_manager->UnloadAssets({first->GetPath(), second->GetPath()}));
    for (const UserAsset* asset : {first, second}) {
        EXPECT_TRUE(Logged(LogChannel::Warning,
                           "Failed to unload asset still referenced in memory: " + asset->GetPath().ToString()));
        EXPECT_NE(_manager->FindAsset(asset->GetPath(), true), nullptr);
    }
}

// The steps build on each other: the prefab's uses[0] goes from model.obj to renamed/Model2.obj to
// elsewhere.obj, and uses[1] from unloaded.obj to later.obj. A step inserted in between has to
// keep these values for the checks at the end.
TEST_F(AssetManagerTest, MovesRepointReferencesAndRefuseEqualKeys) {
    Asset* model = LoadCube("model.obj");
    ASSERT_NE(model, nullptr);
    const tarvo::Path from = model->GetPath();
    UserAsset* prefab = AddUser("cell.tarvo_prefab", {from});
    // Editing uses does not touch the manager's tables; the resync below records the new path. The
    // path needs no loaded asset behind it.
    prefab->uses.push_back(Workspace("unloaded.obj"));
    _manager->ResyncReferencer(prefab);
    // The thumbnail pass leaves every drawable asset fresh.
    _manager->RenderAssetThumbnails(*_studio->GetStudioRenderer(), 10);
    // The rename is later expected to make this thumbnail dirty, which proves something only if it
    // is clean now.
    ASSERT_FALSE(prefab->IsThumbnailDirty());
    auto owned = std::make_unique<RecordingAssetEditor>(_studio.get(), prefab);
    // The raw pointer is taken before the move because AddEditor receives the ownership and leaves
    // owned empty.
    RecordingAssetEditor* prefabEditor = owned.get();
    _studio->AddEditor(std::move(owned));

    // Renamed: the same object under the new key with the new name, its resource moved with it,
    // its referencers moved too and told.
    const tarvo::Path to = Workspace("renamed/Model2.obj");
    // Folder and file name both change, so the key, the asset's path and its displayed name all
    // have to follow.
    _manager->RenameAsset(from, to);
    EXPECT_EQ(_manager->FindAsset(from, true), nullptr);
    EXPECT_EQ(_manager->FindAsset(to, false), model);
    EXPECT_EQ(model->GetPath().ToString(), to.ToString());
    EXPECT_EQ(model->GetName(), "Model2");
    tarvo_renderer::ResourceManager* resources = _studio->GetResourceManager();
    EXPECT_NE(resources->FindResourceByPath(to, true), nullptr);
    EXPECT_EQ(resources->FindResourceByPath(from, true), nullptr);
    // Reference counts are kept by path, so the prefab's one reference must leave the old key and
    // appear under the new one.
    EXPECT_EQ(_manager->GetReferenceCount(to), 1);
    EXPECT_EQ(_manager->GetReferenceCount(from), 0);
    EXPECT_EQ(prefab->uses[0], to);
    EXPECT_TRUE(prefab->IsThumbnailDirty());
    // The open editor shows the prefab, not the renamed model: it is refreshed because its asset
    // uses the moved path, and just once for the one rename.
    EXPECT_EQ(prefabEditor->refreshed, 1);

    // No asset under the old path: nothing moves, the references still follow.
    const tarvo::Path later = Workspace("later.obj");
    _manager->RenameAsset(Workspace("unloaded.obj"), later);
    EXPECT_EQ(prefab->uses[1], later);
    EXPECT_EQ(_manager->GetReferenceCount(later), 1);

    // Repointing without a move leaves the model's own editor on the model.
    auto modelEditor = std::make_unique<RecordingAssetEditor>(_studio.get(), model);
    RecordingAssetEditor* editor = modelEditor.get();
    _studio->AddEditor(std::move(modelEditor));
    const tarvo::Path elsewhere = Workspace("elsewhere.obj");
    // Until now two referencers hold this path, the prefab and the model's editor. Repointing
    // moves the prefab's reference alone, which leaves the editor's as the count of 1 below.
    _manager->RepointReferences(to, elsewhere);
    EXPECT_EQ(prefab->uses[0], elsewhere);
    EXPECT_EQ(_manager->GetReferencedPaths(editor), std::vector<tarvo::Path>{to});
    EXPECT_EQ(_manager->GetReferenceCount(to), 1);

    // A resync that only changes letter case changes nothing: the recorded text stays.
    prefab->uses[0] = Workspace("ELSEWHERE.OBJ");
    _manager->ResyncReferencer(prefab);
    // The text is compared so that a difference in spelling alone would show. The prefab's own
    // list now says ELSEWHERE.OBJ while the table keeps elsewhere.obj.
    EXPECT_EQ(_manager->GetReferencedPaths(prefab)[0].ToString(), elsewhere.ToString());

    // Equal keys are refused before anything moves; so is a destination another asset holds.
    Asset* other = LoadCube("other.obj");
    ASSERT_NE(other, nullptr);
    // The first three rows change letter case only, so source and destination share one key; a
    // rename that merely corrects case is refused too. The third involves no loaded asset, just
    // references. All four entry points must give the same error.
    const struct {
        tarvo::Path from;
        tarvo::Path to;
        std::function<void(const tarvo::Path&, const tarvo::Path&)> move;
    } refused[] = {
        {to, Workspace("renamed/MODEL2.OBJ"), [&](auto& a, auto& b) { _manager->RenameAsset(a, b); }},
        {to, Workspace("renamed/model2.obj"),
         [&](auto& a, auto& b) { _manager->RewriteAssetPaths({{a, b}}); }},
        {elsewhere, Workspace("Elsewhere.obj"), [&](auto& a, auto& b) { _manager->RepointReferences(a, b); }},
        {to, Workspace("OTHER.obj"), [&](auto& a, auto& b) { _manager->RewriteAssetPath(a, b); }},
    };
    for (const auto& c : refused) {
        c.move(c.from, c.to);
        EXPECT_TRUE(Logged(LogChannel::Error, "Cannot rewrite asset path: destination already occupied: " +
                                                  c.from.ToString() + " -> " + c.to.ToString()))
            << c.to.ToString();
    }
    // After four refusals the model's path, the lookup, the other asset and both directions of the
    // referencer tables must be exactly as before, so a refusal may not leave a partial rewrite.
    EXPECT_EQ(model->GetPath().ToString(), to.ToString());
    EXPECT_EQ(_manager->FindAsset(to, true), model);
    EXPECT_EQ(other->GetPath().ToString(), Workspace("other.obj").ToString());
    EXPECT_EQ(_manager->GetReferencers(elsewhere), std::vector<IAssetReferencer*>{prefab});
    EXPECT_EQ(_manager->GetReferencedPaths(prefab), (std::vector<tarvo::Path>{elsewhere, later}));
    EXPECT_EQ(_manager->GetReferencedPaths(editor), std::vector<tarvo::Path>{to});
}

// The three null calls must simply return. The rest follows one referencer through registering,
// resyncing and unregistering, checking the tables by path and by referencer.
TEST_F(AssetManagerTest, ReferencerTablesIgnoreNullAndEmptyPaths) {
    _manager->RegisterReferencer(nullptr);
    _manager->ResyncReferencer(nullptr);
    _manager->UnregisterReferencer(nullptr);
    // Two paths are given and one is recorded: the empty one is dropped, so it never gains a
    // count.
    UserAsset* user = AddUser("user.tarvo_prefab", {tarvo::Path(), Workspace("a.obj")});
    EXPECT_EQ(_manager->GetReferencedPaths(user), std::vector<tarvo::Path>{Workspace("a.obj")});
    EXPECT_EQ(_manager->GetReferenceCount(tarvo::Path()), 0);
    user->uses = {Workspace("b.obj")};
    // A resync replaces the recorded set instead of adding to it: a.obj falls to 0 as b.obj rises
    // to 1.
    _manager->ResyncReferencer(user);
    EXPECT_EQ(_manager->GetReferenceCount(Workspace("a.obj")), 0);
    EXPECT_EQ(_manager->GetReferenceCount(Workspace("b.obj")), 1);
    // This removes only the table entries. The asset remains registered with the manager, so user
    // stays valid for the calls below.
    _manager->UnregisterReferencer(user);
    EXPECT_TRUE(_manager->GetReferencedPaths(user).empty());
    EXPECT_TRUE(_manager->GetReferencers(Workspace("b.obj")).empty());
    // Unloading a registered referencer unregisters it too; a referencer that is not registered
    // is not synchronised.
    _manager->ResyncReferencer(user);
    EXPECT_EQ(_manager->GetReferenceCount(Workspace("b.obj")), 0);
    // Registering again brings the b.obj reference back, which gives the unload something to
    // remove.
    _manager->RegisterReferencer(user);
    // The asset's own use of b.obj does not hold it back, since only references to its path would.
    // The user pointer is not to be used after this call.
    EXPECT_TRUE(_manager->UnloadAsset(user->GetPath()));
    EXPECT_EQ(_manager->GetReferenceCount(Workspace("b.obj")), 0);
}

} // namespace
} // namespace ordwin::studio::testing
