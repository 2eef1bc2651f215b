#pragma once

// Symmetric successive over-relaxation: one forward and one backward Gauss-Seidel sweep with the
// relaxation factor w, i.e. M^-1 = (2 - w)/w (D/w + U)^-1 D (D/w + L)^-1 with D the diagonal (point
// SSOR) or the 3 x 3 diagonal blocks (block SSOR) and L, U the strictly lower and upper parts.
// w = 1 is symmetric Gauss-Seidel; factors within 2^-22 of 1 count as 1 and skip their scaling
// pass.
//
// Both keep a read-only view of the operator (a copy of its pointers and sizes, never a pointer to
// the caller's matrix or view object) and read its off-diagonal values at every apply, so the
// values must outlive them; SetNumericalValues takes the operator anew and recomputes the diagonal
// part. Operators: dense matrices (owning or view, column-major), compressed-row matrices whose
// rows store their diagonal entry, and block compressed rows (any block size; block SSOR's 3 x 3
// blocks may straddle 4 x 4 ones). OperatorView<Op> is the view kept for an operator of type Op:
// owning matrices and their views share it, so either refreshes a preconditioner built from the
// other.
//
// Point SSOR's ConcurrentSolve sweeps only the caller's rows and only their couplings with each
// other, so the participants need no barrier: together they apply one SSOR block per participant.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_utils.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::krylov {

// 2^-22: a relaxation or scaling factor this close to 1 counts as 1.
inline constexpr float kRelaxationEpsilon = 2.3841858e-7f;

template <typename T> bool DiffersFromOne(T factor) {
    return std::abs(factor - T(1)) > T(kRelaxationEpsilon);
}

namespace ssor_detail {

template <typename Op> struct OperatorViewOf;
template <typename T, krylov::Ownership O> struct OperatorViewOf<Matrix<T, -1, -1, Direction::ColMajor, O, 0>> {
    using Type = Matrix<const std::remove_const_t<T>, -1, -1, Direction::ColMajor, Ownership::View, 0>;
    static Type Of(const Matrix<T, -1, -1, Direction::ColMajor, O, 0>& a) { return Type(a.Data(), a.Rows(), a.Cols()); }
};
template <typename T, typename I, typename J, template <typename...> class S>
struct OperatorViewOf<SparseMatrix<T, I, J, S>> {
    using Type = SparseMatrixView<const std::remove_const_t<T>>;
    static Type Of(const SparseMatrix<T, I, J, S>& a) { return MakeConstView(a); }
};
template <typename T, int B, typename I, typename J, template <typename...> class S>
struct OperatorViewOf<BlockSparseMatrix<T, B, I, J, S>> {
    using Type = BlockSparseMatrixView<const std::remove_const_t<T>, B>;
    static Type Of(const BlockSparseMatrix<T, B, I, J, S>& a) { return MakeConstView(a); }
};

} // namespace ssor_detail

template <typename Op> using OperatorView = typename ssor_detail::OperatorViewOf<Op>::Type;

template <typename Op> OperatorView<Op> ViewOfOperator(const Op& A) {
    return ssor_detail::OperatorViewOf<Op>::Of(A);
}

namespace ssor_detail {

template <typename Op> constexpr bool kIsDense = details::IsMatrix<Op>::value;
template <typename Op> constexpr bool kIsBlockSparse = requires {
    Op::kBlockSize;
};

// sum over columns j in [colBegin, colEnd) of A(i, j) x[j] for a dense column-major operator: a
// strided walk along row i, four partial sums.
template <typename T, typename Op> T DenseRowDot(const Op& A, int32_t i, int32_t colBegin, int32_t colEnd, const T* x) {
    const auto* a = A.Data();
    const int64_t ld = A.Rows();
    T s0 = T(0), s1 = T(0), s2 = T(0), s3 = T(0);
    int32_t j = colBegin;
    for (; j + 4 <= colEnd; j += 4) {
        s0 = std::fma(T(a[i + j * ld]), x[j], s0);
        s1 = std::fma(T(a[i + (j + 1) * ld]), x[j + 1], s1);
        s2 = std::fma(T(a[i + (j + 2) * ld]), x[j + 2], s2);
        s3 = std::fma(T(a[i + (j + 3) * ld]), x[j + 3], s3);
    }
    for (; j < colEnd; ++j) {
        s0 = std::fma(T(a[i + j * ld]), x[j], s0);
    }
    return (s0 + s1) + (s2 + s3);
}

// sum over the stored entries [eBegin, eEnd) of a compressed row.
template <typename T, typename Op> T StoredRowDot(const Op& A, int64_t eBegin, int64_t eEnd, const T* x) {
    T s = T(0);
    for (int64_t e = eBegin; e < eEnd; ++e) {
        s = std::fma(T(A._v[e]), x[A._idx[e]], s);
    }
    return s;
}

// sum over the stored entries of scalar row i of a block operator whose columns lie in
// [colBegin, colEnd): the row runs through its block row's blocks, columns ascending.
template <typename T, typename Op> T BlockRowDot(const Op& A, int32_t i, int32_t colBegin, int32_t colEnd, const T* x) {
    constexpr int B = Op::kBlockSize;
    const int32_t blockRow = i / B;
    const int64_t first = A._ptr[blockRow];
    const int64_t count = int64_t(A._ptr[blockRow + 1]) - first;
    const auto* row = A._v.data() + first * B * B + int64_t(i % B) * B * count;
    T s = T(0);
    for (int64_t k = 0; k < count; ++k) {
        const int32_t col = int32_t(A._idx[first + k]) * B;
        if (col + B <= colBegin || col >= colEnd) {
            continue;
        }
        for (int lc = std::max(0, colBegin - col); lc < std::min(B, colEnd - col); ++lc) {
            s = std::fma(T(row[B * k + lc]), x[col + lc], s);
        }
    }
    return s;
}

// Position of the first stored entry of row i with column >= col (columns ascend in a row).
template <typename Op> int64_t FirstAtOrAfter(const Op& A, int32_t i, int32_t col) {
    const auto* begin = A._idx.data() + A._ptr[i];
    const auto* end = A._idx.data() + A._ptr[i + 1];
    return int64_t(A._ptr[i]) + (std::lower_bound(begin, end, col) - begin);
}

} // namespace ssor_detail

