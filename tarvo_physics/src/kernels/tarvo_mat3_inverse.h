#pragma once

#include "tarvo_core/utils/nd_array.h"

namespace tarvo {

// The inverse of a 3x3 matrix from its cofactors. A singular matrix gives non-finite entries:
// callers pass matrices that are regular by construction (rotation-vector Jacobians away from
// |phi| = 2 pi).
inline NdArray<float, 3, 3> CofactorInverse(const NdArray<float, 3, 3>& m) {
    NdArray<float, 3, 3> c;
    c(0, 0) = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    c(0, 1) = m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2);
    c(0, 2) = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
    c(1, 0) = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    c(1, 1) = m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0);
    c(1, 2) = m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2);
    c(2, 0) = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    c(2, 1) = m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1);
    c(2, 2) = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    const float det = m(0, 0) * c(0, 0) + m(0, 1) * c(1, 0) + m(0, 2) * c(2, 0);
    for (size_t i = 0; i < 9; ++i) {
        c[i] /= det;
    }
    return c;
}

} // namespace tarvo
