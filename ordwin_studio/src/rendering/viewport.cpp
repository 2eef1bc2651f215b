/*
 * Draws a scene into a render target and keeps the state around it: the selection, the ground with
 * its grid, and the camera's framing. Render is the per-frame path: it lays out the ground, queues
 * debug geometry, collects highlights from the stage and hands the scene to the renderer.
 * FitGroundPlaneToScene stores the ground height and reach that the layout reads later, so it must
 * run again for the ground to follow a changed scene. Focus requests reduce bounds to a sphere,
 * which ApplyCameraFocus turns into a camera move. The selection holds plain pointers, and a scene
 * callback removes an object from it on destruction.
 */
#include "rendering/viewport.h"

#include <filament/Camera.h>
#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/Scene.h>
#include <filament/TextureSampler.h>
#include <filament/VertexBuffer.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <utils/EntityManager.h>

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "imguios/imgui_compat.h"
#include "rendering/camera_controller.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/scene_stage.h"
#include "rendering/vector_conversions.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/image_io.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio {

using filament::math::double3;
using filament::math::float3;
using filament::math::float4;
using tarvo_renderer::SceneObject;

namespace {

constexpr int kInitialSize = 512;
// Upper bound on what GridLineCount returns, so tiny spacing in the settings cannot flood a frame
// with geometry.
constexpr int kMaxGridLines = 1024;
constexpr float kGridLineRadius = 0.0005f;
// A grid fitted around a scene draws at most this many lines a way.
constexpr int kMaxFittedGridLines = 64;
// About half a pixel of a 1080-row view at 45 degrees per metre of distance.
constexpr float kGridLineRadiusPerMetre = 0.0004f;
// The share of the scene's reach that the grid's footprint takes (LayOutGrid doubles it).
constexpr float kGroundReachShare = 0.5f;
// Colour of the ground slab, and also the base into which Render blends the grid's colour for the
// tiles.
constexpr filament::math::float4 kGroundColor{0.16f, 0.16f, 0.18f, 1.0f};
constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr double kFocusDuration = 0.2;
const float4 kSelectionColor{1.0f, 0.5f, 0.0f, 1.0f};
const float4 kBoundsColor{1.0f, 0.0f, 0.0f, 1.0f};

// Vertices of a triangle that covers the whole view: position then UV.
struct QuadVertex {
    float x, y, u, v;
};
// The corners reach past the view so that one triangle covers the square from -1 to 1. UV grows
// with position as (x + 1) / 2, so x = 1 gets u = 1 and the visible part samples exactly 0 to 1.
const QuadVertex kFullScreenTriangle[3] = {{-1.0f, -1.0f, 0.0f, 0.0f}, {3.0f, -1.0f, 2.0f, 0.0f}, {-1.0f, 3.0f, 0.0f, 2.0f}};
const uint16_t kFullScreenIndices[3] = {0, 1, 2};

filament::TextureSampler LinearSampler() {
    return filament::TextureSampler(filament::TextureSampler::MinFilter::LINEAR,
                                    filament::TextureSampler::MagFilter::LINEAR);
}

} // namespace

std::unique_ptr<Viewport> Viewport::Create(OrdwinStudio* app, const tarvo_renderer::SceneViewSettings& settings) {
    return std::make_unique<Viewport>(app, settings);
}

