/*
 * Coarsens a triangle mesh by collapsing its short edges. DecimateMesh checks the request, welds
 * the input, has CollapseShortEdges change the mesh in place and converts it back. Welding matters
 * because the triangles of a soup share no edges, so collapses would tear neighbours apart.
 */
#include "decimate_mesh.h"

#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Edge_length_cost.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Edge_length_stop_predicate.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Midpoint_placement.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <cmath>

#include "surface_mesh.h"

namespace ordwin::mesh_cli {

// Edges set in flags are kept; a null pointer leaves every edge open to collapse.
void CollapseShortEdges(SurfaceMesh& mesh, double distance,
                        const SurfaceMesh::Property_map<SurfaceMesh::Edge_index, bool>* flags) {
    namespace sms = CGAL::Surface_mesh_simplification;
    // The cost is the edge length, so the shortest edge goes first and the run ends once the
    // cheapest one left is not below the distance.
    const sms::Edge_length_stop_predicate<double> stop(distance);
    const auto policies = CGAL::parameters::get_cost(sms::Edge_length_cost<Kernel>())
                              .get_placement(sms::Midpoint_placement<Kernel>());
    if (flags != nullptr) {
        sms::edge_collapse(mesh, stop, policies.edge_is_constrained_map(*flags));
    } else {
        sms::edge_collapse(mesh, stop, policies);
    }
    // Collapsed elements are only marked as removed until this call, which renumbers the rest, so
    // indices taken earlier no longer hold.
    mesh.collect_garbage();
}

bool DecimateMesh(const tarvo::mesh::cli::MeshData& input, const tarvo::mesh::MeshDecimateParams& params,
                  tarvo::mesh::cli::MeshData& output, std::string& failure) {
    if (input.nodesPerElement != 3) {
        failure = "DecimateMesh of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    // Returns before welding, so repeated points and the vertex order survive.
    if (params.collapseDistance == 0.0) {
        output = input;
        return true;
    }
    // The negated comparison also refuses NaN.
    if (!(params.collapseDistance > 0.0) || !std::isfinite(params.collapseDistance)) {
        failure = "DecimateMesh needs a collapse distance that is 0 or positive.";
        return false;
    }
    SurfaceMesh mesh;
    if (!ToWeldedSurfaceMesh(input, mesh, failure)) {
        return false;
    }
    CollapseShortEdges(mesh, params.collapseDistance);
    output = FromSurfaceMesh(mesh);
    return true;
}

} // namespace ordwin::mesh_cli
