/*
 * Helpers that prepare mesh data and move it into Filament buffers. Indices are filtered against
 * the vertex count, normals are fitted to the positions and turned into tangent frames, and bounds
 * are computed from the positions. Filament reads uploaded memory after the call returns, so the
 * index uploads give it a heap vector that a callback deletes. Teardown removes the renderable
 * before its buffers.
 */
#include "geometry_upload.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <filament/Engine.h>
#include <geometry/SurfaceOrientation.h>
#include <utils/EntityManager.h>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo_renderer::detail {

// Works on whole groups, so one bad index removes its entire primitive and the rest stay aligned.
// With groups of 3 and 4 vertices, 0 1 2 2 3 9 keeps 0 1 2 and drops one group. groupSize must be
// at least 1, or the loop would not advance.
std::vector<uint32_t> KeepIndicesInRange(tarvo::Span<const int32_t> indices, size_t groupSize, size_t vertexCount,
                                         const char* owner, const char* groupNoun) {
    std::vector<uint32_t> kept;
    kept.reserve(indices.size());
    size_t dropped = 0;
    for (size_t first = 0; first < indices.size(); first += groupSize) {
        const size_t end = std::min(first + groupSize, static_cast<size_t>(indices.size()));
        bool inRange = true;
        for (size_t i = first; i < end; ++i) {
            inRange = inRange && indices[i] >= 0 && static_cast<size_t>(indices[i]) < vertexCount;
        }
        if (!inRange) {
            // An incomplete group at the end is checked too, but is not counted in the warning
            // when it is discarded.
            dropped += end - first == groupSize ? 1 : 0;
            continue;
        }
        for (size_t i = first; i < end; ++i) {
            kept.push_back(static_cast<uint32_t>(indices[i]));
        }
    }
    if (dropped > 0) {
        TARVO_LOG_WARNING("%s: dropped %zu %s whose vertex indices lie outside its %zu vertices.", owner, dropped,
                          groupNoun, vertexCount);
    }
    return kept;
}

std::vector<filament::math::short4> ComputeTangentFrames(tarvo::Span<const float> normals) {
    const size_t count = normals.size() / 3;
    // The cast relies on float3 being three tightly packed floats. Only normals are supplied, so
    // the tangent directions are picked by Filament rather than taken from texture coordinates.
    std::unique_ptr<filament::geometry::SurfaceOrientation> orientation(
        count == 0 ? nullptr
                   : filament::geometry::SurfaceOrientation::Builder()
                         .vertexCount(count)
                         .normals(reinterpret_cast<const filament::math::float3*>(normals.data()))
                         .build());
    TARVO_ASSERT(orientation != nullptr);
    std::vector<filament::math::short4> frames(count);
    if (orientation != nullptr) {
        orientation->getQuats(frames.data(), count);
    }
    return frames;
}

// The bytes are copied before the upload, so the caller may reuse or free data as soon as this
// returns.
void SetVertexBufferCopy(filament::Engine& engine, filament::VertexBuffer& buffer, uint8_t bufferIndex,
                         const void* data, size_t bytes) {
    std::vector<uint8_t> copy(bytes);
    if (bytes > 0) {
        std::memcpy(copy.data(), data, bytes);
    }
    SetVertexBufferOwned(engine, buffer, bufferIndex, std::move(copy));
}

void SetIndexBufferCopy(filament::Engine& engine, filament::IndexBuffer& buffer, const uint32_t* indices,
                        size_t count) {
    // The vector doubles as the callback's user pointer; deleting it there releases the indices
    // once Filament has consumed them.
    auto* owned = new std::vector<uint32_t>(indices, indices + count);
    buffer.setBuffer(engine, filament::IndexBuffer::BufferDescriptor(
                                 owned->data(), owned->size() * sizeof(uint32_t),
                                 [](void*, size_t, void* user) { delete static_cast<std::vector<uint32_t>*>(user); },
                                 owned));
}

filament::IndexBuffer* CreateIndexBuffer(filament::Engine& engine, std::vector<uint32_t>&& indices) {
    // The count is read before the vector is moved from below. With no indices the buffer is still
    // created, but nothing is uploaded.
    filament::IndexBuffer* buffer = filament::IndexBuffer::Builder()
                                        .indexCount(static_cast<uint32_t>(indices.size()))
                                        .bufferType(filament::IndexBuffer::IndexType::UINT)
                                        .build(engine);
    if (!indices.empty()) {
        auto* owned = new std::vector<uint32_t>(std::move(indices));
        buffer->setBuffer(engine,
                          filament::IndexBuffer::BufferDescriptor(
                              owned->data(), owned->size() * sizeof(uint32_t),
                              [](void*, size_t, void* user) { delete static_cast<std::vector<uint32_t>*>(user); }, owned));
    }
    return buffer;
}

// Returns either the given normals or a view of storage, so both must outlive the result. Missing
// values become zero and surplus ones are cut: 9 position floats with 6 normal floats leave the
// third normal at zero.
tarvo::Span<const float> NormalsMatchingPositions(tarvo::Span<const float> positions, tarvo::Span<const float> normals,
                                                  std::vector<float>& storage) {
    if (normals.size() == positions.size()) {
        return normals;
    }
    storage.assign(positions.size(), 0.0f);
    std::copy_n(normals.data(), std::min(normals.size(), positions.size()), storage.data());
    return storage;
}

void DestroyMeshObjects(filament::Engine& engine, utils::Entity root, filament::VertexBuffer* vertexBuffer,
                        filament::IndexBuffer* indexBuffer, bool dynamic) {
    // Destroys the entity's Filament components first, then the entity itself, so no renderable
    // still refers to the buffers when they go.
    engine.destroy(root);
    utils::EntityManager::get().destroy(root);
    if (dynamic) {
        // Waits until the commands already queued have been carried out, so that pending updates
        // to a dynamic mesh do not outlast its buffers.
        engine.flushAndWait();
    }
    engine.destroy(vertexBuffer);
    engine.destroy(indexBuffer);
}

filament::Box BoundsOfPositions(tarvo::Span<const float> positions) {
    // Starting from the opposite extremes lets the first vertex set both corners. Vertices (0,0,0)
    // and (2,4,6) give centre (1,2,3) and half extent (1,2,3).
    filament::math::float3 lo(std::numeric_limits<float>::max());
    filament::math::float3 hi(std::numeric_limits<float>::lowest());
    for (size_t i = 0; i + 2 < positions.size(); i += 3) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], positions[i + k]);
            hi[k] = std::max(hi[k], positions[i + k]);
        }
    }
    filament::Box box;
    box.center = (lo + hi) * 0.5f;
    box.halfExtent = (hi - lo) * 0.5f;
    return box;
}

} // namespace tarvo_renderer::detail
