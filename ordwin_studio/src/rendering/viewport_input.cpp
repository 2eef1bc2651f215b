// The viewport's per-frame contents: the image, labels, controls, shortcuts, picking, the drag
// gesture and the camera.

#include <imgui.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/app.h"
#include "imguios/imgui_compat.h"
#include "rendering/camera_controller.h"
#include "rendering/render_target.h"
#include "rendering/viewport.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "ui/asset_tiles.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

using filament::math::float3;
using tarvo_renderer::SceneObject;

namespace {

constexpr int kMinimumSizePoints = 64;
// Pixels a press must move before it becomes a drag, and below which a release is a click.
constexpr float kDragStartPixels = 3.0f;
constexpr float kMinDragDepth = 0.05f;
constexpr float kMaxDragDepth = 1000.0f;
// Time constant of the drag point's smoothing, in seconds.
constexpr double kDragSmoothing = 0.05;

float Length(ImVec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Camera position and viewing direction from its model matrix.
void CameraFrame(const tarvo_renderer::Scene& scene, float3& position, float3& forward) {
    const filament::math::mat4 model = scene.GetCameraModelMatrix();
    position = float3(model[3].xyz);
    forward = normalize(-float3(model[2].xyz));
}

} // namespace

void Viewport::ShowWorldLabels(float x, float y, float width, float height) {
    DrawWorldLabels(_labels, _scene->GetCameraViewMatrix(), _scene->GetCameraProjectionMatrix(), ImVec2(x, y),
                    ImVec2(width, height));
    ClearWorldLabels(_labels);
}

// A tile of the asset browser dropped on the image adds nothing to the scene: one log row says what
// the tile is and where such a tile goes.
void Viewport::AnswerTileDrop() {
    if (!ImGui::BeginDragDropTarget()) {
        return;
    }
    // Over the image the pointer says the drop is not taken; the drop itself gets the row.
    const ImGuiPayload* payload =
        ImGui::AcceptDragDropPayload(kAssetBrowserDragDropType, ImGuiDragDropFlags_AcceptBeforeDelivery |
                                                                    ImGuiDragDropFlags_AcceptNoDrawDefaultRect);
    if (payload != nullptr) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_NotAllowed);
    }
    if (payload != nullptr && payload->IsDelivery() && payload->DataSize == static_cast<int>(sizeof(void*))) {
        const std::vector<AssetBrowserDragItem>* items = nullptr;
        std::memcpy(&items, payload->Data, sizeof(items));
        if (items != nullptr && !items->empty()) {
            TARVO_LOG_WARNING("%s", ViewportDropHint(items->front()).c_str());
        }
    }
    ImGui::EndDragDropTarget();
}

