#pragma once

// The layout fronts of the dense products that turn contact blocks into operator blocks. All of
// them overwrite C and go through Gemm, so they share its choice by size: a narrow result (at most
// 3 columns) with a depth of 16 or more runs as dot products, other products with fewer than 16
// rows, 6 columns or a depth of 16 run the small kernels, the blocked kernel runs below 100000
// multiply-adds and single-threaded OpenBLAS from there up.

#include <cstdint>

#include "tarvo_core/linear_algebra/gemm.h"

namespace tarvo::details {

// C (m x n) = A (m x k) B (k x n), all three row-major.
inline void DenseMatMulRowMajor(const RowMajorAccessor<float>& C, const RowMajorAccessor<const float>& A,
                                const RowMajorAccessor<const float>& B, int32_t m, int32_t n, int32_t k) {
    using krylov::Direction;
    Gemm<float, GemmOp::Assign, Direction::RowMajor, Direction::RowMajor, Direction::RowMajor>(C, A, B, m, n, k);
}

// C (m x n) = A^T B^T with A a column-major k x m and B a column-major n x k matrix; C column-major.
// The transposes are the same memory read row-major, so no operand is copied.
inline void DenseMatMulTransposedOperands(const ColMajorAccessor<float>& C, const ColMajorAccessor<const float>& A,
                                          const ColMajorAccessor<const float>& B, int32_t m, int32_t n, int32_t k) {
    using krylov::Direction;
    Gemm<float, GemmOp::Assign, Direction::ColMajor, Direction::RowMajor, Direction::RowMajor>(C, Transposed(A),
                                                                                              Transposed(B), m, n, k);
}

// C (m x n, row-major) = A (m x k, row-major) B (k x n, column-major): a contact pair's left factor
// times the second actor's collision Jacobian.
inline void DenseMatMulRowMajorColMajor(const RowMajorAccessor<float>& C, const RowMajorAccessor<const float>& A,
                                        const ColMajorAccessor<const float>& B, int32_t m, int32_t n, int32_t k) {
    using krylov::Direction;
    Gemm<float, GemmOp::Assign, Direction::RowMajor, Direction::RowMajor, Direction::ColMajor>(C, A, B, m, n, k);
}

} // namespace tarvo::details
