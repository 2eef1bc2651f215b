/*
 * Draws the six ends of a frame's axes as the camera sees them, at a fixed place over the current
 * window, and reports a click on an end or a drag across the area. Each call projects the axes
 * onto the camera's right and up directions, lets one button over the whole area take the mouse,
 * picks the end nearest to the pointer and then paints the ends from far to near. Nothing is kept
 * here between calls: hover and press state live in ImGui, and results go out through the return
 * value and the two pointers.
 */
#include "ui/orientation_gizmo.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>

#include "ui/units.h"

namespace ordwin::studio {

namespace {

struct Vec3 {
    float x, y, z;
};

float Dot(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Grey 0.25 blended towards the axis colour by t, opaque.
ImU32 Blend(ImU32 color, float t) {
    const ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
    return ImGui::ColorConvertFloat4ToU32(
        ImVec4(0.25f + (c.x - 0.25f) * t, 0.25f + (c.y - 0.25f) * t, 0.25f + (c.z - 0.25f) * t, 1.0f));
}

// An axis k from 0 to 2 has its opposite at k + 3, so (k + 3) % 6 turns any end into the other
// one. The directions below follow the same order.
const char* const kLabels[6] = {"X", "Y", "Z", "-X", "-Y", "-Z"};

} // namespace

// Both outputs are reset before anything can return early, so the caller may read them after every
// call. The result is true only for a click that is not a drag.
bool OrientationGizmo(const char* label, const double cameraModel[16], const float axes[9], float centerX,
                      float centerY, float radius, ImFont* font, int* clickedAxis, bool* dragged) {
    *clickedAxis = -1;
    *dragged = false;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) {
        return false;
    }

    // The matrix is stored column after column: column c starts at element c * 4.
    const auto column = [&](int c) {
        return Vec3{static_cast<float>(cameraModel[c * 4 + 0]), static_cast<float>(cameraModel[c * 4 + 1]),
                    static_cast<float>(cameraModel[c * 4 + 2])};
    };
    const Vec3 right = column(0);
    const Vec3 up = column(1);
    const Vec3 back = column(2);

    std::array<Vec3, 6> directions;
    for (int k = 0; k < 3; ++k) {
        // Axis k is column k of the 3 by 3 matrix, whose elements are stored row by row.
        directions[k] = {axes[0 * 3 + k], axes[1 * 3 + k], axes[2 * 3 + k]};
        directions[k + 3] = {-directions[k].x, -directions[k].y, -directions[k].z};
    }
    // The largest end discs have a radius of 9, so even an axis lying flat in the view stays
    // within the given radius.
    const float length = radius - 9.0f;
    std::array<ImVec2, 6> ends;
    std::array<float, 6> depth;
    for (int k = 0; k < 6; ++k) {
        // Screen y grows downwards, so the share along up is subtracted.
        ends[k] = ImVec2(centerX + length * Dot(directions[k], right), centerY - length * Dot(directions[k], up));
        depth[k] = Dot(directions[k], back);
    }

    const ImRect box(ImVec2(centerX - radius, centerY - radius), ImVec2(centerX + radius, centerY + radius));
    const ImGuiID id = window->GetID(label);
    // Registered without growing the window's content: the triad overlays the viewport image.
    const ImVec2 cursor = window->DC.CursorPos;
    const ImVec2 maxPos = window->DC.CursorMaxPos;
    ImGui::ItemSize(box);
    window->DC.CursorPos = cursor;
    window->DC.CursorMaxPos = maxPos;
    ImGui::ItemAdd(box, id);
    bool hovered = false;
    bool held = false;
    const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held, ImGuiButtonFlags_AllowItemOverlap);