void Viewport::ShowViewportContents(bool showCameraControls) {
    ImGuiIO& io = ImGui::GetIO();
    const float scale = io.DisplayFramebufferScale.x;

    // 1. The target follows the window's size (in pixels).
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const int wPts = std::max(static_cast<int>(avail.x), kMinimumSizePoints);
    const int hPts = std::max(static_cast<int>(avail.y), kMinimumSizePoints);
    const int wPx = static_cast<int>(scale * static_cast<float>(wPts));
    const int hPx = static_cast<int>(scale * static_cast<float>(hPts));
    int width = 0;
    int height = 0;
    _renderTarget->GetSize(width, height);
    if (width != wPx || height != hPx) {
        _renderTarget->Resize(wPx, hPx);
        _scene->SetViewport(wPx, hPx, kFieldOfView, kNearPlane, kFarPlane);
    }

    // Picks answer here, before this frame's input is routed.
    _scene->DeliverPendingPicks();

    // The controls' places, then a framing that waited for the image's size and toolbars.
    const bool showGizmo = isGizmoEnabled && isGizmoEnabled();
    LayOutControls(static_cast<float>(wPts), showCameraControls, showGizmo);
    _imageSize = filament::math::float2(static_cast<float>(wPts), static_cast<float>(hPts));
    if (_pendingFocusAll) {
        const ViewDirection direction = *_pendingFocusAll;
        _pendingFocusAll.reset();
        FocusCameraOnAll(direction);
    }

    // 2. The image under one input button that later controls may overlap.
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("ViewportInput", ImGui::GetContentRegionAvail(),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle | ImGuios::kButtonFlagsAllowOverlap);
    // The flag alone only lets this button step back; without also allowing the overlap on the hover
    // it claims, every later button over the image stays unhovered and loses its clicks.
    ImGui::SetItemAllowOverlap();
    AnswerTileDrop();
    const bool inputActive = ImGui::IsItemActive();
    // Whether the left press being held began on the image and not on a control drawn over it.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
        _leftPressOnImage = inputActive;
    }
    ImGui::SetCursorScreenPos(cursor);
    ShowRenderTargetImage(_renderTarget.get(), static_cast<float>(wPts), static_cast<float>(hPts));

    // 3. Labels over the image.
    ShowWorldLabels(cursor.x, cursor.y, static_cast<float>(wPts), static_cast<float>(hPts));

    // 4-5. Controls over the image.
    bool toolbarBusy = false;
    if (showCameraControls) {
        toolbarBusy = ShowOrientationGizmo();
        toolbarBusy = ShowCameraToolbar() || toolbarBusy;
    }
    bool gizmoBusy = false;
    bool gizmoToolbarBusy = false;
    if (showGizmo) {
        gizmoBusy = ManipulateSelection(cursor.x, cursor.y, static_cast<float>(wPts), static_cast<float>(hPts));
        gizmoToolbarBusy = ShowGizmoToolbar();
    }

    // 6. Shortcuts, never while a text field has the keyboard.
    if (!io.WantCaptureKeyboard) {
        HandleShortcuts();
    }

    // 7. Mouse routing.
    const bool uiBusy = toolbarBusy || gizmoBusy || gizmoToolbarBusy;
    const bool cameraInput = inputActive && !uiBusy;
    const ImVec2 window = ImGui::GetWindowPos();
    const ImVec2 mouse = ImGui::GetMousePos();
    const float px = (mouse.x - window.x) * scale;
    const float py = static_cast<float>(hPx - 1) - (mouse.y - window.y) * scale;

    // 8. The drag gesture: a press picks with a point, a move of 3 pixels on a body may start a drag.
    if (physicsDragEnabled && onDragStart && !uiBusy && !io.KeyAlt) {
        if (cameraInput && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) {
            _pickReady = false;
            _dragging = false;
            _pickedObject = nullptr;
            ++_pickRequestId;
            const uint64_t request = _pickRequestId;
            _scene->PickSceneObjectWithPosition(px, py, [this, request](const tarvo_renderer::PickResult& result) {
                // A newer press or a release since makes the answer stale; so does its object's end.
                if (request != _pickRequestId || !result.hasWorldPosition || result.sceneObject == nullptr ||
                    !IsListed(result.sceneObject)) {
                    return;
                }
                _pickReady = true;
                _pickedObject = result.sceneObject;
                _pickedPosition = result.worldPosition;
            });
        }
        if (_pickReady && !_dragging && ImGui::IsMouseDown(ImGuiMouseButton_Left) &&
            Length(ImGui::GetMouseDragDelta(ImGuiMouseButton_Left)) >= kDragStartPixels) {
            if (onDragStart(_pickedObject, _pickedPosition)) {
                _dragging = true;
                _dragMoved = true;
                float3 c;
                float3 f;
                CameraFrame(*_scene, c, f);
                _dragDepth = dot(_pickedPosition - c, f);
                _dragTarget = _pickedPosition;
            } else {
                _pickReady = false;
                _pickedObject = nullptr;
            }
        }
    }

    // 9. The drag follows the pointer on the plane through the grab point facing the camera.
    if (_dragging && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        if (io.MouseWheel != 0.0f) {
            _dragDepth = std::clamp(_dragDepth * std::pow(1.1f, io.MouseWheel), kMinDragDepth, kMaxDragDepth);
            io.MouseWheel = 0.0f;
        }
        const auto [o, r] = _scene->ScreenPixelToWorldRay(px, py);
        float3 c;
        float3 f;
        CameraFrame(*_scene, c, f);
        const float facing = dot(f, r);
        if (std::fabs(facing) > 1e-5f) {
            const float3 p = c + f * _dragDepth;
            const float t = dot(f, p - o) / facing;
            if (t > 0.0f) {
                const float3 q = o + t * r;
                const float alpha =
                    io.DeltaTime > 0.0f ? static_cast<float>(1.0 - std::exp(-io.DeltaTime / kDragSmoothing)) : 1.0f;
                _dragTarget = _dragTarget + (q - _dragTarget) * alpha;
                if (onDragUpdate) {
                    onDragUpdate(_dragTarget);
                }
            }
        }
    }

    // 10. Release ends any gesture; a press pick still on its way is then dropped.
    bool clickAllowed = true;
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        if (_dragging && onDragEnd) {
            onDragEnd();
        }
        clickAllowed = !_dragMoved;
        _dragging = false;
        _dragMoved = false;
        _pickReady = false;
        _pickedObject = nullptr;
        ++_pickRequestId;
    }

    // 11. A click (less than 3 pixels of travel) selects; a click on a control over the image does not.
    const bool pressOnImage = _leftPressOnImage;
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        _leftPressOnImage = false;
    }
    if (!uiBusy && allowClickSelect && clickAllowed && pressOnImage && ImGui::IsWindowHovered() &&
        ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
        Length(ImGui::GetMouseDragDelta(ImGuiMouseButton_Left)) < kDragStartPixels) {
        _scene->PickSceneObject(px, py, [this](SceneObject* object) { OnClickPicked(object); });
    }

    // 12. The camera, which may change the fly speed (kept in the settings).
    const double before = _camera->GetFlySpeed();
    _camera->Update(io, cameraInput);
    if (_camera->GetFlySpeed() != before) {
        _app->GetSettings().viewport.camera.flySpeed = _camera->GetFlySpeed();
    }

    // 13.
    ShowShowMenu();
}

