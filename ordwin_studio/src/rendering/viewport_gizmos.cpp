// The controls over the viewport image: the transform gizmo with its toolbar, the orientation
// gizmo and the camera toolbar.

#include <imgui.h>

#include <math/mat3.h>
#include <math/mat4.h>
#include <math/quat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/app.h"
#include "imguios/imgui_compat.h"
#include "rendering/camera_controller.h"
#include "rendering/viewport.h"
#include "tarvo_renderer/scene/scene.h"
#include "ui/icons.h"
#include "ui/orientation_gizmo.h"
#include "ui/studio_widgets.h"
#include "ui/transform_gizmo.h"

namespace ordwin::studio {

using filament::math::float2;
using filament::math::float3;
using filament::math::mat3f;
using filament::math::mat4f;
using filament::math::quatf;

namespace {

// Glyphs of the studio's icon font.
constexpr const char* kTranslateGlyph = icons::kTranslate;
constexpr const char* kRotateGlyph = icons::kRotate;
constexpr const char* kScaleGlyph = icons::kScale;
constexpr const char* kLocalGlyph = icons::kLocalSpace;
constexpr const char* kWorldGlyph = icons::kWorldSpace;
constexpr const char* kSnapGlyph = icons::kSnap;
constexpr const char* kArrowGlyph = icons::kDown;
constexpr const char* kHomeGlyph = icons::kHome;
constexpr const char* kPerspectiveGlyph = icons::kPerspective;
constexpr const char* kOrthographicGlyph = icons::kOrthographic;

// Plain ints, so they compare directly with _gizmoOperation, which the toolbar writes and
// ManipulateSelection hands to the gizmo.
constexpr int kTranslate = gizmo::TRANSLATE;
constexpr int kRotate = gizmo::ROTATE;
constexpr int kScale = gizmo::SCALE;

// The snap steps offered per operation; the rotation steps are in degrees. A row holds at most
// seven, since ShowSnapPresetRow keeps the first of the table's nine columns for the label and the
// last for the typed value.
const double kTranslatePresets[] = {0.001, 0.01, 0.1, 1.0, 10.0};
const double kRotatePresets[] = {1.0, 5.0, 10.0, 15.0, 30.0, 45.0, 90.0};
const double kScalePresets[] = {0.1, 0.25, 0.5, 1.0};

// The controls' distance from the window's edges and from each other's rows, and the width the
// orientation gizmo keeps free at the top right.
constexpr float kControlMargin = 10.0f;
// The orientation gizmo's rectangle starts 120 from the right edge, so a toolbar ending at 140
// leaves a gap of 20.
constexpr float kOrientationGizmoReserve = 140.0f;

const float3 kAxisDirections[6] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};

// Copies the physics-to-renderer matrix into filament's layout, which is indexed column first
// while m is indexed row first. Without the swap the result would be transposed: m(0, 3) has to
// land in result[3][0].
mat4f ConverterMatrix(const tarvo::CoordinateSpaceConverter& converter) {
    const tarvo::NdArray<float, 4, 4>& m = converter.GetToTarget();
    mat4f result;
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            result[column][row] = m(row, column);
        }
    }
    return result;
}

// Asks about the item submitted last, so it must directly follow the button it describes. The text
// goes through "%s" so that a percent sign in it is not read as a format.
void ItemTooltip(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("%s", text);
    }
}

// Falls back on the font in use when the app has none of that name, so the callers can push the
// result and pop it without a check.
ImFont* ToolbarFont(OrdwinStudio* app, const char* name) {
    ImFont* font = app->GetFont(name);
    return font != nullptr ? font : ImGui::GetFont();
}

// A square toolbar button, drawn in the active colour while selected.
bool ToolbarButton(const char* glyph, const char* id, float size, bool selected) {
    char label[64];
    // ImGui shows the part before "##" but hashes the whole label. A button whose glyph changes,
    // like the local/world one, therefore gets another id with each glyph.
    std::snprintf(label, sizeof(label), "%s%s", glyph, id);
    if (selected) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    }
    const bool pressed = ImGui::Button(label, ImVec2(size, size));
    if (selected) {
        ImGui::PopStyleColor();
    }
    return pressed;
}

} // namespace

