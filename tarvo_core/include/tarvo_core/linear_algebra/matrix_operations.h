#pragma once

// Operations on tarvo::Matrix: level-1 vector operations with a fixed summation order, lazy
// element-wise expressions, matrix scaling and accumulation, typed product front ends over the
// kernels of gemm.h, and dense copies of compressed-row and block compressed-row operators.
//
// Element operations take their lengths from the operands named below and trust the others to
// match. Owning destinations are resized (storage reused when the element count is unchanged).

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::details {

// Kernels behind the vector operations (float).
TARVO_CORE_API float DotKernel(const float* x, const float* y, int32_t n);
TARVO_CORE_API void AxpyKernel(float* y, const float* x, float alpha, int32_t n);
TARVO_CORE_API void ThreeTermKernel(float* out, float alpha, const float* u, float beta, const float* v, float gamma,
                                    const float* w, int32_t n);

template <typename M> inline void ResizeDestination(M& dst, int32_t rows, int32_t cols) {
    if constexpr (std::remove_cvref_t<M>::kIsDynamicOwner) {
        if constexpr (std::remove_cvref_t<M>::kCols > 0) {
            dst.Resize(rows);
        } else {
            dst.Resize(rows, cols);
        }
    }
}

template <typename M> inline auto* MutableData(M& m) {
    return const_cast<typename std::remove_cvref_t<M>::Scalar*>(m.Data());
}

template <typename M> inline LayoutAccessor<const typename M::Scalar, M::kDirection> ConstAccessorOf(const M& m) {
    if constexpr (M::kDirection == krylov::Direction::ColMajor) {
        return {m.Data(), m.Rows()};
    } else {
        return {m.Data(), m.Cols()};
    }
}
template <typename M> inline LayoutAccessor<typename M::Scalar, M::kDirection> AccessorOf(M& m) {
    if constexpr (M::kDirection == krylov::Direction::ColMajor) {
        return {MutableData(m), m.Rows()};
    } else {
        return {MutableData(m), m.Cols()};
    }
}

// ---- Expressions ----------------------------------------------------------------------------

// s * A: a scaled vector or matrix.
template <typename M> struct Scaled {
    using DenseExpressionTag = void;
    using Scalar = typename M::Scalar;
    Scalar s;
    const M& a;

    // out = s * A: out takes the shape of A. Also in place (A = s * A).
    template <typename D> void AssignTo(D& out) const {
        const int32_t rows = a.Rows();
        const int32_t cols = a.Cols();
        ResizeDestination(out, rows, cols);
        auto* o = MutableData(out);
        const Scalar* in = a.Data();
        if constexpr (std::remove_cvref_t<D>::kDirection == M::kDirection) {
            const int64_t n = int64_t(rows) * cols;
            for (int64_t i = 0; i < n; ++i) {
                o[i] = in[i] * s;
            }
        } else {
            for (int32_t i = 0; i < rows; ++i) {
                for (int32_t j = 0; j < cols; ++j) {
                    out(i, j) = a(i, j) * s;
                }
            }
        }
    }
    // y += s * x over the length of y, one fused multiply-add per element.
    template <typename D> void AddTo(D& y) const {
        if constexpr (std::is_same_v<Scalar, float>) {
            AxpyKernel(MutableData(y), a.Data(), s, int32_t(y.Size()));
        } else {
            auto* o = MutableData(y);
            const int64_t n = y.Size();
            for (int64_t i = 0; i < n; ++i) {
                o[i] = std::fma(a.Data()[i], s, o[i]);
            }
        }
    }
    template <typename D> void SubtractFrom(D& y) const { Scaled<M>{-s, a}.AddTo(y); }
};

// a - b for vectors: out takes the length of a.
template <typename A, typename B> struct Difference {
    using DenseExpressionTag = void;
    const A& a;
    const B& b;

    template <typename D> void AssignTo(D& out) const {
        const int32_t n = a.Rows();
        ResizeDestination(out, n, 1);
        auto* o = MutableData(out);
        const auto* x = a.Data();
        const auto* y = b.Data();
        for (int32_t i = 0; i < n; ++i) {
            o[i] = x[i] - y[i];
        }
    }
};

// alpha u - beta v (the first two terms of the three-term combination).
template <typename U, typename V> struct TwoTerm {
    using DenseExpressionTag = void;
    using Scalar = typename U::Scalar;
    Scaled<U> u;
    Scaled<V> v;

    template <typename D> void AssignTo(D& out) const {
        const int32_t n = u.a.Rows();
        ResizeDestination(out, n, 1);
        auto* o = MutableData(out);
        for (int32_t i = 0; i < n; ++i) {
            o[i] = std::fma(-v.s, v.a.Data()[i], u.s * u.a.Data()[i]);
        }
    }
};

// (alpha u - beta v) - gamma w: out takes the length of u.
template <typename U, typename V, typename W> struct ThreeTerm {
    using DenseExpressionTag = void;
    Scaled<U> u;
    Scaled<V> v;
    Scaled<W> w;

    template <typename D> void AssignTo(D& out) const {
        const int32_t n = u.a.Rows();
        ResizeDestination(out, n, 1);
        ThreeTermKernel(MutableData(out), u.s, u.a.Data(), v.s, v.a.Data(), w.s, w.a.Data(), n);
    }
};

// ---- Products ---------------------------------------------------------------------------------

template <typename E> struct IsProductExpression : std::false_type {};

// A * B, evaluated by assignment (C = A*B, the destination takes A's rows and B's columns), by
// C += A*B or by C -= A*B. A matrix times a vector runs the matrix-vector kernels; everything
// else goes through the size dispatch of Gemm. A product whose left operand is itself a product
// evaluates that into a column-major temporary first (X*Y*Z = (X*Y)*Z).
template <typename A, typename B> struct Product {
    using DenseExpressionTag = void;
    using Scalar = typename B::Scalar;
    static constexpr krylov::Direction kDirection = krylov::Direction::ColMajor;
    const A& a;
    const B& b;

    int32_t Rows() const { return a.Rows(); }
    int32_t Cols() const { return b.Cols(); }

    template <GemmOp Op, typename D> void Apply(D& c) const {
        using Dst = std::remove_cvref_t<D>;
        if constexpr (IsProductExpression<A>::value) {
            Matrix<Scalar, -1, -1> left(a);
            Product<Matrix<Scalar, -1, -1>, B>{left, b}.template Apply<Op>(c);
        } else {
            const int32_t M = a.Rows();
            const int32_t N = b.Cols();
            const int32_t K = a.Cols();
            if constexpr (Op == GemmOp::Assign) {
                ResizeDestination(c, M, N);
            }
            if constexpr (B::kIsVector && Dst::kIsVector && std::is_same_v<Scalar, float> && Op == GemmOp::Assign) {
                if constexpr (A::kDirection == krylov::Direction::RowMajor) {
                    DenseMatVec8(MutableData(c), ConstAccessorOf(a), b.Data(), M, K);
                } else {
                    DenseMatVec(MutableData(c), ConstAccessorOf(a), b.Data(), M, K);
                }
            } else if constexpr (B::kIsVector && Dst::kIsVector && std::is_same_v<Scalar, float> && Op == GemmOp::Add &&
                                 A::kDirection == krylov::Direction::ColMajor) {
                DenseMatVec32(MutableData(c), ConstAccessorOf(a), b.Data(), M, K);
            } else if constexpr (B::kIsVector && Dst::kIsVector && Op == GemmOp::Subtract) {
                if constexpr (A::kDirection == krylov::Direction::RowMajor) {
                    MatVecKernel<Scalar>(MutableData(c), ConstAccessorOf(a), b.Data(), M, K);
                } else {
                    MatMatSubtractKernel<Scalar>(MutableData(c), ConstAccessorOf(a), b.Data(), M, K);
                }
            } else {
                Gemm<Scalar, Op, Dst::kDirection, A::kDirection, B::kDirection>(AccessorOf(c), ConstAccessorOf(a),
                                                                                ConstAccessorOf(b), M, N, K);
            }
        }
    }
    template <typename D> void AssignTo(D& c) const { Apply<GemmOp::Assign>(c); }
    template <typename D> void AddTo(D& c) const { Apply<GemmOp::Add>(c); }
    template <typename D> void SubtractFrom(D& c) const { Apply<GemmOp::Subtract>(c); }
};
template <typename A, typename B> struct IsProductExpression<Product<A, B>> : std::true_type {};

// ---- Dense copies of sparse operators ----------------------------------------------------------

// The arrays of a compressed-row matrix: column count, row offsets (one more than the rows; empty
// for a matrix without rows), column indices, values.
template <typename T> struct CompressedRows {
    int32_t cols = 0;
    Span<const int32_t> offsets;
    Span<const int32_t> indices;
    Span<const T> values;
};

// The arrays of a block compressed-row matrix with B x B blocks: the blocks of block row i are
// one B x (B n_i) row-major strip, so entry (r, s) of its k-th stored block lies at
// values[B*B*offsets[i] + r*B*n_i + B*(k - offsets[i]) + s].
template <typename T, int B> struct BlockCompressedRows {
    int32_t blockCols = 0;
    Span<const int32_t> offsets;
    Span<const int32_t> indices;
    Span<const T> values;
};

// Column-major dense copies, zero-filled and then scattered; storage from the default allocator.
template <typename T> TARVO_CORE_API Matrix<T, -1, -1> ToDense(const CompressedRows<T>& a);
// The same into `out`, its buffer kept when the shape stays.
template <typename T> TARVO_CORE_API void ToDenseInto(const CompressedRows<T>& a, Matrix<T, -1, -1>& out);
template <typename T, int B> TARVO_CORE_API Matrix<T, -1, -1> ToDense(const BlockCompressedRows<T, B>& a);

// Rows and columns start .. start + size - 1 of a square operator as a new size x size
// column-major double matrix, one function per kind of operator.
TARVO_CORE_API Matrix<double, -1, -1> ExtractDiagonalBlock(const BlockCompressedRows<double, 3>& op, int32_t start,
                                                           int32_t size);
TARVO_CORE_API Matrix<double, -1, -1> ExtractDiagonalBlock(const BlockCompressedRows<double, 4>& op, int32_t start,
                                                           int32_t size);
TARVO_CORE_API Matrix<double, -1, -1> ExtractDiagonalBlock(const CompressedRows<double>& op, int32_t start,
                                                           int32_t size);
TARVO_CORE_API Matrix<double, -1, -1>
ExtractDiagonalBlock(const Matrix<const double, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View>& op,
                     int32_t start, int32_t size);

} // namespace tarvo::details