// The app pointer is stored and dereferenced at once, so it must not be null, and its engine,
// settings, converter and default IBL must be ready. The scene comes first because the camera
// controller is built on it.
Viewport::Viewport(OrdwinStudio* app, const tarvo_renderer::SceneViewSettings& settings) : _app(app) {
    filament::Engine* engine = _app->GetEngine();
    _scene = tarvo_renderer::Scene::Create(engine, settings);
    // Whoever destroys a selected object, the selection lets go of it first.
    _scene->onSceneObjectDestroyed = [this](SceneObject* object) {
        const auto found = std::find(_selection.begin(), _selection.end(), object);
        if (found == _selection.end()) {
            return;
        }
        // Erased before the listener is told, so the list it receives no longer holds the dying
        // object.
        _selection.erase(found);
        if (onSelectionChanged) {
            onSelectionChanged(_selection);
        }
    };
    _scene->SetViewport(kInitialSize, kInitialSize, kFieldOfView, kNearPlane, kFarPlane);
    _scene->CreateSkybox({0.0f, 1.0f, 0.0f, 1.0f});
    _scene->CreateSunlight(100000.0f, {0.6f, -1.0f, 0.8f});
    _scene->CreateIndirectLight(30000.0f);
    _scene->CreateGroundPlane(0.0f, {10.0f, 0.0f, 10.0f});
    _scene->SetIbl(_app->GetDefaultIbl());
    _scene->SetSkyboxVisible(false);
    _scene->CreateDebugDraw();

    // Up and to the side of the physics origin, looking down at it (the physics space is Z up).
    const tarvo::CoordinateSpaceConverter& toRender = _app->GetPhysicsToRenderConverter();
    // The eye is a position, so it takes the converter's scale as well as its rotation. The up
    // vector below is a direction and is only rotated.
    const double3 eye = AsDouble3(toRender.RotateVector({1.0f, 1.0f, 0.5f})) * static_cast<double>(toRender.GetScale());
    const double3 up = AsDouble3(toRender.RotateVector({0.0f, 0.0f, 1.0f}));
    _scene->CameraLookAt(eye, double3(0.0), up);

    _renderTarget = RenderTarget::Create(engine, kInitialSize, kInitialSize);
    _camera = CameraController::Create(_scene.get());
    // These values are copied once, as starting values. The grid's extents, spacing and colour are
    // instead read from the settings on every Render.
    const ViewportSettings& viewport = _app->GetSettings().viewport;
    _camera->SetFlySpeed(viewport.camera.flySpeed);
    _highlightOpacity = static_cast<float>(viewport.selection.highlightOverlayOpacity);
    _showGrid = viewport.groundGrid.showByDefault;
    AddShowMenuItem({"Grid", [this] { _showGrid = !_showGrid; }, [this] { return _showGrid; }, {}, ImGuios::KeyG});
}

// The order matters: the highlight view refers to the scene and its camera, and the camera
// controller was created from the scene, so both go before the scene does.
Viewport::~Viewport() {
    DestroyHighlightPass();
    _showMenuItems.clear();
    _selection.clear();
    _labels.clear();
    _camera.reset();
    _renderTarget.reset();
    if (_scene) {
        // The selection is gone already; the scene's own teardown must not call back into it.
        _scene->onSceneObjectDestroyed = nullptr;
    }
    _scene.reset();
}

// Nulls and repeats are dropped and first-seen order is kept: {A, null, B, A} becomes {A, B}. An
// empty list clears the selection.
void Viewport::SetSelection(const std::vector<SceneObject*>& objects, bool notify) {
    std::vector<SceneObject*> selection;
    selection.reserve(objects.size());
    for (SceneObject* object : objects) {
        if (object != nullptr && std::find(selection.begin(), selection.end(), object) == selection.end()) {
            selection.push_back(object);
        }
    }
    // The comparison includes order, so {B, A} after {A, B} counts as a change. An equal list
    // returns without notifying, which keeps a listener that sets the same selection again from
    // looping.
    if (selection == _selection) {
        return;
    }
    _selection = std::move(selection);
    if (notify && onSelectionChanged) {
        onSelectionChanged(_selection);
    }
}

// A newly added object goes to the end, so the selection stays in the order of picking. Apart from
// null, a call changes the selection whether or not it notifies.
void Viewport::ToggleSelection(SceneObject* object, bool notify) {
    if (object == nullptr) {
        return;
    }
    const auto found = std::find(_selection.begin(), _selection.end(), object);
    if (found != _selection.end()) {
        _selection.erase(found);
    } else {
        _selection.push_back(object);
    }
    if (notify && onSelectionChanged) {
        onSelectionChanged(_selection);
    }
}

// When the object is selected, the selection first moves to a neighbour in the scene's list. With
// {A, B, C}, destroying B selects C and destroying C selects B. The neighbour replaces the whole
// selection, even if several objects were selected.
void Viewport::DestroySceneObject(SceneObject* object) {
    if (std::find(_selection.begin(), _selection.end(), object) != _selection.end()) {
        const std::vector<SceneObject*>& objects = _scene->GetSceneObjects();
        const auto found = std::find(objects.begin(), objects.end(), object);
        if (found != objects.end()) {
            const size_t i = static_cast<size_t>(found - objects.begin());
            if (objects.size() == 1) {
                SetSelection({}, true);
            } else if (i + 1 < objects.size()) {
                SetSelection({objects[i + 1]}, true);
            } else {
                // Reached for the last entry of a list with at least two, so i - 1 is a valid
                // index.
                SetSelection({objects[i - 1]}, true);
            }
        }
    }
    // Comes last because the neighbour is found through the object's place in the list. If the
    // selection has already moved on, the scene's destruction callback finds nothing to erase and
    // does not notify a second time.
    _scene->DestroySceneObject(object);
}

// Files a request that the next Render picks up when it updates the stage's highlights. Without a
// stage the call has no effect.
void Viewport::HighlightSceneObject(SceneObject* object, float r, float g, float b) {
    if (object != nullptr && _stage != nullptr) {
        _stage->RequestHighlight(_stage->FindStagedActor(object), r, g, b);
    }
}

