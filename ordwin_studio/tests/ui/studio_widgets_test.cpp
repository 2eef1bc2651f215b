/*
 * Checks the studio's small widgets by drawing them in headless ImGui frames and reading back the
 * colours of the drawn vertices, the item sizes and the return values. The widget tests share one
 * path: a frame with the pointer away draws the resting state and leaves the widget's place in
 * _itemPos, and later frames point or click relative to it. The gizmo tests use fixed coordinates
 * instead and collect results over several frames in their fixture. The two colour functions are
 * plain calls and need no frame.
 */
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "headless_ui.h"
#include "ui/orientation_gizmo.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {
namespace {

using StudioWidgetsTest = ImGuios::testing::HeadlessUiTest;

// Compares the packed value exactly, alpha included, so the same hue at another opacity does not
// count. One matching vertex is enough, which lets a caller look for a colour without knowing the
// shape that carries it.
bool HasColour(const ImVector<ImDrawVert>& vertices, ImU32 colour) {
    for (const ImDrawVert& v : vertices) {
        if (v.col == colour) {
            return true;
        }
    }
    return false;
}

TEST(StudioColours, TextHashAndComplementaryHue) {
    const std::string text = "base_link";
    // The expected colour takes one byte of the hash per channel, lowest byte first, and ignores
    // the top byte. A hash of 0x00FF8000 would give red 0, green 128/255 and blue 1.
    const ImGuiID hash = ImHashStr(text.data(), text.size(), 0);
    const ImVec4 colour = ColorFromText(text.data(), text.size());
    EXPECT_FLOAT_EQ(colour.x, static_cast<float>(hash & 0xff) / 255.0f);
    EXPECT_FLOAT_EQ(colour.y, static_cast<float>((hash >> 8) & 0xff) / 255.0f);
    EXPECT_FLOAT_EQ(colour.z, static_cast<float>((hash >> 16) & 0xff) / 255.0f);
    EXPECT_FLOAT_EQ(colour.w, 1.0f);
    // Empty text has no colour of its own: it goes through the same hash as other text.
    const ImVec4 empty = ColorFromText("", 0);
    EXPECT_FLOAT_EQ(empty.x, static_cast<float>(ImHashStr("", 0, 0) & 0xff) / 255.0f);

    // The expected values equal the largest plus the smallest channel, minus the channel itself.
    // For the half blue that is 0.5 + 0 - 0 = 0.5 in red and green and 0.5 + 0 - 0.5 = 0 in blue.
    const struct {
        ImVec4 in;
        ImVec4 out;
    } cases[] = {
        {{0.4f, 0.4f, 0.4f, 1.0f}, {0.4f, 0.4f, 0.4f, 1.0f}}, // a grey keeps its value
        {{1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 1.0f, 1.0f}},
        {{0.0f, 0.0f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        const ImVec4 out = ComplementaryColor(c.in.x, c.in.y, c.in.z);
        EXPECT_NEAR(out.x, c.out.x, 1e-5f);
        EXPECT_NEAR(out.y, c.out.y, 1e-5f);
        EXPECT_NEAR(out.z, c.out.z, 1e-5f);
    }
}

TEST_F(StudioWidgetsTest, NameFieldRefusesBlanksAndShowsItsConflict) {
    tarvo::DynamicString name;
    bool conflict = false;
    // Both variables are captured by reference, so setting conflict further down changes what the
    // next frame draws.
    const auto draw = [&] { ActorNameInput("##name", &name, conflict); };
    Frame(ImVec2(-10.0f, -10.0f), false, draw);
    const ImVec2 field(_itemPos.x + 10.0f, _itemPos.y + 5.0f);
    // The click gives the field the keyboard focus; without it the typed characters would not
    // reach the name.
    Click(field, draw);
    for (char c : std::string("arm link")) {
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    // The queued characters are consumed by this frame, and the blank between the two words is
    // dropped on the way in.
    Frame(field, false, draw);
    EXPECT_EQ(std::string(name.c_str()), "armlink");

    const ImU32 conflictColour = ImGui::ColorConvertFloat4ToU32(kNameConflictColor);
    EXPECT_FALSE(HasColour(Frame(ImVec2(-10.0f, -10.0f), false, draw), conflictColour));
    conflict = true;
    EXPECT_TRUE(HasColour(Frame(ImVec2(-10.0f, -10.0f), false, draw), conflictColour));
}

TEST_F(StudioWidgetsTest, StripeButtonWithNegativeWidthFitsItsText) {
    float fitted = 0.0f;
    float negative = 0.0f;
    Frame(ImVec2(-10.0f, -10.0f), false, [&] {
        StripeButton("Bots", IM_COL32(200, 10, 10, 255), false, 0.0f);
        fitted = ImGui::GetItemRectSize().x;
        // The part after ## makes a separate ID but is not displayed, so both buttons show the
        // same text and their widths can be compared exactly.
        StripeButton("Bots##2", IM_COL32(200, 10, 10, 255), false, -30.0f);
        negative = ImGui::GetItemRectSize().x;
    });
    EXPECT_GT(fitted, 0.0f);
    EXPECT_EQ(fitted, negative);
    // With the third argument true the button is drawn in half-transparent grey in place of the
    // stripe colour passed in.
    EXPECT_TRUE(HasColour(Frame(ImVec2(-10.0f, -10.0f), false,
                                [] { StripeButton("Dim", IM_COL32(200, 10, 10, 255), true); }),
                          IM_COL32(128, 128, 128, 128)));
}

TEST_F(StudioWidgetsTest, ButtonsTakeTheirStateColoursAndReportClicks) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImU32 button = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Button]);
    const ImU32 active = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_ButtonActive]);
    const ImU32 hovered = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_ButtonHovered]);
    const ImVec2 size(80.0f, 20.0f);
    const ImVec2 away(-10.0f, -10.0f);
    bool selected = false;
    bool clicked = false;
    // A click spans several frames and the button reports it in one of them, so the result is
    // accumulated; a plain assignment would be overwritten by the next frame.
    const auto pill = [&] { clicked |= PillButton("Move", ImDrawFlags_RoundCornersAll, selected, size); };
    EXPECT_TRUE(HasColour(Frame(away, false, pill), button));
    selected = true;
    EXPECT_TRUE(HasColour(Frame(away, false, pill), active));
    selected = false;
    // The frames above have already placed the pill, so its centre can be computed here: 40 to the
    // right of and 10 below its corner.
    const ImVec2 centre(_itemPos.x + size.x * 0.5f, _itemPos.y + size.y * 0.5f);
    EXPECT_TRUE(HasColour(Frame(centre, false, pill), hovered));
    Click(centre, pill);
    EXPECT_TRUE(clicked);

    // A text button draws its text only: in the text colour, hovered in the hovered colour.
    clicked = false;
    const auto text = [&] { clicked |= TextButton("Details"); };
    const ImU32 textColour = ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]);
    EXPECT_TRUE(HasColour(Frame(away, false, text), textColour));
    const ImVec2 onText(_itemPos.x + 5.0f, _itemPos.y + 5.0f);
    EXPECT_TRUE(HasColour(Frame(onText, false, text), hovered));
    Click(onText, text);
    EXPECT_TRUE(clicked);

    // A menu row with an icon column: the whole row is the click target.
    clicked = false;
    const auto row = [&] { clicked |= IconMenuItem("Robot", "R", 35.0f); };
    // No frame has drawn the row yet, so _itemPos is still the text button's. The point lies 200
    // to the right, far past the icon column of 35 and the short label.
    Click(ImVec2(_itemPos.x + 200.0f, _itemPos.y + 5.0f), row);
    EXPECT_TRUE(clicked);
}

