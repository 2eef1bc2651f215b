#include "tarvo_core/geometry/geometry_utils.h"

#include <algorithm>

namespace tarvo {

Aabb CalcAabb(Span<const NdArray<float, 3>> points) {
    Aabb box;
    if (points.empty()) {
        return box;
    }
    NdArray<float, 3> lo = points[0];
    NdArray<float, 3> hi = points[0];
    for (const NdArray<float, 3>& p : points) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    box.min = {lo[0], lo[1], lo[2], 1.0f};
    box.max = {hi[0], hi[1], hi[2], 1.0f};
    return box;
}

} // namespace tarvo
