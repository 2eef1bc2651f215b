#pragma once

#include <array>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_renderer/export.h"

namespace tarvo_renderer {

// One triangle set with one material: the record in which the mesh-file readers and writers
// (GLB, glTF, OBJ, STL, COLLADA) exchange geometry. Sections carry no coordinate-space tag; each
// producer says in which space its values are.
//
// - positions: x, y, z per vertex; a multiple of 3 values.
// - normals: x, y, z per vertex; meaningful only while hasNormals is set, and then exactly as many
//   values as positions. Writers ignore it otherwise, whatever it holds.
// - indices: three zero-based vertex numbers per triangle into this section's own positions,
//   counter-clockwise around the face normal; consumers use whole triples only.
// - the material: linear base colour (red, green, blue, alpha), metallic and roughness factors;
//   hasMaterial says whether the source gave one. Readers clear it for geometry their file gives
//   no material (an OBJ face without one, every STL, a COLLADA triangle set without an effect, a
//   glTF primitive without one), which keeps the default factors; writers then write none.
//
// A section is usable only when positions and indices are both non-empty: readers never return
// any other, writers skip them. Every index a reader returns names one of its section's vertices.
struct MeshSection {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<int> indices;
    bool hasNormals = false;
    std::array<float, 4> baseColor = {0.5f, 0.5f, 0.5f, 1.0f};
    float metallic = 0.0f;
    float roughness = 0.5f;
    bool hasMaterial = true;
};

// Shared by the readers and writers of mesh files: readers take a path (null gives an empty list
// at once), report each failure as one Warning line and then return an empty list (never a part
// of one); a file without usable geometry gives an empty list without a message. A position that
// is not finite, as read or once transformed, fails the read with the reason "<format> mesh
// contains a non-finite coordinate." (the format "STL", "OBJ", "glTF" or "COLLADA"). Writers
// return whether the whole file was written and log nothing. All of them keep no state and may
// run on any thread.

// Whether every position of every section is finite.
TARVO_RENDERER_API bool AllPositionsFinite(const std::vector<MeshSection>& sections);

// One unit normal per whole index triple, by the right-hand rule over the corners in index order;
// (0, 0, 0) for a degenerate triangle and for a triple naming a vertex that does not exist.
TARVO_RENDERER_API void ComputeFaceNormals(tarvo::Span<const float> positions, tarvo::Span<const int> indices,
                                           std::vector<float>& faceNormals);

// One normal per vertex: the face normals (as ComputeFaceNormals gives them) of the triangles
// around the vertex weighted by the triangle's interior angle there, then normalised. Triangles
// with an edge shorter than 1e-12 or a vertex number out of range add nothing; a vertex no
// triangle adds to stays (0, 0, 0).
TARVO_RENDERER_API void ComputeVertexNormalsAngleWeighted(tarvo::Span<const float> positions,
                                                          tarvo::Span<const float> faceNormals,
                                                          tarvo::Span<const int> indices,
                                                          std::vector<float>& vertexNormals);

// One normal per vertex: the sum of the unnormalised cross products of the triangles around it
// (weights twice the areas), then normalised. Triangles with a vertex number out of range add
// nothing; a vertex no triangle adds to stays (0, 0, 0).
TARVO_RENDERER_API void ComputeVertexNormalsAreaWeighted(tarvo::Span<const float> positions,
                                                         tarvo::Span<const int> indices,
                                                         std::vector<float>& vertexNormals);

// The usable sections joined into one triangle mesh in the sections' own space: their positions in
// order, each section's indices shifted past the vertices of the sections before it. Empty (no
// coordinates, no connectivity) when no section is usable.
TARVO_RENDERER_API tarvo::MeshData JoinMeshSections(const std::vector<MeshSection>& sections);

// Converts every section in place: positions as points (axes and units), normals as directions
// (axes only, not renormalised), the latter whatever hasNormals says. Positions or normals that are
// not whole x, y, z triples are a programmer error (assertion).
TARVO_RENDERER_API void ConvertMeshSectionsSpace(std::vector<MeshSection>& sections,
                                                 const tarvo::CoordinateSpaceConverter& converter);

} // namespace tarvo_renderer
