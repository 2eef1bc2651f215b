#pragma once

#include <cstddef>

#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"

namespace tarvo {

// Lane types of the batched element kernels: one element per lane, a 3 x 3 matrix as nine lane
// vectors in row-major order (entry (r, c) at 3r + c; lane k of the nine is element k's matrix).
//
// The one-element batch computes on four lanes, of which only lane 0 carries an element: callers
// fill lanes 1 to 3 with zeros or copies of lane 0, never read their results, and no per-batch
// decision looks at them (kNumElementLanes).
template <size_t N> struct BatchTypes;

template <> struct BatchTypes<8> {
    using Real = Simd<float, 8, SimdConcept>;
    using Double = Simd<double, 8, SimdConcept>;
    using Real3x3 = NdArray<Real, 3, 3>;
    static constexpr size_t kNumElementLanes = 8;
};

template <> struct BatchTypes<4> {
    using Real = Simd<float, 4, SimdConcept>;
    using Double = Simd<double, 4, SimdConcept>;
    using Real3x3 = NdArray<Real, 3, 3>;
    static constexpr size_t kNumElementLanes = 4;
};

template <> struct BatchTypes<1> {
    using Real = Simd<float, 4, SimdConcept>;
    using Double = Simd<double, 4, SimdConcept>;
    using Real3x3 = NdArray<Real, 3, 3>;
    static constexpr size_t kNumElementLanes = 1;
};

} // namespace tarvo