    int highlighted = -1;
    if (hovered || held) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        float best = 0.0f;
        for (int k = 0; k < 6; ++k) {
            const float dx = mouse.x - ends[k].x;
            const float dy = mouse.y - ends[k].y;
            const float distance = dx * dx + dy * dy;
            // On equal distance the lower index stays, so which of two overlapping ends is found
            // here depends on their order; the test after the loop settles that case.
            if (highlighted < 0 || distance < best) {
                best = distance;
                highlighted = k;
            }
        }
        // An axis pointing straight at the camera's back shares the centre with its opposite:
        // the end pointing along the view direction is the one meant.
        if (Dot(directions[highlighted], back) > 0.9999f) {
            highlighted = (highlighted + 3) % 6;
        }
        const float threshold = ImGui::GetIO().MouseDragThreshold;
        // A zero threshold returns the true movement. The default one would report zero until the
        // drag threshold is passed.
        const ImVec2 moved = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0.0f);
        if (pressed && moved.x * moved.x + moved.y * moved.y <= threshold * threshold) {
            const Vec3 d = directions[highlighted];
            const Vec3 world[6] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
            *clickedAxis = highlighted;
            // Turns the picked end into the world axis it lies on. If the frame's X axis points
            // along world Z, a click on it gives 2 and not 0. Without a world axis within 0.1, the
            // frame's own index stands.
            for (int w = 0; w < 6; ++w) {
                const float dx = d.x - world[w].x;
                const float dy = d.y - world[w].y;
                const float dz = d.z - world[w].z;
                if (dx * dx + dy * dy + dz * dz < 0.01f) {
                    *clickedAxis = w;
                    break;
                }
            }
        }
        if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
            *dragged = true;
        }
    }

    ImDrawList* draw = window->DrawList;
    if (hovered || held) {
        draw->AddCircleFilled(ImVec2(centerX, centerY), radius, IM_COL32(255, 255, 255, 32));
    }
    std::array<int, 6> order = {0, 1, 2, 3, 4, 5};
    // Ends with a smaller depth value point away from the viewer and are painted first, so the
    // nearer ones cover them.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return depth[a] < depth[b]; });

    const bool labelHighlight = hovered && !held && !ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    ImFont* labelFont = font != nullptr ? font : ImGui::GetFont();
    const float fontSize = font != nullptr ? font->FontSize * ImGui::GetIO().FontGlobalScale : ImGui::GetFontSize();
    for (int k : order) {
        const ImU32 color = kAxisColors[k % 3];
        const float z = depth[k];
        const float x = z * 0.5f + 0.5f;
        const bool positive = k < 3;
        const bool facing = z > 0.9999f;
        bool drawLabel = true;
        bool white = false;
        if (positive) {
            // An end facing away (z = -1) gets a blend of 0.25, one lying flat (z = 0) 0.625 and
            // one facing the viewer the full colour. Rounding may push x slightly below 0 or above
            // 1, hence the limits.
            const float t = x < 0.0f ? 0.25f : std::min(x, 1.0f) * 0.75f + 0.25f;
            draw->AddLine(ImVec2(centerX, centerY), ends[k], Blend(color, t), 3.0f);
            draw->AddCircleFilled(ends[k], 9.0f, Blend(color, t));
            // For an end that faces the viewer the picked index was swapped to its opposite above,
            // so the comparison has to be swapped too.
            white = labelHighlight && (facing ? highlighted == (k + 3) % 6 : highlighted == k);
        } else if (facing) {
            draw->AddCircleFilled(ends[k], 9.0f, color);
            white = labelHighlight && highlighted == (k + 3) % 6;
        } else {
            const float clamped = std::clamp(x, 0.0f, 1.0f);
            draw->AddCircleFilled(ends[k], 8.0f, Blend(color, clamped * 0.25f));
            draw->AddCircle(ends[k], 8.0f, Blend(color, clamped * 0.75f + 0.25f), 0, 2.0f);
            // Negative ends show their label only under the pointer, unless they face the viewer
            // and cover the positive one.
            drawLabel = labelHighlight && highlighted == k;
            white = drawLabel;
        }
        if (drawLabel) {
            const ImVec2 size = labelFont->CalcTextSizeA(fontSize, FLT_MAX, 0.0f, kLabels[k]);
            draw->AddText(labelFont, fontSize, ImVec2(ends[k].x - size.x * 0.5f, ends[k].y - size.y * 0.5f),
                          white ? IM_COL32_WHITE : IM_COL32_BLACK, kLabels[k]);
        }
    }
    return *clickedAxis != -1 && !*dragged;
}

} // namespace ordwin::studio
