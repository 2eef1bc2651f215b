#pragma once

// tarvo::LinearSolver<float>: the one entry point of the linear-solver stack. It holds the solver
// parameters and solves A x = b per call with the configured kind: a Krylov method with a
// preconditioner, or a direct LDLT or LU factorization. It keeps the direct factorizations
// between calls until the caller reports a changed operator, the recycled subspace of augmented
// CG, and a shared PreconditionerRecyclingManager that owns the current preconditioner, so that a
// preconditioner survives the replacement of the solver that built it.
//
// Operators: dense matrices (owning or view), compressed-row and block compressed-row matrices and
// island operators, and each of those views or island operators with a low-rank correction
// (preconditioned from the base alone; the direct kinds factor base plus correction).
//
// LDLT factors compressed-row, 3 x 3 and 4 x 4 block operators and islands of 200 rows or more
// with the multifrontal sparse factorization (an island condensed into one of those first), and
// keeps their analysis while the pattern stays; smaller ones, dense matrices and low-rank
// corrected operators take the dense factorization. LU is dense only.
//
// Failures never pass as success: a factorization with a zero or non-finite pivot, and a solution
// that is not finite, give `converged` false with x as it was and nothing cached.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/async_pcg.h"
#include "tarvo_core/linear_algebra/krylov/gmres.h"
#include "tarvo_core/linear_algebra/krylov/minres.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_factory.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/solvers/low_rank_augmented_matrix.h"
#include "tarvo_core/solvers/sparse_ldlt_factor.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::details {

// The island operator's factory: None and PerActor work on the blocks; the kinds whose
// preconditioner would keep a view of a condensed temporary are refused (logged once, identity);
// every other kind runs the assembled factory on the island condensed into one matrix, of 3 x 3
// blocks, 4 x 4 blocks or compressed rows as the island's blocks allow, so that the incomplete
// factorisations and coloured SSOR work on whole blocks where there are blocks.
template <typename T, int BlockSize>
std::unique_ptr<Preconditioner<T>> CreatePreconditioner(const IslandOperators<T>& A, const PreconditionerType& kind) {
    const int32_t n = A.Rows();
    if (kind == PreconditionerType::None) {
        return MakeIdentity<T>(n);
    }
    if ((kind == PreconditionerType::BlockJacobi || kind == PreconditionerType::BlockSSOR ||
         kind == PreconditionerType::AMG) &&
        n % BlockSize != 0) {
        LogIncompatibleBlockSize<IslandOperators<T>>(BlockSize, n);
        return MakeIdentity<T>(n);
    }
    if (kind == PreconditionerType::PerActor) {
        return std::make_unique<PerActorPrec<T>>(A.MakePerActorPrec());
    }
    if (PreconditionerStoresInputView(kind)) {
        TARVO_LOG_ONCE(LogChannel::Error,
                       "Preconditioner type (%d) stores a reference/view into its input matrix and cannot be safely "
                       "created from an IslandOperators.",
                       int(kind));
        return MakeIdentity<T>(n);
    }
    if (int32_t(kind) > int32_t(PreconditionerType::ColoredSSOR) || int32_t(kind) < 0) {
        TARVO_ASSERT_MSG(false, "Unexpected preconditioner type.");
    }
    // The condensed matrix lives for this call only: every kind built here copies what it keeps.
    const CondensedMatrix<T> condensed = A.CondenseFullMatrix();
    return std::visit([&kind](const auto& M) { return CreatePreconditioner<T, BlockSize>(M, kind); }, condensed);
}

