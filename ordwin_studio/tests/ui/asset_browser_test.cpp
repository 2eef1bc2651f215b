// The asset browser's folder model on temporary trees: the bounded scan, the workspace roots with
// their root files, file kinds, link loops, the orderings, the filters and the history.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "asset_test_util.h"
#include "io/importer.h"
#include "ui/asset_browser.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// Creates the missing folders first, because a stream cannot. An existing file is replaced, which
// the root file test uses to rewrite its marker for each case.
void Touch(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Puts empty files straight into one folder, f0.txt up to count - 1. With no subfolders the number
// of entries equals the count, which the tests at the limit depend on.
void MakeFiles(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        std::ofstream(folder / ("f" + std::to_string(i) + ".txt"));
    }
}

// A started studio's settings and a browser made over them; fresh browsers read the roots stored in
// the settings when they are made.
class AssetBrowserTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        // Tests run in one process share the configuration folder the studio computed first.
        Settings() = AssetBrowserSettings{};
    }
    // Returns the studio's live settings and not a copy, so a change made here is seen by a
    // browser that already exists.
    AssetBrowserSettings& Settings() { return _studio->GetSettings().assetBrowser; }
    // A browser of its own over the given stored roots, scanned once.
    std::unique_ptr<AssetBrowser> Browser(const std::vector<fs::path>& roots) {
        // The stored list is replaced first, since the new browser takes its roots from there. An
        // empty argument gives a browser without roots.
        Settings().rootPaths.clear();
        for (const fs::path& root : roots) {
            Settings().rootPaths.push_back(root.string());
        }
        std::unique_ptr<AssetBrowser> browser = AssetBrowser::Create(_studio.get(), _manager);
        // Fills the trees, so callers can read the root nodes straight away.
        browser->RescanIfNeeded();
        return browser;
    }
    // Compares roots as text because paths that differ in letter case alone count as equal; the
    // text also shows which spelling was kept.
    std::vector<std::string> RootTexts(const AssetBrowser& browser) {
        std::vector<std::string> texts;
        for (const tarvo::Path& root : browser.GetRoots()) {
            texts.push_back(root.ToString());
        }
        return texts;
    }
    // The names of the visible tiles in display order.
    std::vector<std::string> Visible(AssetBrowser& browser) {
        // Builds the tiles anew on each call, so changed settings, filters or folders take effect
        // without a separate step.
        browser.BuildTiles();
        std::vector<std::string> names;
        // The visible list holds positions in the full tile list, in display order, and not the
        // tiles themselves.
        for (const int32_t index : browser.GetVisibleTiles()) {
            names.push_back(browser.GetTiles()[static_cast<size_t>(index)].name);
        }
        return names;
    }
};

