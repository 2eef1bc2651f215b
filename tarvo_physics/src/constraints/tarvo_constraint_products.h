#pragma once

#include <cstdint>

#include "tarvo_core/linear_algebra/frontal_kernels.h"

// The small dense products of constraint assembly. A constraint's local blocks are at most 12
// wide, so one width (or depth) is a template argument and only the number of rows is known at run
// time: the rows go in panels of 32, then at most one of 16, then one straight-line tail of 1 to 15
// rows, each in four-wide single-precision vectors that load and store exactly the panel's rows
// (a tail of three as a pair and a single value). Every product overwrites its result, touches
// nothing outside its operands' blocks, allocates nothing and keeps no state.
//
// The summation order of each element is fixed (it decides the last bits, and the tests hold the
// kernels to it):
//   - fixed width: the inner terms in groups of four, each group's partial formed as the rounded
//     product of its second term, then its first, third and fourth fused in, and added to a running
//     sum that starts at +0; the one to three leftover terms fused into the sum one at a time;
//   - fixed depth: one chain of fused multiply-adds from +0 in ascending depth.
namespace tarvo::details {

// T (n x M, column-major, column stride T.colStride >= n) = L (n x K, column-major, column stride
// L.colStride >= n) times H (K x M, column-major with column stride M: element (k, i) at
// H.data[k + i * M]; only H.data is read). K is expected to be at most M; K <= 0 stores +0, n <= 0
// leaves T as it is. Widths 3, 6, 9, 11 and 12.
template <int M>
void FixedWidthMatMatKernel(const StridedView<float>& T, const StridedView<const float>& L,
                            const StridedView<const float>& H, int32_t n, int32_t K);
// Rows firstRow .. firstRow + R - 1 of every column of that product (R = 1 .. 16 or 32).
template <int M, int R>
void FixedWidthMatMatRows(const StridedView<float>& T, const StridedView<const float>& L,
                          const StridedView<const float>& H, int32_t K, int32_t firstRow);

// C (a x b, column-major, column stride C.colStride >= a) = T (a x K, column-major, column stride
// T.colStride >= a) times B (K x b, row-major, row stride B.rowStride >= b). a or b of 0 leaves C
// as it is. Depths 1, 3, 6, 9, 11 and 12.
template <int K>
void FixedDepthMatMatKernel(const StridedView<float>& C, const StridedView<const float>& T,
                            const StridedView<const float>& B, int32_t a, int32_t b);
// Rows firstRow .. firstRow + R - 1 of all b columns of that product.
template <int K, int R>
void FixedDepthMatMatRows(const StridedView<float>& C, const StridedView<const float>& T,
                          const StridedView<const float>& B, int32_t b, int32_t firstRow);

} // namespace tarvo::details

namespace tarvo {

// out (N x N, row-major) = J^T B for J and B of R x N, row-major: out(i, j) = sum over r of
// J(r, i) B(r, j), fused from +0 in ascending r. R = 1 (N = 1) or R = 3 (N = 3, 6, 9, 11, 12).
template <int R, int N> void JacobianTransposeProduct(float* out, const float* B, const float* J);

// The width-9 form of the product above: H (9 x 9) = J^T M for a 3 x 9 block J.
void AssignTransposedProduct(float* H, const float* M, const float* J);

// out (N x R, column-major: element (i, j) at i + N j) = J^T K for J of R x N, row-major, and K of
// R x R, column-major: out(i, j) = sum over k of J(k, i) K(k, j), fused from +0 in ascending k. For
// a symmetric K its storage is that of K J (R x N, row-major). R = 1 (N = 1) or R = 3 (N = 3, 6, 9,
// 11, 12).
template <int R, int N> void JacobianTransposeStiffness(float* out, const float* J, const float* K);

} // namespace tarvo