template <typename T, int BlockSize>
bool UpdatePreconditioner(const IslandOperators<T>& A, const PreconditionerType& kind,
                          std::unique_ptr<Preconditioner<T>>& prec) {
    if (!prec) {
        return false;
    }
    if (kind == PreconditionerType::None) {
        auto* identity = dynamic_cast<krylov::IdentityPrec<T>*>(prec.get());
        if (identity != nullptr) {
            identity->SetRows(A.Rows());
        }
        return identity != nullptr;
    }
    if (kind == PreconditionerType::PerActor) {
        auto* perActor = dynamic_cast<PerActorPrec<T>*>(prec.get());
        if (perActor == nullptr) {
            return false;
        }
        A.UpdatePerActorPrec(*perActor);
        return true;
    }
    if (PreconditionerStoresInputView(kind)) {
        TARVO_LOG_ONCE(LogChannel::Error,
                       "Preconditioner type (%d) stores a reference/view into its input matrix and cannot be safely "
                       "updated from an IslandOperators.",
                       int(kind));
        return false;
    }
    if (int32_t(kind) > int32_t(PreconditionerType::ColoredSSOR) || int32_t(kind) < 0) {
        TARVO_ASSERT_MSG(false, "Unexpected preconditioner type.");
    }
    const CondensedMatrix<T> condensed = A.CondenseFullMatrix();
    return std::visit([&](const auto& M) { return UpdatePreconditioner<T, BlockSize>(M, kind, prec); }, condensed);
}

// A low-rank corrected operator is preconditioned by its base: the correction changes from one
// iteration to the next and stays out of every preconditioner.
template <typename T, int BlockSize, typename Base>
std::unique_ptr<Preconditioner<T>> CreatePreconditioner(const LowRankAugmentedMatrix<Base>& A,
                                                        const PreconditionerType& kind) {
    return CreatePreconditioner<T, BlockSize>(A.GetBase(), kind);
}

template <typename T, int BlockSize, typename Base>
bool UpdatePreconditioner(const LowRankAugmentedMatrix<Base>& A, const PreconditionerType& kind,
                          std::unique_ptr<Preconditioner<T>>& prec) {
    return UpdatePreconditioner<T, BlockSize>(A.GetBase(), kind, prec);
}

// Runs method(criterion) with the criterion class of the norm; an unknown norm is refused.
template <typename Method>
LinearSolverStatus DispatchNorm(LinearSolverConvergenceNorm norm, float absTol, float relTol, float relDivTol,
                                const Method& method) {
    using krylov::UsualDot;
    switch (norm) {
    case LinearSolverConvergenceNorm::ResidualL2: {
        krylov::StatusResidualL2<UsualDot, float> criterion(absTol, relTol, relDivTol);
        return method(criterion);
    }
    case LinearSolverConvergenceNorm::PreconditionedResidualL2: {
        krylov::StatusPreconditionedResidualL2<UsualDot, float> criterion(absTol, relTol, relDivTol);
        return method(criterion);
    }
    case LinearSolverConvergenceNorm::ResidualPreconditionerInduced: {
        krylov::StatusResidualPreconditionerInduced<UsualDot, float> criterion(absTol, relTol, relDivTol);
        return method(criterion);
    }
    default:
        TARVO_ASSERT_MSG(false, "Convergence norm type (%i) not supported.", int(norm));
        return {};
    }
}

// Above this many rows a sparse operator is not expanded for a dense factorization (LU, and LDLT
// of a low-rank corrected sparse base): its dense factor would take more than 100 MB.
inline constexpr int32_t kMaxDenseDirectRows = 5000;
// From this many rows LDLT factors a sparse operator with the sparse factorization (and a dense
// factorization of a low-rank corrected sparse operator is reported as slow).
inline constexpr int32_t kSparseDirectRows = 200;

// The operators whose LDLT factor can be sparse: compressed rows, 3 x 3 and 4 x 4 blocks.
template <typename Op> constexpr int kSparseLdltBlockSize = 0;
template <typename T, typename I, typename J, template <typename...> class S>
constexpr int kSparseLdltBlockSize<SparseMatrix<T, I, J, S>> = 1;
template <typename T, int B, typename I, typename J, template <typename...> class S>
constexpr int kSparseLdltBlockSize<BlockSparseMatrix<T, B, I, J, S>> = (B == 3 || B == 4) ? B : 0;

