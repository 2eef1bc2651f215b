// The asset browser's file operations on temporary workspaces: renames with loaded assets and
// references following, the guarded delete, copies and moves, duplicates, the batch rename's two
// phases, new items, the tile menu's facts, and folders past the entry limit left untouched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "asset_test_util.h"
#include "assets/bot_asset.h"
#include "assets/tarvo_prefab_asset.h"
#include "ordwin_robotics/robotics.h"
#include "ui/asset_browser.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// Runs the browser against a real folder tree: a temporary "ws" folder below the base fixture's
// workspace is its single root. Tests build files with Make and Prefab, call the browser directly
// instead of drawing frames, and then compare three places that have to agree: the disk through
// Has and Read, the asset manager through FindAsset, and the browser's own state such as
// selection, history and rename target.
class AssetBrowserFilesTest : public StartedStudioTest {
protected:
    // The order matters: a browser reads its stored roots when it is made, and roots that do not
    // exist are dropped then, so the folder and the setting have to be there before Create.
    void SetUp() override {
        StartedStudioTest::SetUp();
        // Starts from default settings, so a limit lowered by Limit in one test does not carry
        // over into the next.
        _studio->GetSettings().assetBrowser = AssetBrowserSettings{};
        _root = _workspace / "ws";
        fs::create_directories(_root);
        _studio->GetSettings().assetBrowser.rootPaths = {_root.string()};
        _browser = AssetBrowser::Create(_studio.get(), _manager);
        _browser->RescanIfNeeded();
    }
    // The browser was made from plain pointers to the studio and the asset manager, so it goes
    // before the base fixture takes its turn.
    void TearDown() override {
        _browser.reset();
        StartedStudioTest::TearDown();
    }
    // Files by relative path: ".obj" a cube, a name ending in "/" a folder, others the text.
    void Make(const std::vector<std::string>& files, const std::string& text = "x") {
        for (const std::string& file : files) {
            const fs::path path = _root / file;
            // back() needs at least one character, so an empty name must not be passed in.
            if (file.back() == '/') {
                fs::create_directories(path);
                continue;
            }
            // An output stream creates no folders, and a failed open would pass silently here,
            // leaving a test without its file.
            fs::create_directories(path.parent_path());
            if (path.extension() == ".obj") {
                WriteObjCube(path);
            } else {
                // Replaces the content of an existing file. The unnamed stream closes at the end
                // of the statement, so the text is on disk before the rescan below.
                std::ofstream(path) << text;
            }
        }
        // The request marks the scanned trees as out of date and the second call scans at once, so
        // a test can look for the new files without waiting for a frame.
        _browser->RequestRescan();
        _browser->RescanIfNeeded();
    }
    // Writes a prefab with one rigid actor that uses the given model. The path goes into the JSON
    // unescaped, so it must hold no quotes or backslashes. Unlike Make this creates no parent
    // folder and requests no rescan; the tests load the prefab by its path.
    void Prefab(const std::string& file, const std::string& renderModel) {
        std::ofstream(_root / file) << R"({"actors": {"rigid": [{"name": "x", "renderModel": ")" << renderModel
                                    << R"("}]}})";
    }
    // An empty string stands for the root folder itself, since joining an empty path adds no more
    // than a trailing separator.
    tarvo::Path At(const std::string& relative) const { return tarvo::Path(_root / relative); }
    // Looks at the entry without following links, so a link counts as present even if its target
    // is gone or loops. The error code keeps a missing path from throwing: it then reads as
    // absent.
    bool Has(const std::string& relative) const {
        std::error_code error;
        return fs::exists(fs::symlink_status(_root / relative, error));
    }
    // A file that cannot be opened reads as empty text, so comparisons should be made against text
    // that is not empty.
    std::string Read(const std::string& relative) const {
        std::ifstream in(_root / relative);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The tile of the open folder with the name.
    TileItem TileOf(const std::string& name) {
        // Tiles are built from the scanned tree, so a pending rescan has to run first or an item
        // created a moment ago would be missing.
        _browser->RescanIfNeeded();
        _browser->BuildTiles();
        for (const TileItem& tile : _browser->GetTiles()) {
            if (tile.name == name) {
                return tile;
            }
        }
        // Records the failure without ending the test; the caller goes on with an empty tile.
        ADD_FAILURE() << "no tile " << name;
        return {};
    }
    // Tests call this after SetUp has made the browser, so it relies on the browser looking up the
    // limit when an operation runs and not when it is created.
    void Limit(int limit) { _studio->GetSettings().assetBrowser.fileFolderLimit = limit; }

    fs::path _root;
    std::unique_ptr<AssetBrowser> _browser;
};