TEST_F(StudioWidgetsTest, SectionHeaderIsOutlinedWhileHovered) {
    bool hovered = false;
    // Here the last frame's answer is wanted, so hovered is assigned and not accumulated.
    const auto header = [&] { hovered = SectionHeader("Inertia"); };
    const ImU32 outline = ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_HeaderHovered]);
    EXPECT_FALSE(HasColour(Frame(ImVec2(-10.0f, -10.0f), false, header), outline));
    EXPECT_FALSE(hovered);
    EXPECT_TRUE(HasColour(Frame(ImVec2(_itemPos.x + 100.0f, _itemPos.y + 4.0f), false, header), outline));
    EXPECT_TRUE(hovered);
}

// Gizmo in the middle of the test window; the camera looks down the world's -Z unless turned.
class GizmoTest : public ImGuios::testing::HeadlessUiTest {
protected:
    static constexpr float kCx = 200.0f;
    static constexpr float kCy = 150.0f;
    static constexpr float kRadius = 50.0f;

    // Runs one frame and gathers its outcome. clicked, draggedEver and lastAxis keep what earlier
    // frames set, while axis and dragged show the latest frame, so a test that runs several cases
    // must reset the gathered ones between them.
    ImVector<ImDrawVert> Draw(ImVec2 mouse, bool down, const float axes[9]) {
        return Frame(mouse, down, [&] {
            clicked |= OrientationGizmo("OrientationGizmo", camera, axes, kCx, kCy, kRadius, nullptr, &axis, &dragged);
            draggedEver |= dragged;
            if (axis != -1) {
                lastAxis = axis;
            }
        });
    }

