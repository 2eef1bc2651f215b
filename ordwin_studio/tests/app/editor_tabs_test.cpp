// Editor tabs and the unsaved-work guard, driven through the studio's operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_test_util.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

class EditorTabsTest : public StartedStudioTest {
protected:
    UserAsset* AddUser(const std::string& name) { return RegisterUserAsset(*_manager, Workspace(name)); }
    // Opens an editor for each asset, in order.
    std::vector<RecordingAssetEditor*> OpenAll(const std::vector<UserAsset*>& assets) {
        std::vector<RecordingAssetEditor*> editors;
        for (UserAsset* asset : assets) {
            _studio->OpenAssetInEditor(asset);
            editors.push_back(static_cast<RecordingAssetEditor*>(_studio->GetEditors().back().get()));
        }
        return editors;
    }
    std::vector<std::string> TabNames() const {
        std::vector<std::string> names;
        for (const auto& editor : _studio->GetEditors()) {
            names.push_back(editor->GetTabDisplayName());
        }
        return names;
    }
    std::string ActiveName() const {
        const AssetEditor* active = _studio->GetActiveEditor();
        return active != nullptr ? active->GetTabDisplayName() : "";
    }
};

TEST_F(EditorTabsTest, OpeningAnAssetTwiceBringsItsTabForward) {
    UserAsset* cell = AddUser("cell.tarvo_prefab");
    UserAsset* room = AddUser("room.tarvo_prefab");
    _studio->OpenAssetInEditor(cell);
    ASSERT_EQ(_studio->GetEditors().size(), 1u);
    auto* editor = static_cast<RecordingAssetEditor*>(_studio->GetEditors()[0].get());
    EXPECT_EQ(editor->initialized, 1);
    EXPECT_EQ(editor->activated, 1);
    EXPECT_TRUE(editor->IsTabSelectionRequested());
    // Open, the editor counts as the asset's referencer; its default window became visible.
    EXPECT_EQ(cell->GetReferenceCount(), 1);
    EXPECT_TRUE(_studio->GetWindowOpenFlag("Recorded Details"));
    EXPECT_EQ(editor->GetTabColor(), cell->GetKindColor());
    EXPECT_EQ(editor->GetReferencerName(), "cell");

    // The active editor's asset again: no new tab, the editor is stopped, refreshed and told.
    editor->TakeTabSelectionRequest();
    _studio->OpenAssetInEditor(cell);
    EXPECT_EQ(_studio->GetEditors().size(), 1u);
    EXPECT_EQ(editor->reopened, 1);
    EXPECT_EQ(editor->deactivated, 1);
    EXPECT_EQ(editor->activated, 2);
    EXPECT_TRUE(editor->IsTabSelectionRequested());

    // A file already edited in a tab is focused without loading anything.
    _studio->OpenAssetInEditor(room);
    ASSERT_EQ(_studio->GetActiveEditorIndex(), 1);
    EXPECT_TRUE(_studio->OpenFile(Workspace("CELL.tarvo_prefab")));
    EXPECT_EQ(_studio->GetActiveEditorIndex(), 0);
    EXPECT_EQ(_studio->FindEditorIndex(room), 1);
    EXPECT_EQ(_studio->FindEditorIndex(nullptr), -1);

    _studio->OpenAssetInEditor(nullptr);
    EXPECT_TRUE(ConsoleHas(*_studio, LogChannel::Error, "Cannot open Asset for editing because it was null."));
    // A render model opens in a model editor tab of its own.
    WriteObjCube(_workspace / "box.obj");
    EXPECT_TRUE(_studio->OpenFile(Workspace("box.obj")));
    EXPECT_FALSE(ConsoleHas(*_studio, LogChannel::Error, "provides no AssetEditor class."));
    ASSERT_EQ(_studio->GetEditors().size(), 3u);
    EXPECT_EQ(_studio->GetEditors().back()->GetTabDisplayName(), "box");
    EXPECT_FALSE(_studio->OpenFile(Workspace("missing.obj")));
    EXPECT_TRUE(ConsoleHas(*_studio, LogChannel::Error, "File not found: " + Workspace("missing.obj").ToString()));
}

TEST_F(EditorTabsTest, ClosingKeepsTheActiveTabsNumberClampedToTheLast) {
    const struct {
        const char* name;
        int active;
        std::function<void(OrdwinStudio&)> close;
        std::vector<std::string> tabs;
        const char* activeAfter;
    } cases[] = {
        {"closing left of the active tab", 1, [](OrdwinStudio& s) { s.CloseEditor(0); }, {"b", "c"}, "c"},
        {"closing the active last tab", 2, [](OrdwinStudio& s) { s.CloseEditor(2); }, {"a", "b"}, "b"},
        {"closing right of the active tab", 0, [](OrdwinStudio& s) { s.CloseEditor(2); }, {"a", "b"}, "a"},
        {"an index out of range", 1, [](OrdwinStudio& s) { s.CloseEditor(3); }, {"a", "b", "c"}, "b"},
        {"Close from the tab menu", 1,
         [](OrdwinStudio& s) { s.ApplyTabMenuChoice(OrdwinStudio::TabMenuChoice::Close, 1); }, {"a", "c"}, "c"},
        {"Close Others on b", 2,
         [](OrdwinStudio& s) { s.ApplyTabMenuChoice(OrdwinStudio::TabMenuChoice::CloseOthers, 1); }, {"b"}, "b"},
        {"Close Others on a", 1,
         [](OrdwinStudio& s) { s.ApplyTabMenuChoice(OrdwinStudio::TabMenuChoice::CloseOthers, 0); }, {"a"}, "a"},
        {"Close All", 1, [](OrdwinStudio& s) { s.ApplyTabMenuChoice(OrdwinStudio::TabMenuChoice::CloseAll, 1); },
         {}, ""},
    };
    UserAsset* a = AddUser("a.tarvo_prefab");
    UserAsset* b = AddUser("b.tarvo_prefab");
    UserAsset* c = AddUser("c.tarvo_prefab");
    for (const auto& test : cases) {
        const std::vector<RecordingAssetEditor*> editors = OpenAll({a, b, c});
        _studio->SelectEditor(test.active);
        test.close(*_studio);
        EXPECT_EQ(TabNames(), test.tabs) << test.name;
        EXPECT_EQ(ActiveName(), test.activeAfter) << test.name;
        // Closed editors left the reference table.
        for (UserAsset* asset : {a, b, c}) {
            const bool open = _studio->FindEditorIndex(asset) >= 0;
            EXPECT_EQ(asset->GetReferenceCount(), open ? 1 : 0) << test.name;
        }
        while (!_studio->GetEditors().empty()) {
            _studio->CloseEditor(0);
        }
        EXPECT_EQ(_studio->GetActiveEditorIndex(), -1);
    }
}

