// The viewport's Show menu, statistics overlay, object list and selection panel.

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "imguios/imgui_compat.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "ui/rotation_inputs.h"

namespace ordwin::studio {

using tarvo_renderer::SceneObject;

// Runs last in ShowViewportContents, so the button lies over the image and its controls. An empty
// item list returns before PushStyleVar, which keeps the style stack balanced.
void Viewport::ShowShowMenu() {
    if (_showMenuItems.empty()) {
        return;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 100.0f);
    const ImVec2 window = ImGui::GetWindowPos();
    ImGui::SetCursorScreenPos(ImVec2(window.x + 10.0f, window.y + 10.0f));
    if (ImGui::Button("Show")) {
        ImGui::OpenPopup("##ShowMenu");
    }
    // The popup opens with its top left corner at the button's bottom left. The rectangle calls
    // read the last submitted item, so nothing may be drawn between the button and this line.
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y));
    if (ImGui::BeginPopup("##ShowMenu")) {
        // Toggling an entry keeps the menu open.
        ImGuios::PushKeepPopupsOpen();
        for (const ShowMenuItem& item : _showMenuItems) {
            // An item without an isEnabled callback counts as enabled. isChecked and toggle are
            // called without a test, so each item needs both.
            const bool enabled = item.isEnabled ? item.isEnabled() : true;
            // The entry's own state is the only truth: the copy MenuItem flips is dropped.
            bool checked = item.isChecked();
            const char* shortcut = item.shortcut != 0 ? ImGuios::GetKeyChordName(item.shortcut) : nullptr;
            if (ImGui::MenuItem(item.label.c_str(), shortcut, &checked, enabled)) {
                item.toggle();
            }
        }
        ImGuios::PopItemFlag();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

// Works with the menu closed and applies the same enabled rule as the menu. There is no early exit
// after a match, so two enabled items sharing a chord both toggle.
void Viewport::HandleShowMenuShortcuts() {
    for (const ShowMenuItem& item : _showMenuItems) {
        if (item.shortcut == 0 || (item.isEnabled && !item.isEnabled())) {
            continue;
        }
        if (ImGuios::IsKeyChordPressed(item.shortcut)) {
            item.toggle();
        }
    }
}

// An absent value drops its row, while a physics rate that is present but not above zero keeps the
// row and reads N/A. With simTime 1.5, framerate 59.7 and physicsRate 0 the rows read "1.500 s",
// "60 FPS" and "N/A".
std::vector<StatsOverlayLine> StatsOverlayLines(std::optional<float> physicsRate, std::optional<float> simTime,
                                                float framerate) {
    const auto format = [](const char* pattern, float value) {
        // Large enough for the widest finite float: 39 digits, a sign, three decimals and the unit
        // stay under 64 characters.
        char text[64];
        std::snprintf(text, sizeof(text), pattern, value);
        return std::string(text);
    };
    std::vector<StatsOverlayLine> lines;
    if (simTime) {
        lines.push_back({"Sim time: ", format("%.3f s", *simTime)});
    }
    lines.push_back({"Render: ", format("%.0f FPS", framerate)});
    if (physicsRate) {
        lines.push_back({"Physics: ", *physicsRate > 0.0f ? format("%.0f SPS", *physicsRate) : std::string("N/A")});
    }
    return lines;
}

void Viewport::ShowStatsOverlay(std::optional<float> physicsRate, std::optional<float> simTime) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f);
    const ImVec2 window = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    // The pivot (0, 1) pins the overlay's bottom left corner, so added rows grow it upward. For a
    // window at y 100 with height 600, the bottom edge stays at 690.
    ImGui::SetNextWindowPos(ImVec2(window.x + 10.0f, window.y + size.y - 10.0f), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 2.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, style.Colors[ImGuiCol_Button]);
    // The overlay never takes the mouse or the focus.
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    if (ImGui::Begin("##ViewportStatsOverlay", nullptr, flags)) {
        const std::vector<StatsOverlayLine> lines = StatsOverlayLines(physicsRate, simTime, ImGui::GetIO().Framerate);
        // Two passes: the widest label is measured first, so that all values start in one column.
        float labelWidth = 0.0f;
        for (const StatsOverlayLine& line : lines) {
            labelWidth = std::max(labelWidth, ImGui::CalcTextSize(line.label.c_str()).x);
        }
        labelWidth += style.ItemSpacing.x;
        for (const StatsOverlayLine& line : lines) {
            ImGui::TextUnformatted(line.label.c_str());
            ImGui::SameLine(labelWidth);
            ImGui::TextUnformatted(line.value.c_str());
        }
    }
    // End is due even when Begin returns false. The pops below match one colour and two style
    // variables.
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