// The limit is one budget shared by a whole scan. The test stays at exactly 5000 entries and goes
// one past it for the three users of the limit: scanning, adding a root and listing files for an
// operation.
TEST_F(AssetBrowserTest, TheEntryLimitBoundsScansAndRoots) {
    MakeFiles(_workspace / "exact", 5000);
    MakeFiles(_workspace / "over", 5001);
    Touch(_workspace / "later/one.txt");
    // The file counts above are written for this default, so another default should stop the test
    // here and not confuse the checks below.
    ASSERT_EQ(Settings().fileFolderLimit, 5000);

    // Exactly the limit: everything is there, and the budget ends at zero all the same.
    std::unique_ptr<AssetBrowser> browser = Browser({_workspace / "exact"});
    ASSERT_EQ(browser->GetRootNodes().size(), 1u);
    EXPECT_EQ(browser->GetRootNodes()[0].files.size(), 5000u);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning, "directory scan hit the 5000-entry limit"));

    // One more: the tree is cut after the 5000th entry and a later root gets none.
    browser = Browser({_workspace / "over", _workspace / "later"});
    ASSERT_EQ(browser->GetRootNodes().size(), 2u);
    EXPECT_EQ(browser->GetRootNodes()[0].files.size(), 5000u);
    // The first root used up the budget, so the second keeps its node but its one file is not
    // listed.
    EXPECT_TRUE(browser->GetRootNodes()[1].files.empty());

    // As roots: the limit is accepted, one more refused with the settings left as they were.
    browser = Browser({});
    EXPECT_TRUE(browser->AddRoot(tarvo::Path(_workspace / "exact")));
    // Copies taken after the accepted root, to show that the refused one changes neither the list
    // nor the last path.
    const std::vector<std::string> stored = Settings().rootPaths;
    const std::string lastPath = Settings().lastPath;
    EXPECT_FALSE(browser->AddRoot(tarvo::Path(_workspace / "over")));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Not adding '" + (_workspace / "over").string() +
                                                     "' as an Asset Browser root: it contains more than 5000 "
                                                     "files/folders. Point at a more specific folder."));
    EXPECT_EQ(Settings().rootPaths, stored);
    EXPECT_EQ(Settings().lastPath, lastPath);
    EXPECT_EQ(RootTexts(*browser), (std::vector<std::string>{(_workspace / "exact").string()}));
    EXPECT_EQ(browser->GetCurrentFolder(), tarvo::Path(_workspace / "exact"));

    // Listing files for an operation stops at the limit too, with its own warning.
    EXPECT_EQ(browser->CollectFilesRecursive(tarvo::Path(_workspace / "exact")).size(), 5000u);
    // Has to come before the next call, which logs this very text. Listing exactly 5000 files
    // gives no warning here, unlike the scan above.
    EXPECT_FALSE(Logged(tarvo::LogChannel::Warning, "exceeds the 5000-entry limit"));
    EXPECT_EQ(browser->CollectFilesRecursive(tarvo::Path(_workspace / "over")).size(), 5000u);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning, "folder '" + (_workspace / "over").string() +
                                                       "' exceeds the 5000-entry limit; only the first 5000 were "
                                                       "processed."));
}