// Measures with the font pushed at the moment. LayOutControls and both toolbars push the same
// small font first; measuring with another would make the recorded rectangles differ from the
// drawn buttons. With a widest glyph of 18, a padding of 4 and a frame height of 22 the side is 18
// + 8 = 26.
float Viewport::GetToolbarButtonSize() const {
    float widest = 0.0f;
    for (const char* glyph : {kTranslateGlyph, kRotateGlyph, kScaleGlyph, kLocalGlyph, kWorldGlyph, kHomeGlyph,
                              kPerspectiveGlyph, kOrthographicGlyph}) {
        widest = std::max(widest, ImGui::CalcTextSize(glyph).x);
    }
    return std::max(widest + 2.0f * ImGui::GetStyle().FramePadding.x, ImGui::GetFrameHeight());
}

// Builds a matrix from the owner's pivot, lets the gizmo edit a copy, takes the copy apart again
// and reports the difference through applyGizmoDelta. It moves no object itself: the owner applies
// the delta, and the next call asks for the pivot anew.
bool Viewport::ManipulateSelection(float x, float y, float width, float height) {
    if (!getGizmoPivot) {
        return false;
    }
    const auto pivot = getGizmoPivot();
    if (!pivot) {
        return false;
    }
    const tarvo::Quaternion& q = pivot->first.rotation;
    const tarvo::NdArray<float, 3>& t = pivot->first.translation;
    const tarvo::NdArray<float, 3>& s = pivot->second;
    // The rotation of q scaled by 2 / |q|^2, so q need not be unit.
    const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // filament's constructor takes w first. Dividing by the length makes the quaternion unit: (0,
    // 0, 0, 2) has n = 4, is scaled by 0.5 and becomes the identity. A zero quaternion has no
    // direction and is replaced by the identity instead of being divided by 0.
    const quatf unit = n > 0.0f ? quatf(q.w, q.x, q.y, q.z) * (1.0f / std::sqrt(n)) : quatf(1.0f, 0.0f, 0.0f, 0.0f);
    const mat3f rotation(unit);
    mat4f model;
    for (int c = 0; c < 3; ++c) {
        // Scaling whole columns applies the scale along the pivot's own axes and leaves each
        // column's length equal to that axis's scale, which is how the new scale is read back
        // below. A scale of (2, 1, 1) gives columns of length 2, 1 and 1.
        model[c].xyz = rotation[c] * s[c];
    }
    model[3].xyz = float3(t[0], t[1], t[2]);
    // The gizmo works in physics coordinates: the view takes them into the renderer's space first.
    const mat4f view = mat4f(_scene->GetCameraViewMatrix()) * ConverterMatrix(_app->GetPhysicsToRenderConverter());
    const mat4f projection = mat4f(_scene->GetCameraProjectionMatrix());

    gizmo::SetDrawlist();
    gizmo::SetRect(x, y, width, height);
    gizmo::SetOrthographic(_scene->GetCameraMode() == tarvo_renderer::CameraMode::Orthographic);
    // Ctrl inverts the snapping setting.
    TransformGizmoSettings& settings = _app->GetSettings().viewport.transformGizmo;
    const bool snapping = settings.enabled != ImGui::GetIO().KeyCtrl;
    float snap[3] = {0.0f, 0.0f, 0.0f};
    if (snapping) {
        // One step serves all three axes. An operation that is none of the three single ones gets
        // a step of 0.
        const double v = _gizmoOperation == kTranslate ? settings.translate
                         : _gizmoOperation == kScale   ? settings.scale
                         : _gizmoOperation == kRotate  ? settings.rotateDeg
                                                       : 0.0;
        snap[0] = snap[1] = snap[2] = static_cast<float>(v);
    }
    mat4f edited = model;
    const bool changed = gizmo::Manipulate(&view[0][0], &projection[0][0], _gizmoOperation, _gizmoMode, &edited[0][0],
                                           nullptr, snapping ? snap : nullptr);

    bool valid = false;
    float3 newScale{1.0f};
    quatf newRotation(1.0f, 0.0f, 0.0f, 0.0f);
    float3 newTranslation{0.0f};
    if (changed) {
        // Undoes the composition above: column lengths are the scales, and the columns divided by
        // them are the rotation. An axis shrunk to 1e-6 or less has no usable direction, so valid
        // stays false and no delta is sent for this frame.
        newScale = {length(edited[0].xyz), length(edited[1].xyz), length(edited[2].xyz)};
        if (newScale.x > 1e-6f && newScale.y > 1e-6f && newScale.z > 1e-6f) {
            const mat3f columns(edited[0].xyz / newScale.x, edited[1].xyz / newScale.y, edited[2].xyz / newScale.z);
            newRotation = columns.toQuaternion();
            const float m = length(newRotation);
            // Brought back to unit length so that rounding in the matrix does not leak into the
            // delta's rotation.
            newRotation = m > 0.0f ? newRotation * (1.0f / m) : quatf(1.0f, 0.0f, 0.0f, 0.0f);
            newTranslation = edited[3].xyz;
            valid = true;
        }
    }

    const bool using_ = gizmo::IsUsing();
    // Runs in the first frame of a manipulation, when the gizmo is held now but was not at the
    // last call. The pivot's scale becomes the base of the ratios, and the threshold is asked for
    // once and kept until the next manipulation.
    if (using_ && !_gizmoWasUsing) {
        _gizmoLastScale = {s[0], s[1], s[2]};
        _gizmoStartThreshold = getGizmoStartThreshold ? getGizmoStartThreshold() : 0.0f;
        if (_gizmoStartThreshold > 0.0f) {
            _gizmoStartPending = true;
        } else if (onGizmoStart) {
            onGizmoStart();
        }
    }
    // Letting go before the threshold is passed cancels the pending start, so onGizmoStart is not
    // called for a mere click on a handle.
    if (!using_) {
        _gizmoStartPending = false;
    }
    _gizmoWasUsing = using_;
    if (_gizmoStartPending) {
        const ImVec2 moved = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left);
        // Compares squares to do without a root: with a threshold of 4, a move of (3, 2) gives 13
        // < 16 and waits, while (3, 3) gives 18 and starts. ImGui reports a zero delta until its
        // own drag threshold is passed, so a smaller value here takes effect only from there.
        if (moved.x * moved.x + moved.y * moved.y >= _gizmoStartThreshold * _gizmoStartThreshold) {
            _gizmoStartPending = false;
            if (onGizmoStart) {
                onGizmoStart();
            }
        }
    }
    // Must come after the start handling, so that onGizmoStart runs before the first delta of the
    // same frame. While the start is pending no delta is sent and _gizmoLastScale stays as it was,
    // so the first delta sent afterwards contains the scaling held back until then.
    if (valid && !_gizmoStartPending && applyGizmoDelta) {
        // The delta carries this frame's pivot onto the new one; scales go as ratios because
        // several items may share the gizmo.
        const quatf r = newRotation * inverse(unit);
        // The delta maps a point p to r * p + moved, turning about the origin, so the translation
        // must make up for where r takes the pivot. For a pivot at (1, 0, 0) turned a quarter
        // about z in place, r takes it to (0, 1, 0) and moved is (1, -1, 0), which brings it back.
        const float3 moved = newTranslation - r * float3(t[0], t[1], t[2]);
        tarvo::TransformRT delta;
        delta.rotation = {r.x, r.y, r.z, r.w};
        delta.translation = {moved.x, moved.y, moved.z};
        // Each ratio is relative to the last one sent, so they multiply up to the whole change:
        // going from 1 to 1.2 and then to 1.5 sends 1.2 and 1.25.
        const float3 ratio = newScale / _gizmoLastScale;
        _gizmoLastScale = newScale;
        applyGizmoDelta(delta, {ratio.x, ratio.y, ratio.z});
    }
    // Hovering counts as well as holding, whether or not anything changed this frame.
    return gizmo::IsOver() || gizmo::IsUsing();
}

