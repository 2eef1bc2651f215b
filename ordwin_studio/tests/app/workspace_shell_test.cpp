// The studio's paths into the asset browser: opened files and folders join the workspace, start-up
// brings the last folder back, resetting empties it, settings changes rescan it, and an import's
// completion shows its new asset selected.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/config_paths.h"
#include "app/file_dialog.h"
#include "asset_test_util.h"
#include "io/importer.h"
#include "live_simulation_fixtures.h"
#include "ordwin_robotics/robotics.h"
#include "ui/asset_browser.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, because an ofstream does not create them and would
// fail silently here. The stream is a temporary, so it is flushed and closed by the end of its
// statement and the text is on disk when the function returns.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Starts each test with an empty workspace on a running studio. The base SetUp has to run first,
// since it creates the studio that the browser and settings are fetched from; the settings are
// then put back to their defaults and the roots cleared, so root lists can be compared whole.
class WorkspaceShellTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        _browser = _studio->GetAssetBrowser();
        ASSERT_NE(_browser, nullptr);
        _studio->GetSettings().assetBrowser = AssetBrowserSettings{};
        _studio->GetSettings().recentEntries = RecentEntriesSettings{};
        _browser->ClearRoots();
    }
    // Borrowed from the studio, so it must not be used once the base TearDown has reset that
    // studio.
    AssetBrowser* _browser = nullptr;
};

TEST_F(WorkspaceShellTest, AnOpenedFileBringsItsFolderIntoTheWorkspaceSelected) {
    WriteObjCube(_workspace / "models/cube.obj");
    WriteObjCube(_workspace / "bots/arm/meshes/base.obj");
    // An empty marker file in bots, one level above the bot's own folder; the second case below
    // expects bots, not bots/arm, to become the root.
    std::ofstream(_workspace / "bots/.ordwin_root");
    robotics::BotPrefab bot;
    bot.name = "arm";
    bot.links.emplace_back().name = "base";
    bot.joints.emplace_back().name = "base";
    bot.links[0].renderModel = (_workspace / "bots/arm/meshes/base.obj").string().c_str();
    tarvo::Error error;
    robotics::SaveToFile(bot, _workspace / "bots/arm/arm.ordwin_bot", error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // The order of the cases matters: the workspace is not cleared between them, so the second
    // case runs with the first one's root still present.
    const struct {
        const char* file;
        const char* root;
        const char* folder;
    } cases[] = {
        {"models/cube.obj", "models", "models"},
        // A bot's whole bots root joins, not only the bot's own folder.
        {"bots/arm/arm.ordwin_bot", "bots", "bots/arm"},
    };
    // Grows with each case and is compared whole: {models} after the first, {models, bots} after
    // the second. This checks that a new root is appended and the earlier one kept, while the
    // selection is replaced by the newly opened file.
    std::vector<tarvo::Path> roots;
    for (const auto& c : cases) {
        ASSERT_TRUE(_studio->Open(Workspace(c.file))) << c.file;
        roots.push_back(Workspace(c.root));
        EXPECT_EQ(_browser->GetRoots(), roots) << c.file;
        EXPECT_EQ(_browser->GetSelection(), (std::set<tarvo::Path>{Workspace(c.file)})) << c.file;
        EXPECT_EQ(_browser->GetCurrentFolder(), Workspace(c.folder)) << c.file;
    }
    EXPECT_EQ(_studio->GetSettings().assetBrowser.rootPaths,
              (std::vector<std::string>{Workspace("models").ToString(), Workspace("bots").ToString()}));
}

TEST_F(WorkspaceShellTest, AFolderIsOpenedUnlessItHoldsMoreThanTheLimit) {
    // With a limit of 3, small (three files) sits exactly on it and is accepted, while large (four
    // files) is one over and is refused.
    _studio->GetSettings().assetBrowser.fileFolderLimit = 3;
    for (const char* file :
         {"small/a.txt", "small/b.txt", "small/c.txt", "large/a.txt", "large/b.txt", "large/c.txt", "large/d.txt"}) {
        fs::create_directories((_workspace / file).parent_path());
        // Opening the stream is enough to create an empty file; only the number of files matters
        // here.
        std::ofstream(_workspace / file);
    }
    // The refused folder is tried first, while the roots and recent folders are still empty, so
    // the checks below show that a refusal leaves no trace in either.
    EXPECT_FALSE(_studio->Open(Workspace("large")));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Not adding '" + Workspace("large").ToString() +
                                                     "' as an Asset Browser root: it contains more than 3"));
    EXPECT_TRUE(_browser->GetRoots().empty());
    EXPECT_TRUE(_studio->GetSettings().recentEntries.recentFolders.empty());

    EXPECT_TRUE(_studio->Open(Workspace("small")));
    EXPECT_EQ(_browser->GetRoots(), (std::vector<tarvo::Path>{Workspace("small")}));
    EXPECT_EQ(_browser->GetCurrentFolder(), Workspace("small"));
    EXPECT_EQ(_studio->GetSettings().recentEntries.recentFolders,
              (std::vector<std::string>{Workspace("small").ToString()}));
    EXPECT_TRUE(_studio->CanStartImport()) << "with a folder open, files can be imported into it";
}

