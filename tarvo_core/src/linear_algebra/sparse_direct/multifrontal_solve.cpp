// Solve with a multifrontal factor in place: forward sweep (unit lower factor, then the reciprocal
// pivots) front by front upwards, backward sweep with the transposed factor downwards. Only the
// update rows of a front move between the solution and the front-local scratch; the pivot values
// of every panel are one contiguous range on which the kernels work directly.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "linear_algebra/gemm_kernels.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/sparse_direct/multifrontal.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {
namespace details {
namespace {

// y(0..m-1) op= A(0..m-1, 0..n-1) x for a column-major A: the plain single-column product.
template <typename T, GemmOp Op> void ColumnProduct(T* y, const T* A, int32_t ld, const T* x, int32_t m, int32_t n) {
    // An empty target is normal here: the last panel of a front without update rows passes m = R -
    // w = 0.
    if (m <= 0) {
        return;
    }
    // With no columns the product is zero, so Assign must still overwrite whatever y held, while
    // Add and Subtract leave y as it is.
    if (n <= 0) {
        if constexpr (Op == GemmOp::Assign) {
            std::fill(y, y + m, T(0));
        }
        return;
    }
    if constexpr (std::is_same_v<T, float> && Op == GemmOp::Assign) {
        DenseMatVec(y, ColMajorAccessor<const float>{A, ld}, x, m, n);
    } else if constexpr (std::is_same_v<T, float> && Op == GemmOp::Add) {
        DenseMatVec32(y, ColMajorAccessor<const float>{A, ld}, x, m, n);
    } else if constexpr (Op == GemmOp::Subtract) {
        MatMatSubtractKernel<T>(y, ColMajorAccessor<const T>{A, ld}, x, m, n);
    } else {
        MatMatStripKernel<T, Op, -1, false>(ColMajorAccessor<T>{y, m}, ColMajorAccessor<const T>{A, ld},
                                            ColMajorAccessor<const T>{x, n}, m, 1, n);
    }
}

// y(0..m-1) -= A^T v for a column-major A of r rows and m columns (the dot form on A^T).
template <typename T> void TransposedSubtract(T* y, const T* A, int32_t ld, const T* v, int32_t m, int32_t r) {
    if (m <= 0 || r <= 0) {
        return;
    }
    // Viewing the column-major A through a row-major accessor with the same ld reads it as its
    // transpose, so nothing is copied.
    MatMatDotKernel<T, GemmOp::Subtract, -1>(ColMajorAccessor<T>{y, m}, RowMajorAccessor<const T>{A, ld},
                                             ColMajorAccessor<const T>{v, r}, m, 1, r);
}

// Rows j+1 .. w-1 of the unit lower triangle from column j on, one fused step at a time.
template <typename T> void ForwardSubstitute(T* y, const T* D, int32_t ld, int32_t j, int32_t w) {
    // Row j is already final on entry: the caller has subtracted columns 0 to j-1 and the diagonal
    // counts as one. The stored diagonal entry is not read, because it holds the factor that
    // ForwardSolveFronts multiplies in afterwards.
    for (int32_t r = j + 1; r < w; ++r) {
        T v = y[r];
        for (int32_t m = j; m < r; ++m) {
            v = std::fma(-D[r + static_cast<size_t>(m) * ld], y[m], v);
        }
        y[r] = v;
    }
}

// Rows t-2 .. 0 of the transposed unit lower triangle of rows 0 .. t-1.
template <typename T> void BackwardSubstitute(T* y, const T* D, int32_t ld, int32_t t) {
    // Row t-1 has no row below it in this block, so it is final on entry. The loop must run
    // upwards, since row c needs rows c+1 to t-1 already solved.
    for (int32_t c = t - 2; c >= 0; --c) {
        T v = y[c];
        const T* column = D + static_cast<size_t>(c) * ld;
        for (int32_t r = c + 1; r < t; ++r) {
            v = std::fma(-column[r], y[r], v);
        }
        y[c] = v;
    }
}

} // namespace

// Solves rows j to j+23 of a panel's unit lower triangle. Rows 0 to j-1 must already be solved:
// their share is removed in one matrix product, which leaves a separate 24-row triangle. Callers
// therefore advance j from 0 in steps of 24.
template <typename T> void LowerSolve24(T* y, const T* D, int32_t ld, int32_t j) {
    if (j > 0) {
        ColumnProduct<T, GemmOp::Subtract>(y + j, D + j, ld, y, 24, j);
    }
    T* block = y + j;
    const T* d = D + j + static_cast<size_t>(j) * ld;
    for (int32_t r = 1; r < 24; ++r) {
        T v = block[r];
        for (int32_t m = 0; m < r; ++m) {
            v = std::fma(-d[r + static_cast<size_t>(m) * ld], block[m], v);
        }
        block[r] = v;
    }
}

// Solves rows e-24 to e-1 of the transposed triangle, with e at least 24. Rows e to w-1 must
// already be final, because their product with this block's columns is subtracted first. Callers
// therefore step e down from w, the reverse of LowerSolve24.
template <typename T> void LowerTransposeSolve24(T* y, const T* D, int32_t ld, int32_t e, int32_t w) {
    const int32_t b = e - 24;
    if (e < w) {
        TransposedSubtract<T>(y + b, D + e + static_cast<size_t>(b) * ld, ld, y + e, 24, w - e);
    }
    T* block = y + b;
    const T* d = D + b + static_cast<size_t>(b) * ld;
    for (int32_t c = 22; c >= 0; --c) {
        T v = block[c];
        const T* column = d + static_cast<size_t>(c) * ld;
        for (int32_t r = c + 1; r < 24; ++r) {
            v = std::fma(-column[r], block[r], v);
        }
        block[c] = v;
    }
}

// Overwrites x, given in elimination order, with the forward result scaled by the pivots. The
// scratch work is indexed by front row and accumulates the products of the panels done so far, so
// a later panel picks up its corrections there and the update rows reach x only once, at the end
// of the front.
template <int N, typename T, size_t B>
void ForwardSolveFronts(const SymbolicEliminationTree& tree, const LMatrix<T, B>& factor, T* x, T* work) {
    const int nf = static_cast<int>(tree._parents.size());
    // Start of the current panel in x. It runs on across panels and fronts, which relies on the
    // pivot columns being numbered consecutively in front order.
    size_t a = 0;
    for (int f = 0; f < nf; ++f) {
        const FrontView<T> view = MakeFrontView(factor, f);
        PanelWalk<T, B> walk(view);
        Tile<T> panel;
        size_t Cp = 0;
        while (walk.Next(panel)) {
            const int32_t w = static_cast<int32_t>(panel.cols);
            const int32_t R = static_cast<int32_t>(panel.rows);
            const T* D = panel.data;
            T* y = x + a;
            // Entries Cp to Cp+w-1 of work now hold what all earlier panels of this front
            // contribute to these pivots. The first panel has no such sum, and work may still hold
            // values of the previous front.
            if (Cp > 0) {
                for (int32_t m = 0; m < w; ++m) {
                    y[m] -= work[Cp + m];
                }
            }
            int32_t j = 0;
            for (; j + 24 <= w; j += 24) {
                LowerSolve24<T>(y, D, R, j);
            }
            if (j < w) {
                if (j > 0) {
                    ColumnProduct<T, GemmOp::Subtract>(y + j, D + j, R, y, w - j, j);
                }
                ForwardSubstitute<T>(y, D, R, j, w);
            }
            // The first panel assigns and so replaces leftovers without a separate clearing pass;
            // later panels add. With 200 rows, 100 columns and B = 96, the first panel writes
            // work[96..199]; the second has w = 4 and R = 104, reads work[96..99] and adds to
            // work[100..199].
            if (Cp == 0) {
                ColumnProduct<T, GemmOp::Assign>(work + w, D + w, R, y, R - w, w);
            } else {
                ColumnProduct<T, GemmOp::Add>(work + Cp + w, D + w, R, y, R - w, w);
            }
            // The scaling must come after the product above, which needs the unscaled forward
            // values. The diagonal entry of column m lies at m + m * R because each panel has its
            // own leading dimension R.
            for (int32_t m = 0; m < w; ++m) {
                y[m] *= D[m + static_cast<size_t>(m) * R];
            }
            a += static_cast<size_t>(w);
            Cp += static_cast<size_t>(w);
        }
        // Scatter the front's update rows into the nodes they belong to (all in later fronts).
        if (view.cols == 0) {
            continue;
        }
        // The row list of a front names its own pivot nodes first, width of them, and then the
        // update nodes. Entries are nodes, so each stands for N consecutive scalars of x.
        const int* rows = tree._rowIndices.data() + tree._rowOffsets[f];
        const int width = tree.FrontWidth(f);
        const int updates = static_cast<int>(tree._rowOffsets[f + 1] - tree._rowOffsets[f]) - width;
        const T* source = work + view.cols;
        for (int h = 0; h < updates; ++h) {
            T* target = x + static_cast<size_t>(N) * rows[width + h];
            for (int q = 0; q < N; ++q) {
                target[q] -= source[N * h + q];
            }
        }
    }
}

// Turns the scaled forward result in x into the solution, still in elimination order. Fronts and
// panels run in exactly the reverse of the forward order, since each pivot depends on solution
// values of later rows.
template <int N, typename T, size_t B>
void BackwardSolveFronts(const SymbolicEliminationTree& tree, const LMatrix<T, B>& factor, T* x, T* work) {
    const int nf = static_cast<int>(tree._parents.size());
    if (nf < 1) {
        return;
    }
    size_t end = static_cast<size_t>(N) * tree._frontColumns[nf];
    for (int f = nf - 1; f >= 0; --f) {
        const FrontView<T> view = MakeFrontView(factor, f);
        const size_t c = view.cols;
        const int* rows = tree._rowIndices.data() + tree._rowOffsets[f];
        const int width = tree.FrontWidth(f);
        const int updates = static_cast<int>(tree._rowOffsets[f + 1] - tree._rowOffsets[f]) - width;
        // These nodes belong to later fronts, which this descending loop has already finished, so
        // their values are final. Copying them behind the c pivot slots gives the panels one
        // contiguous vector for all rows below them.
        for (int h = 0; h < updates; ++h) {
            const T* source = x + static_cast<size_t>(N) * rows[width + h];
            for (int q = 0; q < N; ++q) {
                work[c + N * h + q] = source[q];
            }
        }
        if (c == 0) {
            continue;
        }
        const size_t panels = (c + B - 1) / B;
        for (size_t k = panels; k-- > 0;) {
            const size_t Cp = k * B;
            const int32_t w = static_cast<int32_t>(std::min(B, c - Cp));
            const int32_t R = static_cast<int32_t>(view.rows - Cp);
            // Panel k starts after k panels whose row counts shrink by B each time, hence the
            // quadratic term. With B = 6, 20 rows and k = 2 the offset is 12 * 20 - 18 * 2 * 1 =
            // 204, which equals 6 * 20 + 6 * 14. Halving B * B is exact because B is even in each
            // instantiation.
            const T* D = view.data + Cp * view.rows - (B * B / 2) * k * (k > 0 ? k - 1 : 0);
            T* y = x + (end - static_cast<size_t>(w));
            // The rows below the panel are later pivots of this front followed by its update rows.
            // Both are read from work, where the former were put by the copy at the end of each
            // later panel.
            TransposedSubtract<T>(y, D + w, R, work + Cp + w, w, R - w);
            int32_t t = w;
            if (w >= 24) {
                // Blocks are cut from the bottom, so the remainder sits at the top, unlike in the
                // forward sweep. For w = 60 the calls use e = 60 and e = 36, and rows 0 to 11
                // remain with t = 12.
                for (int32_t e = w; e >= 24; e -= 24) {
                    LowerTransposeSolve24<T>(y, D, R, e, w);
                }
                t = w % 24;
            }
            if (t > 0 && w - t > 0) {
                TransposedSubtract<T>(y, D + t, R, y + t, t, w - t);
            }
            if (t >= 2) {
                BackwardSubstitute<T>(y, D, R, t);
            }
            if (Cp > 0) {
                std::copy(y, y + w, work + Cp);
            }
            end -= static_cast<size_t>(w);
        }
    }
}

} // namespace details