float2 Viewport::PlaceGizmoToolbar(float windowWidth, float toolbarWidth, float rowHeight, float showRight,
                                   float centreWidth, float spacing) {
    const float left = windowWidth - kOrientationGizmoReserve - toolbarWidth;
    // The first x free of the Show button and of the centred buttons. For a window of 800, a
    // toolbar of 200, centred buttons of 100, showRight 60 and spacing 8, it is 450 + 8 = 458, and
    // left = 460 fits the top row. At a width of 780, left = 440 falls short of 448 and the
    // toolbar takes the second row.
    const float clear = std::max(showRight, centreWidth > 0.0f ? 0.5f * (windowWidth + centreWidth) : 0.0f) + spacing;
    if (left >= clear) {
        return {left, kControlMargin};
    }
    return {kControlMargin, kControlMargin + rowHeight + spacing};
}

// Has to run before ShowGizmoToolbar in a frame, since that draws at _gizmoToolbarAt. The
// rectangles are computed separately from the drawing code, so a change of size or position in a
// toolbar must be made here too.
void Viewport::LayOutControls(float width, bool showCameraControls, bool showGizmoToolbar) {
    const ImGuiStyle& style = ImGui::GetStyle();
    _controlRects.clear();
    const auto add = [this](const char* name, float left, float top, float right, float bottom) {
        _controlRects.push_back({name, left, top, right, bottom});
    };
    const float rowHeight = ImGui::GetFrameHeight();
    // Stays 0 without Show menu entries, which leaves the centred buttons as the one limit on the
    // top row.
    float showRight = 0.0f;
    if (!_showMenuItems.empty()) {
        showRight = kControlMargin + ImGui::CalcTextSize("Show").x + 2.0f * style.FramePadding.x;
        add("Show", kControlMargin, kControlMargin, showRight, kControlMargin + rowHeight);
    }
    if (topRowCentreWidth > 0.0f) {
        add("Playback", 0.5f * (width - topRowCentreWidth), kControlMargin, 0.5f * (width + topRowCentreWidth),
            kControlMargin + rowHeight);
    }
    ImGui::PushFont(ToolbarFont(_app, "Roboto Regular Small"));
    const float b = GetToolbarButtonSize();
    const float fieldWidth = std::max(b, ImGui::CalcTextSize("0000.00").x + 2.0f * style.FramePadding.x);
    ImGui::PopFont();
    if (showGizmoToolbar) {
        // Five square buttons (three operations, space, snap) and the arrow at 0.6 of a side, with
        // four gaps because the arrow touches the snap button. With a side of 26 and a spacing of
        // 8 this is 145.6 + 32 = 177.6.
        const float toolbarWidth = 5.6f * b + 4.0f * style.ItemSpacing.x;
        _gizmoToolbarAt = PlaceGizmoToolbar(width, toolbarWidth, std::max(rowHeight, b), showRight, topRowCentreWidth,
                                            style.ItemSpacing.x);
        add("Gizmo Toolbar", _gizmoToolbarAt.x, _gizmoToolbarAt.y, _gizmoToolbarAt.x + toolbarWidth,
            _gizmoToolbarAt.y + b);
    }
    // Computed before the controls at the right edge are added, so those do not push framing down.
    // Without any top control it is 0; a toolbar on the second row at y = 44 with a side of 26
    // ends at 70 and gives 80.
    _topInset = 0.0f;
    for (const ControlRect& rect : _controlRects) {
        _topInset = std::max(_topInset, rect.bottom + kControlMargin);
    }
    if (showCameraControls) {
        // The square around the circle that ShowOrientationGizmo draws: centre 70 from the right
        // and the top, radius 50.
        add("Orientation Gizmo", width - 120.0f, 20.0f, width - 20.0f, 120.0f);
        const float right = width - 10.0f;
        // Three rows starting at 140, the same as the 100 + 40 in ShowCameraToolbar. The left edge
        // includes the camera icon beside the speed field.
        add("Camera Toolbar", right - fieldWidth - style.ItemSpacing.x - b, 140.0f, right,
            140.0f + 3.0f * b + 2.0f * style.ItemSpacing.y);
    }
}

