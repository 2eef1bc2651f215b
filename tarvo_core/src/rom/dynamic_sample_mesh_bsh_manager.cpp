/*
 * Remembers, for each sample of a mesh, its last measured signed distance and where it was taken,
 * and uses this to pick the samples that may lie within a given distance. Update passes new
 * positions to the tree, loosens old measurements and stores new ones. ComputeActiveBoundaryFaces
 * then walks the tree from the root and skips subtrees whose lower bound is too large, so its
 * result is only as current as the last Update. The chosen samples and their weights end up in two
 * member arrays of equal length.
 */
#include "tarvo_core/rom/dynamic_sample_mesh_bsh_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::rom::hyper {
namespace {

// Stands for "nothing known": it never raises a maximum, and it passes a "bound <= distance" test,
// so missing data cannot exclude a sample.
constexpr float kNoBound = -std::numeric_limits<float>::infinity();

// The larger of the two; a candidate that is not greater (or NaN) leaves the current value.
inline void Raise(float& current, float candidate) {
    if (candidate > current) {
        current = candidate;
    }
}

// The traversal's pseudo-random numbers: a 32-bit xorshift with shifts 13, 17 and 5.
inline uint32_t NextXorshift(uint32_t& state) {
    // A zero state would stay zero through all three shifts, so the seed must not be zero.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

DynamicSampleMeshBshManager::DynamicSampleMeshBshManager(ContactSamplesBsh&& bsh,
                                                         const SdfLowerBoundAnchorSelection& selection)
    : _bsh(std::move(bsh)), _anchorSelection(selection) {
    TARVO_ASSERT_MSG(_bsh.size() > 0, "BSH must not be empty.");
    // Until Update stores a measurement, an anchor's bound is minus infinity and cannot rule its
    // sample out.
    _sampleAnchors.Resize(_bsh.GetSampleToNode().size(), SampleSdfAnchor{0.0, {}, kNoBound, 0.0f});
}

void DynamicSampleMeshBshManager::Update(Span<const NdArray<float, 3>> positions, Span<const int> sampleIndices,
                                         Span<const float> sdfValues, double time, float driftRate,
                                         float maxSdfValue) {
    const double previousTime = _lastUpdateTime;
    _lastUpdateTime = time;
    if (_bsh.size() > 0) {
        _bsh.Update(positions, 0);
    }
    const float driftIncrement = static_cast<float>((time - previousTime) * static_cast<double>(driftRate));
    // All anchors age before the sampled ones are replaced with zero drift; the other order would
    // charge new measurements for time before they were taken. With 0.5 elapsed and a rate of 2,
    // an older anchor gains 1. Time must not run backwards, since a negative increment would raise
    // the bounds.
    for (SampleSdfAnchor& anchor : _sampleAnchors) {
        anchor.drift += driftIncrement;
    }
    for (const int s : sampleIndices) {
        if (s < 0 || static_cast<size_t>(s) >= _sampleAnchors.size() || static_cast<size_t>(s) >= sdfValues.size() ||
            static_cast<size_t>(s) >= positions.size()) {
            TARVO_ASSERT_MSG(false, "Sample %d has no anchor, distance or position.", s);
            continue;
        }
        const float value = sdfValues[static_cast<size_t>(s)];
        // A NaN or infinite distance keeps the older anchor, whose grown drift already accounts
        // for its age.
        if (!std::isfinite(value)) {
            continue;
        }
        _sampleAnchors[static_cast<size_t>(s)] =
            SampleSdfAnchor{time, positions[static_cast<size_t>(s)], std::min(maxSdfValue, value), 0.0f};
    }
}

// A signed distance changes by no more than the distance travelled, so the anchor's value less the
// travel and the drift bounds it from below. A value of 5 measured 3 away with drift 1 gives 5 - 3
// - 1 = 1.
float DynamicSampleMeshBshManager::NodeSampleBound(int node, const NdArray<float, 3>& point) const {
    const int32_t sample = _bsh.GetNodesData()[static_cast<size_t>(node)].sampleId;
    if (sample < 0 || static_cast<size_t>(sample) >= _sampleAnchors.size()) {
        return kNoBound;
    }
    const SampleSdfAnchor& anchor = _sampleAnchors[static_cast<size_t>(sample)];
    const float dx = point[0] - anchor.position[0];
    const float dy = point[1] - anchor.position[1];
    const float dz = point[2] - anchor.position[2];
    return anchor.sdfValue - std::sqrt(dx * dx + dy * dy + dz * dz) - anchor.drift;
}

// Each anchor gives a lower bound of its own, so the largest of them is still a lower bound and
// the tightest one available.
float DynamicSampleMeshBshManager::EvaluateSdfLowerBound(int node, const NdArray<float, 3>& point) const {
    float bound = NodeSampleBound(node, point);
    const DynamicArray<int32_t>& parents = _bsh.GetParents();
    const auto raiseByAncestors = [&](int from) {
        for (int k = from; k >= 0; k = parents[static_cast<size_t>(k)]) {
            Raise(bound, NodeSampleBound(k, point));
        }
    };
    switch (_anchorSelection) {
    case SdfLowerBoundAnchorSelection::OwnSample:
        return bound;
    case SdfLowerBoundAnchorSelection::Ancestors:
        raiseByAncestors(parents[static_cast<size_t>(node)]);
        return bound;
    case SdfLowerBoundAnchorSelection::SiblingsAndAncestors: {
        const int parent = parents[static_cast<size_t>(node)];
        if (parent < 0) {
            return bound;
        }
        // The parent's list holds the node itself too; counting it twice does not change a
        // maximum.
        for (const int32_t sibling : _bsh.GetChildren()[static_cast<size_t>(parent)]) {
            Raise(bound, NodeSampleBound(sibling, point));
        }
        raiseByAncestors(parent);
        return bound;
    }
    }
    TARVO_ASSERT_MSG(false, "Unexpected SdfLowerBoundAnchorSelection.");
    return bound;
}

void DynamicSampleMeshBshManager::ComputeActiveBoundaryFaces(int maxActiveSamples, float distance) {
    TARVO_ASSERT_MSG(maxActiveSamples >= 0, "Max number of samples must be positive.");
    const int sampleCount = static_cast<int>(_sampleAnchors.size());
    const int budget = std::max(0, std::min(maxActiveSamples, sampleCount));
    // Both lists are cleared before the early return, so an empty tree leaves no results from an
    // earlier call.
    _activeBoundaryFaces.Clear();
    _activeBoundaryFaces.Reserve(_sampleAnchors.size());
    _activeBoundaryFaceWeights.Clear();
    if (_bsh.size() == 0) {
        return;
    }
    // Every node enters the stack at most once, so the node count bounds its depth.
    _traversalStack.Resize(static_cast<size_t>(_bsh.size()));
    size_t top = 0;
    _traversalStack[top++] = 0;
    const DynamicArray<ContactSamplesBsh::NodeData>& nodes = _bsh.GetNodesData();
    const DynamicArray<DynamicArray<int32_t>>& children = _bsh.GetChildren();
    while (top > 0) {
        const int k = _traversalStack[--top];
        const ContactSamplesBsh::NodeData& node = nodes[static_cast<size_t>(k)];
        const float bound = EvaluateSdfLowerBound(k, node.center);
        if (node.sampleId >= 0 && bound <= distance) {
            _activeBoundaryFaces.push_back(node.sampleId);
        }
        // The bound holds at the node's centre, so the radius is subtracted to cover the whole
        // node. With bound 5, radius 3 and distance 1, 5 - 3 = 2 exceeds 1 and the subtree is
        // skipped.
        if (bound - node.radius <= distance) {
            for (const int32_t child : children[static_cast<size_t>(k)]) {
                _traversalStack[top++] = child;
            }
        }
    }
    const int found = static_cast<int>(_activeBoundaryFaces.size());
    if (budget < found) {
        // A partial Fisher-Yates shuffle from the same seed on every call: equal lists give equal
        // subsets.
        uint32_t state = 0x9E3779B1u;
        for (int i = 0; i < budget; ++i) {
            const uint32_t r = NextXorshift(state);
            // Draws from the entries not yet fixed, i to found - 1; budget < found keeps the
            // divisor above zero.
            const int j = i + static_cast<int>(r % static_cast<uint32_t>(found - i));
            std::swap(_activeBoundaryFaces[static_cast<size_t>(i)], _activeBoundaryFaces[static_cast<size_t>(j)]);
        }
        _activeBoundaryFaces.Resize(static_cast<size_t>(budget));
    }
    // The kept samples stand in for all those found: 10 found with a budget of 4 gives 2.5 each,
    // again 10 in total. If everything fits, the weight is 1. The inner maximum avoids dividing by
    // a zero budget.
    const float weight = static_cast<float>(std::max(budget, found)) / static_cast<float>(std::max(budget, 1));
    _activeBoundaryFaceWeights.Resize(_activeBoundaryFaces.size(), weight);
}

} // namespace tarvo::rom::hyper