// Roots do not overlap: a folder that a root already covers adds nothing, and a new root takes the
// place of the roots below it. AddRoot reports success in both cases.
TEST_F(AssetBrowserTest, RootsMergeWithTheRootsAroundThem) {
    for (const char* folder : {"ws/a/inner", "ws/b", "other"}) {
        fs::create_directories(_workspace / folder);
    }
    const std::string a = (_workspace / "ws/a").string();
    const std::string b = (_workspace / "ws/b").string();
    const std::string other = (_workspace / "other").string();
    // In the last row "ws" replaces both a and b. "other" lies outside and keeps its place, and
    // the new root goes to the end: {a, other, b} becomes {other, ws}.
    const struct {
        const char* what;
        std::vector<std::string> before;
        fs::path added;
        std::vector<std::string> after;
    } cases[] = {
        {"a root's child", {a, b}, _workspace / "ws/a/inner", {a, b}},
        {"the root in other letter case", {a, b}, _workspace / "ws/A", {a, b}},
        {"the parent of two roots", {a, other, b}, _workspace / "ws", {other, (_workspace / "ws").string()}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> before(c.before.begin(), c.before.end());
        std::unique_ptr<AssetBrowser> browser = Browser(before);
        EXPECT_TRUE(browser->AddRoot(tarvo::Path(c.added))) << c.what;
        EXPECT_EQ(RootTexts(*browser), c.after) << c.what;
        // The stored setting has to match the browser's own list, or the next start would bring
        // back the old roots.
        EXPECT_EQ(Settings().rootPaths, c.after) << c.what;
    }
}

// Paths in a root file are relative to the folder that holds it, and they merge like roots added
// by hand. So ".." leaves just the parent, "." with "meshes" leaves just the folder itself, and
// "../extra" adds a second root.
TEST_F(AssetBrowserTest, RootFilesAddTheFoldersTheyListAndAFaultyOneAddsNothingMore) {
    fs::create_directories(_workspace / "ws/arm/meshes");
    fs::create_directories(_workspace / "ws/extra");
    const fs::path marker = _workspace / "ws/arm/.ordwin_root";
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> roots;
        bool error;
    } cases[] = {
        {"a parent folder", R"({"folders": {"all": ".."}})", {(_workspace / "ws").string()}, false},
        {"its own folder and one below",
         R"({"folders": {"self": ".", "meshes": "meshes"}})",
         {(_workspace / "ws/arm").string()},
         false},
        {"a folder beside it",
         R"({"folders": {"extra": "../extra"}})",
         {(_workspace / "ws/arm").string(), (_workspace / "ws/extra").string()},
         false},
        {"text that is no root file", "not a root file", {(_workspace / "ws/arm").string()}, true},
    };
    for (const auto& c : cases) {
        // The marker is rewritten before the root is added, since adding the root is what reads
        // it.
        Touch(marker, c.text);
        std::unique_ptr<AssetBrowser> browser = Browser({});
        // The console keeps the errors of earlier cases, so the search below starts after the ones
        // already there.
        const size_t errorsBefore = Count(tarvo::LogChannel::Error);
        EXPECT_TRUE(browser->AddRoot(tarvo::Path(marker.parent_path()))) << c.what;
        EXPECT_EQ(RootTexts(*browser), c.roots) << c.what;
        // The folder that was added is opened even where its parent became the root in its place.
        EXPECT_EQ(browser->GetCurrentFolder(), tarvo::Path(marker.parent_path())) << c.what;
        bool reported = false;
        const std::vector<std::string> errors = ConsoleLines(*_studio, tarvo::LogChannel::Error);
        for (size_t i = errorsBefore; i < errors.size(); ++i) {
            // rfind with position 0 tests whether the line starts with the prefix.
            reported |= errors[i].rfind("[TARVO ERROR] ", 0) == 0;
        }
        EXPECT_EQ(reported, c.error) << c.what;
    }
}

// Removes roots in three situations: the one that holds the open folder, one that is not in the
// list, and the last ones. The end restores a browser from a stored list with bad entries.
TEST_F(AssetBrowserTest, RemovingARootOpensTheFirstOtherRoot) {
    for (const char* folder : {"one/deep", "two", "three"}) {
        fs::create_directories(_workspace / folder);
    }
    std::unique_ptr<AssetBrowser> browser = Browser({_workspace / "one", _workspace / "two", _workspace / "three"});
    browser->NavigateTo(tarvo::Path(_workspace / "one/deep"));
    // Written now and loaded further down, where the selection needs a real asset.
    WriteObjCube(_workspace / "two/a.obj");
    // The other letter case still finds the root. The open folder lay below it, so the first root
    // left, "two", is opened.
    browser->RemoveRoot(tarvo::Path(_workspace / "ONE"));
    EXPECT_EQ(browser->GetCurrentFolder(), tarvo::Path(_workspace / "two"));
    EXPECT_EQ(Settings().rootPaths,
              (std::vector<std::string>{(_workspace / "two").string(), (_workspace / "three").string()}));

    // A root that is not in the list: the trees and the selection go all the same.
    browser->RescanIfNeeded();
    browser->SelectAsset(_manager->LoadAsset(Workspace("two/a.obj")));
    ASSERT_EQ(browser->GetSelection().size(), 1u);
    browser->RemoveRoot(tarvo::Path(_workspace / "elsewhere"));
    EXPECT_TRUE(browser->GetRootNodes().empty());
    EXPECT_TRUE(browser->GetSelection().empty());
    // Both roots remain; the trees that were cleared come back with the next rescan.
    EXPECT_EQ(browser->GetRoots().size(), 2u);

    browser->RemoveRoot(tarvo::Path(_workspace / "three"));
    browser->RemoveRoot(tarvo::Path(_workspace / "two"));
    // With no root left there is no folder to fall back on, so the current one becomes empty.
    EXPECT_TRUE(browser->GetCurrentFolder().IsEmpty());
    EXPECT_TRUE(Settings().rootPaths.empty());
    browser->RescanIfNeeded();
    EXPECT_TRUE(browser->GetRootNodes().empty());

    // Stored roots that are empty or gone are dropped when they are read back.
    Settings().rootPaths = {"", (_workspace / "gone").string(), (_workspace / "two").string()};
    std::unique_ptr<AssetBrowser> restored = AssetBrowser::Create(_studio.get(), _manager);
    restored->RescanIfNeeded();
    EXPECT_EQ(RootTexts(*restored), (std::vector<std::string>{(_workspace / "two").string()}));
    EXPECT_EQ(restored->GetCurrentFolder(), tarvo::Path(_workspace / "two"));
}