// Loads a model and a prefab that uses it, then takes their folder through case changes, refused
// names and one real rename. The refusals come first because they need the folder under its old
// name; the last part checks that disk, history, loaded assets and references all moved together.
TEST_F(AssetBrowserFilesTest, FolderRenamesMoveTheirAssetsAndTheOpenFolderAlong) {
    Make({"Models/box.obj", "Models/deep/x.txt", "other/"});
    Prefab("cell.tarvo_prefab", "./Models/box.obj");
    ASSERT_NE(_manager->LoadAsset(At("Models/box.obj")), nullptr);
    auto* cell = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(At("cell.tarvo_prefab")));
    ASSERT_NE(cell, nullptr);
    // Shows that the prefab's "./Models/box.obj" was resolved to the model's full path. Without
    // this link the reference check at the end would have nothing to follow.
    ASSERT_EQ(_manager->GetReferenceCount(At("Models/box.obj")), 1);

    // A change of letter case only is a rename (through a temporary name); the same name is none.
    EXPECT_TRUE(_browser->RenameFolder(At("Models"), "models"));
    EXPECT_TRUE(Has("models/box.obj"));
    EXPECT_FALSE(Has("Models"));
    // The three entries are the renamed folder, "other" and the prefab. A temporary folder left
    // behind by the case change would be a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(_root), fs::directory_iterator()), 3);
    EXPECT_TRUE(_browser->RenameFolder(At("models"), "Models"));
    EXPECT_TRUE(_browser->RenameFolder(At("Models"), "Models"));
    EXPECT_TRUE(Has("Models/box.obj"));
    // Each row pairs a refused name with a piece of the error it must log. Besides empty, taken
    // and path-like names, control characters are refused at the start of the ASCII range as well
    // as DEL (0x7F), which sits at its end.
    const struct {
        const char* name;
        const char* message;
    } refused[] = {
        {"", "RenameFolder: new name is empty (folder='"},
        {"other", "RenameFolder: target already exists ('"},
        {"../outside", "is not a plain name"},
        {"a/b", "is not a plain name"},
        {"..", "is not a plain name"},
        {"new\x01name", "is not a plain name"},
        {"tab\tname", "is not a plain name"},
        {"line\n", "is not a plain name"},
        {"del\x7F", "is not a plain name"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(_browser->RenameFolder(At("Models"), c.name)) << c.name;
        EXPECT_TRUE(Logged(tarvo::LogChannel::Error, c.message)) << c.name;
        EXPECT_TRUE(Has("Models/box.obj")) << c.name;
    }
    // "../outside" joined to the root's parent would have landed in the workspace folder, one
    // level above what Has can name.
    EXPECT_FALSE(fs::exists(_workspace / "outside"));

    // The browser shows a subfolder: it follows under the new name as a history entry.
    _browser->NavigateTo(At("Models/deep"));
    ASSERT_TRUE(_browser->RenameFolder(At("Models"), "parts"));
    EXPECT_FALSE(Has("Models"));
    EXPECT_TRUE(Has("parts/deep/x.txt"));
    EXPECT_EQ(_browser->GetCurrentFolder(), At("parts/deep"));
    EXPECT_EQ(_browser->GetHistory().back(), At("parts/deep"));
    // The rename changes the disk and leaves the scanned tree stale; the new tree comes with the
    // next rescan.
    EXPECT_TRUE(_browser->IsRescanNeeded());
    // The loaded model lives at its new path and the loaded prefab uses that path.
    EXPECT_EQ(_manager->FindAsset(At("Models/box.obj"), true), nullptr);
    ASSERT_NE(_manager->FindAsset(At("parts/box.obj"), true), nullptr);
    // The prefab was not loaded again: the same object, still held by the pointer from above, now
    // names the new path.
    EXPECT_EQ(_manager->GetReferencedPaths(cell), (std::vector<tarvo::Path>{At("parts/box.obj")}));
}

// Follows the new stem through plain, loaded and selected files, then through the refusals. The
// steps build on one another: "crate.obj" from the second rename is the taken name of a later one.
TEST_F(AssetBrowserFilesTest, FileRenamesKeepTheExtensionAndTheSelection) {
    Make({"arm.tarvo.h5", "chair.tarvo_prefab", "b.obj", "a.obj"});
    _browser->SetClipboard(ClipboardMode::Empty, {});
    // The whole ".tarvo.h5" has to survive. Splitting at the last dot would take "arm.tarvo" as
    // the stem and produce "leg.h5". The file holds plain text and is not loaded, so a rename does
    // not depend on its content.
    ASSERT_TRUE(_browser->RenameAsset(At("arm.tarvo.h5"), "leg"));
    EXPECT_TRUE(Has("leg.tarvo.h5"));
    EXPECT_FALSE(Has("arm.tarvo.h5"));
    ASSERT_NE(_manager->LoadAsset(At("a.obj")), nullptr);
    // The selection stores paths and not assets, so it would point at a missing file if the rename
    // did not replace "a.obj" with "crate.obj" in it.
    _browser->SelectAsset(_manager->FindAsset(At("a.obj"), true));
    ASSERT_TRUE(_browser->RenameAsset(At("a.obj"), "crate"));
    EXPECT_EQ(_browser->GetSelection(), (std::set<tarvo::Path>{At("crate.obj")}));
    EXPECT_NE(_manager->FindAsset(At("crate.obj"), true), nullptr);
    // Path sets treat "chair" and "Chair" as one element, so a check through paths could miss this
    // rename; the disk is asked for both spellings instead.
    EXPECT_TRUE(_browser->RenameAsset(At("chair.tarvo_prefab"), "Chair"));
    EXPECT_TRUE(Has("Chair.tarvo_prefab"));
    EXPECT_FALSE(Has("chair.tarvo_prefab"));
    EXPECT_FALSE(_browser->RenameAsset(At("b.obj"), "crate"));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "RenameAsset: target already exists ('"));
    EXPECT_FALSE(_browser->RenameAsset(At("b.obj"), ""));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "RenameAsset: new stem is empty (asset='"));
    // Would have moved the file out of its folder to the workspace above the root.
    EXPECT_FALSE(_browser->RenameAsset(At("b.obj"), "../b"));
    EXPECT_TRUE(Has("b.obj"));
    // A good name with a missing source gets past the name checks and fails in the file system
    // call, which has its own message.
    EXPECT_FALSE(_browser->RenameAsset(At("gone.obj"), "here"));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "RenameAsset: filesystem rename failed ('"));
}

