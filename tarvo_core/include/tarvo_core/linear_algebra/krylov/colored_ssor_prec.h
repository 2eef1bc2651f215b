#pragma once

// SSOR over a graph colouring of the operator: rows of one colour are not coupled, so each sweep
// relaxes a whole colour at once, in parallel, and only the colours run in sequence. The rows are
// renumbered by colour (a "position" is a row's index in colour order); the strictly lower and
// upper parts in that order are kept as compressed rows. The result is the SSOR preconditioner of
// the renumbered matrix: z = (D/w + U)^-1 (2 - w) (D/w) (D/w + L)^-1 in, by position.
//
// The colouring is greedy, largest degree first, and looks only at the columns a row lists: it is
// proper for operators with a symmetric sparsity pattern, which the solver's systems have. Columns
// outside the square part (a non-square operator) couple nothing and are left out.
//
// Operators: compressed rows (owning or view; a view's row offsets need not start at 0), rows of
// 3 x 3 or 4 x 4 blocks (owning or view), coloured by block rows, and dense column-major matrices.
//
// ConcurrentSolve is entered by every participant of a parallel apply at once: each relaxes its
// share of every colour and all meet at the counting barrier after each colour (also when their
// share is empty). Dense operators are converted to compressed rows (exact zeros dropped) at
// construction; the preconditioner keeps no reference to the operator.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/barrier.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/ssor_prec.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::krylov {

struct Coloring {
    DynamicArray<int32_t> colorPtr;  // colour c holds positions [colorPtr[c], colorPtr[c + 1])
    DynamicArray<int32_t> colorRows; // the row at each position, ascending within a colour
};

// Greedy colouring, rows of larger degree (stored entries, diagonal included) first, each taking
// the smallest colour none of its listed columns below n has.
inline Coloring ComputeColoring(const int32_t* rowPtr, const int32_t* columns, int32_t n) {
    Coloring result;
    int32_t maxDeg = 0;
    for (int32_t i = 0; i < n; ++i) {
        maxDeg = std::max(maxDeg, rowPtr[i + 1] - rowPtr[i]);
    }
    std::vector<std::vector<int32_t>> buckets(size_t(maxDeg) + 1);
    for (int32_t i = 0; i < n; ++i) {
        buckets[size_t(rowPtr[i + 1] - rowPtr[i])].push_back(i);
    }
    std::vector<int32_t> color(size_t(n), -1);
    std::vector<uint8_t> taken(size_t(maxDeg) + 1, 0);
    int32_t numColors = 0;
    for (int32_t d = maxDeg; d >= 0; --d) {
        for (int32_t i : buckets[size_t(d)]) {
            for (int32_t e = rowPtr[i]; e < rowPtr[i + 1]; ++e) {
                if (uint32_t(columns[e]) >= uint32_t(n)) {
                    continue;
                }
                const int32_t c = color[size_t(columns[e])];
                if (c >= 0 && c <= maxDeg) {
                    taken[size_t(c)] = 1;
                }
            }
            int32_t c = 0;
            while (taken[size_t(c)] != 0) {
                ++c;
            }
            color[size_t(i)] = c;
            numColors = std::max(numColors, c + 1);
            std::fill(taken.begin(), taken.end(), uint8_t(0));
        }
    }
    result.colorPtr.Resize(size_t(numColors) + 1, 0);
    for (int32_t i = 0; i < n; ++i) {
        ++result.colorPtr[size_t(color[size_t(i)]) + 1];
    }
    for (int32_t c = 0; c < numColors; ++c) {
        result.colorPtr[size_t(c) + 1] += result.colorPtr[size_t(c)];
    }
    result.colorRows.Resize(size_t(n));
    std::vector<int32_t> next(result.colorPtr.data(), result.colorPtr.data() + numColors);
    for (int32_t i = 0; i < n; ++i) {
        result.colorRows[size_t(next[size_t(color[size_t(i)])]++)] = i;
    }
    return result;
}

template <typename Op> class ColoredSSORPrec;

