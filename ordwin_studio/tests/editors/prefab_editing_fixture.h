#pragma once

// A started studio with one prefab open in its editor tab, and UI frames built by hand around the
// editor's "Prefab Hierarchy" window and its key handling, with the pointer, buttons and keys as
// a test sets them, and the studio's asset browser beside them when asked for.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/tarvo_prefab_asset.h"
#include "editors/tarvo_prefab_editor.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "ui/asset_browser.h"
#include "ui/asset_tiles.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {

using Kind = TarvoPrefabEditor::Selection::Kind;
using Entry = TarvoPrefabEditor::Selection;

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input of one hand-built frame.
struct FrameInput {
    ImVec2 mouse{-50.0f, -50.0f};
    bool left = false;
    bool right = false;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    // Keys (GLFW codes) held during the frame.
    std::vector<int> keys;
    float deltaTime = 1.0f / 60.0f;
    // Also draw a window "Asset Browser" over this rectangle (x, y, width, height) when given.
    std::optional<ImVec4> assetBrowser;
    // Also draw a window "Log Console", given the focus on its first frame.
    bool logConsole = false;
    // Call the editor's per-frame key handling, as the studio does when no text field has the keys.
    bool handleInputs = false;
};

class PrefabEditingTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        WriteText(_workspace / ".ordwin_root", "");
        WriteObjCube(_workspace / "box.obj");
        ImGui::GetIO().IniFilename = nullptr;
    }

    // Opens the prefab text written under the name as a new editor tab.
    TarvoPrefabEditor* Open(const std::string& name, const std::string& json) {
        WriteText(_workspace / name, json);
        if (!_studio->OpenFile(Workspace(name))) {
            ADD_FAILURE() << "could not open " << name;
            return nullptr;
        }
        auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
        EXPECT_NE(editor, nullptr);
        return editor;
    }
    static TarvoPrefabAsset& AssetOf(const TarvoPrefabEditor& editor) {
        return *static_cast<TarvoPrefabAsset*>(editor.GetAsset());
    }
    static tarvo::prefab::ScenePrefab& PrefabOf(const TarvoPrefabEditor& editor) {
        return AssetOf(editor).GetScenePrefab();
    }
    // The document's reflected JSON, which equal documents share byte for byte.
    static std::string Json(const TarvoPrefabEditor& editor) {
        tarvo::Error error;
        const tarvo::DynamicString text = tarvo::prefab::SaveToJsonString(PrefabOf(editor), error);
        return std::string(text.begin(), text.end());
    }
    template <typename Record> static std::string RecordJson(const Record& record) {
        return RIdidive::detail::SaveToJsonString(&record, RIdidiveTypeTraits<Record>::GetTypeInfo(), false);
    }
    static size_t Steps(TarvoPrefabEditor& editor) { return editor.GetUndoHistory().GetSnapshots().size(); }

    // One frame: the hierarchy window at the top left, 500 x 420, then the key handling.
    void Frame(TarvoPrefabEditor& editor, const FrameInput& input) {
        SetFrameInput(ImVec2(1280.0f, 800.0f), input.mouse, input.left, input.deltaTime);
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[1] = input.right;
        io.KeyCtrl = input.ctrl;
        io.KeyShift = input.shift;
        io.KeyAlt = input.alt;
        io.KeyMods = (input.ctrl ? ImGuiKeyModFlags_Ctrl : 0) | (input.shift ? ImGuiKeyModFlags_Shift : 0) |
                     (input.alt ? ImGuiKeyModFlags_Alt : 0);
        for (bool& down : io.KeysDown) {
            down = false;
        }
        for (const int key : input.keys) {
            io.KeysDown[key] = true;
        }
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        bool open = true;
        if (_drawWindow) {
            ImGui::SetNextWindowSize(ImVec2(520.0f, 790.0f));
            _drawWindow(editor, &open);
        } else {
            ImGui::SetNextWindowSize(ImVec2(500.0f, 420.0f));
            editor.ShowPrefabHierarchyWindow(&open);
        }
        if (_showBrowser) {
            ImGui::SetNextWindowPos(ImVec2(560.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(700.0f, 420.0f));
            bool browserOpen = true;
            _studio->GetAssetBrowser()->ShowWindow(&browserOpen);
        }
        if (input.assetBrowser) {
            const ImVec4 r = *input.assetBrowser;
            ImGui::SetNextWindowPos(ImVec2(r.x, r.y));
            ImGui::SetNextWindowSize(ImVec2(r.z, r.w));
            ImGui::Begin("Asset Browser");
            ImGui::TextUnformatted("tiles");
            ImGui::End();
        }
        if (input.logConsole) {
            ImGui::SetNextWindowPos(ImVec2(600.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(300.0f, 200.0f));
            ImGui::Begin("Log Console");
            ImGui::End();
        }
        if (input.handleInputs) {
            editor.OnHandleInputs();
        }
        ImGui::EndFrame();
    }
    // The window the frames draw instead of "Prefab Hierarchy" (at the top left, 520 x 790).
    std::function<void(TarvoPrefabEditor&, bool*)> _drawWindow;

    // The studio's "Asset Browser" drawn right of that window in every frame from now on, its grid
    // alone showing the workspace folder.
    AssetBrowser& ShowBrowserOn(const std::string& folder) {
        AssetBrowser& browser = *_studio->GetAssetBrowser();
        _studio->GetSettings().assetBrowser.showDirectoryTree = false;
        _studio->GetSettings().assetBrowser.showFilters = false;
        EXPECT_TRUE(browser.AddRoot(tarvo::Path(_workspace)));
        browser.NavigateTo(Workspace(folder));
        _showBrowser = true;
        return browser;
    }
    bool _showBrowser = false;

    void Idle(TarvoPrefabEditor& editor, int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            Frame(editor, {});
        }
    }
    // A key chord pressed for one frame between frames without it.
    void Press(TarvoPrefabEditor& editor, int key, bool ctrl = false, std::optional<ImVec4> assetBrowser = {},
               ImVec2 mouse = ImVec2(-50.0f, -50.0f), bool logConsole = false) {
        FrameInput input;
        input.mouse = mouse;
        input.assetBrowser = assetBrowser;
        input.logConsole = logConsole;
        input.handleInputs = true;
        Frame(editor, input);
        input.keys = {key};
        input.ctrl = ctrl;
        Frame(editor, input);
        input.keys.clear();
        input.ctrl = false;
        Frame(editor, input);
    }
};

} // namespace ordwin::studio::testing
