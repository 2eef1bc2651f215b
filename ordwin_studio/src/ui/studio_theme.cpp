/*
 * Hands the framework's theme code a fixed dark palette together with the caller's accent, so the
 * accent is the one colour that varies between calls.
 */
#include "ui/studio_theme.h"

#include "imguios/theme.h"

namespace ordwin::studio {

void ApplyStudioTheme(const ImVec4& accent) {
    // Built on the first call and reused afterwards. Designated initialisers have to follow the
    // order in which ThemePalette declares its fields, so a new entry goes in at its declared
    // place.
    static const ImGuios::ThemePalette kStudio{
        .text = {1.0f, 1.0f, 1.0f, 1.0f},
        .textDisabled = {0.389f, 0.397f, 0.449f, 1.0f},
        .windowBg = {0.157f, 0.165f, 0.212f, 1.0f},
        .panelBg = {0.098f, 0.102f, 0.129f, 1.0f},
        .frameBg = {0.118f, 0.133f, 0.173f, 1.0f},
        .scrollbarGrab = {1.0f, 1.0f, 1.0f, 0.25f},
        .scrollbarGrabHovered = {1.0f, 1.0f, 1.0f, 0.5f},
        .scrollbarGrabActive = {1.0f, 1.0f, 1.0f, 0.36f},
        .resizeGrip = {1.0f, 1.0f, 1.0f, 0.25f},
        .tabSelected = {0.52f, 0.579f, 0.7f, 0.13f},
        .tableHeaderBg = {0.157f, 0.165f, 0.212f, 1.0f},
        .tableBorderStrong = {1.0f, 1.0f, 1.0f, 0.13f},
        .tableBorderLight = {1.0f, 1.0f, 1.0f, 0.06f},
        .tableRowBg = {0.098f, 0.102f, 0.129f, 1.0f},
        .tableRowBgAlt = {0.118f, 0.133f, 0.173f, 1.0f},
    };
    ImGuios::ApplyThemeWithPalette(kStudio, accent);
}

} // namespace ordwin::studio
