#pragma once

// The algebraic multigrid preconditioner over operators of 3 x 3 blocks (nodes of three unknowns):
// one apply is one V-cycle over a hierarchy of coarse block operators (pre-smoothing, restriction
// of the residual, the coarse correction, prolongation, post-smoothing; a dense inverse on the
// coarsest level).
//
// The hierarchy's levels (transfer operators and coarse operators) and the largest-eigenvalue
// estimate of the automatic relaxation come from AMGHierarchySteps: building a level from the fine
// matrix and coarsening one belong to the hierarchy construction, which this file does not hold.
// Here: the level loop around them, the smoothers, the relaxation factors, the coarse inverse, the
// work buffers and the cycle.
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

// The construction the factory uses for block operators; none until one is registered.
TARVO_CORE_API const AMGHierarchySteps<float>* GetAMGHierarchySteps();
TARVO_CORE_API void SetAMGHierarchySteps(const AMGHierarchySteps<float>* steps);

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

// Block rows [begin, end) of C = S B for a scalar S over nodes and a 3 x 3 block B, into the
// pattern C already has: each block row is cleared, then every entry s of S's row at column k adds
// s times each block of B's row k onto C's block of the same block column. A block of B whose
// column C's row does not hold is a caller's error (asserted, skipped).
template <typename T, typename SS, typename BS, typename CS>
void SparseTimesBlockSparseRows(const SS& S, const BS& B, CS& C, int32_t begin, int32_t end) {
    std::vector<int32_t> position(size_t(C.BlockCols()), -1);
    for (int32_t a = begin; a < end; ++a) {
        const int32_t first = C._ptr[a];
        const int32_t count = C._ptr[a + 1] - first;
        T* row = C._v.data() + int64_t(first) * 9;
        std::fill(row, row + int64_t(count) * 9, T(0));
        for (int32_t k = 0; k < count; ++k) {
            position[size_t(C._idx[first + k])] = k;
        }
        for (int32_t e = S._ptr[a]; e < S._ptr[a + 1]; ++e) {
            const T s = S._v[e];
            const int32_t k = S._idx[e];
            const int32_t bFirst = B._ptr[k];
            const int32_t bCount = B._ptr[k + 1] - bFirst;
            const T* bRow = B._v.data() + int64_t(bFirst) * 9;
            for (int32_t q = 0; q < bCount; ++q) {
                const int32_t at = position[size_t(B._idx[bFirst + q])];
                TARVO_ASSERT_MSG(at >= 0, "The product's pattern lacks block column %d in block row %d.",
                                 int(B._idx[bFirst + q]), int(a));
                if (at < 0) {
                    continue;
                }
                for (int lr = 0; lr < 3; ++lr) {
                    for (int lc = 0; lc < 3; ++lc) {
                        T& target = row[lr * 3 * count + 3 * at + lc];
                        target = std::fma(s, bRow[lr * 3 * bCount + 3 * q + lc], target);
                    }
                }
            }
        }
        for (int32_t k = 0; k < count; ++k) {
            position[size_t(C._idx[first + k])] = -1;
        }
    }
}

// C = S B over all block rows of C, as the parallel loop "SparseMatProduct".
template <typename T, typename SS, typename BS, typename CS> void SparseTimesBlockSparse(const SS& S, const BS& B, CS& C) {
    const int32_t rows = C.BlockRows();
    if (rows < 1) {
        return;
    }
    const int64_t work = std::max<int64_t>(1, 18 * B.NumBlocks());
    const int32_t minChunk = int32_t(std::min<int64_t>(rows, std::max<int64_t>(1, int64_t(rows) * 50000 / work)));
    ParallelForRange("SparseMatProduct", 0, rows, minChunk, rows, [&](int begin, int end) {
        SparseTimesBlockSparseRows<T>(S, B, C, begin, end);
    });
}

template <typename T, int N> struct TransferOperator;

