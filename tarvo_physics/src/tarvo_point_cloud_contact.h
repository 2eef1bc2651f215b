#pragma once

#include <cstdint>
#include <variant>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_collider_params.h"

#include "tarvo_discretization.h"

// Point-cloud colliders: spheres of one radius around sample points of a rod or shell (its nodes,
// or the quadrature points of its segments or triangles) that follow the actor's displacements.
// Only the components that other modules read and the nodal weights exist so far; the neighbour
// search and the contact rows complete this module.
namespace tarvo {

// The actor collides through its point cloud.
struct TagUsePointCloudContact {};

// A sample on a node: the node and its reference position (actor frame).
struct NodalColliderElement {
    int32_t node = 0;
    NdArray<float, 3> referencePosition{};
};

// Where the samples sit: on the nodes, at the quadrature points of the surface triangles, or at
// those of the polyline's segments. Triangle elements hold one reference position per quadrature
// point; segment element i joins node i and node i + 1 (modulo the node count it records).
using CollidingPointCloudDiscretization =
    std::variant<FemDiscretization<NodalColliderElement>, FemDiscretization<triangular::Pk2DElement<1, 1>>,
                 FemDiscretization<triangular::Pk2DElement<1, 3>>, FemDiscretization<triangular::Pk2DElement<1, 6>>,
                 FemDiscretization<triangular::Pk2DElement<1, 7>>, FemDiscretization<triangular::Pk2DElement<1, 12>>,
                 FemDiscretization<triangular::Pk2DElement<1, 16>>, FemDiscretization<segment::Pk1DElement<1, 1>>,
                 FemDiscretization<segment::Pk1DElement<1, 2>>, FemDiscretization<segment::Pk1DElement<1, 3>>>;

// The actor's point-cloud settings (the radius first).
struct CPointCloudColliderParams {
    experimental::PointCloudColliderParams value;
};

// The actor's samples, and the layout of the displacement array they follow: floatsPerNode
// floats a node, the first three its displacement.
struct CColliderPointCloudDiscretization {
    CollidingPointCloudDiscretization discretization;
    int32_t floatsPerNode = 3;
};

// The share of a rest discretization's size (a rod's length, a shell's area) that belongs to each
// node, when the nodes serve other actors as point-cloud collider points: every quadrature weight
// spread onto its element's nodes by their linear shape values, one fused multiply-add each. A
// rod node gets half of each segment it touches, a triangle vertex a third of each triangle's
// area. One weight per node of the polyline (the node count the segments record) or of the mesh
// the triangles view. No elements is an assertion ("Attempting to compute nodal weights with no
// elements"); where the handler lets execution go on, the result is empty.
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 1>> elements);
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 2>> elements);
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 3>> elements);
DynamicArray<float> ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>> elements);

} // namespace tarvo
