#pragma once

#include "tarvo_core/utils/nd_array.h"

namespace ordwin::robotics {

// Vector helpers for joint axes and limits, where a limit may be infinite along an axis that has
// zero components: a product with a zero factor counts as zero, so an unbounded limit measured
// along (or scaled onto) an axis gives infinities only where the axis points, never NaN.
inline float SafeMultiply(float a, float b) {
    return a == 0.0f || b == 0.0f ? 0.0f : a * b;
}

inline float SafeDot(const tarvo::NdArray<float, 3>& a, const tarvo::NdArray<float, 3>& b) {
    return SafeMultiply(a[0], b[0]) + SafeMultiply(a[1], b[1]) + SafeMultiply(a[2], b[2]);
}

inline tarvo::NdArray<float, 3> SafeScale(const tarvo::NdArray<float, 3>& v, float s) {
    return {SafeMultiply(v[0], s), SafeMultiply(v[1], s), SafeMultiply(v[2], s)};
}

} // namespace ordwin::robotics