template <typename T, typename Op> class SSORPrec final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;
    using View = OperatorView<Op>;

    SSORPrec(const Op& A, T omega) : _omega(omega), _scale((T(2) - omega) / omega) { SetNumericalValues(A); }

    void SetNumericalValues(const Op& op) {
        _A = ViewOfOperator(op);
        const View& A = _A;
        const int32_t n = A.Rows();
        const int32_t m = std::min(n, A.Cols());
        if constexpr (!ssor_detail::kIsDense<Op> && !ssor_detail::kIsBlockSparse<Op>) {
            _diagPos.resize(size_t(n));
            for (int32_t i = 0; i < n; ++i) {
                _diagPos[size_t(i)] = int32_t(ssor_detail::FirstAtOrAfter(A, i, i) - int64_t(A._ptr[i]));
            }
        }
        _invDiag.assign(size_t(n), T(0));
        for (int32_t i = 0; i < m; ++i) {
            details::DiagonalBlockInto<T, 1>(A, i, &_invDiag[size_t(i)]);
        }
        ArrayInverts(Span<T>(_invDiag.data(), _invDiag.size()));
        if (DiffersFromOne(_omega)) {
            ArrayMulEquals(Span<T>(_invDiag.data(), _invDiag.size()), _omega);
        }
        _tmp.Resize(n);
    }

    void Solve(const ConstVector& in, const Vector& out) const override { Sweep(in, out, 0, int32_t(_invDiag.size())); }

    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        Sweep(in, out, data.rBegin, data.rEnd);
    }
    bool SupportsConcurrentSolve() const override { return true; }

    PreconditionerType GetType() const override { return PreconditionerType::SSOR; }

    // The operator it reads, as it was last set up; the scaled reciprocal diagonal w / a_ii.
    const View& Operator() const { return _A; }
    Span<const T> ScaledInverseDiagonal() const { return Span<const T>(_invDiag.data(), _invDiag.size()); }

private:
    void Sweep(const ConstVector& in, const Vector& out, int32_t first, int32_t end) const {
        const View& A = _A;
        T* tmp = _tmp.Data();
        T* o = out.Data();
        const T* d = _invDiag.data();
        for (int32_t i = first; i < end; ++i) {
            tmp[i] = in.Data()[i];
        }
        for (int32_t i = first; i < end; ++i) {
            T s;
            if constexpr (ssor_detail::kIsDense<Op>) {
                s = ssor_detail::DenseRowDot<T>(A, i, first, i, o);
            } else if constexpr (ssor_detail::kIsBlockSparse<Op>) {
                s = ssor_detail::BlockRowDot<T>(A, i, first, i, o);
            } else {
                s = ssor_detail::StoredRowDot<T>(A, ssor_detail::FirstAtOrAfter(A, i, first),
                                                 int64_t(A._ptr[i]) + _diagPos[size_t(i)], o);
            }
            tmp[i] -= s;
            o[i] = d[i] * tmp[i];
        }
        const T f = _omega * _scale;
        if (DiffersFromOne(f)) {
            for (int32_t i = first; i < end; ++i) {
                tmp[i] *= f;
            }
        }
        for (int32_t i = end - 1; i >= first; --i) {
            T s;
            if constexpr (ssor_detail::kIsDense<Op>) {
                s = ssor_detail::DenseRowDot<T>(A, i, i + 1, end, o);
            } else if constexpr (ssor_detail::kIsBlockSparse<Op>) {
                s = ssor_detail::BlockRowDot<T>(A, i, i + 1, end, o);
            } else {
                s = ssor_detail::StoredRowDot<T>(A, int64_t(A._ptr[i]) + _diagPos[size_t(i)] + 1,
                                                 ssor_detail::FirstAtOrAfter(A, i, end), o);
            }
            tmp[i] -= s;
            o[i] = d[i] * tmp[i];
        }
    }

    View _A;
    std::vector<int32_t> _diagPos;
    std::vector<T> _invDiag;
    T _omega;
    T _scale;
    mutable Matrix<T, -1, 1> _tmp;
};

