#pragma once

// A started studio with a model family whose render model is a sphere 2 m across (an icosphere
// written as OBJ), its model editor open, and UI frames built by hand around the editor's
// "Model Processing" window and the studio's batch window, so that batches run to their end.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <picojson.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "model_editor_test_util.h"
#include "processing_test_util.h"
#include "test_meshes.h"

namespace ordwin::studio::testing {

class ModelProcessingTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        ImGui::GetIO().IniFilename = nullptr;
        _family = _workspace / "sphere";
        _sphereFile = _family / "render" / "sphere.obj";
        std::filesystem::create_directories(_sphereFile.parent_path());
        tarvo::Error error;
        WriteMeshObj(_sphereFile.string(), tarvo::MakeMeshData(tarvo::mesh::testing::Icosphere(3, 1.0f).View()),
                     error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    ModelEditor* Open(const std::filesystem::path& path) {
        EXPECT_TRUE(_studio->OpenFile(tarvo::Path(path)));
        return LastModelEditor(*_studio);
    }

    // One frame: the processing window at the top left (520 x 790) when an editor is given, the
    // file dialog and the batch window.
    void Frame(ModelEditor* editor, ImVec2 mouse = ImVec2(-50.0f, -50.0f), bool down = false,
               std::vector<int> keys = {}) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280.0f, 800.0f);
        io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        for (bool& held : io.KeysDown) {
            held = false;
        }
        for (const int key : keys) {
            io.KeysDown[key] = true;
        }
        ImGui::NewFrame();
        if (editor != nullptr) {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImVec2(520.0f, 790.0f));
            bool open = true;
            if (_captureText) {
                // The log starts inside the window it reads, as the window draws its section.
                ImGui::Begin("Model Processing", &open);
                ImGui::LogToBuffer();
                ImGui::PushID("MeshProcessingModifiers");
                if (ImGui::CollapsingHeader("Mesh Processing Modifiers", ImGuiTreeNodeFlags_DefaultOpen)) {
                    editor->ShowMeshModifierStack();
                }
                ImGui::PopID();
                _text = ImGui::GetCurrentContext()->LogBuffer.c_str();
                ImGui::LogFinish();
                ImGui::End();
            } else {
                editor->ShowModelProcessingWindow(&open);
            }
        }
        _studio->GetFileDialog().Show();
        _studio->GetTaskExecutor().Show();
        ImGui::EndFrame();
    }

    // Frames until no batch runs; false when it did not end in time.
    bool WaitForBatch(ModelEditor* editor = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (_studio->IsTaskBatchRunning()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            Frame(editor);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The text the processing window draws, away from every widget.
    std::string PanelText(ModelEditor* editor) {
        _captureText = true;
        Frame(editor);
        _captureText = false;
        return _text;
    }

    // Where the pointer finds the item: the first point of a grid over the window at which the UI
    // reports it hovered (a disabled item is never found).
    std::optional<ImVec2> FindInWindow(ModelEditor* editor, const char* window, ImGuiID id, float step = 4.0f) {
        Frame(editor);
        ImGuiWindow* found = ImGui::FindWindowByName(window);
        if (found == nullptr || id == 0) {
            return std::nullopt;
        }
        const ImVec2 min = found->Pos;
        const ImVec2 max(found->Pos.x + found->Size.x, found->Pos.y + found->Size.y);
        for (float y = min.y + 2.0f; y < max.y; y += 3.0f) {
            for (float x = min.x + 4.0f; x < max.x; x += step) {
                Frame(editor, ImVec2(x, y));
                const ImGuiContext& g = *ImGui::GetCurrentContext();
                if (g.HoveredId == id) {
                    if (g.HoveredIdDisabled) {
                        return std::nullopt;
                    }
                    return ImVec2(x + 1.0f, y + 1.0f);
                }
            }
        }
        return std::nullopt;
    }

    // The ID of a widget of the stack section; rowId: inside the row of the modifier with that id.
    // 0 before the window was first drawn.
    static ImGuiID StackWidgetId(const char* label, uint64_t rowId = 0) {
        ImGuiWindow* window = ImGui::FindWindowByName("Model Processing");
        if (window == nullptr) {
            return 0;
        }
        ImGuiID seed = ImHashStr("MeshProcessingModifiers", 0, window->ID);
        if (rowId != 0) {
            const int pushed = static_cast<int>(rowId);
            seed = ImHashData(&pushed, sizeof(pushed), seed);
        }
        return ImHashStr(label, 0, seed);
    }

    void Click(ModelEditor* editor, ImVec2 at) {
        Frame(editor, at);
        Frame(editor, at, true);
        Frame(editor, at);
    }

    // How many tasks the last batch had (its rows stay after it ended).
    int LastBatchTasks() { return _studio->GetTaskExecutor().GetTaskCount(); }

    // The modifier at the stack index.
    static MeshProcessingModifier& At(ModelEditor& editor, size_t index) { return *editor.GetModifiers()[index]; }

    static void SetProps(MeshProcessingModifier& modifier, const std::string& json) {
        modifier.GetSelectedMethod()->LoadPropsJson(ParseJson(json));
    }

    // The stack as its entries' names, top to bottom.
    static std::vector<std::string> Names(const ModelEditor& editor) {
        std::vector<std::string> names;
        for (const auto& modifier : editor.GetModifiers()) {
            names.push_back(modifier->name);
        }
        return names;
    }

    std::filesystem::path _family;
    std::filesystem::path _sphereFile;
    bool _captureText = false;
    std::string _text;
};

} // namespace ordwin::studio::testing
