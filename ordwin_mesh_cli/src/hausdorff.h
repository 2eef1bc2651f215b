#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 3: the symmetric Hausdorff distance between two triangle meshes, approximated from points
// sampled on each and their distances to the other.
bool ApproximateHausdorffDistance(const tarvo::mesh::cli::MeshData& mesh, const tarvo::mesh::cli::MeshData& reference,
                                  double& distance, std::string& failure);

} // namespace ordwin::mesh_cli
