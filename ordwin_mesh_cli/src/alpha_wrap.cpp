/*
 * Wraps a triangle soup in a closed surface with CGAL's alpha wrapping. One overload does the work
 * and fills a SurfaceMesh, so that CloseMesh can still move its vertices; the other calls it and
 * converts to MeshData only once a wrap exists.
 */
#include "alpha_wrap.h"

#include <CGAL/alpha_wrap_3.h>

#include <cmath>

namespace ordwin::mesh_cli {

bool AlphaWrap(const tarvo::mesh::cli::MeshData& input, double alpha, double offset, SurfaceMesh& wrap,
               std::string& failure) {
    if (input.nodesPerElement != 3) {
        failure = "Alpha wrapping of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    // The comparisons are negated so that a NaN, which compares false with everything, is refused
    // too; infinity passes them and needs the isfinite tests.
    if (!(alpha > 0.0) || !(offset > 0.0) || !std::isfinite(alpha) || !std::isfinite(offset)) {
        failure = "Alpha wrapping needs a positive alpha and offset.";
        return false;
    }
    std::vector<Point> points;
    std::vector<std::vector<std::size_t>> triangles;
    ToSoup(input, points, triangles);
    wrap.clear();
    CGAL::alpha_wrap_3(points, triangles, alpha, offset, wrap);
    if (wrap.is_empty()) {
        failure = "Alpha wrapping gave no surface.";
        return false;
    }
    return true;
}

bool AlphaWrap(const tarvo::mesh::cli::MeshData& input, double alpha, double offset,
               tarvo::mesh::cli::MeshData& output, std::string& failure) {
    SurfaceMesh wrap;
    if (!AlphaWrap(input, alpha, offset, wrap, failure)) {
        return false;
    }
    output = FromSurfaceMesh(wrap);
    return true;
}

} // namespace ordwin::mesh_cli
