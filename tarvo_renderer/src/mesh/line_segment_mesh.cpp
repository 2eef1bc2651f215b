/*
 * Turns vertex positions and index pairs into a Filament renderable made of line segments.
 * CreateLineSegmentMesh uploads the data and then sets up the root entity; GetInstance runs the
 * same BuildRenderable on further entities, which draw from the same two buffers and so share the
 * vertices that Update rewrites. The mesh owns those buffers and the root entity, and its
 * destructor destroys them.
 */
#include "tarvo_renderer/mesh/line_segment_mesh.h"

#include <string>

#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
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

uint64_t g_lineSegmentMeshNameCounter = 0;

} // namespace

// Makes only the entity and stores the settings; CreateLineSegmentMesh fills in the rest. It is
// called after the vertex count check, so a rejected mesh leaves no entity behind.
LineSegmentMesh::LineSegmentMesh(filament::Engine* engine, bool dynamic, size_t vertexCount,
                                 std::shared_ptr<MaterialInstance> material)
    : SceneObject(engine), _dynamic(dynamic), _vertexCount(vertexCount), _root(utils::EntityManager::get().create()),
      _material(std::move(material)) {}

// Pairs with an end outside the vertices are dropped before the upload. With 12 floats (4
// vertices) and indices {0, 1, 2, 5}, the pair (2, 5) goes and _indexCount becomes 2. material
// must not be null.
std::unique_ptr<LineSegmentMesh> LineSegmentMesh::CreateLineSegmentMesh(filament::Engine* engine,
                                                                        tarvo::Span<const float> positions,
                                                                        tarvo::Span<const int32_t> indices,
                                                                        std::shared_ptr<MaterialInstance> material,
                                                                        bool dynamic) {
    TARVO_ASSERT(!positions.empty());
    TARVO_ASSERT_MSG(positions.size() % 3 == 0, "Expected 3 per vertex");
    TARVO_ASSERT_MSG(indices.size() % 2 == 0, "Expected 2 per line segment");
    const size_t vertexCount = positions.size() / 3;
    // One or two floats are not empty but still make no vertex.
    if (vertexCount == 0) {
        return nullptr; // only reached when the assertion handler let an empty mesh pass
    }
    std::unique_ptr<LineSegmentMesh> mesh(new LineSegmentMesh(engine, dynamic, vertexCount, std::move(material)));
    mesh->_vertexBuffer = filament::VertexBuffer::Builder()
                              .vertexCount(static_cast<uint32_t>(vertexCount))
                              .bufferCount(1)
                              .attribute(filament::VertexAttribute::POSITION, 0,
                                         filament::VertexBuffer::AttributeType::FLOAT3)
                              .build(*engine);
    // Leaves out trailing floats so the upload fits the buffer: 7 floats give 2 vertices and 6
    // uploaded values.
    const tarvo::Span<const float> whole = positions.subspan(0, vertexCount * 3);
    detail::SetVertexBufferCopy(*engine, *mesh->_vertexBuffer, 0, whole.data(), whole.size_bytes());
    mesh->_indexBuffer = detail::CreateIndexBuffer(
        *engine, detail::KeepIndicesInRange(indices, 2, vertexCount, "LineSegmentMesh::CreateLineSegmentMesh",
                                            "line segments"));
    // Read from the buffer because indices.size() still counts the dropped pairs.
    mesh->_indexCount = mesh->_indexBuffer->getIndexCount();
    mesh->_bounds = detail::BoundsOfPositions(whole);
    mesh->BuildRenderable(mesh->_root, *mesh->_material);
    mesh->RecordRenderableState(false);
    engine->getTransformManager().create(mesh->_root);
    mesh->SetName("LineSegmentMesh" + std::to_string(g_lineSegmentMeshNameCounter++));
    return mesh;
}

void LineSegmentMesh::BuildRenderable(utils::Entity entity, const MaterialInstance& material) const {
    const filament::RenderableManager& renderables = _engine->getRenderableManager();
    // Empty while the root's own renderable is being built, so the defaults below apply; for an
    // instance it is set, and the root's current settings are copied.
    const auto root = renderables.getInstance(_root);
    filament::RenderableManager::Builder(1)
        .boundingBox(_bounds)
        .material(0, material.Get())
        .geometry(0, filament::RenderableManager::PrimitiveType::LINES, _vertexBuffer, _indexBuffer, 0, _indexCount)
        .culling(root ? GetCulling() : false)
        .priority(root ? GetSortPriority() : 4)
        .receiveShadows(root ? renderables.isShadowReceiver(root) : false)
        .castShadows(root ? renderables.isShadowCaster(root) : false)
        .build(*_engine, entity);
}

LineSegmentMesh::~LineSegmentMesh() {
    // The renderable goes before the material reference, because Filament expects a material
    // instance to outlive the renderables that use it.
    detail::DestroyMeshObjects(*_engine, _root, _vertexBuffer, _indexBuffer, _dynamic);
    _material.reset();
}

// The index buffer stays as it is, so the vertex count must be the one from creation; a static
// mesh or another count returns false with nothing uploaded.
bool LineSegmentMesh::Update(tarvo::Span<const float> positions) {
    if (!_dynamic) {
        return false;
    }
    TARVO_ASSERT(positions.size() / 3 == _vertexCount);
    if (positions.size() / 3 != _vertexCount) {
        return false; // only reached when the assertion handler let the call pass
    }
    const tarvo::Span<const float> whole = positions.subspan(0, _vertexCount * 3);
    detail::SetVertexBufferCopy(*_engine, *_vertexBuffer, 0, whole.data(), whole.size_bytes());
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    renderables.setAxisAlignedBoundingBox(renderables.getInstance(_root), detail::BoundsOfPositions(whole));
    return true;
}

// Changes the root's renderable only; entities that GetInstance made earlier are not touched,
// later ones are built with the new material. material must not be null.
void LineSegmentMesh::SetMaterial(std::shared_ptr<MaterialInstance> material) {
    _material = std::move(material);
    filament::RenderableManager& renderables = _engine->getRenderableManager();
    renderables.setMaterialInstanceAt(renderables.getInstance(_root), 0, _material->Get());
}

// A dynamic mesh only causes a warning; the instance is still made, with a transform of its own.
std::unique_ptr<SceneObject> LineSegmentMesh::GetInstance() {
    if (_dynamic) {
        TARVO_LOG_WARNING("Creating LineSegmentMeshInstance from dynamic LineSegmentMesh; updating LineSegmentMesh "
                          "vertex positions will affect instances");
    }
    const utils::Entity entity = utils::EntityManager::get().create();
    BuildRenderable(entity, *_material);
    _engine->getTransformManager().create(entity);
    ++_instanceCount;
    return std::make_unique<LineSegmentMeshInstance>(_engine, entity, this);
}

} // namespace tarvo_renderer
