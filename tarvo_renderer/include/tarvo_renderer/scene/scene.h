#pragma once

#include <functional>
#include <utility>
#include <memory>
#include <vector>

#include <math/mat4.h>
#include <math/quat.h>
#include <math/vec3.h>
#include <math/vec4.h>
#include <utils/Entity.h>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "tarvo_renderer/scene/view_settings.h"

namespace filament {
class Camera;
class ColorGrading;
class Engine;
class IndexBuffer;
class IndirectLight;
class Material;
class Scene;
class Skybox;
class VertexBuffer;
class View;
} // namespace filament

namespace tarvo_renderer {

class DebugDraw;
class IBL;

enum class CameraMode : int32_t {
    Perspective = 0,
    Orthographic = 1,
};

// What a pick reports: the object hit (null when nothing was hit, or geometry of no registered
// object such as the ground) and, whenever something was hit, the world position of the hit.
struct PickResult {
    SceneObject* sceneObject = nullptr;
    filament::math::float3 worldPosition{0.0f};
    bool hasWorldPosition = false;
};

// Visibility layers of renderables and skyboxes.
inline constexpr uint8_t kVisibleLayer = 0x1;
inline constexpr uint8_t kHighlightOverlayLayer = 0x2;
// Every layer but the highlight overlay.
inline constexpr uint8_t kVisibleSkyboxLayers = 0xFD;

// One independently viewable world on a Filament engine: a Filament scene with its view and
// camera, optionally a plain skybox, a uniform ambient light, a shadow-casting sun and a
// shadow-catching ground plane, a debug-draw layer, and every scene object added to it, which it
// owns. It never renders by itself: its owner renders GetView() into its own target, after
// giving the view a viewport and the camera a projection.
class TARVO_RENDERER_API Scene {
public:
    // engine not null (assertion); it must outlive the scene.
    static std::unique_ptr<Scene> Create(filament::Engine* engine, const SceneViewSettings& settings);
    Scene(filament::Engine* engine, const SceneViewSettings& settings);
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Applies the settings to the view (replacing its colour grading) and the skybox visibility.
    void ApplyViewSettings(const SceneViewSettings& settings) const;

    // Replaces the scene's own plain skybox of the colour (RGBA).
    void CreateSkybox(const filament::math::float4& color);
    // Replaces the uniform white ambient light (one spherical-harmonics band, no reflections).
    void CreateIndirectLight(float intensity);
    // Replaces the shadow-casting directional sun.
    void CreateSunlight(float intensity, const filament::math::float3& direction);
    // Puts the lighting's skybox and indirect light into the Filament scene; null removes both.
    // The scene's own skybox and indirect light stay owned and are not put back.
    void SetIbl(IBL* ibl);
    // Layer mask 253 or 0 on whatever skybox the Filament scene has; nothing without one.
    void SetSkyboxVisible(bool visible) const;
    bool GetSkyboxVisible() const;

    // A shadow catcher at height y of half extent x by z (the half extent's y is unused): invisible
    // where lit, darkening the background by up to its strength (initially 0.75) where shadowed.
    void CreateGroundPlane(float height, const filament::math::float3& halfExtent);
    void SetGroundPlaneHeight(float height);
    void SetGroundShadowStrength(float strength);
    void DestroyGroundPlane();
    // The lowest world-box bottom of the listed objects; 0 when there is none.
    float ComputeGroundPlaneHeight() const;

    filament::Scene* GetFilamentScene() const { return _scene; }
    filament::Camera* GetCamera() const { return _camera; }
    filament::View* GetView() const { return _view; }

    // Camera. The owner calls SetViewport before rendering or casting rays; until then the view
    // has no viewport and the camera no projection (the stored size is 512 x 512).
    void SetViewport(int32_t width, int32_t height, float fieldOfView, float nearPlane, float farPlane);
    void SetCameraMode(CameraMode mode);
    CameraMode GetCameraMode() const { return _cameraMode; }
    // The full visible height in orthographic mode; applied at once only in that mode.
    void SetOrthographicHeight(float height);
    float GetOrthographicHeight() const { return _orthographicHeight; }
    void CameraLookAt(const filament::math::double3& eye, const filament::math::double3& center,
                      const filament::math::double3& up);
    // A quaternion of zero norm means no rotation.
    void CameraSetTransform(const filament::math::double3& position, const filament::math::quat& rotation);
    filament::math::mat4 GetCameraProjectionMatrix() const;
    filament::math::mat4 GetCameraViewMatrix() const;
    filament::math::mat4 GetCameraModelMatrix() const;
    filament::math::double3 GetCameraPosition() const;
    filament::math::quat GetCameraRotation() const;

