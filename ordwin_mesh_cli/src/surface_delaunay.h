#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// A restricted Delaunay surface mesh of a closed triangle mesh: facets no larger than size, no farther
// than distance from the input, with angles of at least angle degrees; sharp edges above featureAngle
// degrees kept (none when it is negative). Compiled on its own: the volume mesher is heavy to build.
bool SurfaceDelaunay(const tarvo::mesh::cli::MeshData& input, double size, double distance, double angle,
                     double featureAngle, tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
