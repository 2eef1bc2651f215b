/*
 * Places an object's Filament entities in the world and keeps their render state in step. Entity 0
 * of GetEntities() is the root, and placement and parenting go through its transform component.
 * Appearance setters loop over the entities and skip those without a renderable, while the
 * matching getters answer from the first renderable found. Culling, sort priority and contact
 * shadows are mirrored in fields, which their getters read instead of asking Filament. The bounds
 * queries merge the renderables' boxes, and AppendPickTriangles gathers the geometry that ray
 * picking tests.
 */
#include "tarvo_renderer/scene/scene_object.h"

#include "world_bounds.h"

#include <algorithm>
#include <limits>

#include <filament/Engine.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/TransformManager.h>

#include "tarvo_renderer/mesh/material_instance.h"

namespace tarvo_renderer {

namespace {

using filament::math::float3;
using filament::math::mat4f;

// Row-major 4x4 (row i, column j) into Filament's column-major matrix.
mat4f ToMat4f(const tarvo::NdArray<float, 4, 4>& m) {
    mat4f result;
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            // Filament indexes the column first, so the x translation at m(0, 3) lands in
            // result[3][0].
            result[column][row] = m(row, column);
        }
    }
    return result;
}

// The rotation matrix of a quaternion of any length (s = 2 / |q|^2), the identity for a zero one.
mat4f RotationMatrix(const tarvo::Quaternion& q) {
    const float n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Scaling by 2 / n makes normalizing needless: q = (0, 0, 1, 1) has n = 2 and s = 1, which
    // turns the x axis into (0, 1, 0), a quarter turn about z. With s = 0 the terms below vanish
    // and the identity remains.
    const float s = n > 0.0f ? 2.0f / n : 0.0f;
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float xw = q.x * q.w, yw = q.y * q.w, zw = q.z * q.w;
    mat4f r; // identity
    // r[column][row]
    r[0][0] = 1.0f - s * (yy + zz);
    r[1][0] = s * (xy - zw);
    r[2][0] = s * (xz + yw);
    r[0][1] = s * (xy + zw);
    r[1][1] = 1.0f - s * (xx + zz);
    r[2][1] = s * (yz - xw);
    r[0][2] = s * (xz - yw);
    r[1][2] = s * (yz + xw);
    r[2][2] = 1.0f - s * (xx + yy);
    return r;
}

} // namespace

using detail::WidenByTransformedBox;
using detail::WorldTransformOf;

// Appends one mesh to a shared triangle list, shifting its indices past the vertices already
// there. With 4 vertices stored, an incoming index 2 becomes 6. Triangles with an index outside
// the mesh's own vertices are dropped whole, so what is appended can be read without further range
// checks.
void AppendPickTriangles(PickTriangles& triangles, tarvo::Span<const float> positions,
                         tarvo::Span<const int32_t> indices) {
    // Has to be taken before the insert below, which changes the vertex count.
    const size_t base = triangles.positions.size() / 3;
    const size_t vertexCount = positions.size() / 3;
    // Copies whole vertices only: 11 floats give 3 vertices and the last 2 floats are left out, so
    // the next mesh's base stays aligned to three floats.
    triangles.positions.insert(triangles.positions.end(), positions.begin(),
                               positions.begin() + static_cast<ptrdiff_t>(vertexCount * 3));
    // The sign test comes first because a negative index cast to size_t would turn into a huge
    // number.
    const auto valid = [vertexCount](int32_t v) { return v >= 0 && static_cast<size_t>(v) < vertexCount; };
    // One or two indices left over at the end form no triangle and are ignored.
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        if (valid(indices[i]) && valid(indices[i + 1]) && valid(indices[i + 2])) {
            for (size_t k = 0; k < 3; ++k) {
                triangles.indices.push_back(static_cast<uint32_t>(base + static_cast<size_t>(indices[i + k])));
            }
        }
    }
}

SceneObject::~SceneObject() = default;

// An object with no entities yields a null entity, for which the component managers find no
// instance, so the transform code below needs no separate check for emptiness.
utils::Entity SceneObject::GetRootEntity() const {
    const EntityView entities = GetEntities();
    return entities.empty() ? utils::Entity() : entities[0];
}

// Only takes shared ownership; the primitives are not touched. It suits renderables that already
// use this material, and SetMaterial is the call that also rebinds them.
void SceneObject::HoldMaterial(std::shared_ptr<MaterialInstance> material) { _material = std::move(material); }

