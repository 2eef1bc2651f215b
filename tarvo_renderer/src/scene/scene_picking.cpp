// Picking: rays through pixels cast on the CPU against the scene's geometry: the triangles of
// objects that keep them and of the debug-draw solids, the world boxes of the rest.
// This Filament has no pick query of its own, so requests wait in the scene and are answered
// when its owner delivers them, once per frame.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <filament/Box.h>
#include <filament/Engine.h>
#include <filament/RenderableManager.h>
#include <filament/TransformManager.h>
#include <math/mat4.h>
#include <math/vec4.h>

#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/scene/scene.h"

#include "world_bounds.h"

namespace tarvo_renderer {

using filament::math::float3;

namespace {

// Distance along the ray to where it enters the box (0 when it starts inside); empty on a miss.
std::optional<float> RayBoxDistance(const float3& origin, const float3& direction, const filament::Box& box) {
    const float3 lo = box.getMin();
    const float3 hi = box.getMax();
    float near = 0.0f;
    float far = std::numeric_limits<float>::max();
    for (int axis = 0; axis < 3; ++axis) {
        if (std::abs(direction[axis]) < 1e-12f) {
            if (origin[axis] < lo[axis] || origin[axis] > hi[axis]) {
                return std::nullopt;
            }
            continue;
        }
        float t0 = (lo[axis] - origin[axis]) / direction[axis];
        float t1 = (hi[axis] - origin[axis]) / direction[axis];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        near = std::max(near, t0);
        far = std::min(far, t1);
        if (near > far) {
            return std::nullopt;
        }
    }
    return near;
}

// World box of one renderable entity (its local box through its world transform).
std::optional<filament::Box> EntityWorldBox(filament::Engine& engine, utils::Entity entity) {
    const filament::RenderableManager& renderables = engine.getRenderableManager();
    const auto renderable = renderables.getInstance(entity);
    if (!renderable) {
        return std::nullopt;
    }
    float3 lo(std::numeric_limits<float>::max());
    float3 hi = -lo;
    detail::WidenByTransformedBox(detail::WorldTransformOf(engine, entity),
                                  renderables.getAxisAlignedBoundingBox(renderable), lo, hi);
    filament::Box box;
    box.set(lo, hi);
    return box;
}

// Distance along the ray (o, d) to the nearest of the triangles (three indices each into the
// vertices); empty on a miss. Both faces of a triangle count.
std::optional<float> RayTrianglesDistance(const float3& o, const float3& d, const float3* vertices,
                                          const uint32_t* indices, size_t indexCount) {
    std::optional<float> nearest;
    for (size_t i = 0; i + 2 < indexCount; i += 3) {
        const float3 a = vertices[indices[i]];
        const float3 b = vertices[indices[i + 1]];
        const float3 c = vertices[indices[i + 2]];
        // Moeller-Trumbore.
        const float3 e1 = b - a;
        const float3 e2 = c - a;
        const float3 q = cross(d, e2);
        const float det = dot(e1, q);
        if (std::abs(det) < 1e-12f) {
            continue;
        }
        const float inv = 1.0f / det;
        const float3 s = o - a;
        const float u = dot(s, q) * inv;
        if (u < 0.0f || u > 1.0f) {
            continue;
        }
        const float3 r = cross(s, e1);
        const float v = dot(d, r) * inv;
        if (v < 0.0f || u + v > 1.0f) {
            continue;
        }
        const float t = dot(e2, r) * inv;
        if (t >= 0.0f && (!nearest || t < *nearest)) {
            nearest = t;
        }
    }
    return nearest;
}

// The same for an entity's own triangles placed by its world transform. The ray is taken into the
// entity's space, where an affine map keeps the ray parameter.
std::optional<float> RayTrianglesDistance(const float3& origin, const float3& direction,
                                          const filament::math::mat4f& worldFromLocal, const PickTriangles& triangles) {
    static_assert(sizeof(float3) == 3 * sizeof(float), "positions are read as packed float3");
    const filament::math::mat4f localFromWorld = inverse(worldFromLocal);
    const float3 o = (localFromWorld * filament::math::float4(origin, 1.0f)).xyz;
    const float3 d = (localFromWorld * filament::math::float4(direction, 0.0f)).xyz;
    return RayTrianglesDistance(o, d, reinterpret_cast<const float3*>(triangles.positions.data()),
                                triangles.indices.data(), triangles.indices.size());
}

bool HasExtent(const filament::Box& box) {
    return box.halfExtent.x != 0.0f || box.halfExtent.y != 0.0f || box.halfExtent.z != 0.0f;
}

} // namespace

SceneObject* Scene::ResolvePickedRenderable(utils::Entity entity) const {
    if (entity.isNull()) {
        return nullptr;
    }
    auto holds = [entity](const SceneObject& object) {
        const EntityView entities = object.GetEntities();
        return std::find(entities.begin(), entities.end(), entity) != entities.end();
    };
    for (SceneObject* object : _listedObjects) {
        if (!object->isInternal && holds(*object)) {
            return object;
        }
    }
    for (const auto& object : _ownedObjects) {
        if (object->pickTarget != nullptr && holds(*object)) {
            return object->pickTarget;
        }
    }
    return nullptr;
}

void Scene::PickSceneObjectWithPosition(float x, float y, std::function<void(const PickResult&)> callback) {
    const auto [origin, direction] = ScreenPixelToWorldRay(x, y);
    _pendingPicks.push_back({std::move(callback), origin, direction});
}

void Scene::PickSceneObject(float x, float y, std::function<void(SceneObject*)> callback) {
    PickSceneObjectWithPosition(x, y, [callback = std::move(callback)](const PickResult& result) {
        if (callback) {
            callback(result.sceneObject);
        }
    });
}

void Scene::DeliverPendingPicks() {
    // Callbacks may pick again or change the scene: answer the requests taken so far only.
    std::vector<PendingPick> picks;
    picks.swap(_pendingPicks);
    for (const PendingPick& pick : picks) {
        PickResult result;
        float nearest = std::numeric_limits<float>::max();
        auto consider = [&](const filament::Box& box, SceneObject* object) {
            if (!HasExtent(box)) {
                return;
            }
            if (const std::optional<float> t = RayBoxDistance(pick.origin, pick.direction, box); t && *t < nearest) {
                nearest = *t;
                result.sceneObject = object;
                result.worldPosition = pick.origin + *t * pick.direction;
                result.hasWorldPosition = true;
            }
        };
        for (const auto& object : _ownedObjects) {
            const EntityView entities = object->GetEntities();
            for (const utils::Entity entity : entities) {
                const std::optional<filament::Box> box = EntityWorldBox(*_engine, entity);
                if (!box) {
                    continue;
                }
                const std::shared_ptr<const PickTriangles> triangles = object->GetPickTriangles(entity);
                if (triangles == nullptr) {
                    consider(*box, ResolvePickedRenderable(entity));
                    continue;
                }
                // The box first: most rays miss most objects.
                const std::optional<float> boxDistance = RayBoxDistance(pick.origin, pick.direction, *box);
                if (!boxDistance || *boxDistance >= nearest) {
                    continue;
                }
                const std::optional<float> t = RayTrianglesDistance(
                    pick.origin, pick.direction, detail::WorldTransformOf(*_engine, entity), *triangles);
                if (t && *t < nearest) {
                    nearest = *t;
                    result.sceneObject = ResolvePickedRenderable(entity);
                    result.worldPosition = pick.origin + *t * pick.direction;
                    result.hasWorldPosition = true;
                }
            }
        }
        // Debug-draw solids stand in front of what they hide but belong to no object.
        if (_debugDraw != nullptr) {
            const std::vector<uint32_t>& indices = _debugDraw->GetSolidIndices();
            const std::optional<float> t = RayTrianglesDistance(
                pick.origin, pick.direction, _debugDraw->GetSolidPositions().data(), indices.data(), indices.size());
            if (t && *t < nearest) {
                nearest = *t;
                result.sceneObject = nullptr;
                result.worldPosition = pick.origin + *t * pick.direction;
                result.hasWorldPosition = true;
            }
        }
        if (!_groundEntity.isNull()) {
            if (const std::optional<filament::Box> box = EntityWorldBox(*_engine, _groundEntity)) {
                consider(*box, nullptr);
            }
        }
        if (pick.callback) {
            pick.callback(result);
        }
    }
}

} // namespace tarvo_renderer
