// Bot assets: bots, mod bots and archives loaded with their models, saving and hashes, the
// referencer walk and repointing, rebuilds and the load failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/bot_asset.h"
#include "assets/tarvo_model_asset.h"
#include "io/bot_loader.h"
#include "rendering/bot_visualization.h"
#include "rendering/scene_stage.h"
#include "rendering/vector_conversions.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/tarvo_renderer.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Runs bot assets end to end on a started studio: tests write model and bot files into the
// workspace, load them through the asset manager, and check the asset, the manager's loaded
// assets, the console log and the files left on disk. The helpers chain in that order: TwoLinkBot
// writes the meshes and returns an unsaved prefab, Save writes a prefab and returns its path, and
// Load turns the path into an asset. The later tests stage a prefab in the manager's thumbnail
// scene and check link poses or rendered pixels. That scene is shared, so what a test draws there
// has to be taken out again.
class BotAssetTest : public StartedStudioTest {
protected:
    // base -> upper; base has an OBJ render model, upper an engine model as its collision model.
    robotics::BotPrefab TwoLinkBot(const std::string& name = "arm") {
        // Both mesh files are written as a side effect of building the prefab, so the paths set
        // below name files that exist by the time the bot is loaded.
        WriteObjCube(_workspace / "meshes/base.obj");
        WriteEngineModel(_workspace / "meshes/upper.tarvo.h5", false);
        robotics::BotPrefab bot;
        bot.name = name.c_str();
        // Each link gets a joint of the same name at the same index. The tests rely on this
        // pairing: index 0 is base and index 1 is upper in both vectors.
        for (const char* link : {"base", "upper"}) {
            bot.links.emplace_back().name = link;
            bot.joints.emplace_back().name = link;
        }
        // Only upper is given a parent; base keeps its default and is the root.
        bot.links[1].parentLink = 0;
        // Full workspace paths go into the prefab. The archive test replaces them with relative
        // ones.
        bot.links[0].renderModel = At("meshes/base.obj");
        bot.links[1].shape = At("meshes/upper.tarvo.h5");
        return bot;
    }
    // A template because both plain bots and mod bots are saved through it. A failed write is
    // recorded without stopping the test, and the path is returned all the same.
    template <typename T> tarvo::Path Save(const T& bot, const std::string& relative) {
        tarvo::Error error;
        robotics::SaveToFile(bot, _workspace / relative, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return Workspace(relative);
    }
    // Gives the plain string that prefab fields hold, where Workspace gives the tarvo::Path that
    // the manager takes.
    std::string At(const std::string& relative) const { return (_workspace / relative).string(); }
    BotAsset* Load(const tarvo::Path& path) { return _manager->LoadBotAsset(path); }
    // Keeps the visiting order and any repeats, so comparing the result with a list checks both.
    std::vector<std::string> Referenced(const BotAsset& asset) {
        std::vector<std::string> paths;
        asset.ForEachReferencedAsset([&](const tarvo::Path& path) { paths.push_back(path.ToString()); });
        return paths;
    }
};

TEST_F(BotAssetTest, BotLoadsItsLinkModelsAndSavesWithANewHash) {
    const tarvo::Path path = Save(TwoLinkBot(), "arm.ordwin_bot");
    BotAsset* asset = Load(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_STREQ(asset->GetKindName(), "Bot");
    EXPECT_EQ(asset->GetBotFileType(), 0);
    EXPECT_TRUE(asset->CanSave());
    EXPECT_TRUE(asset->LastRebuildSucceeded());
    // The test asked only for the bot, so finding the two models shows that loading the bot
    // brought them in.
    Asset* render = _manager->FindAsset(Workspace("meshes/base.obj"), true);
    Asset* collision = _manager->FindAsset(Workspace("meshes/upper.tarvo.h5"), true);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(collision, nullptr);
    // The kind follows the field that named the file: renderModel gives a render model, shape
    // gives an engine model.
    EXPECT_EQ(render->GetKind(), AssetKind::RenderModel);
    EXPECT_EQ(collision->GetKind(), AssetKind::TarvoModel);
    EXPECT_FALSE(render->IsReadOnly());
    // The bot holds its models: they cannot go while it is loaded.
    EXPECT_EQ(_manager->GetReferenceCount(Workspace("meshes/base.obj")), 1);
    EXPECT_FALSE(_manager->UnloadAsset(Workspace("meshes/base.obj")));

    tarvo::Error error;
    // Copied into a string before the save, because the file's hash is about to change and the old
    // value is needed for comparison.
    const std::string hash(robotics::HashBotFile(path.AsFilesystemPath(), error).c_str());
    EXPECT_EQ(asset->GetDetailLine(), "Bot Hash: " + hash);
    // GetBotName hands out a reference, so this edits the asset in place; the file changes only
    // with the save below.
    asset->GetBotName() = "renamed";
    ASSERT_TRUE(asset->Save());
    // A different line alone could be any text, so the next check compares it with a hash taken
    // afresh from the saved file.
    EXPECT_NE(asset->GetDetailLine(), "Bot Hash: " + hash);
    EXPECT_EQ(asset->GetDetailLine(),
              "Bot Hash: " + std::string(robotics::HashBotFile(path.AsFilesystemPath(), error).c_str()));
    // A separate file loader reads the bot back, so the new name is confirmed on disk and not just
    // in the asset.
    robotics::FileBotLoader loader;
    EXPECT_EQ(std::string(loader.LoadBotPrefab(path.AsFilesystemPath(), error)->name.c_str()), "renamed");

    // The same asset has just been saved successfully, so the read-only flag alone accounts for
    // the refusal.
    asset->SetReadOnly(true);
    EXPECT_FALSE(asset->CanSave());
    EXPECT_FALSE(asset->Save());
    EXPECT_TRUE(Logged(LogChannel::Error, "Attempting to save read-only Tarvo Bot"));
}

TEST_F(BotAssetTest, ArchiveIsReadOnlyWithReadOnlyModelsInTheTemporaryCache) {
    robotics::BotPrefab bot = TwoLinkBot();
    // The paths are made relative to the bot's folder so that they resolve inside the extracted
    // copy. With full paths the models would still point into the workspace.
    bot.links[0].renderModel = "meshes/base.obj";
    bot.links[1].shape = "meshes/upper.tarvo.h5";
    Save(bot, "arm.ordwin_bot");
    tarvo::Error error;
    // The archive is made from the saved file and not from the prefab, so the save has to come
    // first.
    robotics::ArchiveBot(_workspace / "arm.ordwin_bot", _workspace / "arm.ordwin_bot_archive", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    BotAsset* asset = Load(Workspace("arm.ordwin_bot_archive"));
    ASSERT_NE(asset, nullptr);
    EXPECT_STREQ(asset->GetKindName(), "Bot Archive");
    EXPECT_TRUE(asset->IsArchive());
    EXPECT_TRUE(asset->IsReadOnly());
    EXPECT_FALSE(asset->CanSave());
    // The archive's own folder under the temporary folder, the only one there.
    std::vector<std::filesystem::path> extractions;
    for (const auto& entry : std::filesystem::directory_iterator(_temporary)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "ordwin_bot_archive_7" gives 0 and a name that starts otherwise gives npos.
        if (entry.path().filename().string().rfind("ordwin_bot_archive_", 0) == 0) {
            extractions.push_back(entry.path());
        }
    }
    // Stops the test on any other count, since the first entry is read right after.
    ASSERT_EQ(extractions.size(), 1u);
    const std::filesystem::path cache = extractions[0];
    // The extracted bot is an asset of its own, read-only by the temporary-folder rule.
    Asset* extracted = _manager->FindAsset(tarvo::Path(cache / "arm.ordwin_bot"), true);
    ASSERT_NE(extracted, nullptr);
    EXPECT_TRUE(extracted->IsReadOnly());
    // The models keep their relative names below the extraction folder, which is why the same
    // strings find them there.
    for (const char* model : {"meshes/base.obj", "meshes/upper.tarvo.h5"}) {
        Asset* loaded = _manager->FindAsset(tarvo::Path(cache / model), true);
        ASSERT_NE(loaded, nullptr) << model;
        EXPECT_TRUE(loaded->IsReadOnly()) << model;
    }
    // The workspace's own models were not touched.
    EXPECT_EQ(_manager->FindAsset(Workspace("meshes/base.obj"), true), nullptr);
}

TEST_F(BotAssetTest, RefusedArchiveFailsAndWritesNothingOutsideTheCache) {
    // The second entry's name climbs out of the folder while the first is ordinary, so one such
    // entry must refuse the whole archive. The unnamed stream is destroyed at the end of the
    // statement, which closes the file before it is loaded.
    std::ofstream(_workspace / "bad.ordwin_bot_archive")
        << R"({"target": "arm.ordwin_bot", "files": [{"name": "arm.ordwin_bot", "data": "e30="},)"
        << R"({"name": "../x", "data": "eA=="}]})";
    EXPECT_EQ(Load(Workspace("bad.ordwin_bot_archive")), nullptr);
    EXPECT_TRUE(
        Logged(LogChannel::Error, "Failed to load bot from: " + Workspace("bad.ordwin_bot_archive").ToString()));
    // No extraction folder may remain, not even for the ordinary entry listed before the refused
    // one.
    for (const auto& entry : std::filesystem::directory_iterator(_temporary)) {
        EXPECT_NE(entry.path().filename().string().rfind("ordwin_bot_archive_", 0), 0u) << entry.path();
    }
    // Extraction folders sit directly under the temporary folder, so "../x" seen from one of them
    // would land exactly here.
    EXPECT_FALSE(std::filesystem::exists(_temporary / "x"));
}

TEST_F(BotAssetTest, ModBotReusesItsLoadedBaseAndReportsItsFilesInOrder) {
    const tarvo::Path base = Save(TwoLinkBot(), "arm.ordwin_bot");
    // The base is loaded first so that the mod bot finds it already there; the pointer comparison
    // below shows that no second asset is made for it.
    BotAsset* baseAsset = Load(base);
    ASSERT_NE(baseAsset, nullptr);
    WriteObjCube(_workspace / "meshes/tip.obj");
    robotics::ModBotPrefab mod;
    mod.name = "long_arm";
    mod.base = base.ToString().c_str();
    robotics::AttachLink tip;
    // A modification names its parent link by name, and the name must belong to a link of the
    // base.
    tip.parentLinkName = "upper";
    tip.link.name = "tip";
    tip.link.renderModel = At("meshes/tip.obj");
    mod.modifications.emplace_back(tip);
    const tarvo::Path path = Save(mod, "long_arm.ordwin_bot");

    BotAsset* asset = Load(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_STREQ(asset->GetKindName(), "Mod Bot");
    EXPECT_EQ(asset->GetBotFileType(), 1);
    EXPECT_EQ(_manager->LoadBotAsset(base), baseAsset);
    EXPECT_EQ(std::string(asset->GetBotName().c_str()), "long_arm");
    // Two links from the base plus the attached one, which lands at index 2.
    ASSERT_EQ(asset->GetBotPrefab().links.size(), 3u);
    EXPECT_NE(_manager->FindAsset(Workspace("meshes/tip.obj"), true), nullptr);
    // Links (shape, then render model), then the base bot, then the modification's files.
    EXPECT_EQ(Referenced(*asset),
              (std::vector<std::string>{At("meshes/base.obj"), At("meshes/upper.tarvo.h5"), At("meshes/tip.obj"),
                                        base.ToString(), At("meshes/tip.obj")}));
    // A plain bot reports only its links.
    EXPECT_EQ(Referenced(*baseAsset), (std::vector<std::string>{At("meshes/base.obj"), At("meshes/upper.tarvo.h5")}));

    // Repointing ignores letter case and rewrites the built bot and the record alike.
    EXPECT_FALSE(asset->RepointAssetReferences(Workspace("meshes/none.obj"), Workspace("meshes/other.obj")));
    EXPECT_FALSE(asset->IsDirty());
    // No tip2.obj is written in this test: repointing and saving both go through without the new
    // file being there.
    EXPECT_TRUE(asset->RepointAssetReferences(tarvo::Path(At("MESHES/Tip.OBJ")), Workspace("meshes/tip2.obj")));
    EXPECT_TRUE(asset->IsDirty());
    EXPECT_EQ(asset->GetBotPrefab().links[2].renderModel, At("meshes/tip2.obj"));
    // The record has to change as well, because it is what gets saved; with only the built bot
    // changed, the new path would be lost on disk.
    EXPECT_EQ(std::get<robotics::AttachLink>(asset->GetModBotPrefab().modifications[0]).link.renderModel,
              At("meshes/tip2.obj"));

    // Saving writes the record, not the built bot.
    ASSERT_TRUE(asset->Save());
    tarvo::Error error;
    robotics::FileBotLoader loader;
    // The file type is still 1, the mod bot type. Had the built bot been written, it would read 0
    // as for a plain bot.
    EXPECT_EQ(loader.GetBotFileType(path.AsFilesystemPath(), error), 1);
    EXPECT_EQ(asset->GetDetailLine(),
              "Bot Hash: " + std::string(robotics::HashBotFile(path.AsFilesystemPath(), error).c_str()));
}

// A link's URDF collider meshes are files of its bot: reported after the link's models (a shape
// collider names none), and repointed when one moves, so that the saved bot still finds it.
TEST_F(BotAssetTest, ColliderMeshesAreReportedAndRepointed) {
    robotics::BotPrefab bot = TwoLinkBot();
    WriteObjCube(_workspace / "meshes/pad.obj");
    std::vector<robotics::BotCollider>& colliders = bot.links[1].urdfColliders;
    // The first collider is a box without a mesh and the second names a mesh file, so the list of
    // references grows by one entry and not two.
    colliders.resize(2);
    colliders[0].kind = robotics::BotColliderKind::Box;
    colliders[0].size = {0.1f, 0.1f, 0.1f};
    colliders[1].mesh = At("meshes/pad.obj");
    const tarvo::Path path = Save(bot, "padded.ordwin_bot");
    BotAsset* asset = Load(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(Referenced(*asset),
              (std::vector<std::string>{At("meshes/base.obj"), At("meshes/upper.tarvo.h5"), At("meshes/pad.obj")}));
    // The file is moved first and the references follow. Repointing is told both paths; it is not
    // what moves the file here.
    std::filesystem::rename(_workspace / "meshes/pad.obj", _workspace / "meshes/pad2.obj");
    EXPECT_TRUE(asset->RepointAssetReferences(Workspace("meshes/pad.obj"), Workspace("meshes/pad2.obj")));
    ASSERT_TRUE(asset->Save());
    robotics::FileBotLoader loader;
    tarvo::Error error;
    const std::shared_ptr<robotics::BotPrefab> saved =
        robotics::LoadBotPrefab(path.AsFilesystemPath(), loader, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Both colliders must survive the round trip before they are indexed; the box keeps its kind
    // beside the repointed mesh.
    ASSERT_EQ(saved->links[1].urdfColliders.size(), 2u);
    EXPECT_EQ(saved->links[1].urdfColliders[1].mesh, At("meshes/pad2.obj"));
    EXPECT_EQ(saved->links[1].urdfColliders[0].kind, robotics::BotColliderKind::Box);
}

TEST_F(BotAssetTest, ModBotFailuresLeaveTheLoadedModelsAndCyclesFailCleanly) {
    const tarvo::Path base = Save(TwoLinkBot(), "arm.ordwin_bot");
    WriteObjCube(_workspace / "meshes/tip.obj");
    robotics::ModBotPrefab broken;
    broken.base = base.ToString().c_str();
    robotics::AttachLink tip;
    tip.parentLinkName = "elbow"; // not a link of the base
    tip.link.renderModel = At("meshes/tip.obj");
    broken.modifications.emplace_back(tip);
    const tarvo::Path brokenPath = Save(broken, "broken.ordwin_bot");
    EXPECT_EQ(Load(brokenPath), nullptr);
    // The message tells the stages apart: here the files load and the build fails on the missing
    // parent link, while the two cases further down fail with "Failed to load".
    EXPECT_TRUE(Logged(LogChannel::Error, "Failed to build bot from: " + brokenPath.ToString()));
    // The base and the tip model were loaded before the build failed, and they stay loaded even
    // though no bot asset came of it.
    EXPECT_NE(_manager->FindAsset(base, true), nullptr);
    EXPECT_NE(_manager->FindAsset(Workspace("meshes/tip.obj"), true), nullptr);

    // A modification naming a model outside the bot's folder loads nothing of it (the library's
    // writer refuses such a file: it is written here as another program may).
    robotics::ModBotPrefab spy;
    spy.base = base.ToString().c_str();
    robotics::AttachLink leak;
    leak.parentLinkName = "upper";
    leak.link.name = "leak";
    leak.link.renderModel = "/etc/passwd";
    spy.modifications.emplace_back(leak);
    tarvo::Error written;
    // The prefab is turned into text and written straight to the file, going round SaveToFile. The
    // stream closes at the end of the statement, and the serialising error is checked before the
    // load.
    std::ofstream(_workspace / "spy.ordwin_bot") << robotics::WriteToJsonString(spy, written);
    ASSERT_TRUE(written.IsOK()) << written.GetMessage();
    const tarvo::Path spyPath = Workspace("spy.ordwin_bot");
    EXPECT_EQ(Load(spyPath), nullptr);
    EXPECT_TRUE(Logged(LogChannel::Error, "Failed to load bot from: " + spyPath.ToString()));
    EXPECT_TRUE(Logged(LogChannel::Error, "A link model lies outside the bot's folder: /etc/passwd"));
    EXPECT_EQ(_manager->FindAsset(tarvo::Path("/etc/passwd"), true), nullptr);

    robotics::ModBotPrefab self;
    // The bot names its own file as its base, so a load that simply followed bases would go round
    // without end. It must return null, log the failure and leave no asset behind.
    self.base = At("self.ordwin_bot").c_str();
    const tarvo::Path selfPath = Save(self, "self.ordwin_bot");
    EXPECT_EQ(Load(selfPath), nullptr);
    EXPECT_TRUE(Logged(LogChannel::Error, "Failed to load bot from: " + selfPath.ToString()));
    EXPECT_EQ(_manager->FindAsset(selfPath, true), nullptr);
}

TEST_F(BotAssetTest, RebuildKeepsThePreviousBotOnFailureAndValidates) {
    const tarvo::Path base = Save(TwoLinkBot(), "arm.ordwin_bot");
    robotics::ModBotPrefab mod;
    mod.name = "mod";
    mod.base = base.ToString().c_str();
    BotAsset* asset = Load(Save(mod, "mod.ordwin_bot"));
    ASSERT_NE(asset, nullptr);
    bool built = false;
    bool valid = false;
    // Both flags start as false, so finding them true shows that the call wrote them.
    asset->RebuildBotData(&built, &valid);
    EXPECT_TRUE(built);
    EXPECT_TRUE(valid);
    EXPECT_TRUE(asset->GetValidateResults().validated);

    // The base has no link of this name, so the modification added below makes the next build
    // fail.
    robotics::ReplaceLink replace;
    replace.linkToReplace = "missing";
    asset->GetModBotPrefab().modifications.emplace_back(replace);
    // With the build failing, validation has the kept bot to look at. Its links are now both
    // called "base", so a false result shows that this kept bot was checked again.
    asset->GetBotPrefab().links[1].name = "base"; // the previous bot, now with a repeated name
    // Both flags are still true from the first rebuild, so the false values below come from this
    // call.
    asset->RebuildBotData(&built, &valid);
    EXPECT_FALSE(built);
    EXPECT_FALSE(asset->LastRebuildSucceeded());
    EXPECT_FALSE(valid);
    EXPECT_FALSE(asset->IsValid());
    // The two links built earlier are still there; a failed build does not leave the asset with an
    // empty bot.
    EXPECT_EQ(asset->GetBotPrefab().links.size(), 2u);
    asset->RebuildBotData(); // no flags: only the asset changes
    EXPECT_FALSE(asset->LastRebuildSucceeded());
}

TEST_F(BotAssetTest, StudioBotLoaderAnswersFromTheLoadedAssetsOnly) {
    robotics::IBotLoader* loader = _studio->GetBotLoader();
    ASSERT_NE(dynamic_cast<OrdwinStudioBotLoader*>(loader), nullptr);
    const tarvo::Path base = Save(TwoLinkBot(), "arm.ordwin_bot");
    robotics::ModBotPrefab mod;
    mod.name = "mod";
    mod.base = base.ToString().c_str();
    const tarvo::Path modPath = Save(mod, "mod.ordwin_bot");

    // Nothing loaded yet: a bot request is an error, not a file read.
    tarvo::Error error;
    // The value 0 is also the type of a plain bot, so the error is what tells a failed request
    // from an answer.
    EXPECT_EQ(loader->GetBotFileType(base.AsFilesystemPath(), error), 0);
    EXPECT_STREQ(error.GetMessage(), "Path is not a Tarvo Bot");
    ASSERT_NE(Load(modPath), nullptr);
    BotAsset* baseAsset = Load(base);
    ASSERT_NE(baseAsset, nullptr);

    // Each request is reduced to a number so that one loop can check them all: the link count (2),
    // the length of the name "mod" (3) or the file type (1), with 0 for a refused request. The
    // lambdas use the returned prefab without a null check, so even a refused request must hand
    // back an empty one.
    const struct {
        const char* name;
        std::function<size_t(tarvo::Error&)> request;
        size_t size;
        const char* message;
    } requests[] = {
        {"bot", [&](tarvo::Error& e) { return loader->LoadBotPrefab(base.AsFilesystemPath(), e)->links.size(); }, 2,
         nullptr},
        {"mod bot as a bot",
         [&](tarvo::Error& e) { return loader->LoadBotPrefab(modPath.AsFilesystemPath(), e)->links.size(); }, 0,
         "Path is not a ordwin::robotics::BotPrefab"},
        {"mod bot",
         [&](tarvo::Error& e) { return loader->LoadModBotPrefab(modPath.AsFilesystemPath(), e)->name.size(); }, 3,
         nullptr},
        {"bot as a mod bot",
         [&](tarvo::Error& e) { return loader->LoadModBotPrefab(base.AsFilesystemPath(), e)->name.size(); }, 0,
         "Path is not a ordwin::robotics::ModBotPrefab"},
        {"type",
         [&](tarvo::Error& e) { return static_cast<size_t>(loader->GetBotFileType(modPath.AsFilesystemPath(), e)); }, 1,
         nullptr},
    };
    for (const auto& request : requests) {
        // Each request needs a fresh error, because one that already holds a failure turns the
        // request into a no-op, as checked below.
        tarvo::Error e;
        EXPECT_EQ(request.request(e), request.size) << request.name;
        EXPECT_EQ(e.IsOK(), request.message == nullptr) << request.name;
        if (request.message != nullptr) {
            EXPECT_STREQ(e.GetMessage(), request.message) << request.name;
        }
        // A request with a failure already recorded changes nothing.
        tarvo::Error failed;
        TARVO_SET_ERROR(failed, "earlier");
        // This covers the requests that succeed above too: with an earlier failure they also give
        // 0 and keep the first message.
        EXPECT_EQ(request.request(failed), 0u) << request.name;
        EXPECT_STREQ(failed.GetMessage(), "earlier") << request.name;
    }
    // The bot handed out is rebuilt: its derived data is there.
    tarvo::Error e;
    // The saved prefab sets only the parent of upper. The child list of base, with its one entry,
    // therefore has to be derived when the asset is built.
    EXPECT_EQ(loader->LoadBotPrefab(base.AsFilesystemPath(), e)->links[0].childLinkIndices.size(), 1u);
}

TEST_F(BotAssetTest, StudioBotLoaderShapesComeFromTheModelAssetOrTheFileWithAWarning) {
    robotics::IBotLoader* loader = _studio->GetBotLoader();
    WriteEngineModel(_workspace / "cube.tarvo.h5", false);
    WriteObjCube(_workspace / "cube.obj");
    // Only the engine model is loaded as an asset; cube.obj exists just as a file, which sends its
    // request down the other path.
    TarvoModelAsset* model = _manager->LoadTarvoModelAsset(Workspace("cube.tarvo.h5"));
    ASSERT_NE(model, nullptr);
    const tarvo::NdArray<float, 3> scale{1.0f, 1.0f, 1.0f};
    const std::string warning = "Bot loader failed to load shape from TarvoModelAsset at path: ";

    tarvo::Error error;
    // Taken as a baseline, so that only warnings added from here on are counted.
    const size_t warnings = Count(LogChannel::Warning);
    tarvo::ShapeHandle cached =
        loader->LoadShape(Workspace("cube.tarvo.h5").AsFilesystemPath(), scale, {}, _studio->GetContext(), error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_NE(cached.value, 0u);
    // The one entry in the model's own cache shows that the shape came through the asset.
    EXPECT_EQ(model->GetShapeCacheSize(), 1);
    EXPECT_EQ(Count(LogChannel::Warning), warnings);

    // The warning comes with every request and not just the first: the count is one above the
    // baseline after the first pass and two after the second.
    for (int request = 1; request <= 2; ++request) {
        tarvo::ShapeHandle file =
            loader->LoadShape(Workspace("cube.obj").AsFilesystemPath(), scale, {}, _studio->GetContext(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_NE(file.value, 0u);
        EXPECT_EQ(Count(LogChannel::Warning), warnings + static_cast<size_t>(request));
    }
    EXPECT_TRUE(Logged(LogChannel::Warning, warning + Workspace("cube.obj").AsFilesystemPath().string()));

    // A failure already recorded: no shape, no warning, no file read.
    tarvo::Error failed;
    TARVO_SET_ERROR(failed, "earlier");
    // The file does not exist, so an attempt to read it would show up as a new message or another
    // warning; the count stays at the two from the loop.
    EXPECT_EQ(
        loader->LoadShape(Workspace("absent.obj").AsFilesystemPath(), scale, {}, _studio->GetContext(), failed).value,
        0u);
    EXPECT_EQ(Count(LogChannel::Warning), warnings + 2);
    EXPECT_STREQ(failed.GetMessage(), "earlier");
}

TEST_F(BotAssetTest, StagedBotShowsOneObjectPerLinkAtItsLinkPose) {
    robotics::BotPrefab bot = TwoLinkBot();
    // Upper has only a collision model so far. The stage shows render models only, so it is given
    // one here for both links to have an object.
    WriteObjCube(_workspace / "meshes/upper.obj");
    bot.links[1].renderModel = At("meshes/upper.obj");
    bot.worldFromRoot.translation = {0.0f, 0.0f, 1.0f};
    bot.joints[0].type = tarvo::ArticulatedJointType::Hard;
    bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
    bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
    // The joint sits 0.5 above base, and the root is raised by 1, so with the joint unturned upper
    // belongs at 1 + 0.5 = 1.5.
    bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 0.5f};
    BotAsset* asset = Load(Save(bot, "arm.ordwin_bot"));
    ASSERT_NE(asset, nullptr);

    SceneStage stage(_studio.get(), "BotStage");
    stage.SetScene(_manager->GetThumbnailScene());
    ASSERT_TRUE(stage.StageBot(asset->GetBotPrefab(), StageDisplayMode::RenderOnly));
    ASSERT_EQ(stage.GetStagedActors().size(), 2u);
    // In this display mode the links are shown without putting actors into the physics scene.
    EXPECT_EQ(stage.GetStagingScene()->GetNumActors(), 0);
    const StagedActor& base = stage.GetStagedActors()[0];
    const StagedActor& upper = stage.GetStagedActors()[1];
    EXPECT_NE(base.renderObject, nullptr);
    EXPECT_NE(upper.renderObject, nullptr);
    EXPECT_NEAR(base.stagedWorldTransform.translation[2], 1.0f, 1e-5f);
    EXPECT_NEAR(upper.stagedWorldTransform.translation[2], 1.5f, 1e-5f);
    EXPECT_FALSE(Logged(LogChannel::Error, "Bot prefab and articulated actor link sizes do not match"));
}

TEST_F(BotAssetTest, CapturedFrameShowsTheJointFanOfAStagedBot) {
    robotics::BotPrefab bot = TwoLinkBot();
    // Both links lose their models, so no link can add pixels to the frame. The links themselves
    // are still staged, and the joint drawing works from them.
    bot.links[0].renderModel.clear();
    bot.links[1].shape.clear();
    bot.joints[0].type = tarvo::ArticulatedJointType::Hard;
    bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
    bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
    bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
    // The limits lie 1.5 radians either side of zero about the joint's z axis, a sweep of 3
    // radians.
    bot.joints[1].minLimit = tarvo::NdArray<float, 3>{0.0f, 0.0f, -1.5f};
    bot.joints[1].maxLimit = tarvo::NdArray<float, 3>{0.0f, 0.0f, 1.5f};
    tarvo_renderer::Scene* scene = _manager->GetThumbnailScene();
    SceneStage stage(_studio.get(), "FanStage");
    stage.SetScene(scene);
    ASSERT_TRUE(stage.StageBot(bot, StageDisplayMode::RenderOnly));
    ASSERT_EQ(stage.GetStagedActors().size(), 2u);

    const tarvo::CoordinateSpaceConverter& toRender = _studio->GetPhysicsToRenderConverter();
    std::unique_ptr<RenderTarget> target = RenderTarget::Create(_studio->GetRenderer()->GetEngine(), 256, 256);
    ASSERT_NE(target, nullptr);
    scene->SetViewport(256, 256, 45.0f, 0.05f, 100.0f);
    // Seen from below the fan (the debug draw's arcs face that way here).
    scene->CameraLookAt(AsDouble3(toRender.TransformPoint({0.0f, -0.3f, -1.0f})),
                        AsDouble3(toRender.TransformPoint({0.0f, 0.0f, 1.0f})),
                        AsDouble3(toRender.RotateVector({0.0f, 1.0f, 0.0f})));
    // Yellow pixels of the frame, with the fan drawn or not.
    const auto yellowPixels = [&](bool withFan, int& count) {
        BotVisualizationToggles show;
        // Only these toggles differ between the two frames, so a difference in yellow pixels comes
        // from the fan.
        show.showJointLimits = show.showRevoluteLimits = withFan;
        JointVisualizationSettings settings;
        settings.scaleToLinkSize = false;
        // With scaling by link size off, this factor sets the fan's size whatever the links look
        // like.
        settings.jointVisualizationScale = 10.0f; // a fan of radius 0.6
        settings.jointColor = {{1.0f, 1.0f, 0.0f, 1.0f}};
        settings.jointFanColor = {{1.0f, 1.0f, 0.0f, 1.0f}};
        BotDrawList list;
        DrawAllJointVisualizations(list, stage.GetStagedActors(), bot, toRender, show, settings);
        // The scene keeps its debug draw, so the second call reuses the one found or created by
        // the first.
        tarvo_renderer::DebugDraw* draw =
            scene->GetDebugDraw() != nullptr ? scene->GetDebugDraw() : scene->CreateDebugDraw();
        // A fatal assertion returns from the enclosing function, which must then return void. That
        // is why the count leaves through a reference.
        ASSERT_NE(draw, nullptr);
        // Lines from an earlier call must go before the new list is submitted, and the commit has
        // to come before the frame is rendered.
        draw->Clear();
        SubmitBotDrawList(draw, list);
        draw->Commit(std::nullopt);
        Renderer& renderer = *_studio->GetStudioRenderer();
        renderer.Render(scene, target.get(), true, nullptr, filament::math::float4{0.0f, 0.0f, 0.0f, 1.0f}, true);
        std::vector<uint8_t> pixels;
        tarvo::Error error;
        renderer.ReadPixels(target.get(), pixels, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        count = 0;
        for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
            // Four bytes make a pixel. Yellow means red and green above 90 with blue under half of
            // red: (200, 180, 40) counts since 40 < 100, while the grey (200, 200, 200) does not.
            count += pixels[i] > 90 && pixels[i + 1] > 90 && pixels[i + 2] < pixels[i] / 2 ? 1 : 0;
        }
        // Empties the debug draw again, since the scene belongs to the manager and outlives this
        // frame.
        draw->Clear();
        draw->Commit(std::nullopt);
    };
    // Both counts start at -1, so a call that stops before counting cannot pass for a frame
    // without yellow.
    int without = -1;
    int with = -1;
    yellowPixels(false, without);
    yellowPixels(true, with);
    EXPECT_EQ(without, 0);
    // Three radians of a fan of radius 0.6 seen from two metres: thousands of pixels.
    EXPECT_GT(with, 2000);
}

} // namespace
} // namespace ordwin::studio::testing

namespace ordwin::studio::testing {
namespace {

// The thumbnail frames the staged bot: a bot of one red cube covers the picture's centre and leaves
// its corners transparent.
TEST_F(BotAssetTest, ThumbnailShowsTheBotsLinkModels) {
    WriteRedCubeGlb(_workspace / "meshes/red.glb");
    robotics::BotPrefab bot;
    bot.name = "cube";
    bot.links.emplace_back().name = "base";
    bot.joints.emplace_back().name = "base";
    // A single fixed joint and link make up the whole bot, so the cube is the only thing to frame.
    bot.joints[0].type = tarvo::ArticulatedJointType::Hard;
    bot.links[0].renderModel = At("meshes/red.glb");
    BotAsset* asset = Load(Save(bot, "cube.ordwin_bot"));
    ASSERT_NE(asset, nullptr);
    Renderer& renderer = *_studio->GetStudioRenderer();
    std::unique_ptr<RenderTarget> target = RenderTarget::Create(_studio->GetEngine(), 256, 256);
    ASSERT_NE(target, nullptr);
    _manager->RenderAssetThumbnail(asset, target.get(), renderer);
    ExpectRedCentreOnTransparentCorners(renderer, target.get());
    // Staging for the thumbnail must be undone, or the bot would show up in the next asset's
    // picture. The pixels are already in the target, so they do not depend on the scene any more.
    EXPECT_TRUE(_manager->GetThumbnailScene()->GetSceneObjects().empty()) << "the scene is left empty";
}

} // namespace
} // namespace ordwin::studio::testing
