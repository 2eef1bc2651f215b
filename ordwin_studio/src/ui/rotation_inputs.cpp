/*
 * Draws rotations, transforms and inertia tensors as rows or grids of number drags and writes
 * edits back to the caller's storage. Transforms go through the quaternion widget, which leads to
 * RotationInput; there the quaternion is turned into angles for display and rebuilt from them
 * after an edit. While an angle field is active, one shared cache supplies the angles instead, so
 * the conversion does not disturb the drag.
 */
#include "ui/rotation_inputs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/units.h"

namespace ordwin::studio {

namespace {

constexpr float kDegreesToRadians = 0.017453292f;
constexpr double kHalfPi = 1.57079632679489661923;

// The rotation widget being dragged and the angles it showed, so that a drag edits the user's own
// triple instead of one re-derived from the quaternion every frame (which jumps near ±90° pitch).
struct RotationEditCache {
    ImGuiID id = 0;
    tarvo::NdArray<float, 3> degrees{};
};
// One entry serves every rotation widget because ImGui has only one active item at a time. An id
// of 0 means that none is being edited.
RotationEditCache g_rotationEdit;

bool RawRotationInput(const char* label, float* x, float* y, float* z, float* w) {
    float components[4] = {*x, *y, *z, *w};
    if (!ImGui::DragFloat4(label, components, 0.01f, -1.0f, 1.0f, "%.4f")) {
        return false;
    }
    *x = components[0];
    *y = components[1];
    *z = components[2];
    *w = components[3];
    return true;
}

} // namespace

tarvo::NdArray<float, 3> RollPitchYawDegrees(float x, float y, float z, float w) {
    // Rounding or a quaternion not quite of unit length can push this sine slightly past 1, where
    // asin would give NaN; the clamp prevents that.
    const double s = std::clamp(2.0 * (double(w) * y - double(x) * z), -1.0, 1.0);
    double roll = 0.0;
    double pitch = 0.0;
    double yaw = 0.0;
    // The test fails within about 0.06 degrees of vertical pitch, where the atan2 arguments for
    // roll and yaw both approach zero and their ratio becomes unreliable.
    if (1.0 - s * s > 0.000001) {
        roll = std::atan2(2.0 * (double(y) * z + double(w) * x), 1.0 - 2.0 * (double(x) * x + double(y) * y));
        pitch = std::asin(s);
        yaw = std::atan2(2.0 * (double(x) * y + double(w) * z), 1.0 - 2.0 * (double(y) * y + double(z) * z));
    } else {
        const double sign = s >= 0.0 ? 1.0 : -1.0;
        pitch = sign * kHalfPi;
        // Only the combined turn can be recovered here: roll 30, pitch 90, yaw 50 comes back as
        // roll 0, pitch 90, yaw 20, which is the same rotation.
        yaw = std::atan2(2.0 * sign * (double(y) * z - double(w) * x), 1.0 - 2.0 * (double(x) * x + double(z) * z));
    }
    tarvo::NdArray<float, 3> degrees{{static_cast<float>(roll) * kRadiansToDegrees,
                                      static_cast<float>(pitch) * kRadiansToDegrees,
                                      static_cast<float>(yaw) * kRadiansToDegrees}};
    for (float& angle : degrees) {
        // Also turns a tiny negative angle into plain zero, so the field does not show "-0.0000".
        if (std::fabs(angle) < 0.00005f) {
            angle = 0.0f;
        }
    }
    return degrees;
}

// Applies roll about X first, then pitch about Y, then yaw about Z, all about fixed axes. The
// order must match RollPitchYawDegrees. A yaw of 90 alone gives (0, 0, 0.7071, 0.7071).
tarvo::Quaternion QuaternionFromRollPitchYaw(const tarvo::NdArray<float, 3>& degrees) {
    const float roll = degrees[0] * kDegreesToRadians * 0.5f;
    const float pitch = degrees[1] * kDegreesToRadians * 0.5f;
    const float yaw = degrees[2] * kDegreesToRadians * 0.5f;
    const float sr = std::sin(roll), cr = std::cos(roll);
    const float sp = std::sin(pitch), cp = std::cos(pitch);
    const float sy = std::sin(yaw), cy = std::cos(yaw);
    return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy};
}

