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

} // namespace
} // namespace ordwin::studio::testing
