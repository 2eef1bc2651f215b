#pragma once

namespace tarvo {

// Four float lanes as a compiler vector (GCC and clang), for kernels that work on whole rows of a
// 3x3 matrix or on three axes at once; the fourth lane carries nothing. Lane-wise arithmetic is
// the scalar arithmetic: the build contracts nothing into fused multiply-adds, so a kernel that
// sums in the scalar formula's order gets the scalar results.
using Float4Lanes = float __attribute__((vector_size(16)));

} // namespace tarvo
