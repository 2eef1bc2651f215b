// The "Save Assets" modal of the unsaved-work guard, answered with real pointer clicks.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_util.h"
#include "pointer_clicks.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Clicks a button of the modal's last row from outside, as the pointer of another program would,
// and clicks again a while later when the frame loop never saw the first click.
class ModalClicker {
public:
    // button: 0 "Save Selected", 1 "Don't Save", 2 "Cancel" (each 140 wide on one row).
    void Click(TestStudio& studio, int button) {
        ImGuiWindow* modal = ImGui::FindWindowByName("Save Assets");
        ASSERT_NE(modal, nullptr);
        const ImGuiStyle& style = ImGui::GetStyle();
        const ImRect place = modal->Rect();
        const float x = place.Min.x + style.WindowPadding.x + 70.0f + button * (140.0f + style.ItemSpacing.x);
        const float y = place.Max.y - style.WindowPadding.y - ImGui::GetFrameHeight() * 0.5f;
        _pointer.Click(studio, ImVec2(x, y));
    }
    void Join() { _pointer.Join(); }
    int Failed() const { return _pointer.Failed(); }

private:
    PointerClicker _pointer;
};

bool ModalShown() {
    ImGuiWindow* modal = ImGui::FindWindowByName("Save Assets");
    return modal != nullptr && modal->Active && !modal->Hidden;
}

// What a test reads of an asset after the loop: the studio's shut-down destroys the asset itself.
struct Seen {
    int saves = 0;
    bool dirty = false;
    void Update(const UserAsset* asset) {
        if (asset != nullptr) {
            saves = asset->saves;
            dirty = asset->IsDirty();
        }
    }
};

class UnsavedGuardTest : public AssetStudioTest {
protected:
    UserAsset* AddDirty(TestStudio& studio, const std::string& name) {
        UserAsset* asset = RegisterUserAsset(*studio.GetAssetManager(), Workspace(name));
        asset->SetDirty(true);
        return asset;
    }
    // Ends a loop that never reached its end by itself, as a failure.
    static bool GaveUp(TestStudio& studio, int frames, const char* what) {
        if (studio.frames <= frames) {
            return false;
        }
        ADD_FAILURE() << what;
        studio.RequestStop();
        return true;
    }
};

TEST_F(UnsavedGuardTest, ClosingTheWindowWithUnsavedWorkAsksAndDontSaveEndsTheLoop) {
    TestStudio studio;
    studio.framesToRun = 100000; // ended by the modal's answer
    ModalClicker clicker;
    UserAsset* asset = nullptr;
    bool closeRefused = false;
    int shownFrames = 0;
    int lastClick = 0;
    std::vector<std::pair<Asset*, bool>> rows;
    Seen seen;
    studio.onFrame = [&](TestStudio& s) {
        seen.Update(asset);
        if (s.frames == 2) {
            asset = AddDirty(s, "cell.tarvo_prefab");
            s.OpenAssetInEditor(asset);
            // The window manager asks to close the window.
            closeRefused = !s.GetWindow()->onClose();
            rows = s.GetUnsavedAssetEntries();
            return;
        }
        if (GaveUp(s, 3000, "the modal's Don't Save never ended the loop")) {
            return;
        }
        if (!ModalShown()) {
            return;
        }
        ++shownFrames;
        if (shownFrames == 5 || (shownFrames - lastClick == 120 && shownFrames < 500)) {
            clicker.Click(s, 1);
            lastClick = shownFrames;
        }
    };
    studio.Run();
    clicker.Join();
    EXPECT_EQ(clicker.Failed(), 0);
    EXPECT_TRUE(closeRefused);
    EXPECT_EQ(rows, (std::vector<std::pair<Asset*, bool>>{{asset, true}}));
    EXPECT_GT(shownFrames, 0);
    EXPECT_LT(studio.frames, 3000);
    // Not saved: the choice was not to.
    EXPECT_EQ(seen.saves, 0);
    EXPECT_TRUE(seen.dirty);
}