// The files cover one rule each: extensions in upper case, a double extension, an importable file,
// a file with a known ending but no kind, the marker, a hidden folder and a subfolder.
TEST_F(AssetBrowserTest, FilesClassifyByTheirNamesAndHiddenFoldersAreSkipped) {
    const fs::path root = _workspace / "kinds";
    for (const char* file : {"Robot.ORDWIN_BOT", "scene.tarvo_bot_scene", "part.STL", "a.urdf", ".ordwin_root",
                             "wheel.tarvo.h5", ".cache/inside.glb", "sub/deeper.obj"}) {
        Touch(root / file);
    }
    std::unique_ptr<AssetBrowser> browser = Browser({root});
    const FolderNode& node = browser->GetRootNodes().at(0);
    ASSERT_EQ(node.subfolders.size(), 1u) << "hidden folders are neither listed nor entered";
    EXPECT_EQ(node.subfolders[0].name, "sub");
    // The marker lies in the root only: the subfolder, which it governs too, is no root itself.
    EXPECT_TRUE(node.hasRootMarker);
    EXPECT_FALSE(node.subfolders[0].hasRootMarker);
    const Importer* urdf = _studio->GetImporters().at(0).get();
    // The rows stand in scan order, which is byte order: the dot first, then "R", then the
    // lower-case names. A display name drops the whole known ending, so "wheel.tarvo.h5" shows as
    // "wheel", while the marker keeps its full name.
    const struct {
        const char* name;
        AssetKind kind;
        const Importer* importer;
        const char* displayName;
    } cases[] = {
        {".ordwin_root", AssetKind::Unknown, nullptr, ".ordwin_root"},
        {"Robot.ORDWIN_BOT", AssetKind::Bot, nullptr, "Robot"},
        {"a.urdf", AssetKind::Unknown, urdf, "a"},
        {"part.STL", AssetKind::CadModel, nullptr, "part"},
        {"scene.tarvo_bot_scene", AssetKind::Unknown, nullptr, "scene"},
        {"wheel.tarvo.h5", AssetKind::TarvoModel, nullptr, "wheel"},
    };
    // Stops the test when the counts differ, because the loop below uses the file's position to
    // index the rows.
    ASSERT_EQ(node.files.size(), std::size(cases));
    for (size_t i = 0; i < node.files.size(); ++i) {
        const FileEntry& file = node.files[i];
        EXPECT_EQ(file.name, cases[i].name);
        EXPECT_EQ(file.kind, cases[i].kind) << file.name;
        EXPECT_EQ(file.importer, cases[i].importer) << file.name;
        EXPECT_EQ(file.displayName, cases[i].displayName) << file.name;
        EXPECT_EQ(file.path, tarvo::Path(root / cases[i].name));
    }
    // The marker is scanned but shows no tile, also with unknown files shown.
    ASSERT_TRUE(Settings().showUnknownFiles);
    browser->NavigateTo(tarvo::Path(root));
    const std::vector<std::string> tiles = Visible(*browser);
    EXPECT_EQ(std::count(tiles.begin(), tiles.end(), ".ordwin_root"), 0);
    // One subfolder and six files without the marker make six tiles.
    EXPECT_EQ(tiles.size(), node.subfolders.size() + node.files.size() - 1);
}

