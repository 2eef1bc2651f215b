/*
 * Checks how quantities are turned into printf patterns with units, and how the input fields built
 * on such patterns behave in headless ImGui frames. The pattern test is a table of plain calls.
 * The field tests draw a frame first, then judge the result by the edited value, the logged text
 * and the positions of the drawn glyphs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <imgui_internal.h>

#include "headless_ui.h"
#include "ui/units.h"

namespace ordwin::studio {
namespace {

// These numbers are passed as the joint type of FormatUnits, so they must agree with the values it
// tests for.
constexpr int kFree = 0;
constexpr int kPrismatic = 1;
constexpr int kRevolute = 2;
constexpr int kSpherical = 3;

TEST(Units, PatternsFollowQuantityJointAndMagnitude) {
    struct Case {
        int quantity;
        int jointType;
        int precision;
        float value;
        const char* expected;
    };
    // Very small and very large magnitudes switch to scientific notation with one decimal less,
    // but not below zero decimals. At precision 4, 0.001 and 9999.9 stay fixed while 0.000999 and
    // 10000 switch; at precision 2, 100 already does. Zero and NaN stay fixed, and a quantity
    // outside the known ones gets no unit.
    const Case cases[] = {
        {Stiffness, kPrismatic, 4, 0.5f, "%.4f N/m"},
        {Stiffness, kRevolute, 4, 0.5f, "%.4f N·m/rad"},
        {Stiffness, kSpherical, 4, 0.5f, "%.4f"},
        {Stiffness, kPrismatic, 4, 0.0002f, "%.3e N/m"},
        {Stiffness, kPrismatic, 4, 25000.0f, "%.3e N/m"},
        {Length, kFree, 4, 0.001f, "%.4f m"},
        {Length, kFree, 4, 0.000999f, "%.3e m"},
        {Length, kFree, 4, 10000.0f, "%.3e m"},
        {Length, kFree, 4, 9999.9f, "%.4f m"},
        {Length, kFree, 4, -0.5f, "%.4f m"},
        {Mass, kRevolute, 4, 0.0f, "%.4f kg"},
        {Mass, kSpherical, 9, 0.0f, "%.9f kg"},
        {Density, kFree, 0, 12345.0f, "%.0e kg/m³"},
        {Inertia, kRevolute, 4, 1.0f, "%.4f kg·m²"},
        {Position, kRevolute, 4, 1.0f, "%.4f °"},
        {Angle, kPrismatic, 2, 1.0f, "%.2f °"},
        {Angle, kPrismatic, 2, 100.0f, "%.1e °"},
        {11, kPrismatic, 4, 1.0f, "%.4f"},
        {-1, kPrismatic, 4, 1.0f, "%.4f"},
        {Length, kFree, 12, 20000.0f, "%.11e m"},
        {Length, kFree, 4, std::numeric_limits<float>::quiet_NaN(), "%.4f m"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(FormatUnits(c.quantity, c.jointType, c.precision, c.value), c.expected)
            << "quantity " << c.quantity << " joint " << c.jointType << " precision " << c.precision << " value "
            << c.value;
    }
    EXPECT_STREQ(FormatAngularUnits(Effort, 4, 2.0f), "%.4f N·m");
}

using UnitInputsTest = ImGuios::testing::HeadlessUiTest;

TEST_F(UnitInputsTest, OptionalFloatTurnsOnAtZeroAndOffAgain) {
    std::optional<float> value;
    bool changed = false;
    // changed keeps only the latest frame's answer, so the checks after a click rely on its last
    // frame being the one that reports the change.
    const auto draw = [&] { changed = OptionalFloatInput("Mass", &value, "%.4f", 0.01f, 0.0f, 0.0f, 1.0f); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    // The checkbox is a square as high as the frame at the left end of the item, hence half the
    // frame height in both directions.
    const ImVec2 checkbox(_itemPos.x + ImGui::GetFrameHeight() * 0.5f, _itemPos.y + ImGui::GetFrameHeight() * 0.5f);
    Click(checkbox, draw);
    EXPECT_TRUE(changed);
    // Stops the test here if the value is empty, before it is dereferenced below.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 0.0f);
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    EXPECT_FALSE(changed) << "nothing changes without input";
    Click(checkbox, draw);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(value.has_value());
}

// An axis field narrower than its text drops the unit, and narrower than the number shows the
// number from its sign, clear of the axis stripe, cut on the right.
TEST_F(UnitInputsTest, AxisFieldsShowTheNumberFromItsSignWhateverTheirWidth) {
    float gravity[3] = {0.0f, 0.0f, -9.81f};
    const char* pattern = "%.4f m/s^2";
    // CalcTextSize measures with the current font, which ImGui sets when a frame starts, so an
    // empty frame comes first.
    Frame(ImVec2(-100.0f, -100.0f), false, [] {});
    const float withUnit = ImGui::CalcTextSize("-9.8100 m/s^2").x;
    const float number = ImGui::CalcTextSize("-9.8100").x;
    const float stripe = ImGui::GetFrameHeight() / 4.0f;
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    const struct {
        const char* name;
        float fieldWidth;
        const char* shown; // what the third field's text holds
        bool unit;
    } cases[] = {
        {"wide", withUnit + 40.0f, "-9.8100 m/s^2", true},
        {"narrower than the unit's text", number + 24.0f, "-9.8100", false},
        {"narrower than the number", 0.6f * number, "-9.8100", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged;
        const auto draw = [&] {
            // The item width covers three fields and the two gaps between them. With fields of 100
            // and gaps of 4 it is 308.
            ImGui::PushItemWidth(3.0f * c.fieldWidth + 2.0f * spacing);
            ImGui::LogToBuffer();
            DragFloat3Colored("Gravity", gravity, pattern, 0, 0.01f, 0.0f, 0.0f);
            // The text has to be copied before LogFinish, which clears the buffer.
            logged = ImGui::GetCurrentContext()->LogBuffer.c_str();
            ImGui::LogFinish();
            ImGui::PopItemWidth();
        };
        const ImVector<ImDrawVert> vertices = Frame(ImVec2(-100.0f, -100.0f), false, draw);
        // The log holds the whole submitted text even where drawing clips it, so it shows which
        // pattern was chosen but not what is visible; the vertices below settle where the text
        // starts.
        EXPECT_NE(logged.find(c.shown), std::string::npos) << logged;
        EXPECT_EQ(logged.find("m/s^2") != std::string::npos, c.unit) << logged;
        // The third field's glyphs start right of its stripe.
        const float left = _itemPos.x + 2.0f * (c.fieldWidth + spacing);
        const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
        // A starting value far beyond the display, which the assertion after the loop uses to tell
        // that no glyph was found.
        float first = 1e9f;
        for (const ImDrawVert& vertex : vertices) {
            // Only text-coloured vertices inside the third field count, so the stripe and the
            // other two fields cannot supply the leftmost position.
            if (vertex.col == text && vertex.pos.x >= left && vertex.pos.x < left + c.fieldWidth) {
                first = std::min(first, vertex.pos.x);
            }
        }
        ASSERT_LT(first, 1e9f) << "no text in the field";
        EXPECT_GE(first, left + stripe) << "the sign is under the axis stripe";
    }
}

} // namespace
} // namespace ordwin::studio
