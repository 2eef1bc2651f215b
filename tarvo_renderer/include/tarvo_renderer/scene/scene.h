#pragma once

#include <functional>
#include <memory>
#include <vector>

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
};

} // namespace tarvo_renderer
