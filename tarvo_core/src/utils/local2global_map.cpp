/*
 * Numbers each element's local entries with the global indices node * numFields + field and keeps
 * them in one flat array, where an element is found by its offset and size. An Initialize call
 * fills these arrays on an empty map, from a graph with varying node counts or from a tetrahedral
 * mesh. InitializeStencilIndices can then record where entries belong within their element, and
 * InitializePaddedIndices, called last, lays the elements out again at a fixed stride. The getters
 * read the flat arrays and turn indices back into nodes or a range.
 */
#include "tarvo_core/utils/local2global_map.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

// The counter is shared by the maps of the process, and the atomic increment gives concurrent
// callers different ids. Relaxed order is enough because the id publishes no other data.
uint64_t Local2GlobalMap::NewIndicesId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void Local2GlobalMap::AssertEmpty() const {
    TARVO_ASSERT_MSG(_eleSizes.empty() && _eleOffsets.empty() && _indices.empty(),
                     "Local2GlobalMap has already been initialized.");
}

// Elements may differ in node count, so sizes and offsets are stored one by one. With nodes {2, 5}
// and three fields an element gets the indices 6, 7, 8, 15, 16, 17 and size 6.
void Local2GlobalMap::Initialize(const Graph<int, int, DynamicArray>& elementToNodes, int numFields) {
    _indicesId = NewIndicesId();
    AssertEmpty();
    // Without fields every element would be empty and a negative count would make negative sizes.
    TARVO_ASSERT_MSG(numFields > 0, "At least one mesh field required");
    if (numFields <= 0 || !_indices.empty()) {
        return;
    }
    _numFields = numFields;
    const int rows = elementToNodes.NumRows();
    _eleSizes.Reserve(static_cast<size_t>(rows));
    _eleOffsets.Reserve(static_cast<size_t>(rows));
    _indices.Reserve(elementToNodes.targets.size() * static_cast<size_t>(numFields));

    int largestNode = -1;
    for (int row = 0; row < rows; ++row) {
        const Span<const int> nodes = elementToNodes.Row(row);
        _eleSizes.push_back(static_cast<int>(nodes.size()) * numFields);
        // The offset is the array length before this element's indices are pushed, so it has to be
        // taken ahead of the loop below.
        _eleOffsets.push_back(static_cast<int>(_indices.size()));
        for (const int node : nodes) {
            largestNode = std::max(largestNode, node);
            for (int k = 0; k < numFields; ++k) {
                _indices.push_back(node * numFields + k);
            }
        }
    }
    // The end is exclusive: largest node 5 with three fields gives {0, 18}. Starting largestNode
    // at -1 makes a graph without nodes give {0, 0}.
    _globalRange = {0, (largestNode + 1) * numFields};
}

void Local2GlobalMap::Initialize(const TetrahedralMesh& mesh, int numFields) {
    _indicesId = NewIndicesId();
    TARVO_ASSERT_MSG(numFields > 0, "At least one mesh field required");
    AssertEmpty();
    if (numFields <= 0 || !_indices.empty()) {
        return;
    }
    _numFields = numFields;
    const std::vector<int>& connectivity = mesh.GetElementConnectivity();
    const int nodesPerElement = 4;
    const int numElements = static_cast<int>(connectivity.size()) / nodesPerElement;
    const int elementSize = nodesPerElement * numFields;

    _eleSizes.Resize(static_cast<size_t>(numElements), elementSize);
    _eleOffsets.Resize(static_cast<size_t>(numElements));
    for (int e = 0; e < numElements; ++e) {
        _eleOffsets[e] = e * elementSize;
    }
    // Covers the mesh's whole node count, including nodes that no element uses, whereas the graph
    // version ends at the largest node it meets.
    _globalRange = {0, mesh.GetNumNodes() * numFields};

    const size_t count = static_cast<size_t>(numElements) * static_cast<size_t>(elementSize);
    _indices.Resize(count);
    _stencilIndices.Resize(count);
    size_t position = 0;
    for (int e = 0; e < numElements; ++e) {
        for (int j = 0; j < nodesPerElement; ++j) {
            const int node = connectivity[static_cast<size_t>(e) * nodesPerElement + j];
            for (int k = 0; k < numFields; ++k) {
                _indices[position] = node * numFields + k;
                // The slot is the entry's own place in the element, 0 to 11 with three fields, so
                // padding through the stencil keeps the order of _indices.
                _stencilIndices[position] = j * numFields + k;
                ++position;
            }
        }
    }
}

