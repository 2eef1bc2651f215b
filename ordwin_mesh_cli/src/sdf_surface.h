#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 2: the zero level set of a sampled signed-distance grid as triangles, by the grid module. Sample (i, j, k)
// is values[(i ny + j) nz + k], z fastest, at min + (i, j, k) (max - min) / (n - 1) per axis.
bool ReconstructSurfaceFromSdf(const tarvo::mesh::cli::ScalarField3d& field, tarvo::mesh::cli::MeshData& output,
                               std::string& failure);

} // namespace ordwin::mesh_cli
