#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <math/vec2.h>
#include <math/vec3.h>
#include <utils/Entity.h>

#include "rendering/world_labels.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/path.h"
#include "tarvo_renderer/scene/view_settings.h"

namespace filament {
class Camera;
class IndexBuffer;
class Scene;
class VertexBuffer;
class View;
} // namespace filament

namespace tarvo_renderer {
class MaterialInstance;
class Scene;
class SceneObject;
} // namespace tarvo_renderer

namespace ordwin::studio {

class CameraController;
class OrdwinStudio;
class Renderer;
class RenderTarget;
class SceneStage;

// One entry of a viewport's Show menu. toggle and isChecked are required; an empty isEnabled
// counts as enabled; shortcut is a key chord (ImGuios::KeyChord), 0 for none.
struct ShowMenuItem {
    std::string label;
    std::function<void()> toggle;
    std::function<bool()> isChecked;
    std::function<bool()> isEnabled;
    int shortcut = 0;
};

// One line of the statistics overlay: its label and its value as shown.
struct StatsOverlayLine {
    std::string label;
    std::string value;
};
// The overlay's lines: "Sim time: " when given, "Render: " always, "Physics: " when given ("N/A"
// while the rate is not above 0).
std::vector<StatsOverlayLine> StatsOverlayLines(std::optional<float> physicsRate, std::optional<float> simTime,
                                                float framerate);

// A view direction in the physics space, pointing from the target towards the camera.
using ViewDirection = std::optional<filament::math::float3>;

// An editor's 3D view: it owns a lit render scene, the target it renders into, the camera
// controller, the world labels, the scene-object selection with its see-through orange highlight,
// the Show menu and the transform gizmo's state. The owning editor fills the scene (through a
// scene stage it binds here), sets the callbacks, calls Render once per frame and then
// ShowViewportContents inside the window that shows the view. UI thread only.
class Viewport {
public:
    // Told the selection after every change made with notification.
    std::function<void(const std::vector<tarvo_renderer::SceneObject*>&)> onSelectionChanged;
    // Points (render space) that framing everything and the ground cover besides the scene's
    // objects: a robot's link frames, which stand where its links are even without models.
    std::function<std::vector<filament::math::float3>()> extraScenePoints;
    // Points that framing everything covers beside those (not the ground): the tips of a robot's
    // link frame axes, which reach beyond the links' origins.
    std::function<std::vector<filament::math::float3>()> extraFramingPoints;
    // The transform gizmo and its toolbar show only while this returns true.
    std::function<bool()> isGizmoEnabled;
    // What the gizmo manipulates, in the physics space: rotation, translation and per-axis scale.
    std::function<std::optional<std::pair<tarvo::TransformRT, tarvo::NdArray<float, 3>>>()> getGizmoPivot;
    // Each gizmo change as the transform carrying this frame's pivot onto the new one and the
    // per-axis scale ratio.
    std::function<void(const tarvo::TransformRT&, const tarvo::NdArray<float, 3>&)> applyGizmoDelta;
    // Once per manipulation, after the pointer passed getGizmoStartThreshold pixels (0 when empty).
    std::function<void()> onGizmoStart;
    std::function<float()> getGizmoStartThreshold;
    bool allowMultiSelect = false;
    bool allowClickSelect = true;
    // The drag gesture on a body: the picked object and point (renderer space); true starts a drag.
    std::function<bool(tarvo_renderer::SceneObject*, filament::math::float3)> onDragStart;
    std::function<void(filament::math::float3)> onDragUpdate;
    std::function<void()> onDragEnd;
    bool physicsDragEnabled = true;
    // Width of the buttons the owner centres on the image's top row (its playback controls): the
    // gizmo toolbar keeps clear of them, and of the Show button, by moving to a row of its own.
    float topRowCentreWidth = 0.0f;