namespace colored_detail {

// The coloured SSOR over compressed rows (B = 1) or rows of B x B blocks (B = 3 or 4). The block
// form colours block rows; a position is then a block row, and the B scalar rows of a block are
// relaxed one after the other (0 .. B - 1 forward, B - 1 .. 0 backward), so it is point SSOR of the
// scalar matrix renumbered block row by block row. Its diagonal part is the diagonal block
// row-major with w / a_kk on the diagonal (0 where a_kk is 0) and the plain couplings elsewhere.
// Set-up chunks hold about 10000 stored values (1111 blocks of 3 x 3, 625 of 4 x 4).
template <typename T, int B> class ColoredSSORRows : public Preconditioner<T> {
    static_assert(B == 1 || B == 3 || B == 4);
    using Part = std::conditional_t<B == 1, SparseMatrix<T, int, int, DynamicArray>,
                                    BlockSparseMatrix<T, B, int, int, DynamicArray>>;

public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;

    template <typename Op>
    ColoredSSORRows(const Op& A, T omega) : _omega(omega), _scale(T((2.0 - double(omega)) / double(omega))) {
        const int32_t n = A.Rows() / B;
        _diag.Resize(size_t(n) * B * B, T(0));
        _perm.Resize(size_t(n));
        Coloring coloring = ComputeColoring(A._ptr.data(), A._idx.data(), n);
        _colorPtr = std::move(coloring.colorPtr);
        _colorRows = std::move(coloring.colorRows);
        for (int32_t p = 0; p < n; ++p) {
            _perm[size_t(_colorRows[size_t(p)])] = p;
        }
        DynamicArray<int> lPtr, lIdx, uPtr, uIdx;
        lPtr.push_back(0);
        uPtr.push_back(0);
        for (int32_t p = 0; p < n; ++p) {
            const int32_t r = _colorRows[size_t(p)];
            for (int32_t e = A._ptr[r]; e < A._ptr[r + 1]; ++e) {
                if (uint32_t(A._idx[e]) >= uint32_t(n)) {
                    continue;
                }
                const int32_t q = _perm[size_t(A._idx[e])];
                if (q < p) {
                    lIdx.push_back(q);
                } else if (q > p) {
                    uIdx.push_back(q);
                }
            }
            lPtr.push_back(int(lIdx.size()));
            uPtr.push_back(int(uIdx.size()));
        }
        DynamicArray<T> lValues, uValues;
        lValues.Resize(lIdx.size() * B * B, T(0));
        uValues.Resize(uIdx.size() * B * B, T(0));
        _L = Part(n, std::move(lPtr), std::move(lIdx), std::move(lValues));
        _U = Part(n, std::move(uPtr), std::move(uIdx), std::move(uValues));
        SetNumericalValues(A);
    }

    // A's current values; A must have the pattern it had at construction.
    template <typename Op> void SetNumericalValues(const Op& A) {
        const int32_t n = A.Rows() / B;
        const int64_t stored = std::max<int64_t>(1, int64_t(A._idx.size()));
        const int64_t perRow = 10000 / (B * B);
        const int32_t minChunk = std::min<int32_t>(n, int32_t(std::max<int64_t>(1, perRow * int64_t(n) / stored)));
        ParallelForRange("ColoredSSORPrecSetup", 0, n, std::max(1, minChunk), std::max(1, n), [&](int begin, int end) {
            for (int32_t i = begin; i < end; ++i) {
                const int32_t p = _perm[size_t(i)];
                int32_t lSlot = _L._ptr[p];
                int32_t uSlot = _U._ptr[p];
                for (int32_t e = A._ptr[i]; e < A._ptr[i + 1]; ++e) {
                    if (uint32_t(A._idx[e]) >= uint32_t(n)) {
                        continue;
                    }
                    const int32_t q = _perm[size_t(A._idx[e])];
                    if (q < p) {
                        CopyBlock(A, i, e, _L, p, lSlot++);
                    } else if (q > p) {
                        CopyBlock(A, i, e, _U, p, uSlot++);
                    } else {
                        T* d = &_diag[size_t(p) * B * B];
                        for (int lr = 0; lr < B; ++lr) {
                            for (int lc = 0; lc < B; ++lc) {
                                const T a = Value(A, i, e, lr, lc);
                                d[lr * B + lc] = lr != lc ? a : a == T(0) ? T(0) : _omega / a;
                            }
                        }
                    }
                }
            }
        });
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        const int32_t n = int32_t(_perm.size());
        EnsureWork(n * B);
        T* z = SolutionColumn();
        T* t = ResidualColumn();
        Scatter(in.Data(), z, 0, n);
        const int32_t numColors = NumColors();
        for (int32_t c = 0; c < numColors; ++c) {
            const int32_t b = _colorPtr[size_t(c)];
            const int32_t e = _colorPtr[size_t(c) + 1];
            ParallelForRange("ColoredSSORSolveL", b, e, ColorChunk(_L, b, e), std::max(1, e - b),
                             [&](int cb, int ce) { ForwardSweepRange(t, z, cb, ce); });
        }
        const T f = _omega * _scale;
        if (DiffersFromOne(f)) {
            for (int32_t p = 0; p < n * B; ++p) {
                t[p] *= f;
            }
        }
        for (int32_t c = numColors - 1; c >= 0; --c) {
            const int32_t b = _colorPtr[size_t(c)];
            const int32_t e = _colorPtr[size_t(c) + 1];
            ParallelForRange("ColoredSSORSolveU", b, e, ColorChunk(_U, b, e), std::max(1, e - b),
                             [&](int cb, int ce) { BackwardSweepRange(t, z, cb, ce); });
        }
        Gather(z, out.Data(), 0, n);
    }

    // The block form takes the participants' scalar ranges in whole block rows.
    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        const int32_t n = int32_t(_perm.size());
        const int32_t first = data.rBegin / B;
        const int32_t last = data.rEnd / B;
        BarrierHandle local(1);
        BarrierHandle& barrier = data.barrier != nullptr ? *data.barrier : local;
        if (data.threadIndex == 0) {
            EnsureWork(n * B);
        }
        ArriveAndWait(barrier);
        T* z = SolutionColumn();
        T* t = ResidualColumn();
        Scatter(in.Data(), z, first, last);
        ArriveAndWait(barrier);
        const int32_t numColors = NumColors();
        auto share = [&](int32_t c, int32_t& b, int32_t& e) {
            const int32_t start = _colorPtr[size_t(c)];
            const int32_t m = _colorPtr[size_t(c) + 1] - start;
            const int32_t chunk = (m + data.numThreads - 1) / data.numThreads;
            b = std::min(start + m, start + chunk * data.threadIndex);
            e = std::min(b + chunk, start + m);
        };
        for (int32_t c = 0; c < numColors; ++c) {
            int32_t b, e;
            share(c, b, e);
            if (b < e) {
                ForwardSweepRange(t, z, b, e);
            }
            ArriveAndWait(barrier);
        }
        const T f = _omega * _scale;
        if (DiffersFromOne(f)) {
            for (int32_t p = B * first; p < B * last; ++p) {
                t[p] *= f;
            }
            ArriveAndWait(barrier);
        }
        for (int32_t c = numColors - 1; c >= 0; --c) {
            int32_t b, e;
            share(c, b, e);
            if (b < e) {
                BackwardSweepRange(t, z, b, e);
            }
            ArriveAndWait(barrier);
        }
        Gather(z, out.Data(), first, last);
    }