// The guard looks at who uses the files about to go and lets the deletion pass when those users go
// as well. The test runs the same model through both outcomes, then covers the open folder and the
// deferred delete.
TEST_F(AssetBrowserFilesTest, DeletesAreRefusedWhileSomethingOutsideUsesTheirFiles) {
    Make({"models/box.obj", "lone.txt", "shown/inner/y.txt"});
    Prefab("cell.tarvo_prefab", "./models/box.obj");
    ASSERT_NE(_manager->LoadAsset(At("models/box.obj")), nullptr);
    Asset* cell = _manager->LoadAsset(At("cell.tarvo_prefab"));
    ASSERT_NE(cell, nullptr);

    // The model alone, and the folder that holds it, are blocked by the prefab: the entry names
    // the model file in both.
    for (const char* item : {"models/box.obj", "models"}) {
        EXPECT_FALSE(_browser->DeleteItems({At(item)})) << item;
        // One entry after the second round too: a new attempt replaces the blocked list of the one
        // before instead of adding to it.
        ASSERT_EQ(_browser->GetBlockedDeletes().size(), 1u) << item;
        EXPECT_EQ(_browser->GetBlockedDeletes()[0].path, At("models/box.obj"));
        ASSERT_EQ(_browser->GetBlockedDeletes()[0].referencers.size(), 1u);
        // The list holds referencers through another type, so the cast brings the entry back to an
        // asset that can be compared with the prefab by identity.
        EXPECT_EQ(dynamic_cast<Asset*>(_browser->GetBlockedDeletes()[0].referencers[0]), cell);
        EXPECT_TRUE(Has("models/box.obj"));
        EXPECT_NE(_manager->FindAsset(At("models/box.obj"), true), nullptr);
    }
    // Together with the prefab it goes, unloaded first.
    EXPECT_TRUE(_browser->DeleteItems({At("models"), At("cell.tarvo_prefab")}));
    EXPECT_FALSE(Has("models"));
    EXPECT_FALSE(Has("cell.tarvo_prefab"));
    EXPECT_EQ(_manager->FindAsset(At("models/box.obj"), true), nullptr);
    EXPECT_EQ(_manager->FindAsset(At("cell.tarvo_prefab"), true), nullptr);

    // Deleting the folder shown (or one above it) opens its parent.
    _browser->NavigateTo(At("shown/inner"));
    EXPECT_TRUE(_browser->DeleteItems({At("shown"), At("lone.txt")}));
    EXPECT_EQ(_browser->GetCurrentFolder(), At(""));
    EXPECT_FALSE(Has("lone.txt"));

    // The pending delete of the menu runs at the start of the next frame and clears the selection.
    Make({"later.txt"});
    // The request just stores the operation and its paths, which is why the file is still there on
    // the next line. Running it also resets the operation to None, so it cannot run a second time.
    _browser->RequestPendingOperation(PendingOperation::Delete, {At("later.txt")});
    EXPECT_TRUE(Has("later.txt"));
    _browser->RunPendingOperation();
    EXPECT_FALSE(Has("later.txt"));
    EXPECT_EQ(_browser->GetPendingOperation(), PendingOperation::None);
    EXPECT_TRUE(_browser->GetSelection().empty());
}

// References can be checked only for files that were listed, so an operation on a folder with more
// entries than the limit is refused as a whole.
TEST_F(AssetBrowserFilesTest, AFolderPastTheEntryLimitIsNeitherDeletedRenamedNorMoved) {
    // A limit of 10 keeps the tree small: the eleven files made below are one more than it allows.
    Limit(10);
    std::vector<std::string> files;
    for (int i = 0; i < 11; ++i) {
        files.push_back("big/f" + std::to_string(i) + ".txt");
    }
    files.push_back("small/a.txt");
    files.push_back("dest/");
    Make(files);
    EXPECT_FALSE(_browser->DeleteItems({At("big")}));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Cannot delete '" + At("big").ToString() +
                                                     "': it holds more than 10 files/folders, more than the "
                                                     "reference check covers."));
    EXPECT_FALSE(_browser->RenameFolder(At("big"), "huge"));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error,
                       "RenameFolder: '" + At("big").ToString() + "' holds more than 10 files/folders; not renamed."));
    EXPECT_FALSE(_browser->MoveItemsInto({At("big")}, At("dest")));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error,
                       "MoveItemsInto: '" + At("big").ToString() + "' holds more than 10 files/folders; not moved."));
    // A deletion that names a big folder deletes nothing else of it either.
    EXPECT_FALSE(_browser->DeleteItems({At("big"), At("small")}));
    for (int i = 0; i < 11; ++i) {
        EXPECT_TRUE(Has("big/f" + std::to_string(i) + ".txt")) << i;
    }
    EXPECT_TRUE(Has("small/a.txt"));
    EXPECT_FALSE(Has("huge"));
    EXPECT_FALSE(Has("dest/big"));
    // At the limit exactly everything is covered.
    fs::remove(_root / "big/f10.txt");
    EXPECT_TRUE(_browser->RenameFolder(At("big"), "huge"));
}

