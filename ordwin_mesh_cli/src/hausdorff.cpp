/*
 * Measures how far two triangle meshes lie apart by sampling points on both, with a density
 * derived from their size so that the cost does not depend on the unit of length.
 */
#include "hausdorff.h"

#include <CGAL/Polygon_mesh_processing/distance.h>

#include "surface_mesh.h"

namespace ordwin::mesh_cli {

bool ApproximateHausdorffDistance(const tarvo::mesh::cli::MeshData& mesh, const tarvo::mesh::cli::MeshData& reference,
                                  double& distance, std::string& failure) {
    if (mesh.nodesPerElement != 3 || reference.nodesPerElement != 3) {
        failure = "ApproximateHausdorffDistance of meshes that are not triangles is not supported by this helper.";
        return false;
    }
    SurfaceMesh a;
    SurfaceMesh b;
    if (!ToSurfaceMesh(mesh, a, failure) || !ToSurfaceMesh(reference, b, failure)) {
        return false;
    }
    namespace pmp = CGAL::Polygon_mesh_processing;
    // About 4000 samples over the larger mesh's box, whatever its unit.
    const double size = std::max(SizeOf(a).diagonal, SizeOf(b).diagonal);
    // A diagonal of 10 gives 4000 / 100 = 40 points per unit of area. The fallback of 1 avoids
    // dividing by zero when both boxes have no extent.
    const double perArea = size > 0.0 ? 4000.0 / (size * size) : 1.0;
    // The result is the larger of the two one-sided distances, so swapping the meshes changes it
    // by no more than the sampling does.
    distance = pmp::approximate_symmetric_Hausdorff_distance<CGAL::Sequential_tag>(
        a, b, pmp::parameters::number_of_points_per_area_unit(perArea), pmp::parameters::number_of_points_per_area_unit(perArea));
    return true;
}

} // namespace ordwin::mesh_cli
