#pragma once

#include <imgui.h>

namespace ImGuios {

// A button drawn at a quarter of the style's alpha while *value is false; a press flips the value.
// Returns whether it was pressed.
bool ToggleButton(const char* label, bool* value, const ImVec2& size = ImVec2(0.0f, 0.0f));

// An on/off switch one frame high and 1.55 frames wide; a click flips the value. Returns whether
// it was clicked.
bool ToggleSwitch(const char* label, bool* value);

// A button in the given colour; hovered it is lighter (0.2 + 0.8 c per channel), held darker
// (0.8 c), alpha unchanged. Returns whether it was pressed.
bool ColoredButton(const char* label, const ImVec4& color, const ImVec2& size = ImVec2(0.0f, 0.0f));

// The library's labelled text with its parts swapped: the label clipped to the item width on the
// left, the formatted value to its right.
void LabelTextLeft(const char* label, const char* format, ...) IM_FMTARGS(2);

// A checkbox whose box lines up with the right end of the other items of the window.
bool RightAlignedCheckbox(const char* label, bool* value);

} // namespace ImGuios