// Entry i is later paired with _indices[i], so the targets must follow the node order of the graph
// given to Initialize, which also has to run first to set _numFields. The slots are appended: if
// some are stored already, the lengths differ and InitializePaddedIndices builds nothing.
void Local2GlobalMap::InitializeStencilIndices(const Graph<int, int, DynamicArray>& stencil) {
    _stencilIndices.Reserve(_indices.size());
    for (const int b : stencil.targets) {
        for (int k = 0; k < _numFields; ++k) {
            _stencilIndices.push_back(b * _numFields + k);
        }
    }
}

void Local2GlobalMap::InitializePaddedIndices(int stride) {
    _indicesId = NewIndicesId();
    const int numElements = GetNumElements();
    // A stride that cannot hold an element, or a stencil slot past the stride, would write beyond
    // the padded array: nothing is built then.
    int largestElement = 0;
    for (const int size : _eleSizes) {
        largestElement = std::max(largestElement, size);
    }
    const bool useStencil = !_stencilIndices.empty();
    bool stencilFits = true;
    if (useStencil) {
        stencilFits = _stencilIndices.size() == _indices.size();
        for (const int slot : _stencilIndices) {
            stencilFits = stencilFits && slot >= 0 && slot < stride;
        }
    }
    TARVO_ASSERT_MSG(stride >= largestElement, "Padded stride %d is smaller than an element of %d indices", stride,
                     largestElement);
    TARVO_ASSERT_MSG(stencilFits, "Stencil indices must lie below the padded stride %d", stride);
    // Tests the asserted conditions again, so that bad input leaves stride 0 and an empty array
    // even if execution goes on past the asserts.
    if (stride < largestElement || !stencilFits || stride < 0 || _numFields <= 0) {
        _paddedStride = 0;
        _paddedIndices.Clear();
        return;
    }

    _paddedStride = stride;
    _paddedIndices.Resize(static_cast<size_t>(numElements) * static_cast<size_t>(stride));
    for (int e = 0; e < numElements; ++e) {
        int* slots = _paddedIndices.data() + static_cast<size_t>(e) * static_cast<size_t>(stride);
        const int offset = _eleOffsets[e];
        const int size = _eleSizes[e];
        const int* indices = _indices.data() + offset;
        // Padding repeats the element's first node with the field a real entry at that slot would
        // have. An element without indices has no node of its own: its slots name the fields of
        // node 0 instead of reading another element's indices.
        for (int j = 0; j < stride; ++j) {
            // The whole row is filled before the real entries overwrite their slots. With stride
            // 12, three fields and nodes {2, 5}, the row ends as 6, 7, 8, 15, 16, 17, 6, 7, 8, 6,
            // 7, 8 without a stencil.
            slots[j] = size > 0 ? indices[j % _numFields] : j % _numFields;
        }
        if (!useStencil) {
            if (size > 0) {
                std::memcpy(slots, indices, static_cast<size_t>(size) * sizeof(int));
            }
        } else {
            const int* stencil = _stencilIndices.data() + offset;
            for (int k = 0; k < size; ++k) {
                slots[stencil[k]] = indices[k];
            }
        }
    }
}

void Local2GlobalMap::GetElementNodes(int element, Span<int> nodes) const {
    const int size = _eleSizes[element];
    TARVO_ASSERT_MSG(static_cast<int64_t>(nodes.size()) * _numFields <= size,
                     "The element has fewer nodes than the span asks for");
    const size_t count = std::min<size_t>(nodes.size(), _numFields > 0 ? static_cast<size_t>(size / _numFields) : 0);
    const int* indices = _indices.data() + _eleOffsets[element];
    for (size_t i = 0; i < count; ++i) {
        // A node's first index is node * _numFields, so the division is exact: 15 / 3 gives node
        // 5. Span entries past count keep their old values.
        nodes[i] = indices[i * static_cast<size_t>(_numFields)] / _numFields;
    }
}

// Returns a half-open range, {6, 18} for the indices 6, 7, 8, 15, 16, 17. An element without
// indices gives {INT_MAX, INT_MIN + 1}, whose start lies above its end; test for that before
// subtracting, as the difference overflows an int.
NdArray<int, 2> Local2GlobalMap::GetGlobalRange(int element) const {
    const int* indices = _indices.data() + _eleOffsets[element];
    const int size = _eleSizes[element];
    int lowest = INT_MAX;
    int highest = INT_MIN;
    for (int k = 0; k < size; ++k) {
        lowest = std::min(lowest, indices[k]);
        highest = std::max(highest, indices[k]);
    }
    return {lowest, highest + 1};
}

} // namespace tarvo
