/*
 * Sets up and clears a hash table whose bins hold list heads, with -1 meaning empty.
 */
#include "tarvo_core/geometry/spatial_hash_table.h"

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Rounds up, so 100 gives 128 and the mask 127. Requests of 1 or less give 1, and growth stops at
// 2^30, before int would overflow.
int NextPowerOfTwo(int requested) {
    int size = 1;
    while (size < requested && size <= (1 << 29)) {
        size <<= 1;
    }
    return size;
}

} // namespace

SpatialHashTable::SpatialHashTable(float cellSize, int maxNumPoints, int requestedBins)
    : _cellSize(cellSize), _maxNumPoints(maxNumPoints), _tableSize(NextPowerOfTwo(requestedBins)),
      _tableMask(_tableSize - 1), _boundsMin{kInfinity, kInfinity, kInfinity}, _boundsMax{-kInfinity, -kInfinity,
                                                                                          -kInfinity} {
    TARVO_ASSERT_MSG(maxNumPoints >= 0, "Negative point count %d", maxNumPoints);
    _binHeads.Resize(static_cast<size_t>(_tableSize), -1);
    _nextPoint.Resize(static_cast<size_t>(maxNumPoints > 0 ? maxNumPoints : 0), -1);
    _occupiedBins.Reserve(static_cast<size_t>(_tableSize));
}

// Clears only the bins listed as occupied, so the cost follows use, not table size. The bounds
// return to an inverted box that the first finite point replaces.
void SpatialHashTable::Reset() {
    for (int bin : _occupiedBins) {
        _binHeads[bin] = -1;
    }
    _occupiedBins.Clear();
    _numPoints = 0;
    _boundsMin = {kInfinity, kInfinity, kInfinity};
    _boundsMax = {-kInfinity, -kInfinity, -kInfinity};
}

} // namespace tarvo