TEST_F(UnsavedGuardTest, AFailedSaveKeepsTheModalAndTheNextTrySavesOnlyWhatIsStillTicked) {
    TestStudio studio;
    studio.framesToRun = 100000;
    ModalClicker clicker;
    UserAsset* failing = nullptr;
    UserAsset* saving = nullptr;
    int continued = 0;
    int shownFrames = 0;
    int clicks = 0;
    int clickFrame = 0;
    bool stayedOpen = false;
    bool warned = false;
    Seen seenFailing;
    Seen seenSaving;
    studio.onFrame = [&](TestStudio& s) {
        seenFailing.Update(failing);
        seenSaving.Update(saving);
        if (s.frames == 2) {
            failing = AddDirty(s, "failing.tarvo_prefab");
            saving = AddDirty(s, "saving.tarvo_prefab");
            failing->saveSucceeds = false;
            // Open on the saving asset: it is saved through its editor.
            s.OpenAssetInEditor(saving);
            EXPECT_FALSE(s.GuardUnsavedAssets("Would you like to save your unsaved work before closing?", [&] {
                ++continued;
                s.RequestStop();
            }));
            return;
        }
        if (GaveUp(s, 4000, "the second Save Selected never ended the loop")) {
            return;
        }
        if (!ModalShown()) {
            return;
        }
        ++shownFrames;
        if (clicks == 1 && failing->saves == 1 && shownFrames - clickFrame > 10) {
            // The first try failed and the modal is still there: the cause is fixed, try again.
            stayedOpen = true;
            warned = ConsoleHas(s, LogChannel::Warning, "Failed to save asset 'failing'.");
            failing->saveSucceeds = true;
        }
        const bool firstPending = clicks == 0 || (failing->saves == 0 && shownFrames - clickFrame == 120);
        const bool secondPending = stayedOpen && (clicks == 1 || (failing->saves == 1 && shownFrames - clickFrame == 120));
        if ((shownFrames >= 5 && firstPending) || secondPending) {
            clicker.Click(s, 0);
            clicks = stayedOpen ? 2 : 1;
            clickFrame = shownFrames;
        }
    };
    studio.Run();
    clicker.Join();
    EXPECT_EQ(clicker.Failed(), 0);
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(warned);
    EXPECT_EQ(continued, 1);
    EXPECT_EQ(seenFailing.saves, 2);
    EXPECT_FALSE(seenFailing.dirty);
    // Saved once, through its editor (its dirty flag cleared), and not again on the second try.
    EXPECT_EQ(seenSaving.saves, 1);
    EXPECT_FALSE(seenSaving.dirty);
}