// The read-only view the sparse factorization reads of such an operator.
template <typename T, typename I, typename J, template <typename...> class S>
MultifrontalMatrixView<1, float> SparseLdltView(const SparseMatrix<T, I, J, S>& A) {
    return SparseMatrixView<float const>(A.cols, Span<int const>(A._ptr.data(), A._ptr.size()),
                                         Span<int const>(A._idx.data(), A._idx.size()),
                                         Span<float const>(A._v.data(), A._v.size()));
}
template <typename T, int B, typename I, typename J, template <typename...> class S>
MultifrontalMatrixView<B, float> SparseLdltView(const BlockSparseMatrix<T, B, I, J, S>& A) {
    MultifrontalMatrixView<B, float> view;
    view.blockCols = A.blockCols;
    view._ptr = Span<int const>(A._ptr.data(), A._ptr.size());
    view._idx = Span<int const>(A._idx.data(), A._idx.size());
    view._v = Span<float const>(A._v.data(), A._v.size());
    view.maxRowLength = A.maxRowLength;
    return view;
}

// LinearSolver's sparse LDLT slot: empty, or the factor of one block size.
using SparseLdltSlot = std::variant<std::monostate, std::unique_ptr<SparseLdltFactor<1>>,
                                    std::unique_ptr<SparseLdltFactor<3>>, std::unique_ptr<SparseLdltFactor<4>>>;

// Asynchronous CG recomputes its residual and direction products every this many iterations.
inline constexpr int32_t kAsyncPcgRestartPeriod = 100;

template <typename Op> constexpr bool kIsIslandOperator = false;
template <typename T> constexpr bool kIsIslandOperator<IslandOperators<T>> = true;

} // namespace tarvo::details