// A link is left out if it leads to a folder that the scan is inside of at that moment: "up" leads
// to the root and "self" to "a" while both are being scanned. "to_b" leads to a sibling, so it is
// entered.
TEST_F(AssetBrowserTest, LinksBackToAFolderOnTheScansPathAreLeftOut) {
    const fs::path root = _workspace / "looped";
    Touch(root / "a/model.obj");
    Touch(root / "b/other.obj");
    fs::create_directory_symlink(root, root / "a/up");
    fs::create_directory_symlink(root / "a", root / "a/self");
    // A link to a folder elsewhere in the tree is no loop: it is listed like the folder.
    fs::create_directory_symlink(root / "b", root / "a/to_b");
    std::unique_ptr<AssetBrowser> browser = Browser({root});
    // A loop that was followed would have used up the entry budget and logged this warning.
    EXPECT_FALSE(Logged(tarvo::LogChannel::Warning, "entry limit"));
    const FolderNode& node = browser->GetRootNodes().at(0);
    ASSERT_EQ(node.subfolders.size(), 2u);
    const FolderNode& a = node.subfolders[0];
    EXPECT_EQ(a.name, "a");
    ASSERT_EQ(a.subfolders.size(), 1u);
    EXPECT_EQ(a.subfolders[0].name, "to_b");
    ASSERT_EQ(a.subfolders[0].files.size(), 1u);
    EXPECT_EQ(a.files.size(), 1u);
}

// Checks three fixed orders: folders by name, tiles with and without grouping by type, and the
// order of path sets. The first two go by bytes, the last ignores letter case.
TEST_F(AssetBrowserTest, FoldersFilesAndTilesKeepTheirFixedOrders) {
    const fs::path root = _workspace / "ordered";
    // "b" and "B" have to exist side by side, which needs a file system that tells letter case
    // apart.
    for (const char* folder : {"b", "B", "a10", "a2"}) {
        fs::create_directories(root / "names" / folder);
    }
    for (const char* file :
         {"robot.ordwin_bot", "arm.glb", "base.tarvo_prefab", "notes.txt", "parts/x.obj", "zeta.glb", "Alpha.glb"}) {
        Touch(root / "kinds" / file);
    }
    std::unique_ptr<AssetBrowser> browser = Browser({root});
    // Byte order puts "B" before "a" and "a10" before "a2", because "1" comes before "2" and
    // digits are not read as numbers. By type, the folder leads, the three .glb files stay
    // together and the text file of unknown kind comes last.
    const struct {
        const char* folder;
        bool sortByType;
        std::vector<std::string> tiles;
    } cases[] = {
        {"names", true, {"B", "a10", "a2", "b"}},
        {"kinds",
         true,
         {"parts", "Alpha.glb", "arm.glb", "zeta.glb", "base.tarvo_prefab", "robot.ordwin_bot", "notes.txt"}},
        {"kinds",
         false,
         {"parts", "Alpha.glb", "arm.glb", "base.tarvo_prefab", "notes.txt", "robot.ordwin_bot", "zeta.glb"}},
    };
    for (const auto& c : cases) {
        // The browser reads this setting while building the tiles, so one browser serves both
        // orders without a rescan.
        Settings().sortByType = c.sortByType;
        browser->NavigateTo(tarvo::Path(root / c.folder));
        EXPECT_EQ(Visible(*browser), c.tiles) << c.folder << " by " << (c.sortByType ? "type" : "path");
    }

    // Path sets order by lower-case text, and letter case alone makes no second element.
    const std::set<tarvo::Path> selection = {tarvo::Path("/ws/Docs/Readme.md"), tarvo::Path("/ws/docs/alpha.md"),
                                             tarvo::Path("/ws/DOCS/ALPHA.md")};
    ASSERT_EQ(selection.size(), 2u);
    EXPECT_EQ(selection.begin()->ToString(), "/ws/docs/alpha.md");
}

