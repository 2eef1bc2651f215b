#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Operation 9: collapses the edges of a triangle mesh shorter than collapseDistance, shortest first,
// each to its midpoint; a distance of 0 gives the input back.
bool DecimateMesh(const tarvo::mesh::cli::MeshData& input, const tarvo::mesh::MeshDecimateParams& params,
                  tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
