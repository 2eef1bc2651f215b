#pragma once

#include <cstdint>
#include <memory>

#include <filament/Box.h>
#include <utils/Entity.h>

#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"
#include "tarvo_renderer/mesh/buffer_instance.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace filament {
class IndexBuffer;
class VertexBuffer;
} // namespace filament

namespace tarvo_renderer {

class MaterialInstance;

// Line segments: one renderable with one LINES primitive over positions and 32-bit index pairs,
// never culled, casting and receiving no shadows. Named "LineSegmentMesh" and a running number.
class TARVO_RENDERER_API LineSegmentMesh : public SceneObject, public IInstanceable {
public:
    // positions: x, y, z per vertex; indices two per segment. Size assertions: positions empty,
    // not a multiple of 3 ("Expected 3 per vertex"), an odd index count ("Expected 2 per line
    // segment"). Segments naming a vertex that does not exist are dropped with one Warning.
    static std::unique_ptr<LineSegmentMesh> CreateLineSegmentMesh(filament::Engine* engine,
                                                                  tarvo::Span<const float> positions,
                                                                  tarvo::Span<const int32_t> indices,
                                                                  std::shared_ptr<MaterialInstance> material,
                                                                  bool dynamic);
    ~LineSegmentMesh() override;

    // Replaces the vertices of a dynamic line mesh (same vertex count: assertion); false for a
    // static one. The new bounds go to the mesh's own renderable only.
    bool Update(tarvo::Span<const float> positions);
    bool IsDynamic() const { return _dynamic; }

    utils::Entity GetRootEntity() const override { return _root; }
    EntityView GetEntities() const override { return EntityView(&_root, 1); }
    void SetMaterial(std::shared_ptr<MaterialInstance> material) override;
    IInstanceable* GetInstanceable() override { return this; }
    // Warns when the mesh is dynamic: its updates move the instances too (shared buffer).
    std::unique_ptr<SceneObject> GetInstance() override;
    int GetInstanceCount() const override { return _instanceCount; }

private:
    friend class BufferInstance<LineSegmentMesh>;
    LineSegmentMesh(filament::Engine* engine, bool dynamic, size_t vertexCount,
                    std::shared_ptr<MaterialInstance> material);
    void BuildRenderable(utils::Entity entity, const MaterialInstance& material) const;
    const std::shared_ptr<MaterialInstance>& InstanceMaterial() const { return _material; }
    void InstanceDestroyed(utils::Entity) { --_instanceCount; }
    // Lines have no surface: picks test their box.
    std::shared_ptr<const PickTriangles> InstancePickTriangles() const { return nullptr; }

    bool _dynamic = false;
    uint64_t _vertexCount = 0;
    uint64_t _indexCount = 0;
    utils::Entity _root;
    filament::VertexBuffer* _vertexBuffer = nullptr;
    filament::IndexBuffer* _indexBuffer = nullptr;
    filament::Box _bounds;
    std::shared_ptr<MaterialInstance> _material;
    int _instanceCount = 0;
};

// One more drawing of a LineSegmentMesh's buffers (see BufferInstance).
class TARVO_RENDERER_API LineSegmentMeshInstance : public BufferInstance<LineSegmentMesh> {
public:
    using BufferInstance<LineSegmentMesh>::BufferInstance;
};

} // namespace tarvo_renderer
