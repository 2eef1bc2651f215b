#pragma once

#include <imgui.h>

namespace ordwin::studio::gizmo {

// The studio's transform gizmo on the UI's draw lists: axis arrows to move, axis rings to turn and
// axis handles to scale a 4 x 4 model matrix (column-major floats), seen through a view and a
// projection matrix of the same layout. One manipulation at a time, UI thread only.
enum Operation : int {
    TRANSLATE_X = 1 << 0,
    TRANSLATE_Y = 1 << 1,
    TRANSLATE_Z = 1 << 2,
    ROTATE_X = 1 << 3,
    ROTATE_Y = 1 << 4,
    ROTATE_Z = 1 << 5,
    ROTATE_SCREEN = 1 << 6,
    SCALE_X = 1 << 7,
    SCALE_Y = 1 << 8,
    SCALE_Z = 1 << 9,
    TRANSLATE = TRANSLATE_X | TRANSLATE_Y | TRANSLATE_Z,
    ROTATE = ROTATE_X | ROTATE_Y | ROTATE_Z | ROTATE_SCREEN,
    SCALE = SCALE_X | SCALE_Y | SCALE_Z,
};
// Axes of the model (LOCAL) or of the world (WORLD); scaling always uses the model's axes.
enum Mode : int { LOCAL = 0, WORLD = 1 };

// Axis colours (X, Y, Z), plane colours and the colour of the handle under the pointer or in use.
struct Style {
    ImVec4 axisColors[3];
    ImVec4 planeColors[3];
    ImVec4 selectionColor;
};
Style& GetStyle();

// The draw list to draw into: null takes the current window's.
void SetDrawlist(ImDrawList* drawList = nullptr);
// The screen rectangle (UI points) that the projection maps onto.
void SetRect(float x, float y, float width, float height);
void SetOrthographic(bool orthographic);
// Draws the gizmo of the operation over the matrix and runs a manipulation of it with the left
// button; true in each frame the matrix changed. snap (three values: metres, degrees or scale
// steps; only the first is used) rounds the change from the start of the manipulation; null for
// none. deltaMatrix, when not null, receives this frame's change.
bool Manipulate(const float* view, const float* projection, int operation, int mode, float* matrix,
                float* deltaMatrix = nullptr, const float* snap = nullptr);
// A manipulation is running.
bool IsUsing();
// The pointer is over a handle of the last Manipulate.
bool IsOver();

} // namespace ordwin::studio::gizmo