void Viewport::OnClickPicked(SceneObject* object) {
    // An object destroyed while the pick was on its way is not selected.
    if (object != nullptr && !IsListed(object)) {
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    if (allowMultiSelect && (io.KeyCtrl || io.KeyShift)) {
        ToggleSelection(object, true);
    } else if (object != nullptr) {
        if (_selection.size() == 1 && _selection.front() == object) {
            SetSelection({}, true);
        } else {
            SetSelection({object}, true);
        }
    } else {
        // The editor hears about every click on empty space, even with nothing selected.
        const bool wasEmpty = _selection.empty();
        SetSelection({}, true);
        if (wasEmpty && onSelectionChanged) {
            onSelectionChanged(_selection);
        }
    }
}

void Viewport::HandleShortcuts() {
    using namespace ImGuios;
    // Both focus keys in one frame focus once.
    if (IsKeyChordPressed(KeyF) | IsKeyChordPressed(KeyKeypadDecimal)) {
        FocusCameraOnSelection(std::nullopt);
    }
    if (IsKeyChordPressed(KeyHome)) {
        FocusCameraOnAll(float3{1.0f, 1.0f, 0.5f});
    }
    if (IsKeyChordPressed(KeyKeypad5)) {
        _scene->SetCameraMode(_scene->GetCameraMode() == tarvo_renderer::CameraMode::Perspective
                                  ? tarvo_renderer::CameraMode::Orthographic
                                  : tarvo_renderer::CameraMode::Perspective);
    }
    const struct {
        KeyChord chord;
        float3 direction;
    } views[] = {
        {KeyKeypad1, {0.0f, -1.0f, 0.0f}}, {ModCtrl | KeyKeypad1, {0.0f, 1.0f, 0.0f}},
        {KeyKeypad3, {1.0f, 0.0f, 0.0f}},  {ModCtrl | KeyKeypad3, {-1.0f, 0.0f, 0.0f}},
        {KeyKeypad7, {0.0f, 0.0f, 1.0f}},  {ModCtrl | KeyKeypad7, {0.0f, 0.0f, -1.0f}},
    };
    for (const auto& view : views) {
        if (IsKeyChordPressed(view.chord)) {
            FocusCameraOnSelection(view.direction);
        }
    }
    if (IsKeyChordPressed(KeyKeypad9)) {
        // The opposite view: looking back along the present viewing direction.
        const filament::math::quat rotation = _scene->GetCameraRotation();
        const filament::math::double3 d = normalize(rotation * filament::math::double3(0.0, 0.0, -1.0));
        const tarvo::NdArray<float, 3> physics = _app->GetRenderToPhysicsConverter().RotateVector(
            {static_cast<float>(d.x), static_cast<float>(d.y), static_cast<float>(d.z)});
        FocusCameraOnSelection(float3{physics[0], physics[1], physics[2]});
    }
    HandleShowMenuShortcuts();
}

} // namespace ordwin::studio
