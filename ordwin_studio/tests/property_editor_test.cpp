/*
 * Checks the property editor at two levels: the function that turns a field name into a label,
 * called directly with a buffer, and the reflected editor, driven by simulated mouse frames over a
 * settings struct. The second test depends on the order of its frames: pointer away, hover, press,
 * move, release. Each frame overwrites the same changed flag, so a check speaks only for the frame
 * just before it.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/app_settings.h"
#include "headless_ui.h"
#include "ui/property_editor.h"

namespace ordwin::studio {
namespace {

TEST(PropertyEditor, DisplayNamesFromFieldNames) {
    struct Case {
        const char* field;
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
        // The size passed is the case's own, not the array's 128. With 8 there is room for seven
        // characters and the terminator, so "abcdefghij" ends as "Abcdefg".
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
    const auto& type =
        static_cast<const RIdidive::StructTypeInfo&>(RIdidiveTypeTraits<tarvo_renderer::SceneViewSettings>::GetTypeInfo());
    bool changed = false;
    const auto draw = [&] { changed = ShowReflectedProperties(type, &settings.graphics.view); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
    // The point lies one row (frame height plus item spacing) below _itemPos and half a frame
    // height further down, which is the middle of the second field.
    const ImVec2 field(_itemPos.x + 30.0f, _itemPos.y + row + ImGui::GetFrameHeight() * 0.5f);
    Frame(field, false, draw);
    EXPECT_FALSE(changed);
    Frame(field, true, draw);
    EXPECT_FALSE(changed);
    Frame(ImVec2(field.x + 30.0f, field.y), true, draw);
    EXPECT_TRUE(changed);
    EXPECT_GT(settings.graphics.view.msaaSampleCount, before);
    EXPECT_TRUE(settings.graphics.view.msaaEnabled) << "the first field stays as it was";
    Frame(ImVec2(field.x + 30.0f, field.y), false, draw);
    EXPECT_FALSE(changed);
}

} // namespace
} // namespace ordwin::studio
