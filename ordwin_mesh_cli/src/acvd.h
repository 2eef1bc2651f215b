#pragma once

#include <string>

// Free of CGAL's headers, like the other operation headers.

#include "tarvo_mesh/mesh_cli_protocol.h"

namespace ordwin::mesh_cli {

// The most vertices an ACVD request may ask for (the surface is split into about eighteen faces a
// cluster first, which bounds the memory a request takes).
inline constexpr int kAcvdMaxVertexCount = 250000;

// The vertex count a surface of this area gets when ACVD sizes it by an edge length: as many
// vertices as a closed triangulation of equilateral triangles of that edge has.
double AcvdVertexCountForEdge(double area, double edge);

// Approximate centroidal Voronoi clustering of a triangle mesh: the surface, split finely enough, is
// cut into vertexCount connected clusters of faces (0: AcvdVertexCountForEdge of its area and edge)
// whose energy (each face's weighted squared distance to its cluster's centroid) is lowered by moving
// faces between neighbouring clusters; each cluster becomes one vertex, its centroid moved onto the
// surface, and the clusters that meet at a point of the surface become the new triangles. The
// clusters' density follows the surface's curvature raised to the gradation (0: uniform). False with
// the helper's answer text for what it cannot do.
bool AcvdRemesh(const tarvo::mesh::cli::MeshData& input, int vertexCount, double edge, double gradation,
                tarvo::mesh::cli::MeshData& output, std::string& failure);

} // namespace ordwin::mesh_cli
