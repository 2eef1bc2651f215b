#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Computes per-node quantities of embedded nodes (typically a visual mesh) from the nodes of a
// host mesh (typically the simulation mesh).
class TARVO_CORE_API MeshEmbedding {
public:
    virtual ~MeshEmbedding();
    virtual void Update(Span<const float> in, Span<float> out) const = 0;
    virtual void Update(Span<const NdArray<float, 3>> in, Span<NdArray<float, 3>> out) const = 0;
};

// Every embedded node is a fixed weighted sum of k host nodes: embedded node i uses
// indices[i k .. i k + k - 1] with the weights at the same positions. Sums are accumulated with
// fused multiply-adds in slot order, starting from 0. Immutable after construction; Update may
// run on several threads at once, each with its own output.
class TARVO_CORE_API LinearMeshEmbedding final : public MeshEmbedding {
public:
    // Copies both arrays; negative indices become 0 with one warning. Arrays of different
    // lengths are bad data (logged as an error): only the embedded nodes both cover are kept.
    LinearMeshEmbedding(unsigned long nodesPerEmbeddedNode, Span<const int> indices, Span<const float> weights);
    ~LinearMeshEmbedding() override;

    // out[i] for every i of out, which holds at most the embedded node count; the input must
    // cover every stored index. Either mismatch is logged as an error and zeroes out.
    void Update(Span<const float> in, Span<float> out) const override;
    void Update(Span<const NdArray<float, 3>> in, Span<NdArray<float, 3>> out) const override;

    uint64_t GetNodesPerEmbeddedNode() const { return _nodesPerEmbeddedNode; }
    uint64_t GetNumEmbeddedNodes() const { return _numEmbeddedNodes; }
    const std::vector<int>& GetIndices() const { return _indices; }
    const std::vector<float>& GetWeights() const { return _weights; }

private:
    // True when the spans fit the stored data; otherwise logs the mismatch.
    bool CheckSizes(size_t inSize, size_t outSize) const;

    uint64_t _nodesPerEmbeddedNode = 0;
    uint64_t _numEmbeddedNodes = 0;
    std::vector<int> _indices;
    std::vector<float> _weights;
    // Largest stored index over the kept embedded nodes, -1 without any.
    int _maxIndex = -1;
};

} // namespace tarvo
