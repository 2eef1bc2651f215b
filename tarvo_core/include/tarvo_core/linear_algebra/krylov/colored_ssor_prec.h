#pragma once

// SSOR over a graph colouring of the operator: rows of one colour are not coupled, so each sweep
// relaxes a whole colour at once, in parallel, and only the colours run in sequence. The rows are
// renumbered by colour (a "position" is a row's index in colour order); the strictly lower and
// upper parts in that order are kept as compressed rows. The result is the SSOR preconditioner of
// the renumbered matrix: z = (D/w + U)^-1 (2 - w) (D/w) (D/w + L)^-1 in, by position.
//
// The colouring is greedy, largest degree first, and looks only at the columns a row lists: it is
// proper for operators with a symmetric sparsity pattern, which the solver's systems have.
//
// ConcurrentSolve is entered by every participant of a parallel apply at once: each relaxes its
// share of every colour and all meet at the counting barrier after each colour (also when their
// share is empty). Dense operators are converted to compressed rows (exact zeros dropped) at
// construction; the preconditioner keeps no reference to the operator.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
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
// the smallest colour none of its listed columns has.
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

template <> class ColoredSSORPrec<OwningSparseMatrix> final : public Preconditioner<float> {
public:
    ColoredSSORPrec(const OwningSparseMatrix& A, float omega)
        : _omega(omega), _scale(float((2.0 - double(omega)) / double(omega))) {
        const int32_t n = A.Rows();
        _invDiag.Resize(size_t(n), 0.0f);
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
        DynamicArray<float> lValues, uValues;
        lValues.Resize(lIdx.size(), 0.0f);
        uValues.Resize(uIdx.size(), 0.0f);
        _L = OwningSparseMatrix(A.Cols(), std::move(lPtr), std::move(lIdx), std::move(lValues));
        _U = OwningSparseMatrix(A.Cols(), std::move(uPtr), std::move(uIdx), std::move(uValues));
        SetNumericalValues(A);
    }

    // A's current values; A must have the pattern it had at construction.
    void SetNumericalValues(const OwningSparseMatrix& A) {
        const int32_t n = A.Rows();
        const int64_t nnz = std::max<int64_t>(1, A.NumNonZeros());
        const int32_t minChunk = std::min<int32_t>(n, int32_t(std::max<int64_t>(1, 10000 * int64_t(n) / nnz)));
        ParallelForRange("ColoredSSORPrecSetup", 0, n, std::max(1, minChunk), std::max(1, n), [&](int begin, int end) {
            for (int32_t i = begin; i < end; ++i) {
                const int32_t p = _perm[size_t(i)];
                int32_t lSlot = _L._ptr[p];
                int32_t uSlot = _U._ptr[p];
                for (int32_t e = A._ptr[i]; e < A._ptr[i + 1]; ++e) {
                    const int32_t q = _perm[size_t(A._idx[e])];
                    const float a = A._v[e];
                    if (q < p) {
                        _L._v[size_t(lSlot++)] = a;
                    } else if (q > p) {
                        _U._v[size_t(uSlot++)] = a;
                    } else {
                        _invDiag[size_t(p)] = a == 0.0f ? 0.0f : _omega / a;
                    }
                }
            }
        });
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        const int32_t n = int32_t(_perm.size());
        EnsureWork(n);
        float* z = SolutionColumn();
        float* t = ResidualColumn();
        for (int32_t i = 0; i < n; ++i) {
            z[_perm[size_t(i)]] = in.Data()[i];
        }
        const int32_t numColors = NumColors();
        for (int32_t c = 0; c < numColors; ++c) {
            const int32_t b = _colorPtr[size_t(c)];
            const int32_t e = _colorPtr[size_t(c) + 1];
            ParallelForRange("ColoredSSORSolveL", b, e, ColorChunk(_L, b, e), std::max(1, e - b),
                             [&](int cb, int ce) { ForwardSweepRange(t, z, cb, ce); });
        }
        const float f = _omega * _scale;
        if (DiffersFromOne(f)) {
            for (int32_t p = 0; p < n; ++p) {
                t[p] *= f;
            }
        }
        for (int32_t c = numColors - 1; c >= 0; --c) {
            const int32_t b = _colorPtr[size_t(c)];
            const int32_t e = _colorPtr[size_t(c) + 1];
            ParallelForRange("ColoredSSORSolveU", b, e, ColorChunk(_U, b, e), std::max(1, e - b),
                             [&](int cb, int ce) { BackwardSweepRange(t, z, cb, ce); });
        }
        for (int32_t i = 0; i < n; ++i) {
            out.Data()[i] = z[_perm[size_t(i)]];
        }
    }

    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        const int32_t n = int32_t(_perm.size());
        BarrierHandle local(1);
        BarrierHandle& barrier = data.barrier != nullptr ? *data.barrier : local;
        if (data.threadIndex == 0) {
            EnsureWork(n);
        }
        ArriveAndWait(barrier);
        float* z = SolutionColumn();
        float* t = ResidualColumn();
        for (int32_t i = data.rBegin; i < data.rEnd; ++i) {
            z[_perm[size_t(i)]] = in.Data()[i];
        }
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
        const float f = _omega * _scale;
        if (DiffersFromOne(f)) {
            for (int32_t p = data.rBegin; p < data.rEnd; ++p) {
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
        for (int32_t i = data.rBegin; i < data.rEnd; ++i) {
            out.Data()[i] = z[_perm[size_t(i)]];
        }
    }

    PreconditionerType GetType() const override { return PreconditionerType::ColoredSSOR; }

    int32_t NumColors() const { return _colorPtr.size() == 0 ? 0 : int32_t(_colorPtr.size()) - 1; }
    Span<const int32_t> ColorPtr() const { return Span<const int32_t>(_colorPtr.data(), _colorPtr.size()); }
    Span<const int32_t> ColorRows() const { return Span<const int32_t>(_colorRows.data(), _colorRows.size()); }

private:
    // The two columns of the work matrix: the residual t and the solution z, by position.
    float* ResidualColumn() const { return _tmp.Data(); }
    float* SolutionColumn() const { return _tmp.Data() + _tmp.Rows(); }

    void EnsureWork(int32_t n) const {
        if (_tmp.Rows() < n || _tmp.Cols() < 2) {
            _tmp.Resize(n, 2);
        }
    }

    int ColorChunk(const OwningSparseMatrix& part, int32_t b, int32_t e) const {
        const int64_t m = e - b;
        const int64_t entries = int64_t(part._ptr[e]) - int64_t(part._ptr[b]);
        return int(std::max<int64_t>(1, std::min<int64_t>(m, std::max<int64_t>(1, 10000 * m / (entries + m)))));
    }

    // t = in - L z, z = invDiag t over positions [b, e) of one colour.
    void ForwardSweepRange(float* t, float* z, int32_t b, int32_t e) const {
        if (b == e) {
            return;
        }
        const int32_t ld = _tmp.Rows();
        _L.AccessorApplyToRange(details::ColMajorAccessor<const float>{z, ld}, details::ColMajorAccessor<float>{t, ld},
                                1, b, e);
        for (int32_t p = b; p < e; ++p) {
            t[p] = z[p] - t[p];
            z[p] = _invDiag[size_t(p)] * t[p];
        }
    }

    void BackwardSweepRange(float* t, float* z, int32_t b, int32_t e) const {
        if (b == e) {
            return;
        }
        const int32_t ld = _tmp.Rows();
        _U.AccessorApplyToRange(details::ColMajorAccessor<const float>{z, ld}, details::ColMajorAccessor<float>{z, ld},
                                1, b, e);
        for (int32_t p = b; p < e; ++p) {
            t[p] = t[p] - z[p];
            z[p] = _invDiag[size_t(p)] * t[p];
        }
    }

    OwningSparseMatrix _L;
    OwningSparseMatrix _U;
    DynamicArray<float> _invDiag;
    float _omega;
    float _scale;
    DynamicArray<int32_t> _colorPtr;
    DynamicArray<int32_t> _colorRows;
    DynamicArray<int32_t> _perm;
    mutable Matrix<float, -1, -1> _tmp;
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
    PreconditionerType GetType() const override { return PreconditionerType::ColoredSSOR; }

    const ColoredSSORPrec<OwningSparseMatrix>& Sparse() const { return *_sparsePrec; }

private:
    std::unique_ptr<ColoredSSORPrec<OwningSparseMatrix>> _sparsePrec;
};

} // namespace tarvo::krylov