namespace tarvo {

template <typename M>
requires details::IsMatrix<M>::value details::Scaled<M>
operator*(typename M::Scalar s, const M& a) {
    return {s, a};
}

template <typename A, typename B>
requires(details::IsMatrix<A>::value&& details::IsMatrix<B>::value) details::Difference<A, B>
operator-(const A& a, const B& b) {
    return {a, b};
}

template <typename U, typename V>
details::TwoTerm<U, V> operator-(const details::Scaled<U>& u, const details::Scaled<V>& v) {
    return {u, v};
}

template <typename U, typename V, typename W>
details::ThreeTerm<U, V, W> operator-(const details::TwoTerm<U, V>& uv, const details::Scaled<W>& w) {
    return {uv.u, uv.v, w};
}

template <typename A, typename B>
requires((details::IsMatrix<A>::value || details::IsProductExpression<A>::value) &&
         details::IsMatrix<B>::value) details::Product<A, B>
operator*(const A& a, const B& b) {
    return {a, b};
}

} // namespace tarvo

namespace tarvo::krylov {

// Inner product with a fixed summation order: a 4-lane accumulator; 12 elements per step as three
// groups g0, g1, g2 summed t = x[g1]y[g1], t = fma(x[g0], y[g0], t), t = fma(x[g2], y[g2], t),
// acc += t; then fma steps of 4; the last 1..3 elements zero-padded, multiplied and added; result
// (acc0 + acc1) + (acc2 + acc3). Over the length of x.
template <typename X, typename Y> float Dot(const X& x, const Y& y) {
    return details::DotKernel(x.Data(), y.Data(), x.Rows());
}

// Square root of Dot(x, x).
template <typename X> float Norm(const X& x) {
    return std::sqrt(details::DotKernel(x.Data(), x.Data(), x.Rows()));
}

} // namespace tarvo::krylov