    // Framing keeps the camera's orientation and moves it back along its view direction until the
    // sphere fills the vertical field of view. False, outputs untouched, when there is nothing to
    // frame (a radius of 0 or less, a box without extent, no listed object).
    bool GetCameraFocusOnSphere(const filament::math::float3& center, float radius, filament::math::double3& eye,
                                filament::math::double3& target) const;
    bool GetCameraFocusOnSceneObject(const SceneObject* object, filament::math::double3& eye,
                                     filament::math::double3& target, float& orthoHeight) const;
    bool GetCameraFocusOnAllSceneObjects(filament::math::double3& eye, filament::math::double3& target,
                                         float& orthoHeight) const;
    // The sphere around the box, with the orthographic height that shows the box with a margin.
    bool GetCameraFocusOnBox(const filament::Box& box, filament::math::double3& eye, filament::math::double3& target,
                             float& orthoHeight) const;
    // The world box of every listed object; false, the box untouched, when none is listed.
    bool GetListedObjectsBounds(filament::Box& box) const;
    void FocusCameraOnSceneObject(const SceneObject* object, const filament::math::double3& up);
    // Origin (on the near plane) and unit direction of the ray through pixel (x, y), origin at the
    // viewport's lower-left corner.
    std::pair<filament::math::float3, filament::math::float3> ScreenPixelToWorldRay(float x, float y) const;

    // Picking at pixel (x, y), origin at the viewport's lower-left corner, against the triangles
    // of objects that keep them (GetPickTriangles: meshes, wireframe meshes, models built from
    // mesh sections or engine models, and their instances), the debug-draw solids (a hit reports
    // no object) and the world boxes of the other renderables and the ground. The ray is taken with the
    // viewport and camera of the moment of the request; the answer comes through the callback in
    // the next DeliverPendingPicks, which the view's owner calls once per frame. Picks still
    // pending when the scene is destroyed are dropped unanswered.
    void PickSceneObjectWithPosition(float x, float y, std::function<void(const PickResult&)> callback);
    void PickSceneObject(float x, float y, std::function<void(SceneObject*)> callback);
    void DeliverPendingPicks();
    // The object a hit on the entity reports: the listed object holding it, else the pick target
    // of an owned object holding it, else null.
    SceneObject* ResolvePickedRenderable(utils::Entity entity) const;

    // Takes the object over, adds its entities to the Filament scene and lists it unless it is
    // internal. Null does nothing and returns null.
    SceneObject* AddSceneObject(std::unique_ptr<SceneObject> object);
    // The listed (not internal) objects in the order they were added.
    const std::vector<SceneObject*>& GetSceneObjects() const { return _listedObjects; }
    // Calls onSceneObjectDestroyed, removes the object's entities and destroys it. Null does
    // nothing.
    void DestroySceneObject(SceneObject* object);
    // Destroys every object, the last added first, without calling onSceneObjectDestroyed.
    void DestroyAllSceneObjects();

    // The scene's debug drawing, created and added to the scene on the first call.
    DebugDraw* CreateDebugDraw();
    DebugDraw* GetDebugDraw() const { return _debugDraw.get(); }

    // Called by DestroySceneObject with the object just before it goes.
    std::function<void(SceneObject*)> onSceneObjectDestroyed;

private:
    void RemoveEntities(const SceneObject& object);
    void ApplyProjection();

    filament::Engine* _engine = nullptr;
    filament::Scene* _scene = nullptr;
    filament::View* _view = nullptr;
    utils::Entity _cameraEntity;
    filament::Camera* _camera = nullptr;
    filament::Skybox* _skybox = nullptr;
    filament::IndirectLight* _indirectLight = nullptr;
    // Rebuilt by every application of view settings; mutable because applying them is const.
    mutable filament::ColorGrading* _colorGrading = nullptr;
    utils::Entity _sun;
    utils::Entity _groundEntity;
    filament::Material* _groundMaterial = nullptr;
    filament::VertexBuffer* _groundVertexBuffer = nullptr;
    filament::IndexBuffer* _groundIndexBuffer = nullptr;
    std::vector<std::unique_ptr<SceneObject>> _ownedObjects;
    std::vector<SceneObject*> _listedObjects;
    std::unique_ptr<DebugDraw> _debugDraw;
    CameraMode _cameraMode = CameraMode::Perspective;
    float _orthographicHeight = 10.0f;
    int32_t _viewportWidth = 512;
    int32_t _viewportHeight = 512;
    float _fieldOfView = 45.0f;
    float _near = 0.003f;
    float _far = 100.0f;
    struct PendingPick {
        std::function<void(const PickResult&)> callback;
        filament::math::float3 origin;
        filament::math::float3 direction;
    };
    std::vector<PendingPick> _pendingPicks;
};

} // namespace tarvo_renderer