class EditorFocusTest : public AssetStudioTest {};

// In frames: the tool windows are brought forward at the end of each frame that asked for it.
TEST_F(EditorFocusTest, FocusStopsThePreviousEditorAndRefocusesOnlyForAnotherKind) {
    TestStudio studio;
    studio.framesToRun = 4;
    std::vector<RecordingAssetEditor*> editors;
    OtherAssetEditor* other = nullptr;
    bool sameKindRefocused = true;
    bool otherKindRefocused = false;
    std::vector<int> counts;
    int contentsShown = 0;
    int shutdowns = 0;
    studio.onFrame = [&](TestStudio& s) {
        AssetManager* manager = s.GetAssetManager();
        if (s.frames == 1) {
            // An existing visibility entry keeps its value.
            s.GetWindowOpenFlag("Recorded Details") = false;
            for (const char* name : {"a.tarvo_prefab", "b.tarvo_prefab"}) {
                s.OpenAssetInEditor(RegisterUserAsset(*manager, Workspace(name)));
                editors.push_back(static_cast<RecordingAssetEditor*>(s.GetEditors().back().get()));
            }
            s.AddEditor(std::make_unique<OtherAssetEditor>(&s, RegisterUserAsset(*manager, Workspace("c.tarvo_prefab"))));
            other = static_cast<OtherAssetEditor*>(s.GetEditors().back().get());
            EXPECT_TRUE(s.IsToolWindowRefocusPending());
            EXPECT_FALSE(s.GetWindowOpenFlag("Recorded Details"));
        }
        if (s.frames == 2) {
            // From c to b: another kind.
            EXPECT_FALSE(s.IsToolWindowRefocusPending());
            s.SelectEditor(1);
            otherKindRefocused = s.IsToolWindowRefocusPending();
        }
        if (s.frames == 3) {
            // From b to a: the same kind.
            EXPECT_FALSE(s.IsToolWindowRefocusPending());
            s.SelectEditor(0);
            sameKindRefocused = s.IsToolWindowRefocusPending();
            counts = {editors[0]->activated, editors[0]->deactivated, editors[1]->activated,
                      editors[1]->deactivated, other->activated, other->deactivated};
            contentsShown = other->contentsShown;
            for (RecordingAssetEditor* editor : {editors[0], editors[1], static_cast<RecordingAssetEditor*>(other)}) {
                editor->shutdownCounter = &shutdowns;
            }
        }
    };
    studio.Run();
    EXPECT_FALSE(sameKindRefocused);
    EXPECT_TRUE(otherKindRefocused);
    ASSERT_EQ(editors.size(), 2u);
    // a, b and c each became active on opening, then b and a again: each switch stopped the
    // editor before it (activated, deactivated for a, b, c).
    EXPECT_EQ(counts, (std::vector<int>{2, 1, 2, 2, 1, 1}));
    // c drew its contents while it was active; the studio's shut-down closed every editor.
    EXPECT_GT(contentsShown, 0);
    EXPECT_EQ(shutdowns, 3);
}

TEST_F(EditorTabsTest, TheGuardLetsCleanWorkThroughAndHoldsTheLatestRequest) {
    UserAsset* clean = AddUser("clean.tarvo_prefab");
    int ran = 0;
    EXPECT_TRUE(_studio->GuardUnsavedAssets("first", [&] { ++ran; }));
    EXPECT_FALSE(_studio->IsUnsavedAssetsModalPending());
    EXPECT_TRUE(_studio->RequestAppClose());
    EXPECT_EQ(ran, 0);

    UserAsset* dirty = AddUser("dirty.tarvo_prefab");
    UserAsset* also = AddUser("also.tarvo_prefab");
    dirty->SetDirty(true);
    also->SetDirty(true);
    EXPECT_FALSE(_studio->GuardUnsavedAssets("first", [&] { ++ran; }));
    EXPECT_TRUE(_studio->IsUnsavedAssetsModalPending());
    // In the manager's key order, every row ticked.
    EXPECT_EQ(_studio->GetUnsavedAssetEntries(),
              (std::vector<std::pair<Asset*, bool>>{{also, true}, {dirty, true}}));
    // The window's close asks instead of closing.
    EXPECT_FALSE(_studio->GetWindow()->onClose());
    EXPECT_EQ(ran, 0);
    // Saved and clean again: nothing to ask.
    dirty->SetDirty(false);
    also->SetDirty(false);
    EXPECT_TRUE(_studio->RequestAppClose());
    (void)clean;
}

} // namespace
} // namespace ordwin::studio::testing
