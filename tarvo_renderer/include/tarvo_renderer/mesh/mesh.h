#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <filament/Box.h>
#include <math/vec3.h>
#include <math/vec4.h>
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

// A triangle mesh: one renderable with one primitive over its own vertex buffer (positions and
// tangent frames from the normals) and 32-bit index buffer. Static meshes upload once; dynamic
// ones may move their vertices with Update, each upload handing Filament its own copy so the
// caller's arrays are free at once. Instances share the buffers. Named "Mesh" and a running
// number from 0.
class TARVO_RENDERER_API Mesh : public SceneObject, public IInstanceable {
public:
    // positions and normals: x, y, z per vertex; indices three per triangle (need not be a whole
    // number of triangles). Sizes are programmer errors (assertions): positions empty, not a
    // multiple of 3 ("Expected 3 per triangle"), or normals of another length ("Expected one normal
    // vector per vertex"). Triangles naming a vertex that does not exist are dropped with one
    // Warning. The material's culling mode is set from backFaceCulling (BACK or NONE): a shared
    // instance changes for every renderable that uses it.
    static std::unique_ptr<Mesh> CreateMesh(filament::Engine* engine, tarvo::Span<const float> positions,
                                            tarvo::Span<const float> normals, tarvo::Span<const int32_t> indices,
                                            std::shared_ptr<MaterialInstance> material, bool dynamic,
                                            bool backFaceCulling);
    ~Mesh() override;

    // Replaces the vertices of a dynamic mesh (same vertex count: assertion); false for a static
    // one. The new bounds go to the mesh's own renderable only: instances keep theirs.
    bool Update(tarvo::Span<const float> positions, tarvo::Span<const float> normals);
    bool IsDynamic() const { return _dynamic; }

    utils::Entity GetRootEntity() const override { return _root; }
    EntityView GetEntities() const override { return EntityView(&_root, 1); }
    // Sets the material on the mesh's renderable with the mesh's culling mode and holds it;
    // instances made earlier keep theirs.
    void SetMaterial(std::shared_ptr<MaterialInstance> material) override;
    IInstanceable* GetInstanceable() override { return this; }
    // The mesh's current triangles, shared with its instances (they draw the same buffers).
    std::shared_ptr<const PickTriangles> GetPickTriangles(utils::Entity entity) const override {
        return entity == _root ? _pickTriangles : nullptr;
    }
    std::unique_ptr<SceneObject> GetInstance() override;
    int GetInstanceCount() const override { return _instanceCount; }

private:
    friend class BufferInstance<Mesh>;
    Mesh(filament::Engine* engine, bool dynamic, bool backFaceCulling, size_t vertexCount,
         std::shared_ptr<MaterialInstance> material);
    // A renderable on entity drawing the mesh's buffers with the material.
    void BuildRenderable(utils::Entity entity, const MaterialInstance& material) const;
    const std::shared_ptr<MaterialInstance>& InstanceMaterial() const { return _material; }
    void InstanceDestroyed(utils::Entity) { --_instanceCount; }
    std::shared_ptr<const PickTriangles> InstancePickTriangles() const { return _pickTriangles; }

    bool _dynamic = false;
    bool _backFaceCulling = true;
    uint64_t _vertexCount = 0;
    uint64_t _indexCount = 0;
    utils::Entity _root;
    filament::VertexBuffer* _vertexBuffer = nullptr;
    filament::IndexBuffer* _indexBuffer = nullptr;
    filament::Box _bounds;
    std::shared_ptr<MaterialInstance> _material;
    int _instanceCount = 0;
    std::shared_ptr<const PickTriangles> _pickTriangles;
};

// One more drawing of a Mesh's buffers (see BufferInstance).
class TARVO_RENDERER_API MeshInstance : public BufferInstance<Mesh> {
public:
    using BufferInstance<Mesh>::BufferInstance;
};

} // namespace tarvo_renderer