// The table's cases run in order on one shared tree, so a later one sees what the earlier ones
// left behind. The part after it loads a model and moves its folder, to see the asset manager and
// the selection follow.
TEST_F(AssetBrowserFilesTest, CopiesAndMovesNeverOverwriteAndAssetsFollowAMove) {
    Make({"a.txt", "sub/", "parts/box.obj", "parts/keep.txt", "dest/parts/keep.txt"}, "old");
    // Make wrote "old" into both files called keep.txt. Giving the source "new" makes an overwrite
    // visible, and more.txt exists in the source alone, so a merge has something to add.
    std::ofstream(_root / "parts/keep.txt") << "new";
    std::ofstream(_root / "parts/more.txt") << "more";
    const struct {
        const char* what;
        std::function<void()> run;
        std::function<void()> check;
    } cases[] = {
        {"a cut file pasted into its own folder stays",
         [&] {
             // The file's destination is the place where it already lies. The paste must neither
             // delete it nor report it as moved away, and the cut is used up afterwards.
             _browser->SetClipboard(ClipboardMode::Cut, {At("a.txt")});
             _browser->PasteInto(At(""));
         },
         [&] {
             EXPECT_TRUE(Has("a.txt"));
             EXPECT_EQ(_browser->GetClipboardMode(), ClipboardMode::Empty);
             EXPECT_TRUE(_browser->GetClipboard().empty());
         }},
        {"a copy onto a folder of the same name adds only what is missing",
         [&] { EXPECT_TRUE(_browser->CopyItemsInto({At("parts")}, At("dest"))); },
         [&] {
             // The merge goes file by file: keep.txt exists on both sides, so the "old" text
             // stays, while more.txt and box.obj are new and get copied.
             EXPECT_EQ(Read("dest/parts/keep.txt"), "old");
             EXPECT_EQ(Read("dest/parts/more.txt"), "more");
             EXPECT_TRUE(Has("dest/parts/box.obj"));
             EXPECT_TRUE(Has("parts/box.obj"));
         }},
        {"a copied folder pasted into itself or below is skipped",
         [&] {
             // Copying a folder into itself would keep finding its own copy. The first call tests
             // the folder itself, the second a path below it that does not even exist yet.
             _browser->SetClipboard(ClipboardMode::Copy, {At("parts")});
             _browser->PasteInto(At("parts"));
             EXPECT_FALSE(_browser->CopyItemsInto({At("parts")}, At("parts/sub")));
         },
         [&] {
             EXPECT_FALSE(Has("parts/parts"));
             // The clipboard is emptied by the paste even though the mode was Copy and the item
             // was skipped.
             EXPECT_EQ(_browser->GetClipboardMode(), ClipboardMode::Empty);
         }},
        {"a move onto an existing destination skips the item",
         [&] { EXPECT_FALSE(_browser->MoveItemsInto({At("parts/keep.txt")}, At("dest/parts"))); },
         [&] { EXPECT_EQ(Read("parts/keep.txt"), "new"); }},
    };
    for (const auto& c : cases) {
        c.run();
        c.check();
        // HasFailure covers the whole test so far, so after one failing case the later ones print
        // their names too; the first name printed is the one to look at.
        EXPECT_FALSE(HasFailure()) << c.what;
    }

    // A moved folder's loaded model is registered under its new path; what moved is selected.
    ASSERT_NE(_manager->LoadAsset(At("parts/box.obj")), nullptr);
    // The selection checked below must come from the move alone.
    _browser->ClearSelection();
    EXPECT_TRUE(_browser->MoveItemsInto({At("parts"), At("a.txt")}, At("sub")));
    EXPECT_TRUE(Has("sub/parts/box.obj"));
    EXPECT_TRUE(Has("sub/a.txt"));
    EXPECT_NE(_manager->FindAsset(At("sub/parts/box.obj"), true), nullptr);
    EXPECT_EQ(_manager->FindAsset(At("parts/box.obj"), true), nullptr);
    // The selection names the two moved items under their new paths, not the files inside the
    // folder.
    EXPECT_EQ(_browser->GetSelection(), (std::set<tarvo::Path>{At("sub/parts"), At("sub/a.txt")}));
    EXPECT_FALSE(_browser->MoveItemsInto({At("sub")}, At("sub/parts"))) << "a folder into its own subfolder";
}