namespace tarvo {

// C = A * B (Accumulate false) or C += A * B (Accumulate true) for a long inner dimension K and a
// small result, split into T contiguous slices of K, each slice producing a full-size partial
// result. T = min(K, 16, ceil(M * N * (2K - 1) / 2500000)) follows the sizes alone, so that every
// slice gets at least 2.5 million floating-point operations; the slices run as tasks on the task
// scheduler bound to the calling thread, or one after the other on it when it has no other worker.
// Slice 0 writes C itself; slices 1 .. T-1 write partials that are added into C in slice order, so
// every worker count gives the same bits. With T < 2 the product runs once on the calling thread.
//
// A is a column-major M x K view; B is K x N row-major (owning or view), or a K x 1 vector view in
// the matrix-vector form; C is an M x N column-major or row-major view, or an M x 1 vector view.
// A and B must not change during the call; sizes are not checked against each other.
template <bool Accumulate, typename TA, typename TB, typename TC>
void ParallelMatMatAlongK(const TA& a, const TB& b, TC&& c) {
    using CT = std::remove_cvref_t<TC>;
    using Scalar = typename CT::Scalar;
    constexpr bool kMatVec = TB::kIsVector;
    static_assert(TA::kDirection == krylov::Direction::ColMajor, "A is read column-major");
    static_assert(kMatVec || TB::kDirection == krylov::Direction::RowMajor, "B is given row-wise");
    static_assert(!Accumulate || (!kMatVec && CT::kDirection == krylov::Direction::ColMajor),
                  "the accumulating form writes a column-major C");

    // One slice product: C op= A(:, s .. s+L-1) * B(s .. s+L-1, :) into dst with M rows, N columns.
    auto sliceProduct = [&](auto& dst, bool add, int32_t M, int32_t N, int32_t s, int32_t L, int32_t lda) {
        const details::ColMajorAccessor<const Scalar> as{a.Data() + int64_t(s) * lda, lda};
        if constexpr (kMatVec) {
            details::DenseMatVec(details::MutableData(dst), as, b.Data() + s, M, L);
        } else {
            using D = std::remove_cvref_t<decltype(dst)>;
            const details::RowMajorAccessor<const Scalar> bs{b.Data() + int64_t(s) * N, N};
            if (add) {
                if constexpr (D::kDirection == krylov::Direction::ColMajor) {
                    details::DenseMatMulAddTransposed(details::AccessorOf(dst), as, bs, M, N, L);
                }
            } else if constexpr (D::kDirection == krylov::Direction::RowMajor) {
                details::GemmRowMajor<Scalar>(details::AccessorOf(dst), as, bs, M, N, L);
            } else {
                details::Gemm<Scalar, details::GemmOp::Assign, D::kDirection, krylov::Direction::ColMajor,
                              krylov::Direction::RowMajor>(details::AccessorOf(dst), as, bs, M, N, L);
            }
        }
    };

    const int32_t M = a.Rows();
    const int32_t K = b.Rows();
    const int32_t N = b.Cols();
    constexpr int64_t kMostSlices = 16;
    const int64_t work = (int64_t(M) * N * (2 * int64_t(K) - 1) + 2499999) / 2500000;
    int64_t T = K < kMostSlices ? K : kMostSlices;
    T = work < T ? work : T;
    if (T < 2) {
        sliceProduct(c, Accumulate, c.Rows(), c.Cols(), 0, a.Cols(), a.Rows());
        return;
    }

    using Partial = std::conditional_t<kMatVec, Matrix<Scalar, -1, 1>, Matrix<Scalar, -1, -1, CT::kDirection>>;
    const auto newPartial = [&] {
        if constexpr (kMatVec) {
            return Partial(M);
        } else {
            return Partial(M, N);
        }
    };
    const auto slice = [&](int64_t t, auto& dst, bool add) {
        const int32_t s0 = int32_t(t * K / T);
        const int32_t s1 = int32_t((t + 1) * K / T);
        sliceProduct(dst, add, M, N, s0, s1 - s0, M);
    };
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    if (scheduler == nullptr || scheduler->GetNumOtherThreads() == 0) {
        // Alone: each partial added as soon as it is formed, in the same order.
        slice(0, c, Accumulate);
        Partial temporary = newPartial();
        for (int64_t t = 1; t < T; ++t) {
            slice(t, temporary, false);
            c += temporary;
        }
        return;
    }
    std::vector<Partial> partials(size_t(T - 1));
    ParallelForN("ParallelMatMatAlongK", int(T), 1, [&](int t) {
        if (t == 0) {
            slice(0, c, Accumulate);
        } else {
            Partial temporary = newPartial();
            slice(t, temporary, false);
            partials[size_t(t - 1)] = std::move(temporary);
        }
    });
    for (const Partial& p : partials) {
        c += p;
    }
}

} // namespace tarvo

