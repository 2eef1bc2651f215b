#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo {

// Uniform-grid hash of point ids: a point is binned by the cubic cell that contains it, and each
// bin is a singly linked chain of point ids threaded through _nextPoint (newest first).
//
// Every array is sized at construction: adding points never allocates, and Reset costs in
// proportion to the bins used since the last reset, not to the table size, so a large sparse
// table can be refilled every step. Written by one thread at a time; concurrent reads are safe
// once a batch of additions is complete.
class TARVO_CORE_API SpatialHashTable {
public:
    // The bin count is the smallest power of two >= requestedBins (1 for a request below 1).
    // cellSize must be positive; point ids run from 0 to maxNumPoints - 1.
    SpatialHashTable(float cellSize, int maxNumPoints, int requestedBins);

    // Extends the bounds by the position and puts the id at the head of its bin.
    void AddPoint(int pointId, const NdArray<float, 3>& position) {
        for (int k = 0; k < 3; ++k) {
            _boundsMin[k] = std::fmin(_boundsMin[k], position[k]);
            _boundsMax[k] = std::fmax(_boundsMax[k], position[k]);
        }
        AddPointToBin(pointId, ComputeBin(position));
        ++_numPoints;
    }

    // Puts the id at the head of a bin the caller has computed; bounds and count stay.
    void AddPointToBin(int pointId, int bin) {
        const int previous = _binHeads[bin];
        _nextPoint[pointId] = previous;
        _binHeads[bin] = pointId;
        if (previous == -1) {
            _occupiedBins.push_back(bin);
        }
    }

    // Empties every occupied bin; _nextPoint is left as it is (rewritten when an id returns).
    void Reset();

    // The cell of a position along each axis: floor(p / cellSize), saturated to 32 bits.
    NdArray<int, 3> ComputeCell(const NdArray<float, 3>& position) const {
        return {ToCell(position[0] / _cellSize), ToCell(position[1] / _cellSize), ToCell(position[2] / _cellSize)};
    }
    int ComputeBinOfCell(const NdArray<int, 3>& cell) const {
        const uint32_t h = (static_cast<uint32_t>(cell[0]) * 73856093u) ^ (static_cast<uint32_t>(cell[1]) * 19349663u) ^
                           (static_cast<uint32_t>(cell[2]) * 83492791u);
        return static_cast<int>(h & static_cast<uint32_t>(_tableMask));
    }
    int ComputeBin(const NdArray<float, 3>& position) const { return ComputeBinOfCell(ComputeCell(position)); }

    // Walking a bin: start at GetBinHead(bin) and follow GetNextPoint until -1.
    int GetBinHead(int bin) const { return _binHeads[bin]; }
    int GetNextPoint(int pointId) const { return _nextPoint[pointId]; }

    float GetCellSize() const { return _cellSize; }
    int GetMaxNumPoints() const { return _maxNumPoints; }
    int GetNumPoints() const { return _numPoints; }
    int GetTableSize() const { return _tableSize; }
    int GetTableMask() const { return _tableMask; }
    const NdArray<float, 3>& GetBoundsMin() const { return _boundsMin; }
    const NdArray<float, 3>& GetBoundsMax() const { return _boundsMax; }
    const DynamicArray<int>& GetBinHeads() const { return _binHeads; }
    const DynamicArray<int>& GetNextPoints() const { return _nextPoint; }
    const DynamicArray<int>& GetOccupiedBins() const { return _occupiedBins; }

private:
    static int ToCell(float quotient) {
        const float cell = std::floor(quotient);
        // Saturate instead of converting out of range (undefined); NaN lands in cell 0.
        if (!(cell > -2147483648.0f)) {
            return cell < 0.0f ? std::numeric_limits<int>::min() : 0;
        }
        if (cell >= 2147483648.0f) {
            return std::numeric_limits<int>::max();
        }
        return static_cast<int>(cell);
    }

    float _cellSize;
    int _maxNumPoints;
    int _numPoints = 0;
    int _tableSize = 1;
    int _tableMask = 0;
    NdArray<float, 3> _boundsMin;
    NdArray<float, 3> _boundsMax;
    DynamicArray<int> _binHeads;
    DynamicArray<int> _nextPoint;
    DynamicArray<int> _occupiedBins;
};

} // namespace tarvo