    static std::unique_ptr<Viewport> Create(OrdwinStudio* app, const tarvo_renderer::SceneViewSettings& settings);
    Viewport(OrdwinStudio* app, const tarvo_renderer::SceneViewSettings& settings);
    ~Viewport();
    Viewport(const Viewport&) = delete;
    Viewport& operator=(const Viewport&) = delete;

    tarvo_renderer::Scene* GetScene() const { return _scene.get(); }
    CameraController* GetCamera() const { return _camera.get(); }
    RenderTarget* GetRenderTarget() const { return _renderTarget.get(); }
    // The stage whose highlight copies show the selection; null for none.
    void SetStage(SceneStage* stage) { _stage = stage; }
    SceneStage* GetStage() const { return _stage; }

    void AddShowMenuItem(const ShowMenuItem& item) { _showMenuItems.push_back(item); }
    const std::vector<ShowMenuItem>& GetShowMenuItems() const { return _showMenuItems; }
    bool IsGridShown() const { return _showGrid; }
    // Set by editors whose simulations stand on the studio's ground plane: the grid is laid out
    // around the scene (LayOutGrid) and, while the physics settings keep that plane, drawn as a
    // ground slab checkered in the grid's colour. Otherwise the grid is the settings' square of
    // lines.
    void SetShowsGround(bool shows) { _showsGround = shows; }

    // Where the grid is drawn: a square of side extents centred on the origin, lines spacing apart
    // of the radius given.
    struct GridLayout {
        float extents = 0.0f;
        float spacing = 0.0f;
        float radius = 0.0f;
    };
    // The grid of the settings, widened (in whole spacings) to twice the scene's footprint (how
    // far from the vertical axis the scene reaches, GetGroundReach; 0 without objects) and one
    // spacing more, its spacing ten times coarser while it would draw more than
    // 64 lines a way, and its lines at least about a pixel wide seen from the camera's distance.
    static GridLayout LayOutGrid(float extents, float spacing, float footprint, float cameraDistance);

    // Replaces the selection with the objects in order, without nulls and repeats; nothing (and no
    // notification) when that is the present selection.
    void SetSelection(const std::vector<tarvo_renderer::SceneObject*>& objects, bool notify);
    // Removes the object when selected, else appends it; nothing for null.
    void ToggleSelection(tarvo_renderer::SceneObject* object, bool notify);
    const std::vector<tarvo_renderer::SceneObject*>& GetSelection() const { return _selection; }
    bool HasSelection() const { return !_selection.empty(); }
    // Destroys the object, first moving a selection of it onto its neighbour in the scene's list.
    void DestroySceneObject(tarvo_renderer::SceneObject* object);
    void HighlightSceneObject(tarvo_renderer::SceneObject* object, float r, float g, float b);
    // Puts the ground plane and the grid at the lowest bottom of the scene's objects and the extra
    // scene points, and sizes the ground from how far they reach as staged (GetGroundReach), so
    // that it keeps one size while a run spreads the links; returns the height.
    double FitGroundPlaneToScene();
    // How far from the vertical axis the staged scene can reach on the ground: the horizontal
    // distance and the height above the ground of its farthest bounds, together (a link that
    // falls over lands within it); 0 before FitGroundPlaneToScene.
    float GetGroundReach() const { return _groundReach; }
    // The grid and ground as Render lays them out now: around the scene's reach (half of it as the
    // footprint, a half side of the reach) where the viewport shows the ground.
    GridLayout GetGroundLayout() const;
    // Half the side of the square that receives shadows, the drawn ground's since the last Render.
    float GetShadowPlaneHalfExtent() const { return _shadowPlaneHalf; }

    // Renders the frame into the render target: grid, boxes, selection highlight.
    void Render(Renderer& renderer);
    // Frames the selection (or everything when nothing is selected) from the direction, or from
    // the present view direction without one; the camera glides there in 0.2 s.
    void FocusCameraOnSelection(const ViewDirection& direction);
    void FocusCameraOnAll(const ViewDirection& direction);
    // Frames the sphere that the scene's framing position and target give (the target its centre)
    // within the part of the image below the toolbars, keeping the view direction.
    void ApplyCameraFocus(const ViewDirection& direction, const filament::math::double3& position,
                          const filament::math::double3& target, float orthoHeight);

