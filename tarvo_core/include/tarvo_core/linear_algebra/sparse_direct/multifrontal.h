#pragma once

// Multifrontal L*D*L^T factorisation of a symmetric block-sparse matrix (blocks of N x N scalars,
// N = 1 to 4) and the solve with the factor in place. No pivoting: the factor exists for
// symmetric positive definite and quasi-definite matrices.
//
// Phases, as a direct solver drives them:
//   - analysis, once per pattern: an ordering of the block rows (ComputeFillReducingOrdering, or
//     the identity), SymbolicEliminationTree over the block graph (which refines the ordering in
//     place), FrontalOrganizer with the panel width B and N, the factor LMatrix<T, B> and an
//     AssemblyHelper;
//   - factorisation, on every numeric update: FactorizeMultifrontal (or, one root subtree at a
//     time, FactorSubtree on a cleared factor);
//   - solve: MultiFrontalSolveInPlace with the refined ordering and the right-hand side, which is
//     overwritten with the solution.
// T is float or double; B is 96 or 6 (N divides B). The instances that exist: (N, T, B) =
// (1, float, 96), (3, float, 96), (4, float, 96), (1, double, 96), (2, double, 96),
// (3, double, 96), (4, double, 96), (1, double, 6), (3, float, 6), (3, double, 6).

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_direct/assembly_helper.h"
#include "tarvo_core/linear_algebra/sparse_direct/elimination_tree.h"
#include "tarvo_core/linear_algebra/sparse_direct/factor_storage.h"
#include "tarvo_core/linear_algebra/sparse_direct/frontal_organizer.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The matrix a factorisation reads: a compressed-row matrix for N = 1, a block-sparse view of
// N x N blocks otherwise. Only the values of the pattern that was analysed are read.
template <int N, typename T>
using MultifrontalMatrixView = std::conditional_t<N == 1, SparseMatrixView<T const>, BlockSparseMatrixView<T const, N>>;

// The dense scratch of one factorisation call: B x B elements for the scaled operands of the
// front products (the parallel front steps take more, see FactoriseFront).
template <typename T> struct Scratch {
    size_t count = 0;
    T* data = nullptr;
};

// How a factorisation ended.
enum class MultifrontalStatus : int32_t {
    Success = 0,
    // A front's stored reciprocal pivot is zero, infinite or NaN: the matrix is singular or needs
    // pivoting. The factor is left partly written.
    BadPivot = 1,
    // An allocation failed (workspace, scratch or a product's heap chunk).
    OutOfMemory = 2,
};

struct MultifrontalResult {
    MultifrontalStatus status = MultifrontalStatus::Success;
    // The first front found with a bad pivot, or -1.
    int front = -1;
};

// ---------------------------------------------------------------------------------------------
// Per-front steps. Each exists once per (T, B) for the factorisation and update, and per (N, T, B)
// for the assembly and extend-add. The front steps work on row blocks of at most
// kFrontRowBlock rows (and the update on tiles), in the same order whether or not workers help,
// so a factor comes out bit for bit the same on any number of threads.

inline constexpr int kFrontRowBlock = 512;

namespace details {
// Lets the front steps of one large front spread their row blocks and tiles over the workers of
// the task scheduler bound to the calling thread. Null (or a front too small to be worth it)
// runs everything on the caller.
struct FrontParallelism;
} // namespace details

// Factorises the front's assembled pivot columns in place, panel by panel, left-looking: each
// panel is updated by the earlier ones through their pivot-scaled rows, its diagonal block is
// factorised by LdltInPlace, the rows below are solved against it in 24-column chunks and scaled
// by the reciprocal pivots. Stores 1/d on the diagonal and L below. Returns 0.
template <typename T, size_t B>
TARVO_CORE_API int FactoriseFront(Scratch<T>& scratch, const FrontView<T>& front,
                                  const details::FrontParallelism* parallelism = nullptr);

// Forms the front's update matrix, -L21 D L21^T over its lower triangle, tile by tile: overwriting
// its previous contents when overwrite is set (the front had no children), adding otherwise.
template <typename T, size_t B>
TARVO_CORE_API void FormUpdate(Scratch<T>& scratch, const FrontView<T>& front, const UpdateView<T>& update,
                               bool overwrite, const details::FrontParallelism* parallelism = nullptr);

// Adds the matrix blocks of the front's pivot block columns into its storage; with noChildren
// each block column is zeroed from its top row first.
template <int N, typename T, size_t B>
TARVO_CORE_API void AssembleFront(LMatrix<T, B>& factor, const AssemblyHelper& assembly,
                                  const MultifrontalMatrixView<N, T>& matrix, int front, bool noChildren);