// Returns true for a click on one of the toolbar's own buttons. The W, E and R keys and the
// choices in the snap popup take effect without being reported.
bool Viewport::ShowGizmoToolbar() {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 100.0f);
    ImGui::PushFont(ToolbarFont(_app, "Roboto Regular Small"));
    const float b = GetToolbarButtonSize();
    const ImVec2 window = ImGui::GetWindowPos();
    // Left of the orientation gizmo, or under the Show button where the top row is too narrow.
    ImGui::SetCursorScreenPos(ImVec2(window.x + _gizmoToolbarAt.x, window.y + _gizmoToolbarAt.y));
    bool pressed = false;
    const struct {
        const char* glyph;
        const char* id;
        const char* tooltip;
        int operation;
    } operations[] = {{kTranslateGlyph, "##GizmoTranslate", "Translate (W)", kTranslate},
                      {kRotateGlyph, "##GizmoRotate", "Rotate (E)", kRotate},
                      {kScaleGlyph, "##GizmoScale", "Scale (R)", kScale}};
    for (const auto& op : operations) {
        if (ToolbarButton(op.glyph, op.id, b, _gizmoOperation == op.operation)) {
            _gizmoOperation = op.operation;
            pressed = true;
        }
        ItemTooltip(op.tooltip);
        ImGui::SameLine();
    }
    // Read before the button, so that glyph and tooltip describe the same state in the frame of
    // the click.
    const bool local = _gizmoMode == gizmo::LOCAL;
    if (ToolbarButton(local ? kLocalGlyph : kWorldGlyph, "##GizmoSpace", b, false)) {
        _gizmoMode = _gizmoMode == gizmo::LOCAL ? gizmo::WORLD : gizmo::LOCAL;
        pressed = true;
    }
    ItemTooltip(local ? "Local Space" : "World Space");
    ImGui::SameLine();

    // The snap switch and its settings arrow look like one split button.
    TransformGizmoSettings& settings = _app->GetSettings().viewport.transformGizmo;
    char snapLabel[32];
    std::snprintf(snapLabel, sizeof(snapLabel), "%s##GizmoSnap", kSnapGlyph);
    if (PillButton(snapLabel, ImDrawFlags_RoundCornersLeft, settings.enabled, ImVec2(b, b))) {
        settings.enabled = !settings.enabled;
        _app->SaveSettings();
        pressed = true;
    }
    ItemTooltip("Snap (hold Ctrl to toggle)");
    ImGui::SameLine(0.0f, 0.0f);
    char arrowLabel[32];
    std::snprintf(arrowLabel, sizeof(arrowLabel), "%s##GizmoSnapSettings", kArrowGlyph);
    if (PillButton(arrowLabel, ImDrawFlags_RoundCornersRight, false, ImVec2(0.6f * b, b))) {
        // ImGui combines a popup's name with the current id stack, so this call and BeginPopup
        // below must stay at the same level of it.
        ImGui::OpenPopup("##SnapSettings");
        pressed = true;
    }
    ItemTooltip("Snap settings");
    // Must be read while the arrow is still the last item; later calls would give another item's
    // corner.
    const ImVec2 arrowCorner = ImGui::GetItemRectMax();

    // W, E and R only while this window has the focus, nobody types, the camera is not flying and
    // the gizmo is not held.
    if (ImGui::IsWindowFocused() && !ImGui::GetIO().WantCaptureKeyboard &&
        !ImGui::IsMouseDown(ImGuiMouseButton_Right) && !gizmo::IsUsing()) {
        if (ImGuios::IsKeyChordPressed(ImGuios::KeyW)) {
            _gizmoOperation = kTranslate;
        }
        if (ImGuios::IsKeyChordPressed(ImGuios::KeyE)) {
            _gizmoOperation = kRotate;
        }
        if (ImGuios::IsKeyChordPressed(ImGuios::KeyR)) {
            _gizmoOperation = kScale;
        }
    }
    ImGui::PopFont();
    ImGui::PopStyleVar();

    // The popup comes after the round frame style has been popped, so its buttons keep the usual
    // corners. The font is pushed and popped outside the condition, which balances the stack
    // whether or not the popup is open.
    ImGui::PushFont(ToolbarFont(_app, "Roboto Regular Small"));
    // The pivot (1, 0) puts the popup's top right corner at the arrow's bottom right, so it opens
    // downwards and to the left.
    ImGui::SetNextWindowPos(arrowCorner, ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    if (ImGui::BeginPopup("##SnapSettings")) {
        ImGuios::PushKeepPopupsOpen();
        if (ImGui::BeginTable("##SnapGrid", 9, ImGuiTableFlags_SizingFixedFit)) {
            ShowSnapPresetRow("Translate", settings.translate, kTranslatePresets, IM_ARRAYSIZE(kTranslatePresets));
            ShowSnapPresetRow("Rotate", settings.rotateDeg, kRotatePresets, IM_ARRAYSIZE(kRotatePresets));
            ShowSnapPresetRow("Scale", settings.scale, kScalePresets, IM_ARRAYSIZE(kScalePresets));
            ImGui::EndTable();
        }
        ImGuios::PopItemFlag();
        ImGui::EndPopup();
    }
    ImGui::PopFont();
    return pressed;
}

