/*
 * Flips edges of a triangle mesh so that its diagonals lie closer to a reference surface. Both
 * meshes are converted, a distance tree is built over the reference, and each pass offers the
 * edges to TryFlip one by one. The passes end when one flips nothing or the limit is reached. The
 * tree refers to the reference mesh's faces, so that mesh has to stay alive and unchanged while
 * the tree is queried.
 */
#include "edge_swap.h"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/boost/graph/Euler_operations.h>

#include <cmath>

#include "surface_mesh.h"

namespace ordwin::mesh_cli {

namespace {

namespace cli = tarvo::mesh::cli;
using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;
using Vector = Kernel::Vector_3;

// How far a segment lies from the reference: the mean distance of points along it.
double SegmentError(const Tree& tree, const Point& a, const Point& b) {
    // The endpoints are left out: they are mesh vertices, which no flip moves. From (0,0,0) to
    // (4,0,0) the samples sit at x = 1, 2 and 3. The division below must match the number of
    // fractions.
    constexpr double kFractions[] = {0.25, 0.5, 0.75};
    double sum = 0.0;
    for (double t : kFractions) {
        const Point p = a + t * (b - a);
        sum += std::sqrt(tree.squared_distance(p));
    }
    return sum / 3.0;
}

// Not normalised: the length is twice the triangle's area, so adding two normals weights them by
// area.
Vector Normal(const Point& a, const Point& b, const Point& c) {
    return CGAL::cross_product(b - a, c - a);
}

// Flips h's edge when the flip is allowed and pays; true when it flipped.
bool TryFlip(SurfaceMesh& mesh, SurfaceMesh::Halfedge_index h, const Tree& tree, double threshold) {
    // A border edge has a triangle on one side only, so there is no second diagonal.
    if (mesh.is_border(mesh.edge(h))) {
        return false;
    }
    const SurfaceMesh::Halfedge_index o = mesh.opposite(h);
    const SurfaceMesh::Vertex_index a = mesh.target(h);
    const SurfaceMesh::Vertex_index b = mesh.source(h);
    // h runs from b to a, so c is the far corner of h's triangle and d that of the opposite one.
    const SurfaceMesh::Vertex_index c = mesh.target(mesh.next(h));
    const SurfaceMesh::Vertex_index d = mesh.target(mesh.next(o));
    // If c and d are already joined, the flip would make a second edge between them.
    if (c == d || mesh.halfedge(c, d).is_valid() || mesh.halfedge(d, c).is_valid()) {
        return false;
    }
    const Point& pa = mesh.point(a);
    const Point& pb = mesh.point(b);
    const Point& pc = mesh.point(c);
    const Point& pd = mesh.point(d);
    const double length = std::sqrt(CGAL::squared_distance(pa, pb));
    const double gain = SegmentError(tree, pa, pb) - SegmentError(tree, pc, pd);
    // Written as negations so that a NaN also refuses the flip. With threshold 0.1 an edge of
    // length 2 needs a gain of at least 0.2. The second test matters at threshold 0, where equally
    // good diagonals could otherwise flip back and forth.
    if (!(gain >= threshold * length) || !(gain > 0.0)) {
        return false;
    }
    // The two new triangles (c, b, d) and (d, a, c) must face the old ones' way, or the flip folds.
    const Vector before = Normal(pb, pa, pc) + Normal(pa, pb, pd);
    const Vector left = Normal(pc, pb, pd);
    const Vector right = Normal(pd, pa, pc);
    // A new triangle without area gives a zero product and is refused too.
    if (!(left * before > 0.0) || !(right * before > 0.0)) {
        return false;
    }
    // The flip reuses the edge and its halfedges, so the caller's loop over the edges stays valid.
    CGAL::Euler::flip_edge(h, mesh);
    return true;
}

} // namespace

bool EdgeSwapMesh(const cli::MeshData& input, const cli::MeshData& reference,
                  const tarvo::mesh::MeshEdgeSwapParams& params, cli::MeshData& output, std::string& failure) {
    if (input.nodesPerElement != 3 || reference.nodesPerElement != 3) {
        failure = "EdgeSwapMesh of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    SurfaceMesh mesh;
    SurfaceMesh target;
    if (!ToSurfaceMesh(input, mesh, failure) || !ToSurfaceMesh(reference, target, failure)) {
        return false;
    }
    Tree tree(faces(target).first, faces(target).second, target);
    tree.accelerate_distance_queries();
    for (int pass = 0; pass < params.maxPasses; ++pass) {
        bool flipped = false;
        for (SurfaceMesh::Edge_index e : mesh.edges()) {
            // TryFlip stands left of the || so that it still runs after an earlier flip in the
            // pass.
            flipped = TryFlip(mesh, mesh.halfedge(e), tree, params.relativeThreshold) || flipped;
        }
        if (!flipped) {
            break;
        }
    }
    output = FromSurfaceMesh(mesh);
    return true;
}

} // namespace ordwin::mesh_cli
