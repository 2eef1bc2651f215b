/*
 * Checks the accent arithmetic and the style that ApplyTheme writes. LighterAccent is tested as a
 * pure function without a UI context, while the theme test needs the fixture's context, because
 * ApplyTheme's results are read back through ImGui::GetStyle. Both compare colours through
 * ExpectColor.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include "imguios/theme.h"
#include "imguios/widgets.h"

namespace {

class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override { ImGui::CreateContext(); }
    void TearDown() override { ImGui::DestroyContext(); }
};

// The tolerance of 0.001 covers expected values written with three decimals; the label names the
// colour in a failure.
void ExpectColor(const ImVec4& expected, const ImVec4& actual, const char* what) {
    EXPECT_NEAR(expected.x, actual.x, 1e-3f) << what;
    EXPECT_NEAR(expected.y, actual.y, 1e-3f) << what;
    EXPECT_NEAR(expected.z, actual.z, 1e-3f) << what;
    EXPECT_NEAR(expected.w, actual.w, 1e-3f) << what;
}

TEST(LighterAccent, RaisesBrightnessByAFifthClampedAtOne) {
    struct Case {
        ImVec4 accent;
        ImVec4 expected;
    };
    // In the first case the brightness 0.898 times 1.2 is 1.078, clamped to 1. The channels scale
    // by 1 / 0.898, so green becomes 0.455 / 0.898 = 0.507 and the hue is kept.
    const Case cases[] = {
        {{0.0f, 0.455f, 0.898f, 1.0f}, {0.0f, 0.507f, 1.0f, 1.0f}},
        {{1.0f, 0.5f, 0.0f, 1.0f}, {1.0f, 0.5f, 0.0f, 1.0f}}, // brightness already 1
        {{0.25f, 0.25f, 0.25f, 0.3f}, {0.3f, 0.3f, 0.3f, 1.0f}}, // grey stays grey, alpha becomes 1
    };
    for (const Case& c : cases) {
        ExpectColor(c.expected, ImGuios::LighterAccent(c.accent), "lighter accent");
    }
}

TEST_F(ThemeTest, FrameworkThemeWritesSizesPaletteAndAccentSlots) {
    ImGuios::ApplyTheme(ImGuios::kDefaultAccent);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.WindowMenuButtonPosition, ImGuiDir_Right);
    EXPECT_FLOAT_EQ(style.FrameRounding, 4.0f);
    EXPECT_FLOAT_EQ(style.ScrollbarSize, 18.0f);
    EXPECT_FLOAT_EQ(style.TabBorderSize, 0.0f);
    struct Slot {
        ImGuiCol slot;
        ImVec4 expected;
        const char* name;
    };
    const ImVec4 accent = ImGuios::kDefaultAccent;
    // Written out rather than taken from LighterAccent, so an error there cannot hide itself here.
    const ImVec4 lighter{0.0f, 0.507f, 1.0f, 1.0f};
    const Slot slots[] = {
        {ImGuiCol_WindowBg, {0.19f, 0.18f, 0.2f, 1.0f}, "WindowBg"},
        {ImGuiCol_MenuBarBg, {0.097f, 0.092f, 0.102f, 1.0f}, "MenuBarBg"},
        {ImGuiCol_TabUnfocused, {0.097f, 0.092f, 0.102f, 1.0f}, "TabUnfocused (dimmed tab)"},
        {ImGuiCol_Button, {0.142f, 0.134f, 0.149f, 1.0f}, "Button"},
        {ImGuiCol_TabActive, {0.91f, 0.902f, 1.0f, 0.11f}, "TabActive (selected tab)"},
        {ImGuiCol_TableRowBg, {0.0f, 0.0f, 0.0f, 0.0f}, "TableRowBg"},
        {ImGuiCol_NavHighlight, accent, "NavHighlight (navigation cursor)"},
        {ImGuiCol_CheckMark, accent, "CheckMark"},
        {ImGuiCol_ButtonHovered, lighter, "ButtonHovered"},
        {ImGuiCol_ModalWindowDimBg, {0.8f, 0.8f, 0.8f, 0.35f}, "ModalWindowDimBg"},
    };
    for (const Slot& s : slots) {
        ExpectColor(s.expected, style.Colors[s.slot], s.name);
    }
}

} // namespace
