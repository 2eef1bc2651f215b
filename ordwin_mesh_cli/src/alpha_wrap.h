#pragma once

#include <string>

#include "surface_mesh.h"
#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// The watertight, orientable envelope of a triangle soup that a ball of radius alpha cannot enter,
// at offset from it. Compiled on its own: it is the heaviest of the helper's CGAL code.
bool AlphaWrap(const tarvo::mesh::cli::MeshData& input, double alpha, double offset, SurfaceMesh& wrap,
               std::string& failure);
bool AlphaWrap(const tarvo::mesh::cli::MeshData& input, double alpha, double offset,
               tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