namespace tarvo {

template <typename T> class PreconditionerRecyclingManager;

// Owns the current preconditioner; shared by the solvers one nonlinear solver creates one after
// another. Not for two solves at once.
template <> class PreconditionerRecyclingManager<float> {
public:
    // Prepares the preconditioner for one solve: a held preconditioner of the same kind is kept
    // while it has served at most reuseCount operator versions, refreshed in place (or rebuilt when
    // its kind cannot refresh) after that, and at every solve for the kinds that keep a view of the
    // operator; another kind, or none yet, is built anew.
    template <int BlockSize = 3, typename Op>
    void Update(const Op& A, bool operatorChanged, const PreconditionerType& kind, int32_t reuseCount) {
        if (operatorChanged) {
            ++_useCount;
        }
        if (_preconditioner && _preconditioner->GetType() == kind) {
            bool refresh = false;
            if (_useCount > reuseCount) {
                refresh = true;
            } else if (details::PreconditionerStoresInputView(kind)) {
                refresh = true;
            } else if (int32_t(kind) > int32_t(PreconditionerType::ColoredSSOR)) {
                TARVO_ASSERT_MSG(false, "Unexpected preconditioner type.");
            }
            if (refresh) {
                if (!details::UpdatePreconditioner<float, BlockSize>(A, kind, _preconditioner)) {
                    _preconditioner = details::CreatePreconditioner<float, BlockSize>(A, kind);
                }
                _useCount = 1;
            }
            return;
        }
        _preconditioner = details::CreatePreconditioner<float, BlockSize>(A, kind);
        _useCount = 1;
    }

    Preconditioner<float>* GetPreconditioner() const { return _preconditioner.get(); }
    int32_t GetUseCount() const { return _useCount; }

private:
    std::unique_ptr<Preconditioner<float>> _preconditioner;
    int32_t _useCount = 0;
};

template <typename T> class LinearSolver;

template <> class LinearSolver<float> {
public:
    using ConstVector = krylov::ConstVectorView<float>;
    using Vector = krylov::VectorView<float>;

    // A null manager gives the solver a new one of its own.
    explicit LinearSolver(const KrylovSolverParams& params = KrylovSolverParams(),
                          std::shared_ptr<PreconditionerRecyclingManager<float>> manager = nullptr)
        : _recyclingManager(manager ? std::move(manager) : std::make_shared<PreconditionerRecyclingManager<float>>()) {
        SetParams(params);
    }
    virtual ~LinearSolver() = default;

    LinearSolver(const LinearSolver&) = delete;
    LinearSolver& operator=(const LinearSolver&) = delete;

    // Checks and replaces every parameter; cached factorizations stay.
    void SetParams(const KrylovSolverParams& params) {
        const int32_t kind = int32_t(params.solverType);
        TARVO_ASSERT_MSG(params.maxIter >= 0, "Maximum number of linear iterations must not be negative.");
        TARVO_ASSERT_MSG(params.solverType != LinearSolverType::Auto, "Solver type must have been set.");
        if (params.preconditionerReuseCount >= 2) {
            if (kind > 12 || kind < 0) {
                TARVO_ASSERT_MSG(false, "Unsupported solver type.");
            } else if (IsCuda(kind)) {
                TARVO_LOG_ONCE(LogChannel::Warning, "Preconditioner recycling not supported with CUDA solvers.");
            }
        }
        if ((kind == 2 || kind == 3) && uint32_t(params.preconditionerType) >= 3u) {
            TARVO_LOG_ONCE(LogChannel::Error,
                           "CUDA iterative solvers only support None, Jacobi and BlockJacobi preconditioners.");
        } else if (kind > 12 || kind < 0) {
            TARVO_ASSERT_MSG(false, "Unsupported solver type.");
        }
        _params = params;
    }

    // As a new solver on the same recycling manager: the parameters replaced, the cached
    // factorizations and the recycled subspace dropped.
    void Reset(const KrylovSolverParams& params) {
        SetParams(params);
        DropLdlt();
        _lu.reset();
        _recycledSubspace = krylov::RecycledSubspace();
    }

    const KrylovSolverParams& GetParams() const { return _params; }
    const std::shared_ptr<PreconditionerRecyclingManager<float>>& GetRecyclingManager() const {
        return _recyclingManager;
    }
    const krylov::RecycledSubspace& GetRecycledSubspace() const { return _recycledSubspace; }
    // The sparse LDLT factor held (empty, or of one block size), for inspection.
    const details::SparseLdltSlot& GetSparseFactorization() const { return _sparseFactorization; }

    // Solves A x = b; x holds the initial guess (iterative kinds) and receives the solution. It
    // must already have A's column count, b A's row count. BlockSize is the block size of the block
    // preconditioners.
    template <int BlockSize, typename Op, typename Rhs, typename Sol>
    LinearSolverStatus Solve(const Op& A, const Rhs& b, Sol& x, bool operatorChanged) {
        if (operatorChanged) {
            DropLdlt();
            _lu.reset();
            _recycledSubspace.refreshOperatorDirections = true;
        }
        const int32_t kind = int32_t(_params.solverType);
        if (kind > 12 || kind < 0) {
            TARVO_ASSERT_MSG(false, "Unsupported solver type.");
        }
        if (!IsIterative(kind) && _params.preconditionerType != PreconditionerType::None) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Direct solvers don't support preconditioning. The requested "
                                                "preconditioner will be ignored.");
        }
        const bool sizesMatch = b.Rows() == A.Rows() && x.Rows() == A.Cols();
        TARVO_ASSERT_MSG(sizesMatch, "A %d x %d system needs a right-hand side of %d rows and a solution of %d rows",
                         int(A.Rows()), int(A.Cols()), int(A.Rows()), int(A.Cols()));
        if (!sizesMatch) {
            return {};
        }
        const ConstVector bv(b.Data(), b.Rows());
        const Vector xv(const_cast<float*>(x.Data()), x.Rows());
        switch (_params.solverType) {
        case LinearSolverType::CG:
        case LinearSolverType::GMRES:
        case LinearSolverType::AugmentedCG:
        case LinearSolverType::AsyncCG:
        case LinearSolverType::ParallelCG:
        case LinearSolverType::MINRES: {
            _recyclingManager->Update<BlockSize>(A, operatorChanged, _params.preconditionerType,
                                                 _params.preconditionerReuseCount);
            const details::PrecApplyer<float> applier(*_recyclingManager->GetPreconditioner());
            return IterativeSolve(A, bv, xv, applier);
        }
        case LinearSolverType::CudaCG:
        case LinearSolverType::CudaGMRES:
            TARVO_ASSERT_MSG(false, "CUDA iterative solvers require building with CUDA.");
            return {};
        case LinearSolverType::LDLT:
            return DirectSolve<true>(A, bv, xv);
        case LinearSolverType::LU:
            return DirectSolve<false>(A, bv, xv);
        case LinearSolverType::ExperimentalCudaSparseCholesky:
            TARVO_ASSERT_MSG(false, "CudaSparseCholesky requires building with CUDA.");
            TARVO_ASSERT_MSG(false, "Unsupported solver.");
            return {};
        case LinearSolverType::ExperimentalCudaSparseLDLT:
            TARVO_ASSERT_MSG(false, "CudaSparseLDLt requires building with CUDA and cudss.");
            TARVO_ASSERT_MSG(false, "Unsupported solver.");
            return {};
        case LinearSolverType::ExperimentalCudaSparseLU:
            TARVO_ASSERT_MSG(false, "CudaSparseLU requires building with CUDA.");
            TARVO_ASSERT_MSG(false, "Unsupported solver.");
            return {};
        default:
            TARVO_ASSERT_MSG(false, "Unsupported solver.");
            return {};
        }
    }

    // The iterative kinds with any preconditioner applier (called as applier(r, z)).
    template <typename Op, typename Applier>
    LinearSolverStatus IterativeSolve(const Op& A, const ConstVector& b, const Vector& x, const Applier& applier) {
        const float absTol = float(_params.absTol);
        const float relTol = float(_params.relTol);
        const float relDivTol = float(_params.relDivTol);
        switch (_params.solverType) {
        case LinearSolverType::CG:
            return details::DispatchNorm(_params.normType, absTol, relTol, relDivTol, [&](auto& criterion) {
                return krylov::PCG(A, b, x, applier, _params.maxIter, criterion, _params.abortIfNotSpd,
                                   _params.verbosity, true, _pcgWork);
            });
        case LinearSolverType::AugmentedCG: {
            if (_params.normType != LinearSolverConvergenceNorm::ResidualL2) {
                TARVO_LOG_ONCE(LogChannel::Warning,
                               "Augmented PCG requires the L2-norm of the residual to monitor convergence. The "
                               "requested convergence norm type (%i) is different and will be ignored.",
                               int(_params.normType));
            }
            krylov::StatusResidualL2<krylov::UsualDot, float> criterion(absTol, relTol, relDivTol);
            if (_params.recyclingBinSize > 0) {
                criterion.EngageBin(_params.recyclingBinSize);
            }
            const krylov::RecyclingParams recycling{_params.numRecycledVectors, _params.recyclingBinSize,
                                                    _params.recyclingAlgorithm};
            // Directions recycled from a system of another size (an island that gained or lost
            // members) do not fit this one: the solve starts without them.
            if (!krylov::FitsOperator(_recycledSubspace, A.Rows(), A.Cols())) {
                _recycledSubspace.count = 0;
            }
            const LinearSolverStatus status =
                krylov::AugmentedPCG(A, b, x, applier, _params.maxIter, criterion, recycling, _recycledSubspace,
                                     _params.abortIfNotSpd, _params.verbosity, true);
            _recycledSubspace.refreshOperatorDirections = false;
            return status;
        }
        case LinearSolverType::GMRES: {
            // GMRES monitors the residual estimate of its least-squares problem: the norm kind and
            // the SPD check do not apply.
            krylov::StatusResidualL2<krylov::UsualDot, float> criterion(absTol, relTol, relDivTol);
            return krylov::GMRES(A, b, x, applier, _params.maxIter, criterion, _params.restartSize, _params.verbosity);
        }
        case LinearSolverType::MINRES: {
            // MINRES always measures in the preconditioner-induced norm; the operator may be indefinite.
            krylov::StatusResidualPreconditionerInduced<krylov::UsualDot, float> criterion(absTol, relTol, relDivTol);
            return krylov::MINRES(A, b, x, applier, _params.maxIter, criterion, _params.verbosity);
        }
        case LinearSolverType::ParallelCG:
        case LinearSolverType::AsyncCG:
            if (_params.solverType == LinearSolverType::AsyncCG) {
                return details::DispatchNorm(_params.normType, absTol, relTol, relDivTol, [&](auto& criterion) {
                    return krylov::AsyncPCG(A, b, x, applier, _params.maxIter, criterion, _params.abortIfNotSpd,
                                            _params.verbosity, true, details::kAsyncPcgRestartPeriod);
                });
            } else if constexpr (std::is_same_v<Applier, details::PrecApplyer<float>>) {
                return details::DispatchNorm(_params.normType, absTol, relTol, relDivTol, [&](auto& criterion) {
                    return krylov::ParallelPCG(A, b, x, applier, _params.maxIter, criterion, _params.abortIfNotSpd,
                                               _params.verbosity, true);
                });
            }
            break;
        default:
            break;
        }
        TARVO_ASSERT_MSG(false, "Solver type (%i) not supported.", int(_params.solverType));
        return {};
    }