// The destinations "alias" and "inside" do not lie below "src" as text. The links have to be
// resolved to see that they lead to the folder itself and to its subfolder.
TEST_F(AssetBrowserFilesTest, AFolderIsNeitherCopiedNorMovedIntoALinkToItself) {
    Make({"src/a.txt", "src/inner/"});
    fs::create_directory_symlink(_root / "src", _root / "alias");
    fs::create_directory_symlink(_root / "src/inner", _root / "inside");
    for (const char* into : {"alias", "inside"}) {
        EXPECT_FALSE(_browser->CopyItemsInto({At("src")}, At(into))) << into;
        EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "CopyItemsInto: '" + At(into).ToString() + "' is the folder '"))
            << into;
        EXPECT_FALSE(_browser->MoveItemsInto({At("src")}, At(into))) << into;
    }
    // A copy through "alias" would show up as src/src, one through "inside" as src/inner/src.
    EXPECT_FALSE(Has("src/src"));
    EXPECT_FALSE(Has("src/inner/src"));
    EXPECT_TRUE(Has("src/a.txt"));
}

// Following the link while copying would enter the same folder again and again. Copying it as a
// link ends the walk after one pass, in a plain copy as well as in a duplicate.
TEST_F(AssetBrowserFilesTest, AFolderHoldingALinkToItselfCopiesOnce) {
    Make({"loop/a.txt", "dest/"});
    fs::create_directory_symlink(_root / "loop", _root / "loop/self");
    EXPECT_TRUE(_browser->CopyItemsInto({At("loop")}, At("dest")));
    EXPECT_TRUE(Has("dest/loop/a.txt"));
    EXPECT_TRUE(fs::is_symlink(_root / "dest/loop/self"));
    _browser->RescanIfNeeded();
    _browser->BuildTiles();
    _browser->DuplicateItem(TileOf("loop"));
    EXPECT_TRUE(fs::is_symlink(_root / "loop_2/self"));
}

// A duplicate is made on disk at once and its name edit opens right after. What happens to the
// copy depends on how that edit ends: the same name keeps it, another name renames it, a cancel
// removes it.
TEST_F(AssetBrowserFilesTest, DuplicatesTakeFreeNamesAndAnAbandonedNameDeletesTheCopy) {
    Make({"Parts/x.txt", "wheel.tarvo.h5"});
    _browser->DuplicateItem(TileOf("Parts"));
    EXPECT_TRUE(Has("Parts_2/x.txt"));
    // The edit, its proposed text and the selection all refer to the copy, so typing a name does
    // not touch the original.
    EXPECT_EQ(_browser->GetRenameTarget(), At("Parts_2"));
    EXPECT_EQ(_browser->GetRenameText(), "Parts_2");
    EXPECT_EQ(_browser->GetSelection(), (std::set<tarvo::Path>{At("Parts_2")}));
    // Confirming the proposal keeps the copy and renames nothing.
    _browser->CommitRenameEdit("Parts_2");
    EXPECT_TRUE(_browser->GetRenameTarget().IsEmpty());
    EXPECT_TRUE(Has("Parts_2"));
    // "Parts_2" is still there, so the next free number is 3.
    _browser->DuplicateItem(TileOf("Parts"));
    EXPECT_TRUE(Has("Parts_3"));
    _browser->CommitRenameEdit("Spare");
    EXPECT_TRUE(Has("Spare/x.txt"));
    EXPECT_FALSE(Has("Parts_3"));
    // The number is appended to the full name and not counted up: a copy of "Parts_2" is
    // "Parts_2_2", not "Parts_3".
    _browser->DuplicateItem(TileOf("Parts_2"));
    EXPECT_TRUE(Has("Parts_2_2"));
    _browser->CancelRenameEdit();
    EXPECT_FALSE(Has("Parts_2_2")) << "abandoning the name deletes the copy";

    _browser->DuplicateItem(TileOf("wheel.tarvo.h5"));
    // The number goes before the whole ".tarvo.h5", and the edit offers just the stem, "wheel_2".
    EXPECT_TRUE(Has("wheel_2.tarvo.h5"));
    EXPECT_EQ(_browser->GetRenameText(), "wheel_2");
    _browser->CommitRenameEdit("axle");
    EXPECT_TRUE(Has("axle.tarvo.h5"));
    EXPECT_TRUE(Has("wheel.tarvo.h5"));
}

