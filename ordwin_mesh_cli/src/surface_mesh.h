#pragma once

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>

#include <string>
#include <vector>

#include "tarvo_mesh/mesh_cli_protocol.h"

// The helper's common ground: a triangle mesh as CGAL's surface mesh, and the conversions from and to
// the wire's meshes.

namespace ordwin::mesh_cli {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;

// The wire mesh's points and triangles as a polygon soup.
void ToSoup(const tarvo::mesh::cli::MeshData& mesh, std::vector<Point>& points,
            std::vector<std::vector<std::size_t>>& triangles);

// Builds the surface mesh of a wire triangle mesh whose vertex i becomes vertex i. A soup that is not
// a consistently oriented manifold is oriented first, which may duplicate vertices; false with the
// helper's answer text when even that leaves no mesh.
bool ToSurfaceMesh(const tarvo::mesh::cli::MeshData& mesh, SurfaceMesh& out, std::string& failure);
// The same after merging points at the same position, for operations that build new connectivity
// anyway: a mesh read from an STL or OBJ file, whose every triangle corner is a point of its own,
// then is the connected surface it describes.
bool ToWeldedSurfaceMesh(const tarvo::mesh::cli::MeshData& mesh, SurfaceMesh& out, std::string& failure);

// The mesh's live vertices in index order and its faces, as a wire triangle mesh.
tarvo::mesh::cli::MeshData FromSurfaceMesh(const SurfaceMesh& mesh);

// The sides of the points' bounding box, their mean and the box's diagonal.
struct BoxSize {
    double mean = 0.0;
    double diagonal = 0.0;
};
BoxSize SizeOf(const std::vector<double>& coordinates);
BoxSize SizeOf(const SurfaceMesh& mesh);

// Isotropic remeshing towards targetEdge, sharp edges above featureAngle degrees kept as feature lines
// (split where longer than the remeshing allows, never removed).
void RemeshIsotropic(SurfaceMesh& mesh, double targetEdge, double featureAngle, int iterations, int relaxationSteps);

// Collapses the edges shorter than distance, shortest first, each to its midpoint; the flagged edges
// (none when flags is null) are never collapsed.
void CollapseShortEdges(SurfaceMesh& mesh, double distance,
                        const SurfaceMesh::Property_map<SurfaceMesh::Edge_index, bool>* flags = nullptr);

// The mean length of the mesh's edges.
double MeanEdgeLength(const SurfaceMesh& mesh);

// Whether every edge has two faces.
bool IsClosed(const SurfaceMesh& mesh);

} // namespace ordwin::mesh_cli