// setting refers directly to the app's settings, so a click or a typed value applies at once and
// is then saved.
void Viewport::ShowSnapPresetRow(const char* label, double& setting, const double* presets, int count) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    for (int i = 0; i < count; ++i) {
        ImGui::TableNextColumn();
        char text[32];
        // The row's label keeps the ids apart, because values recur between rows: 1 is a preset in
        // all three.
        std::snprintf(text, sizeof(text), "%g##%s", presets[i], label);
        // Kept in a variable because the click below changes setting; testing again for the pop
        // would unbalance the style stack. Exact comparison works because a click stores the
        // preset itself, and a value that is no preset highlights nothing.
        const bool current = setting == presets[i];
        if (current) {
            ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        }
        if (ImGui::Button(text, ImVec2(44.0f, 0.0f))) {
            setting = presets[i];
            _app->SaveSettings();
        }
        if (current) {
            ImGui::PopStyleColor();
        }
    }
    // Jumps over the cells a shorter row leaves empty (the scale row fills 1 to 4), so the three
    // fields line up in the last column.
    ImGui::TableSetColumnIndex(8);
    char id[32];
    std::snprintf(id, sizeof(id), "##custom%s", label);
    ImGui::SetNextItemWidth(96.0f);
    if (ImGui::InputDouble(id, &setting, 0.0, 0.0, "%g")) {
        _app->SaveSettings();
    }
}

