#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_renderer/export.h"

namespace tarvo_renderer {

// Flat triangle render geometry of an engine model, in render space: positions and per-vertex
// normals (x, y, z each) and triangle indices (three each), the inputs of Mesh::CreateMesh and
// WireframeMesh::CreateWireframeMesh. The first source present is drawn: the mesh (triangles, or
// the outward boundary of tetrahedra, with every node as a vertex), else the box (24 vertices),
// the plane (a 10 x 10 quad) or the sphere (17 x 33 latitude-longitude grid). The converter maps
// model space to render space; null means FLU to FUR at 1 unit per metre. Index order never
// changes, whatever the converter's handedness.
//
// True when the arrays hold drawable geometry (positions and indices not empty, one normal per
// position). Mesh triangles that name a node that does not exist are dropped with one Warning.
TARVO_RENDERER_API bool BuildTarvoModelGeometry(const tarvo::ModelData& model,
                                                const tarvo::CoordinateSpaceConverter* converter,
                                                std::vector<float>& positions, std::vector<float>& normals,
                                                std::vector<int32_t>& indices);

} // namespace tarvo_renderer
