#pragma once

#include <imgui.h>

namespace ImGuios {

// The accent both themes are applied with.
inline const ImVec4 kDefaultAccent{0.0f, 0.455f, 0.898f, 1.0f};

// The accent with its brightness (HSV value) raised by a fifth, clamped to 1; opaque.
ImVec4 LighterAccent(const ImVec4& accent);

// The colours a theme sets besides the accent-derived ones. Slots are named as in
// imgui_compat.h; slots this version of the UI library does not have (tab overlines, docking)
// are not part of the palette.
struct ThemePalette {
    ImVec4 text;
    ImVec4 textDisabled;
    ImVec4 windowBg;
    ImVec4 panelBg; // child, popup, title, menu bar, scrollbar track, header, separator, dimmed tab
    ImVec4 frameBg; // frame and button
    ImVec4 scrollbarGrab;
    ImVec4 scrollbarGrabHovered;
    ImVec4 scrollbarGrabActive;
    ImVec4 resizeGrip;
    ImVec4 tabSelected;
    ImVec4 tableHeaderBg;
    ImVec4 tableBorderStrong;
    ImVec4 tableBorderLight;
    ImVec4 tableRowBg;
    ImVec4 tableRowBgAlt;
};

// Writes the shared sizes, the palette and the accent colours into the current UI style.
void ApplyThemeWithPalette(const ThemePalette& palette, const ImVec4& accent);

// The framework's default theme.
void ApplyTheme(const ImVec4& accent);

} // namespace ImGuios
