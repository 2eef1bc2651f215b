/*
 * Builds lit triangle meshes from positions, normals and indices, and keeps a CPU copy of the
 * triangles for picking. CreateMesh fills the GPU buffers through CreateTriangleBuffers, then
 * gives the root entity its renderable and transform; GetInstance adds entities that draw from the
 * same buffers. Update, for dynamic meshes only, rewrites vertex data in place and leaves the
 * index buffer alone. The mesh owns the root and both buffers, while the material is shared.
 */
#include "tarvo_renderer/mesh/mesh.h"

#include <memory>
#include <string>

#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/TransformManager.h>
#include <filament/VertexBuffer.h>
#include <utils/EntityManager.h>

#include "geometry_upload.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_renderer/mesh/material_instance.h"

namespace tarvo_renderer {

namespace {

// Names meshes Mesh0, Mesh1, ... in creation order (UI thread only, like everything here).
uint64_t g_meshNameCounter = 0;

filament::MaterialInstance::CullingMode CullingModeFor(bool backFaceCulling) {
    return backFaceCulling ? filament::MaterialInstance::CullingMode::BACK
                           : filament::MaterialInstance::CullingMode::NONE;
}

} // namespace

// Leaves the buffers, bounds and pick triangles unset, so the object is usable only once
// CreateMesh has finished.
Mesh::Mesh(filament::Engine* engine, bool dynamic, bool backFaceCulling, size_t vertexCount,
           std::shared_ptr<MaterialInstance> material)
    : SceneObject(engine), _dynamic(dynamic), _backFaceCulling(backFaceCulling), _vertexCount(vertexCount),
      _root(utils::EntityManager::get().create()), _material(std::move(material)) {}

// Returns null when there is not one whole vertex. material must not be null, and its culling mode
// is changed here.
std::unique_ptr<Mesh> Mesh::CreateMesh(filament::Engine* engine, tarvo::Span<const float> positions,
                                       tarvo::Span<const float> normals, tarvo::Span<const int32_t> indices,
                                       std::shared_ptr<MaterialInstance> material, bool dynamic,
                                       bool backFaceCulling) {
    TARVO_ASSERT(!positions.empty());
    TARVO_ASSERT_MSG(positions.size() % 3 == 0, "Expected 3 per triangle");
    TARVO_ASSERT_MSG(normals.size() == positions.size(), "Expected one normal vector per vertex");
    const size_t vertexCount = positions.size() / 3;
    if (vertexCount == 0) {
        return nullptr; // only reached when the assertion handler let an empty mesh pass
    }
    std::vector<float> normalStorage;
    // From here on the normals are as long as the positions, which CreateTriangleBuffers needs
    // because it cuts both to the same length.
    normals = detail::NormalsMatchingPositions(positions, normals, normalStorage);

    std::unique_ptr<Mesh> mesh(new Mesh(engine, dynamic, backFaceCulling, vertexCount, std::move(material)));
    const MeshBuffers buffers =
        detail::CreateTriangleBuffers(*engine, positions, normals, indices, false, "Mesh::CreateMesh");
    mesh->_vertexBuffer = buffers.vertexBuffer;
    mesh->_indexBuffer = buffers.indexBuffer;
    // Can be smaller than indices.size(), since triangles naming a missing vertex do not reach the
    // buffer.
    mesh->_indexCount = buffers.indexBuffer->getIndexCount();
    mesh->_bounds = buffers.bounds;
    auto triangles = std::make_shared<PickTriangles>();
    AppendPickTriangles(*triangles, positions, indices);
    mesh->_pickTriangles = std::move(triangles);
    // The culling mode belongs to the material instance, so meshes that share one all draw with
    // the mode set last.
    mesh->_material->Get()->setCullingMode(CullingModeFor(backFaceCulling));

    // The root must get its renderable before RecordRenderableState, and before GetInstance can
    // copy settings from it.
    mesh->BuildRenderable(mesh->_root, *mesh->_material);
    mesh->RecordRenderableState(true);
    engine->getTransformManager().create(mesh->_root);
    mesh->SetName("Mesh" + std::to_string(g_meshNameCounter++));
    return mesh;
}

void Mesh::BuildRenderable(utils::Entity entity, const MaterialInstance& material) const {
    // The first renderable (the root's) gets the creation settings; instances copy the root's
    // current ones.
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    // An empty handle means the root has no renderable yet, which selects the creation defaults
    // below.
    const auto root = renderables.getInstance(_root);
    filament::RenderableManager::Builder(1)
        .boundingBox(_bounds)
        .material(0, material.Get())
        .geometry(0, filament::RenderableManager::PrimitiveType::TRIANGLES, _vertexBuffer, _indexBuffer, 0,
                  _indexCount)
        .culling(root ? GetCulling() : true)
        .priority(root ? GetSortPriority() : 4)
        .screenSpaceContactShadows(root ? GetScreenSpaceContactShadows() : false)
        .receiveShadows(root ? renderables.isShadowReceiver(root) : true)
        .castShadows(root ? renderables.isShadowCaster(root) : true)
        .build(*_engine, entity);
}

Mesh::~Mesh() {
    // Removes the renderable before the material reference is released, since Filament expects a
    // material instance to outlive the renderables that use it.
    detail::DestroyMeshObjects(*_engine, _root, _vertexBuffer, _indexBuffer, _dynamic);
    _material.reset();
}

// Both arrays must match the vertex count from creation; otherwise the call returns false before
// anything is uploaded. For 4 vertices, 12 floats in each array pass and 15 do not.
bool Mesh::Update(tarvo::Span<const float> positions, tarvo::Span<const float> normals) {
    if (!_dynamic) {
        return false;
    }
    TARVO_ASSERT(positions.size() / 3 == _vertexCount);
    TARVO_ASSERT(normals.size() == positions.size());
    if (positions.size() / 3 != _vertexCount || normals.size() != positions.size()) {
        return false; // only reached when the assertion handler let the call pass
    }
    const tarvo::Span<const float> whole = positions.subspan(0, _vertexCount * 3);
    detail::SetVertexBufferCopy(*_engine, *_vertexBuffer, 0, whole.data(), whole.size_bytes());
    // Slot 1 holds the tangent frames and slot 0 the positions, as laid out in
    // CreateTriangleBuffers.
    detail::SetVertexBufferOwned(*_engine, *_vertexBuffer, 1, detail::ComputeTangentFrames(normals));
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    renderables.setAxisAlignedBoundingBox(renderables.getInstance(_root), detail::BoundsOfPositions(whole));
    // A changed copy replaces the shared object, so whoever still holds the old pointer keeps a
    // consistent set of triangles. Only the positions differ; the rest is carried over by the
    // copy.
    auto moved = std::make_shared<PickTriangles>(*_pickTriangles);
    moved->positions.assign(whole.begin(), whole.end());
    _pickTriangles = std::move(moved);
    return true;
}

// material must not be null. It takes over this mesh's culling mode.
void Mesh::SetMaterial(std::shared_ptr<MaterialInstance> material) {
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    renderables.setMaterialInstanceAt(renderables.getInstance(_root), 0, material->Get());
    material->Get()->setCullingMode(CullingModeFor(_backFaceCulling));
    // Assigned last: this may drop the final reference to the old material, which must not be
    // destroyed while the root's renderable still uses it.
    _material = std::move(material);
}

// The new entity starts with the root's current render settings but has its own transform.
std::unique_ptr<SceneObject> Mesh::GetInstance() {
    const utils::Entity entity = utils::EntityManager::get().create();
    BuildRenderable(entity, *_material);
    _engine->getTransformManager().create(entity);
    ++_instanceCount;
    return std::make_unique<MeshInstance>(_engine, entity, this);
}

} // namespace tarvo_renderer
