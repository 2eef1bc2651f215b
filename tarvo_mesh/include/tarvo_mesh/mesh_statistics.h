#pragma once

#include <cstdint>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_mesh/export.h"

namespace tarvo::mesh {

// Population statistics of a list of values; all zero for an empty list.
struct ValueSummary {
    double mean = 0.0;
    double standardDeviation = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
};

struct MeshStatistics {
    int32_t vertexCount = 0;
    // Whole triangles: leftover connectivity entries form none.
    int32_t triangleCount = 0;
    // Over the unique undirected edges, in the mesh's length unit.
    ValueSummary edgeLength;
    // Over every triangle corner.
    ValueSummary angleDegrees;
    // Symmetric and approximate, from the mesh helper; -1 without a reference mesh.
    double hausdorffDistance = 0.0;
    // Every edge is shared by exactly two triangles, and there is at least one edge.
    bool isWatertight = false;
};

// Counts, edge lengths, corner angles and closedness of a triangle mesh, computed on the calling
// thread; with a reference mesh also the Hausdorff distance between the two, which runs the mesh
// helper. Any failure gives the all-zero record, the local figures included. Angles are in degrees
// as the studio has always shown them: radians times 180 over the single-precision value of pi.
TARVO_MESH_API MeshStatistics ComputeMeshStatistics(const tarvo::MeshDataView& mesh,
                                                    const tarvo::MeshDataView* reference, tarvo::Error& error);

} // namespace tarvo::mesh
