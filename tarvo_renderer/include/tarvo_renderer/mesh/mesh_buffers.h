#pragma once

#include <cstdint>

#include <filament/Box.h>

#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
class IndexBuffer;
class VertexBuffer;
} // namespace filament

namespace tarvo_renderer {

// A vertex buffer, a 32-bit index buffer and the bounds of the positions they were made from.
// The caller owns both buffers and destroys them through the engine.
struct MeshBuffers {
    filament::VertexBuffer* vertexBuffer = nullptr;
    filament::IndexBuffer* indexBuffer = nullptr;
    filament::Box bounds;
};

// Triangle geometry for the renderer's meshes: buffer 0 POSITION (three floats), buffer 1
// TANGENTS (tangent-frame quaternion from the normals, four normalised shorts). positions and
// normals hold x, y, z per vertex (n = positions / 3 vertices; normals as long as positions), the
// indices three per triangle. Triangles naming a vertex outside the n vertices are dropped with
// one Warning. Everything is copied, so the arrays need not outlive the call.
TARVO_RENDERER_API MeshBuffers CreateStaticMeshBuffers(filament::Engine& engine, tarvo::Span<const float> positions,
                                                       tarvo::Span<const float> normals,
                                                       tarvo::Span<const int32_t> indices);

// The same with a third buffer for materials that read vertex colours or texture coordinates:
// n x 4 bytes of 0xFF read as COLOR (four normalised unsigned bytes) and as UV0 and UV1 (two
// normalised unsigned shorts each), so such materials draw engine models white and untextured.
TARVO_RENDERER_API MeshBuffers CreateModelMeshBuffers(filament::Engine& engine, tarvo::Span<const float> positions,
                                                      tarvo::Span<const float> normals,
                                                      tarvo::Span<const int32_t> indices);

// Bounds over the positions taken as whole x, y, z triples: centre (min + max) / 2 and half extent
// (max - min) / 2.
TARVO_RENDERER_API filament::Box ComputePositionBounds(tarvo::Span<const float> positions);

} // namespace tarvo_renderer