// Puts the ground under the lowest of the scene and the extra points, and records how far from the
// origin the scene could reach along it. Returns the height, or 0 when there is no scene.
double Viewport::FitGroundPlaneToScene() {
    if (!_scene) {
        return 0.0;
    }
    float height = _scene->ComputeGroundPlaneHeight();
    filament::Box objects;
    const bool anyObject = _scene->GetListedObjectsBounds(objects);
    const std::vector<float3> points = extraScenePoints ? extraScenePoints() : std::vector<float3>();
    for (size_t i = 0; i < points.size(); ++i) {
        // With no listed object the scene's own height says nothing about the points, so the first
        // point replaces it. Points at y = 2 and 1.5 then give 1.5, even if the scene had reported
        // 0.
        height = (i == 0 && !anyObject) ? points[i].y : std::min(height, points[i].y);
    }
    _scene->SetGroundPlaneHeight(height);
    _groundHeight = height;
    // Measured on the staged scene, the pose a run starts from: the links a run spreads land within
    // it, so the ground keeps its size for the whole run.
    const auto reach = [height](float horizontal, float top) {
        // Treats the top of an object as something that can swing down to the ground: 3 m out and
        // 4 m up reaches sqrt(9 + 16) = 5 m. A top below the ground adds nothing.
        const float above = std::max(top - height, 0.0f);
        return std::sqrt(horizontal * horizontal + above * above);
    };
    _groundReach = 0.0f;
    for (const SceneObject* object : _scene->GetSceneObjects()) {
        // Internal objects do not widen the ground.
        if (object != nullptr && !object->isInternal) {
            const filament::Box box = object->GetAABB();
            // The ground is a square centred on the origin, so the larger of the two axis
            // distances counts. A box centred at x = -3 with half extent 1 reaches 4.
            const float horizontal =
                std::max(std::abs(box.center.x) + box.halfExtent.x, std::abs(box.center.z) + box.halfExtent.z);
            _groundReach = std::max(_groundReach, reach(horizontal, box.center.y + box.halfExtent.y));
        }
    }
    for (const float3& point : points) {
        _groundReach = std::max(_groundReach, reach(std::max(std::abs(point.x), std::abs(point.z)), point.y));
    }
    // An infinite box would make the ground infinite. A reach of 0 makes LayOutGrid skip the
    // fitting and keep the extents from the settings.
    if (!std::isfinite(_groundReach)) {
        _groundReach = 0.0f;
    }
    return height;
}

// Counts the lines in one direction, including both edges: extents 10 at spacing 1 give 11.
int Viewport::GridLineCount(float extents, float spacing) {
    // Written as a negated comparison so that NaN is turned away together with zero and negative
    // values.
    if (!(spacing > 0.0f) || !(extents > 0.0f)) {
        return 0;
    }
    // Rounding absorbs float error: 10 / 0.1f comes out just under 100, and truncating would lose
    // a line. The cap is applied while the count is still a double, because a huge ratio would not
    // fit an int.
    const double lines = std::round(static_cast<double>(extents) / static_cast<double>(spacing)) + 1.0;
    return static_cast<int>(std::min(lines, static_cast<double>(kMaxGridLines)));
}

// Widens the grid to surround the footprint and coarsens the spacing tenfold until the line count
// is acceptable. For extents 10, spacing 1 and footprint 20 the first pass needs 82, which is 83
// lines; the second, at spacing 10, needs 100, which is 11 lines. A footprint of 0 keeps the given
// extents and spacing.
Viewport::GridLayout Viewport::LayOutGrid(float extents, float spacing, float footprint, float cameraDistance) {
    GridLayout layout{extents, spacing, kGridLineRadius};
    if (!(spacing > 0.0f) || !(extents > 0.0f)) {
        return layout;
    }
    if (std::isfinite(footprint) && footprint > 0.0f) {
        // A grid within the scene's footprint lies under its objects and shows nowhere; twice as
        // wide, it catches what leaves the scene's objects.
        for (;;) {
            const double needed = 2.0 * (2.0 * static_cast<double>(footprint) + layout.spacing);
            if (needed > layout.extents) {
                // Rounded up to a whole number of spacings, so that the last line falls exactly on
                // the edge.
                layout.extents = static_cast<float>(std::ceil(needed / layout.spacing) * layout.spacing);
            }
            if (GridLineCount(layout.extents, layout.spacing) <= kMaxFittedGridLines) {
                break;
            }
            layout.spacing *= 10.0f;
            // Starts again from the requested extents, because the widened value was computed with
            // the finer spacing. At least one new spacing has to fit.
            layout.extents = std::max(extents, layout.spacing);
        }
    }
    if (std::isfinite(cameraDistance)) {
        // Thickness grows with distance so that lines keep about the same width on screen: at 10 m
        // the radius is 0.004.
        layout.radius = std::max(kGridLineRadius, kGridLineRadiusPerMetre * cameraDistance);
    }
    return layout;
}

