#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo {

template <typename T> class DenseGrid3D;

// A regular grid of nx x ny x nz node values over a box; node (i, j, k) lies at
// bounds.min + (i, j, k) * spacing and its value at (i * ny + j) * nz + k (z fastest).
// Immutable once made; shared read-only between colliders.
template <> class DenseGrid3D<float> {
public:
    // negativeValueBounds (the box holding the object) is clipped to bounds. Empty values give
    // zeros; otherwise there must be exactly one value per node.
    DenseGrid3D(NdArray<int, 3> gridDims, const Aabb& bounds, const Aabb& negativeValueBounds,
                DynamicArray<float> optionalValues)
        : _bounds(bounds) {
        TARVO_ASSERT_MSG((gridDims[0] >= 2) && (gridDims[1] >= 2) && (gridDims[2] >= 2),
                         "Invalid grid dimensions. The smallest grid has 8 samples for the corners of one voxel.");
        for (int k = 0; k < 3; ++k) {
            _negativeValueBounds.min[k] = std::max(negativeValueBounds.min[k], bounds.min[k]);
            _negativeValueBounds.max[k] = std::min(negativeValueBounds.max[k], bounds.max[k]);
            const double spacing = (static_cast<double>(bounds.max[k]) - static_cast<double>(bounds.min[k])) /
                                   static_cast<double>(gridDims[k] - 1);
            _spacing[k] = static_cast<float>(spacing);
            _inverseSpacing[k] = static_cast<float>(1.0 / spacing);
        }
        _negativeValueBounds.min[3] = 1.0f;
        _negativeValueBounds.max[3] = 1.0f;
        _dims = gridDims;
        const size_t dataSize =
            static_cast<size_t>(gridDims[0]) * static_cast<size_t>(gridDims[1]) * static_cast<size_t>(gridDims[2]);
        if (optionalValues.empty()) {
            _values.Resize(dataSize);
        } else {
            TARVO_ASSERT_MSG(optionalValues.size() == dataSize, "Array size mismatch");
            _values = std::move(optionalValues);
        }
    }

    const Aabb& GetBounds() const { return _bounds; }
    const Aabb& GetNegativeValueBounds() const { return _negativeValueBounds; }
    const NdArray<float, 3>& GetSpacing() const { return _spacing; }
    const NdArray<float, 3>& GetInverseSpacing() const { return _inverseSpacing; }
    const NdArray<int, 3>& GetDims() const { return _dims; }
    const DynamicArray<float>& GetValues() const { return _values; }
    DynamicArray<float>& GetValues() { return _values; }
    size_t GetIndex(int i, int j, int k) const {
        return (static_cast<size_t>(i) * static_cast<size_t>(_dims[1]) + static_cast<size_t>(j)) *
                   static_cast<size_t>(_dims[2]) +
               static_cast<size_t>(k);
    }

private:
    Aabb _bounds;
    Aabb _negativeValueBounds;
    NdArray<float, 3> _spacing{};
    NdArray<float, 3> _inverseSpacing{};
    NdArray<int, 3> _dims{};
    DynamicArray<float> _values;
};

} // namespace tarvo
