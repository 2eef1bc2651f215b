/*
 * Remeshes triangle surfaces. RemeshSurface turns the requested sizes into lengths and hands the
 * mesh to ACVD, alpha wrapping or surface Delaunay meshing, or handles it here by relaxation or
 * isotropic remeshing. RemeshToEdgeLength and RemeshIsotropic reach the same isotropic routine
 * with fixed or given settings. Sharp edges are flagged once per run, and those flags travel
 * through the later steps as the constrained edges.
 */
#include "remesh_surface.h"

#include <CGAL/Polygon_mesh_processing/angle_and_area_smoothing.h>
#include <CGAL/Polygon_mesh_processing/detect_features.h>
#include <CGAL/Polygon_mesh_processing/remesh.h>
#include <CGAL/Polygon_mesh_processing/tangential_relaxation.h>

#include <algorithm>
#include <cmath>

#include "acvd.h"
#include "alpha_wrap.h"
#include "surface_delaunay.h"
#include "surface_mesh.h"

namespace ordwin::mesh_cli {

namespace {

namespace pmp = CGAL::Polygon_mesh_processing;
namespace cli = tarvo::mesh::cli;
using tarvo::mesh::SurfaceRemeshingMethod;
using tarvo::mesh::SurfaceRemeshingParams;
using EdgeFlags = SurfaceMesh::Property_map<SurfaceMesh::Edge_index, bool>;

// Sharp edges of hulls and CAD bodies kept through remeshing: above this many degrees.
constexpr double kFeatureAngle = 60.0;

// The flags are stored in the mesh as a named property and start out false, so without detection
// no edge is marked as a feature.
EdgeFlags FeatureEdges(SurfaceMesh& mesh, bool detect, double angle) {
    EdgeFlags flags = mesh.add_property_map<SurfaceMesh::Edge_index, bool>("e:feature", false).first;
    if (detect) {
        pmp::detect_sharp_edges(mesh, angle, flags);
    }
    return flags;
}

// Only moves vertices: the connectivity stays exactly the input's.
void Relax(SurfaceMesh& mesh, const SurfaceRemeshingParams& params) {
    EdgeFlags features = FeatureEdges(mesh, params.detectFeatures, params.sharpFeatureAngle);
    // Tangential relaxation wins when both counts are positive; when neither is, the points stay
    // where they are.
    if (params.tangentialRelaxationIterations > 0) {
        pmp::tangential_relaxation(mesh, pmp::parameters::number_of_iterations(params.tangentialRelaxationIterations)
                                             .edge_is_constrained_map(features)
                                             .relax_constraints(params.relaxConstraints));
    } else if (params.angleSmoothingIterations > 0) {
        pmp::angle_and_area_smoothing(mesh, pmp::parameters::number_of_iterations(params.angleSmoothingIterations)
                                                .edge_is_constrained_map(features)
                                                .use_area_smoothing(false));
    }
}

// The order matters: features are flagged on the incoming shape, short edges are collapsed,
// protected edges are split, and then the remeshing runs on edges near the target length.
void Remesh(SurfaceMesh& mesh, double target, const SurfaceRemeshingParams& params) {
    EdgeFlags features = FeatureEdges(mesh, params.detectFeatures, params.sharpFeatureAngle);
    // The remeshing collapses an edge only when no edge it leaves is longer than 4/3 of the target,
    // so on its own it hardly coarsens a mesh whose edges are much shorter: short edges go first.
    if (MeanEdgeLength(mesh) < 0.8 * target) {
        // For a target of 10, a mesh with a mean edge of 2 is below 8 and is first collapsed with
        // 8 as the limit.
        CollapseShortEdges(mesh, 0.8 * target, &features);
    }
    if (params.protectConstraints) {
        // Protected edges are never split by the remeshing, which needs them no longer than it allows.
        std::vector<SurfaceMesh::Edge_index> constrained;
        // The edges are listed first because splitting adds edges to the mesh.
        for (SurfaceMesh::Edge_index e : mesh.edges()) {
            if (features[e]) {
                constrained.push_back(e);
            }
        }
        // A target of 3 allows edges up to 4. Passing the flags lets the pieces of a split feature
        // edge stay constrained.
        pmp::split_long_edges(constrained, target * 4.0 / 3.0, mesh, pmp::parameters::edge_is_constrained_map(features));
    }
    // At least one iteration runs even for a zero or negative count, while zero relaxation steps
    // are allowed.
    pmp::isotropic_remeshing(faces(mesh), target, mesh,
                             pmp::parameters::number_of_iterations(std::max(params.smoothingIterations, 1))
                                 .number_of_relaxation_steps(std::max(params.relaxationStepsPerIteration, 0))
                                 .protect_constraints(params.protectConstraints)
                                 .relax_constraints(params.relaxConstraints)
                                 .edge_is_constrained_map(features));
    // Removed elements are merely marked until now. Collecting them renumbers the rest, so indices
    // taken earlier must not be used afterwards.
    mesh.collect_garbage();
}

// Puts the moved points into a copy of the input, so its connectivity and other fields survive.
// This relies on vertex i of the mesh being point i of the input.
cli::MeshData RelaxedCopy(const cli::MeshData& input, const SurfaceMesh& mesh) {
    // An input of 8 points has 24 coordinates; a ninth vertex makes 27, and the one-to-one match
    // is gone.
    if (mesh.number_of_vertices() * 3 != input.coordinates.size()) {
        // Orienting the soup split vertices: the mesh as it now is.
        return FromSurfaceMesh(mesh);
    }
    cli::MeshData output = input;
    for (SurfaceMesh::Vertex_index v : mesh.vertices()) {
        const Point& p = mesh.point(v);
        output.coordinates[3 * v.idx()] = p.x();
        output.coordinates[3 * v.idx() + 1] = p.y();
        output.coordinates[3 * v.idx() + 2] = p.z();
    }
    return output;
}

} // namespace

// Feature detection is switched on here whatever the caller passes; parameters not set below keep
// their defaults.
void RemeshIsotropic(SurfaceMesh& mesh, double targetEdge, double featureAngle, int iterations, int relaxationSteps) {
    SurfaceRemeshingParams params;
    params.detectFeatures = true;
    params.sharpFeatureAngle = featureAngle;
    params.smoothingIterations = iterations;
    params.relaxationStepsPerIteration = relaxationSteps;
    Remesh(mesh, targetEdge, params);
}

bool RemeshToEdgeLength(const cli::MeshData& input, double targetEdge, double fraction, cli::MeshData& output,
                        std::string& failure) {
    SurfaceMesh mesh;
    if (!ToSurfaceMesh(input, mesh, failure)) {
        return false;
    }
    // A positive targetEdge wins. Otherwise a fraction of 0.02 and a diagonal of 50 give a target
    // of 1.
    const double target = targetEdge > 0.0 ? targetEdge : fraction * SizeOf(mesh).diagonal;
    // The negated comparison also catches NaN, and the second test catches infinity.
    if (!(target > 0.0) || !std::isfinite(target)) {
        failure = "Remeshing needs a positive target edge length.";
        return false;
    }
    RemeshIsotropic(mesh, target, kFeatureAngle, 3, 3);
    output = FromSurfaceMesh(mesh);
    return true;
}

bool RemeshSurface(const cli::MeshData& input, const SurfaceRemeshingParams& params, cli::MeshData& output,
                   std::string& failure) {
    if (input.nodesPerElement != 3) {
        failure = "RemeshSurface of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    // With relative sizes an edgeSize of 0.05 and a mean of 40 give an edge of 2; otherwise
    // edgeSize is already a length.
    const double scale = params.relativeToMeshSize ? SizeOf(input.coordinates).mean : 1.0;
    const double edge = params.edgeSize * scale;
    // Handled ahead of the adaptive sizing test as well, so that flag does not turn an ACVD
    // request away.
    if (params.method == SurfaceRemeshingMethod::Acvd) {
        // A target vertex count needs no edge size.
        return AcvdRemesh(input, params.targetVertexCount, edge, params.acvdGradationFactor, output, failure);
    }
    if (params.useAdaptiveSizing) {
        failure = "RemeshSurface useAdaptiveSizing is not supported by this helper.";
        return false;
    }
    if (!(edge > 0.0)) {
        failure = "RemeshSurface needs a positive edge size.";
        return false;
    }
    switch (params.method) {
    case SurfaceRemeshingMethod::AlphaWrap: {
        // Both values are multiples of the edge length. With an edge of 3 and relativeAlpha 2,
        // alpha is 6 and the default offset 0.2.
        const double alpha = params.relativeAlpha * edge;
        const double offset = params.relativeOffset > 0.0 ? params.relativeOffset * edge : alpha / 30.0;
        return AlphaWrap(input, alpha, offset, output, failure);
    }
    case SurfaceRemeshingMethod::SurfaceDelaunay: {
        // The bound is scaled like edgeSize, not by the edge; without one, an edge of 2 gives 0.2.
        const double distance = params.facetDistanceBound > 0.0 ? params.facetDistanceBound * scale : edge / 10.0;
        // A negative angle takes the place of the feature angle when detection is off.
        return SurfaceDelaunay(input, edge, distance, params.facetAngleBound,
                               params.detectFeatures ? params.sharpFeatureAngle : -1.0, output, failure);
    }
    default:
        break;
    }
    SurfaceMesh mesh;
    // Zero iterations means relaxation alone. A negative count with connectivity changes allowed
    // goes on to Remesh, which raises it to 1.
    if (params.smoothingIterations == 0 || !params.allowConnectivityChanges) {
        // Relaxation hands the connectivity back as it came: no points are merged.
        if (!ToSurfaceMesh(input, mesh, failure)) {
            return false;
        }
        Relax(mesh, params);
        output = RelaxedCopy(input, mesh);
        return true;
    }
    if (!ToWeldedSurfaceMesh(input, mesh, failure)) {
        return false;
    }
    Remesh(mesh, edge, params);
    output = FromSurfaceMesh(mesh);
    return true;
}

} // namespace ordwin::mesh_cli
