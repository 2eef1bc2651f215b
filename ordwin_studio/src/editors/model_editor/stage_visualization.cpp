/*
 * Draws a row of display controls that edit the caller's values through the pointers of a
 * StageVisualizationBinding and report changes through its optional callbacks. The statistics box
 * is sized from its text by CountTextLines and StatsBoxHeight.
 */
#include "editors/model_editor/stage_visualization.h"

#include <algorithm>

#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr int kMaxStatsLines = 10;

void Notify(const std::function<void()>& callback) {
    if (callback) {
        callback();
    }
}

} // namespace

void SeparatorText(const char* text) {
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

int CountTextLines(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    // A trailing line break counts as a further, empty line: "a\nb\n" gives 3.
    return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

float StatsBoxHeight(int lineCount, float lineHeight, float framePaddingY) {
    // With line height 14 and padding 3, 15 lines give 10 * 14 + 6 = 146, and an empty text still
    // gets one line.
    return static_cast<float>(std::clamp(lineCount, 1, kMaxStatsLines)) * lineHeight + 2.0f * framePaddingY;
}

void ShowStageVisualizationControls(const char* id, const StageVisualizationBinding& binding) {
    ImGui::PushID(id);
    if (ImGui::Checkbox("Surface", binding.showSurface)) {
        Notify(binding.onSurfaceToggled);
    }
    ImGui::SameLine();
    if (ImGui::Checkbox("Wireframe", binding.showWireframe)) {
        Notify(binding.onWireframeToggled);
    }
    ImGui::SameLine();
    ImGui::Checkbox("Stats", binding.showStats);
    if (SliderFloatField("Opacity", binding.opacity, 0.0f, 1.0f, "%.2f")) {
        Notify(binding.onOpacityChanged);
    }
    // Read after the checkbox, so a toggle shows or hides the box in the same frame.
    if (*binding.showStats && binding.statsText != nullptr) {
        // Pushed before measuring, because GetTextLineHeight uses the current font.
        if (binding.font != nullptr) {
            ImGui::PushFont(binding.font);
        }
        const std::string& text = *binding.statsText;
        const float height =
            StatsBoxHeight(CountTextLines(text), ImGui::GetTextLineHeight(), ImGui::GetStyle().FramePadding.y);
        // Read-only: the UI library never writes through the pointer.
        ImGui::InputTextMultiline("##stats", const_cast<char*>(text.c_str()), text.size() + 1, ImVec2(-1.0f, height),
                                  ImGuiInputTextFlags_ReadOnly);
        if (binding.font != nullptr) {
            ImGui::PopFont();
        }
    }
    ImGui::PopID();
}

} // namespace ordwin::studio
