/*
 * Fills Dear ImGui's global style: sizes and roundings first, then the colour table. ApplyTheme
 * supplies the built-in palette and passes it with the caller's accent to ApplyThemeWithPalette,
 * which does all the writing and gets the hover shade from LighterAccent. An ImGui context must be
 * current, since the style belongs to it.
 */
#include "imguios/theme.h"

#include <algorithm>

#include "imguios/imgui_compat.h"

namespace ImGuios {

// Raises only the HSV value by a fifth, so hue and saturation stay: a value of 0.5 becomes 0.6,
// while 0.9 would give 1.08 and is clamped to 1. Black stays black. The result is opaque whatever
// the accent's alpha is.
ImVec4 LighterAccent(const ImVec4& accent) {
    float h = 0.0f;
    float s = 0.0f;
    float v = 0.0f;
    ImGui::ColorConvertRGBtoHSV(accent.x, accent.y, accent.z, h, s, v);
    v = std::clamp(v * 1.2f, 0.0f, 1.0f);
    ImVec4 lighter{0.0f, 0.0f, 0.0f, 1.0f};
    ImGui::ColorConvertHSVtoRGB(h, s, v, lighter.x, lighter.y, lighter.z);
    return lighter;
}

// Each colour slot is set at most once here, so the order of the assignments does not matter;
// slots not named keep the colour they had before the call.
void ApplyThemeWithPalette(const ThemePalette& palette, const ImVec4& accent) {
    ImGuiStyle& style = ImGui::GetStyle();
    style.DisabledAlpha = 0.5f;
    style.WindowPadding = {8.0f, 6.0f};
    style.WindowRounding = 4.0f;
    style.WindowBorderSize = 1.0f;
    style.WindowMenuButtonPosition = ImGuiDir_Right;
    style.ChildRounding = 4.0f;
    style.ChildBorderSize = 1.0f;
    style.PopupRounding = 4.0f;
    style.PopupBorderSize = 1.0f;
    style.FramePadding = {8.0f, 6.0f};
    style.FrameRounding = 4.0f;
    style.FrameBorderSize = 1.0f;
    style.ItemSpacing = {8.0f, 6.0f};
    style.ItemInnerSpacing = {8.0f, 4.0f};
    style.CellPadding = {4.0f, 4.0f};
    style.TouchExtraPadding = {0.0f, 0.0f};
    style.IndentSpacing = 20.0f;
    style.ScrollbarSize = 18.0f;
    style.ScrollbarRounding = 2.0f;
    style.GrabMinSize = 10.0f;
    style.GrabRounding = 2.0f;
    style.LogSliderDeadzone = 4.0f;
    style.TabRounding = 4.0f;
    style.TabBorderSize = 0.0f;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = palette.text;
    c[ImGuiCol_TextDisabled] = palette.textDisabled;
    c[ImGuiCol_WindowBg] = palette.windowBg;
    // These surfaces share one colour, so a header or separator at rest blends into a panel and
    // stands out only when hovered or active, through the accent loops below.
    for (ImGuiCol slot : {ImGuiCol_ChildBg, ImGuiCol_PopupBg, ImGuiCol_TitleBg, ImGuiCol_TitleBgActive,
                          ImGuiCol_MenuBarBg, ImGuiCol_ScrollbarBg, ImGuiCol_Header, ImGuiCol_Separator,
                          ImGuiCol_TabDimmed}) {
        c[slot] = palette.panelBg;
    }
    // White at 6 % alpha lightens whatever lies beneath instead of having a shade of its own: over
    // a channel of 0.1 it gives about 0.154.
    c[ImGuiCol_Border] = {1.0f, 1.0f, 1.0f, 0.06f};
    c[ImGuiCol_BorderShadow] = {0.0f, 0.0f, 0.0f, 0.06f};
    c[ImGuiCol_FrameBg] = palette.frameBg;
    c[ImGuiCol_Button] = palette.frameBg;
    c[ImGuiCol_TitleBgCollapsed] = {0.0f, 0.0f, 0.0f, 1.0f};
    c[ImGuiCol_ScrollbarGrab] = palette.scrollbarGrab;
    c[ImGuiCol_ScrollbarGrabHovered] = palette.scrollbarGrabHovered;
    c[ImGuiCol_ScrollbarGrabActive] = palette.scrollbarGrabActive;
    c[ImGuiCol_ResizeGrip] = palette.resizeGrip;
    c[ImGuiCol_Tab] = {0.098f, 0.09f, 0.102f, 0.51f};
    c[ImGuiCol_TabSelected] = palette.tabSelected;
    c[ImGuiCol_TabDimmedSelected] = palette.tabSelected;
    c[ImGuiCol_TableHeaderBg] = palette.tableHeaderBg;
    c[ImGuiCol_TableBorderStrong] = palette.tableBorderStrong;
    c[ImGuiCol_TableBorderLight] = palette.tableBorderLight;
    c[ImGuiCol_TableRowBg] = palette.tableRowBg;
    c[ImGuiCol_TableRowBgAlt] = palette.tableRowBgAlt;
    c[ImGuiCol_NavWindowingHighlight] = {1.0f, 1.0f, 1.0f, 0.7f};
    c[ImGuiCol_NavWindowingDimBg] = {0.8f, 0.8f, 0.8f, 0.2f};
    c[ImGuiCol_ModalWindowDimBg] = {0.8f, 0.8f, 0.8f, 0.35f};

    // The accent marks what is active, checked, selected or plotted. It is copied with its alpha,
    // so a translucent accent makes these slots translucent too.
    for (ImGuiCol slot : {ImGuiCol_FrameBgActive, ImGuiCol_CheckMark, ImGuiCol_SliderGrab, ImGuiCol_ButtonActive,
                          ImGuiCol_HeaderActive, ImGuiCol_SeparatorActive, ImGuiCol_ResizeGripActive,
                          ImGuiCol_TabHovered, ImGuiCol_PlotLines, ImGuiCol_PlotLinesHovered, ImGuiCol_PlotHistogram,
                          ImGuiCol_PlotHistogramHovered, ImGuiCol_TextSelectedBg, ImGuiCol_DragDropTarget,
                          ImGuiCol_NavCursor}) {
        c[slot] = accent;
    }
    const ImVec4 lighter = LighterAccent(accent);
    for (ImGuiCol slot : {ImGuiCol_FrameBgHovered, ImGuiCol_SliderGrabActive, ImGuiCol_ButtonHovered,
                          ImGuiCol_HeaderHovered, ImGuiCol_SeparatorHovered, ImGuiCol_ResizeGripHovered}) {
        c[slot] = lighter;
    }
}

void ApplyTheme(const ImVec4& accent) {
    // Built once, on the first call. The plain table row is fully transparent and shows the
    // background behind it, so only the alternate rows are painted, in the same shade as the
    // frames.
    static const ThemePalette kFramework{
        .text = {1.0f, 1.0f, 1.0f, 1.0f},
        .textDisabled = {0.5f, 0.5f, 0.5f, 1.0f},
        .windowBg = {0.19f, 0.18f, 0.2f, 1.0f},
        .panelBg = {0.097f, 0.092f, 0.102f, 1.0f},
        .frameBg = {0.142f, 0.134f, 0.149f, 1.0f},
        .scrollbarGrab = {0.31f, 0.31f, 0.31f, 1.0f},
        .scrollbarGrabHovered = {0.41f, 0.41f, 0.41f, 1.0f},
        .scrollbarGrabActive = {0.51f, 0.51f, 0.51f, 1.0f},
        .resizeGrip = {0.51f, 0.51f, 0.51f, 1.0f},
        .tabSelected = {0.91f, 0.902f, 1.0f, 0.11f},
        .tableHeaderBg = {0.19f, 0.19f, 0.2f, 1.0f},
        .tableBorderStrong = {0.31f, 0.31f, 0.35f, 1.0f},
        .tableBorderLight = {0.23f, 0.23f, 0.25f, 1.0f},
        .tableRowBg = {0.0f, 0.0f, 0.0f, 0.0f},
        .tableRowBgAlt = {0.142f, 0.134f, 0.149f, 1.0f},
    };
    ApplyThemeWithPalette(kFramework, accent);
}

} // namespace ImGuios
