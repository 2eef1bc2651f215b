#pragma once

// Bucketing of (row, value) pairs into per-row lists, the building block of every packed
// adjacency and edge list of the meshes. Two passes over the producer (count, then fill) and a
// sort of each short row replace per-node sets or ordered maps: the work is linear in the pairs
// plus the row sorts, with two flat allocations.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::mesh_detail {

// The flat connectivity of elements of N node ids each (the inverse of AsElements).
template <size_t N> Span<const int> FlattenElements(Span<const NdArray<int, N>> elements) {
    static_assert(sizeof(NdArray<int, N>) == N * sizeof(int));
    if (elements.empty()) {
        return {};
    }
    return Span<const int>(elements[0].data(), elements.size() * N);
}

struct BucketedPairs {
    std::vector<int> offsets; // numRows + 1 entries
    std::vector<int> values;  // the values of each row, sorted ascending, repeats kept
};

// forEachPair(emit) calls emit(row, value) for every pair; it is called twice and must produce
// the same pairs both times. Rows must lie in [0, numRows).
template <typename ForEachPair> BucketedPairs BucketPairs(size_t numRows, ForEachPair&& forEachPair) {
    BucketedPairs result;
    result.offsets.assign(numRows + 1, 0);
    forEachPair([&](int row, int) { ++result.offsets[static_cast<size_t>(row) + 1]; });
    for (size_t i = 0; i < numRows; ++i) {
        result.offsets[i + 1] += result.offsets[i];
    }
    result.values.resize(static_cast<size_t>(result.offsets[numRows]));
    std::vector<int> cursor(result.offsets.begin(), result.offsets.end() - 1);
    forEachPair([&](int row, int value) { result.values[static_cast<size_t>(cursor[row]++)] = value; });
    for (size_t i = 0; i < numRows; ++i) {
        int* first = result.values.data() + result.offsets[i];
        int* last = result.values.data() + result.offsets[i + 1];
        if (!std::is_sorted(first, last)) {
            std::sort(first, last);
        }
    }
    return result;
}

// Packed adjacency: A[0..n] are absolute positions inside A, the list of row i is
// A[A[i]] .. A[A[i+1] - 1], ascending without repeats, and A[n] is the length of A.
inline std::vector<int> PackUniqueRows(const BucketedPairs& pairs) {
    const size_t numRows = pairs.offsets.size() - 1;
    std::vector<int> packed(numRows + 1 + pairs.values.size());
    size_t write = numRows + 1;
    for (size_t i = 0; i < numRows; ++i) {
        packed[i] = static_cast<int>(write);
        const int begin = pairs.offsets[i];
        const int end = pairs.offsets[i + 1];
        for (int k = begin; k < end; ++k) {
            if (k == begin || pairs.values[k] != pairs.values[k - 1]) {
                packed[write++] = pairs.values[k];
            }
        }
    }
    packed[numRows] = static_cast<int>(write);
    packed.resize(write);
    return packed;
}

} // namespace tarvo::mesh_detail
