#pragma once

#include <algorithm>
#include <cmath>

#include "tarvo_core/utils/nd_array.h"

// Scalar tests shared by the model transforms and the model checks, so that a transform refuses
// exactly what validation later refuses.

namespace tarvo::model_detail {

// The smallest normal float, added to divisors so that normalising a zero vector stays finite.
inline constexpr float kSmallestNormal = 1.17549435e-38f;

// |a| and |b| agree within max(1e-6, 1e-6 x max(|a|, |b|)).
inline bool SameMagnitude(float a, float b) {
    const float absA = std::fabs(a);
    const float absB = std::fabs(b);
    return std::fabs(absA - absB) <= std::max(1e-6f, 1e-6f * std::max(absA, absB));
}

// A non-zero scale whose three components have the same magnitude (signs may differ).
inline bool IsUniformByAbsoluteValue(const NdArray<float, 3>& s) {
    return s[0] != 0.0f && SameMagnitude(s[0], s[1]) && SameMagnitude(s[0], s[2]);
}

} // namespace tarvo::model_detail
