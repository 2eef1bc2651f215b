/*
 * Spreads the quadrature weights of segment or triangle elements onto their nodes and returns one
 * sum per node. The segment overloads share one template over the number of quadrature points,
 * while triangles are handled for a single point. An element's shape values add up to one, so
 * apart from rounding the node weights total the quadrature weights.
 */
#include "tarvo_point_cloud_contact.h"

#include <cmath>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {
namespace {

bool HasElements(size_t numElements) {
    TARVO_ASSERT_MSG(numElements > 0, "Attempting to compute nodal weights with no elements");
    return numElements > 0;
}

template <int Q> DynamicArray<float> SegmentNodalWeights(Span<const segment::Pk1DElement<1, Q>> elements) {
    DynamicArray<float> weights;
    if (!HasElements(elements.size())) {
        return weights;
    }
    // The first element speaks for all: the rest must belong to the same polyline, with indices
    // below this count.
    const int numNodes = elements[0].numNodes;
    weights.Resize(static_cast<size_t>(numNodes), 0.0f);
    for (const segment::Pk1DElement<1, Q>& element : elements) {
        float& first = weights[static_cast<size_t>(element.elementIndex)];
        // The modulo closes a loop: with 4 nodes, segment 3 joins nodes 3 and 0.
        float& second = weights[static_cast<size_t>((element.elementIndex + 1) % numNodes)];
        for (int q = 0; q < Q; ++q) {
            first = std::fma(element.quadratureWeights[q], segment::GaussRule<Q>::firstNodeShape[q], first);
        }
        for (int q = 0; q < Q; ++q) {
            // The second node gets the remainder: a weight of 2 with a first shape value of 0.5
            // adds 1 to each node.
            second = std::fma(element.quadratureWeights[q], 1.0f - segment::GaussRule<Q>::firstNodeShape[q], second);
        }
    }
    return weights;
}

} // namespace

DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 1>> elements) {
    return SegmentNodalWeights<1>(elements);
}
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 2>> elements) {
    return SegmentNodalWeights<2>(elements);
}
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 3>> elements) {
    return SegmentNodalWeights<3>(elements);
}

DynamicArray<float> ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>> elements) {
    DynamicArray<float> weights;
    if (!HasElements(elements.size())) {
        return weights;
    }
    // The linear shape values at the centroid; the first is what is left of one after the other two.
    constexpr float kThird = 1.0f / 3.0f;
    constexpr float kShapes[3] = {1.0f - kThird - kThird, kThird, kThird};
    // Starting from zero leaves a node that no triangle uses with weight 0.
    weights.Resize(elements[0].nodes.size(), 0.0f);
    for (const triangular::Pk2DElement<1, 1>& element : elements) {
        for (int k = 0; k < 3; ++k) {
            // Connectivity is flat, three nodes per triangle: element 2 reads entries 6, 7 and 8.
            float& w =
                weights[static_cast<size_t>(element.connectivity[3 * static_cast<size_t>(element.elementIndex) + k])];
            w = std::fma(element.quadratureWeights[0], kShapes[k], w);
        }
    }
    return weights;
}

} // namespace tarvo
