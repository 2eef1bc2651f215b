#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace ordwin::studio::testing {

// A UI context of its own, current while the scope lasts (the one before comes back at its end),
// with a display of the size, a 60 Hz frame time and its font atlas built, so frames can run in it.
class ScopedUiContext {
public:
    explicit ScopedUiContext(ImVec2 display) : _previous(ImGui::GetCurrentContext()), _ui(ImGui::CreateContext()) {
        ImGui::SetCurrentContext(_ui);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~ScopedUiContext() {
        ImGui::DestroyContext(_ui);
        ImGui::SetCurrentContext(_previous);
    }
    ScopedUiContext(const ScopedUiContext&) = delete;
    ScopedUiContext& operator=(const ScopedUiContext&) = delete;

private:
    ImGuiContext* _previous;
    ImGuiContext* _ui;
};

// The input of a hand-built frame, set before its NewFrame: a display of the size at scale 1, the
// frame time, the pointer at the point and the left button held or not.
inline void SetFrameInput(ImVec2 display, ImVec2 mouse, bool down, float deltaTime = 1.0f / 60.0f) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    io.DeltaTime = deltaTime;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
}

// One UI frame with the mouse at the point and the left button held or not.
using ProbeFrame = std::function<void(ImVec2 mouse, bool down)>;

// Where the item with the ID lies: the first point of a grid over the area at which the UI reports
// it hovered after a frame. Widgets are found as a user finds them, by pointing at them.
inline std::optional<ImVec2> FindItem(const ProbeFrame& frame, ImGuiID id, ImVec2 area) {
    for (float y = 2.0f; y < area.y; y += 4.0f) {
        for (float x = 4.0f; x < area.x; x += 8.0f) {
            frame(ImVec2(x, y), false);
            if (ImGui::GetCurrentContext()->HoveredId == id) {
                return ImVec2(x + 2.0f, y + 2.0f);
            }
        }
    }
    return std::nullopt;
}

// A press in one frame and the release in the next.
inline void ClickAt(const ProbeFrame& frame, ImVec2 at) {
    frame(at, false);
    frame(at, true);
    frame(at, false);
}

// The combo at the point opened and its n-th item clicked; returns the number of items the list
// showed (from the popup's content height), 0 when no list opened.
inline int PickComboItem(const ProbeFrame& frame, ImVec2 combo, int item) {
    ClickAt(frame, combo);
    const ImVec2 away(-50.0f, -50.0f);
    ImGuiWindow* popup = nullptr;
    for (int i = 0; i < 3 && (popup == nullptr || !popup->Active || popup->Hidden); ++i) {
        frame(combo, false);
        popup = ImGui::FindWindowByName("##Combo_00");
    }
    if (popup == nullptr || !popup->Active) {
        return 0;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetTextLineHeight();
    const float row = line + style.ItemSpacing.y;
    const int items = static_cast<int>((popup->ContentSize.y + style.ItemSpacing.y) / row + 0.5f);
    const ImVec2 at(popup->Pos.x + 10.0f, popup->Pos.y + style.WindowPadding.y + item * row + line * 0.5f);
    ClickAt(frame, at);
    frame(away, false);
    return items;
}

// The text a window drew in the last frame, read back from its draw list as a user reads it off
// the screen: every glyph quad is matched, by its texture coordinates, to the atlas glyph it
// shows. Spaces draw nothing and are left out.
inline std::string DrawnText(const ImGuiWindow* window) {
    std::map<std::pair<float, float>, unsigned> glyphs;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : font->Glyphs) {
            if (glyph.Visible) {
                glyphs[{glyph.U0, glyph.V0}] = glyph.Codepoint;
            }
        }
    }
    std::string text;
    if (window == nullptr || window->DrawList == nullptr) {
        return text;
    }
    const ImVector<ImDrawVert>& vertices = window->DrawList->VtxBuffer;
    for (int i = 0; i + 3 < vertices.Size; ++i) {
        const ImDrawVert& corner = vertices[i];
        const auto glyph = glyphs.find({corner.uv.x, corner.uv.y});
        // A glyph's quad: its top left corner, then its top right one on the same row of the atlas.
        if (glyph == glyphs.end() || vertices[i + 1].uv.y != corner.uv.y || vertices[i + 1].uv.x <= corner.uv.x) {
            continue;
        }
        char utf8[5] = {};
        ImTextCharToUtf8(utf8, glyph->second);
        text += utf8;
        i += 3;
    }
    return text;
}

// The text without its spaces, to compare with what DrawnText reads.
inline std::string WithoutSpaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// The text of the window with the name and of every window inside it, drawn in the last frame.
inline std::string DrawnText(const char* name) {
    std::string text;
    const ImGuiWindow* root = ImGui::FindWindowByName(name);
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (root != nullptr && window->RootWindow == root && window->Active) {
            text += DrawnText(window);
        }
    }
    return text;
}

} // namespace ordwin::studio::testing