namespace {

// An owning vector of n scalars on the default allocator, released on every way out.
template <typename T> struct SolveVector {
    // At least one element is requested, so the size is never zero. The destructor has to repeat
    // the same size expression, and the contents start uninitialized.
    explicit SolveVector(size_t count) : n(count) {
        data = static_cast<T*>(GetDefaultAllocator()->Allocate(std::max<size_t>(n, 1) * sizeof(T), alignof(T)));
    }
    ~SolveVector() { GetDefaultAllocator()->Deallocate(data, std::max<size_t>(n, 1) * sizeof(T), alignof(T)); }
    // A copy would hold the same pointer and free it a second time.
    SolveVector(const SolveVector&) = delete;
    SolveVector& operator=(const SolveVector&) = delete;

    size_t n;
    T* data;
};

} // namespace

// Permutes rhs into elimination order, runs both sweeps on that copy and permutes the result back
// into rhs. The ordering must list each node once, as a repeated entry would leave another node
// unsolved.
template <int N, typename T, size_t B>
void MultiFrontalSolveInPlace(const SymbolicEliminationTree& tree, const FrontalOrganizer& organizer,
                              const LMatrix<T, B>& factor, Span<int const> ordering,
                              Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0> rhs) {
    (void)organizer;
    const size_t n = static_cast<size_t>(rhs.Rows());
    TARVO_ASSERT_MSG(n % N == 0, "The right-hand side's length (%zu) is not a multiple of the block size.", n);
    TARVO_ASSERT_MSG(ordering.size() == n / N, "The ordering has %zu entries for %zu nodes.",
                     static_cast<size_t>(ordering.size()), n / N);
    // If execution continues past the assertions, a mismatched size returns here with rhs
    // unchanged.
    if (n == 0 || n % N != 0 || ordering.size() != n / N) {
        return;
    }
    T* b = rhs.Data();
    SolveVector<T> x(n);
    // One scratch vector serves both sweeps, since each front fills the entries it reads. Its
    // length n requires that no front has more than n scalar rows.
    SolveVector<T> work(n);
    for (size_t q = 0; q < n / N; ++q) {
        for (int c = 0; c < N; ++c) {
            // Position q takes node ordering[q]: with N = 3 and ordering[2] = 5, x[6..8] receives
            // b[15..17].
            x.data[N * q + c] = b[static_cast<size_t>(N) * ordering[q] + c];
        }
    }
    details::ForwardSolveFronts<N, T, B>(tree, factor, x.data, work.data);
    details::BackwardSolveFronts<N, T, B>(tree, factor, x.data, work.data);
    for (size_t q = 0; q < n / N; ++q) {
        for (int c = 0; c < N; ++c) {
            b[static_cast<size_t>(N) * ordering[q] + c] = x.data[N * q + c];
        }
    }
}

