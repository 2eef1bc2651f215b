#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 8: flips the edges of a triangle mesh whose other diagonal fits the reference surface
// better, by at least relativeThreshold times the edge's length, in up to maxPasses passes over
// every edge. Vertices stay where they are.
bool EdgeSwapMesh(const tarvo::mesh::cli::MeshData& input, const tarvo::mesh::cli::MeshData& reference,
                  const tarvo::mesh::MeshEdgeSwapParams& params, tarvo::mesh::cli::MeshData& output,
                  std::string& failure);

} // namespace ordwin::mesh_cli
