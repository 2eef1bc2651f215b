/*
 * Computes values at embedded nodes as weighted sums of values at host nodes, with a fixed number
 * of index and weight pairs per embedded node. The constructor copies the pairs, repairs unusable
 * input and records the largest host index in use. Both Update overloads rely on that: one size
 * check up front stands in for bounds checks inside the loops, and a failed check gives zeros.
 */
#include "tarvo_core/utils/mesh_embedding.h"
#include "tarvo_core/tasks/parallel_for.h"

#include <algorithm>
#include <cmath>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {

MeshEmbedding::~MeshEmbedding() = default;

// Pairs i * k to i * k + k - 1 belong to embedded node i, and a trailing incomplete group is
// ignored. If the lengths differ, the shorter one decides: 10 indices and 8 weights with k = 4
// give 2 nodes.
LinearMeshEmbedding::LinearMeshEmbedding(unsigned long nodesPerEmbeddedNode, Span<const int> indices,
                                         Span<const float> weights)
    : _nodesPerEmbeddedNode(nodesPerEmbeddedNode), _indices(indices.begin(), indices.end()),
      _weights(weights.begin(), weights.end()) {
    const uint64_t k = _nodesPerEmbeddedNode;
    _numEmbeddedNodes = k == 0 ? 0 : _indices.size() / k;
    if (_indices.size() != _weights.size()) {
        ScopedError error;
        TARVO_LOG_ERROR("%zu indices and %zu weights", _indices.size(), _weights.size());
        TARVO_SET_ERROR(error.error, "LinearMeshEmbedding indices and weights differ in length.");
        _numEmbeddedNodes = k == 0 ? 0 : std::min(_indices.size(), _weights.size()) / k;
    }
    bool clamped = false;
    for (int& index : _indices) {
        if (index < 0) {
            // The weight is kept, so a clamped entry adds host node 0's value to the sum.
            index = 0;
            clamped = true;
        }
    }
    if (clamped) {
        TARVO_LOG_WARNING("LinearMeshEmbedding detected negative indices. Clamping to zero.");
    }
    // Only full groups count here, because Update never reads the entries behind them.
    for (uint64_t i = 0; i < _numEmbeddedNodes * k; ++i) {
        _maxIndex = std::max(_maxIndex, _indices[i]);
    }
}

LinearMeshEmbedding::~LinearMeshEmbedding() = default;

// An output shorter than the embedded node count is accepted and receives the first nodes only.
// The input must still reach _maxIndex, taken over all embedded nodes: with _maxIndex 7 it needs
// at least 8 entries.
bool LinearMeshEmbedding::CheckSizes(size_t inSize, size_t outSize) const {
    ScopedError error;
    if (outSize > _numEmbeddedNodes) {
        TARVO_LOG_ERROR("Output of %zu nodes for %llu embedded nodes", outSize,
                        static_cast<unsigned long long>(_numEmbeddedNodes));
        TARVO_SET_ERROR(error.error, "LinearMeshEmbedding output is longer than its embedded node count.");
        return false;
    }
    if (_nodesPerEmbeddedNode != 0 && _maxIndex >= 0 && static_cast<size_t>(_maxIndex) >= inSize) {
        TARVO_LOG_ERROR("Host node %d read from an input of %zu nodes", _maxIndex, inSize);
        TARVO_SET_ERROR(error.error, "LinearMeshEmbedding input does not cover its host-node indices.");
        return false;
    }
    return true;
}

// Weights are used as given, without normalising: weights 0.25 and 0.75 on host values 2 and 4
// give 3.5. The spans must not overlap, since an output written early could be read as input for a
// later node.
void LinearMeshEmbedding::Update(Span<const float> in, Span<float> out) const {
    if (out.empty()) {
        return;
    }
    const uint64_t k = _nodesPerEmbeddedNode;
    if (k == 0 || !CheckSizes(in.size(), out.size())) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const int* index = _indices.data() + i * k;
        const float* weight = _weights.data() + i * k;
        float s = 0.0f;
        for (uint64_t j = 0; j < k; ++j) {
            s = std::fma(weight[j], in[index[j]], s);
        }
        out[i] = s;
    }
}

void LinearMeshEmbedding::Update(Span<const NdArray<float, 3>> in, Span<NdArray<float, 3>> out) const {
    if (out.empty()) {
        return;
    }
    const uint64_t k = _nodesPerEmbeddedNode;
    // Checked once before the work is split, so the chunks can index without tests of their own.
    if (k == 0 || !CheckSizes(in.size(), out.size())) {
        std::fill(out.begin(), out.end(), NdArray<float, 3>{});
        return;
    }
    // Each output node is written by exactly one chunk.
    const auto updateRange = [&](int begin, int end) {
        for (size_t i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            const int* index = _indices.data() + i * k;
            const float* weight = _weights.data() + i * k;
            float x = 0.0f, y = 0.0f, z = 0.0f;
            for (uint64_t j = 0; j < k; ++j) {
                const NdArray<float, 3>& p = in[index[j]];
                x = std::fma(weight[j], p[0], x);
                y = std::fma(weight[j], p[1], y);
                z = std::fma(weight[j], p[2], z);
            }
            out[i] = {x, y, z};
        }
    };
    // The range is counted in int, so the output size has to fit one. Chunks share the index and
    // weight arrays read-only and need no lock.
    ParallelForRange("Update", 0, static_cast<int>(out.size()), 128, INT_MAX, updateRange);
}

} // namespace tarvo