// Runs the kind toggles, the name filter and the settings through one browser. An active filter
// searches the files of the whole subtree and shows no folders; an inactive one lists the open
// folder as usual.
TEST_F(AssetBrowserTest, FiltersHideTilesByKindImporterNameAndSettings) {
    const fs::path root = _workspace / "filtered";
    for (const char* file :
         {"wheel.tarvo.h5", "base.tarvo_prefab", "a.urdf", "notes.txt", "sub/deep.glb", "sub/gear.stl"}) {
        Touch(root / file);
    }
    // A real model, because the end of the test loads it; the other files can stay empty since
    // their names alone decide.
    WriteRedCubeGlb(root / "arm.glb");
    std::unique_ptr<AssetBrowser> browser = Browser({root});
    const int unknown = static_cast<int>(AssetKind::Unknown);
    const int render = static_cast<int>(AssetKind::RenderModel);
    // For "-arm,A" the exclusion drops arm.glb and the "a", in either letter case, keeps
    // wheel.tarvo.h5, base.tarvo_prefab, gear.stl and a.urdf; notes.txt and deep.glb hold no "a".
    // For "gear" without the pane the filter is inactive, so the search stays in the open folder,
    // where no file matches and just the subfolder is left.
    const struct {
        const char* what;
        std::vector<int> toggles;
        const char* name;
        bool showUnknown;
        bool showImportable;
        bool showFilters;
        bool active;
        std::vector<std::string> visible;
    } cases[] = {
        {"no filter",
         {},
         "",
         true,
         true,
         true,
         false,
         {"sub", "arm.glb", "wheel.tarvo.h5", "base.tarvo_prefab", "a.urdf", "notes.txt"}},
        {"a kind: every file below, no folders", {render}, "", true, true, true, true, {"arm.glb", "deep.glb"}},
        {"importable", {kImportableFilter}, "", true, true, true, true, {"a.urdf"}},
        {"unknown files hidden",
         {},
         "",
         false,
         true,
         true,
         false,
         {"sub", "arm.glb", "wheel.tarvo.h5", "base.tarvo_prefab", "a.urdf"}},
        {"importable files hidden",
         {},
         "",
         true,
         false,
         true,
         false,
         {"sub", "arm.glb", "wheel.tarvo.h5", "base.tarvo_prefab", "notes.txt"}},
        {"the unknown toggle while unknown files are hidden counts for nothing",
         {unknown},
         "",
         false,
         true,
         true,
         false,
         {"sub", "arm.glb", "wheel.tarvo.h5", "base.tarvo_prefab", "a.urdf"}},
        {"the importable toggle while importable files are hidden",
         {kImportableFilter},
         "",
         true,
         false,
         true,
         false,
         {"sub", "arm.glb", "wheel.tarvo.h5", "base.tarvo_prefab", "notes.txt"}},
        {"names, letter case ignored, with an exclusion first",
         {},
         "-arm,A",
         true,
         true,
         true,
         true,
         {"wheel.tarvo.h5", "base.tarvo_prefab", "gear.stl", "a.urdf"}},
        {"names keep hiding without the pane, which shows folders again",
         {},
         "gear",
         true,
         true,
         false,
         false,
         {"sub"}},
        {"toggles do not apply without the pane",
         {render},
         "",
         true,
         true,
         false,
         false,
         {"sub", "arm.glb", "wheel.tarvo.h5", "base.tarvo_prefab", "a.urdf", "notes.txt"}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < kKindFilterCount; ++i) {
            // The call flips a toggle, so just the ones left on by the previous row are touched.
            if (browser->GetKindFilter(i)) {
                browser->ToggleKindFilter(i, false);
            }
        }
        for (const int toggle : c.toggles) {
            browser->ToggleKindFilter(toggle, false);
        }
        ImGuiTextFilter& name = browser->GetNameFilter();
        // The text filter works on parsed pieces and not on its input buffer. Writing the buffer
        // has no effect until Build is called.
        std::snprintf(name.InputBuf, sizeof(name.InputBuf), "%s", c.name);
        name.Build();
        Settings().showUnknownFiles = c.showUnknown;
        Settings().showImportableFiles = c.showImportable;
        Settings().showFilters = c.showFilters;
        EXPECT_EQ(browser->IsFilterActive(), c.active) << c.what;
        EXPECT_EQ(Visible(*browser), c.visible) << c.what;
    }

    // A selected file stays whatever the filters say, until it is unselected.
    Settings().showFilters = true;
    browser->GetNameFilter().Clear();
    // The last row left the render model toggle on. Passing true makes the importable toggle the
    // only one, so arm.glb matches no filter from here on.
    browser->ToggleKindFilter(kImportableFilter, true);
    browser->SelectAsset(_manager->LoadAsset(tarvo::Path(root / "arm.glb")));
    // arm.glb appears because it is selected, not because it passes the filter; clearing the
    // selection below makes it disappear.
    EXPECT_EQ(Visible(*browser), (std::vector<std::string>{"arm.glb", "a.urdf"}));
    browser->ClearSelection();
    EXPECT_EQ(Visible(*browser), (std::vector<std::string>{"a.urdf"}));
}

