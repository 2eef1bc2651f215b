#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "editors/tarvo_prefab_editor.h"
#include "imguios/imgui_compat.h"
#include "pointer_clicks.h"
#include "studio_fixture.h"

namespace ordwin::studio::testing {
namespace {

// An editor over one text, with its undo history and a count of saves.
class TextEditor : public AssetEditor {
public:
    explicit TextEditor(std::string name) : AssetEditor(nullptr, nullptr), name(std::move(name)) {
        _undoHistory.Initialize([this] { return text; }, [this](const std::string& state, int) { text = state; },
                                100);
    }
    const std::string& GetTabDisplayName() const override { return name; }
    void ShowTabContents() override {}
    bool SupportsUndo() const override { return supportsUndo; }
    bool IsDirty() const override { return dirty; }
    bool SaveAsset() override {
        ++saves;
        dirty = false;
        _undoHistory.MarkSaved();
        return true;
    }
    std::vector<EditorWindowInfo> GetDefaultWindows() const override {
        return {{"Text Outline", true, 1, false}, {"Text Stats", false, 2, false}, {"Text Debug", false, 1, true}};
    }
    void Edit(const std::string& value) {
        text = value;
        dirty = true;
        _undoHistory.MarkChanged();
    }

    std::string name;
    std::string text = "a";
    bool dirty = false;
    int saves = 0;
    // False as while a prefab runs live.
    bool supportsUndo = true;
};

// One chord pressed per step: the keys set in a frame are seen by the next one.
struct Step {
    int key;
    bool ctrl;
    bool shift;
};

TEST_F(StudioTest, EditorChordsSaveCloseSwitchTabsAndUndo) {
    TestStudio studio;
    std::vector<TextEditor*> editors;
    for (const char* name : {"first", "second", "third"}) {
        auto editor = std::make_unique<TextEditor>(name);
        editors.push_back(editor.get());
        studio.AddEditor(std::move(editor));
    }
    ASSERT_EQ(studio.GetActiveEditorIndex(), 2);
    editors[0]->dirty = true;

    using namespace ImGuios;
    const std::vector<Step> steps = {
        {KeyS, true, false},   // Ctrl+S saves the clean active editor too
        {KeyS, true, true},    // Ctrl+Shift+S saves only the dirty ones
        {KeyPageUp, false, false},  // already the last tab: stays
        {KeyPageDown, false, false},
        {KeyPageDown, false, false},
        {KeyPageDown, false, false}, // already the first: stays
        {KeyZ, true, false},   // undo on "first" after an edit below
        {KeyZ, true, true},    // Ctrl+Shift+Z redoes
        {KeyY, true, false},   // nothing left to redo
        {KeyW, true, false},   // closes "first"
    };
    std::vector<int> active;
    std::vector<std::string> texts;
    std::vector<int> saves;
    std::vector<std::string> remaining;
    constexpr int kFirstChordFrame = 6;
    studio.framesToRun = kFirstChordFrame + static_cast<int>(steps.size()) * 2 + 4;
    studio.onFrame = [&](TestStudio& s) {
        ImGuiIO& io = ImGui::GetIO();
        for (const Step& step : steps) {
            io.KeysDown[step.key] = false;
        }
        io.KeyCtrl = false;
        io.KeyShift = false;
        io.KeyMods = 0;
        active.push_back(s.GetActiveEditorIndex());
        // "first" is destroyed once Ctrl+W closed it, and every editor at shut-down.
        texts.push_back(s.GetEditors().size() == 3 ? editors[0]->text : "");
        if (s.GetEditors().size() == 3) {
            saves = {editors[0]->saves, editors[1]->saves, editors[2]->saves};
        }
        remaining.clear();
        for (const auto& editor : s.GetEditors()) {
            remaining.push_back(static_cast<TextEditor*>(editor.get())->name);
        }
        // The window's first frames bring focus changes, which release every key: the chords
        // start after them.
        const int frame = s.frames - kFirstChordFrame;
        if (frame == 11) {
            // On "first" now: one settled edit to undo.
            editors[0]->Edit("b");
        }
        // Every other frame a chord, so that each is a fresh press.
        const int step = frame / 2;
        if (frame >= 0 && frame % 2 == 0 && step < static_cast<int>(steps.size())) {
            io.KeysDown[steps[step].key] = true;
            io.KeyCtrl = steps[step].ctrl;
            io.KeyShift = steps[step].shift;
            // The library checks the flags against their packed form at the end of the frame.
            io.KeyMods = (io.KeyCtrl ? ImGuiKeyModFlags_Ctrl : 0) | (io.KeyShift ? ImGuiKeyModFlags_Shift : 0);
        }
    };
    studio.Run();
    // Ctrl+S saved "third", Ctrl+Shift+S "first", the only dirty one.
    EXPECT_EQ(saves, (std::vector<int>{1, 0, 1}));
    // The active tab after each chord took effect (odd frames see the previous frame's keys).
    const std::vector<int> expectedActive = {2, 2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0, 0};
    ASSERT_GE(active.size(), kFirstChordFrame + expectedActive.size());
    const auto first = active.begin() + kFirstChordFrame;
    EXPECT_EQ(std::vector<int>(first, first + static_cast<long>(expectedActive.size())), expectedActive);
    // After the edit settled ("b"), Ctrl+Z restored "a", Ctrl+Shift+Z "b" again, Ctrl+Y nothing.
    bool sawUndo = false;
    for (size_t i = 1; i < texts.size(); ++i) {
        sawUndo |= texts[i - 1] == "b" && texts[i] == "a";
    }
    EXPECT_TRUE(sawUndo);
    EXPECT_EQ(remaining, (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(active.back(), 0);
}

// While the editor offers no undo its chords do nothing, but an edit made meanwhile still gets
// its step once it has settled, to be undone later.
TEST_F(StudioTest, EditsSettleIntoStepsWhileUndoIsOff) {
    TestStudio studio;
    auto owned = std::make_unique<TextEditor>("live");
    TextEditor* editor = owned.get();
    editor->supportsUndo = false;
    studio.AddEditor(std::move(owned));
    size_t steps = 0;
    std::string text;
    constexpr int kEditFrame = 6;
    studio.framesToRun = kEditFrame + 8;
    studio.onFrame = [&](TestStudio& s) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[ImGuios::KeyZ] = false;
        io.KeyCtrl = false;
        io.KeyMods = 0;
        if (s.frames == kEditFrame) {
            editor->Edit("b");
        } else if (s.frames == kEditFrame + 3) {
            io.KeysDown[ImGuios::KeyZ] = true;
            io.KeyCtrl = true;
            io.KeyMods = ImGuiKeyModFlags_Ctrl;
        }
        if (!s.GetEditors().empty()) {
            steps = editor->GetUndoHistory().GetSnapshots().size();
            text = editor->text;
        }
    };
    studio.Run();
    EXPECT_EQ(steps, 2u) << "the edit's step was taken";
    EXPECT_EQ(text, "b") << "Ctrl+Z did nothing";
}

TEST_F(StudioTest, ResetLayoutRestoresTheActiveEditorsWindowDefaults) {
    TestStudio studio;
    studio.AddEditor(std::make_unique<TextEditor>("only"));
    studio.framesToRun = 4;
    studio.onFrame = [](TestStudio& s) {
        if (s.frames == 1) {
            s.GetWindowOpenFlag("Log Console") = false;
            s.GetWindowOpenFlag("Text Outline") = false;
            s.GetWindowOpenFlag("Text Stats") = true;
            s.GetWindowOpenFlag("Other Editor Window") = true;
            s.RequestDefaultLayout();
        }
    };
    studio.Run();
    const auto& visibility = studio.GetSettings().windowVisibility;
    EXPECT_TRUE(visibility.at("Log Console"));
    EXPECT_TRUE(visibility.at("Asset Browser"));
    EXPECT_FALSE(visibility.at("Settings"));
    EXPECT_TRUE(visibility.at("Text Outline"));
    EXPECT_FALSE(visibility.at("Text Stats"));
    EXPECT_FALSE(visibility.at("Text Debug"));
    // Windows of other editors are forgotten until their editor is active again.
    EXPECT_EQ(visibility.count("Other Editor Window"), 0u);
}

// Without docking, tool windows sharing a place hide each other: the log console has a place of
// its own beside the asset browser, and its ticked Window menu entry brings it forward, whether
// another window covers it or not, and never closes it.
TEST_F(StudioTest, TheLogConsoleShowsBesideTheAssetBrowserAndItsEntryBringsItForward) {
    TestStudio studio;
    studio.framesToRun = 14;
    ImRect browser;
    ImRect console;
    bool coveredAtStart = true;
    bool coveredUnderTheBrowser = false;
    bool openAfterFirstChoice = false;
    bool coveredAfterFirstChoice = true;
    bool openAfterSecondChoice = false;
    bool frontAfterSecondChoice = false;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 3) {
            browser = ImGui::FindWindowByName("Asset Browser")->Rect();
            console = ImGui::FindWindowByName("Log Console")->Rect();
            coveredAtStart = OrdwinStudio::IsWindowCovered("Log Console");
            // The user moves the console over the browser, then works in the browser.
            ImGui::SetWindowPos("Log Console", browser.Min);
            ImGui::SetWindowFocus("Asset Browser");
        } else if (s.frames == 5) {
            coveredUnderTheBrowser = OrdwinStudio::IsWindowCovered("Log Console");
            s.ChooseWindowMenuEntry("Log Console");
            openAfterFirstChoice = s.GetWindowOpenFlag("Log Console");
        } else if (s.frames == 7) {
            coveredAfterFirstChoice = OrdwinStudio::IsWindowCovered("Log Console");
            // Uncovered, while the user works in the browser again: the entry still brings it forward.
            ImGui::SetWindowFocus("Asset Browser");
        } else if (s.frames == 9) {
            s.ChooseWindowMenuEntry("Log Console");
            openAfterSecondChoice = s.GetWindowOpenFlag("Log Console");
        } else if (s.frames == 11) {
            const ImGuiWindow* focused = ImGui::GetCurrentContext()->NavWindow;
            frontAfterSecondChoice = focused != nullptr && focused->RootWindow == ImGui::FindWindowByName("Log Console");
        }
    };
    studio.Run();
    ImRect overlap = browser;
    overlap.ClipWithFull(console);
    EXPECT_GT(console.GetWidth(), 200.0f);
    EXPECT_EQ(overlap.GetWidth() * overlap.GetHeight(), 0.0f) << "side by side in the bottom strip";
    EXPECT_FLOAT_EQ(console.Min.y, browser.Min.y);
    EXPECT_FALSE(coveredAtStart);
    EXPECT_TRUE(coveredUnderTheBrowser);
    EXPECT_TRUE(openAfterFirstChoice);
    EXPECT_FALSE(coveredAfterFirstChoice);
    EXPECT_TRUE(openAfterSecondChoice) << "the ticked entry hid the console";
    EXPECT_TRUE(frontAfterSecondChoice);
}

// A prefab running live and the File menu opened with the pointer: Escape closes the menu and
// leaves the run alone; the next Escape, with no menu open, stops the run.
TEST_F(AssetStudioTest, EscapeThatClosesAMenuLeavesTheLiveRunAlone) {
    std::ofstream(_workspace / ".ordwin_root");
    WriteObjCube(_workspace / "box.obj");
    std::ofstream(_workspace / "drop.tarvo_prefab")
        << R"({"actors": {"rigid": [{"name": "box", "shape": "./box.obj", "renderModel": "./box.obj",)"
           R"( "scale": [0.2, 0.2, 0.2], "renderModelScale": [0.2, 0.2, 0.2], "translation": [0.0, 0.0, 1.0]}]}})";
    TestStudio studio;
    studio.framesToRun = 2000; // a failure's ceiling; ended once both presses were seen
    PointerClicker pointer;
    TarvoPrefabEditor* editor = nullptr;
    const auto menuOpen = [] {
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        return g.OpenPopupStack.Size > 0 && g.OpenPopupStack.back().Window != nullptr &&
               std::string(g.OpenPopupStack.back().Window->Name).rfind("##Menu_", 0) == 0;
    };
    int clickFrame = 0;
    int firstEscape = 0;
    int secondEscape = 0;
    bool menuClosed = false;
    bool runLeftAlone = false;
    bool runStopped = false;
    studio.onFrame = [&](TestStudio& s) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[ImGuios::KeyEscape] = false;
        if (s.frames == 1) {
            ASSERT_TRUE(s.OpenFile(Workspace("drop.tarvo_prefab")));
            editor = dynamic_cast<TarvoPrefabEditor*>(s.GetActiveEditor());
            ASSERT_NE(editor, nullptr);
            editor->GetLiveScene().CreateScene(editor->GetLiveScene().GetSceneName(), false);
            ASSERT_TRUE(editor->IsSimulating());
        }
        if (editor == nullptr) {
            return;
        }
        // The window's first frames bring focus changes, which release every key. A click the
        // loop never saw (a slow frame, the display's pointer busy) is made again later.
        if (firstEscape == 0 && s.frames >= 6 && (clickFrame == 0 || s.frames - clickFrame == 200)) {
            pointer.Click(s, ImVec2(20.0f, ImGui::GetFrameHeight() * 0.5f));
            clickFrame = s.frames;
        }
        if (firstEscape == 0 && menuOpen()) {
            io.KeysDown[ImGuios::KeyEscape] = true;
            firstEscape = s.frames;
        } else if (firstEscape != 0 && secondEscape == 0 && s.frames == firstEscape + 4) {
            menuClosed = !menuOpen();
            runLeftAlone = editor->IsSimulating();
            io.KeysDown[ImGuios::KeyEscape] = true;
            secondEscape = s.frames;
        } else if (secondEscape != 0 && s.frames == secondEscape + 4) {
            runStopped = !editor->IsSimulating();
            s.RequestStop();
        }
    };
    studio.Run();
    pointer.Join();
    EXPECT_EQ(pointer.Failed(), 0);
    ASSERT_NE(firstEscape, 0) << "the File menu opened";
    EXPECT_TRUE(menuClosed) << "Escape closed the menu";
    EXPECT_TRUE(runLeftAlone) << "the Escape that closed the menu did not stop the run";
    EXPECT_TRUE(runStopped) << "Escape without a menu stops the run";
}

} // namespace
} // namespace ordwin::studio::testing