// First checks how the dialog splits and sorts the chosen items, then runs the planning function
// on fixed lists. The plan changes nothing on disk; it says which new names cannot be used and
// whether there is anything to apply.
TEST_F(AssetBrowserFilesTest, BatchRenamePlansFlagCollisionsAndEmptyNames) {
    Make({"a.obj", "b.obj", "c.obj", "Folder/", "wheel.tarvo.h5", "outside.obj"});
    _browser->OpenBatchRename({At("wheel.tarvo.h5"), At("Folder"), At("b.obj"), At("a.obj")});
    const std::vector<BatchRenameItem>& items = _browser->GetBatchRenameItems();
    ASSERT_EQ(items.size(), 4u);
    // Upper-case letters come before lower-case ones in byte order, which puts "Folder" ahead of
    // "a", "b" and "wheel".
    EXPECT_EQ(items[0].stem, "Folder") << "sorted by stem, byte-wise";
    EXPECT_EQ(items[0].extension, "");
    EXPECT_TRUE(items[0].isFolder);
    EXPECT_EQ(items[3].stem, "wheel");
    EXPECT_EQ(items[3].extension, ".tarvo.h5");

    const std::vector<BatchRenameItem> ab = {{At("a.obj"), "a", ".obj", false}, {At("b.obj"), "b", ".obj", false}};
    const std::vector<BatchRenameItem> ac = {{At("a.obj"), "a", ".obj", false}, {At("c.obj"), "c", ".obj", false}};
    // The first two options are the searched text and its replacement. With "a" replaced by "c",
    // a.obj becomes c.obj while c.obj stays, so both are flagged. With "outside" the rival is a
    // file on disk and not in the batch, so one flag is set. When nothing changes there is no
    // conflict, yet nothing to apply either.
    const struct {
        const char* what;
        std::vector<BatchRenameItem> items;
        BatchRenameOptions options;
        std::vector<bool> conflicts;
        bool canApply;
    } cases[] = {
        {"nothing changes", ab, {}, {false, false}, false},
        {"both get one name", ab, {"", "", 0, 1, "x", ""}, {true, true}, false},
        {"one takes the name of one that stays", ac, {"a", "c", 0, 0, "", ""}, {true, true}, false},
        {"an emptied name", ab, {"a", "", 0, 0, "", ""}, {true, false}, false},
        {"a name of a file outside the batch", ab, {"a", "outside", 0, 0, "", ""}, {true, false}, false},
        {"a change of case", ab, {"", "", 0, 0, "", "", 1}, {false, false}, true},
        {"a separator", ab, {"a", "../a", 0, 0, "", ""}, {true, false}, false},
    };
    for (const auto& c : cases) {
        const BatchRenamePlan plan = PlanBatchRename(c.items, c.options);
        // The flags run parallel to the items, so the position tells which item is in conflict.
        EXPECT_EQ(plan.conflicts, c.conflicts) << c.what;
        EXPECT_EQ(plan.CanApply(), c.canApply) << c.what;
    }
}

// Records every repointing the asset manager asks of it.
class RecordingReferencer : public UserAsset {
public:
    using UserAsset::UserAsset;
    // Notes the file names and then lets the base class do the real update, so the list of used
    // paths stays correct for the checks.
    bool RepointAssetReferences(const tarvo::Path& from, const tarvo::Path& to) override {
        moves.push_back(from.GetFilename() + ">" + to.GetFilename());
        return UserAsset::RepointAssetReferences(from, to);
    }
    // One "from>to" entry per call, in call order. That order is what shows the two phases.
    std::vector<std::string> moves;
};

// Every item first moves to a temporary name and from there to its final one. The recorder shows
// both steps for an exchange of two names; the rest covers a case change and a failure in the
// second phase.
TEST_F(AssetBrowserFilesTest, BatchRenamesGoThroughTemporaryNamesAndAFailureGoesBack) {
    Make({"a.obj", "b.obj", "Case.obj", "x.txt"});
    std::unique_ptr<Asset> owned =
        std::make_unique<RecordingReferencer>(At("user.tarvo_prefab"), _manager, std::vector{At("a.obj"), At("b.obj")});
    // The plain pointer is taken before the owning one is handed to RegisterAsset, which must
    // answer with the very same object.
    auto* user = static_cast<RecordingReferencer*>(owned.get());
    // Without this registration the manager would have no referencer to tell about the renames.
    _manager->RegisterReferencer(user);
    ASSERT_EQ(_manager->RegisterAsset(At("user.tarvo_prefab"), owned), user);

    const std::vector<BatchRenameItem> exchange = {{At("a.obj"), "a", ".obj", false},
                                                   {At("b.obj"), "b", ".obj", false}};
    // Neither file could take its new name directly, since the other still holds it.
    ASSERT_TRUE(_browser->ApplyBatchRenames(exchange, {"b", "a"}));
    EXPECT_EQ(user->moves, (std::vector<std::string>{"a.obj>__tarvo_batch_rename_tmp_0.obj",
                                                      "b.obj>__tarvo_batch_rename_tmp_1.obj",
                                                      "__tarvo_batch_rename_tmp_0.obj>b.obj",
                                                      "__tarvo_batch_rename_tmp_1.obj>a.obj"}));
    // The first path goes a, tmp_0, b and the second b, tmp_1, a. Repointing without temporary
    // names would turn {a, b} into {b, b} and then into {a, a}, losing one of the two references.
    EXPECT_EQ(user->uses, (std::vector<tarvo::Path>{At("b.obj"), At("a.obj")}));
    EXPECT_TRUE(Has("a.obj"));
    EXPECT_TRUE(Has("b.obj"));

    // A change of letter case is carried out through the temporary name.
    ASSERT_TRUE(_browser->ApplyBatchRenames({{At("Case.obj"), "Case", ".obj", false}}, {"case"}));
    bool lower = false;
    // Reads the real spelling from the directory; asking whether "case.obj" exists would also
    // succeed on a file system that ignores letter case.
    for (const auto& entry : fs::directory_iterator(_root)) {
        lower = lower || entry.path().filename() == "case.obj";
    }
    EXPECT_TRUE(lower);

    // A name taken after the preview: the item comes back under its old name, with the warning.
    Make({"y.txt"});
    // x.txt moves to its temporary name, finds "y.txt" taken in the second phase and moves back.
    // The call still returns false, and the warning is logged although nothing stayed at a
    // temporary name.
    EXPECT_FALSE(_browser->ApplyBatchRenames({{At("x.txt"), "x", ".txt", false}}, {"y"}));
    EXPECT_TRUE(Has("x.txt"));
    EXPECT_FALSE(Has("__tarvo_batch_rename_tmp_0.txt"));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning, "Batch rename: one or more rename operations failed; some files "
                                                   "may remain at temporary names. See preceding errors for details."));
}