Viewport::GridLayout Viewport::GetGroundLayout() const {
    const GroundGridSettings& grid = _app->GetSettings().viewport.groundGrid;
    // Where the scene stands on the ground the grid is laid out around the staged scene's reach;
    // elsewhere it is the settings' square.
    if (!_showsGround) {
        return LayOutGrid(grid.gridExtents, grid.gridSpacing, 0.0f, 0.0f);
    }
    const filament::math::double3 eye = _scene->GetCameraPosition();
    // Measured to the point of the ground at the world origin, the grid's centre. It affects the
    // radius alone, so moving the camera does not change the extents.
    const float distance = static_cast<float>(length(eye - filament::math::double3(0.0, _groundHeight, 0.0)));
    // A ground of half side the reach (twice the footprint given) and a spacing holds what falls
    // over and most shadows (the sun casts as far sideways as down; the shadow plane ends with the
    // ground); every tile more only shimmers in the distance.
    return LayOutGrid(grid.gridExtents, grid.gridSpacing, kGroundReachShare * _groundReach, distance);
}

// Debug geometry has to be queued and committed before the renderer runs, and is cleared after it.
// Callers that add their own debug geometry do so before this call.
void Viewport::Render(Renderer& renderer) {
    if (!_scene) {
        return;
    }
    tarvo_renderer::DebugDraw* debugDraw = _scene->GetDebugDraw();
    if (debugDraw != nullptr) {
        const GroundGridSettings& grid = _app->GetSettings().viewport.groundGrid;
        const GridLayout layout = GetGroundLayout();
        // The plane is recreated when its half side changes, not every frame. An exact comparison
        // is enough because unchanged inputs give the same float.
        if (_showsGround && layout.extents > 0.0f && layout.extents / 2.0f != _shadowPlaneHalf) {
            // Shadows fall on the drawn ground only, not on an invisible plane around it.
            _shadowPlaneHalf = layout.extents / 2.0f;
            _scene->CreateGroundPlane(_groundHeight, {_shadowPlaneHalf, 0.0f, _shadowPlaneHalf});
        }
        // Hiding the grid sets the count to 0, which removes lines and tiles but leaves the ground
        // slab.
        const int lines = _showGrid ? GridLineCount(layout.extents, layout.spacing) : 0;
        const float4 color{grid.gridColor[0], grid.gridColor[1], grid.gridColor[2], grid.gridColor[3]};
        const float h = -layout.extents / 2.0f;
        if (_showsGround && _app->GetSettings().physics.studio.groundPlane && layout.extents > 0.0f) {
            // The simulation's ground as a thin slab below the renderer's shadow plane, as far as
            // the grid reaches; the grid is its checkerboard of spacing-wide tiles in the grid's
            // colour. Lines a pixel wide on it would shimmer from frame to frame.
            const float half = layout.extents / 2.0f;
            // Half the slab's thickness and the unit for the vertical gaps. It grows with camera
            // distance, so the layers stay apart where depth precision gets coarser.
            const float t = std::max(layout.radius, kGridLineRadius);
            // The slab spans 5t to 3t below the ground height and the tiles 2.5t to 1.5t, so no
            // two surfaces share a depth and flicker. At t = 0.004 the tile tops lie 6 mm below
            // the shadow plane.
            debugDraw->DrawSolidOrientedBox({0.0f, _groundHeight - 4.0f * t, 0.0f}, {half, 0.0f, 0.0f},
                                            {0.0f, t, 0.0f}, {0.0f, 0.0f, half}, kGroundColor, false);
            const float a = color.a;
            // Blends the grid's colour over the ground by hand, so the tiles can be drawn opaque.
            // A channel of 0.5 at alpha 0.5 over 0.16 gives 0.33.
            const float4 tile{kGroundColor.r + (color.r - kGroundColor.r) * a, kGroundColor.g + (color.g - kGroundColor.g) * a,
                              kGroundColor.b + (color.b - kGroundColor.b) * a, 1.0f};
            const float s = layout.spacing / 2.0f;
            for (int i = 0; i + 1 < lines; ++i) {
                // Starting at i % 2 shifts every other row by one tile, which makes the
                // checkerboard. Eleven lines bound ten tiles a way, so 50 of the 100 squares are
                // drawn.
                for (int j = i % 2; j + 1 < lines; j += 2) {
                    debugDraw->DrawSolidOrientedBox({h + layout.spacing * (static_cast<float>(i) + 0.5f),
                                                     _groundHeight - 2.0f * t,
                                                     h + layout.spacing * (static_cast<float>(j) + 0.5f)},
                                                    {s, 0.0f, 0.0f}, {0.0f, 0.5f * t, 0.0f}, {0.0f, 0.0f, s}, tile,
                                                    false);
                }
            }
        } else {
            for (int i = 0; i < lines; ++i) {
                // One offset serves both directions: a line along x at z = c, then a line along z
                // at x = c. For extents 10 and spacing 1, c runs from -5 to 5.
                const float c = h + layout.spacing * static_cast<float>(i);
                debugDraw->DrawSolidCylinder({h, _groundHeight, c}, {layout.extents, 0.0f, 0.0f}, layout.radius, color,
                                             4, true, false);
                debugDraw->DrawSolidCylinder({c, _groundHeight, h}, {0.0f, 0.0f, layout.extents}, layout.radius, color,
                                             4, true, false);
            }
        }
        for (SceneObject* object : _scene->GetSceneObjects()) {
            if (object->showBounds) {
                debugDraw->DrawBox(object->GetAABB(), kBoundsColor);
            }
        }
        debugDraw->Commit(float3(_scene->GetCameraPosition()));
    }

    HighlightPasses passes;
    bool withPasses = false;
    if (_stage != nullptr) {
        // The selection is requested again on each Render, and before UpdateHighlights, so that it
        // takes effect in this frame along with requests made through HighlightSceneObject.
        for (SceneObject* object : _selection) {
            _stage->RequestHighlight(_stage->FindStagedActor(object), kSelectionColor.r, kSelectionColor.g,
                                     kSelectionColor.b);
        }
        _stage->UpdateHighlights();
        if (_stage->IsAnyHighlighted()) {
            int width = 0;
            int height = 0;
            _renderTarget->GetSize(width, height);
            // Built on first need, so a viewport that never highlights anything does not pay for
            // the extra target and views. Later calls just match the size.
            EnsureHighlightPass(width, height);
            if (_compositeMaterial) {
                _compositeMaterial->Get()->setParameter("alpha", _highlightOpacity);
            }
            passes = {_highlightView, _highlightTarget.get(), _compositeView};
            withPasses = true;
        }
    }
    renderer.Render(_scene.get(), _renderTarget.get(), true, withPasses ? &passes : nullptr, std::nullopt, true);
    if (debugDraw != nullptr) {
        // Debug geometry lasts one frame: whoever draws it draws it again before the next Render.
        debugDraw->Clear();
    }
}