bool Viewport::ShowOrientationGizmo() {
    const ImVec2 window = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const float centreX = window.x + size.x - 70.0f;
    const float centreY = window.y + 70.0f;
    const filament::math::mat4 model = _scene->GetCameraModelMatrix();
    double cameraModel[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // Column after column, so the camera's position is in elements 12 to 14.
            cameraModel[c * 4 + r] = model[c][r];
        }
    }
    // The space's axes as world directions: the columns of the physics-to-renderer rotation.
    const tarvo::NdArray<float, 3, 3>& rotation = _app->GetPhysicsToRenderConverter().GetRotation();
    float axes[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Stored row by row: the direction of axis i is elements i, 3 + i and 6 + i.
            axes[r * 3 + c] = rotation(r, c);
        }
    }
    int clicked = -1;
    bool dragged = false;
    const bool wasClicked = OrientationGizmo("OrientationGizmo", cameraModel, axes, centreX, centreY, 50.0f,
                                             _app->GetFont("Roboto Bold Small"), &clicked, &dragged);
    // The hover and active tests refer to the item OrientationGizmo submitted, so they must stay
    // right behind that call. They make the gizmo claim the mouse even when nothing was clicked.
    const bool took = wasClicked || ImGui::IsItemHovered() || ImGui::IsItemActive();
    // The range check guards the table lookup, as clicked starts at -1. A click takes precedence
    // over a drag reported in the same frame.
    if (wasClicked && clicked >= 0 && clicked < 6) {
        const float3 d = kAxisDirections[clicked];
        // FocusCameraOnSelection expects its direction in the physics space, hence the conversion
        // from the renderer's.
        const tarvo::NdArray<float, 3> physics = _app->GetRenderToPhysicsConverter().RotateVector({d.x, d.y, d.z});
        FocusCameraOnSelection(float3{physics[0], physics[1], physics[2]});
    } else if (dragged) {
        const ImGuiIO& io = ImGui::GetIO();
        _camera->Orbit(io.MouseDelta.x, io.MouseDelta.y, 0.75);
    }
    return took || dragged;
}

