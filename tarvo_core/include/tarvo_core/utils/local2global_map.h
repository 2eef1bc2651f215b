#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

class TetrahedralMesh;

// For every element of a discretised body, the global degrees of freedom it touches, in the order
// its local vectors and matrices use them. The indices of one element are grouped by node,
// _numFields consecutive entries per node: field k of node n has global index n x _numFields + k.
//
// Two derived layouts can be added: stencil indices (where each local entry sits in a wider
// per-element stencil, parallel to _indices) and padded indices (every element widened to one
// fixed stride, so that assembly kernels can run over elements in fixed-width batches; padding
// slots repeat a real degree of freedom of the element with the matching field, so zero
// contributions there are harmless).
//
// Element arguments of the queries are not bounds-tested.
class TARVO_CORE_API Local2GlobalMap {
public:
    // One element per row of the element-to-node graph (rows may differ in length).
    void Initialize(const Graph<int, int, DynamicArray>& elementToNodes, int numFields);
    // One element per tetrahedron; every element's stencil reads 0 .. 4 x numFields - 1.
    void Initialize(const TetrahedralMesh& mesh, int numFields);

    // Appends, per stencil-graph row, b x numFields + k for every entry b and field k; built once,
    // after Initialize from a graph, so that it runs parallel to the global indices.
    void InitializeStencilIndices(const Graph<int, int, DynamicArray>& stencil);
    // Widens every element to stride slots. The stride must hold every element and exceed every
    // stencil index; otherwise nothing is built (asserted).
    void InitializePaddedIndices(int stride);

    int GetNumElements() const { return static_cast<int>(_eleSizes.size()); }
    int GetNumIndices() const { return static_cast<int>(_indices.size()); }
    int GetNumFields() const { return _numFields; }

    Span<const int> GetElementSizes() const { return Span<const int>(_eleSizes.data(), _eleSizes.size()); }
    Span<const int> GetElementOffsets() const { return Span<const int>(_eleOffsets.data(), _eleOffsets.size()); }
    Span<const int> GetGlobalIndices() const { return Span<const int>(_indices.data(), _indices.size()); }
    Span<const int> GetStencilIndices() const {
        return Span<const int>(_stencilIndices.data(), _stencilIndices.size());
    }

    int GetElementSize(int element) const { return _eleSizes[element]; }
    int GetElementOffset(int element) const { return _eleOffsets[element]; }
    Span<const int> GetGlobalIndices(int element) const {
        return Span<const int>(_indices.data() + _eleOffsets[element], static_cast<size_t>(_eleSizes[element]));
    }
    int GetGlobalIndex(int element, int local) const { return _indices[_eleOffsets[element] + local]; }
    Span<const int> GetStencilIndices(int element) const {
        return Span<const int>(_stencilIndices.data() + _eleOffsets[element], static_cast<size_t>(_eleSizes[element]));
    }

    // The element's node numbers in order, from the first field of each node. The span must not
    // be longer than the element's number of nodes (asserted).
    void GetElementNodes(int element, Span<int> nodes) const;

    // The half-open range of global indices the map covers.
    NdArray<int, 2> GetGlobalRange() const { return _globalRange; }
    // The element's own index range (minimum, maximum + 1); (2147483647, -2147483647) when empty.
    NdArray<int, 2> GetGlobalRange(int element) const;

    Span<const int> GetPaddedGlobalIndices() const {
        return Span<const int>(_paddedIndices.data(), _paddedIndices.size());
    }
    bool HasPaddedIndices() const { return !_paddedIndices.empty(); }
    int GetPaddedStride() const { return _paddedStride; }

    // Names the map's indices as they stand: a map takes a number no map of the process had when
    // it is made and whenever its indices are built, and a copy keeps it. What is planned for one
    // map's indices holds for another only when the numbers agree.
    uint64_t GetIndicesId() const { return _indicesId; }

private:
    void AssertEmpty() const;

    NdArray<int, 2> _globalRange{0, 0};
    DynamicArray<int> _eleSizes;
    DynamicArray<int> _eleOffsets;
    DynamicArray<int> _indices;
    DynamicArray<int> _stencilIndices;
    DynamicArray<int> _paddedIndices;
    int _paddedStride = 0;
    int _numFields = 0;
    uint64_t _indicesId = NewIndicesId();

    static uint64_t NewIndicesId();
};

} // namespace tarvo
