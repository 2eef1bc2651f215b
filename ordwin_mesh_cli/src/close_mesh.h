#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 7: closes a triangle mesh by filling its holes, by shrink-wrapping it or as its remeshed
// convex hull.
bool CloseMesh(const tarvo::mesh::cli::MeshData& input, const tarvo::mesh::MeshClosureParams& params,
               tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
