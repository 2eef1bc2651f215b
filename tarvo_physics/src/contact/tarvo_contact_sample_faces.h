#pragma once

#include <cstdint>
#include <unordered_map>

#include "tarvo_core/utils/nd_array.h"

#include "actor/tarvo_discretization.h"

// Where a contact sample of a sampled surface lies, and how a force found at it is shared among
// the face's nodes: the helpers the node-contact-force queries build on.
namespace tarvo::contact {

// Forces summed per simulation node while a query gathers contacts.
using NodeForceMap = std::unordered_map<int32_t, NdArray<float, 3>>;

// The face, its three node indices and the sample's barycentric weights on it, for contact sample
// `sample` of a triangle surface sampled with Q points per face: face sample / Q, rule point
// sample % Q. The face index and the weights are always written; the nodes only when asked for.
// A sample beyond the surface's faces writes nothing and returns false.
bool LocateContactSampleOnFace(const SurfaceDiscretizationVariant& surface, int32_t sample, int32_t* outFace,
                               NdArray<int32_t, 3>* outNodes, NdArray<float, 3>& outWeights);
// The same for a surface kept without element records (rigid actors): the face's nodes are the
// triangle's.
bool LocateContactSampleOnFace(const CFemSurfaceDiscretizationLite& surface, int32_t sample, int32_t* outFace,
                               NdArray<int32_t, 3>* outNodes, NdArray<float, 3>& outWeights);

// The same for the boundary of a tetrahedral body, sampled face by face with Q points each: the
// face's nodes are its three mesh nodes and the weights the rule point's shape values at them.
bool LocateContactSampleOnFace(const BoundaryDiscretizationVariant& boundary, int32_t sample, int32_t* outFace,
                               NdArray<int32_t, 3>* outNodes, NdArray<float, 3>& outWeights);

// Adds force x weight k to node k's entry, for k = 0, 1, 2 in that order; an absent entry starts
// at that value.
void AccumulateNodeContactForce(NodeForceMap& forces, const NdArray<int32_t, 3>& nodes, const NdArray<float, 3>& force,
                                const NdArray<float, 3>& weights);

} // namespace tarvo::contact
