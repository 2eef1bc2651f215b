/*
 * Supplies the body of Gemm, which hands all arguments to GemmImpl, and the macros that stamp out
 * its explicit instances. An instance file includes this header and expands the macros at global
 * scope, which is why they spell out every name in full. Code that calls Gemm without this body
 * needs a matching instance to link against.
 */
#pragma once

// Explicit instantiation of tarvo::details::Gemm; used by gemm_instances_*.cpp only.

#include "linear_algebra/gemm_kernels.h"

namespace tarvo::details {

template <typename T, GemmOp Op, krylov::Direction LC, krylov::Direction LA, krylov::Direction LB, int FixedM,
          int FixedN, int FixedK>
void Gemm(const LayoutAccessor<T, LC>& C, const LayoutAccessor<const T, LA>& A, const LayoutAccessor<const T, LB>& B,
          int32_t M, int32_t N, int32_t K) {
    // Fixed and run-time sizes are both passed on. The kernels prefer a positive fixed depth over
    // the argument, so a caller must pass the same value in both places.
    GemmImpl<T, Op, LC, LA, LB, FixedM, FixedN, FixedK>(C, A, B, M, N, K);
}

} // namespace tarvo::details

// The operation and layouts are given as bare enumerators, and -1 marks a size read at run time.
// For example (float, Subtract, ColMajor, ColMajor, RowMajor, -1, 6, -1) is C -= A * B with a
// row-major B and six result columns. The caller adds the final semicolon.
#define TARVO_GEMM_INSTANCE(T, OP, LC, LA, LB, FM, FN, FK)                                                             \
    template TARVO_CORE_API void tarvo::details::Gemm<T, tarvo::details::GemmOp::OP, tarvo::krylov::Direction::LC,     \
                                       tarvo::krylov::Direction::LA, tarvo::krylov::Direction::LB, FM, FN, FK>(        \
        const tarvo::details::LayoutAccessor<T, tarvo::krylov::Direction::LC>&,                                        \
        const tarvo::details::LayoutAccessor<const T, tarvo::krylov::Direction::LA>&,                                  \
        const tarvo::details::LayoutAccessor<const T, tarvo::krylov::Direction::LB>&, int32_t, int32_t, int32_t)

// Every operation and combination of layouts with run-time sizes.
#define TARVO_GEMM_ALL_LAYOUTS(T, OP)                                                                                  \
    TARVO_GEMM_INSTANCE(T, OP, ColMajor, ColMajor, ColMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, ColMajor, ColMajor, RowMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, ColMajor, RowMajor, ColMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, ColMajor, RowMajor, RowMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, RowMajor, ColMajor, ColMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, RowMajor, ColMajor, RowMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, RowMajor, RowMajor, ColMajor, -1, -1, -1);                                              \
    TARVO_GEMM_INSTANCE(T, OP, RowMajor, RowMajor, RowMajor, -1, -1, -1)