// A new item lies on disk before it has a final name, and the first edit decides about it: a
// confirmed name keeps or renames it, a cancel deletes it. The steps share one folder, so the bots
// made early on take names and serve as sources later.
TEST_F(AssetBrowserFilesTest, NewItemsGetFreeNamesAndTheirFirstNameEditDecidesTheirFate) {
    // These two files hold plain text and are there just to occupy the names, which makes "Bot_3"
    // the first free one.
    Make({"Bot.ordwin_bot", "Bot_2.ordwin_bot"});
    // New items go into the open folder.
    _browser->NavigateTo(At(""));
    _browser->CreateBot();
    EXPECT_TRUE(Has("Bot_3.ordwin_bot"));
    EXPECT_EQ(_browser->GetRenameTarget(), At("Bot_3.ordwin_bot"));
    _browser->CommitRenameEdit("Bot_3");
    auto* bot = dynamic_cast<BotAsset*>(_manager->FindAsset(At("Bot_3.ordwin_bot"), true));
    ASSERT_NE(bot, nullptr) << "confirming the default name loads the new bot";
    // The default bot has a base link, one child attached to it, a joint to the world and one
    // revolute joint between the links.
    ASSERT_EQ(bot->GetBotPrefab().links.size(), 2u);
    EXPECT_EQ(bot->GetBotPrefab().links[1].name, "link_1");
    EXPECT_EQ(bot->GetBotPrefab().links[1].parentLink, 0);
    ASSERT_EQ(bot->GetBotPrefab().joints.size(), 2u);
    EXPECT_EQ(bot->GetBotPrefab().joints[0].name, "world_joint");
    EXPECT_EQ(bot->GetBotPrefab().joints[1].type, tarvo::ArticulatedJointType::Revolute);

    _browser->CreateNewFolder();
    EXPECT_TRUE(Has("New Folder"));
    // This is still the first edit of the new folder, so abandoning it takes the folder away too.
    _browser->CancelRenameEdit();
    EXPECT_FALSE(Has("New Folder"));
    _browser->CreateNewFolder();
    _browser->CommitRenameEdit("props");
    EXPECT_TRUE(Has("props"));
    EXPECT_FALSE(Has("New Folder"));
    // Abandoning a later rename leaves the folder alone.
    _browser->RequestRescan();
    // Starts an ordinary rename of an existing folder. The callback given here ends the edit and
    // deletes nothing.
    _browser->StartRenameEdit(At("props"), "props", nullptr, [this] { _browser->EndRenameEdit(); });
    _browser->CancelRenameEdit();
    EXPECT_TRUE(Has("props"));

    _browser->CreatePrefab();
    _browser->CommitRenameEdit("walls");
    EXPECT_TRUE(Has("walls.tarvo_prefab"));
    EXPECT_FALSE(Has("Prefab.tarvo_prefab"));
    auto* walls = dynamic_cast<TarvoPrefabAsset*>(_manager->LoadAsset(At("walls.tarvo_prefab")));
    ASSERT_NE(walls, nullptr);
    EXPECT_TRUE(walls->GetScenePrefab().actors.rigid.empty());
    EXPECT_TRUE(walls->GetScenePrefab().actors.articulated.empty());

    _browser->CreateModBotAsset(At(""), At("Bot_3.ordwin_bot"));
    EXPECT_EQ(_browser->GetRenameTarget(), At("Mod Bot.ordwin_bot"));
    _browser->CommitRenameEdit("arm_v2");
    EXPECT_FALSE(Has("Mod Bot.ordwin_bot"));
    EXPECT_NE(Read("arm_v2.ordwin_bot").find("\"arm_v2\""), std::string::npos) << "the saved name follows";
    auto* modBot = dynamic_cast<BotAsset*>(_manager->FindAsset(At("arm_v2.ordwin_bot"), true));
    ASSERT_NE(modBot, nullptr);
    EXPECT_EQ(modBot->GetBotFileType(), 1);
    // Mod bots and archives are bots too: the tile menu offers a mod bot of each.
    tarvo::Error archived;
    // Packs the bot created above, which therefore has to be on disk still.
    robotics::ArchiveBot(_root / "Bot_3.ordwin_bot", _root / "Bot_3.ordwin_bot_archive", archived);
    ASSERT_TRUE(archived.IsOK()) << archived.GetMessage();
    ASSERT_NE(_manager->LoadAsset(At("Bot_3.ordwin_bot_archive")), nullptr);
    for (const char* file : {"arm_v2.ordwin_bot", "Bot_3.ordwin_bot_archive"}) {
        _browser->SetSelection({At(file)});
        EXPECT_EQ(_browser->ComputeSelectionFacts().bots, 1) << file;
    }

    // A new mod bot given a taken name stays as it is, and the other file keeps its name field:
    // "other" was written as Bot_4 and is loaded as "other" in memory only.
    _browser->CreateBot();
    _browser->CommitRenameEdit("other");
    // Kept as the text to compare with; the check for "Bot_4" makes sure that it is not empty, as
    // an unreadable file would be.
    const std::string other = Read("other.ordwin_bot");
    ASSERT_NE(other.find("\"Bot_4\""), std::string::npos);
    for (const char* refused : {"other", "../other"}) {
        // An empty path creates the mod bot without a base bot.
        _browser->CreateModBotAsset(At(""), tarvo::Path());
        _browser->CommitRenameEdit(refused);
        EXPECT_TRUE(Has("Mod Bot.ordwin_bot")) << refused;
        EXPECT_EQ(Read("other.ordwin_bot"), other) << refused;
        // Frees the default name again, so the second round also starts from "Mod Bot" and not
        // from a numbered one.
        fs::remove(_root / "Mod Bot.ordwin_bot");
    }
    EXPECT_FALSE(fs::exists(_workspace / "other.ordwin_bot"));

    // Names that are not plain create nothing.
    EXPECT_FALSE(_browser->CreateFolder(At(""), "../up"));
    EXPECT_FALSE(_browser->CreateFolder(At(""), ""));
    EXPECT_FALSE(_browser->CreateFolder(At(""), "props"));
    EXPECT_FALSE(fs::exists(_workspace / "up"));

    _browser->CreateRootMarker();
    EXPECT_TRUE(Has(".ordwin_root"));
}

