/*
 * Closes a triangle mesh in one of three ways, chosen in CloseMesh by params.method. Hole filling
 * keeps the welded input and patches each border cycle. Shrink-wrapping replaces the input with an
 * alpha wrap, which can then be pulled back onto the input surface. The hull uses the points alone
 * and hands its surface to RemeshToEdgeLength. The first two assign the output only after their
 * earlier steps have succeeded.
 */
#include "close_mesh.h"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/convex_hull_3.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "alpha_wrap.h"
#include "remesh_surface.h"
#include "surface_mesh.h"

namespace ordwin::mesh_cli {

namespace {

namespace pmp = CGAL::Polygon_mesh_processing;
namespace cli = tarvo::mesh::cli;
using tarvo::mesh::MeshClosureMethod;
using tarvo::mesh::MeshClosureParams;

using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;

bool FillHoles(const cli::MeshData& input, cli::MeshData& output, std::string& failure) {
    // Welded first: in a soup (an STL or OBJ file) every triangle is bordered all round, and filling
    // those "holes" would back each triangle with its mirror. A mesh without repeated points keeps
    // its vertices as they came.
    SurfaceMesh mesh;
    if (!ToWeldedSurfaceMesh(input, mesh, failure)) {
        return false;
    }
    // One halfedge per border cycle, taken before any hole is filled.
    std::vector<SurfaceMesh::Halfedge_index> borders;
    // A mesh that is already closed has no border cycles, so the loop below does nothing and the
    // welded mesh is the result.
    pmp::extract_boundary_cycles(mesh, std::back_inserter(borders));
    for (SurfaceMesh::Halfedge_index h : borders) {
        // Filling one hole leaves the other cycles in place, so the halfedges collected above stay
        // usable. The Emptyset iterators discard the lists of new faces and vertices.
        pmp::triangulate_refine_and_fair_hole(mesh, h, CGAL::Emptyset_iterator(), CGAL::Emptyset_iterator());
    }
    output = FromSurfaceMesh(mesh);
    return true;
}

// Moves every vertex of the wrap onto the closest point of the input surface.
bool Snap(const cli::MeshData& input, SurfaceMesh& wrap, std::string& failure) {
    SurfaceMesh surface;
    if (!ToSurfaceMesh(input, surface, failure)) {
        return false;
    }
    // The tree refers to the surface instead of copying it, so the surface must stay alive and
    // unchanged during the queries; only the wrap is modified.
    Tree tree(faces(surface).first, faces(surface).second, surface);
    tree.accelerate_distance_queries();
    for (SurfaceMesh::Vertex_index v : wrap.vertices()) {
        // Only the position changes: the wrap's connectivity, and with it its closedness, stays as
        // it was.
        wrap.point(v) = tree.closest_point(wrap.point(v));
    }
    return true;
}

bool ShrinkWrap(const cli::MeshData& input, const MeshClosureParams& params, cli::MeshData& output,
                std::string& failure) {
    if (!(params.tightness > 0.0)) {
        failure = "CloseMesh ShrinkWrap needs a positive tightness.";
        return false;
    }
    // A higher tightness gives a smaller ball, which reaches into narrower gaps. A diagonal of 60
    // and a tightness of 2 give an alpha of 60 / 20 = 3 and an offset of 3 / 30 = 0.1. A diagonal
    // of 0 gives an alpha of 0, which AlphaWrap refuses.
    const double alpha = SizeOf(input.coordinates).diagonal / (10.0 * params.tightness);
    SurfaceMesh wrap;
    if (!AlphaWrap(input, alpha, alpha / 30.0, wrap, failure)) {
        return false;
    }
    // Without snapping, the wrap keeps its offset from the input.
    if (params.snap && !Snap(input, wrap, failure)) {
        return false;
    }
    output = FromSurfaceMesh(wrap);
    return true;
}

bool ConvexHull(const cli::MeshData& input, const MeshClosureParams& params, cli::MeshData& output,
                std::string& failure) {
    std::vector<Point> points;
    std::vector<std::vector<std::size_t>> triangles;
    ToSoup(input, points, triangles);
    SurfaceMesh hull;
    CGAL::convex_hull_3(points.begin(), points.end(), hull);
    // A tetrahedron, with its 4 faces, is the smallest triangulated surface that encloses a
    // volume, so fewer faces mean that the points are too few or too flat.
    if (hull.number_of_faces() < 4) {
        failure = "CloseMesh ConvexHull of points that span no volume is not supported by this helper.";
        return false;
    }
    return RemeshToEdgeLength(FromSurfaceMesh(hull), params.targetEdgeLength, params.targetEdgeLengthFraction,
                              output, failure);
}

} // namespace

bool CloseMesh(const cli::MeshData& input, const MeshClosureParams& params, cli::MeshData& output,
               std::string& failure) {
    if (input.nodesPerElement != 3) {
        failure = "CloseMesh of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    switch (params.method) {
    case MeshClosureMethod::FillHoles:
        return FillHoles(input, output, failure);
    case MeshClosureMethod::ShrinkWrap:
        return ShrinkWrap(input, params, output, failure);
    case MeshClosureMethod::ConvexHull:
        return ConvexHull(input, params, output, failure);
    }
    // Reached when the method holds a number that matches none of the cases, which an enum
    // variable can; the number goes into the answer.
    failure = "CloseMesh method " + std::to_string(static_cast<uint32_t>(params.method)) +
              " is not supported by this helper.";
    return false;
}

} // namespace ordwin::mesh_cli