// ---- Determinant and inverse ------------------------------------------------------------------

namespace tarvo::details {

// Determinant of the n x n matrix whose stored lines (columns, or rows of a row-major matrix)
// are `data`; a matrix and its transpose have the same determinant. Orders 1 to 4 in closed form,
// larger ones through LU (with its singular and overflow messages).
template <typename T> TARVO_CORE_API T DeterminantOfLines(const T* data, int32_t n);

// Closed-form inverses of orders 1 to 4 over stored lines, written into out in the same layout
// (the inverse of the transpose is the transpose of the inverse). A determinant that is 0 or not
// finite, or whose reciprocal is not finite, logs "Matrix is numerically singular (%e)" and
// gives zeros; the result says whether the inverse was formed.
template <typename T> TARVO_CORE_API bool InverseClosedForm(const T* a, int32_t n, T* out);

// Order 5 and more through LU without exchanges (row-major float): 8-wide panels and 8-row blocks
// below order 100, 24 from 100 on. Returns the factorization status (0 = success); on failure the
// driver has logged and left the identity, which the caller replaces by zeros.
TARVO_CORE_API uint32_t InverseByLu(const float* a, int32_t n, float* out);

// Order 5 and more through LDLT (symmetric column-major input, float or double): 4-wide panels,
// up to order 8 inverted from the factors on the stack, below order 100 in 4-row blocks, 24 from
// 100 on. Returns the factorization status; on failure the inverse refusal has been logged.
template <typename T> TARVO_CORE_API uint32_t InverseByLdlt(const T* a, int32_t n, T* out);

} // namespace tarvo::details