// Covers the smaller parts of the pane: toggles by plain and Ctrl click, unique thumbnail names,
// the folder counts, and loading what is visible.
TEST_F(AssetBrowserTest, SwatchClicksLoadingStatsAndThumbnailNames) {
    std::unique_ptr<AssetBrowser> browser = Browser({});
    // Ctrl makes one toggle the only one, the unknown and bot-scene toggles included.
    for (const int toggle : {static_cast<int>(AssetKind::Unknown), static_cast<int>(AssetKind::BotScene), 0}) {
        browser->ToggleKindFilter(toggle, false);
    }
    browser->ToggleKindFilter(kImportableFilter, true);
    for (int i = 0; i < kKindFilterCount; ++i) {
        EXPECT_EQ(browser->GetKindFilter(i), i == kImportableFilter) << i;
    }
    browser->ToggleKindFilter(kImportableFilter, false);
    EXPECT_FALSE(browser->GetKindFilter(kImportableFilter)) << "a plain click flips";

    // Names are compared without letter case, so the files stay apart on any file system. "arm"
    // meets "Arm" and becomes "arm_2"; "ARM" finds both taken and becomes "ARM_3"; the last
    // "arm_2" meets the second name and becomes "arm_2_2".
    EXPECT_EQ(MakeThumbnailFileNames({"Arm", "arm", "wheel", "ARM", "arm_2"}),
              (std::vector<std::string>{"Arm.png", "arm_2.png", "wheel.png", "ARM_3.png", "arm_2_2.png"}));

    // Stats: nothing without roots; a root with one empty subfolder holds one folder.
    const auto stats = [](const AssetBrowser& b) {
        int folders = 0;
        int assets = 0;
        int loaded = 0;
        for (const FolderNode& root : b.GetRootNodes()) {
            b.AccumulateFolderStats(folders, assets, loaded, root);
        }
        return std::vector<int>{folders, assets, loaded};
    };
    EXPECT_EQ(stats(*browser), (std::vector<int>{0, 0, 0}));
    fs::create_directories(_workspace / "stats/empty");
    browser = Browser({_workspace / "stats"});
    EXPECT_EQ(stats(*browser), (std::vector<int>{1, 0, 0}));

    // Loading every visible asset loads the files that are not loaded, and nothing for folders.
    WriteObjCube(_workspace / "stats/a.obj");
    WriteObjCube(_workspace / "stats/b.obj");
    Asset* loaded = _manager->LoadAsset(Workspace("stats/a.obj"));
    ASSERT_NE(loaded, nullptr);
    // The two files were written behind the browser's back, so its trees have to be scanned again
    // before the tiles can show them.
    browser->RequestRescan();
    browser->RescanIfNeeded();
    browser->BuildTiles();
    // The empty folder and the two models. The folder is there to show that loading passes over
    // it.
    ASSERT_EQ(browser->GetVisibleTiles().size(), 3u);
    browser->LoadAllVisibleAssets();
    // The same object as before: an asset that is already loaded is left alone and not read a
    // second time.
    EXPECT_EQ(_manager->FindAsset(Workspace("stats/a.obj"), true), loaded);
    EXPECT_NE(_manager->FindAsset(Workspace("stats/b.obj"), true), nullptr);
    EXPECT_EQ(_manager->FindAsset(Workspace("stats/empty"), true), nullptr);
    EXPECT_FALSE(Logged(tarvo::LogChannel::Warning, "Failed to load unsupported asset type"));
    EXPECT_EQ(stats(*browser), (std::vector<int>{1, 2, 2}));
}