template <typename T> struct TransferOperator<T, 3> {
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

template <typename T, int N> class AMGPrec;

template <typename T> class AMGPrec<T, 3> final : public Preconditioner<T> {
    static_assert(std::is_same_v<T, float>, "the multigrid cycle runs in float");

public:
    using typename Preconditioner<T>::ConstVector;
    using typename Preconditioner<T>::Vector;
    using OperatorView = BlockSparseMatrixView<T const, 3>;
    using Level = AMGLevel<T>;
    using ColoredSmoother = ColoredSSORPrec<OwningSparseMatrix>;
    using SmootherData = std::variant<AMGBlocks<T>, std::unique_ptr<ColoredSmoother>>;

    static constexpr int32_t kPrecBlockSize = 3;

    // Over a block operator, with the hierarchy from steps. The operator is viewed, not copied: it
    // must outlive the preconditioner.
    AMGPrec(const OperatorView& op, const AMGParams& params, const AMGHierarchySteps<T>& steps)
        : _operator(op), _maxRowLength(op.MaxRowLength()), _params(params) {
        Initialize(steps);
    }

    // Over a dense operator: refused. The object has no levels and maps every vector to 0.
    template <typename M>
    requires details::IsMatrix<M>::value explicit AMGPrec(const M&) {
        TARVO_ASSERT_MSG(false, "AMG preconditioner is only supported for (Block)SparseMatrix types.");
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
    const Matrix<T, -1, -1>& CoarseInverse() const { return _coarseInverse; }

private:
    // The operator of level l: the fine operator, then the coarse operator of the level before.
    OperatorView LevelOperator(int32_t l) const {
        return l == 0 ? _operator : MakeConstView(_levels[size_t(l) - 1].coarseOperator);
    }

    void Initialize(const AMGHierarchySteps<T>& steps) {
        if (_params.smoother == Smoother::ApproximateJacobi) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Smoother::ApproximateJacobi is not verified. Use at your own risk.");
        }
        BuildLevelList<T>(_operator, _params, steps, _levels);
        const int32_t numLevels = NumLevels();
        // One smoother per level.
        _smoothers.Clear();
        for (int32_t l = 0; l < numLevels; ++l) {
            const OperatorView a = LevelOperator(l);
            if (_params.smoother == Smoother::ColoredSSOR) {
                _smoothers.push_back(SmootherData(std::make_unique<ColoredSmoother>(
                    ConvertBlockSparseToSparse<3, T>(a), T(1))));
            } else {
                AMGBlocks<T> blocks;
                blocks.Resize(size_t(a.BlockRows()));
                ExtractBlockDiagonal<T, 3>(a, Span<Matrix<T, 3, 3>>(blocks.data(), blocks.size()));
                BatchedInverse<T, 3>(Span<Matrix<T, 3, 3>>(blocks.data(), blocks.size()));
                _smoothers.push_back(SmootherData(std::move(blocks)));
            }
        }
        // Relaxation factors.
        _levelRelaxation.Resize(size_t(numLevels), T(2) / T(3));
        for (int32_t l = 0; l < numLevels; ++l) {
            if (_params.relaxationFactor >= 0.0f) {
                _levelRelaxation[size_t(l)] = _params.relaxationFactor;
            } else if (_params.smoother == Smoother::BlockJacobi) {
                const T lambda = steps.largestEigenvalue(LevelOperator(l), std::get<0>(_smoothers[size_t(l)]),
                                                         _params.eigenIterations);
                if (!(lambda > T(0)) || !std::isfinite(lambda)) {
                    TARVO_LOG_WARNING("AMG auto relaxation factor skipped at level %d: Spectral-radius estimate was "
                                      "not positive and finite. Using the current relaxation factor for that level.",
                                      int(l));
                    continue;
                }
                const T omega = (T(4) / T(3)) / (lambda * _params.eigenSafetyFactor);
                if (!(omega > T(0)) || !std::isfinite(omega)) {
                    TARVO_LOG_WARNING("AMG auto relaxation factor skipped at level %d: Computed relaxation factor was "
                                      "not positive and finite. Using the current relaxation factor for that level.",
                                      int(l));
                    continue;
                }
                _levelRelaxation[size_t(l)] = omega;
            }
        }
        // The coarsest operator's inverse.
        const OperatorView coarsest = LevelOperator(numLevels);
        _coarseInverse = Inverse(details::ToDense(details::BlockCompressedRows<float, 3>{
            coarsest.BlockCols(), Span<const int32_t>(coarsest._ptr.data(), coarsest._ptr.size()),
            Span<const int32_t>(coarsest._idx.data(), coarsest._idx.size()),
            Span<const float>(coarsest._v.data(), coarsest._v.size())}));
        // Work buffers: two fine temporaries, then per level a coarse right-hand side and solution.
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

    void Cycle(int32_t l, const T* b, T* x, const ConcurrentSolveData& data) const {
        const bool aligned = data.rBegin % kDofsPerNode == 0 && data.rEnd % kDofsPerNode == 0;
        TARVO_ASSERT_MSG(aligned, "Start and end rows must be a multiple of the number of DoFs per node.");
        const int32_t rb = data.rBegin;
        const int32_t re = data.rEnd;
        if (l == NumLevels()) {
            if (re > rb && _coarseInverse.Cols() > 0) {
                details::DenseMatVec(x + rb, details::ColMajorAccessor<const T>{_coarseInverse.Data() + rb,
                                                                                _coarseInverse.Rows()},
                                     b, re - rb, _coarseInverse.Cols());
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
    DynamicArray<T> _levelRelaxation;
    std::unique_ptr<T[]> _work;
    DynamicArray<int64_t> _coarseRhsOffsets;
    DynamicArray<int64_t> _coarseSolutionOffsets;
};

} // namespace tarvo::krylov