// A plain click replaces the selection, Ctrl toggles one row and Shift selects a range. The
// modifiers count only while allowMultiSelect is set, and Ctrl wins when both are held.
void Viewport::ShowSceneObjectList(const char* title, bool* open) {
    ImGui::Begin(title, open, 0);
    // A local vector, so the row order and indices stay fixed while clicks change the selection
    // inside the loop.
    const std::vector<SceneObject*> objects = _scene->GetSceneObjects();
    const ImGuiIO& io = ImGui::GetIO();
    for (size_t i = 0; i < objects.size(); ++i) {
        SceneObject* object = objects[i];
        if (object->isInternal) {
            TARVO_LOG_ERROR("Encountered hidden SceneObject %s", object->GetName().c_str());
            continue;
        }
        // The row index as ID keeps objects with equal names apart. Internal objects are skipped
        // before this push, so it needs no matching pop for them.
        ImGui::PushID(static_cast<int>(i));
        const bool selected = std::find(_selection.begin(), _selection.end(), object) != _selection.end();
        if (ImGui::Selectable(object->GetName().c_str(), selected)) {
            if (allowMultiSelect && io.KeyCtrl) {
                ToggleSelection(object, true);
            } else if (allowMultiSelect && io.KeyShift && !_selection.empty()) {
                // The range runs from the last entry of the selection to the clicked row, both
                // included, in either direction. With the anchor at 5 and a click on 2, k goes
                // from 2 to 5 and internal objects are left out. If the anchor is no longer
                // listed, only the clicked object is selected.
                const auto anchor = std::find(objects.begin(), objects.end(), _selection.back());
                if (anchor != objects.end()) {
                    const size_t a = static_cast<size_t>(anchor - objects.begin());
                    std::vector<SceneObject*> range;
                    for (size_t k = std::min(a, i); k <= std::max(a, i); ++k) {
                        if (!objects[k]->isInternal) {
                            range.push_back(objects[k]);
                        }
                    }
                    SetSelection(range, true);
                } else {
                    SetSelection({object}, true);
                }
            } else {
                SetSelection({object}, true);
            }
        }
        ImGui::PopID();
    }
    ImGui::End();
}

// Details appear for exactly one selected object; several give a count and none leaves the window
// empty. Each early return calls End first, because ImGui needs it for every Begin.
void Viewport::ShowSelectionTransformPanel(const char* title, bool* open) {
    ImGui::Begin(title, open, 0);
    if (_selection.size() >= 2) {
        ImGui::Text("Multiple Objects Selected (%d)", static_cast<int>(_selection.size()));
        ImGui::End();
        return;
    }
    SceneObject* object = _selection.empty() ? nullptr : _selection.back();
    if (object == nullptr) {
        ImGui::End();
        return;
    }
    ImGuios::SeparatorText("Transform");
    // Shown, not edited here: the editors own the transforms.
    ImGui::BeginDisabled(true);
    const filament::math::mat4f local = object->GetLocalTransform();
    float translation[3] = {local[3][0], local[3][1], local[3][2]};
    ImGui::DragFloat3("Translation", translation, 0.001f, 0.0f, 0.0f, "%.4f m");
    // The matrix is stored by columns: the first three are the scaled axes, the fourth is the
    // translation. A column's length is its scale, and dividing by it leaves the pure rotation:
    // (0, 2, 0) gives scale 2 and axis (0, 1, 0). A zero-length column is divided by 1 instead,
    // which avoids NaN.
    float scale[3] = {length(local[0].xyz), length(local[1].xyz), length(local[2].xyz)};
    filament::math::mat3f rotationMatrix(local[0].xyz / (scale[0] > 0.0f ? scale[0] : 1.0f),
                                         local[1].xyz / (scale[1] > 0.0f ? scale[1] : 1.0f),
                                         local[2].xyz / (scale[2] > 0.0f ? scale[2] : 1.0f));
    const filament::math::quatf q = rotationMatrix.toQuaternion();
    // RotationInput takes pointers, so it gets copies; nothing is written back to the object.
    float x = q.x;
    float y = q.y;
    float z = q.z;
    float w = q.w;
    RotationInput("Rotation", &x, &y, &z, &w, 1);
    ImGui::DragFloat3("Scale", scale, 0.01f, 0.001f, 100.0f, "%.4f");
    ImGui::EndDisabled();

    ImGuios::SeparatorText("Show");
    ImGui::Checkbox("Axis Aligned Bounding Box", &object->showBounds);

    ImGuios::SeparatorText("Render Flags");
    bool cast = object->GetCastShadows();
    bool receive = object->GetReceiveShadows();
    // The single | is deliberate: || would skip drawing the second checkbox in the frame the first
    // one changes. SetShadows takes both flags, so the untouched one is passed back as it was
    // read.
    if (ImGui::Checkbox("Cast Shadows", &cast) | ImGui::Checkbox("Receive Shadows", &receive)) {
        object->SetShadows(cast, receive);
    }
    // Here and below, the widget edits a copy read afresh each frame, and the setter runs only in
    // a frame where the widget reports a change.
    bool visible = object->GetVisible();
    if (ImGui::Checkbox("Visible", &visible)) {
        object->SetVisible(visible);
    }
    bool culling = object->GetCulling();
    if (ImGui::Checkbox("Frustum Culling", &culling)) {
        object->SetCulling(culling);
    }
    bool contactShadows = object->GetScreenSpaceContactShadows();
    if (ImGui::Checkbox("Screen Space Contact Shadows", &contactShadows)) {
        object->SetScreenSpaceContactShadows(contactShadows);
    }
    int priority = object->GetSortPriority();
    if (ImGui::SliderInt("Sort Priority", &priority, 0, 7, "%d")) {
        object->SetSortPriority(static_cast<uint8_t>(priority));
    }
    ImGui::End();
}

} // namespace ordwin::studio
