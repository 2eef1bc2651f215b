/*
 * Turns a raw triangle list into a consistently oriented one by way of a polygon soup, a point
 * array plus corner indices, which unlike a Surface_mesh may hold non-manifold triangles.
 * CheckMesh vets the arrays first, since the later steps index the points without checking.
 * CleanupMesh then repairs, filters and orients the soup, and builds a Surface_mesh only when the
 * soup can form one, to turn a closed result outwards. The output is written last, so a refused
 * mesh leaves it untouched.
 */
#include "cleanup_mesh.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_mesh_to_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>
#include <CGAL/Surface_mesh.h>

#include <cmath>
#include <vector>

namespace ordwin::mesh_cli {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using Polygon = std::vector<std::size_t>;
namespace pmp = CGAL::Polygon_mesh_processing;

} // namespace

bool CheckMesh(const tarvo::mesh::cli::MeshData& mesh, std::string& failure) {
    // The element size is tested first because the modulo below would divide by zero if it were 0.
    // With three nodes per element, seven indices leave a remainder of 1 and are refused.
    if (mesh.nodesPerElement < 1 || mesh.coordinates.size() % 3 != 0 ||
        mesh.connectivity.size() % static_cast<size_t>(mesh.nodesPerElement) != 0) {
        failure = "Malformed request.";
        return false;
    }
    for (double value : mesh.coordinates) {
        if (!std::isfinite(value)) {
            failure = "Malformed request.";
            return false;
        }
    }
    const size_t vertexCount = mesh.coordinates.size() / 3;
    for (int32_t index : mesh.connectivity) {
        // With 9 coordinates there are 3 vertices, so indices 0 to 2 pass and 3 fails.
        if (index < 0 || static_cast<size_t>(index) >= vertexCount) {
            failure = "Malformed request.";
            return false;
        }
    }
    return true;
}

bool CleanupMesh(const tarvo::mesh::cli::MeshData& input, tarvo::mesh::cli::MeshData& output, std::string& failure) {
    if (!CheckMesh(input, failure)) {
        return false;
    }
    if (input.nodesPerElement != 3) {
        failure = "CleanupMesh of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    std::vector<Point> points;
    points.reserve(input.coordinates.size() / 3);
    for (size_t i = 0; i + 2 < input.coordinates.size(); i += 3) {
        points.emplace_back(input.coordinates[i], input.coordinates[i + 1], input.coordinates[i + 2]);
    }
    std::vector<Polygon> polygons;
    polygons.reserve(input.connectivity.size() / 3);
    for (size_t i = 0; i + 2 < input.connectivity.size(); i += 3) {
        polygons.push_back({static_cast<size_t>(input.connectivity[i]), static_cast<size_t>(input.connectivity[i + 1]),
                            static_cast<size_t>(input.connectivity[i + 2])});
    }

    pmp::repair_polygon_soup(points, polygons);
    // The repair keeps two-corner polygons and flat triangles; neither is a triangle of a surface.
    std::erase_if(polygons, [&](const Polygon& polygon) {
        // The size test must come first: it keeps a two-corner polygon from being read at
        // polygon[2].
        return polygon.size() != 3 || CGAL::collinear(points[polygon[0]], points[polygon[1]], points[polygon[2]]);
    });
    // Runs after the erase, which can leave points that no triangle uses, and renumbers the
    // corners to match the shortened point list.
    pmp::remove_isolated_points_in_polygon_soup(points, polygons);
    // Orienting may duplicate points where triangles cannot be joined consistently, so the point
    // count can grow again here.
    pmp::orient_polygon_soup(points, polygons);
    // An empty soup skips this step and comes out as an empty mesh with success; an open surface
    // keeps the orientation it got above.
    if (!polygons.empty() && pmp::is_polygon_soup_a_polygon_mesh(polygons)) {
        CGAL::Surface_mesh<Point> mesh;
        pmp::polygon_soup_to_polygon_mesh(points, polygons, mesh);
        if (CGAL::is_closed(mesh)) {
            pmp::orient_to_bound_a_volume(mesh);
            // The conversion back appends to both arrays, so without clearing them the result
            // would hold the old soup as well.
            points.clear();
            polygons.clear();
            pmp::polygon_mesh_to_polygon_soup(mesh, points, polygons);
        }
    }

    output = tarvo::mesh::cli::MeshData();
    output.coordinates.reserve(points.size() * 3);
    for (const Point& point : points) {
        output.coordinates.insert(output.coordinates.end(), {point.x(), point.y(), point.z()});
    }
    output.connectivity.reserve(polygons.size() * 3);
    for (const Polygon& polygon : polygons) {
        for (size_t corner : polygon) {
            output.connectivity.push_back(static_cast<int32_t>(corner));
        }
    }
    return true;
}

} // namespace ordwin::mesh_cli
