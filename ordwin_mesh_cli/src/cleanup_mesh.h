#pragma once

#include <string>

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// Repairs a triangle soup: merges points at the same position, drops triangles that are degenerate
// (repeated or collinear corners) or duplicated and points no triangle uses, orients the triangles
// consistently and, where the result is closed, outwards. False with the helper's answer text when
// the mesh is not a valid triangle mesh.
bool CleanupMesh(const tarvo::mesh::cli::MeshData& input, tarvo::mesh::cli::MeshData& output, std::string& failure);

// Whether the mesh's arrays fit its element size and every index names a vertex; the text to answer
// otherwise.
bool CheckMesh(const tarvo::mesh::cli::MeshData& mesh, std::string& failure);

} // namespace ordwin::mesh_cli