TEST_F(WorkspaceShellTest, ResettingEmptiesTheWorkspaceAndSettingsChangesRescanIt) {
    WriteObjCube(_workspace / "models/cube.obj");
    ASSERT_TRUE(_studio->Open(Workspace("models/cube.obj")));
    // Opening the file may leave a rescan pending. It is done here so that the flag seen after the
    // reset can only come from the reset itself.
    _browser->RescanIfNeeded();
    ASSERT_FALSE(_browser->IsRescanNeeded());
    _studio->ResetAllSettings();
    EXPECT_TRUE(_browser->IsRescanNeeded()) << "the display flags and the limit may have changed";
    _browser->RescanIfNeeded();
    EXPECT_EQ(_browser->GetRoots().size(), 1u) << "the workspace is no setting to reset";

    // The Settings window's "Asset Browser" category: an edit rescans once it is finished (its
    // commit), not while it lasts; "Reset to Default" keeps the workspace and rescans.
    int count = 0;
    // The category is picked by its position in the table, so the name is asserted before its
    // member function pointers are called; a reordered table stops the test there.
    const OrdwinStudio::SettingsCategory& category = OrdwinStudio::GetSettingsCategories(&count)[3];
    ASSERT_STREQ(category.name, "Asset Browser");
    EXPECT_EQ(category.apply, nullptr);
    ASSERT_NE(category.commit, nullptr);
    // Moves the flag away from its default, so that finding it true again below proves that the
    // reset ran.
    _studio->GetSettings().assetBrowser.showUnknownFiles = false;
    (_studio.get()->*category.reset)();
    (_studio.get()->*category.commit)();
    EXPECT_TRUE(_studio->GetSettings().assetBrowser.showUnknownFiles);
    EXPECT_EQ(_studio->GetSettings().assetBrowser.rootPaths,
              (std::vector<std::string>{Workspace("models").ToString()}));
    EXPECT_TRUE(_browser->IsRescanNeeded());
    _browser->RescanIfNeeded();
    EXPECT_EQ(_browser->GetRoots().size(), 1u);

    // Unlike the two settings resets above, this one drops the roots, selection, current folder
    // and saved root paths, and the asset manager no longer finds the opened file.
    _studio->ResetStudio();
    EXPECT_TRUE(_browser->GetRoots().empty());
    EXPECT_TRUE(_browser->GetSelection().empty());
    EXPECT_TRUE(_browser->GetCurrentFolder().IsEmpty());
    EXPECT_TRUE(_studio->GetSettings().assetBrowser.rootPaths.empty());
    EXPECT_EQ(_manager->FindAsset(Workspace("models/cube.obj"), true), nullptr);
}

TEST_F(WorkspaceShellTest, AnImportsCompletionRescansAndSelectsItsAsset) {
    fs::create_directories(_workspace / "target");
    ASSERT_TRUE(_studio->Open(Workspace("target")));
    _browser->RescanIfNeeded();
    // Plays the last step of an import: it writes the file, hands its path back through the
    // reference and reports success with true.
    const auto finish = [this](tarvo::Path& asset) {
        WriteObjCube(_workspace / "target/made.obj");
        asset = Workspace("target/made.obj");
        return true;
    };
    CompleteImport(_studio.get(), finish, Workspace("target"), {"render"});
    EXPECT_TRUE(_browser->IsRescanNeeded());
    EXPECT_EQ(_browser->GetSelection(), (std::set<tarvo::Path>{Workspace("target/made.obj")}));
    _browser->RescanIfNeeded();
    _browser->BuildTiles();
    std::vector<std::string> names;
    for (const TileItem& tile : _browser->GetTiles()) {
        names.push_back(tile.name);
    }
    // Nothing in the test creates the render folder, so its tile comes from the completion. It
    // stands before made.obj although it sorts after it by name: folders are listed first.
    EXPECT_EQ(names, (std::vector<std::string>{"render", "made.obj"}));

    // A failed finish still rescans what the tasks wrote, and selects nothing.
    _browser->ClearSelection();
    // The rescan above cleared the flag, so it must be raised anew here. The collision folder
    // named for this import must not appear on disk, as a failed finish creates none.
    CompleteImport(_studio.get(), [](tarvo::Path&) { return false; }, Workspace("target"), {"collision"});
    EXPECT_TRUE(_browser->IsRescanNeeded());
    EXPECT_TRUE(_browser->GetSelection().empty());
    EXPECT_FALSE(fs::exists(_workspace / "target/collision"));
}

