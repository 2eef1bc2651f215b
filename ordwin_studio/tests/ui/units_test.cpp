#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "headless_ui.h"
#include "ui/units.h"

namespace ordwin::studio {
namespace {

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
    const auto draw = [&] { changed = OptionalFloatInput("Mass", &value, "%.4f", 0.01f, 0.0f, 0.0f, 1.0f); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const ImVec2 checkbox(_itemPos.x + ImGui::GetFrameHeight() * 0.5f, _itemPos.y + ImGui::GetFrameHeight() * 0.5f);
    Click(checkbox, draw);
    EXPECT_TRUE(changed);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 0.0f);
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    EXPECT_FALSE(changed) << "nothing changes without input";
    Click(checkbox, draw);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(value.has_value());
}

} // namespace
} // namespace ordwin::studio