bool RotationInput(const char* label, float* x, float* y, float* z, float* w, int mode) {
    if (mode != 1) {
        return RawRotationInput(label, x, y, z, w);
    }
    char pattern[32];
    std::snprintf(pattern, sizeof(pattern), "%%.%d%c %s", 4, 'f', "°");
    const ImGuiID id = ImGui::GetID(label);
    // Dragging pitch to 95 shows why the cache is needed: derived from the quaternion, the same
    // rotation would read 180, 85, 180 in the next frame.
    tarvo::NdArray<float, 3> degrees =
        g_rotationEdit.id == id ? g_rotationEdit.degrees : RollPitchYawDegrees(*x, *y, *z, *w);
    const bool changed = DragFloat3Colored(label, degrees.data(), pattern, 0, 1.0f, -180.0f, 180.0f);

    // The three fields are "##v" inside the label's scope and their index's scope.
    bool active = false;
    // Asked after the drag call, so that a field that became active in this very frame is already
    // seen.
    const ImGuiID activeId = ImGui::GetActiveID();
    ImGui::PushID(label);
    for (int i = 0; i < 3 && !active; ++i) {
        ImGui::PushID(i);
        active = activeId != 0 && ImGui::GetID("##v") == activeId;
        ImGui::PopID();
    }
    ImGui::PopID();
    // Stores the angles after this frame's edit, so the next frame continues from them. The other
    // branch clears the entry only if it belongs to this widget, leaving another widget's drag
    // alone.
    if (active) {
        g_rotationEdit.id = id;
        g_rotationEdit.degrees = degrees;
    } else if (g_rotationEdit.id == id) {
        g_rotationEdit.id = 0;
    }

    // Without an edit the quaternion is left untouched, so showing it adds no rounding error.
    if (changed) {
        const tarvo::Quaternion q = QuaternionFromRollPitchYaw(degrees);
        *x = q.x;
        *y = q.y;
        *z = q.z;
        *w = q.w;
    }
    return changed;
}

bool QuaternionInput(const char* label, tarvo::Quaternion* rotation, int mode) {
    tarvo::Quaternion copy = *rotation;
    if (!RotationInput(label, &copy.x, &copy.y, &copy.z, &copy.w, mode)) {
        return false;
    }
    *rotation = copy;
    return true;
}

bool TransformInput(const char* label, tarvo::Quaternion* rotation, tarvo::NdArray<float, 3>* translation) {
    // The labels "Translation" and "Rotation" are the same for every transform, so this scope is
    // what keeps several of them apart.
    ImGui::PushID(label);
    char pattern[32];
    std::snprintf(pattern, sizeof(pattern), "%%.%d%c %s", 4, 'f', "m");
    tarvo::NdArray<float, 3> position = *translation;
    bool changed = false;
    if (DragFloat3Colored("Translation", position.data(), pattern, 0, 0.01f, 0.0f, 0.0f)) {
        *translation = position;
        changed = true;
    }
    // The call stands to the right of |=, so the rotation is drawn even in a frame where the
    // translation changed.
    changed |= QuaternionInput("Rotation", rotation, 1);
    ImGui::PopID();
    return changed;
}

bool TransformRTInput(const char* label, tarvo::TransformRT* transform) {
    return TransformInput(label, &transform->rotation, &transform->translation);
}

bool InertiaTensorInput(const char* label, float* values, float speed, float min, float max) {
    static const char* const kNames[6] = {"Ixx", "Ixy", "Ixz", "Iyy", "Iyz", "Izz"};
    // Maps a grid cell to its stored value. Row 2, column 1 and row 1, column 2 both give 4, which
    // is Iyz.
    static const int kCellValue[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    ImGui::PushID(label);
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    // Three cells and the two gaps between them fill the item width: 308 with gaps of 4 gives
    // cells of 100.
    const float cellWidth = (ImGui::CalcItemWidth() - 2.0f * spacing) / 3.0f;
    char patterns[6][48];
    for (int i = 0; i < 6; ++i) {
        char number[32];
        BuildNumberPattern(number, sizeof(number), 4, values[i], nullptr);
        std::snprintf(patterns[i], sizeof(patterns[i]), "%s= %s", kNames[i], number);
    }
    bool changed = false;
    for (int row = 0; row < 3; ++row) {
        ImGui::PushID(row);
        for (int column = 0; column < 3; ++column) {
            if (column > 0) {
                ImGui::SameLine(0.0f, spacing);
            }
            char id[16];
            std::snprintf(id, sizeof(id), "##%d%d", row, column);
            // The label's visible text stands right of the middle row.
            const char* cellLabel = row == 1 && column == 2 ? label : id;
            const int index = kCellValue[row][column];
            ImGui::SetNextItemWidth(cellWidth);
            // Rows are drawn from the top, so each editable cell comes before its mirror below the
            // diagonal, and the mirror shows an edit in the same frame.
            if (column >= row) {
                changed |= ImGui::DragFloat(cellLabel, &values[index], speed, min, max, patterns[index]);
            } else {
                ImGui::BeginDisabled();
                // The mirror works on a copy, so only the upper cell can ever write the stored
                // value.
                float mirrored = values[index];
                ImGui::DragFloat(cellLabel, &mirrored, speed, min, max, patterns[index]);
                ImGui::EndDisabled();
            }
        }
        ImGui::PopID();
    }
    ImGui::PopID();
    return changed;
}

} // namespace ordwin::studio
