/*
 * Creates the vertex buffer, index buffer and bounds of a triangle mesh in one of two layouts.
 * Both public creators pass their arguments to CreateTriangleBuffers and differ only in the layout
 * flag and the name used in warnings. The caller receives plain Filament pointers and has to
 * destroy the buffers through the engine.
 */
#include "tarvo_renderer/mesh/mesh_buffers.h"

#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/VertexBuffer.h>

#include "geometry_upload.h"

namespace tarvo_renderer {

namespace detail {

// Slot 0 holds positions and slot 1 tangent frames; the model layout adds slot 2 with constant
// data. Code that later rewrites a buffer relies on these slot numbers. At least one whole vertex
// is needed, because the tangent frames cannot be built from none, and normals must cover every
// whole vertex.
MeshBuffers CreateTriangleBuffers(filament::Engine& engine, tarvo::Span<const float> positions,
                                  tarvo::Span<const float> normals, tarvo::Span<const int32_t> indices,
                                  bool modelLayout, const char* owner) {
    using Attribute = filament::VertexAttribute;
    using Type = filament::VertexBuffer::AttributeType;
    // Rounds down, so 10 floats give 3 vertices and the last float is left out of the upload and
    // the bounds.
    const size_t vertexCount = positions.size() / 3;
    const tarvo::Span<const float> wholePositions = positions.subspan(0, vertexCount * 3);

    filament::VertexBuffer::Builder builder;
    builder.vertexCount(static_cast<uint32_t>(vertexCount))
        .bufferCount(modelLayout ? 3 : 2)
        .attribute(Attribute::POSITION, 0, Type::FLOAT3)
        .attribute(Attribute::TANGENTS, 1, Type::SHORT4)
        .normalized(Attribute::TANGENTS);
    if (modelLayout) {
        // One block of 0xFF bytes read three ways: colour (1, 1, 1, 1) and both texture
        // coordinates (1, 1), so materials that want them find them and draw plain white.
        builder.attribute(Attribute::COLOR, 2, Type::UBYTE4)
            .normalized(Attribute::COLOR)
            .attribute(Attribute::UV0, 2, Type::USHORT2)
            .normalized(Attribute::UV0)
            .attribute(Attribute::UV1, 2, Type::USHORT2)
            .normalized(Attribute::UV1);
    }
    MeshBuffers buffers;
    buffers.vertexBuffer = builder.build(engine);
    detail::SetVertexBufferCopy(engine, *buffers.vertexBuffer, 0, wholePositions.data(), wholePositions.size_bytes());
    detail::SetVertexBufferOwned(engine, *buffers.vertexBuffer, 1,
                                 detail::ComputeTangentFrames(normals.subspan(0, vertexCount * 3)));
    if (modelLayout) {
        // Four bytes per vertex suit each reading of the slot: four 8-bit colour channels, or two
        // 16-bit texture coordinates. Three vertices take 12 bytes.
        detail::SetVertexBufferOwned(engine, *buffers.vertexBuffer, 2, std::vector<uint8_t>(vertexCount * 4, 0xFF));
    }
    // Filtered against the same vertex count as the buffer, so no uploaded index points past its
    // end.
    buffers.indexBuffer =
        detail::CreateIndexBuffer(engine, detail::KeepIndicesInRange(indices, 3, vertexCount, owner, "triangles"));
    buffers.bounds = detail::BoundsOfPositions(wholePositions);
    return buffers;
}

} // namespace detail

MeshBuffers CreateStaticMeshBuffers(filament::Engine& engine, tarvo::Span<const float> positions,
                                    tarvo::Span<const float> normals, tarvo::Span<const int32_t> indices) {
    return detail::CreateTriangleBuffers(engine, positions, normals, indices, false, "CreateStaticMeshBuffers");
}

MeshBuffers CreateModelMeshBuffers(filament::Engine& engine, tarvo::Span<const float> positions,
                                   tarvo::Span<const float> normals, tarvo::Span<const int32_t> indices) {
    return detail::CreateTriangleBuffers(engine, positions, normals, indices, true, "CreateModelMeshBuffers");
}

filament::Box ComputePositionBounds(tarvo::Span<const float> positions) {
    return detail::BoundsOfPositions(positions);
}

} // namespace tarvo_renderer
