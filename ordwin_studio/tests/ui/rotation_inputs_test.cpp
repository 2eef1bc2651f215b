#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>

#include "headless_ui.h"
#include "ui/rotation_inputs.h"

namespace ordwin::studio {
namespace {

void ExpectQuaternionNear(const tarvo::Quaternion& actual, const tarvo::Quaternion& expected, float tolerance) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
    EXPECT_NEAR(actual.w, expected.w, tolerance);
}

TEST(RotationInputs, RollPitchYawOfQuaternions) {
    struct Case {
        const char* name;
        tarvo::Quaternion q;
        tarvo::NdArray<float, 3> degrees;
    };
    const float h = std::sqrt(0.5f);
    const Case cases[] = {
        // A hair away from the identity shows exactly zero, not tiny negative numbers.
        {"near identity", {-1e-9f, 2e-9f, -3e-9f, 1.0f}, {{0.0f, 0.0f, 0.0f}}},
        {"roll 90", {h, 0.0f, 0.0f, h}, {{90.0f, 0.0f, 0.0f}}},
        {"yaw -90", {0.0f, 0.0f, -h, h}, {{0.0f, 0.0f, -90.0f}}},
        // At pitch +90 the roll is 0 and the remaining rotation is all yaw.
        {"pitch 90 with roll", QuaternionFromRollPitchYaw({{40.0f, 90.0f, 0.0f}}), {{0.0f, 90.0f, -40.0f}}},
        {"pitch -90 with yaw", QuaternionFromRollPitchYaw({{0.0f, -90.0f, 30.0f}}), {{0.0f, -90.0f, 30.0f}}},
        {"general", QuaternionFromRollPitchYaw({{-120.0f, 35.0f, 170.0f}}), {{-120.0f, 35.0f, 170.0f}}},
    };
    for (const Case& c : cases) {
        const tarvo::NdArray<float, 3> degrees = RollPitchYawDegrees(c.q.x, c.q.y, c.q.z, c.q.w);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(degrees[i], c.degrees[i], 0.02f) << c.name << " angle " << i;
        }
    }
    const tarvo::NdArray<float, 3> zero = RollPitchYawDegrees(-1e-9f, 2e-9f, -3e-9f, 1.0f);
    EXPECT_FALSE(std::signbit(zero[0]) || std::signbit(zero[1]) || std::signbit(zero[2]));
}

class RotationInputTest : public ImGuios::testing::HeadlessUiTest {
protected:
    // The centre of the i-th of the three fields of the widget drawn first in the window.
    ImVec2 FieldCentre(int i) const {
        const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
        const float cell = (_itemWidth - 2.0f * spacing) / 3.0f;
        return ImVec2(_itemPos.x + i * (cell + spacing) + cell * 0.5f, _itemPos.y + ImGui::GetFrameHeight() * 0.5f);
    }
    float _itemWidth = 0.0f;
};

// Dragging the pitch from 80 through 90 to 100 degrees keeps the roll and yaw the user sees: the
// quaternion follows the shown triple, although converting it back near 90 gives another triple.
TEST_F(RotationInputTest, PitchDragStaysStableAcrossNinetyDegrees) {
    tarvo::Quaternion q = QuaternionFromRollPitchYaw({{30.0f, 80.0f, 20.0f}});
    const tarvo::NdArray<float, 3> start = RollPitchYawDegrees(q.x, q.y, q.z, q.w);
    bool changed = false;
    const auto draw = [&] {
        _itemWidth = ImGui::CalcItemWidth();
        changed = QuaternionInput("Rotation", &q, 1);
    };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const ImVec2 pitch = FieldCentre(1);
    Frame(pitch, false, draw);
    Frame(pitch, true, draw);
    float moved = 0.0f;
    for (int step = 1; step <= 5; ++step) {
        moved = 4.0f * step;
        Frame(ImVec2(pitch.x + moved, pitch.y), true, draw);
        EXPECT_TRUE(changed) << "step " << step;
        ExpectQuaternionNear(q, QuaternionFromRollPitchYaw({{start[0], start[1] + moved, start[2]}}), 2e-4f);
    }
    Frame(ImVec2(pitch.x + moved, pitch.y), false, draw);
    EXPECT_FALSE(changed);
    // After the drag the angles come from the quaternion again: the equivalent triple below 90.
    const tarvo::NdArray<float, 3> after = RollPitchYawDegrees(q.x, q.y, q.z, q.w);
    EXPECT_NEAR(after[1], 180.0f - (start[1] + moved), 0.05f);
    EXPECT_NEAR(std::fabs(after[0]), 150.0f, 0.05f);
}

TEST_F(RotationInputTest, RawModeKeepsANonUnitQuaternion) {
    tarvo::Quaternion q{0.0f, 0.0f, 0.0f, 1.0f};
    bool changed = false;
    const auto draw = [&] { changed = QuaternionInput("Raw", &q, 0); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const ImVec2 x(_itemPos.x + 10.0f, _itemPos.y + ImGui::GetFrameHeight() * 0.5f);
    Frame(x, true, draw);
    Frame(ImVec2(x.x + 20.0f, x.y), true, draw);
    EXPECT_TRUE(changed);
    EXPECT_GT(q.x, 0.0f);
    EXPECT_EQ(q.w, 1.0f) << "no normalisation";
}

// Editing Ixy in the first row shows in the mirrored cell of the second row, which cannot be edited.
TEST_F(RotationInputTest, InertiaGridMirrorsTheUpperTriangle) {
    float inertia[6] = {1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 3.0f};
    bool changed = false;
    const auto draw = [&] {
        _itemWidth = ImGui::CalcItemWidth();
        changed = InertiaTensorInput("Inertia", inertia, 0.01f, 0.0f, 0.0f);
    };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
    const ImVec2 ixy = FieldCentre(1);
    Frame(ixy, true, draw);
    Frame(ImVec2(ixy.x + 20.0f, ixy.y), true, draw);
    Frame(ImVec2(ixy.x + 20.0f, ixy.y), false, draw);
    EXPECT_GT(inertia[1], 0.0f);
    const float ixyAfterEdit = inertia[1];

    // The cell below the diagonal (row 1, column 0) ignores a drag.
    const ImVec2 mirrored(FieldCentre(0).x, FieldCentre(0).y + row);
    Frame(mirrored, true, draw);
    Frame(ImVec2(mirrored.x + 20.0f, mirrored.y), true, draw);
    EXPECT_FALSE(changed);
    Frame(ImVec2(mirrored.x + 20.0f, mirrored.y), false, draw);
    EXPECT_EQ(inertia[1], ixyAfterEdit);
    EXPECT_EQ(inertia[0], 1.0f);
}

} // namespace
} // namespace ordwin::studio
