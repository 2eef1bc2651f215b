#pragma once

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>

namespace ImGuios::testing {

// Creates a UI context without a window or renderer, with the default font built and no
// layout file.
inline void CreateHeadlessContext(ImVec2 displaySize) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = displaySize;
    io.DeltaTime = 1.0f / 60.0f;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

// A UI context without a window or renderer: frames are built and their draw lists inspected.
class HeadlessUiTest : public ::testing::Test {
protected:
    void SetUp() override { CreateHeadlessContext(ImVec2(400.0f, 300.0f)); }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame with the mouse at `mouse`, the left button held or not; returns the window's draw
    // list vertices written by `draw`.
    ImVector<ImDrawVert> Frame(ImVec2 mouse, bool down, const std::function<void()>& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(400.0f, 300.0f));
        ImGui::Begin("Widgets", nullptr, ImGuiWindowFlags_NoDecoration);
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int first = list->VtxBuffer.Size;
        _itemPos = ImGui::GetCursorScreenPos();
        draw();
        ImVector<ImDrawVert> written;
        for (int i = first; i < list->VtxBuffer.Size; ++i) {
            written.push_back(list->VtxBuffer[i]);
        }
        ImGui::End();
        ImGui::Render();
        return written;
    }

    // Clicks at the point: press in one frame, release in the next. Returns the release frame's
    // vertices.
    ImVector<ImDrawVert> Click(ImVec2 at, const std::function<void()>& draw) {
        Frame(at, true, draw);
        return Frame(at, false, draw);
    }

    ImVec2 _itemPos;
};

} // namespace ImGuios::testing