template TARVO_CORE_API void details::LowerSolve24<float>(float*, const float*, int32_t, int32_t);
template TARVO_CORE_API void details::LowerSolve24<double>(double*, const double*, int32_t, int32_t);
template TARVO_CORE_API void details::LowerTransposeSolve24<float>(float*, const float*, int32_t, int32_t, int32_t);
template TARVO_CORE_API void details::LowerTransposeSolve24<double>(double*, const double*, int32_t, int32_t,
                                                                    int32_t);

#define TARVO_MULTIFRONTAL_SOLVE(N, T, B)                                                                             \
    template TARVO_CORE_API void details::ForwardSolveFronts<N, T, B>(const SymbolicEliminationTree&,                 \
                                                                      const LMatrix<T, B>&, T*, T*);                  \
    template TARVO_CORE_API void details::BackwardSolveFronts<N, T, B>(const SymbolicEliminationTree&,                \
                                                                       const LMatrix<T, B>&, T*, T*);                 \
    template TARVO_CORE_API void MultiFrontalSolveInPlace<N, T, B>(                                                   \
        const SymbolicEliminationTree&, const FrontalOrganizer&, const LMatrix<T, B>&, Span<int const>,               \
        Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>);

// Only these combinations are instantiated here. A full panel of 96 splits into four blocks of 24
// with no remainder, while panels of 6 never reach the 24-row kernels and use plain substitution.
TARVO_MULTIFRONTAL_SOLVE(1, float, 96)
TARVO_MULTIFRONTAL_SOLVE(3, float, 96)
TARVO_MULTIFRONTAL_SOLVE(4, float, 96)
TARVO_MULTIFRONTAL_SOLVE(1, double, 96)
TARVO_MULTIFRONTAL_SOLVE(2, double, 96)
TARVO_MULTIFRONTAL_SOLVE(3, double, 96)
TARVO_MULTIFRONTAL_SOLVE(4, double, 96)
TARVO_MULTIFRONTAL_SOLVE(1, double, 6)
TARVO_MULTIFRONTAL_SOLVE(3, float, 6)
TARVO_MULTIFRONTAL_SOLVE(3, double, 6)

} // namespace tarvo