TEST_F(WorkspaceShellTest, DialogsStartBesideTheAssetAtHandElseInTheOpenFolder) {
    fs::create_directories(_workspace / "models");
    WriteText(_workspace / "scenes/empty.tarvo_prefab", "{}");
    FileDialog& dialog = _studio->GetFileDialog();
    // Opens a dialog with no start path, so the studio's own choice shows, and cancels it again so
    // that the next call begins with no dialog open.
    const auto startFolder = [&] {
        dialog.OpenFile("Open File", {}, "", false, tarvo::Path(), [](const tarvo::Path&) {});
        const tarvo::Path folder = dialog.GetFolder();
        dialog.Cancel();
        return folder;
    };
    ASSERT_TRUE(_studio->Open(Workspace("models")));
    EXPECT_EQ(startFolder(), Workspace("models")) << "no editor: the browser's open folder";
    ASSERT_TRUE(_studio->Open(Workspace("scenes/empty.tarvo_prefab")));
    // Sends the browser back to models so that the two candidates differ: scenes can then only
    // come from the active editor's asset.
    _browser->NavigateTo(Workspace("models"));
    EXPECT_EQ(startFolder(), Workspace("scenes")) << "the active editor's asset";
}

// Files and folders made after the last scan show up: one opened from outside the browser, and
// whatever another program makes in the shown folder.
TEST_F(WorkspaceShellTest, TheBrowserListsWhatAppearedSinceItsLastScan) {
    WriteText(_workspace / "ws/.ordwin_root", "");
    ASSERT_TRUE(_studio->Open(Workspace("ws")));
    _browser->RescanIfNeeded();
    // Rescans before building the tiles, as the tiles reflect the last scan. It also uses up the
    // pending flag, which lets the next wait below detect a new change.
    const auto shown = [&] {
        _browser->RescanIfNeeded();
        _browser->BuildTiles();
        std::vector<std::string> names;
        for (const TileItem& tile : _browser->GetTiles()) {
            names.push_back(tile.name);
        }
        return names;
    };
    WriteText(_workspace / "ws/new/empty.tarvo_prefab", "{}");
    ASSERT_TRUE(_studio->Open(Workspace("ws/new/empty.tarvo_prefab")));
    EXPECT_EQ(_browser->GetCurrentFolder(), Workspace("ws/new"));
    EXPECT_EQ(shown(), (std::vector<std::string>{"empty.tarvo_prefab"}));

    // Another program writes into the shown folder, then removes the file again.
    _browser->ClearSelection();
    // No frame loop runs in this fixture, so the folder watch is polled by hand on each try until
    // it asks for a rescan.
    const auto noticed = [&] {
        return WaitFor([&] {
            _browser->PollFolderWatch();
            return _browser->IsRescanNeeded();
        });
    };
    WriteObjCube(_workspace / "ws/new/made.obj");
    ASSERT_TRUE(noticed());
    EXPECT_EQ(shown(), (std::vector<std::string>{"empty.tarvo_prefab", "made.obj"}));
    fs::remove(_workspace / "ws/new/made.obj");
    ASSERT_TRUE(noticed());
    EXPECT_EQ(shown(), (std::vector<std::string>{"empty.tarvo_prefab"}));
}

// Built on the plain StudioTest because the settings file must exist before the studio starts; the
// workspace fixture would already have started one and blanked its settings.
TEST_F(StudioTest, StartUpRestoresTheWorkspaceAndOpensTheLastFolder) {
    const fs::path workspace = _configHome / "ws";
    fs::create_directories(workspace / "deep/er");
    fs::create_directories(GetSettingsFilePath().GetParentPath().AsFilesystemPath());
    std::ofstream(GetSettingsFilePath().AsFilesystemPath())
        << R"({"assetBrowser": {"rootPaths": [")" << workspace.string() << R"("], "lastPath": ")"
        << (workspace / "deep/er").string() << R"("}})";
    TestStudio studio;
    studio.Start();
    AssetBrowser* browser = studio.GetAssetBrowser();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->GetRoots(), (std::vector<tarvo::Path>{tarvo::Path(workspace)}));
    EXPECT_EQ(browser->GetCurrentFolder(), tarvo::Path(workspace / "deep/er"));
    // The folder is checked on both sides of the rescan, since rebuilding the folder tree must not
    // move the browser off the restored folder.
    browser->RescanIfNeeded();
    EXPECT_EQ(browser->GetCurrentFolder(), tarvo::Path(workspace / "deep/er"));
    // Restoring the folder makes the one history entry, and the rescan adds no second one.
    EXPECT_EQ(browser->GetHistory().size(), 1u);
    EXPECT_NE(browser->FindFolderNode(tarvo::Path(workspace / "deep/er")), nullptr);
    studio.Finish();
}

} // namespace
} // namespace ordwin::studio::testing