    bool SupportsConcurrentSolve() const override { return true; }

    PreconditionerType GetType() const override { return PreconditionerType::ColoredSSOR; }

    static constexpr int32_t kBlockSize = B;
    int32_t NumColors() const { return _colorPtr.size() == 0 ? 0 : int32_t(_colorPtr.size()) - 1; }
    Span<const int32_t> ColorPtr() const { return Span<const int32_t>(_colorPtr.data(), _colorPtr.size()); }
    // The (block) row at each position.
    Span<const int32_t> ColorRows() const { return Span<const int32_t>(_colorRows.data(), _colorRows.size()); }

private:
    template <typename Op> static T Value(const Op& A, int32_t row, int32_t e, int lr, int lc) {
        if constexpr (B == 1) {
            return T(A._v[e]);
        } else {
            return T(A.BlockValue(row, e - A._ptr[row], lr, lc));
        }
    }

    template <typename Op>
    static void CopyBlock(const Op& A, int32_t row, int32_t e, Part& part, int32_t p, int32_t slot) {
        if constexpr (B == 1) {
            part._v[size_t(slot)] = T(A._v[e]);
        } else {
            const int64_t begin = part._ptr[p];
            const int64_t count = part._ptr[p + 1] - begin;
            T* block = part._v.data() + begin * B * B + (slot - begin) * B;
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    block[lr * B * count + lc] = Value(A, row, e, lr, lc);
                }
            }
        }
    }

    // z by position from in by row, for the (block) rows [first, last); Gather is the reverse.
    void Scatter(const T* in, T* z, int32_t first, int32_t last) const {
        for (int32_t i = first; i < last; ++i) {
            for (int r = 0; r < B; ++r) {
                z[B * _perm[size_t(i)] + r] = in[B * i + r];
            }
        }
    }
    void Gather(const T* z, T* out, int32_t first, int32_t last) const {
        for (int32_t i = first; i < last; ++i) {
            for (int r = 0; r < B; ++r) {
                out[B * i + r] = z[B * _perm[size_t(i)] + r];
            }
        }
    }

    // The two columns of the work matrix: the residual t and the solution z, by position.
    T* ResidualColumn() const { return _tmp.Data(); }
    T* SolutionColumn() const { return _tmp.Data() + _tmp.Rows(); }

    void EnsureWork(int32_t rows) const {
        if (_tmp.Rows() < rows || _tmp.Cols() < 2) {
            _tmp.Resize(rows, 2);
        }
    }

    static int ColorChunk(const Part& part, int32_t b, int32_t e) {
        const int64_t m = e - b;
        const int64_t entries = int64_t(part._ptr[e]) - int64_t(part._ptr[b]);
        return int(
            std::max<int64_t>(1, std::min<int64_t>(m, std::max<int64_t>(1, 10000 * m / (B * B * (entries + m))))));
    }

    // out rows of positions [b, e) = part z.
    void PartProduct(const Part& part, const T* z, T* out, int32_t b, int32_t e) const {
        const int32_t ld = _tmp.Rows();
        if constexpr (B == 1) {
            part.AccessorApplyToRange(details::ColMajorAccessor<const T>{z, ld},
                                      details::ColMajorAccessor<T>{out, ld}, 1, b, e);
        } else {
            part.AccessorApplyToRange(details::ColMajorAccessor<const T>{z, ld},
                                      details::ColMajorAccessor<T>{out, ld}, B * b, B * e);
        }
    }

    // t = in - L z, then z = (D/w + strictly lower part of D)^-1 t over positions [b, e) of one colour.
    void ForwardSweepRange(T* t, T* z, int32_t b, int32_t e) const {
        if (b == e) {
            return;
        }
        PartProduct(_L, z, t, b, e);
        for (int32_t p = b; p < e; ++p) {
            const T* d = &_diag[size_t(p) * B * B];
            T* tp = t + B * p;
            T* zp = z + B * p;
            for (int r = 0; r < B; ++r) {
                tp[r] = zp[r] - tp[r];
                for (int c = 0; c < r; ++c) {
                    tp[r] -= d[r * B + c] * zp[c];
                }
                zp[r] = d[r * B + r] * tp[r];
            }
        }
    }

    // z = U z, t = t - z, then z = (D/w + strictly upper part of D)^-1 t, backwards within a block.
    void BackwardSweepRange(T* t, T* z, int32_t b, int32_t e) const {
        if (b == e) {
            return;
        }
        PartProduct(_U, z, z, b, e);
        for (int32_t p = b; p < e; ++p) {
            const T* d = &_diag[size_t(p) * B * B];
            T* tp = t + B * p;
            T* zp = z + B * p;
            for (int r = B - 1; r >= 0; --r) {
                tp[r] = tp[r] - zp[r];
                for (int c = r + 1; c < B; ++c) {
                    tp[r] -= d[r * B + c] * zp[c];
                }
                zp[r] = d[r * B + r] * tp[r];
            }
        }
    }

    Part _L;
    Part _U;
    DynamicArray<T> _diag;
    T _omega;
    T _scale;
    DynamicArray<int32_t> _colorPtr;
    DynamicArray<int32_t> _colorRows;
    DynamicArray<int32_t> _perm;
    mutable Matrix<T, -1, -1> _tmp;
};

} // namespace colored_detail

