// The helper's grid module: OpenVDB, loaded only by the reconstruction from grids.

#include "modules.h"
#include "tarvo_mesh/mesh_cli_protocol.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/VolumeToMesh.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace cli = tarvo::mesh::cli;

extern "C" ORDWIN_MESH_CLI_MODULE_API bool ordwin_mesh_cli_reconstruct_surface(const cli::ScalarField3d& field,
                                                                                cli::MeshData& output,
                                                                                std::string& failure) {
    const int n[3] = {field.nx, field.ny, field.nz};
    double spacing[3];
    for (int k = 0; k < 3; ++k) {
        // Two samples are the least that give a spacing, as the division below is by n - 1. The
        // negated comparison also turns away NaN bounds.
        if (n[k] < 2 || !(field.boundsMax[k] > field.boundsMin[k]) || !std::isfinite(field.boundsMin[k]) ||
            !std::isfinite(field.boundsMax[k])) {
            failure = "ReconstructSurfaceFromSdf needs at least two samples and finite, non-empty bounds per axis.";
            return false;
        }
        // Samples sit on both bounds, so 5 samples over -1 to 1 are 2 / 4 = 0.5 apart.
        spacing[k] = (field.boundsMax[k] - field.boundsMin[k]) / (n[k] - 1);
    }
    // The largest magnitude becomes the grid's positive background value. The floor of 1e-30 keeps
    // it above zero when every sample is zero.
    double largest = 0.0;
    for (double value : field.values) {
        if (!std::isfinite(value)) {
            failure = "ReconstructSurfaceFromSdf needs finite samples.";
            return false;
        }
        largest = std::max(largest, std::fabs(value));
    }

    openvdb::initialize();
    // Beyond the grid counts as outside, so a surface the grid cuts is closed at its border.
    auto grid = openvdb::FloatGrid::create(static_cast<float>(std::max(largest, 1e-30)));
    // Scaling comes first and the translation after it, so the offset is not scaled itself: with
    // spacing 0.5 and minimum -1, index 3 lands at -1 + 3 * 0.5 = 0.5.
    openvdb::math::Mat4d indexToWorld = openvdb::math::Mat4d::identity();
    indexToWorld.preScale(openvdb::math::Vec3d(spacing[0], spacing[1], spacing[2]));
    indexToWorld.postTranslate(openvdb::math::Vec3d(field.boundsMin[0], field.boundsMin[1], field.boundsMin[2]));
    grid->setTransform(openvdb::math::Transform::createLinearTransform(indexToWorld));
    grid->setGridClass(openvdb::GRID_LEVEL_SET);
    auto accessor = grid->getAccessor();
    // The running index matches the sample order only while k is the innermost loop and i the
    // outermost; swapping loops would transpose the volume.
    size_t next = 0;
    for (int i = 0; i < n[0]; ++i) {
        for (int j = 0; j < n[1]; ++j) {
            for (int k = 0; k < n[2]; ++k) {
                accessor.setValue(openvdb::Coord(i, j, k), static_cast<float>(field.values[next++]));
            }
        }
    }

    std::vector<openvdb::Vec3s> points;
    std::vector<openvdb::Vec3I> triangles;
    std::vector<openvdb::Vec4I> quads;
    // Isovalue 0 is the surface itself, and adaptivity 0 keeps the polygons at grid resolution
    // instead of merging flat regions. Samples that are all positive cross zero nowhere, so the
    // mesh comes back empty and the call still succeeds.
    openvdb::tools::volumeToMesh(*grid, points, triangles, quads, 0.0, 0.0);

    output = cli::MeshData();
    output.coordinates.reserve(points.size() * 3);
    for (const openvdb::Vec3s& p : points) {
        output.coordinates.insert(output.coordinates.end(), {double(p.x()), double(p.y()), double(p.z())});
    }
    // OpenVDB winds its polygons clockwise seen from outside; the engine's triangles wind the other way.
    output.connectivity.reserve(3 * triangles.size() + 6 * quads.size());
    for (const openvdb::Vec3I& t : triangles) {
        output.connectivity.insert(output.connectivity.end(), {int32_t(t[0]), int32_t(t[2]), int32_t(t[1])});
    }
    for (const openvdb::Vec4I& q : quads) {
        // The quad is cut along its diagonal q0-q2, and both halves are reversed like the
        // triangles above: 0 1 2 3 becomes 0 2 1 and 0 3 2.
        output.connectivity.insert(output.connectivity.end(), {int32_t(q[0]), int32_t(q[2]), int32_t(q[1]),
                                                               int32_t(q[0]), int32_t(q[3]), int32_t(q[2])});
    }
    return true;
}