// Rebinds each primitive of the object's renderables to the material, which must not be null when
// there is a primitive to bind.
void SceneObject::SetMaterial(std::shared_ptr<MaterialInstance> material) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        const auto instance = renderables.getInstance(entity);
        if (!instance) {
            continue;
        }
        for (size_t primitive = 0; primitive < renderables.getPrimitiveCount(instance); ++primitive) {
            renderables.setMaterialInstanceAt(instance, primitive, material->Get());
        }
    }
    // Comes last: the primitives must have left the previous material before its reference is
    // dropped here, since that may be the last one. The move also empties the parameter, which the
    // loop still reads.
    HoldMaterial(std::move(material));
}

void SceneObject::SetShadows(bool cast, bool receive) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            renderables.setCastShadows(instance, cast);
            renderables.setReceiveShadows(instance, receive);
        }
    }
}

void SceneObject::SetLocalTransform(const tarvo::Quaternion& rotation, const float3& translation, const float3& scale,
                                    const tarvo::CoordinateSpaceConverter* converter) {
    // The parts are stored as given, before any conversion, so the overloads without a scale can
    // reuse _scale in the caller's own coordinate convention.
    _rotation = rotation;
    _translation = translation;
    _scale = scale;
    ApplyLocalTransform(converter);
}

void SceneObject::SetLocalTransform(const tarvo::TransformRT& transform, const float3& scale,
                                    const tarvo::CoordinateSpaceConverter* converter) {
    SetLocalTransform(transform.rotation, float3(transform.translation[0], transform.translation[1],
                                                 transform.translation[2]),
                      scale, converter);
}

// Moves and turns the object but keeps the scale from the last call that set one.
void SceneObject::SetLocalTransform(const tarvo::Quaternion& rotation, const float3& translation,
                                    const tarvo::CoordinateSpaceConverter* converter) {
    SetLocalTransform(rotation, translation, _scale, converter);
}

void SceneObject::SetLocalTransform(const tarvo::TransformRT& transform,
                                    const tarvo::CoordinateSpaceConverter* converter) {
    SetLocalTransform(transform, _scale, converter);
}

void SceneObject::ApplyLocalTransform(const tarvo::CoordinateSpaceConverter* converter) {
    // T R S written out: the rotation's columns scaled, the translation as the last column (the
    // same values as the two matrix products, without them; placing objects is per frame).
    mat4f m = RotationMatrix(_rotation);
    m[0].xyz *= _scale.x;
    m[1].xyz *= _scale.y;
    m[2].xyz *= _scale.z;
    m[3].xyz = _translation;
    if (converter != nullptr) {
        // Read from the right, a point passes through the GetToTarget() matrix, then the
        // placement, then GetToSource(). Both sides are needed because the placement is expressed
        // in one convention and applied to points in the other.
        m = ToMat4f(converter->GetToSource()) * m * ToMat4f(converter->GetToTarget());
    }
    filament::TransformManager& transforms = _engine->getTransformManager();
    if (const auto instance = transforms.getInstance(GetRootEntity())) {
        transforms.setTransform(instance, m);
    }
}

// Returns what the transform component holds, so a converter's effect is included and the result
// can differ from the stored rotation, translation and scale.
mat4f SceneObject::GetLocalTransform() const {
    const filament::TransformManager& transforms = _engine->getTransformManager();
    const auto instance = transforms.getInstance(GetRootEntity());
    return instance ? transforms.getTransform(instance) : mat4f();
}

mat4f SceneObject::GetWorldTransform() const { return WorldTransformOf(*_engine, GetRootEntity()); }

// World-space box around the object's renderables, or a zero box at the origin when it has none.
// Parts spanning x from -1 to 1 and from 3 to 5 give center 2 and half extent 3.
filament::Box SceneObject::GetAABB() const {
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    // Inverted limits, so the first corner replaces both of them.
    float3 lo(std::numeric_limits<float>::max());
    float3 hi = -lo;
    bool any = false;
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            WidenByTransformedBox(WorldTransformOf(*_engine, entity), renderables.getAxisAlignedBoundingBox(instance),
                                  lo, hi);
            any = true;
        }
    }
    filament::Box box;
    box.center = any ? (lo + hi) * 0.5f : float3(0.0f);
    // Without a renderable the limits are still inverted and hi - lo would overflow to minus
    // infinity, hence the choice by any.
    box.halfExtent = any ? (hi - lo) * 0.5f : float3(0.0f);
    return box;
}

