/*
 * Draws widgets in headless frames and judges them by the vertices they emit and the values they
 * change. A first frame with the mouse outside the window records _itemPos, from which the later
 * mouse positions are worked out. Colours are read from the first vertex of the button's
 * background, and the switch's knob is found by its white vertices.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include "headless_ui.h"
#include "imguios/widgets.h"

namespace {

using WidgetsTest = ImGuios::testing::HeadlessUiTest;

// The knob's outline is symmetric, so the mean is its centre. Only exact colour matches count,
// which leaves out transparent anti-aliasing vertices. Without a match the result is -1, left of
// the window's origin and so no possible knob position.
float MeanXOfColour(const ImVector<ImDrawVert>& vertices, ImU32 colour) {
    float sum = 0.0f;
    int count = 0;
    for (const ImDrawVert& v : vertices) {
        if (v.col == colour) {
            sum += v.pos.x;
            ++count;
        }
    }
    return count > 0 ? sum / static_cast<float>(count) : -1.0f;
}

TEST_F(WidgetsTest, ToggleSwitchKnobSitsAtTheEndOfItsState) {
    bool value = false;
    bool clicked = false;
    const auto draw = [&] { clicked = ImGuios::ToggleSwitch("##switch", &value); };
    ImVector<ImDrawVert> off = Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const float height = ImGui::GetFrameHeight();
    // The widget's own proportions. With a frame height of 19, the width is 29.45 and the radius
    // 9.5, so the knob's centre moves from 9.5 to 19.95 past the item's left edge.
    const float width = height * 1.55f;
    const float radius = height * 0.5f;
    EXPECT_NEAR(MeanXOfColour(off, IM_COL32_WHITE), _itemPos.x + radius, 1.0f);

    const ImVec2 middle(_itemPos.x + width * 0.5f, _itemPos.y + radius);
    ImVector<ImDrawVert> on = Click(middle, draw);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(value);
    EXPECT_NEAR(MeanXOfColour(on, IM_COL32_WHITE), _itemPos.x + width - radius, 1.0f);
}

TEST_F(WidgetsTest, ToggleButtonDimmingFollowsTheValueBeforeTheClick) {
    bool value = false;
    bool pressed = false;
    const auto draw = [&] { pressed = ImGuios::ToggleButton("Toggle", &value, ImVec2(80.0f, 30.0f)); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const ImVec2 inside(_itemPos.x + 40.0f, _itemPos.y + 15.0f);
    const ImVector<ImDrawVert> released = Click(inside, draw);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(value);
    ASSERT_FALSE(released.empty());
    // The background drawn in the click's frame is still dimmed to a quarter of the alpha.
    const auto alphaOf = [](const ImDrawVert& v) { return static_cast<int>((v.col >> IM_COL32_A_SHIFT) & 0xFF); };
    // The mouse stays put so that both frames draw the hovered background and differ only in the
    // dimming.
    const ImVector<ImDrawVert> next = Frame(inside, false, draw);
    ASSERT_FALSE(next.empty());
    EXPECT_GT(alphaOf(next[0]), 0);
    // A quarter alpha is rounded to a whole number, and multiplying by four enlarges that error:
    // 102 becomes 25 or 26, then 100 or 104.
    EXPECT_NEAR(alphaOf(released[0]) * 4, alphaOf(next[0]), 4);
}

TEST_F(WidgetsTest, ColoredButtonShadesFollowTheColour) {
    const ImVec4 colour(0.5f, 0.25f, 0.0f, 0.75f);
    const auto draw = [&] { ImGuios::ColoredButton("Coloured", colour, ImVec2(80.0f, 30.0f)); };
    struct Case {
        const char* state;
        bool hover;
        bool down;
        ImVec4 expected;
    };
    // Hovering moves each channel a fifth of the way to white (0.25 + 0.2 * 0.75 = 0.4), holding
    // scales it by 0.8, and alpha stays. The order matters: the mouse is over the button with its
    // button up before the held case presses it.
    const Case cases[] = {
        {"normal", false, false, colour},
        {"hovered", true, false, ImVec4(0.6f, 0.4f, 0.2f, 0.75f)},
        {"held", true, true, ImVec4(0.4f, 0.2f, 0.0f, 0.75f)},
    };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    for (const Case& c : cases) {
        const ImVec2 mouse = c.hover ? ImVec2(_itemPos.x + 40.0f, _itemPos.y + 15.0f) : ImVec2(-100.0f, -100.0f);
        Frame(mouse, c.down, draw); // hover state settles one frame late
        const ImVector<ImDrawVert> vertices = Frame(mouse, c.down, draw);
        ASSERT_FALSE(vertices.empty()) << c.state;
        const ImVec4 drawn = ImGui::ColorConvertU32ToFloat4(vertices[0].col);
        EXPECT_NEAR(drawn.x, c.expected.x, 0.01f) << c.state;
        EXPECT_NEAR(drawn.y, c.expected.y, 0.01f) << c.state;
        EXPECT_NEAR(drawn.z, c.expected.z, 0.01f) << c.state;
        EXPECT_NEAR(drawn.w, c.expected.w, 0.01f) << c.state;
    }
}

} // namespace
