#include <gtest/gtest.h>

#include <imgui.h>

#include "imguios/theme.h"
#include "ui/studio_theme.h"

namespace ordwin::studio {
namespace {

// The studio theme is applied over the framework theme: every colour the framework sets must be
// replaced, so the result equals the studio theme over the library's own dark colours.
TEST(StudioTheme, LeavesNoFrameworkColourBehind) {
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    ApplyStudioTheme(ImGuios::kDefaultAccent);
    const ImGuiStyle studioOnly = ImGui::GetStyle();

    ImGui::StyleColorsDark();
    ImGuios::ApplyTheme(ImGuios::kDefaultAccent);
    ApplyStudioTheme(ImGuios::kDefaultAccent);
    const ImGuiStyle layered = ImGui::GetStyle();
    ImGui::DestroyContext();

    for (int slot = 0; slot < ImGuiCol_COUNT; ++slot) {
        const ImVec4& a = studioOnly.Colors[slot];
        const ImVec4& b = layered.Colors[slot];
        EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w) << ImGui::GetStyleColorName(slot);
    }
    // The studio's own greys, not the framework's.
    EXPECT_FLOAT_EQ(layered.Colors[ImGuiCol_WindowBg].x, 0.157f);
    EXPECT_FLOAT_EQ(layered.Colors[ImGuiCol_MenuBarBg].z, 0.129f);
    EXPECT_FLOAT_EQ(layered.Colors[ImGuiCol_TextDisabled].z, 0.449f);
}

} // namespace
} // namespace ordwin::studio
