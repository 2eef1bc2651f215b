#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <filament/Box.h>
#include <math/vec4.h>
#include <utils/Entity.h>

#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace filament {
class IndexBuffer;
class VertexBuffer;
} // namespace filament

namespace tarvo_renderer {

class MaterialInstance;

// A triangle mesh drawn filled with its triangle edges on top. Every triangle gets its own three
// corners carrying barycentric coordinates (custom attribute 0), from which the wire material
// draws the edges in the same pass as the fill, from one set of buffers. One renderable with two
// primitives: 0 the fill material, 1 the wire material. Named "WireframeMesh" and a running number.
class TARVO_RENDERER_API WireframeMesh : public SceneObject, public IInstanceable {
public:
    // The arrays of Mesh::CreateMesh; size assertions: positions empty, not a multiple of 3
    // ("Expected 3 floats per vertex"), normals of another length ("Expected one normal per
    // vertex"), indices not whole triangles ("Expected 3 indices per triangle"); at least one
    // triangle is needed. Triangles naming a vertex that does not exist are dropped with one
    // Warning. Both materials' culling modes are set from backFaceCulling.
    static std::unique_ptr<WireframeMesh> CreateWireframeMesh(
        filament::Engine* engine, tarvo::Span<const float> positions, tarvo::Span<const float> normals,
        tarvo::Span<const int32_t> indices, std::shared_ptr<MaterialInstance> wireMaterial,
        std::shared_ptr<MaterialInstance> fillMaterial, bool backFaceCulling, bool shadows, bool dynamic);
    ~WireframeMesh() override;

    // Replaces the whole geometry of a dynamic mesh and moves every instance onto the new buffers.
    // Refusals, logged, returning false and changing nothing: a static mesh (Warning), empty
    // positions or no whole triangle (Error).
    bool UpdateGeometry(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                        tarvo::Span<const int32_t> indices);
    // Moves the vertices of a dynamic mesh (topology of the last creation or UpdateGeometry); false
    // for a static one. positions must cover every vertex the triangles name (assertion).
    bool Update(tarvo::Span<const float> positions, tarvo::Span<const float> normals);
    // The wire material's "color" (shows on every renderable that uses that instance).
    void SetColor(const filament::math::float4& color);

    utils::Entity GetRootEntity() const override { return _root; }
    EntityView GetEntities() const override { return EntityView(&_root, 1); }
    // The mesh keeps its two materials: logs a Warning and changes nothing.
    void SetMaterial(std::shared_ptr<MaterialInstance> material) override;
    IInstanceable* GetInstanceable() override { return this; }
    // The filled triangles, shared with the instances.
    std::shared_ptr<const PickTriangles> GetPickTriangles(utils::Entity entity) const override {
        return entity == _root ? _pickTriangles : nullptr;
    }
    std::unique_ptr<SceneObject> GetInstance() override;
    int GetInstanceCount() const override { return static_cast<int>(_instanceEntities.size()); }

private:
    friend class WireframeMeshInstance;
    WireframeMesh(filament::Engine* engine, std::shared_ptr<MaterialInstance> wireMaterial,
                  std::shared_ptr<MaterialInstance> fillMaterial, bool shadows, bool dynamic);
    // The two-primitive renderable over the current buffers on entity.
    void BuildRenderable(utils::Entity entity) const;
    // Points both primitives of entity's renderable at the current buffers and bounds.
    void SetGeometryOn(utils::Entity entity) const;
    // The pick triangles rebuilt from the positions.
    void UpdatePickTriangles(tarvo::Span<const float> positions, tarvo::Span<const int32_t> triangles);

    uint64_t _vertexCount = 0;
    uint64_t _indexCount = 0;
    utils::Entity _root;
    filament::VertexBuffer* _vertexBuffer = nullptr;
    filament::IndexBuffer* _indexBuffer = nullptr;
    std::shared_ptr<MaterialInstance> _fillMaterial;
    std::shared_ptr<MaterialInstance> _wireMaterial;
    filament::Box _bounds;
    bool _shadows = false;
    bool _dynamic = false;
    std::vector<utils::Entity> _instanceEntities;
    // Dynamic meshes: the triangles of the current topology and the vertex count they need.
    std::vector<int32_t> _retainedIndices;
    uint64_t _requiredVertexCount = 0;
    std::shared_ptr<const PickTriangles> _pickTriangles;
};

// One more drawing of a WireframeMesh's buffers; holds both materials it draws with.
class TARVO_RENDERER_API WireframeMeshInstance : public SceneObject {
public:
    WireframeMeshInstance(filament::Engine* engine, utils::Entity entity, WireframeMesh* mesh);
    ~WireframeMeshInstance() override;

    utils::Entity GetRootEntity() const override { return _entity; }
    EntityView GetEntities() const override { return EntityView(&_entity, 1); }
    IInstanceable* GetInstanceable() override { return _mesh; }
    std::shared_ptr<const PickTriangles> GetPickTriangles(utils::Entity entity) const override {
        return _mesh != nullptr && entity == _entity ? _mesh->_pickTriangles : nullptr;
    }

private:
    WireframeMesh* _mesh = nullptr;
    utils::Entity _entity;
    std::shared_ptr<MaterialInstance> _fillMaterial;
    std::shared_ptr<MaterialInstance> _wireMaterial;
};

} // namespace tarvo_renderer