// Sets the parent's pivot columns and update matrix to the child's contributions (zero where the
// child has none). The child's update matrix may share memory with the parent's (both anchored at
// the same end): every child entry is read before the parent's writes reach it.
template <int N, typename T, size_t B>
TARVO_CORE_API void ExtendAddFirstChild(const UpdateView<T>& child, const FrontView<T>& parent,
                                        const UpdateView<T>& parentUpdate, const IndexRun* runs, int runCount);

// Adds the child's contributions to the parent's pivot columns and update matrix.
template <int N, typename T, size_t B>
TARVO_CORE_API void ExtendAddNextChild(const UpdateView<T>& child, const FrontView<T>& parent,
                                       const UpdateView<T>& parentUpdate, const IndexRun* runs, int runCount);

// Factorises the fronts of tree.SubtreeRange(subtree) on the calling thread, with one workspace
// of the root's peakWorkspace. rootSpan is empty or holds at least the root's updateSize elements;
// the root's update matrix is then written there, anchored at its end. The fronts' pivot columns
// must be cleared before the first call of a factorisation (FactorizeMultifrontal does it).
// After every front its reciprocal pivots are checked: returns -1 when all were finite, otherwise
// the front with a zero or non-finite pivot, where the call stopped. Allocation failures throw.
template <int N, typename T, size_t B>
TARVO_CORE_API int FactorSubtree(const SymbolicEliminationTree& tree, const FrontalOrganizer& organizer,
                                 LMatrix<T, B>& factor, const MultifrontalMatrixView<N, T>& matrix,
                                 const AssemblyHelper& assembly, int subtree, Span<T> rootSpan);

// Clears the factor and factorises the whole forest. With parallel set and a task scheduler
// bound to the calling thread, the branches of PickBranches run concurrently on its workers
// (each branch root's update matrix in a buffer of its own), then the fronts above them in
// postorder with their row blocks and tiles spread over the workers; the factor is bit for bit the
// one of the serial order (every root through FactorSubtree). OpenBLAS stays on one thread per
// call. Failures (a bad pivot, std::bad_alloc) are reported, never thrown.
template <int N, typename T, size_t B>
TARVO_CORE_API MultifrontalResult FactorizeMultifrontal(const SymbolicEliminationTree& tree,
                                                        const FrontalOrganizer& organizer, LMatrix<T, B>& factor,
                                                        const MultifrontalMatrixView<N, T>& matrix,
                                                        const AssemblyHelper& assembly, bool parallel);

// ---------------------------------------------------------------------------------------------
// Solve

// Solves A x = b with the completed factor: copies rhs into elimination order (N scalars per
// ordering entry), runs the forward sweep (L, then D^-1) and the backward sweep (L^T) and copies
// the solution back over rhs. ordering is the position -> caller node permutation that the
// analysis left (n / N entries; n = rhs rows must be a multiple of N: both asserted). Two vectors
// of n scalars are allocated; rhs is written only at the end. Runs on the calling thread.
template <int N, typename T, size_t B>
TARVO_CORE_API void MultiFrontalSolveInPlace(const SymbolicEliminationTree& tree, const FrontalOrganizer& organizer,
                                             const LMatrix<T, B>& factor, Span<int const> ordering,
                                             Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0> rhs);

namespace details {

// x (elimination order) from b to D^-1 L^-1 b, front by front in increasing order; work is
// front-local scratch of the same length.
template <int N, typename T, size_t B>
TARVO_CORE_API void ForwardSolveFronts(const SymbolicEliminationTree& tree, const LMatrix<T, B>& factor, T* x,
                                       T* work);
// x from z to L^-T z, front by front in decreasing order.
template <int N, typename T, size_t B>
TARVO_CORE_API void BackwardSolveFronts(const SymbolicEliminationTree& tree, const LMatrix<T, B>& factor, T* x,
                                        T* work);

// Block kernels of the sweeps over one diagonal block D (column-major, leading dimension ld) and
// the block column's range y of the solution vector.
// Rows j .. j + 23 of the forward substitution (j a multiple of 24, j + 24 <= w): the columns
// before j are subtracted first by the plain product, then the unit triangle, one fused
// multiply-subtract at a time.
template <typename T> TARVO_CORE_API void LowerSolve24(T* y, const T* D, int32_t ld, int32_t j);
// Rows e - 24 .. e - 1 of the backward substitution with D^T (24 <= e <= w): the rows e .. w - 1
// (already final) are subtracted first, then the unit triangle from the bottom up.
template <typename T> TARVO_CORE_API void LowerTransposeSolve24(T* y, const T* D, int32_t ld, int32_t e, int32_t w);

} // namespace details

} // namespace tarvo