// The history is a list with a position in it. Going back and forward moves the position; opening
// a new folder cuts off what lies after it and appends. The test walks h, a, b, c and then
// branches off to d.
TEST_F(AssetBrowserTest, TheHistoryRecordsNewFoldersOnly) {
    for (const char* folder : {"h/a", "h/b", "h/c", "h/d"}) {
        fs::create_directories(_workspace / folder);
    }
    std::unique_ptr<AssetBrowser> browser = Browser({_workspace / "h"});
    const auto at = [&](const char* folder) { return tarvo::Path(_workspace / folder); };
    // Opening the root when the browser is made gives the first entry, so the history is not empty
    // at the start.
    ASSERT_EQ(browser->GetHistory(), (std::vector<tarvo::Path>{at("h")}));
    browser->GoBack();
    EXPECT_EQ(browser->GetHistoryIndex(), 0) << "back at the first entry does nothing";

    for (const char* folder : {"h/a", "h/b", "h/c"}) {
        browser->NavigateTo(at(folder));
    }
    // The same folder in other letter case: no entry, though the folder takes the new spelling.
    browser->NavigateTo(tarvo::Path(_workspace / "h/C"));
    EXPECT_EQ(browser->GetHistory().size(), 4u);
    // Compared as text, because as paths the two spellings are equal and the check would pass
    // without the change.
    EXPECT_EQ(browser->GetCurrentFolder().ToString(), (_workspace / "h/C").string());
    browser->GoForward();
    EXPECT_EQ(browser->GetHistoryIndex(), 3) << "forward at the last entry does nothing";

    // From position 3 two steps back lead to position 1, "h/a". The stored last path follows these
    // steps as well.
    browser->GoBack();
    browser->GoBack();
    EXPECT_EQ(browser->GetCurrentFolder(), at("h/a"));
    EXPECT_EQ(Settings().lastPath, at("h/a").ToString());
    browser->GoForward();
    browser->GoBack();
    // Opened from position 1 again, so "h/b" and "h/c" are dropped and "h/d" becomes the third
    // entry, at position 2.
    browser->NavigateTo(at("h/d"));
    EXPECT_EQ(browser->GetHistory(), (std::vector<tarvo::Path>{at("h"), at("h/a"), at("h/d")}));
    EXPECT_EQ(browser->GetHistoryIndex(), 2);
}

// Missing references give a null browser and an error in the log, so callers have to check the
// result of Create. The studio's own browser shows the case where both are there.
TEST_F(AssetBrowserTest, CreationNeedsTheStudioAndTheAssetManager) {
    EXPECT_EQ(AssetBrowser::Create(nullptr, _manager), nullptr);
    EXPECT_EQ(AssetBrowser::Create(_studio.get(), nullptr), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "AssetBrowser requires valid studio and asset manager references!"));
    EXPECT_NE(_studio->GetAssetBrowser(), nullptr);
}

} // namespace
} // namespace ordwin::studio::testing
