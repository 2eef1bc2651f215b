/*
 * Builds a Filament scene with its view and camera and manages what is placed in it: sky, ambient
 * light, sun, ground plane, debug drawing and scene objects. The engine is borrowed and must
 * outlive the Scene, whose destructor hands the resources back to it. Things are attached to the
 * Filament scene when created and detached before they are destroyed, so the scene is not left
 * pointing at freed data. Scene objects sit in two lists: _ownedObjects holds their lifetime,
 * while _listedObjects holds plain pointers to the non-internal ones and feeds the ground height
 * and camera framing.
 */
#include "tarvo_renderer/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <filament/Camera.h>
#include <filament/Color.h>
#include <filament/ColorGrading.h>
#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/IndirectLight.h>
#include <filament/LightManager.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/Scene.h>
#include <filament/Skybox.h>
#include <filament/TransformManager.h>
#include <filament/VertexBuffer.h>
#include <filament/View.h>
#include <math/mat3.h>
#include <math/mat4.h>
#include <utils/EntityManager.h>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/ibl/ibl.h"
#include "tarvo_renderer/materials.h"

namespace tarvo_renderer {

namespace {

using filament::math::float3;
using filament::math::float4;
using filament::math::mat4f;

// The tangent frame (t, b, n) as Filament's packed quaternion in four signed normalised shorts:
// each component clamped to [-1, 1], times 32767, rounded to nearest (ties away from zero).
filament::math::short4 PackedTangentFrame(const float3& t, const float3& b, const float3& n) {
    // Filament stores the frame's handedness in the sign of the quaternion's w, so a mirrored
    // frame such as the ground plane's survives packing. The three vectors are expected to be
    // orthonormal.
    const filament::math::quatf q = filament::math::mat3f::packTangentFrame(filament::math::mat3f(t, b, n));
    filament::math::short4 packed;
    for (int i = 0; i < 4; ++i) {
        // The clamp matters because a component slightly above 1 would scale past 32767 and no
        // longer fit in int16_t. For example, 0.5 gives 16383.5, which is stored as 16384.
        packed[i] = static_cast<int16_t>(std::lround(std::clamp(q[i], -1.0f, 1.0f) * 32767.0f));
    }
    return packed;
}

} // namespace

std::unique_ptr<Scene> Scene::Create(filament::Engine* engine, const SceneViewSettings& settings) {
    TARVO_ASSERT(engine != nullptr);
    return std::make_unique<Scene>(engine, settings);
}

Scene::Scene(filament::Engine* engine, const SceneViewSettings& settings) : _engine(engine) {
    _scene = engine->createScene();
    _view = engine->createView();
    _view->setScene(_scene);
    // The settings below decide post-processing; this Filament has no per-view depth-clear or
    // transparent-picking switches.
    _view->setPostProcessingEnabled(false);

    // In Filament a camera is a component on an entity, so the two are released separately in the
    // destructor: the component by the engine, the entity by the EntityManager.
    _cameraEntity = utils::EntityManager::get().create();
    _camera = engine->createCamera(_cameraEntity);
    // A starting pose that looks at the origin from above and to the side, in effect until a
    // camera method moves it.
    _camera->lookAt({1.0, 0.5, 1.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    _view->setCamera(_camera);

    // Runs last because it needs the view. The new scene has no skybox yet, so the showSkybox part
    // has no effect here.
    ApplyViewSettings(settings);
}

Scene::~Scene() {
    if (_colorGrading != nullptr) {
        _engine->destroy(_colorGrading);
    }
    // Cleared unconditionally, because the light in use may belong to an IBL given to SetIbl. Such
    // a light is only detached here; _indirectLight is the one this class destroys.
    _scene->setIndirectLight(nullptr);
    if (_indirectLight != nullptr) {
        _engine->destroy(_indirectLight);
    }
    if (!_sun.isNull()) {
        _scene->remove(_sun);
        _engine->destroy(_sun);
        utils::EntityManager::get().destroy(_sun);
    }
    DestroyGroundPlane();
    _scene->setSkybox(nullptr);
    if (_skybox != nullptr) {
        _engine->destroy(_skybox);
    }
    // The three entities are read from the DebugDraw, so they have to leave the scene before
    // reset() frees it.
    if (_debugDraw != nullptr) {
        _scene->remove(_debugDraw->GetEntity());
        _scene->remove(_debugDraw->GetSolidEntity());
        _scene->remove(_debugDraw->GetOverlayEntity());
        _debugDraw.reset();
    }
    // Needs _scene to be alive, since it removes the objects' entities from it. The view then goes
    // before the camera and scene it refers to.
    DestroyAllSceneObjects();
    _engine->destroy(_view);
    _engine->destroyCameraComponent(_cameraEntity);
    utils::EntityManager::get().destroy(_cameraEntity);
    _engine->destroy(_scene);
}

// The skybox setting reaches only the skybox attached at the time of the call. One attached later
// keeps its own layer mask until visibility is set again.
void Scene::ApplyViewSettings(const SceneViewSettings& settings) const {
    ApplyViewSettingsToView(_engine, _view, _colorGrading, settings);
    SetSkyboxVisible(settings.showSkybox);
}

// Null detaches both the skybox and the light. The IBL keeps ownership, so it must stay alive
// until something else is set here. A skybox or light made by the Create methods is not destroyed
// by being displaced; it stays in its field until it is recreated or the Scene ends.
void Scene::SetIbl(IBL* ibl) {
    _scene->setSkybox(ibl != nullptr ? ibl->GetSkybox() : nullptr);
    _scene->setIndirectLight(ibl != nullptr ? ibl->GetIndirectLight() : nullptr);
}

void Scene::CreateSkybox(const float4& color) {
    if (_skybox != nullptr) {
        // If an IBL's skybox is showing, ours is already detached and can be destroyed directly.
        if (_scene->getSkybox() == _skybox) {
            _scene->setSkybox(nullptr);
        }
        _engine->destroy(_skybox);
    }
    _skybox = filament::Skybox::Builder().color(color).build(*_engine);
    _scene->setSkybox(_skybox);
}

void Scene::CreateIndirectLight(float intensity) {
    if (_indirectLight != nullptr) {
        _scene->setIndirectLight(nullptr);
        _engine->destroy(_indirectLight);
    }
    // One spherical harmonics band has a single coefficient, which is constant over direction, so
    // surfaces receive the same white ambient light whichever way they face. Brightness comes from
    // intensity alone.
    const float3 uniformWhite[1] = {float3(1.0f)};
    _indirectLight = filament::IndirectLight::Builder().irradiance(1, uniformWhite).intensity(intensity).build(*_engine);
    _scene->setIndirectLight(_indirectLight);
}

void Scene::CreateSunlight(float intensity, const float3& direction) {
    // Filament supports a single directional light per scene, so the previous sun is removed
    // before a new one is built. Calling this again is how intensity or direction changes.
    if (!_sun.isNull()) {
        _scene->remove(_sun);
        _engine->destroy(_sun);
        utils::EntityManager::get().destroy(_sun);
    }
    _sun = utils::EntityManager::get().create();
    filament::LightManager::ShadowOptions shadows;
    shadows.mapSize = 2048;
    shadows.shadowCascades = 1;
    shadows.cascadeSplitPositions[0] = 0.125f;
    shadows.cascadeSplitPositions[1] = 0.25f;
    shadows.cascadeSplitPositions[2] = 0.5f;
    shadows.constantBias = 0.001f;
    shadows.normalBias = 1.0f;
    // Zero makes shadows reach as far as the camera's far plane.
    shadows.shadowFar = 0.0f;
    shadows.shadowNearHint = 1.0f;
    shadows.shadowFarHint = 100.0f;
    shadows.stable = false;
    shadows.polygonOffsetConstant = 0.5f;
    shadows.polygonOffsetSlope = 2.0f;
    shadows.screenSpaceContactShadows = false;
    shadows.stepCount = 8;
    shadows.maxShadowDistance = 0.3f;
    filament::LightManager::Builder(filament::LightManager::Type::SUN)
        .color(filament::Color::toLinear<filament::ACCURATE>(filament::sRGBColor(0.98f, 0.92f, 0.89f)))
        .intensity(intensity)
        .direction(direction)
        .sunAngularRadius(1.9f)
        .sunHaloSize(10.0f)
        .sunHaloFalloff(80.0f)
        .castShadows(true)
        .shadowOptions(shadows)
        .build(*_engine, _sun);
    _scene->addEntity(_sun);
}

void Scene::SetSkyboxVisible(bool visible) const {
    if (filament::Skybox* skybox = _scene->getSkybox()) {
        // The first argument selects which layer bits to change, here all eight, and the second
        // gives their values. Zero leaves the skybox in no layer, so it is hidden yet stays
        // attached and can be shown again.
        skybox->setLayerMask(0xFF, visible ? kVisibleSkyboxLayers : 0x00);
    }
}

bool Scene::GetSkyboxVisible() const {
    const filament::Skybox* skybox = static_cast<const filament::Scene*>(_scene)->getSkybox();
    return skybox != nullptr && skybox->getLayerMask() != 0;
}

// Builds a horizontal quad at local y = 0, using only x and z of halfExtent. Height lives in the
// transform, so SetGroundPlaneHeight can move the plane without rebuilding its buffers.
void Scene::CreateGroundPlane(float height, const float3& halfExtent) {
    DestroyGroundPlane();
    const float x = halfExtent.x;
    const float z = halfExtent.z;
    _groundMaterial = TARVO_RENDERER_BUILD_MATERIAL(*_engine, GROUNDSHADOW);
    _groundMaterial->getDefaultInstance()->setParameter("strength", 0.75f);

    // Filament consumes buffer data asynchronously, after setBufferAt has returned. The arrays are
    // therefore on the heap, and the callbacks free them once the upload is done; stack arrays
    // would be gone too early.
    auto* positions = new float3[4]{{-x, 0.0f, -z}, {-x, 0.0f, z}, {x, 0.0f, z}, {x, 0.0f, -z}};
    const filament::math::short4 up =
        PackedTangentFrame(float3(1.0f, 0.0f, 0.0f), float3(0.0f, 0.0f, 1.0f), float3(0.0f, 1.0f, 0.0f));
    auto* tangents = new filament::math::short4[4]{up, up, up, up};
    _groundVertexBuffer = filament::VertexBuffer::Builder()
                              .vertexCount(4)
                              .bufferCount(2)
                              .attribute(filament::VertexAttribute::POSITION, 0,
                                         filament::VertexBuffer::AttributeType::FLOAT3)
                              .attribute(filament::VertexAttribute::TANGENTS, 1,
                                         filament::VertexBuffer::AttributeType::SHORT4)
                              .normalized(filament::VertexAttribute::TANGENTS)
                              .build(*_engine);
    _groundVertexBuffer->setBufferAt(
        *_engine, 0,
        filament::VertexBuffer::BufferDescriptor(positions, 4 * sizeof(float3), [](void* data, size_t, void*) {
            delete[] static_cast<float3*>(data);
        }));
    _groundVertexBuffer->setBufferAt(*_engine, 1,
                                     filament::VertexBuffer::BufferDescriptor(
                                         tangents, 4 * sizeof(filament::math::short4), [](void* data, size_t, void*) {
                                             delete[] static_cast<filament::math::short4*>(data);
                                         }));
    // Static storage outlives the upload, so no release callback is needed. Both triangles wind
    // counter-clockwise seen from above, which makes +Y the front side.
    static const uint32_t kIndices[6] = {0, 1, 2, 2, 3, 0};
    _groundIndexBuffer = filament::IndexBuffer::Builder()
                             .indexCount(6)
                             .bufferType(filament::IndexBuffer::IndexType::UINT)
                             .build(*_engine);
    _groundIndexBuffer->setBuffer(*_engine, filament::IndexBuffer::BufferDescriptor(kIndices, sizeof(kIndices)));

    _groundEntity = utils::EntityManager::get().create();
    filament::RenderableManager::Builder(1)
        .boundingBox({float3(0.0f), float3(x, 0.0001f, z)})
        .material(0, _groundMaterial->getDefaultInstance())
        .geometry(0, filament::RenderableManager::PrimitiveType::TRIANGLES, _groundVertexBuffer, _groundIndexBuffer, 0,
                  6)
        .culling(false)
        .receiveShadows(true)
        .castShadows(false)
        .build(*_engine, _groundEntity);
    // Creates the transform component that SetGroundPlaneHeight writes to, so it has to come
    // before that call.
    _engine->getTransformManager().create(_groundEntity);
    _scene->addEntity(_groundEntity);
    SetGroundPlaneHeight(height);
}

void Scene::SetGroundPlaneHeight(float height) {
    if (_groundEntity.isNull()) {
        return;
    }
    filament::TransformManager& transforms = _engine->getTransformManager();
    transforms.setTransform(transforms.getInstance(_groundEntity), mat4f::translation(float3(0.0f, height, 0.0f)));
}

void Scene::SetGroundShadowStrength(float strength) {
    if (_groundMaterial != nullptr) {
        _groundMaterial->getDefaultInstance()->setParameter("strength", strength);
    }
}

// Does nothing without a plane, so it can be called repeatedly. The renderable goes first because
// it uses the material and both buffers. Resetting the fields afterwards is what tells the other
// ground methods that there is no plane.
void Scene::DestroyGroundPlane() {
    if (_groundEntity.isNull()) {
        return;
    }
    _scene->remove(_groundEntity);
    _engine->destroy(_groundEntity);
    utils::EntityManager::get().destroy(_groundEntity);
    _engine->destroy(_groundMaterial);
    _engine->destroy(_groundVertexBuffer);
    _engine->destroy(_groundIndexBuffer);
    _groundEntity = {};
    _groundMaterial = nullptr;
    _groundVertexBuffer = nullptr;
    _groundIndexBuffer = nullptr;
}

// Returns the lowest bottom face among the listed objects. Boxes with centre y 1 and half height
// 0.5, and centre y 0 and half height 0.25, have bottoms at 0.5 and -0.25, giving -0.25. With
// nothing to measure the result is 0.
float Scene::ComputeGroundPlaneHeight() const {
    float lowest = std::numeric_limits<float>::max();
    bool any = false;
    for (const SceneObject* object : _listedObjects) {
        if (object == nullptr || object->isInternal) {
            continue;
        }
        const filament::Box box = object->GetAABB();
        lowest = std::min(lowest, box.center.y - box.halfExtent.y);
        any = true;
    }
    return any ? lowest : 0.0f;
}

// Takes ownership and returns a plain pointer that stays valid until the object is destroyed, even
// when the vectors grow. Internal objects are drawn and owned but not listed, so they do not
// affect ground height or framing.
SceneObject* Scene::AddSceneObject(std::unique_ptr<SceneObject> object) {
    if (object == nullptr) {
        return nullptr;
    }
    for (const utils::Entity entity : object->GetEntities()) {
        _scene->addEntity(entity);
    }
    SceneObject* added = object.get();
    _ownedObjects.push_back(std::move(object));
    if (!added->isInternal) {
        _listedObjects.push_back(added);
    }
    return added;
}

void Scene::RemoveEntities(const SceneObject& object) {
    for (const utils::Entity entity : object.GetEntities()) {
        _scene->remove(entity);
    }
}

void Scene::DestroySceneObject(SceneObject* object) {
    if (object == nullptr) {
        return;
    }
    // Called first, while the object is still intact and listed, so the callback can read it and
    // drop references to it.
    if (onSceneObjectDestroyed) {
        onSceneObjectDestroyed(object);
    }
    RemoveEntities(*object);
    const auto listed = std::find(_listedObjects.begin(), _listedObjects.end(), object);
    if (listed != _listedObjects.end()) {
        _listedObjects.erase(listed);
    }
    const auto owned = std::find_if(_ownedObjects.begin(), _ownedObjects.end(),
                                    [object](const std::unique_ptr<SceneObject>& held) { return held.get() == object; });
    if (owned != _ownedObjects.end()) {
        // This frees the object, so it comes after the other steps; the caller's pointer is
        // dangling from here on.
        _ownedObjects.erase(owned);
    }
}

// Detaches the entities of the owned objects before freeing one. The onSceneObjectDestroyed
// callback is not invoked on this path.
void Scene::DestroyAllSceneObjects() {
    for (const std::unique_ptr<SceneObject>& object : _ownedObjects) {
        RemoveEntities(*object);
    }
    _listedObjects.clear();
    // Popping from the back frees objects in reverse order of addition, which clear() would not
    // guarantee.
    while (!_ownedObjects.empty()) {
        _ownedObjects.pop_back();
    }
}

// Created on first use; later calls return the same instance. The Scene keeps ownership, so the
// pointer is valid until the Scene is destroyed.
DebugDraw* Scene::CreateDebugDraw() {
    if (_debugDraw == nullptr) {
        _debugDraw = DebugDraw::Create(_engine);
        _scene->addEntity(_debugDraw->GetEntity());
        _scene->addEntity(_debugDraw->GetSolidEntity());
        _scene->addEntity(_debugDraw->GetOverlayEntity());
    }
    return _debugDraw.get();
}

} // namespace tarvo_renderer
