/*
 * Draws a triangle mesh as a filled surface and a wireframe in one renderable, whose two
 * primitives share the same buffers. ExpandCorners gives each triangle its own three vertices,
 * because the barycentric vector stored with a corner cannot be shared between triangles. Update
 * rewrites vertex data for unchanged triangles, while UpdateGeometry swaps in new buffers. Both
 * also go through _instanceEntities, the list that GetInstance extends and the instance destructor
 * shortens.
 */
#include "tarvo_renderer/mesh/wireframe_mesh.h"

#include <algorithm>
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
#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/mesh/material_instance.h"

namespace tarvo_renderer {

namespace {

using filament::math::float3;

// Numbers the default names in creation order, starting with WireframeMesh0.
uint64_t g_wireframeMeshNameCounter = 0;

// Every triangle with its own three corners: corner k of triangle t is vertex 3t + k, with the
// position and normal of the triangle's k-th index and the barycentric unit vector e_k.
struct CornerGeometry {
    std::vector<float3> positions;
    std::vector<float3> normals;
    std::vector<float3> barycentrics;
    // Simply 0, 1, 2 and so on, since no corner is shared.
    std::vector<uint32_t> indices;
};

// Reads positions and normals without a check, so every index must already be in range for both.
// For triangles {0, 1, 2, 0, 2, 3} it makes 6 corners from 4 vertices; corner 4 copies vertex 2
// and gets the barycentric vector (0, 1, 0), as 4 % 3 is 1.
CornerGeometry ExpandCorners(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                             const std::vector<uint32_t>& triangles) {
    // Ignores one or two trailing indices that make no triangle.
    const size_t cornerCount = triangles.size() / 3 * 3;
    CornerGeometry corners;
    corners.positions.resize(cornerCount);
    corners.normals.resize(cornerCount);
    corners.barycentrics.resize(cornerCount);
    corners.indices.resize(cornerCount);
    for (size_t corner = 0; corner < cornerCount; ++corner) {
        const size_t vertex = triangles[corner];
        corners.positions[corner] = float3(positions[3 * vertex], positions[3 * vertex + 1], positions[3 * vertex + 2]);
        corners.normals[corner] = float3(normals[3 * vertex], normals[3 * vertex + 1], normals[3 * vertex + 2]);
        corners.barycentrics[corner] = float3(0.0f);
        corners.barycentrics[corner][corner % 3] = 1.0f;
        corners.indices[corner] = static_cast<uint32_t>(corner);
    }
    return corners;
}

// A view of the same memory, relying on float3 being three floats without padding. It owns
// nothing, so it must be used before the vector is moved, resized or destroyed.
tarvo::Span<const float> Flat(const std::vector<float3>& values) {
    return tarvo::Span<const float>(reinterpret_cast<const float*>(values.data()), values.size() * 3);
}

// The whole triangles whose indices name existing vertices, as signed values again.
std::vector<int32_t> AsSigned(const std::vector<uint32_t>& indices) {
    // The cut is needed because KeepIndicesInRange can leave an incomplete last triangle: 7 values
    // become 6.
    return std::vector<int32_t>(indices.begin(), indices.end() - static_cast<std::ptrdiff_t>(indices.size() % 3));
}

// The smallest vertex count that covers all the indices: {0, 2, 5} needs 6. Starting at -1 makes
// an empty list need 0.
uint64_t RequiredVertexCount(const std::vector<int32_t>& indices) {
    int32_t largest = -1;
    for (const int32_t index : indices) {
        largest = std::max(largest, index);
    }
    return static_cast<uint64_t>(largest + 1);
}

// Only carries the two pointers to the mesh, which then owns the buffers; it destroys nothing
// itself.
struct GpuBuffers {
    filament::VertexBuffer* vertexBuffer = nullptr;
    filament::IndexBuffer* indexBuffer = nullptr;
};

// Consumes the corners, whose arrays become the upload memory without another copy. There must be
// at least one corner, for the tangent frames. Sizes are read from the arrays before they are
// moved.
GpuBuffers CreateCornerBuffers(filament::Engine& engine, CornerGeometry&& corners) {
    using Attribute = filament::VertexAttribute;
    using Type = filament::VertexBuffer::AttributeType;
    GpuBuffers buffers;
    buffers.vertexBuffer = filament::VertexBuffer::Builder()
                               .vertexCount(static_cast<uint32_t>(corners.positions.size()))
                               .bufferCount(3)
                               .attribute(Attribute::POSITION, 0, Type::FLOAT3)
                               .attribute(Attribute::CUSTOM0, 1, Type::FLOAT3)
                               .attribute(Attribute::TANGENTS, 2, Type::SHORT4)
                               .normalized(Attribute::TANGENTS)
                               .build(engine);
    std::vector<filament::math::short4> tangents = detail::ComputeTangentFrames(Flat(corners.normals));
    // The slot numbers 0, 1 and 2 match the attributes declared above, and Update writes to slots
    // 0 and 2 by the same numbers.
    detail::SetVertexBufferOwned(engine, *buffers.vertexBuffer, 0, std::move(corners.positions));
    detail::SetVertexBufferOwned(engine, *buffers.vertexBuffer, 1, std::move(corners.barycentrics));
    detail::SetVertexBufferOwned(engine, *buffers.vertexBuffer, 2, std::move(tangents));
    buffers.indexBuffer = detail::CreateIndexBuffer(engine, std::move(corners.indices));
    return buffers;
}

filament::MaterialInstance::CullingMode CullingModeFor(bool backFaceCulling) {
    return backFaceCulling ? filament::MaterialInstance::CullingMode::BACK
                           : filament::MaterialInstance::CullingMode::NONE;
}

} // namespace

// Creates the root entity but no buffers or renderable; CreateWireframeMesh adds those.
WireframeMesh::WireframeMesh(filament::Engine* engine, std::shared_ptr<MaterialInstance> wireMaterial,
                             std::shared_ptr<MaterialInstance> fillMaterial, bool shadows, bool dynamic)
    : SceneObject(engine), _root(utils::EntityManager::get().create()), _fillMaterial(std::move(fillMaterial)),
      _wireMaterial(std::move(wireMaterial)), _shadows(shadows), _dynamic(dynamic) {}

// Both materials must be non-null, and backFaceCulling is written into each of them. Returns null
// when no whole triangle with valid indices remains.
std::unique_ptr<WireframeMesh> WireframeMesh::CreateWireframeMesh(
    filament::Engine* engine, tarvo::Span<const float> positions, tarvo::Span<const float> normals,
    tarvo::Span<const int32_t> indices, std::shared_ptr<MaterialInstance> wireMaterial,
    std::shared_ptr<MaterialInstance> fillMaterial, bool backFaceCulling, bool shadows, bool dynamic) {
    TARVO_ASSERT(!positions.empty());
    TARVO_ASSERT_MSG(positions.size() % 3 == 0, "Expected 3 floats per vertex");
    TARVO_ASSERT_MSG(normals.size() == positions.size(), "Expected one normal per vertex");
    TARVO_ASSERT_MSG(indices.size() % 3 == 0, "Expected 3 indices per triangle");
    std::vector<float> normalStorage;
    normals = detail::NormalsMatchingPositions(positions, normals, normalStorage);
    // Has to come before ExpandCorners, which trusts the indices.
    const std::vector<uint32_t> triangles = detail::KeepIndicesInRange(
        indices, 3, positions.size() / 3, "WireframeMesh::CreateWireframeMesh", "triangles");
    CornerGeometry corners = ExpandCorners(positions, normals, triangles);
    if (corners.positions.empty()) {
        // The tangent frames need at least one corner: building them from none is the programmer
        // error ComputeTangentFrames reports; a handler that lets it pass gets no mesh.
        detail::ComputeTangentFrames({});
        return nullptr;
    }

    std::unique_ptr<WireframeMesh> mesh(
        new WireframeMesh(engine, std::move(wireMaterial), std::move(fillMaterial), shadows, dynamic));
    // Counts corners, not input vertices, and is read before the next step moves the arrays away.
    mesh->_vertexCount = corners.positions.size();
    mesh->_indexCount = corners.indices.size();
    const GpuBuffers buffers = CreateCornerBuffers(*engine, std::move(corners));
    mesh->_vertexBuffer = buffers.vertexBuffer;
    mesh->_indexBuffer = buffers.indexBuffer;
    mesh->_bounds = detail::BoundsOfPositions(positions);
    // Picking works on the original shared vertices, not on the expanded corners.
    mesh->UpdatePickTriangles(positions, AsSigned(triangles));
    // Update needs the triangles to expand new positions in the same corner order. A static mesh
    // rejects updates, so it does not keep them.
    if (dynamic) {
        mesh->_retainedIndices = AsSigned(triangles);
        mesh->_requiredVertexCount = RequiredVertexCount(mesh->_retainedIndices);
    }
    mesh->_fillMaterial->Get()->setCullingMode(CullingModeFor(backFaceCulling));
    mesh->_wireMaterial->Get()->setCullingMode(CullingModeFor(backFaceCulling));
    // Comes after the buffers, bounds and counts are stored, since BuildRenderable reads them from
    // the members.
    mesh->BuildRenderable(mesh->_root);
    mesh->RecordRenderableState(true);
    engine->getTransformManager().create(mesh->_root);
    mesh->SetName("WireframeMesh" + std::to_string(g_wireframeMeshNameCounter++));
    return mesh;
}

// Primitive 0 is the fill and primitive 1 the wire, both over the whole index range. SetGeometryOn
// depends on there being exactly these two.
void WireframeMesh::BuildRenderable(utils::Entity entity) const {
    using Primitive = filament::RenderableManager::PrimitiveType;
    filament::RenderableManager::Builder(2)
        .boundingBox(_bounds)
        .material(0, _fillMaterial->Get())
        .material(1, _wireMaterial->Get())
        .geometry(0, Primitive::TRIANGLES, _vertexBuffer, _indexBuffer, 0, _indexCount)
        .geometry(1, Primitive::TRIANGLES, _vertexBuffer, _indexBuffer, 0, _indexCount)
        .culling(true)
        .receiveShadows(_shadows)
        .castShadows(_shadows)
        .build(*_engine, entity);
}

// Points both primitives of an existing renderable at the current buffers and bounds, keeping its
// materials and other settings. An entity without a renderable is skipped.
void WireframeMesh::SetGeometryOn(utils::Entity entity) const {
    using Primitive = filament::RenderableManager::PrimitiveType;
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    const auto instance = renderables.getInstance(entity);
    if (!instance) {
        return;
    }
    for (size_t primitive = 0; primitive < 2; ++primitive) {
        renderables.setGeometryAt(instance, primitive, Primitive::TRIANGLES, _vertexBuffer, _indexBuffer, 0,
                                  _indexCount);
    }
    renderables.setAxisAlignedBoundingBox(instance, _bounds);
}

WireframeMesh::~WireframeMesh() {
    // Must precede the release of the materials, since the root's renderable uses both and
    // Filament expects them to outlive it.
    detail::DestroyMeshObjects(*_engine, _root, _vertexBuffer, _indexBuffer, _dynamic);
    _fillMaterial.reset();
    _wireMaterial.reset();
}

// Unlike Update, this may change the number of vertices and triangles. The rejecting checks come
// before the first member is changed, so after a false return the mesh still draws its old
// geometry.
bool WireframeMesh::UpdateGeometry(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                                   tarvo::Span<const int32_t> indices) {
    if (!_dynamic) {
        TARVO_LOG_WARNING("WireframeMesh::UpdateGeometry called on a non-dynamic mesh; ignored.");
        return false;
    }
    const tarvo::Span<const float> wholePositions = positions.subspan(0, positions.size() / 3 * 3);
    std::vector<float> normalStorage;
    normals = detail::NormalsMatchingPositions(wholePositions, normals, normalStorage);
    // Without vertices the index check is skipped, so the caller gets the one error below and no
    // extra warning about dropped triangles.
    const std::vector<uint32_t> triangles =
        wholePositions.empty() ? std::vector<uint32_t>()
                               : detail::KeepIndicesInRange(indices, 3, wholePositions.size() / 3,
                                                            "WireframeMesh::UpdateGeometry", "triangles");
    CornerGeometry corners = ExpandCorners(wholePositions, normals, triangles);
    if (corners.positions.empty()) {
        // Also no whole valid triangle: the tangent frames would need one corner at least.
        TARVO_LOG_ERROR("WireframeMesh::UpdateGeometry called with empty geometry.");
        return false;
    }
    // Kept aside because the renderables still point at these buffers until SetGeometryOn has run
    // for each entity.
    filament::VertexBuffer* oldVertexBuffer = _vertexBuffer;
    filament::IndexBuffer* oldIndexBuffer = _indexBuffer;
    _vertexCount = corners.positions.size();
    _indexCount = corners.indices.size();
    const GpuBuffers buffers = CreateCornerBuffers(*_engine, std::move(corners));
    _vertexBuffer = buffers.vertexBuffer;
    _indexBuffer = buffers.indexBuffer;
    _bounds = detail::BoundsOfPositions(wholePositions);
    SetGeometryOn(_root);
    // Instances draw from the mesh's buffers too, so each must be switched before the old ones are
    // destroyed.
    for (const utils::Entity entity : _instanceEntities) {
        SetGeometryOn(entity);
    }
    // Waits until the engine has worked through the commands already issued, which may still use
    // the old buffers. Destroying them comes only after this and after the switch above.
    _engine->flushAndWait();
    _engine->destroy(oldVertexBuffer);
    _engine->destroy(oldIndexBuffer);
    // Keeps Update in step with the new buffers: it compares its corner count and vertex
    // requirement with these values.
    _retainedIndices = AsSigned(triangles);
    _requiredVertexCount = RequiredVertexCount(_retainedIndices);
    UpdatePickTriangles(wholePositions, _retainedIndices);
    return true;
}

// Builds a new object and swaps the pointer, so a holder of the earlier one never sees it change
// halfway.
void WireframeMesh::UpdatePickTriangles(tarvo::Span<const float> positions, tarvo::Span<const int32_t> triangles) {
    auto kept = std::make_shared<PickTriangles>();
    AppendPickTriangles(*kept, positions, triangles);
    _pickTriangles = std::move(kept);
}

// Moves the vertices of a dynamic mesh while its triangles stay the same. The arrays are per input
// vertex, as at creation, and may be longer than needed: triangles {0, 1, 2, 0, 2, 3} require at
// least 4 vertices, and further ones are ignored for drawing.
bool WireframeMesh::Update(tarvo::Span<const float> positions, tarvo::Span<const float> normals) {
    if (!_dynamic) {
        return false;
    }
    const uint64_t cornerCount = _retainedIndices.size();
    TARVO_ASSERT(cornerCount == _vertexCount);
    TARVO_ASSERT(normals.size() == positions.size());
    TARVO_ASSERT_MSG(positions.size() / 3 >= _requiredVertexCount,
                     "Expected positions for every vertex the triangles name");
    if (cornerCount != _vertexCount || normals.size() != positions.size() ||
        positions.size() / 3 < _requiredVertexCount) {
        return false; // only reached when the assertion handler let the call pass
    }
    std::vector<uint32_t> triangles(_retainedIndices.begin(), _retainedIndices.end());
    // Same triangles, same order, so each corner lands in its old place. The index buffer and the
    // barycentric slot depend only on that order and need no upload.
    CornerGeometry corners = ExpandCorners(positions, normals, triangles);
    std::vector<filament::math::short4> tangents = detail::ComputeTangentFrames(Flat(corners.normals));
    // Taken before the positions are moved into the upload below. It covers just the vertices that
    // triangles use.
    _bounds = detail::BoundsOfPositions(Flat(corners.positions));
    detail::SetVertexBufferOwned(*_engine, *_vertexBuffer, 0, std::move(corners.positions));
    detail::SetVertexBufferOwned(*_engine, *_vertexBuffer, 2, std::move(tangents));
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    renderables.setAxisAlignedBoundingBox(renderables.getInstance(_root), _bounds);
    // Each renderable has its own copy of the box, so the instances need the new one as well;
    // otherwise they would be culled by the old shape.
    for (const utils::Entity entity : _instanceEntities) {
        renderables.setAxisAlignedBoundingBox(renderables.getInstance(entity), _bounds);
    }
    UpdatePickTriangles(positions, _retainedIndices);
    return true;
}

// Affects the wire only. Instances are built with the same wire material, so they change colour
// too.
void WireframeMesh::SetColor(const filament::math::float4& color) {
    _wireMaterial->Get()->setParameter("color", color);
}

void WireframeMesh::SetMaterial(std::shared_ptr<MaterialInstance> material) {
    TARVO_LOG_WARNING("WireframeMesh manages its own material; SetMaterial is ignored.");
}

// The entity is listed in _instanceEntities so that later updates reach it; WireframeMeshInstance
// takes it over and destroys it.
std::unique_ptr<SceneObject> WireframeMesh::GetInstance() {
    const utils::Entity entity = utils::EntityManager::get().create();
    BuildRenderable(entity);
    _engine->getTransformManager().create(entity);
    _instanceEntities.push_back(entity);
    return std::make_unique<WireframeMeshInstance>(_engine, entity, this);
}

// Sharing the materials keeps them alive for as long as the instance exists, whatever the mesh
// does with its own references. With a null mesh no state is recorded and the materials stay
// unset.
WireframeMeshInstance::WireframeMeshInstance(filament::Engine* engine, utils::Entity entity, WireframeMesh* mesh)
    : SceneObject(engine), _mesh(mesh), _entity(entity) {
    if (mesh != nullptr) {
        _fillMaterial = mesh->_fillMaterial;
        _wireMaterial = mesh->_wireMaterial;
        RecordRenderableState(true);
    }
}

WireframeMeshInstance::~WireframeMeshInstance() {
    // Takes the entity off the mesh's list, so later updates do not address a destroyed
    // renderable. _mesh is a plain pointer: when it is not null, the mesh must still be alive
    // here.
    if (_mesh != nullptr) {
        auto& entities = _mesh->_instanceEntities;
        const auto found = std::find(entities.begin(), entities.end(), _entity);
        if (found != entities.end()) {
            entities.erase(found);
        }
    }
    // The components go first, while the entity is still valid; after that its identifier is given
    // back and may be reused.
    _engine->destroy(_entity);
    utils::EntityManager::get().destroy(_entity);
}

} // namespace tarvo_renderer