// Creates the highlight target, its view and the full-screen composite once, then only resizes
// them. Sizes below 1 are raised to 1, since a texture cannot be empty.
void Viewport::EnsureHighlightPass(int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    filament::Engine* engine = _app->GetEngine();
    if (_highlightTarget) {
        int w = 0;
        int h = 0;
        _highlightTarget->GetSize(w, h);
        if (w == width && h == height) {
            return;
        }
        _highlightTarget->Resize(width, height);
        const filament::Viewport area(0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
        _highlightView->setViewport(area);
        _compositeView->setViewport(area);
        if (_compositeMaterial) {
            // Filament textures have a fixed size, so the resized target has a new colour texture
            // and the material must be pointed at it.
            _compositeMaterial->Get()->setParameter("sourceTexture", _highlightTarget->GetColorTexture(),
                                                    LinearSampler());
        }
        return;
    }
    const filament::Viewport area(0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    _highlightTarget = RenderTarget::Create(engine, width, height);

    // Sees the scene exactly as the main view does, but only the highlight copies' layer. This
    // Filament clears the target's own depth attachment on every pass.
    _highlightView = engine->createView();
    _highlightView->setScene(_scene->GetFilamentScene());
    _highlightView->setCamera(_scene->GetCamera());
    // The mask 0xFF addresses all eight layer bits, so every layer except the overlay's is
    // switched off for this view.
    _highlightView->setVisibleLayers(0xFF, tarvo_renderer::kHighlightOverlayLayer);
    _highlightView->setPostProcessingEnabled(false);
    _highlightView->setShadowingEnabled(false);
    _highlightView->setSampleCount(4);
    _highlightView->setViewport(area);

    _quadVertices = filament::VertexBuffer::Builder()
                        .vertexCount(3)
                        .bufferCount(1)
                        .attribute(filament::VertexAttribute::POSITION, 0,
                                   filament::VertexBuffer::AttributeType::FLOAT2, 0, sizeof(QuadVertex))
                        .attribute(filament::VertexAttribute::UV0, 0, filament::VertexBuffer::AttributeType::FLOAT2,
                                   8, sizeof(QuadVertex))
                        .build(*engine);
    // Filament uploads asynchronously and no release callback is given, so the data must outlive
    // the call. The namespace-level constants do, as do the indices below.
    _quadVertices->setBufferAt(*engine, 0,
                               filament::VertexBuffer::BufferDescriptor(kFullScreenTriangle, sizeof(kFullScreenTriangle)));
    _quadIndices = filament::IndexBuffer::Builder()
                       .indexCount(3)
                       .bufferType(filament::IndexBuffer::IndexType::USHORT)
                       .build(*engine);
    _quadIndices->setBuffer(*engine,
                            filament::IndexBuffer::BufferDescriptor(kFullScreenIndices, sizeof(kFullScreenIndices)));

    _compositeMaterial = _app->GetResourceManager()->CreateHighlightCompositeMaterial(
        _highlightTarget->GetColorTexture(), _highlightOpacity);

    _quadEntity = utils::EntityManager::get().create();
    // Culling is off, so the triangle is drawn without testing its bounding box against the
    // camera.
    filament::RenderableManager::Builder(1)
        .boundingBox({{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}})
        .material(0, _compositeMaterial ? _compositeMaterial->Get() : nullptr)
        .geometry(0, filament::RenderableManager::PrimitiveType::TRIANGLES, _quadVertices, _quadIndices, 0, 3)
        .culling(false)
        .castShadows(false)
        .receiveShadows(false)
        .build(*engine, _quadEntity);

    _compositeScene = engine->createScene();
    _compositeScene->addEntity(_quadEntity);
    _compositeCameraEntity = utils::EntityManager::get().create();
    _compositeCamera = engine->createCamera(_compositeCameraEntity);
    // This projection maps x and y from -1 to 1 straight onto the view, so the triangle's
    // coordinates need no further transform.
    _compositeCamera->setProjection(filament::Camera::Projection::ORTHO, -1.0, 1.0, -1.0, 1.0, 0.0, 1.0);
    _compositeView = engine->createView();
    _compositeView->setScene(_compositeScene);
    _compositeView->setCamera(_compositeCamera);
    // Translucent blending lets the composite lie over the main picture instead of replacing it.
    _compositeView->setBlendMode(filament::View::BlendMode::TRANSLUCENT);
    _compositeView->setPostProcessingEnabled(false);
    _compositeView->setShadowingEnabled(false);
    _compositeView->setViewport(area);
}

// Takes users down before what they use: views before camera and scene, the renderable before its
// buffers and material, the highlight view before its target. Pointers are reset on the way, so a
// second call, or one before the pass was built, does nothing. The main scene and camera that the
// highlight view borrows are left alone.
void Viewport::DestroyHighlightPass() {
    if (_app == nullptr) {
        return;
    }
    filament::Engine* engine = _app->GetEngine();
    if (engine == nullptr) {
        return;
    }
    if (_compositeView != nullptr) {
        engine->destroy(_compositeView);
        _compositeView = nullptr;
    }
    if (_compositeCamera != nullptr) {
        engine->destroyCameraComponent(_compositeCameraEntity);
        utils::EntityManager::get().destroy(_compositeCameraEntity);
        _compositeCamera = nullptr;
    }
    if (_compositeScene != nullptr) {
        engine->destroy(_compositeScene);
        _compositeScene = nullptr;
    }
    if (!_quadEntity.isNull()) {
        engine->destroy(_quadEntity);
        utils::EntityManager::get().destroy(_quadEntity);
        _quadEntity = {};
    }
    if (_quadIndices != nullptr) {
        engine->destroy(_quadIndices);
        _quadIndices = nullptr;
    }
    if (_quadVertices != nullptr) {
        engine->destroy(_quadVertices);
        _quadVertices = nullptr;
    }
    _compositeMaterial.reset();
    if (_highlightView != nullptr) {
        engine->destroy(_highlightView);
        _highlightView = nullptr;
    }
    _highlightTarget.reset();
}

// One selected object is framed by the scene's own rule, several by the sphere around their joint
// box. With nothing selected, or when framing fails, the view falls back to the whole scene.
void Viewport::FocusCameraOnSelection(const ViewDirection& direction) {
    double3 position{1.0, 0.5, 1.0};
    double3 target{0.0};
    float orthoHeight = 10.0f;
    bool framed = false;
    if (_selection.size() == 1) {
        framed = _scene->GetCameraFocusOnSceneObject(_selection.front(), position, target, orthoHeight);
    } else if (_selection.size() > 1) {
        float3 lo(std::numeric_limits<float>::max());
        float3 hi(-std::numeric_limits<float>::max());
        for (SceneObject* object : _selection) {
            const filament::Box box = object->GetAABB();
            lo = min(lo, box.center - box.halfExtent);
            hi = max(hi, box.center + box.halfExtent);
        }
        // A NaN or inverted box fails these comparisons and leaves framed false.
        if (lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z) {
            // Half the diagonal is the radius that encloses the joint box: corners (0, 0, 0) and
            // (4, 4, 2) give a diagonal of 6, so radius 3 about (2, 2, 1).
            framed = _scene->GetCameraFocusOnSphere((lo + hi) * 0.5f, length(hi - lo) * 0.5f, position, target);
        }
    }
    if (!framed) {
        _scene->GetCameraFocusOnAllSceneObjects(position, target, orthoHeight);
    }
    ApplyCameraFocus(direction, position, target, orthoHeight);
}

// Unlike FitGroundPlaneToScene, this also takes extraFramingPoints, which widen the picture
// without moving the ground. With no object and no point, the default eye and target below are
// used.
void Viewport::FocusCameraOnAll(const ViewDirection& direction) {
    if (_imageSize.y <= 0.0f) {
        // Before the image was first shown its size and toolbars are unknown: the framing waits.
        _pendingFocusAll = direction;
        return;
    }
    double3 position{1.0, 0.5, 1.0};
    double3 target{0.0};
    float orthoHeight = 10.0f;
    filament::Box all;
    bool any = _scene->GetListedObjectsBounds(all);
    float3 lo = any ? all.getMin() : float3(0.0f);
    float3 hi = any ? all.getMax() : float3(0.0f);
    std::vector<float3> points = extraScenePoints ? extraScenePoints() : std::vector<float3>();
    if (extraFramingPoints) {
        const std::vector<float3> more = extraFramingPoints();
        points.insert(points.end(), more.begin(), more.end());
    }
    for (const float3& point : points) {
        // Without objects the first point starts the box. Growing from the zero placeholders would
        // pull the origin into the framing.
        lo = any ? min(lo, point) : point;
        hi = any ? max(hi, point) : point;
        any = true;
    }
    if (any) {
        all.set(lo, hi);
        _scene->GetCameraFocusOnBox(all, position, target, orthoHeight);
    }
    ApplyCameraFocus(direction, position, target, orthoHeight);
}

// Finds the camera that fits a sphere into the part of the picture below a strip at the top, such
// as toolbars. In perspective the view direction is kept and the eye is shifted, so the sphere
// sits on the middle angle of the free part. forward and up must be perpendicular unit vectors.
Viewport::Framing Viewport::FrameSphereBelowInset(const double3& centre, double radius, const double3& forward,
                                                  const double3& up, double fieldOfViewDegrees, double aspect,
                                                  double insetFraction, float orthoHeight, bool orthographic) {
    // Limited to half the height, so at least half the picture remains for the sphere.
    const double inset = std::clamp(insetFraction, 0.0, 0.5);
    const double t = std::tan(0.5 * fieldOfViewDegrees / kRadiansToDegrees);
    const double wide = aspect > 0.0 ? aspect : 1.0;
    // Angles from the view axis, upwards positive, of the free part's top and bottom edges.
    const double top = std::atan(t * (1.0 - 2.0 * inset));
    // With a 90 degree field of view and inset 0.5, top is 0 and bottom is -45 degrees. The sphere
    // is then aimed at -22.5 degrees with a half angle of 22.5, and the distance is 2.61 radii.
    const double bottom = -std::atan(t);
    const double towards = 0.5 * (top + bottom);
    double half = 0.5 * (top - bottom);
    // A cone tilted by `towards` reaches sideways asin(sin(half) / cos(towards)).
    half = std::min(half, std::asin(std::min(1.0, std::sin(std::atan(t * wide)) * std::cos(towards))));
    const double distance = radius / std::sin(half);
    Framing framing;
    // The height grows until the content fits both the free rows and the width: 10 with inset 0.2
    // and a wide picture becomes 12.5.
    framing.orthoHeight = orthoHeight / static_cast<float>(std::min(1.0 - inset, wide));
    if (orthographic) {
        // Raising the target by half the strip's height lowers the content into the free part. For
        // inset 0.2 and height 12.5 that is 1.25 units.
        framing.target = centre + up * (0.5 * inset * static_cast<double>(framing.orthoHeight));
        framing.eye = framing.target - forward * distance;
        return framing;
    }
    // For a covered top strip towards is negative, so the eye ends up above the centre and the
    // sphere appears below the view axis.
    framing.eye = centre - distance * (std::cos(towards) * forward + std::sin(towards) * up);
    // The target is the point on the view axis at the sphere's depth, not the sphere's centre, so
    // looking at it keeps the direction unchanged.
    framing.target = framing.eye + forward * (distance * std::cos(towards));
    return framing;
}

// Without a direction the camera keeps its orientation and just moves. With one, given in physics
// space and pointing from the target to the camera, it orbits to that side.
void Viewport::ApplyCameraFocus(const ViewDirection& direction, const double3& position, const double3& target,
                                float orthoHeight) {
    // The scene framed a sphere about the target from the present view direction.
    const double radius = length(position - target) * std::sin(0.5 * kFieldOfView / kRadiansToDegrees);
    const filament::math::mat4 model = _scene->GetCameraModelMatrix();
    // A Filament camera looks along its negative z axis, so the third column of its model matrix
    // is negated.
    double3 forward = normalize(-model[2].xyz);
    double3 up = normalize(model[1].xyz);
    double3 d = -forward;
    if (direction) {
        const tarvo::CoordinateSpaceConverter& toRender = _app->GetPhysicsToRenderConverter();
        d = AsDouble3(toRender.RotateVector({direction->x, direction->y, direction->z}));
        const double n = length(d);
        if (n > 0.0) {
            d /= n;
        }
        // The camera keeps no roll: its up lies in the vertical plane through the view direction
        // (looking straight up or down, the present up made square to the new view).
        const double3 before = forward;
        forward = -d;
        const double3 right = cross(forward, double3(0.0, 1.0, 0.0));
        const double3 square = up - dot(up, forward) * forward;
        if (length(right) > 1e-9) {
            up = normalize(cross(right, forward));
        } else {
            // If the present up is parallel to the new view, its square part vanishes too. Going
            // from a level view to one straight down, the old forward becomes the top of the
            // picture.
            up = length(square) > 1e-9 ? normalize(square) : before;
        }
    }
    // Until the image has a height, a square picture without toolbars is assumed, which avoids
    // dividing by zero.
    const double aspect = _imageSize.y > 0.0f ? static_cast<double>(_imageSize.x / _imageSize.y) : 1.0;
    const double inset = _imageSize.y > 0.0f ? static_cast<double>(_topInset / _imageSize.y) : 0.0;
    const bool orthographic = _scene->GetCameraMode() == tarvo_renderer::CameraMode::Orthographic;
    const Framing framing =
        FrameSphereBelowInset(target, radius, forward, up, kFieldOfView, aspect, inset, orthoHeight, orthographic);
    if (!direction) {
        // The orbit centre is set along with the move, so that later orbiting turns about what was
        // framed.
        _camera->SetOrbitTarget(framing.target.x, framing.target.y, framing.target.z);
        _camera->MoveTo(framing.orthoHeight, framing.eye, kFocusDuration);
        return;
    }
    // Yaw is measured from +z towards +x, so d = (1, 0, 0) gives 90. A camera straight above has
    // d.y = 1 and pitch -90. The clamp keeps a slightly overlong vector from producing NaN.
    const double yaw = std::atan2(d.x, d.z) * kRadiansToDegrees;
    const double pitch = -std::asin(std::clamp(d.y, -1.0, 1.0)) * kRadiansToDegrees;
    _camera->OrbitTo(framing.orthoHeight, framing.target, length(framing.eye - framing.target), yaw, pitch,
                     kFocusDuration);
}

void Viewport::AddWorldLabel(const std::string& text, const float3& position, const float4& color,
                             const filament::math::float2& screenOffset) {
    // The qualifier is needed: inside the class the plain name finds this member and hides the
    // namespace function.
    studio::AddWorldLabel(_labels, text, position, color, screenOffset);
}

// Compares pointers without reading the object, so it can tell whether a remembered pointer is
// still in the scene's list.
bool Viewport::IsListed(const SceneObject* object) const {
    const std::vector<SceneObject*>& objects = _scene->GetSceneObjects();
    return std::find(objects.begin(), objects.end(), object) != objects.end();
}

// Saves what the render target holds now and does not render first. An error that is already set
// makes the call a no-op, so it can end a chain of steps sharing one error.
void Viewport::SaveViewportScreenshot(const tarvo::Path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    int width = 0;
    int height = 0;
    _renderTarget->GetSize(width, height);
    if (width < 1 || height < 1) {
        TARVO_SET_ERROR(error, "Viewport has no rendered pixels to save.");
        return;
    }
    Renderer* renderer = _app->GetStudioRenderer();
    if (renderer == nullptr) {
        TARVO_SET_ERROR(error, "No renderer to read the viewport with.");
        return;
    }
    std::vector<uint8_t> pixels;
    renderer->ReadPixels(_renderTarget.get(), pixels, error);
    if (!error.IsOK()) {
        return;
    }
    // Four channels per pixel, at the size queried above. A failed write is reported through the
    // same error.
    tarvo_renderer::WritePng(path, width, height, 4, pixels, error);
}

} // namespace ordwin::studio
