#pragma once

#include <imgui.h>

namespace ordwin::studio {

// The viewport's axis triad: the six directions of the user's coordinate space projected with the
// camera's orientation, drawn far to near and labelled. cameraModel is the camera-to-world matrix
// (4 x 4 doubles, column by column: right, up, back, position); axes is the space's 3 x 3 matrix,
// row by row, whose columns are the world directions of its X, Y and Z. Clicking an axis end (a
// press and release without dragging) returns true and sets *clickedAxis (0 X, 1 Y, 2 Z, 3 -X,
// 4 -Y, 5 -Z of the world when the end matches one, else the space's own index); a press that
// drags sets *dragged instead. A null font uses the current one.
bool OrientationGizmo(const char* label, const double cameraModel[16], const float axes[9], float centerX,
                      float centerY, float radius, ImFont* font, int* clickedAxis, bool* dragged);

} // namespace ordwin::studio