    // A camera's place that shows a sphere whole in the image below its top inset rows.
    struct Framing {
        filament::math::double3 eye;
        filament::math::double3 target;
        float orthoHeight = 0.0f;
    };
    // The eye and orbit target, looking along forward with up (unit, orthogonal), that fit the
    // sphere into the image (vertical field of view in degrees, aspect width / height) below its
    // top insetFraction (0 to 0.5) of rows: in perspective the sphere's cone touches the free
    // part's top and bottom, or its sides when narrower; orthographic, the height grows so that
    // the free part holds the scene's orthoHeight and the target moves up by half the inset.
    static Framing FrameSphereBelowInset(const filament::math::double3& centre, double radius,
                                         const filament::math::double3& forward, const filament::math::double3& up,
                                         double fieldOfViewDegrees, double aspect, double insetFraction,
                                         float orthoHeight, bool orthographic);

    // Labels added during a frame are drawn and dropped by the next ShowViewportContents.
    void AddWorldLabel(const std::string& text, const filament::math::float3& position,
                       const filament::math::float4& color, const filament::math::float2& screenOffset);
    const std::vector<WorldLabel>& GetWorldLabels() const { return _labels; }
    std::vector<WorldLabel>& GetWorldLabelList() { return _labels; }

    // The per-frame step inside the viewport's window: sizes the target, shows the image, draws
    // labels, toolbars and gizmos, handles shortcuts, picking, the drag gesture and the camera.
    void ShowViewportContents(bool showCameraControls);
    void ShowWorldLabels(float x, float y, float width, float height);
    void ShowShowMenu();
    void HandleShowMenuShortcuts();
    // The rate and time are shown only when given; a rate of 0 shows "N/A".
    void ShowStatsOverlay(std::optional<float> physicsRate, std::optional<float> simTime);
    void ShowSceneObjectList(const char* title, bool* open);
    void ShowSelectionTransformPanel(const char* title, bool* open);

    // Gizmos and toolbars over the image; each returns whether it took the mouse or changed
    // something this frame.
    bool ManipulateSelection(float x, float y, float width, float height);
    bool ShowGizmoToolbar();
    bool ShowOrientationGizmo();
    bool ShowCameraToolbar();
    float GetToolbarButtonSize() const;
    void ShowSnapPresetRow(const char* label, double& setting, const double* presets, int count);
    int GetGizmoOperation() const { return _gizmoOperation; }
    // Where the gizmo toolbar of the width starts in a window of the width, relative to the
    // window: on the top row left of the orientation gizmo while that clears the Show button's
    // right edge and the centred buttons, else on a second row under the Show button.
    static filament::math::float2 PlaceGizmoToolbar(float windowWidth, float toolbarWidth, float rowHeight,
                                                    float showRight, float centreWidth, float spacing);

    // A control drawn over the image in the last ShowViewportContents, relative to the window.
    struct ControlRect {
        std::string name;
        float left = 0.0f;
        float top = 0.0f;
        float right = 0.0f;
        float bottom = 0.0f;
    };
    const std::vector<ControlRect>& GetControlRects() const { return _controlRects; }
    // How far the top row's controls (Show button, centred buttons, gizmo toolbar) reach down the
    // image, with a margin, in the last ShowViewportContents (points); framing keeps below it.
    float GetTopInset() const { return _topInset; }
    int GetGizmoMode() const { return _gizmoMode; }

    // Writes the last rendered image as an RGBA PNG, top row first; an empty target writes nothing
    // ("Viewport has no rendered pixels to save.").
    void SaveViewportScreenshot(const tarvo::Path& path, tarvo::Error& error);

