#pragma once

// Chooses the boundary faces of a hyper-reduced soft body that take part in contact. Every face
// keeps an anchor: the last signed distance evaluated at it, where and when, and by how much it
// may have shrunk since (its drift). An anchor bounds the signed distance from below near its
// position (value - distance from the position - drift); a walk of the face hierarchy collects
// the faces whose bound lies within a distance, skipping subtrees whose spheres are certainly
// farther. When more faces qualify than a budget allows, a fixed-seed random subset remains,
// weighted up so that sums over the kept faces estimate sums over all of them.

#include <cstdint>

#include "tarvo_core/contact/contact_samples_bsh.h"
#include "tarvo_core/export.h"
#include "tarvo_core/rom/sdf_lower_bound_anchor_selection.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::rom::hyper {

struct SampleSdfAnchor {
    double time = 0.0;
    NdArray<float, 3> position{};
    // Minus infinity until a first value is recorded.
    float sdfValue = 0.0f;
    float drift = 0.0f;
};

class TARVO_CORE_API DynamicSampleMeshBshManager {
public:
    // Takes the hierarchy over (it is left empty). An empty hierarchy is an assertion ("BSH must
    // not be empty.").
    DynamicSampleMeshBshManager(ContactSamplesBsh&& bsh, const SdfLowerBoundAnchorSelection& selection);

    // Refits the hierarchy to the sample positions (indexed by sample id), ages every anchor by
    // (time - time of the previous update) * driftRate, then records the anchors of the listed
    // samples whose distance (indexed by sample id) is finite, capped at maxSdfValue. Non-finite
    // distances leave their anchors as they were.
    void Update(Span<const NdArray<float, 3>> positions, Span<const int> sampleIndices, Span<const float> sdfValues,
                double time, float driftRate, float maxSdfValue);

    // A lower bound of the signed distance at point from the anchors the selection assigns to node.
    float EvaluateSdfLowerBound(int node, const NdArray<float, 3>& point) const;

    // Collects the faces whose bound at their centre is at most distance, then keeps at most
    // maxActiveSamples of them (a negative budget is an assertion), each weighted
    // max(kept, found) / max(kept, 1). Equal anchors give equal selections on every call.
    void ComputeActiveBoundaryFaces(int maxActiveSamples, float distance);

    // The result of the last ComputeActiveBoundaryFaces, as sample ids, and one weight each.
    const DynamicArray<int32_t>& GetActiveBoundaryFaces() const { return _activeBoundaryFaces; }
    const DynamicArray<float>& GetActiveBoundaryFaceWeights() const { return _activeBoundaryFaceWeights; }

    const ContactSamplesBsh& GetBsh() const { return _bsh; }
    const DynamicArray<SampleSdfAnchor>& GetSampleAnchors() const { return _sampleAnchors; }
    double GetLastUpdateTime() const { return _lastUpdateTime; }
    SdfLowerBoundAnchorSelection GetAnchorSelection() const { return _anchorSelection; }

private:
    // The bound that the anchor of the sample carried by node gives at point, minus infinity for
    // an internal node or a sample without recorded value.
    float NodeSampleBound(int node, const NdArray<float, 3>& point) const;

    ContactSamplesBsh _bsh;
    SdfLowerBoundAnchorSelection _anchorSelection;
    double _lastUpdateTime = 0.0;
    DynamicArray<SampleSdfAnchor> _sampleAnchors;
    DynamicArray<int32_t> _activeBoundaryFaces;
    DynamicArray<float> _activeBoundaryFaceWeights;
    DynamicArray<int32_t> _traversalStack;
};

} // namespace tarvo::rom::hyper
