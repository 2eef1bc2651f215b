/*
 * Represents a subset of the indices 0 to fullSetSize - 1 as a sorted vector together with the
 * size of the full set. The operations are linear walks over sorted input, and their output is
 * sorted too, which is what the constructor asserts. Each one builds a new SubsetMap and leaves
 * its operands alone; the member forms of Union and Intersection forward to the free functions.
 */
#include "tarvo_core/utils/subset_map.h"

#include <algorithm>
#include <iterator>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

SubsetMap::SubsetMap(std::vector<int32_t> indices, int32_t fullSetSize)
    : _subset(std::move(indices)), _fullSetSize(fullSetSize) {
    // The parameter has been moved from by now, so the check must read the member. It accepts
    // repeated indices and does not look at their range.
    const std::vector<int32_t>& subset = _subset;
    TARVO_ASSERT(std::is_sorted(subset.begin(), subset.end()));
}

SubsetMap SubsetMap::Union(const SubsetMap& other) const {
    // The qualification is needed: inside the class an unqualified Union finds the member, which
    // takes a single argument.
    return tarvo::Union(*this, other);
}

SubsetMap SubsetMap::Intersection(const SubsetMap& other) const {
    return tarvo::Intersection(*this, other);
}

SubsetMap SubsetMap::Complement() const {
    std::vector<int32_t> complement;
    // Exact for distinct in-range indices; never negative for anything else.
    complement.reserve(static_cast<size_t>(std::max<int64_t>(int64_t(_fullSetSize) - int64_t(_subset.size()), 0)));
    // Walks the full set and the subset side by side. For {1, 3} of 5 the result is 0, 2, 4.
    size_t next = 0;
    for (int32_t index = 0; index < _fullSetSize; ++index) {
        // Passes over negative indices and repeats, which would otherwise hold next back and let
        // later members into the complement.
        while (next < _subset.size() && _subset[next] < index) {
            ++next;
        }
        if (next < _subset.size() && _subset[next] == index) {
            continue;
        }
        complement.push_back(index);
    }
    return SubsetMap(std::move(complement), _fullSetSize);
}

SubsetMap SubsetMap::EveryNth(int n) const {
    // n = 0 would never advance and n < 0 would step outside the subset.
    TARVO_ASSERT_MSG(n >= 1, "EveryNth needs a step of at least 1, not %d", n);
    // Still needed after the assertion for the case where its handler returns; the result is then
    // an empty subset of the same full set.
    if (n < 1) {
        return SubsetMap({}, _fullSetSize);
    }
    std::vector<int32_t> result;
    // Large enough for the rounded-up quotient: 5 entries with n = 2 keep positions 0, 2 and 4,
    // and 5 / 2 + 1 = 3.
    result.reserve(_subset.size() / static_cast<size_t>(n) + 1);
    for (size_t position = 0; position < _subset.size(); position += static_cast<size_t>(n)) {
        result.push_back(_subset[position]);
    }
    return SubsetMap(std::move(result), _fullSetSize);
}

SubsetMap Union(const SubsetMap& A, const SubsetMap& B) {
    TARVO_ASSERT(A.GetFullSetSize() == B.GetFullSetSize());
    std::vector<int32_t> result;
    // The upper bound, reached when the two subsets share nothing.
    result.reserve(A.GetSubset().size() + B.GetSubset().size());
    std::set_union(A.GetSubset().begin(), A.GetSubset().end(), B.GetSubset().begin(), B.GetSubset().end(),
                   std::back_inserter(result));
    return SubsetMap(std::move(result), A.GetFullSetSize());
}

SubsetMap Intersection(const SubsetMap& A, const SubsetMap& B) {
    TARVO_ASSERT(A.GetFullSetSize() == B.GetFullSetSize());
    std::vector<int32_t> result;
    // Twice the expected size of the intersection of random subsets.
    const int64_t expected =
        2 * int64_t(A.GetSubset().size()) * int64_t(B.GetSubset().size()) / std::max<int64_t>(A.GetFullSetSize(), 1);
    // Merely a hint, as back_inserter grows the vector when needed. Subsets of 100 and 50 out of
    // 1000 reserve 2 * 100 * 50 / 1000 = 10. The 64-bit product avoids int32_t overflow, and the
    // lower bound of 1 avoids dividing by an empty full set.
    result.reserve(static_cast<size_t>(expected));
    std::set_intersection(A.GetSubset().begin(), A.GetSubset().end(), B.GetSubset().begin(), B.GetSubset().end(),
                          std::back_inserter(result));
    return SubsetMap(std::move(result), A.GetFullSetSize());
}

} // namespace tarvo
