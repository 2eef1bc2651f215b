/*
 * Converts between the wire's flat arrays and CGAL's surface mesh, and measures meshes. Incoming
 * meshes pass through a polygon soup, optionally welded, which is oriented if necessary and then
 * built into a mesh. Outgoing meshes are renumbered without gaps. The box measurements share one
 * routine that takes its points from a visitor, so flat arrays and surface meshes are treated
 * alike.
 */
#include "surface_mesh.h"

#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ordwin::mesh_cli {

namespace pmp = CGAL::Polygon_mesh_processing;

// Replaces whatever the two vectors held. Leftover numbers that do not fill a triple are ignored:
// 7 coordinates give 2 points.
void ToSoup(const tarvo::mesh::cli::MeshData& mesh, std::vector<Point>& points,
            std::vector<std::vector<std::size_t>>& triangles) {
    points.clear();
    triangles.clear();
    points.reserve(mesh.coordinates.size() / 3);
    for (size_t i = 0; i + 2 < mesh.coordinates.size(); i += 3) {
        points.emplace_back(mesh.coordinates[i], mesh.coordinates[i + 1], mesh.coordinates[i + 2]);
    }
    triangles.reserve(mesh.connectivity.size() / 3);
    for (size_t i = 0; i + 2 < mesh.connectivity.size(); i += 3) {
        triangles.push_back({static_cast<size_t>(mesh.connectivity[i]), static_cast<size_t>(mesh.connectivity[i + 1]),
                             static_cast<size_t>(mesh.connectivity[i + 2])});
    }
}

namespace {

bool SoupToSurfaceMesh(std::vector<Point>& points, std::vector<std::vector<std::size_t>>& triangles,
                       SurfaceMesh& out, std::string& failure) {
    // Orienting can add points, so a soup that already forms a mesh skips it and keeps its
    // numbering.
    if (!pmp::is_polygon_soup_a_polygon_mesh(triangles)) {
        pmp::orient_polygon_soup(points, triangles);
    }
    // Cleared before the check, so a failed call leaves an empty mesh rather than an earlier one.
    out.clear();
    if (triangles.empty() || !pmp::is_polygon_soup_a_polygon_mesh(triangles)) {
        failure = "The mesh is not a surface this helper can work on.";
        return false;
    }
    // Every point becomes a vertex in order, so vertex i is input vertex i.
    pmp::polygon_soup_to_polygon_mesh(points, triangles, out);
    return true;
}

} // namespace

bool ToSurfaceMesh(const tarvo::mesh::cli::MeshData& mesh, SurfaceMesh& out, std::string& failure) {
    std::vector<Point> points;
    std::vector<std::vector<std::size_t>> triangles;
    ToSoup(mesh, points, triangles);
    return SoupToSurfaceMesh(points, triangles, out, failure);
}

bool ToWeldedSurfaceMesh(const tarvo::mesh::cli::MeshData& mesh, SurfaceMesh& out, std::string& failure) {
    std::vector<Point> points;
    std::vector<std::vector<std::size_t>> triangles;
    ToSoup(mesh, points, triangles);
    // Merging renumbers the points and rewrites the triangles to match, so vertex numbers here
    // need not be those of the input.
    pmp::merge_duplicate_points_in_polygon_soup(points, triangles);
    return SoupToSurfaceMesh(points, triangles, out, failure);
}

tarvo::mesh::cli::MeshData FromSurfaceMesh(const SurfaceMesh& mesh) {
    tarvo::mesh::cli::MeshData out;
    // Indexed by vertex index, removed vertices included.
    std::vector<int32_t> indexOf(mesh.num_vertices(), -1);
    out.coordinates.reserve(3 * mesh.number_of_vertices());
    int32_t next = 0;
    for (SurfaceMesh::Vertex_index v : mesh.vertices()) {
        const Point& p = mesh.point(v);
        out.coordinates.insert(out.coordinates.end(), {p.x(), p.y(), p.z()});
        indexOf[v.idx()] = next++;
    }
    out.connectivity.reserve(3 * mesh.number_of_faces());
    for (SurfaceMesh::Face_index f : mesh.faces()) {
        // Adds one index per corner, so the output is a triangle list only if every face is a
        // triangle.
        for (SurfaceMesh::Vertex_index v : CGAL::vertices_around_face(mesh.halfedge(f), mesh)) {
            out.connectivity.push_back(indexOf[v.idx()]);
        }
    }
    return out;
}

namespace {

// forEach receives a visitor and calls it once per point, which keeps the point source out of the
// arithmetic.
template <typename ForEachPoint> BoxSize BoxSizeOf(ForEachPoint forEach) {
    double low[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
    // Starting from inverted infinities, the first point sets both ends of every axis.
    double high[3] = {-low[0], -low[1], -low[2]};
    bool any = false;
    forEach([&](double x, double y, double z) {
        const double p[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            low[k] = std::min(low[k], p[k]);
            high[k] = std::max(high[k], p[k]);
        }
        any = true;
    });
    BoxSize size;
    // Without points the box would still be infinite, so the zero defaults are returned.
    if (!any) {
        return size;
    }
    double squares = 0.0;
    for (int k = 0; k < 3; ++k) {
        // Sides of 3, 4 and 12 give a mean of 19 / 3, about 6.33, and a diagonal of 13.
        size.mean += (high[k] - low[k]) / 3.0;
        squares += (high[k] - low[k]) * (high[k] - low[k]);
    }
    size.diagonal = std::sqrt(squares);
    return size;
}

} // namespace

BoxSize SizeOf(const std::vector<double>& coordinates) {
    return BoxSizeOf([&](auto&& visit) {
        for (size_t i = 0; i + 2 < coordinates.size(); i += 3) {
            visit(coordinates[i], coordinates[i + 1], coordinates[i + 2]);
        }
    });
}

BoxSize SizeOf(const SurfaceMesh& mesh) {
    return BoxSizeOf([&](auto&& visit) {
        // The range skips removed vertices, so they do not widen the box.
        for (SurfaceMesh::Vertex_index v : mesh.vertices()) {
            const Point& p = mesh.point(v);
            visit(p.x(), p.y(), p.z());
        }
    });
}

double MeanEdgeLength(const SurfaceMesh& mesh) {
    double sum = 0.0;
    for (SurfaceMesh::Edge_index e : mesh.edges()) {
        sum += std::sqrt(CGAL::squared_distance(mesh.point(mesh.vertex(e, 0)), mesh.point(mesh.vertex(e, 1))));
    }
    // A mesh without edges gives 0 instead of dividing by zero.
    return mesh.number_of_edges() > 0 ? sum / static_cast<double>(mesh.number_of_edges()) : 0.0;
}

bool IsClosed(const SurfaceMesh& mesh) {
    // An empty mesh has no border edge and would pass CGAL's test, so it is excluded explicitly.
    return !mesh.is_empty() && CGAL::is_closed(mesh);
}

} // namespace ordwin::mesh_cli
