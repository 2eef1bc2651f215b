#pragma once

#include <imgui.h>

#include <functional>
#include <string>

// The row under every displayed mesh of the model editor: surface, wireframe and statistics
// switches, the opacity slider and, while statistics are on, the read-only statistics box. UI thread.

namespace ordwin::studio {

struct StageVisualizationBinding {
    bool* showSurface = nullptr;
    bool* showWireframe = nullptr;
    bool* showStats = nullptr;
    float* opacity = nullptr;
    const std::string* statsText = nullptr;
    // The statistics box's font; null keeps the current one.
    ImFont* font = nullptr;
    // Each called after its widget changed the value.
    std::function<void()> onSurfaceToggled;
    std::function<void()> onWireframeToggled;
    std::function<void()> onOpacityChanged;
};

// This UI library has no titled separator: the title as a text line over one.
void SeparatorText(const char* text);

// The lines of the text: one more than its line breaks, none for an empty text.
int CountTextLines(const std::string& text);
// The statistics box's height in the font's line height: the text's lines, at most 10, plus the
// frame's top and bottom padding.
float StatsBoxHeight(int lineCount, float lineHeight, float framePaddingY);

// Inside the ID scope of the row's name.
void ShowStageVisualizationControls(const char* id, const StageVisualizationBinding& binding);

} // namespace ordwin::studio