    // The translation sits in elements 12 to 14, which puts the unrotated camera at 5 on the
    // world's Z.
    double camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1};
    // -1 means no axis; 0 to 2 are +X, +Y and +Z, and 3 to 5 their negatives in the same order.
    int axis = -1;
    int lastAxis = -1;
    bool dragged = false;
    bool draggedEver = false;
    bool clicked = false;
};

// The axes of the space are the columns of this row-by-row array. In the turned one below, column
// 0 reads (0, -1, 0), the world's -Y.
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// A space whose X is the world's -Y and whose Y is the world's X.
constexpr float kTurned[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};

TEST_F(GizmoTest, ClickingAnAxisEndReportsItsWorldDirection) {
    // The axis ends lie 41 from the centre, so +X is at (241, 150).
    const float length = kRadius - 9.0f;
    const struct {
        const float* axes;
        ImVec2 at;
        int expected;
    } cases[] = {
        {kIdentity, {kCx + length, kCy}, 0},  // the +X end
        {kIdentity, {kCx, kCy - length}, 1},  // +Y is up on the screen
        {kIdentity, {kCx - length, kCy}, 3},  // -X
        {kIdentity, {kCx, kCy}, 5},           // Z and -Z share the centre: -Z, the view direction
        {kTurned, {kCx, kCy + length}, 4},    // the space's X end lies along the world's -Y
    };
    for (const auto& c : cases) {
        // Results left by the previous case would otherwise let this one pass without a click.
        clicked = false;
        lastAxis = -1;
        // The pointer arrives with the button up, so the next frame is a fresh press on the gizmo
        // and the third one its release.
        Draw(c.at, false, c.axes);
        Draw(c.at, true, c.axes);
        Draw(c.at, false, c.axes);
        EXPECT_TRUE(clicked) << c.expected;
        EXPECT_EQ(lastAxis, c.expected);
    }
}

TEST_F(GizmoTest, PressThatDragsOrbitsInsteadOfClicking) {
    // The press starts on the +X end, where a release without movement would report axis 0.
    const ImVec2 start(kCx + 41.0f, kCy);
    Draw(start, false, kIdentity);
    Draw(start, true, kIdentity);
    Draw(ImVec2(start.x - 15.0f, start.y + 10.0f), true, kIdentity);
    Draw(ImVec2(start.x - 30.0f, start.y + 20.0f), true, kIdentity);
    // The release at (211, 170) is about 23 from the centre, still inside the radius of 50, so it
    // is the drag and not leaving the gizmo that prevents the click.
    Draw(ImVec2(start.x - 30.0f, start.y + 20.0f), false, kIdentity);
    EXPECT_TRUE(draggedEver);
    EXPECT_FALSE(clicked);
    EXPECT_EQ(lastAxis, -1);
}

TEST_F(GizmoTest, HoverShowsTheDiscAndOneWhiteLabel) {
    const ImU32 disc = IM_COL32(255, 255, 255, 32);
    EXPECT_FALSE(HasColour(Draw(ImVec2(5.0f, 5.0f), false, kIdentity), disc));
    // The +X end is inside the disc, so one pointer position brings up both the disc and the
    // highlighted label.
    const ImVector<ImDrawVert> hovered = Draw(ImVec2(kCx + 41.0f, kCy), false, kIdentity);
    EXPECT_TRUE(HasColour(hovered, disc));
    EXPECT_TRUE(HasColour(hovered, IM_COL32_WHITE));
    // Away from the triad no label is white.
    EXPECT_FALSE(HasColour(Draw(ImVec2(5.0f, 5.0f), false, kIdentity), IM_COL32_WHITE));
}

} // namespace
} // namespace ordwin::studio