// Returns true when the speed, the view or the projection was changed; merely hovering over the
// controls does not count.
bool Viewport::ShowCameraToolbar() {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 100.0f);
    ImGui::PushFont(ToolbarFont(_app, "Roboto Regular Small"));
    const ImGuiStyle& style = ImGui::GetStyle();
    const float b = GetToolbarButtonSize();
    const ImVec2 window = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const float right = window.x + size.x - 10.0f;
    const float top = window.y + 100.0f;
    const float fieldWidth = std::max(b, ImGui::CalcTextSize("0000.00").x + 2.0f * style.FramePadding.x);
    const float fieldX = right - fieldWidth;
    const float rowY = top + 40.0f;
    bool changed = false;

    // A camera moving to the right, left of the field.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 color = ImGui::GetColorU32(ImGuiCol_Text);
    const ImVec2 g(fieldX - style.ItemSpacing.x - b, rowY);
    // Maps coordinates within the icon's square cell, 0 to 1 each way, to the screen, so the
    // drawing scales with the button side. With a side of 20, (0.5, 0.5) is 10 right of and 10
    // below g.
    const auto at = [&](float x, float y) { return ImVec2(g.x + x * b, g.y + y * b); };
    const float thickness = std::max(0.07f * b, 1.0f);
    draw->AddRect(at(0.40f, 0.30f), at(0.95f, 0.72f), color, 0.08f * b, ImDrawFlags_RoundCornersAll, thickness);
    draw->AddRectFilled(at(0.50f, 0.22f), at(0.66f, 0.31f), color, 0.04f * b);
    draw->AddCircle(at(0.69f, 0.51f), 0.11f * b, color, 0, thickness);
    draw->AddLine(at(0.02f, 0.40f), at(0.36f, 0.40f), color, thickness);
    draw->AddLine(at(0.10f, 0.51f), at(0.36f, 0.51f), color, thickness);
    draw->AddLine(at(0.04f, 0.62f), at(0.36f, 0.62f), color, thickness);

    // Centres the field on a row as high as the buttons: with a side of 26 and a frame height of
    // 22 it starts 2 lower.
    ImGui::SetCursorScreenPos(ImVec2(fieldX, rowY + (b - ImGui::GetFrameHeight()) / 2.0f));
    ImGui::SetNextItemWidth(fieldWidth);
    double speed = _camera->GetFlySpeed();
    const bool edited = ImGui::InputDouble("##CameraFlySpeed", &speed, 0.0, 0.0, "%.2f");
    if (edited || ImGui::IsItemDeactivatedAfterEdit()) {
        _camera->SetFlySpeed(speed);
        // Reads the speed back from the controller, so the saved value is the one in effect and
        // not merely the one typed.
        _app->GetSettings().viewport.camera.flySpeed = _camera->GetFlySpeed();
        _app->SaveSettings();
        changed = true;
    }
    ItemTooltip("Camera fly speed (scroll while flying to adjust)");

    ImGui::SetCursorScreenPos(ImVec2(right - b, rowY + b + style.ItemSpacing.y));
    if (ToolbarButton(kHomeGlyph, "##FrameScene", b, false)) {
        // Points from the target towards the camera in physics axes: midway between x and y, and
        // about 19.5 degrees above their plane, since 0.5 / sqrt(2) is 0.354.
        FocusCameraOnAll(float3{1.0f, 1.0f, 0.5f});
        changed = true;
    }
    ItemTooltip("Home View (Home)");

    // Read before the click, so the glyph, the mode switched to and the tooltip all follow from
    // one state within the frame.
    const bool perspective = _scene->GetCameraMode() == tarvo_renderer::CameraMode::Perspective;
    ImGui::SetCursorScreenPos(ImVec2(right - b, rowY + 2.0f * (b + style.ItemSpacing.y)));
    if (ToolbarButton(perspective ? kPerspectiveGlyph : kOrthographicGlyph, "##Projection", b, false)) {
        _scene->SetCameraMode(perspective ? tarvo_renderer::CameraMode::Orthographic
                                          : tarvo_renderer::CameraMode::Perspective);
        changed = true;
    }
    ItemTooltip(perspective ? "Perspective (Numpad 5)" : "Orthographic (Numpad 5)");
    ImGui::PopFont();
    ImGui::PopStyleVar();
    return changed;
}

} // namespace ordwin::studio