namespace tarvo {

// Determinant of a square matrix; 0 when the row and column counts differ.
template <typename M>
requires details::IsMatrix<M>::value typename M::Scalar Determinant(const M& a) {
    using T = typename M::Scalar;
    if (a.Rows() != a.Cols()) {
        return T(0);
    }
    return details::DeterminantOfLines<T>(a.Data(), a.Rows());
}

} // namespace tarvo

namespace tarvo {

// The inverse of a square matrix of order n = its row count, as a new owning matrix of the same
// storage order (default allocator). Orders 1 to 4 in closed form; order 0 and orders of 5 and
// more through a factorization: LU without exchanges for row-major float matrices, LDLT for
// column-major ones (float or double), which assumes a symmetric input and returns a symmetric
// result. A matrix found singular (a zero or non-finite determinant or pivot) gives zeros, after a
// message.
template <typename M>
requires details::IsMatrix<M>::value Matrix<typename M::Scalar, -1, -1, M::kDirection> Inverse(const M& a) {
    Matrix<typename M::Scalar, -1, -1, M::kDirection> result;
    InverseInto(a, result);
    return result;
}

// The same inverse, bit for bit, written into result, which is resized to n x n and keeps its
// storage when it already has that size. False when the matrix was found singular (the zeros).
template <typename M>
requires details::IsMatrix<M>::value bool InverseInto(const M& a,
                                                      Matrix<typename M::Scalar, -1, -1, M::kDirection>& result) {
    using T = typename M::Scalar;
    const int32_t n = a.Rows();
    result.Resize(n, n);
    if (n >= 1 && n <= 4) {
        return details::InverseClosedForm<T>(a.Data(), n, result.Data());
    }
    if constexpr (std::is_same_v<T, float> && M::kDirection == krylov::Direction::RowMajor) {
        if (details::InverseByLu(a.Data(), n, result.Data()) != 0) {
            result.SetZero();
            return false;
        }
    } else {
        static_assert(M::kDirection == krylov::Direction::ColMajor, "row-major inverses exist for float only");
        if (details::InverseByLdlt<T>(a.Data(), n, result.Data()) != 0) {
            result.SetZero();
            return false;
        }
    }
    return true;
}

// The inverse of one small fixed-size matrix (a diagonal block of a block preconditioner) into
// result, in closed form; a singular block gives zeros after the singular message.
template <typename T, int N, krylov::Direction D>
requires(N >= 1 && N <= 4) void Inverse(const Matrix<T, N, N, D>& a, Matrix<T, N, N, D>& result) {
    details::InverseClosedForm<T>(a.Data(), N, result.Data());
}

} // namespace tarvo

namespace tarvo {

// Y = A X for a block-sparse A of 3 x 3 blocks (nb block rows) and a row-major X with m columns
// (at least 3 (largest block column + 1) rows; not checked): Y is resized to 3 nb x m (storage
// kept when the element count is unchanged) and every element written. Block rows are split over
// the workers of the task scheduler bound to the calling thread in chunks of about 50000 units of
// work; each block row is computed by one chunk, so the result does not depend on the worker count.
template <typename I, typename J, template <typename...> class S>
Matrix<float, -1, -1, krylov::Direction::RowMajor>& BlockSparseMatrixDenseProduct(
    Matrix<float, -1, -1, krylov::Direction::RowMajor>& Y, const BlockSparseMatrix<const float, 3, I, J, S>& A,
    const Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>& X) {
    const int32_t nb = A.BlockRows();
    const int32_t m = X.Cols();
    Y.Resize(3 * nb, m);
    if (A._ptr.size() < 2) {
        return Y;
    }
    const details::RowMajorAccessor<const float> src{X.Data(), m};
    const details::DestinationAccessor<details::DestOp::Assign, details::RowMajorAccessor<float>> dst{{Y.Data(), m}};
    A.AccessorApplyToRange(src, dst, 0, 3 * nb, m);
    return Y;
}

} // namespace tarvo