// A loaded asset of no known kind.
class OddAsset : public Asset {
public:
    // Passing the Unknown kind gives an asset that is loaded but has no kind to match, which one
    // of the rows for the replace entry needs.
    OddAsset(const tarvo::Path& path, AssetManager* manager) : Asset("odd", path, AssetKind::Unknown, manager) {}
};

// The menu decides what it offers from one summary of the selection. The asset states are set up
// step by step, because some counts need b.obj not yet loaded and the last table needs it loaded.
TEST_F(AssetBrowserFilesTest, TheMenusFactsFollowTheSelection) {
    Make({"folder/inner.obj", "a.obj", "b.obj", "c.txt", "d.stl"});
    Asset* a = _manager->LoadAsset(At("a.obj"));
    ASSERT_NE(a, nullptr);
    // Two assets that use each other.
    RegisterUserAsset(*_manager, At("p.tarvo_prefab"), {At("q.tarvo_prefab")}, true);
    RegisterUserAsset(*_manager, At("q.tarvo_prefab"), {At("p.tarvo_prefab")}, true);
    // The used file lies inside "folder", so selecting the folder alone must already count as
    // blocked.
    RegisterUserAsset(*_manager, At("r.tarvo_prefab"), {At("folder/inner.obj")}, true);
    // Replaces the selection and computes the summary anew, so one call leaves nothing behind for
    // the next.
    const auto facts = [&](std::vector<std::string> paths) {
        std::set<tarvo::Path> selection;
        for (const std::string& path : paths) {
            selection.insert(At(path));
        }
        _browser->SetSelection(selection);
        return _browser->ComputeSelectionFacts();
    };
    SelectionFacts one = facts({"folder"});
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(one.folders, 1);
    EXPECT_TRUE(one.blocked) << "r uses a file below the folder";
    SelectionFacts mutual = facts({"p.tarvo_prefab", "q.tarvo_prefab"});
    // Both users are in the selection themselves; nothing outside it would lose a file.
    EXPECT_FALSE(mutual.blocked);
    EXPECT_TRUE(mutual.counted);
    EXPECT_EQ(mutual.loaded, 2);
    EXPECT_TRUE(mutual.sameKind);
    EXPECT_EQ(mutual.commonKind, AssetKind::TarvoPrefab);
    SelectionFacts mixed = facts({"a.obj", "p.tarvo_prefab", "b.obj", "c.txt", "d.stl"});
    // Two are loaded, a.obj and p, and their kinds differ, so there is no common kind. b.obj and
    // d.stl could still be loaded, and c.txt counts for neither. q uses p and is not selected,
    // hence the block.
    EXPECT_EQ(mixed.loaded, 2);
    EXPECT_FALSE(mixed.sameKind);
    EXPECT_EQ(mixed.commonKind, AssetKind::Unknown);
    EXPECT_EQ(mixed.loadable, 2) << "b.obj and d.stl";
    EXPECT_FALSE(mixed.saveable);
    EXPECT_TRUE(mixed.blocked) << "q uses p";

    // "Replace With..." wants loaded files of one known kind.
    ASSERT_NE(_manager->LoadAsset(At("b.obj")), nullptr);
    std::unique_ptr<Asset> odd = std::make_unique<OddAsset>(At("odd.bin"), _manager);
    ASSERT_NE(_manager->RegisterAsset(At("odd.bin"), odd), nullptr);
    // A single row is offered: two loaded files of one kind. The others each miss one condition: a
    // file not loaded, two kinds, an unknown kind, a folder in the selection, and an empty
    // selection.
    const struct {
        std::vector<std::string> selection;
        bool offered;
    } replace[] = {
        {{"a.obj", "b.obj"}, true},
        {{"a.obj", "d.stl"}, false},
        {{"a.obj", "p.tarvo_prefab"}, false},
        {{"odd.bin"}, false},
        {{"folder", "a.obj"}, false},
        {{}, false},
    };
    for (const auto& c : replace) {
        EXPECT_EQ(facts(c.selection).OffersReplaceWith(), c.offered) << ::testing::PrintToString(c.selection);
    }
}

} // namespace
} // namespace ordwin::studio::testing
