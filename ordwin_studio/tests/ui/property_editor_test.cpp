/*
 * Drives the reflected property editor through simulated ImGui frames and checks the values it
 * writes back into plain structs. A test passes Frame a mouse position, a button state and a draw
 * callback; the callback calls ShowReflectedProperties or ShowReflectedValue and stores the
 * returned change flag, so each check sees the result of the latest frame only. Tests that aim the
 * mouse first draw a frame with the pointer off the window, then work out their targets from
 * _itemPos and the style's sizes. Probe's reflection block fixes the order of its rows, and the
 * row numbers in the tests depend on that order.
 */
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/app_settings.h"
#include "headless_ui.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/core_types.h"
#include "ui/property_editor.h"

namespace ordwin::studio {
namespace {

TEST(PropertyEditor, DisplayNamesFromFieldNames) {
    struct Case {
        const char* field;
        // The size passed to MakeDisplayName includes the terminator: size 8 cuts "abcdefghij" to
        // the seven letters of "Abcdefg". It must not exceed the 128 bytes of the buffer below.
        size_t bufferSize;
        const char* expected;
    };
    const Case cases[] = {
        {"penaltyCoefficient", 128, "Penalty Coefficient"},
        {"_value", 128, "Value"},
        {"CPUTime", 128, "CPU Time"},
        {"maxAlignmentNormals", 128, "Max Alignment Normals"},
        {"vec3Value", 128, "Vec3Value"}, // digits never get a blank
        {"__", 128, ""},
        {"abcdefghij", 8, "Abcdefg"},
    };
    for (const Case& c : cases) {
        char buffer[128];
        MakeDisplayName(c.field, buffer, c.bufferSize);
        EXPECT_STREQ(buffer, c.expected) << c.field;
    }
}

using PropertyEditorInputTest = ImGuios::testing::HeadlessUiTest;

// A mouse drag over the second field of the graphics view settings edits it through the reflected
// editor, which reports the change in that very frame.
TEST_F(PropertyEditorInputTest, DragEditsAnAppSettingsField) {
    AppSettings settings;
    const int before = settings.graphics.view.msaaSampleCount;
    // The cast is unchecked and holds because SceneViewSettings is reflected as a struct, the kind
    // of type information ShowReflectedProperties works on.
    const auto& type =
        static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<tarvo_renderer::SceneViewSettings>::GetTypeInfo());
    bool changed = false;
    const auto draw = [&] { changed = ShowReflectedProperties(type, &settings.graphics.view); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    // One row down reaches the second field only while the first takes a single line of frame
    // height.
    const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
    const ImVec2 field(_itemPos.x + 30.0f, _itemPos.y + row + ImGui::GetFrameHeight() * 0.5f);
    Frame(field, false, draw);
    EXPECT_FALSE(changed);
    // Pressing alone must change nothing; the edit comes from moving with the button held, 30
    // pixels in the next frame.
    Frame(field, true, draw);
    EXPECT_FALSE(changed);
    Frame(ImVec2(field.x + 30.0f, field.y), true, draw);
    EXPECT_TRUE(changed);
    EXPECT_GT(settings.graphics.view.msaaSampleCount, before);
    EXPECT_TRUE(settings.graphics.view.msaaEnabled) << "the first field stays as it was";
    Frame(ImVec2(field.x + 30.0f, field.y), false, draw);
    EXPECT_FALSE(changed);
}

// One field for each kind of editor under test. The tint and plain fields hold equal values, so a
// difference in how they are drawn can come only from the attribute.
struct Probe {
    float visible = 1.0f;
    float hidden = 2.0f;
    float locked = 3.0f;
    std::optional<float> maybe;
    tarvo::NdArray<float, 4> tint{{0.2f, 0.8f, 0.4f, 1.0f}};
    tarvo::NdArray<float, 4> plain{{0.2f, 0.8f, 0.4f, 1.0f}};
    tarvo::Quaternion rotation;
    std::unordered_map<std::string, bool> flags;
    tarvo::TransformRT pose;
    tarvo::NdArray<float, 6> inertia{{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}};
};

} // namespace
} // namespace ordwin::studio

