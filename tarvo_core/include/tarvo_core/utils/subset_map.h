#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/export.h"

namespace tarvo {

// A sorted subset of the index range 0..N-1 (N the full set size). Indices are expected to be
// distinct and inside the range; sortedness is asserted whenever a map is built.
class TARVO_CORE_API SubsetMap {
public:
    SubsetMap() = default;
    SubsetMap(std::vector<int32_t> indices, int32_t fullSetSize);

    const std::vector<int32_t>& GetSubset() const { return _subset; }
    int32_t GetSize() const { return static_cast<int32_t>(_subset.size()); }
    int32_t GetFullSetSize() const { return _fullSetSize; }

    SubsetMap Union(const SubsetMap& other) const;
    SubsetMap Intersection(const SubsetMap& other) const;
    // Every index of 0..N-1 that is not in the subset.
    SubsetMap Complement() const;
    // The members at positions 0, n, 2n, ... of the subset (positions, not index values); n >= 1.
    SubsetMap EveryNth(int n) const;

    friend bool operator==(const SubsetMap&, const SubsetMap&) = default;

private:
    std::vector<int32_t> _subset;
    int32_t _fullSetSize = 0;
};

// Both maps must share their full set size; the result has it too.
TARVO_CORE_API SubsetMap Union(const SubsetMap& A, const SubsetMap& B);
TARVO_CORE_API SubsetMap Intersection(const SubsetMap& A, const SubsetMap& B);

} // namespace tarvo