// Compressed rows (owning or view).
template <typename T, typename I, typename J, template <typename...> class S>
class ColoredSSORPrec<SparseMatrix<T, I, J, S>> final
    : public colored_detail::ColoredSSORRows<std::remove_const_t<T>, 1> {
public:
    using colored_detail::ColoredSSORRows<std::remove_const_t<T>, 1>::ColoredSSORRows;
};

// Rows of 3 x 3 or 4 x 4 blocks (owning or view), coloured by block rows.
template <typename T, int B, typename I, typename J, template <typename...> class S>
class ColoredSSORPrec<BlockSparseMatrix<T, B, I, J, S>> final
    : public colored_detail::ColoredSSORRows<std::remove_const_t<T>, B> {
public:
    using colored_detail::ColoredSSORRows<std::remove_const_t<T>, B>::ColoredSSORRows;
};

// Dense operators: the compressed rows without exact zeros, coloured as above.
template <typename T, krylov::Ownership O>
class ColoredSSORPrec<Matrix<T, -1, -1, Direction::ColMajor, O>> final : public Preconditioner<float> {
public:
    ColoredSSORPrec(const Matrix<T, -1, -1, Direction::ColMajor, O>& A, float omega) {
        const OwningSparseMatrix sparse = OwningSparseMatrix::FromDense(
            Matrix<const float, -1, -1, Direction::ColMajor, Ownership::View, 0>(A.Data(), A.Rows(), A.Cols()));
        _sparsePrec = std::make_unique<ColoredSSORPrec<OwningSparseMatrix>>(sparse, omega);
    }

    void Solve(const ConstVector& in, const Vector& out) const override { _sparsePrec->Solve(in, out); }
    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        _sparsePrec->ConcurrentSolve(in, out, data);
    }
    bool SupportsConcurrentSolve() const override { return true; }
    PreconditionerType GetType() const override { return PreconditionerType::ColoredSSOR; }

    const ColoredSSORPrec<OwningSparseMatrix>& Sparse() const { return *_sparsePrec; }

private:
    std::unique_ptr<ColoredSSORPrec<OwningSparseMatrix>> _sparsePrec;
};

} // namespace tarvo::krylov
