#pragma once

// Helpers shared by the renderer's geometry objects: index checking, tangent frames and uploads
// whose bytes Filament owns until it has read them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <filament/Box.h>
#include <filament/IndexBuffer.h>
#include <filament/VertexBuffer.h>
#include <math/vec4.h>
#include <utils/Entity.h>

#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/mesh/mesh_buffers.h"

namespace filament {
class Engine;
}

namespace tarvo_renderer::detail {

// The indices as 32-bit unsigned values, without the groups (3 for triangles, 2 for line
// segments) that name a vertex outside [0, vertexCount). Trailing values that do not make a whole
// group are kept when they are in range. Dropped groups are reported in one Warning line:
// "<owner>: dropped N <groupNoun> whose vertex indices lie outside its V vertices.".
std::vector<uint32_t> KeepIndicesInRange(tarvo::Span<const int32_t> indices, size_t groupSize, size_t vertexCount,
                                         const char* owner, const char* groupNoun);

// Tangent-frame quaternions (four normalised shorts) from the normals alone, x, y, z per vertex,
// through filament::geometry::SurfaceOrientation; the builder must succeed ("orientation !=
// nullptr"), so at least one vertex is needed.
std::vector<filament::math::short4> ComputeTangentFrames(tarvo::Span<const float> normals);

// Hands Filament a new copy of the bytes, freed by the buffer's release callback once uploaded,
// so the caller may change or free its array at once.
void SetVertexBufferCopy(filament::Engine& engine, filament::VertexBuffer& buffer, uint8_t bufferIndex,
                         const void* data, size_t bytes);

// Hands Filament the vector itself (moved to the heap), freed by the release callback.
template <typename T>
void SetVertexBufferOwned(filament::Engine& engine, filament::VertexBuffer& buffer, uint8_t bufferIndex,
                          std::vector<T>&& data) {
    auto* owned = new std::vector<T>(std::move(data));
    buffer.setBufferAt(engine, bufferIndex,
                       filament::VertexBuffer::BufferDescriptor(
                           owned->data(), owned->size() * sizeof(T),
                           [](void*, size_t, void* user) { delete static_cast<std::vector<T>*>(user); }, owned));
}

// Uploads a copy of the indices to the start of the index buffer (released as above).
void SetIndexBufferCopy(filament::Engine& engine, filament::IndexBuffer& buffer, const uint32_t* indices, size_t count);

// A 32-bit index buffer filled from the vector (handed over as above).
filament::IndexBuffer* CreateIndexBuffer(filament::Engine& engine, std::vector<uint32_t>&& indices);

// The buffers of CreateStaticMeshBuffers (modelLayout false) or CreateModelMeshBuffers (true);
// dropped triangles are reported under the owner's name. normals must be as long as positions.
MeshBuffers CreateTriangleBuffers(filament::Engine& engine, tarvo::Span<const float> positions,
                                  tarvo::Span<const float> normals, tarvo::Span<const int32_t> indices,
                                  bool modelLayout, const char* owner);

// The normals when they are as long as the positions; otherwise (a size assertion that its handler
// let pass) a copy cut or zero-padded to that length in storage, so nothing reads past either array.
tarvo::Span<const float> NormalsMatchingPositions(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                                                  std::vector<float>& storage);

// Destroys a mesh's root entity (its components and the entity) and its two buffers. A dynamic
// mesh first waits for the engine to finish its pending work, as every dynamic geometry object
// does before its buffers go.
void DestroyMeshObjects(filament::Engine& engine, utils::Entity root, filament::VertexBuffer* vertexBuffer,
                        filament::IndexBuffer* indexBuffer, bool dynamic);

// Bounds of whole x, y, z triples (see ComputePositionBounds).
filament::Box BoundsOfPositions(tarvo::Span<const float> positions);

} // namespace tarvo_renderer::detail
