#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <filament/Box.h>
#include <math/mat4.h>
#include <math/vec3.h>
#include <utils/Entity.h>

#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
}

namespace tarvo_renderer {

class MaterialInstance;
class SceneObject;

// A non-owning view of an object's entities.
using EntityView = tarvo::Span<const utils::Entity>;

// Objects that hand out instances of themselves: new scene objects drawing the same geometry from
// the same buffers. Instances point to their source without owning it and must be destroyed first.
class TARVO_RENDERER_API IInstanceable {
public:
    virtual ~IInstanceable() = default;
    virtual std::unique_ptr<SceneObject> GetInstance() = 0;
    // The number of live instances.
    virtual int GetInstanceCount() const = 0;
};

// Base of everything a render scene owns and draws: a group of Filament entities with one root
// entity that carries the object's local transform, and renderable entities that hold the
// geometry. The per-object rendering switches are applied here to every renderable entity of the
// object, whatever the derived class.
// Triangles of one renderable entity in that entity's own space, kept on the CPU so that picks
// hit the drawn surface rather than its bounding box: x, y, z per vertex, three indices per
// triangle, every index naming a vertex.
struct PickTriangles {
    std::vector<float> positions;
    std::vector<uint32_t> indices;
};

// Appends the vertices (x, y, z each) and the whole triangles of indices that name one of them, as
// index buffers keep them.
TARVO_RENDERER_API void AppendPickTriangles(PickTriangles& triangles, tarvo::Span<const float> positions,
                                            tarvo::Span<const int32_t> indices);

class TARVO_RENDERER_API SceneObject {
public:
    explicit SceneObject(filament::Engine* engine) : _engine(engine) {}
    virtual ~SceneObject();
    SceneObject(const SceneObject&) = delete;
    SceneObject& operator=(const SceneObject&) = delete;

    // The root entity; the base body returns the first entity of GetEntities, for derived
    // classes to call.
    virtual utils::Entity GetRootEntity() const = 0;
    // Every entity of the object.
    virtual EntityView GetEntities() const = 0;
    // Sets the material on every primitive of every renderable entity and holds it (releasing the
    // previous one). Not null when the object has renderables.
    virtual void SetMaterial(std::shared_ptr<MaterialInstance> material);
    virtual void SetShadows(bool cast, bool receive);
    // The interface through which more instances of the object's geometry can be made, or null.
    virtual IInstanceable* GetInstanceable() = 0;
    // The triangles the renderable entity draws, or null when the object keeps none (picks then
    // test the entity's world box).
    virtual std::shared_ptr<const PickTriangles> GetPickTriangles(utils::Entity entity) const { return nullptr; }

    // Local transform: translation x rotation x scale, and with a converter C the result
    // C.toSource x M x C.toTarget (a transform given in C's target space expressed in its source
    // space). The rotation need not be normalised; a zero quaternion means no rotation. The forms
    // without a scale keep the stored one.
    void SetLocalTransform(const tarvo::Quaternion& rotation, const filament::math::float3& translation,
                           const filament::math::float3& scale, const tarvo::CoordinateSpaceConverter* converter);
    void SetLocalTransform(const tarvo::TransformRT& transform, const filament::math::float3& scale,
                           const tarvo::CoordinateSpaceConverter* converter);
    void SetLocalTransform(const tarvo::Quaternion& rotation, const filament::math::float3& translation,
                           const tarvo::CoordinateSpaceConverter* converter);
    void SetLocalTransform(const tarvo::TransformRT& transform, const tarvo::CoordinateSpaceConverter* converter);
    // Recomposes the stored parts and sets the result on the root entity.
    void ApplyLocalTransform(const tarvo::CoordinateSpaceConverter* converter);
    filament::math::mat4f GetLocalTransform() const;
    filament::math::mat4f GetWorldTransform() const;

    // World box of all renderable entities; the zero box when there is none.
    filament::Box GetAABB() const;
    // Centre of the box of all renderable entities in the root entity's frame; empty when there
    // is no renderable entity.
    std::optional<filament::math::float3> GetLocalBoundsCenter() const;

    void SetName(const std::string& name) { _name = name; }
    const std::string& GetName() const { return _name; }

    // Visibility layers: bit 0 (value 1) visible, bit 1 (value 2) on the highlight overlay.
    void SetVisible(bool visible);
    void SetHighlightOverlay(bool on);
    void SetCulling(bool on);
    // Filament render priority: 0 drawn first, 7 last.
    void SetSortPriority(uint8_t priority);
    void SetScreenSpaceContactShadows(bool on);

    // Answered by the first renderable entity, with a fixed answer when there is none.
    bool GetCastShadows() const;
    bool GetReceiveShadows() const;
    bool GetVisible() const;
    bool GetCulling() const;
    uint8_t GetSortPriority() const;
    bool GetScreenSpaceContactShadows() const;

    // Makes the parent's root entity the transform parent of this object's root entity and resets
    // this root's local transform to the identity (the stored parts stay).
    void SetParent(const SceneObject& parent) const;

    // Owned and drawn by its scene, but not listed by it (auxiliary geometry of another object).
    bool isInternal = false;
    // The scene's owner draws the object's world box with debug drawing.
    bool showBounds = false;
    // The object a pick on this one reports instead; not owned.
    SceneObject* pickTarget = nullptr;

protected:
    // Filament 1.9 cannot read back a renderable's culling, priority and contact-shadow switches,
    // so the object keeps the values its renderables were built with and last set to. Derived
    // classes call this with the builder values of their renderables.
    void RecordRenderableState(bool culling, uint8_t priority = 4, bool contactShadows = false);
    const std::shared_ptr<MaterialInstance>& GetHeldMaterial() const { return _material; }
    void HoldMaterial(std::shared_ptr<MaterialInstance> material);

    filament::Engine* _engine = nullptr;

private:
    filament::math::float3 _scale{1.0f, 1.0f, 1.0f};
    tarvo::Quaternion _rotation{0.0f, 0.0f, 0.0f, 0.0f};
    filament::math::float3 _translation{0.0f, 0.0f, 0.0f};
    std::string _name;
    std::shared_ptr<MaterialInstance> _material;
    bool _culling = false;
    uint8_t _sortPriority = 4;
    bool _contactShadows = false;
};

} // namespace tarvo_renderer
