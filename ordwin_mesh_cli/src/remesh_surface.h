#pragma once

#include <string>

// Free of CGAL's headers: Open CASCADE's Handle macro clashes with them.

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 1: isotropic remeshing (or only relaxation), alpha wrapping, ACVD clustering or surface
// Delaunay meshing of a triangle mesh. False with the helper's answer text for what it cannot do.
bool RemeshSurface(const tarvo::mesh::cli::MeshData& input, const tarvo::mesh::SurfaceRemeshingParams& params,
                   tarvo::mesh::cli::MeshData& output, std::string& failure);

// Isotropic remeshing of a triangle mesh to targetEdge, or when that is 0 to fraction of its bounding
// box's diagonal, its sharp edges kept. Free of CGAL's headers, for callers that cannot include them.
bool RemeshToEdgeLength(const tarvo::mesh::cli::MeshData& input, double targetEdge, double fraction,
                        tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
