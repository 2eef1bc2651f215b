/*
 * Rebuilds a closed triangle mesh with CGAL's volume mesher and keeps just the boundary facets.
 * The input is welded and checked for closedness, then becomes the domain, whose sharp edges are
 * detected before meshing starts. The size, distance and angle limits are handed over as facet and
 * edge criteria, and the facets of the finished complex are converted back to the wire format.
 */
#include "surface_delaunay.h"

#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/Polyhedral_mesh_domain_with_features_3.h>
#include <CGAL/facets_in_complex_3_to_triangle_mesh.h>
#include <CGAL/make_mesh_3.h>

#include <algorithm>

#include "surface_mesh.h"

namespace ordwin::mesh_cli {

namespace {

using Domain = CGAL::Polyhedral_mesh_domain_with_features_3<Kernel, SurfaceMesh>;
using Triangulation = CGAL::Mesh_triangulation_3<Domain, CGAL::Default, CGAL::Sequential_tag>::type;
using Complex = CGAL::Mesh_complex_3_in_triangulation_3<Triangulation, Domain::Corner_index, Domain::Curve_index>;
using Criteria = CGAL::Mesh_criteria_3<Triangulation>;

} // namespace

bool SurfaceDelaunay(const tarvo::mesh::cli::MeshData& input, double size, double distance, double angle,
                     double featureAngle, tarvo::mesh::cli::MeshData& output, std::string& failure) {
    SurfaceMesh surface;
    // Welding comes first because triangles that repeat their corner points share no edges and
    // would fail the closedness test.
    if (!ToWeldedSurfaceMesh(input, surface, failure)) {
        return false;
    }
    // The mesher fills the volume inside the surface, so the surface has to bound one.
    if (!IsClosed(surface)) {
        failure = "SurfaceDelaunay of a surface that is not closed is not supported by this helper.";
        return false;
    }
    Domain domain(surface);
    if (featureAngle >= 0.0) {
        domain.detect_features(featureAngle);
    }
    namespace params = CGAL::parameters;
    // The mesher guarantees angles up to 30 degrees.
    const Criteria criteria(params::edge_size = size, params::facet_angle = std::clamp(angle, 0.0, 30.0),
                            params::facet_size = size, params::facet_distance = distance);
    // Perturbing and exuding improve the tetrahedra, which are thrown away here, so both are
    // switched off.
    const Complex complex = CGAL::make_mesh_3<Complex>(domain, criteria, params::no_perturb(), params::no_exude());
    SurfaceMesh result;
    CGAL::facets_in_complex_3_to_triangle_mesh(complex, result);
    // Meshing can finish without any boundary facet; that is reported as a failure, leaving output
    // untouched.
    if (result.is_empty()) {
        failure = "SurfaceDelaunay gave no surface.";
        return false;
    }
    output = FromSurfaceMesh(result);
    return true;
}

} // namespace ordwin::mesh_cli