private:
    static bool IsIterative(int32_t kind) {
        return kind == 0 || kind == 1 || kind == 2 || kind == 3 || kind == 4 || kind == 7 || kind == 8 || kind == 9;
    }
    static bool IsCuda(int32_t kind) { return kind == 2 || kind == 3 || kind == 10 || kind == 11 || kind == 12; }

    // The messages of the direct kinds, once per operator type whichever kind logs them.
    template <typename Op> static void WarnDenseLdlt() {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "Using dense LDLt solver with a large non-dense matrix. Performance may degrade.");
    }
    template <bool Ldlt, typename Op> static void RefuseSparseDirect(int32_t rows) {
        if constexpr (Ldlt) {
            TARVO_LOG_ONCE(LogChannel::Error,
                           "LDLT factors this operator densely: a system of %d rows (more than %d) cannot be "
                           "solved by LDLT.",
                           int(rows), int(details::kMaxDenseDirectRows));
        } else {
            TARVO_LOG_ONCE(LogChannel::Error,
                           "LU is dense only: a sparse system of %d rows (more than %d) cannot be solved by LU.",
                           int(rows), int(details::kMaxDenseDirectRows));
        }
    }

    // A's values as the dense matrix a direct kind factors; false when this build cannot.
    template <bool Ldlt, typename Op> static bool DenseForDirect(const Op& A, Matrix<float, -1, -1>& dense) {
        if constexpr (details::kIsLowRankAugmented<Op>) {
            // The base's values (under the base kind's limits), then the correction added.
            if constexpr (details::IsMatrix<typename Op::BaseType>::value) {
                if (Ldlt && A.Rows() >= details::kSparseDirectRows) {
                    WarnDenseLdlt<Op>();
                }
                dense = details::DenseOperator(A.GetBase());
            } else if (!DenseForDirect<Ldlt>(A.GetBase(), dense)) {
                return false;
            }
            A.AddLowRankTo(dense);
            return true;
        } else if constexpr (details::kIsIslandOperator<Op>) {
            if (Ldlt && A.Rows() >= details::kSparseDirectRows) {
                WarnDenseLdlt<Op>();
            }
            dense = details::DenseOperator(A.FullSparseMatrix());
            return true;
        } else {
            if (A.Rows() > details::kMaxDenseDirectRows) {
                RefuseSparseDirect<Ldlt, Op>(A.Rows());
                return false;
            }
            if (Ldlt && A.Rows() >= details::kSparseDirectRows) {
                WarnDenseLdlt<Op>();
            }
            dense = details::DenseOperator(A);
            return true;
        }
    }

    // Factors a into the LDLT object held (made on first use, its storage kept from solve to
    // solve); returns whether the factor is usable.
    template <typename M> bool FactorLdlt(const M& a) {
        if (_ldlt == nullptr) {
            _ldlt = std::make_unique<LDLT<float>>(a);
        } else {
            _ldlt->Refactor(a);
        }
        _ldltCurrent = _ldlt->status == 0;
        _ldltSparse = false;
        return _ldltCurrent;
    }

    // Factors a compressed-row or block view with the slot's factor of its block size (another
    // size replaces the slot's alternative; the same size keeps its analysis while the pattern
    // stays).
    template <int N> bool FactorSparseLdlt(const MultifrontalMatrixView<N, float>& view) {
        using Factor = details::SparseLdltFactor<N>;
        auto* held = std::get_if<std::unique_ptr<Factor>>(&_sparseFactorization);
        if (held == nullptr || *held == nullptr) {
            _sparseFactorization = std::make_unique<Factor>();
            held = std::get_if<std::unique_ptr<Factor>>(&_sparseFactorization);
        }
        _ldltCurrent = (*held)->Factor(view);
        _ldltSparse = true;
        return _ldltCurrent;
    }

    // The factorization LDLT gives A: sparse from kSparseDirectRows rows for the compressed-row,
    // 3 x 3 and 4 x 4 block operators and islands (condensed first), dense otherwise.
    template <typename Op> bool FactorLdltOf(const Op& A) {
        if constexpr (details::IsMatrix<Op>::value) {
            return FactorLdlt(A);
        } else if constexpr (details::kIsIslandOperator<Op>) {
            if (A.Rows() >= details::kSparseDirectRows) {
                // The condensed matrix stays with the factor until the next changed operator.
                _condensedIsland = std::make_unique<CondensedMatrix<float>>(A.CondenseFullMatrix());
                return std::visit(
                    [this](const auto& M) {
                        constexpr int kN = details::kSparseLdltBlockSize<std::decay_t<decltype(M)>>;
                        return FactorSparseLdlt<kN>(details::SparseLdltView(M));
                    },
                    *_condensedIsland);
            }
            return FactorLdlt(details::DenseOperator(A.FullSparseMatrix()));
        } else if constexpr (details::kSparseLdltBlockSize<Op> != 0) {
            if (A.Rows() >= details::kSparseDirectRows) {
                return FactorSparseLdlt<details::kSparseLdltBlockSize<Op>>(details::SparseLdltView(A));
            }
            if constexpr (requires { details::DenseOperatorInto(A, _denseFactorInput); }) {
                details::DenseOperatorInto(A, _denseFactorInput);
                return FactorLdlt(_denseFactorInput);
            } else {
                return FactorLdlt(details::DenseOperator(A));
            }
        } else {
            Matrix<float, -1, -1> dense;
            if (!DenseForDirect<true>(A, dense)) {
                return false;
            }
            return FactorLdlt(dense);
        }
    }

    // Drops every LDLT numeric factor; the sparse analysis stays.
    void DropLdlt() {
        _ldltCurrent = false;
        _condensedIsland.reset();
        std::visit(
            [](auto& held) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    if (held) {
                        held->DropFactor();
                    }
                }
            },
            _sparseFactorization);
    }

    // Rows of the LDLT factor held.
    int32_t LdltRows() const {
        if (!_ldltSparse) {
            return _ldlt ? _ldlt->n : 0;
        }
        return std::visit(
            [](const auto& held) -> int32_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    return 0;
                } else {
                    return held ? held->Rows() : 0;
                }
            },
            _sparseFactorization);
    }

    void SolveSparseLdlt(float* rhs) const {
        std::visit(
            [rhs](const auto& held) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                    if (held) {
                        held->Solve(rhs);
                    }
                }
            },
            _sparseFactorization);
    }

    template <bool Ldlt, typename Op>
    LinearSolverStatus DirectSolve(const Op& A, const ConstVector& b, const Vector& x) {
        // An unchanged operator of another size than the factor held is factored anew: the old
        // factor cannot solve it.
        const bool ldltFits = _ldltCurrent && LdltRows() == A.Rows();
        if (Ldlt ? !ldltFits : !_lu) {
            if (A.Rows() != A.Cols()) {
                TARVO_ASSERT_MSG(false, "Direct solvers need a square matrix (%d x %d)", int(A.Rows()), int(A.Cols()));
                return {};
            }
            if constexpr (Ldlt) {
                if (!FactorLdltOf(A)) {
                    return {};
                }
            } else {
                auto factor = std::make_unique<DenseLU>();
                bool factored = false;
                if constexpr (details::IsMatrix<Op>::value) {
                    factored = factor->Compute(A);
                } else {
                    Matrix<float, -1, -1> dense;
                    if (!DenseForDirect<false>(A, dense)) {
                        return {};
                    }
                    factored = factor->Compute(dense);
                }
                if (!factored) {
                    return {};
                }
                _lu = std::move(factor);
            }
        }
        // Solved on a copy: a right-hand side that is not finite leaves x as it was.
        const int32_t n = x.Rows();
        Matrix<float, -1, 1>& solution = _directSolution;
        solution.Resize(n);
        if (n > 0) {
            std::memcpy(solution.Data(), b.Data(), sizeof(float) * size_t(n));
        }
        if constexpr (Ldlt) {
            if (_ldltSparse) {
                SolveSparseLdlt(solution.Data());
            } else {
                _ldlt->Solve(solution);
            }
        } else {
            _lu->Solve(solution);
        }
        for (int32_t i = 0; i < n; ++i) {
            if (!std::isfinite(solution[i])) {
                return {};
            }
        }
        if (n > 0) {
            std::memcpy(x.Data(), solution.Data(), sizeof(float) * size_t(n));
        }
        LinearSolverStatus status;
        status.converged = true;
        return status;
    }

    using DenseLU = LU<float, -1, -1, PermuteAlg::None, 24, 6>;

    KrylovSolverParams _params;
    std::unique_ptr<LDLT<float>> _ldlt;
    // Whether _ldlt (dense) or _sparseFactorization (_ldltSparse) holds the factor of the current
    // operator.
    bool _ldltCurrent = false;
    bool _ldltSparse = false;
    details::SparseLdltSlot _sparseFactorization;
    // The island condensed for the sparse factor, kept with it until the next changed operator.
    std::unique_ptr<CondensedMatrix<float>> _condensedIsland;
    std::unique_ptr<DenseLU> _lu;
    krylov::RecycledSubspace _recycledSubspace;
    // Kept between solves, so that a solve of the same size takes no memory.
    krylov::PcgWork _pcgWork;
    std::shared_ptr<PreconditionerRecyclingManager<float>> _recyclingManager;
    // The direct solves' working copy of the right-hand side, kept between solves.
    Matrix<float, -1, 1> _directSolution;
    // A small compressed-row operator's values as the dense factor reads them, kept between solves.
    Matrix<float, -1, -1> _denseFactorInput;
};

} // namespace tarvo
