/*
 * Adds small widgets on top of Dear ImGui, each to be called between Begin and End in every frame
 * that shows it. The toggles flip the caller's bool themselves and return whether they were
 * clicked in this frame. Some are stock widgets under temporary style changes, others draw
 * themselves.
 */
#include "imguios/widgets.h"

#include <imgui_internal.h>

#include <cstdarg>

namespace ImGuios {

bool ToggleButton(const char* label, bool* value, const ImVec2& size) {
    const bool dimmed = !*value;
    if (dimmed) {
        // Scales the current alpha instead of replacing it, so an outer fade still counts: 1.0
        // becomes 0.25, and 0.5 becomes 0.125.
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.25f);
    }
    const bool pressed = ImGui::Button(label, size);
    if (dimmed) {
        ImGui::PopStyleVar();
    }
    // Flipped after the pop, so the new state shows from the next frame on.
    if (pressed) {
        *value = !*value;
    }
    return pressed;
}

bool ToggleSwitch(const char* label, bool* value) {
    const float height = ImGui::GetFrameHeight();
    const float width = height * 1.55f;
    const float radius = height * 0.5f;
    // Read before the button is submitted, because that moves the cursor on.
    const ImVec2 topLeft = ImGui::GetCursorScreenPos();
    // The label only serves as the ID and is not drawn, so it must be unique within the window.
    const bool clicked = ImGui::InvisibleButton(label, ImVec2(width, height));
    if (clicked) {
        *value = !*value;
    }
    const bool hovered = ImGui::IsItemHovered();
    ImU32 track = 0;
    if (*value) {
        track = ImGui::GetColorU32(hovered ? ImGuiCol_ButtonActive : ImGuiCol_Button);
    } else {
        const float grey = hovered ? 0.78f : 0.85f;
        track = ImGui::GetColorU32(ImVec4(grey, grey, grey, 1.0f));
    }
    ImDrawList* drawList = ImGui::GetWindowDrawList();
    drawList->AddRectFilled(topLeft, ImVec2(topLeft.x + width, topLeft.y + height), track, radius);
    // With a height of 20 the width is 31 and the radius 10, so the knob's centre lies 10 from the
    // left when off and 21 when on.
    const float knobX = topLeft.x + radius + (*value ? 1.0f : 0.0f) * (width - 2.0f * radius);
    drawList->AddCircleFilled(ImVec2(knobX, topLeft.y + radius), radius - 1.5f, IM_COL32(255, 255, 255, 255));
    return clicked;
}

bool ColoredButton(const char* label, const ImVec4& color, const ImVec2& size) {
    // Hovering moves each channel a fifth of the way to white, pressing darkens it by a fifth: 0.5
    // gives 0.6 and 0.4.
    const ImVec4 hovered{0.2f + 0.8f * color.x, 0.2f + 0.8f * color.y, 0.2f + 0.8f * color.z, color.w};
    const ImVec4 active{0.8f * color.x, 0.8f * color.y, 0.8f * color.z, color.w};
    ImGui::PushStyleColor(ImGuiCol_Button, color);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, active);
    const bool pressed = ImGui::Button(label, size);
    ImGui::PopStyleColor(3);
    return pressed;
}

void LabelTextLeft(const char* label, const char* format, ...) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) {
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float labelWidth = ImGui::CalcItemWidth();
    const ImVec2 start = window->DC.CursorPos;
    const float lineHeight = ImGui::GetTextLineHeight();
    // The label, clipped to its box.
    const ImRect labelBox(start, ImVec2(start.x + labelWidth, start.y + lineHeight));
    // Text from "##" on is left out, as in other widgets: "Speed##2" shows "Speed".
    ImGui::RenderTextClipped(labelBox.Min, labelBox.Max, label, ImGui::FindRenderedTextEnd(label), nullptr);
    // The value after the inner spacing.
    va_list args;
    va_start(args, format);
    // Longer values are cut to fit the buffer, terminator included.
    char value[1024];
    ImFormatStringV(value, IM_ARRAYSIZE(value), format, args);
    va_end(args);
    const ImVec2 valueSize = ImGui::CalcTextSize(value);
    const ImVec2 valuePos(labelBox.Max.x + style.ItemInnerSpacing.x, start.y);
    window->DrawList->AddText(valuePos, ImGui::GetColorU32(ImGuiCol_Text), value);
    const ImRect total(start, ImVec2(valuePos.x + valueSize.x, start.y + ImMax(lineHeight, valueSize.y)));
    // Drawing straight to the draw list moves no cursor, so the layout has to be told the size
    // used.
    ImGui::ItemSize(total, 0.0f);
    ImGui::ItemAdd(total, 0);
}

bool RightAlignedCheckbox(const char* label, bool* value) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Puts the box's right edge at the item width: with a width of 200, a frame height of 25 and
    // both spacings 8, the dummy takes 167, SameLine adds 8, and the box spans 175 to 200.
    const float spacer = ImGui::CalcItemWidth() - ImGui::GetFrameHeight() - style.ItemInnerSpacing.x;
    ImGui::Dummy(ImVec2(ImMax(spacer, 0.0f), 0.0f));
    ImGui::SameLine();
    return ImGui::Checkbox(label, value);
}

} // namespace ImGuios