// Center of the bounds in the root's own space. The box is built in that space rather than taken
// from GetAABB(), because a world-aligned box around a rotated object would generally have other
// proportions.
std::optional<float3> SceneObject::GetLocalBoundsCenter() const {
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    const mat4f rootFromWorld = inverse(GetWorldTransform());
    float3 lo(std::numeric_limits<float>::max());
    float3 hi = -lo;
    bool any = false;
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            // Goes from the entity to the world and back into the root's space, which cancels the
            // root's own placement.
            WidenByTransformedBox(rootFromWorld * WorldTransformOf(*_engine, entity),
                                  renderables.getAxisAlignedBoundingBox(instance), lo, hi);
            any = true;
        }
    }
    if (!any) {
        return std::nullopt;
    }
    return (lo + hi) * 0.5f;
}

void SceneObject::SetVisible(bool visible) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            // The second argument selects the bits to change, so hiding an object with mask 0x3
            // leaves 0x2 and its highlight bit survives.
            renderables.setLayerMask(instance, 0x1, visible ? 0x1 : 0x0);
        }
    }
}

void SceneObject::SetHighlightOverlay(bool on) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            // Uses bit 1 alone, independent of the visibility bit that GetVisible() reads.
            renderables.setLayerMask(instance, 0x2, on ? 0x2 : 0x0);
        }
    }
}

void SceneObject::SetCulling(bool on) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            renderables.setCulling(instance, on);
        }
    }
    _culling = on;
}

void SceneObject::SetSortPriority(uint8_t priority) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            renderables.setPriority(instance, priority);
        }
    }
    // Filament clamps the priority to 0..7; keep what it holds.
    _sortPriority = std::min<uint8_t>(priority, 7);
}

void SceneObject::SetScreenSpaceContactShadows(bool on) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : GetEntities()) {
        if (const auto instance = renderables.getInstance(entity)) {
            renderables.setScreenSpaceContactShadows(instance, on);
        }
    }
    _contactShadows = on;
}

namespace {

// The first renderable instance among the entities, or an invalid one.
filament::RenderableManager::Instance FirstRenderable(const filament::RenderableManager& renderables,
                                                      EntityView entities) {
    for (const utils::Entity entity : entities) {
        if (const auto instance = renderables.getInstance(entity)) {
            return instance;
        }
    }
    return {};
}

} // namespace

// SetShadows() writes the same flags to each renderable, so the first one speaks for the object
// unless they were set individually elsewhere.
bool SceneObject::GetCastShadows() const {
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    const auto instance = FirstRenderable(renderables, GetEntities());
    return instance && renderables.isShadowCaster(instance);
}

bool SceneObject::GetReceiveShadows() const {
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    const auto instance = FirstRenderable(renderables, GetEntities());
    return instance && renderables.isShadowReceiver(instance);
}

bool SceneObject::GetVisible() const {
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    const auto instance = FirstRenderable(renderables, GetEntities());
    return instance && (renderables.getLayerMask(instance) & 0x1) != 0;
}

bool SceneObject::GetCulling() const {
    return FirstRenderable(_engine->getRenderableManager(), GetEntities()) ? _culling : false;
}

uint8_t SceneObject::GetSortPriority() const {
    // Without a renderable the answer is 4, Filament's default priority, whatever the field holds.
    return FirstRenderable(_engine->getRenderableManager(), GetEntities()) ? _sortPriority : 4;
}

bool SceneObject::GetScreenSpaceContactShadows() const {
    return FirstRenderable(_engine->getRenderableManager(), GetEntities()) ? _contactShadows : false;
}

// Updates the mirrored fields without touching Filament, for renderables that already have this
// state. The priority is stored unclamped, so pass the 0 to 7 value that is in effect.
void SceneObject::RecordRenderableState(bool culling, uint8_t priority, bool contactShadows) {
    _culling = culling;
    _sortPriority = priority;
    _contactShadows = contactShadows;
}

void SceneObject::SetParent(const SceneObject& parent) const {
    filament::TransformManager& transforms = _engine->getTransformManager();
    const auto child = transforms.getInstance(GetRootEntity());
    const auto parentInstance = transforms.getInstance(parent.GetRootEntity());
    if (!child) {
        return;
    }
    transforms.setParent(child, parentInstance);
    // Resets the local transform so that the object's root coincides with its parent's. The stored
    // scale is untouched, and the next SetLocalTransform() without a scale applies it again, now
    // relative to the parent.
    transforms.setTransform(child, mat4f());
}

} // namespace tarvo_renderer