TEST_F(UnsavedGuardTest, CancelDropsTheRequestAndKeepsEverything) {
    TestStudio studio;
    studio.framesToRun = 100000;
    ModalClicker clicker;
    UserAsset* asset = nullptr;
    bool ran = false;
    int shownFrames = 0;
    int closedFrames = 0;
    Seen seen;
    studio.onFrame = [&](TestStudio& s) {
        seen.Update(asset);
        if (s.frames == 2) {
            asset = AddDirty(s, "kept.tarvo_prefab");
            s.OpenAssetInEditor(asset);
            EXPECT_FALSE(s.GuardUnsavedAssets("Would you like to save your unsaved work before resetting?",
                                              [&] { ran = true; }));
            return;
        }
        if (GaveUp(s, 3000, "Cancel never closed the modal")) {
            return;
        }
        if (ModalShown()) {
            ++shownFrames;
            if (shownFrames == 5 || shownFrames % 120 == 0) {
                clicker.Click(s, 2);
            }
        } else if (shownFrames > 0 && ++closedFrames == 3) {
            EXPECT_FALSE(s.IsUnsavedAssetsModalPending());
            EXPECT_TRUE(s.GetUnsavedAssetEntries().empty());
            EXPECT_EQ(s.GetEditors().size(), 1u);
            EXPECT_NE(s.GetAssetManager()->FindAsset(asset->GetPath(), true), nullptr);
            s.RequestStop();
        }
    };
    studio.Run();
    clicker.Join();
    EXPECT_EQ(clicker.Failed(), 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(closedFrames, 3);
    EXPECT_TRUE(seen.dirty);
    EXPECT_EQ(seen.saves, 0);
}

// A document under the system's temporary folder is read-only: its tab says so, Save and Save All
// write nothing and say why in the "Read-Only" dialog, and the guard lists it apart from what it
// can save.
TEST_F(UnsavedGuardTest, AReadOnlyDocumentSaysSoAndTheGuardListsItApart) {
    TestStudio studio;
    studio.framesToRun = 100000;
    UserAsset* locked = nullptr;
    UserAsset* writable = nullptr;
    std::string tab;
    std::string notice;
    std::string afterSaveAll;
    std::string modal;
    bool warned = false;
    bool guarded = false;
    std::vector<std::pair<Asset*, bool>> rows;
    std::vector<Asset*> apart;
    Seen seenLocked;
    Seen seenWritable;
    int stage = 0;
    int stageFrame = 0;
    const auto next = [&](TestStudio& s) {
        ++stage;
        stageFrame = s.frames;
    };
    studio.onFrame = [&](TestStudio& s) {
        seenLocked.Update(locked);
        seenWritable.Update(writable);
        if (GaveUp(s, 400, "the read-only steps never ended")) {
            return;
        }
        // A few frames between the steps: a popup opens the frame after it is asked for.
        if (s.frames - stageFrame < 4) {
            return;
        }
        switch (stage) {
        case 0:
            locked = RegisterUserAsset(*s.GetAssetManager(), tarvo::Path(_temporary / "cell.tarvo_prefab"));
            writable = AddDirty(s, "desk.tarvo_prefab");
            locked->SetDirty(true);
            s.OpenAssetInEditor(writable);
            s.OpenAssetInEditor(locked);
            next(s);
            break;
        case 1:
            tab = DrawnText("Editor");
            s.SaveActiveEditor();
            next(s);
            break;
        case 2:
            notice = DrawnText("Read-Only");
            warned = ConsoleHas(s, LogChannel::Warning, "Save: 'cell' is read-only");
            // As its OK button does.
            ImGui::ClosePopupToLevel(0, false);
            s.SaveAllEditors();
            afterSaveAll = s.GetReadOnlyNotice();
            next(s);
            break;
        case 3:
            ImGui::ClosePopupToLevel(0, false);
            guarded = !s.GuardUnsavedAssets("Would you like to save your unsaved work before closing?",
                                            [&s] { s.RequestStop(); });
            rows = s.GetUnsavedAssetEntries();
            apart = s.GetUnsavedReadOnlyAssets();
            next(s);
            break;
        default:
            modal = DrawnText("Save Assets");
            s.RequestStop();
            break;
        }
    };
    studio.Run();
    EXPECT_NE(tab.find(WithoutSpaces("cell (read-only)")), std::string::npos) << tab;
    EXPECT_EQ(tab.find(WithoutSpaces("desk (read-only)")), std::string::npos) << tab;
    EXPECT_NE(notice.find(WithoutSpaces("'cell' is read-only (it lies in the system's temporary folder): nothing was written.")),
              std::string::npos)
        << notice;
    EXPECT_TRUE(warned);
    // Save All saved the writable one and names only the read-only one.
    EXPECT_EQ(seenWritable.saves, 1);
    EXPECT_FALSE(seenWritable.dirty);
    EXPECT_NE(afterSaveAll.find("'cell' is read-only"), std::string::npos) << afterSaveAll;
    EXPECT_EQ(afterSaveAll.find("desk"), std::string::npos) << afterSaveAll;
    EXPECT_EQ(seenLocked.saves, 0) << "a read-only asset was asked to save";
    EXPECT_TRUE(seenLocked.dirty);
    // The guard still asks, with nothing to tick and the read-only document listed apart.
    EXPECT_TRUE(guarded);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(apart, std::vector<Asset*>{locked});
    EXPECT_NE(modal.find(WithoutSpaces("Read-only, cannot be saved")), std::string::npos) << modal;
    EXPECT_NE(modal.find(WithoutSpaces("it lies in the system's temporary folder")), std::string::npos) << modal;
}

} // namespace
} // namespace ordwin::studio::testing
