#pragma once

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

#include "tarvo_discretization.h"

namespace tarvo {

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