    // The drag gesture's state, for the drag controller and tests.
    bool IsDragging() const { return _dragging; }
    float GetDragDepth() const { return _dragDepth; }
    filament::math::float3 GetDragTarget() const { return _dragTarget; }
    bool HasHighlightPass() const { return _highlightTarget != nullptr; }
    RenderTarget* GetHighlightTarget() const { return _highlightTarget.get(); }

    // The projection every viewport uses.
    static constexpr float kFieldOfView = 45.0f;
    static constexpr float kNearPlane = 0.003f;
    static constexpr float kFarPlane = 100.0f;

    // Lines per direction of a grid of the extents and spacing: none when either is not positive,
    // at most 1024.
    static int GridLineCount(float extents, float spacing);

private:
    void EnsureHighlightPass(int width, int height);
    void DestroyHighlightPass();
    void AnswerTileDrop();
    void HandleShortcuts();
    // Lays the controls over the image out for this frame (_controlRects, _topInset, the gizmo
    // toolbar's place).
    void LayOutControls(float width, bool showCameraControls, bool showGizmoToolbar);
    // Whether the object is still one of the scene's listed objects (picks answer later).
    bool IsListed(const tarvo_renderer::SceneObject* object) const;
    void OnClickPicked(tarvo_renderer::SceneObject* object);

    OrdwinStudio* _app = nullptr;
    std::unique_ptr<tarvo_renderer::Scene> _scene;
    std::unique_ptr<RenderTarget> _renderTarget;
    std::unique_ptr<CameraController> _camera;
    std::vector<WorldLabel> _labels;
    std::vector<tarvo_renderer::SceneObject*> _selection;
    SceneStage* _stage = nullptr;
    // The highlight pass: made on the first frame with a highlighted actor.
    std::unique_ptr<RenderTarget> _highlightTarget;
    filament::View* _highlightView = nullptr;
    filament::Scene* _compositeScene = nullptr;
    utils::Entity _compositeCameraEntity;
    filament::Camera* _compositeCamera = nullptr;
    filament::View* _compositeView = nullptr;
    filament::VertexBuffer* _quadVertices = nullptr;
    filament::IndexBuffer* _quadIndices = nullptr;
    utils::Entity _quadEntity;
    std::shared_ptr<tarvo_renderer::MaterialInstance> _compositeMaterial;
    float _highlightOpacity = 0.35f;
    int _gizmoOperation = 7;
    int _gizmoMode = 1;
    bool _gizmoWasUsing = false;
    bool _gizmoStartPending = false;
    float _gizmoStartThreshold = 0.0f;
    filament::math::float3 _gizmoLastScale{1.0f, 1.0f, 1.0f};
    std::vector<ShowMenuItem> _showMenuItems;
    // The image's size (points) in the last ShowViewportContents, zero before the first; framing
    // everything asked before waits for it.
    filament::math::float2 _imageSize{0.0f, 0.0f};
    std::optional<ViewDirection> _pendingFocusAll;
    float _topInset = 0.0f;
    filament::math::float2 _gizmoToolbarAt{0.0f, 0.0f};
    std::vector<ControlRect> _controlRects;
    bool _showGrid = true;
    bool _showsGround = false;
    float _groundHeight = 0.0f;
    float _groundReach = 0.0f;
    // Half the side of the renderer's shadow-receiving plane: it follows the drawn ground.
    float _shadowPlaneHalf = 10.0f;
    uint64_t _pickRequestId = 0;
    bool _pickReady = false;
    bool _dragging = false;
    bool _dragMoved = false;
    bool _leftPressOnImage = false;
    tarvo_renderer::SceneObject* _pickedObject = nullptr;
    filament::math::float3 _pickedPosition{0.0f};
    float _dragDepth = 0.0f;
    filament::math::float3 _dragTarget{0.0f};
};

} // namespace ordwin::studio