// Each SR_Attribute belongs to the SR_Field before it, so moving a field means moving its
// attributes too. A new visible field placed before rotation shifts the later rows and breaks the
// numbers given to Row.
SR_DeclareTypeInfo(, ordwin::studio::Probe)
SR_BeginStruct(ordwin::studio::Probe)
    SR_Field(visible)
    SR_Field(hidden)
    SR_Attribute(RIdidive::Attribute_HideFromEditor())
    SR_Field(locked)
    SR_Attribute(RIdidive::Attribute_ReadOnly())
    SR_Attribute(RIdidive::Attribute_Description("Set by the engine"))
    SR_Field(maybe)
    SR_Attribute(RIdidive::Attribute_Units("m"))
    SR_Field(tint)
    SR_Attribute(RIdidive::Attribute_Color())
    SR_Field(plain)
    SR_Field(rotation)
    SR_Field(flags)
    SR_Field(pose)
    SR_Field(inertia)
SR_EndStruct()

namespace ordwin::studio {
namespace {

class ProbeEditorTest : public ImGuios::testing::HeadlessUiTest {
protected:
    const RIdidive::StructTypeInfo& Type() {
        return static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<Probe>::GetTypeInfo());
    }
    // The centre of the n-th row of the editor, counting from 0.
    ImVec2 Row(int n, float x = 20.0f) const {
        // Assumes every row above is one frame high. With a frame height of 19 and a spacing of 4,
        // row 2 is centred 2 * 23 + 9.5 = 55.5 below _itemPos.y.
        const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
        return ImVec2(_itemPos.x + x, _itemPos.y + n * row + ImGui::GetFrameHeight() * 0.5f);
    }
    bool TooltipShown() const {
        // ImGui keeps a tooltip's window after it was last shown, so finding it by name is not
        // enough; Active tells whether it is in use now.
        const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip != nullptr && tooltip->Active;
    }
    Probe _probe;
    bool _changed = false;
    std::function<void()> _draw = [this] { _changed = ShowReflectedProperties(Type(), &_probe); };
};

// Rows: visible, locked (hidden is skipped), maybe, tint, plain, rotation, flags.
TEST_F(ProbeEditorTest, HiddenSkippedReadOnlyLockedWithItsTooltip) {
    Frame(ImVec2(-100.0f, -100.0f), false, _draw);
    // The read-only field sits in the second row and still explains itself on hover.
    Frame(Row(1), false, _draw);
    EXPECT_TRUE(TooltipShown());
    Frame(Row(1), true, _draw);
    Frame(Row(1, 60.0f), true, _draw);
    EXPECT_FALSE(_changed);
    EXPECT_EQ(_probe.locked, 3.0f);
    // Releasing the button here ends the drag, so that the press on row 0 below starts a new one.
    Frame(Row(1, 60.0f), false, _draw);
    Frame(Row(0), false, _draw);
    EXPECT_FALSE(TooltipShown()) << "a field without a description has no tooltip";
    Frame(Row(0), true, _draw);
    Frame(Row(0, 60.0f), true, _draw);
    EXPECT_TRUE(_changed);
    EXPECT_GT(_probe.visible, 1.0f);
    EXPECT_EQ(_probe.hidden, 2.0f);
}

TEST_F(ProbeEditorTest, OptionalTurnsOnAtTheDefaultAndOffAgain) {
    Frame(ImVec2(-100.0f, -100.0f), false, _draw);
    // The checkbox is a square of frame height at the left of the row, so half that height hits
    // its middle.
    const ImVec2 toggle = Row(2, ImGui::GetFrameHeight() * 0.5f);
    Click(toggle, _draw);
    ASSERT_TRUE(_probe.maybe.has_value());
    EXPECT_EQ(*_probe.maybe, 0.0f);
    Click(toggle, _draw);
    EXPECT_FALSE(_probe.maybe.has_value());
    // The last frame of the click must itself report the change, as _changed is overwritten by
    // each draw.
    EXPECT_TRUE(_changed);
}

// A colour field draws a swatch in its own colour; the same array without the attribute does not.
TEST_F(ProbeEditorTest, ColourAttributeGivesAColourEditor) {
    // Packs to the bytes 51, 204, 102 and 255; a vertex must match all four exactly to count as
    // the swatch.
    const ImU32 swatch = ImGui::ColorConvertFloat4ToU32(ImVec4(0.2f, 0.8f, 0.4f, 1.0f));
    const auto hasSwatch = [&](const RIdidive::FieldTypeInfo* field) {
        const ImVector<ImDrawVert> vertices = Frame(ImVec2(-100.0f, -100.0f), false, [&] {
            ShowReflectedValue("value", *field->_innerType, field->GetFieldPtr(&_probe), field);
        });
        for (const ImDrawVert& v : vertices) {
            if (v.col == swatch) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(hasSwatch(Type().FindField("tint")));
    EXPECT_FALSE(hasSwatch(Type().FindField("plain")));
}

// A quaternion field is edited as roll, pitch and yaw: dragging the yaw turns about z only.
TEST_F(ProbeEditorTest, QuaternionFieldEditsEulerAngles) {
    float width = 0.0f;
    Frame(ImVec2(-100.0f, -100.0f), false, [&] {
        // The item width depends on the current window, so it is read inside the frame.
        width = ImGui::CalcItemWidth();
        _draw();
    });
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    const float cell = (width - 2.0f * spacing) / 3.0f;
    // Rotation is row 5 because hidden takes no row. Yaw is the third of three cells: with a width
    // of 308 and a spacing of 4, a cell is 100 wide and the yaw's centre lies at 2 * 104 + 50 =
    // 258.
    const ImVec2 yaw = Row(5, 2.0f * (cell + spacing) + cell * 0.5f);
    Frame(yaw, true, _draw);
    Frame(ImVec2(yaw.x + 30.0f, yaw.y), true, _draw);
    EXPECT_TRUE(_changed);
    Frame(ImVec2(yaw.x + 30.0f, yaw.y), false, _draw);
    EXPECT_EQ(_probe.rotation.x, 0.0f);
    EXPECT_EQ(_probe.rotation.y, 0.0f);
    // One pixel turns one degree, so 30 pixels give z = sin(15 degrees), about 0.2588.
    EXPECT_NEAR(_probe.rotation.z, std::sin(30.0f * 0.5f * 0.017453292f), 1e-4f);
}

TEST_F(ProbeEditorTest, UnsupportedKindsAreShownNotEdited) {
    const RIdidive::FieldTypeInfo* flags = Type().FindField("flags");
    // Starts as true so that the check for false also proves the callback ran.
    bool changed = true;
    const ImVector<ImDrawVert> vertices = Frame(ImVec2(-100.0f, -100.0f), false, [&] {
        changed = ShowReflectedValue("Flags", *flags->_innerType, flags->GetFieldPtr(&_probe), flags);
    });
    EXPECT_FALSE(changed);
    EXPECT_FALSE(vertices.empty()) << "the \"(unsupported type)\" line is drawn";
}

// A transform is a translation in metres over the rotation; six floats are an inertia grid.
TEST_F(ProbeEditorTest, TransformAndInertiaFieldsGetTheirWidgets) {
    const auto drawField = [&](const char* name) {
        const RIdidive::FieldTypeInfo* field = Type().FindField(name);
        // The field pointer is captured by value because the lambda outlives the call to
        // drawField.
        return [this, field] {
            _changed = ShowReflectedValue(field->_name, *field->_innerType, field->GetFieldPtr(&_probe), field);
        };
    };
    struct Case {
        const char* field;
        float* edited;
        float* untouched;
    };
    const Case cases[] = {
        {"pose", &_probe.pose.translation[0], &_probe.pose.rotation.w},
        {"inertia", &_probe.inertia[0], &_probe.inertia[3]},
    };
    // Each case presses at the same spot: no press may count as a double click (text entry).
    ImGui::GetIO().MouseDoubleClickTime = 0.0f;
    for (const Case& c : cases) {
        const std::function<void()> draw = drawField(c.field);
        const float before = *c.edited;
        const float other = *c.untouched;
        Frame(ImVec2(-100.0f, -100.0f), false, draw);
        const ImVec2 first = Row(0, 10.0f);
        Frame(first, true, draw);
        Frame(ImVec2(first.x + 20.0f, first.y), true, draw);
        EXPECT_TRUE(_changed) << c.field;
        Frame(ImVec2(first.x + 20.0f, first.y), false, draw);
        // Here a pixel is worth 0.01, so 20 pixels add 0.2.
        EXPECT_NEAR(*c.edited, before + 0.2f, 1e-3f) << c.field;
        EXPECT_EQ(*c.untouched, other) << c.field;
    }
    // The transform's second row is the rotation in degrees.
    const std::function<void()> pose = drawField("pose");
    Frame(ImVec2(-100.0f, -100.0f), false, pose);
    const ImVec2 roll = Row(1, 10.0f);
    Frame(roll, true, pose);
    Frame(ImVec2(roll.x + 30.0f, roll.y), true, pose);
    Frame(ImVec2(roll.x + 30.0f, roll.y), false, pose);
    EXPECT_NEAR(_probe.pose.rotation.x, std::sin(30.0f * 0.5f * 0.017453292f), 1e-4f);
}

} // namespace
} // namespace ordwin::studio
