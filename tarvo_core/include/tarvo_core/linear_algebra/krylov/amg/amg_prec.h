#pragma once

// The algebraic multigrid preconditioner over operators of 3 x 3 blocks (nodes of three unknowns):
// one apply is one V-cycle over a hierarchy of coarse block operators (pre-smoothing, restriction
// of the residual, the coarse correction, prolongation, post-smoothing; a dense inverse on the
// coarsest level).
//
// The hierarchy is built from the operator's block pattern alone: nodes are aggregated in three
// greedy passes, the piecewise-constant injection of the aggregates is smoothed once by a damped
// averaging over the pattern (P), R = P^T, and each coarse operator is the Galerkin product
// R A P, formed as (R A) P. A numeric refresh (SetNumericalValues) redoes the two products per
// level into the patterns it has; aggregates, patterns and buffers stay. The automatic relaxation
// factor of each level comes from a few block-Jacobi-preconditioned CG steps on a fixed start
// vector (the largest eigenvalue of their Lanczos matrix). AMGHierarchySteps is the seam through
// which a caller may replace the construction of the levels and the estimate.
//
// The cycle runs concurrently in the parallel solvers: every participant of one solve calls
// ConcurrentSolve with its node-aligned row range and a shared barrier; each writes only its own
// rows and coarse nodes, and the coarse levels are solved by participant 0 alone between
// barriers. The work buffers are shared: one object serves one solve at a time.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/barrier.h"
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_utils.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/sparse_matrix_utils_inl.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::krylov {

inline constexpr int32_t kDofsPerNode = 3;

enum class Smoother : uint8_t {
    ApproximateJacobi = 0,
    BlockJacobi = 1,
    ColoredSSOR = 2,
};

struct AMGParams {
    Smoother smoother = Smoother::BlockJacobi;
    float eigenSafetyFactor = 1.1f;
    int32_t eigenIterations = 8;
    // >= 0: this factor on every level; negative: automatic.
    float relaxationFactor = -1.0f;
    int32_t numPreSmooth = 1;
    int32_t numPostSmooth = 1;
    float prolongationWeight = 2.0f / 3.0f;
};

// One coarsening step: level l maps level l to level l + 1. Transfer operators are scalar
// matrices over nodes (a weight multiplies a node's whole 3-vector).
template <typename T> struct AMGLevel {
    SparseMatrix<T, int, int, DynamicArray> prolongation;                 // fine nodes x coarse nodes
    SparseMatrix<T, int, int, DynamicArray> restriction;                  // coarse nodes x fine nodes
    BlockSparseMatrix<T, 3, int, int, DynamicArray> restrictedOperator;   // R A_l
    BlockSparseMatrix<T, 3, int, int, DynamicArray> coarseOperator;       // A_(l+1)

    // Coarse nodes.
    int32_t Size() const { return coarseOperator.BlockRows(); }
};

template <typename T> using AMGBlocks = DynamicArray<Matrix<T, 3, 3>>;

// What the hierarchy construction supplies: level 0 from the fine matrix and the settings, the
// next level from the last one, and the largest eigenvalue of D^-1 A after a number of iterations
// (D^-1 the inverted diagonal blocks).
template <typename T> struct AMGHierarchySteps {
    std::function<AMGLevel<T>(const BlockSparseMatrixView<T const, 3>&, const AMGParams&)> buildLevel;
    std::function<AMGLevel<T>(const AMGLevel<T>&, const AMGParams&)> coarsen;
    std::function<T(const BlockSparseMatrixView<T const, 3>&, const AMGBlocks<T>&, int32_t)> largestEigenvalue;
};

// The construction the factory uses for block operators: the built-in one (aggregation, smoothed
// prolongation, Galerkin products, the eigenvalue estimate) unless another was installed; nullptr
// installs the built-in one again. The installed steps must outlive their use.
TARVO_CORE_API const AMGHierarchySteps<float>* GetAMGHierarchySteps();
TARVO_CORE_API void SetAMGHierarchySteps(const AMGHierarchySteps<float>* steps);
TARVO_CORE_API const AMGHierarchySteps<float>& BuiltInAMGHierarchySteps();

// The built-in construction for scalar T.
template <typename T> AMGHierarchySteps<T> MakeBuiltInAMGHierarchySteps();

// What an AMGPrec built without explicit steps uses: for float the installed steps
// (GetAMGHierarchySteps), for double the built-in ones, which nothing replaces.
template <typename T> const AMGHierarchySteps<T>& DefaultAMGHierarchySteps();

// Greedy aggregation of the n nodes of a graph (row i lists the neighbours of node i; a node may
// list itself). Pass 1, in node order: a node without neighbours is an aggregate of its own; a node
// whose neighbours are all unassigned forms a new aggregate with them. Pass 2: a node still
// unassigned joins the aggregate of its first assigned neighbour in stored order. Pass 3: a node
// still unassigned starts an aggregate with its unassigned neighbours. aggregates receives one
// index per node, numbered in creation order; returns the aggregate count.
TARVO_CORE_API int32_t AggregateNodes(const GraphView& graph, DynamicArray<int>& aggregates);

// Builds the level list: level 0, then coarsenings while they make progress, stopping at a level
// of fewer than 2 nodes. A coarsening to the same size or to a single node is discarded.
template <typename T>
void BuildLevelList(const BlockSparseMatrixView<T const, 3>& fine, const AMGParams& params,
                    const AMGHierarchySteps<T>& steps, DynamicArray<AMGLevel<T>>& levels) {
    levels.Clear();
    levels.Reserve(4);
    levels.push_back(steps.buildLevel(fine, params));
    int32_t c = levels.back().Size();
    if (c < 2) {
        return;
    }
    for (;;) {
        AMGLevel<T> next = steps.coarsen(levels.back(), params);
        const int32_t d = next.Size();
        if (d == c || d == 1) {
            return;
        }
        levels.push_back(std::move(next));
        c = d;
        if (d < 2) {
            return;
        }
    }
}

template <typename T, int N> struct TransferOperator;

template <typename T> struct TransferOperator<T, 3> {
    using NodeMatrix = SparseMatrix<T, int, int, DynamicArray>;

    // P = S T0 over the fine nodes' pattern: T0 injects aggregate J into its nodes (one 1 per
    // row), and S holds the pattern with, per row of k entries, 1 for k = 1 (whatever the column),
    // else 1 - omega on the diagonal and omega / (k - 1) elsewhere: one damped averaging step over
    // the pattern's graph. With every diagonal stored, each row of P sums to 1.
    static NodeMatrix SmoothedProlongation(const GraphView& pattern, int32_t numBlockCols,
                                           const DynamicArray<int>& aggregates, int32_t numAggregates, T omega) {
        const int32_t n = pattern.NumRows();
        OwningGraph copy;
        copy.offsets.Resize(std::max<size_t>(pattern.offsets.size(), 1), 0);
        std::copy(pattern.offsets.begin(), pattern.offsets.end(), copy.offsets.begin());
        copy.targets.Resize(pattern.targets.size());
        std::copy(pattern.targets.begin(), pattern.targets.end(), copy.targets.begin());
        NodeMatrix S(numBlockCols, std::move(copy));
        for (int32_t i = 0; i < n; ++i) {
            const int32_t first = S._ptr[i];
            const int32_t k = S._ptr[i + 1] - first;
            if (k == 1) {
                S._v[first] = T(1);
                continue;
            }
            const T offDiagonal = omega / T(k - 1);
            for (int32_t e = first; e < first + k; ++e) {
                S._v[e] = S._idx[e] == i ? T(1) - omega : offDiagonal;
            }
        }
        DynamicArray<int> ptr;
        DynamicArray<int> idx;
        DynamicArray<T> v;
        ptr.Resize(size_t(n) + 1);
        idx.Resize(size_t(n));
        v.Resize(size_t(n), T(1));
        for (int32_t i = 0; i <= n; ++i) {
            ptr[size_t(i)] = i;
        }
        for (int32_t i = 0; i < n; ++i) {
            idx[size_t(i)] = aggregates[size_t(i)];
        }
        const NodeMatrix T0(numAggregates, std::move(ptr), std::move(idx), std::move(v));
        return tarvo::details::SparseMatProduct(S, T0);
    }

    // y_node(i) = sum over row i of op of value x value x_node(column) for the nodes [nodeBegin,
    // nodeEnd), as the parallel loop "TransferOperator"; even and odd entries go to two
    // accumulators, added at the end.
    template <typename Op>
    void ApplyOperatorToNodeRange(const Op& op, const T* x, T* y, int32_t nodeBegin, int32_t nodeEnd) const {
        const int32_t c = nodeEnd - nodeBegin;
        if (c <= 0) {
            return;
        }
        const int64_t z = int64_t(op._ptr[nodeEnd]) - int64_t(op._ptr[nodeBegin]);
        const int32_t minChunk =
            int32_t(std::min<int64_t>(c, std::max<int64_t>(1, int64_t(c) * 200000 / std::max<int64_t>(1, 6 * z))));
        ParallelForRange("TransferOperator", nodeBegin, nodeEnd, minChunk, c, [&](int begin, int end) {
            for (int32_t i = begin; i < end; ++i) {
                T even[3] = {T(0), T(0), T(0)};
                T odd[3] = {T(0), T(0), T(0)};
                const int32_t first = op._ptr[i];
                const int32_t last = op._ptr[i + 1];
                for (int32_t e = first; e < last; ++e) {
                    const T w = op._v[e];
                    const T* xn = x + int64_t(op._idx[e]) * 3;
                    T* acc = (e - first) % 2 == 0 ? even : odd;
                    for (int d = 0; d < 3; ++d) {
                        acc[d] = std::fma(w, xn[d], acc[d]);
                    }
                }
                for (int d = 0; d < 3; ++d) {
                    y[int64_t(i) * 3 + d] = even[d] + odd[d];
                }
            }
        });
    }
};

// One level of the hierarchy over the operator A: aggregates of A's block pattern, the smoothed
// prolongation P with weight omega, R = P^T, then R A and (R A) P on their sorted symbolic
// patterns, filled by the numeric products.
template <typename T> AMGLevel<T> BuildAMGLevel(const BlockSparseMatrixView<T const, 3>& A, T omega) {
    const GraphView pattern = PatternOf(A);
    DynamicArray<int> aggregates;
    const int32_t m = AggregateNodes(pattern, aggregates);
    AMGLevel<T> level;
    level.prolongation = TransferOperator<T, 3>::SmoothedProlongation(pattern, A.BlockCols(), aggregates, m, omega);
    level.restriction = Transpose(level.prolongation);
    level.restrictedOperator = details::BlockProductResult<T>(
        A.BlockCols(), SortedProductPattern(PatternOf(level.restriction), pattern));
    details::SparseMatProduct<T>(level.restriction, A, level.restrictedOperator);
    level.coarseOperator =
        details::BlockProductResult<T>(m, SortedProductPattern(PatternOf(level.restrictedOperator),
                                                              PatternOf(level.prolongation)));
    details::SparseMatProduct<T>(level.restrictedOperator, level.prolongation, level.coarseOperator);
    return level;
}

// The level's two Galerkin products again for an operator with the pattern the level was built on.
template <typename T> void RefreshAMGLevel(AMGLevel<T>& level, const BlockSparseMatrixView<T const, 3>& A) {
    details::SparseMatProduct<T>(level.restriction, A, level.restrictedOperator);
    details::SparseMatProduct<T>(level.restrictedOperator, level.prolongation, level.coarseOperator);
}

namespace details {
template <typename T> T FusedDot(const T* a, const T* b, int64_t n) {
    T sum = T(0);
    for (int64_t i = 0; i < n; ++i) {
        sum = std::fma(a[i], b[i], sum);
    }
    return sum;
}
template <typename T> bool PositiveFinite(T value) {
    return value > T(0) && std::isfinite(value);
}
} // namespace details

// The largest eigenvalue of D^-1 A (D^-1: the inverted diagonal blocks) from at most maxIterations
// block-Jacobi-preconditioned CG steps started from a fixed xorshift vector, as the largest
// eigenvalue of the Lanczos matrix of their coefficients. Returns 0 after one Warning when no
// positive finite estimate could be made. An iteration limit below 1 counts as 1.
template <typename T>
T EstimateLargestEigenvalue(const BlockSparseMatrixView<T const, 3>& A, const AMGBlocks<T>& inverseDiagonal,
                            int32_t maxIterations) {
    maxIterations = std::max(maxIterations, 1);
    const int32_t n = A.Rows();
    const int32_t nb = std::min<int32_t>(A.BlockRows(), int32_t(inverseDiagonal.size()));
    DynamicArray<T> work;
    work.Resize(size_t(4) * size_t(n), T(0));
    T* r = work.data();
    T* z = r + n;
    T* p = z + n;
    T* q = p + n;
    DynamicArray<T> alpha;
    DynamicArray<T> beta;
    alpha.Reserve(size_t(maxIterations));
    beta.Reserve(size_t(maxIterations - 1));

    uint32_t state = 0x9E3779B9u;
    for (int32_t i = 0; i < n; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        if constexpr (std::is_same_v<T, float>) {
            r[i] = T(state) * T(4.656612873077393e-10) - T(1); // 2^-31
        } else {
            r[i] = std::fma(T(state), T(2.0 / 4294967295.0), T(-1));
        }
    }
    auto precondition = [&] { BlockDiagonalProduct<T, 3>(inverseDiagonal.data(), r, z, nb); };
    precondition();
    T rho = details::FusedDot(r, z, n);
    if (!details::PositiveFinite(rho)) {
        TARVO_LOG_WARNING("Could not estimate the largest eigenvalue when building AMG (non-positive initial r^T z).");
        return T(0);
    }
    std::copy(z, z + n, p);
    // 64 machine epsilons of rho0: 2^-17 in float, 2^-46 in double.
    const T tol = rho * (T(64) * std::numeric_limits<T>::epsilon());
    int32_t j = 0;
    for (;;) {
        A.AccessorApplyToRange(tarvo::details::ColMajorAccessor<const T>{p, A.Cols()},
                               tarvo::details::ColMajorAccessor<T>{q, n}, 0, n);
        const T sigma = details::FusedDot(p, q, n);
        if (!details::PositiveFinite(sigma)) {
            TARVO_LOG_WARNING(
                "Could not estimate the largest eigenvalue when building AMG (non-positive or non-finite p^T A p).");
            return T(0);
        }
        const T a = rho / sigma;
        alpha.push_back(a);
        for (int32_t i = 0; i < n; ++i) {
            r[i] = std::fma(-a, q[i], r[i]);
        }
        precondition();
        const T rhoNew = details::FusedDot(r, z, n);
        if (!std::isfinite(rhoNew)) {
            TARVO_LOG_WARNING("Could not estimate the largest eigenvalue when building AMG (non-finite updated r^T z).");
            return T(0);
        }
        if (rhoNew < -tol) {
            TARVO_LOG_WARNING(
                "Could not estimate the largest eigenvalue when building AMG (materially negative updated r^T z).");
            return T(0);
        }
        ++j;
        if (rhoNew <= tol || j == maxIterations) {
            break;
        }
        const T b = rhoNew / rho;
        beta.push_back(b);
        rho = rhoNew;
        for (int32_t i = 0; i < n; ++i) {
            p[i] = std::fma(b, p[i], z[i]);
        }
    }
    Matrix<T, -1, -1> lanczos(j, j);
    lanczos.SetZero();
    lanczos(0, 0) = T(1) / alpha[0];
    for (int32_t m = 1; m < j; ++m) {
        lanczos(m, m) = T(1) / alpha[size_t(m)] + beta[size_t(m) - 1] / alpha[size_t(m) - 1];
        lanczos(m, m - 1) = lanczos(m - 1, m) = std::sqrt(beta[size_t(m) - 1]) / alpha[size_t(m) - 1];
    }
    Matrix<T, -1, -1> vectors;
    Matrix<T, -1, 1> values;
    const bool decomposed = SelfAdjointEigenDecomposition<T>(
        Matrix<const T, -1, -1, Direction::ColMajor, Ownership::View>(lanczos.Data(), j, j), vectors, values);
    const T lambda = decomposed && values.Rows() == j ? values[j - 1] : T(0);
    if (!details::PositiveFinite(lambda)) {
        TARVO_LOG_WARNING("Could not estimate a positive finite largest eigenvalue for AMG relaxation factor.");
        return T(0);
    }
    return lambda;
}

template <typename T> AMGHierarchySteps<T> MakeBuiltInAMGHierarchySteps() {
    AMGHierarchySteps<T> steps;
    steps.buildLevel = [](const BlockSparseMatrixView<T const, 3>& fine, const AMGParams& params) {
        return BuildAMGLevel<T>(fine, T(params.prolongationWeight));
    };
    steps.coarsen = [](const AMGLevel<T>& last, const AMGParams& params) {
        return BuildAMGLevel<T>(MakeConstView(last.coarseOperator), T(params.prolongationWeight));
    };
    steps.largestEigenvalue = [](const BlockSparseMatrixView<T const, 3>& a, const AMGBlocks<T>& blocks,
                                 int32_t iterations) { return EstimateLargestEigenvalue<T>(a, blocks, iterations); };
    return steps;
}

template <typename T> const AMGHierarchySteps<T>& DefaultAMGHierarchySteps() {
    if constexpr (std::is_same_v<T, float>) {
        return *GetAMGHierarchySteps();
    } else {
        static const AMGHierarchySteps<T> steps = MakeBuiltInAMGHierarchySteps<T>();
        return steps;
    }
}

template <typename T, int N> class AMGPrec;

template <typename T> class AMGPrec<T, 3> final : public Preconditioner<T> {
public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;
    using OperatorView = BlockSparseMatrixView<T const, 3>;
    using Level = AMGLevel<T>;
    using ColoredSmoother = ColoredSSORPrec<SparseMatrix<T, int, int, DynamicArray>>;
    using SmootherData = std::variant<AMGBlocks<T>, std::unique_ptr<ColoredSmoother>>;

    static constexpr int32_t kPrecBlockSize = 3;

    // Above this many rows the coarsest operator gets no dense inverse (as for the dense direct
    // solves): its block-diagonal inverse serves instead, which is exact for the block-diagonal
    // patterns that stop the coarsening early.
    static constexpr int32_t kDenseCoarseLimit = 5000;

    // Over a block operator, with the hierarchy from steps (kept for the numeric refresh). The
    // operator is viewed, not copied: it must outlive the preconditioner.
    AMGPrec(const OperatorView& op, const AMGParams& params, const AMGHierarchySteps<T>& steps)
        : _operator(op), _maxRowLength(op.MaxRowLength()), _params(params), _steps(steps) {
        Initialize();
    }
    // With the construction GetAMGHierarchySteps gives (double: always the built-in one).
    AMGPrec(const OperatorView& op, const AMGParams& params) : AMGPrec(op, params, DefaultAMGHierarchySteps<T>()) {}

    // Over a dense operator: refused. The object has no levels and maps every vector to 0.
    template <typename M>
    requires details::IsMatrix<M>::value explicit AMGPrec(const M&) {
        TARVO_ASSERT_MSG(false, "AMG preconditioner is only supported for (Block)SparseMatrix types.");
    }

    // New values for an operator with the pattern the hierarchy was built on: the Galerkin
    // products of every level into their patterns, then the coarse solve, the smoothers and the
    // relaxation factors. Aggregates, transfer operators, patterns and buffers stay; a level whose
    // estimate fails keeps its factor. The operator is viewed from now on.
    void SetNumericalValues(const OperatorView& op) {
        _operator = op;
        _maxRowLength = details::ComputeMaxRowLength(op._ptr, 3);
        _operator.maxRowLength = _maxRowLength;
        for (int32_t l = 0; l < NumLevels(); ++l) {
            RefreshAMGLevel(_levels[size_t(l)], LevelOperator(l));
        }
        SetupCoarseSolve();
        SetupSmoothers();
        SetupRelaxationFactors();
    }

    void Solve(const ConstVector& in, const Vector& out) const override {
        std::fill(out.Data(), out.Data() + out.Rows(), T(0));
        BarrierHandle barrier(1);
        const ConcurrentSolveData data{0, 1, 0, out.Rows(), &barrier};
        Cycle(0, in.Data(), out.Data(), data);
    }

    void ConcurrentSolve(const ConstVector& in, const Vector& out, const ConcurrentSolveData& data) const override {
        if (data.rEnd > data.rBegin) {
            std::fill(out.Data() + data.rBegin, out.Data() + data.rEnd, T(0));
        }
        Cycle(0, in.Data(), out.Data(), data);
    }
    bool SupportsConcurrentSolve() const override { return true; }

    PreconditionerType GetType() const override { return PreconditionerType::AMG; }

    int32_t NumLevels() const { return int32_t(_levels.size()); }
    const Level& GetLevel(int32_t l) const { return _levels[size_t(l)]; }
    T LevelRelaxation(int32_t l) const { return _levelRelaxation[size_t(l)]; }
    // The dense inverse of the coarsest operator; empty when that operator has more than
    // kDenseCoarseLimit rows (CoarseBlocks then holds its inverted diagonal blocks).
    const Matrix<T, -1, -1>& CoarseInverse() const { return _coarseInverse; }
    const AMGBlocks<T>& CoarseBlocks() const { return _coarseBlocks; }
    const T* WorkBuffer() const { return _work.get(); }

private:
    // The operator of level l: the fine operator, then the coarse operator of the level before.
    OperatorView LevelOperator(int32_t l) const {
        return l == 0 ? _operator : MakeConstView(_levels[size_t(l) - 1].coarseOperator);
    }

    void Initialize() {
        if (_params.smoother == Smoother::ApproximateJacobi) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Smoother::ApproximateJacobi is not verified. Use at your own risk.");
        }
        BuildLevelList<T>(_operator, _params, _steps, _levels);
        SetupSmoothers();
        SetupRelaxationFactors();
        SetupCoarseSolve();
        AllocateWorkBuffers();
    }

    static AMGBlocks<T> InvertedDiagonalBlocks(const OperatorView& a) {
        AMGBlocks<T> blocks;
        blocks.Resize(size_t(a.BlockRows()));
        ExtractBlockDiagonal<T, 3>(a, Span<Matrix<T, 3, 3>>(blocks.data(), blocks.size()));
        BatchedInverse<T, 3>(Span<Matrix<T, 3, 3>>(blocks.data(), blocks.size()));
        return blocks;
    }

    // One smoother per smoothing level.
    void SetupSmoothers() {
        const int32_t numLevels = NumLevels();
        _smoothers.Clear();
        for (int32_t l = 0; l < numLevels; ++l) {
            const OperatorView a = LevelOperator(l);
            if (_params.smoother == Smoother::ColoredSSOR) {
                _smoothers.push_back(SmootherData(std::make_unique<ColoredSmoother>(
                    ConvertBlockSparseToSparse<3, T>(a), T(1))));
            } else {
                _smoothers.push_back(SmootherData(InvertedDiagonalBlocks(a)));
            }
        }
    }

    // A given factor everywhere; else, with block Jacobi, (4/3) / (safety lambda) per level from
    // the eigenvalue estimate, a level whose estimate or factor fails keeping the factor it had
    // (2/3 at the first set-up); the other smoothers use 2/3.
    void SetupRelaxationFactors() {
        const int32_t numLevels = NumLevels();
        if (int32_t(_levelRelaxation.size()) != numLevels) {
            _levelRelaxation.Clear();
            _levelRelaxation.Resize(size_t(numLevels), T(2) / T(3));
        }
        for (int32_t l = 0; l < numLevels; ++l) {
            if (_params.relaxationFactor >= 0.0f) {
                _levelRelaxation[size_t(l)] = T(_params.relaxationFactor);
            } else if (_params.smoother == Smoother::BlockJacobi) {
                const T lambda = _steps.largestEigenvalue(LevelOperator(l), std::get<0>(_smoothers[size_t(l)]),
                                                          _params.eigenIterations);
                if (!(lambda > T(0)) || !std::isfinite(lambda)) {
                    TARVO_LOG_WARNING("AMG auto relaxation factor skipped at level %d: Spectral-radius estimate was "
                                      "not positive and finite. Using the current relaxation factor for that level.",
                                      int(l));
                    continue;
                }
                const T omega = (T(4) / T(3)) / (lambda * T(_params.eigenSafetyFactor));
                if (!(omega > T(0)) || !std::isfinite(omega)) {
                    TARVO_LOG_WARNING("AMG auto relaxation factor skipped at level %d: Computed relaxation factor was "
                                      "not positive and finite. Using the current relaxation factor for that level.",
                                      int(l));
                    continue;
                }
                _levelRelaxation[size_t(l)] = omega;
            } else {
                _levelRelaxation[size_t(l)] = T(2) / T(3);
            }
        }
    }

    // The coarsest operator's inverse, from its upper triangle made symmetric; above the dense
    // limit its inverted diagonal blocks instead (one warning per process).
    void SetupCoarseSolve() {
        const OperatorView coarsest = LevelOperator(NumLevels());
        const int32_t n = coarsest.Rows();
        if (n > kDenseCoarseLimit) {
            TARVO_LOG_ONCE(LogChannel::Warning,
                           "The coarsest AMG level has %d rows, more than %d: it is solved with its block-diagonal "
                           "inverse instead of a dense inverse.",
                           int(n), int(kDenseCoarseLimit));
            _coarseInverse = Matrix<T, -1, -1>();
            _coarseBlocks = InvertedDiagonalBlocks(coarsest);
            return;
        }
        _coarseBlocks.Clear();
        Matrix<T, -1, -1> dense = details::ToDense(details::BlockCompressedRows<T, 3>{
            coarsest.BlockCols(), Span<const int32_t>(coarsest._ptr.data(), coarsest._ptr.size()),
            Span<const int32_t>(coarsest._idx.data(), coarsest._idx.size()),
            Span<const T>(coarsest._v.data(), coarsest._v.size())});
        for (int32_t j = 0; j < dense.Cols(); ++j) {
            for (int32_t i = j + 1; i < dense.Rows(); ++i) {
                dense(i, j) = dense(j, i);
            }
        }
        _coarseInverse = Inverse(dense);
    }

    // Two fine temporaries, then per level a coarse right-hand side and solution.
    void AllocateWorkBuffers() {
        const int32_t numLevels = NumLevels();
        const int64_t n = int64_t(_operator.Rows());
        int64_t size = 2 * n;
        _coarseRhsOffsets.Clear();
        _coarseSolutionOffsets.Clear();
        for (int32_t l = 0; l < numLevels; ++l) {
            const int64_t nc = int64_t(_levels[size_t(l)].coarseOperator.Rows());
            _coarseRhsOffsets.push_back(size);
            _coarseSolutionOffsets.push_back(size + nc);
            size += 2 * nc;
        }
        _work.reset(new T[size_t(size)]());
    }

    void Barrier(const ConcurrentSolveData& data) const {
        if (data.numThreads != 1) {
            ArriveAndWait(*data.barrier);
        }
    }

    void OperatorRange(const OperatorView& a, const T* x, T* y, int32_t begin, int32_t end) const {
        if (end > begin) {
            a.AccessorApplyToRange(details::ColMajorAccessor<const T>{x, a.Cols()},
                                   details::ColMajorAccessor<T>{y, a.Rows()}, begin, end);
        }
    }

    void Smooth(int32_t l, int32_t count, bool pre, const T* b, T* x, T* t0, T* t1,
                const ConcurrentSolveData& data) const {
        const OperatorView a = LevelOperator(l);
        const int32_t rb = data.rBegin;
        const int32_t re = data.rEnd;
        const T omega = _levelRelaxation[size_t(l)];
        for (int32_t s = 1; s <= count; ++s) {
            if (pre && s == 1) {
                details::CopyRows(b, t0, rb, re);
            } else {
                Barrier(data);
                OperatorRange(a, x, t0, rb, re);
                for (int32_t i = rb; i < re; ++i) {
                    t0[i] = b[i] - t0[i];
                }
            }
            Barrier(data);
            if (_params.smoother == Smoother::ColoredSSOR) {
                const auto& ssor = std::get<1>(_smoothers[size_t(l)]);
                ssor->ConcurrentSolve(ConstVector(t0, a.Rows()), Vector(t1, a.Rows()), data);
            } else {
                ApplyBlocks(l, t0, t1, rb, re);
            }
            for (int32_t i = rb; i < re; ++i) {
                x[i] = std::fma(omega, t1[i], x[i]);
            }
        }
    }

    void ApplyBlocks(int32_t l, const T* in, T* out, int32_t rowBegin, int32_t rowEnd) const {
        const AMGBlocks<T>& blocks = std::get<0>(_smoothers[size_t(l)]);
        TARVO_ASSERT_MSG(rowBegin % kPrecBlockSize == 0 && rowEnd % kPrecBlockSize == 0,
                         "The start and end rows must be a multiple of the preconditioner block size");
        if (rowEnd > rowBegin) {
            BlockDiagonalProduct<T, 3>(blocks.data() + rowBegin / 3, in + rowBegin, out + rowBegin,
                                       (rowEnd - rowBegin) / 3);
        }
    }

    // y = rows [first, first + count) of the coarsest inverse times b: the float strip kernel, or
    // column by column in double.
    void CoarseProduct(T* y, int32_t first, int32_t count, const T* b) const {
        const int32_t ld = _coarseInverse.Rows();
        if constexpr (std::is_same_v<T, float>) {
            details::DenseMatVec(y, details::ColMajorAccessor<const T>{_coarseInverse.Data() + first, ld}, b, count,
                                 _coarseInverse.Cols());
        } else {
            std::fill(y, y + count, T(0));
            for (int32_t j = 0; j < _coarseInverse.Cols(); ++j) {
                const T* column = _coarseInverse.Data() + int64_t(j) * ld + first;
                for (int32_t i = 0; i < count; ++i) {
                    y[i] = std::fma(column[i], b[j], y[i]);
                }
            }
        }
    }

    void Cycle(int32_t l, const T* b, T* x, const ConcurrentSolveData& data) const {
        const bool aligned = data.rBegin % kDofsPerNode == 0 && data.rEnd % kDofsPerNode == 0;
        TARVO_ASSERT_MSG(aligned, "Start and end rows must be a multiple of the number of DoFs per node.");
        const int32_t rb = data.rBegin;
        const int32_t re = data.rEnd;
        if (l == NumLevels()) {
            if (re > rb && _coarseInverse.Cols() > 0) {
                CoarseProduct(x + rb, rb, re - rb, b);
            } else if (re > rb && !_coarseBlocks.empty()) {
                BlockDiagonalProduct<T, 3>(_coarseBlocks.data() + rb / 3, b + rb, x + rb, (re - rb) / 3);
            }
            return;
        }
        const Level& level = _levels[size_t(l)];
        T* t0 = _work.get();
        T* t1 = _work.get() + _operator.Rows();
        T* bc = _work.get() + _coarseRhsOffsets[size_t(l)];
        T* xc = _work.get() + _coarseSolutionOffsets[size_t(l)];
        const int32_t nc = level.coarseOperator.Rows();

        Smooth(l, _params.numPreSmooth, true, b, x, t0, t1, data);
        Barrier(data);
        // The restricted residual R (b - A x) = R b - (R A) x over this participant's coarse nodes.
        const int32_t N = nc / 3;
        const int32_t nodeBegin = int32_t(int64_t(data.threadIndex) * N / data.numThreads);
        const int32_t nodeEnd = int32_t(int64_t(data.threadIndex + 1) * N / data.numThreads);
        if (nodeEnd > nodeBegin) {
            const TransferOperator<T, 3> transfer;
            transfer.ApplyOperatorToNodeRange(level.restriction, b, bc, nodeBegin, nodeEnd);
            OperatorRange(MakeConstView(level.restrictedOperator), x, xc, 3 * nodeBegin, 3 * nodeEnd);
            for (int32_t i = 3 * nodeBegin; i < 3 * nodeEnd; ++i) {
                bc[i] -= xc[i];
                xc[i] = T(0);
            }
        }
        Barrier(data);
        if (data.threadIndex == 0) {
            BarrierHandle single(1);
            Cycle(l + 1, bc, xc, ConcurrentSolveData{0, 1, 0, nc, &single});
        }
        Barrier(data);
        if (re > rb) {
            const TransferOperator<T, 3> transfer;
            transfer.ApplyOperatorToNodeRange(level.prolongation, xc, t0, rb / 3, re / 3);
            for (int32_t i = rb; i < re; ++i) {
                x[i] += t0[i];
            }
        }
        if (_params.smoother != Smoother::ApproximateJacobi) {
            Smooth(l, _params.numPostSmooth, false, b, x, t0, t1, data);
            return;
        }
        // One damped Jacobi smoothing of the correction: x -= w D^-1 (R A)^T xc.
        if (data.threadIndex == 0) {
            const int32_t fine = LevelOperator(l).Rows();
            std::fill(t1, t1 + fine, T(0));
            const auto& ra = level.restrictedOperator;
            for (int32_t i = 0; i < ra.BlockRows(); ++i) {
                const int32_t first = ra._ptr[i];
                const int32_t count = ra._ptr[i + 1] - first;
                for (int32_t k = 0; k < count; ++k) {
                    const int32_t j = ra._idx[first + k];
                    for (int lc = 0; lc < 3; ++lc) {
                        T sum = t1[3 * j + lc];
                        for (int lr = 0; lr < 3; ++lr) {
                            sum = std::fma(ra._v[int64_t(first) * 9 + lr * 3 * count + 3 * k + lc], xc[3 * i + lr],
                                           sum);
                        }
                        t1[3 * j + lc] = sum;
                    }
                }
            }
        }
        Barrier(data);
        ApplyBlocks(l, t1, t0, rb, re);
        const T omega = _levelRelaxation[size_t(l)];
        for (int32_t i = rb; i < re; ++i) {
            x[i] = std::fma(-omega, t0[i], x[i]);
        }
    }

    DynamicArray<Level> _levels;
    DynamicArray<SmootherData> _smoothers;
    Matrix<T, -1, -1> _coarseInverse;
    OperatorView _operator;
    int32_t _maxRowLength = 0;
    AMGParams _params;
    AMGHierarchySteps<T> _steps;
    DynamicArray<T> _levelRelaxation;
    AMGBlocks<T> _coarseBlocks;
    std::unique_ptr<T[]> _work;
    DynamicArray<int64_t> _coarseRhsOffsets;
    DynamicArray<int64_t> _coarseSolutionOffsets;
};

} // namespace tarvo::krylov