template <typename T, int B, typename Op> class BlockSSORPrec;

// Block SSOR with the 3 x 3 diagonal blocks; n must be a multiple of 3 (the factory checks it).
// Only whole applies: ConcurrentSolve keeps the base refusal.
template <typename T, typename Op> class BlockSSORPrec<T, 3, Op> final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;
    static constexpr int B = 3;
    using View = OperatorView<Op>;

    BlockSSORPrec(const Op& A, T omega) : _omega(omega), _scale((T(2) - omega) / omega) { SetNumericalValues(A); }

    void SetNumericalValues(const Op& op) {
        _A = ViewOfOperator(op);
        const View& A = _A;
        const int32_t n = A.Rows();
        const int32_t nb = n / B;
        if constexpr (!ssor_detail::kIsDense<Op> && !ssor_detail::kIsBlockSparse<Op>) {
            // Per scalar row: where the diagonal block's columns start and where they end.
            _lowerCount.resize(size_t(n));
            _upperBegin.resize(size_t(n));
            for (int32_t i = 0; i < n; ++i) {
                const int32_t k = i / B;
                _lowerCount[size_t(i)] = int32_t(ssor_detail::FirstAtOrAfter(A, i, B * k) - int64_t(A._ptr[i]));
                _upperBegin[size_t(i)] = int32_t(ssor_detail::FirstAtOrAfter(A, i, B * k + B) - int64_t(A._ptr[i]));
            }
        }
        _blockInv.resize(size_t(nb));
        Span<Matrix<T, B, B>> blocks(_blockInv.data(), _blockInv.size());
        if (nb >= 1) {
            ExtractBlockDiagonal<T, B>(A, blocks);
        }
        BatchedInverse<T, B>(blocks);
        if (DiffersFromOne(_omega)) {
            for (auto& block : _blockInv) {
                for (int32_t e = 0; e < B * B; ++e) {
                    block.Data()[e] *= _omega;
                }
            }
        }
        _tmp.Resize(n);
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        const int32_t nb = int32_t(_blockInv.size());
        const int32_t n = nb * B;
        T* tmp = _tmp.Data();
        T* o = out.Data();
        for (int32_t i = 0; i < n; ++i) {
            tmp[i] = in.Data()[i];
        }
        for (int32_t k = 0; k < nb; ++k) {
            T r[B];
            for (int32_t l = 0; l < B; ++l) {
                tmp[B * k + l] -= OffDiagonalDot(B * k + l, 0, B * k, true, o);
                r[l] = tmp[B * k + l];
            }
            BlockDiagonalProduct<T, B>(&_blockInv[size_t(k)], r, o + B * k, 1);
        }
        const T f = _omega * _scale;
        if (DiffersFromOne(f) && nb > 0) {
            for (int32_t i = 0; i < n; ++i) {
                tmp[i] *= f;
            }
            for (int32_t i = n - B; i < n; ++i) {
                o[i] *= f;
            }
        }
        for (int32_t k = nb - 2; k >= 0; --k) {
            T r[B];
            for (int32_t l = 0; l < B; ++l) {
                r[l] = tmp[B * k + l] - OffDiagonalDot(B * k + l, B * k + B, n, false, o);
            }
            BlockDiagonalProduct<T, B>(&_blockInv[size_t(k)], r, o + B * k, 1);
        }
    }

    PreconditionerType GetType() const override { return PreconditionerType::BlockSSOR; }

    const View& Operator() const { return _A; }

private:
    // Row i of A times x over the columns left of its diagonal block (lower) or right of it.
    T OffDiagonalDot(int32_t i, int32_t colBegin, int32_t colEnd, bool lower, const T* x) const {
        if constexpr (ssor_detail::kIsDense<Op>) {
            return ssor_detail::DenseRowDot<T>(_A, i, colBegin, colEnd, x);
        } else if constexpr (ssor_detail::kIsBlockSparse<Op>) {
            return ssor_detail::BlockRowDot<T>(_A, i, colBegin, colEnd, x);
        } else {
            const int64_t rowStart = _A._ptr[i];
            return lower ? ssor_detail::StoredRowDot<T>(_A, rowStart, rowStart + _lowerCount[size_t(i)], x)
                         : ssor_detail::StoredRowDot<T>(_A, rowStart + _upperBegin[size_t(i)], int64_t(_A._ptr[i + 1]),
                                                        x);
        }
    }

    View _A;
    std::vector<int32_t> _lowerCount;
    std::vector<int32_t> _upperBegin;
    std::vector<Matrix<T, 3, 3>> _blockInv;
    T _omega;
    T _scale;
    mutable Matrix<T, -1, 1> _tmp;
};

} // namespace tarvo::krylov
