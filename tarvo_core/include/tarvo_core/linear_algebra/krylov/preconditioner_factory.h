#pragma once

// Turns a preconditioner kind and an operator into a ready preconditioner (CreatePreconditioner)
// or refreshes one in place for a changed operator when its kind allows it (UpdatePreconditioner).
// The recycling manager of the linear solver decides which is called.
//
// Operators: dense matrices (owning or view), compressed-row and block compressed-row matrices.
// The kinds that need the operator's values as a dense matrix (LU, LDLT, SymInverse) expand a
// sparse operator to one. The island operator has its own pair (linear_solver.h).
//
// ILU0, IC0, SSOR, BlockSSOR and ColoredSSOR are built for every operator (the incomplete
// factorisations over a block operator on its block pattern; coloured SSOR over block rows of 3 x 3
// or 4 x 4 blocks by block rows). SSOR and BlockSSOR keep a view of the operator's arrays (a copy
// of its pointers, never a pointer to the caller's matrix or view object), so the recycling
// manager refreshes them at every solve. AMG is built over 3 x 3 block operators only; over other
// operators it logs once per operator type and gives the identity, as do PerActor on an assembled
// operator and unknown codes.
// The factory builds the SSOR family with w = 1 (symmetric Gauss-Seidel) and the incomplete
// factorisations with fill level 0 and no relaxation or shift.

#include <cstdint>
#include <memory>
#include <type_traits>

#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"
#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/incomplete_cholesky_prec.h"
#include "tarvo_core/linear_algebra/krylov/ldlt_prec.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/relaxed_ilu_prec.h"
#include "tarvo_core/linear_algebra/krylov/ssor_prec.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::details {

// The kinds whose preconditioner would keep a view of the operator instead of a copy of its values.
constexpr bool PreconditionerStoresInputView(PreconditionerType kind) {
    return kind == PreconditionerType::SSOR || kind == PreconditionerType::BlockSSOR || kind == PreconditionerType::AMG;
}

// The operator's values as an owning column-major dense matrix (a dense operator is copied).
template <typename M>
requires IsMatrix<M>::value Matrix<float, -1, -1> DenseOperator(const M& A) {
    return Matrix<float, -1, -1>(A);
}
template <typename TS, typename I, typename J, template <typename...> class S>
Matrix<float, -1, -1> DenseOperator(const SparseMatrix<TS, I, J, S>& A) {
    return ToDense(CompressedRows<float>{A.Cols(), Span<const int32_t>(A._ptr.data(), A._ptr.size()),
                                         Span<const int32_t>(A._idx.data(), A._idx.size()),
                                         Span<const float>(A._v.data(), A._v.size())});
}
// The same into `dense`, its buffer kept when the shape stays.
template <typename TS, typename I, typename J, template <typename...> class S>
void DenseOperatorInto(const SparseMatrix<TS, I, J, S>& A, Matrix<float, -1, -1>& dense) {
    ToDenseInto(CompressedRows<float>{A.Cols(), Span<const int32_t>(A._ptr.data(), A._ptr.size()),
                                      Span<const int32_t>(A._idx.data(), A._idx.size()),
                                      Span<const float>(A._v.data(), A._v.size())},
                dense);
}
template <typename TS, int B, typename I, typename J, template <typename...> class S>
Matrix<float, -1, -1> DenseOperator(const BlockSparseMatrix<TS, B, I, J, S>& A) {
    return ToDense(BlockCompressedRows<float, B>{A.BlockCols(), Span<const int32_t>(A._ptr.data(), A._ptr.size()),
                                                 Span<const int32_t>(A._idx.data(), A._idx.size()),
                                                 Span<const float>(A._v.data(), A._v.size())});
}

// Block Jacobi values from A; a block operator of another block size goes through its compressed
// rows, since its stored blocks are not the preconditioner's blocks.
template <typename T, int BlockSize, typename Op>
void SetBlockJacobiValues(krylov::BlockJacobiPrec<T, BlockSize>& prec, const Op& A) {
    if constexpr (requires { Op::kBlockSize; }) {
        if constexpr (BlockSize != 1 && Op::kBlockSize != BlockSize) {
            prec.SetNumericalValues(ConvertBlockSparseToSparse<Op::kBlockSize, T>(MakeConstView(A)));
            return;
        } else {
            prec.SetNumericalValues(A);
        }
    } else {
        prec.SetNumericalValues(A);
    }
}

// Once per operator type: the block kinds need rows in whole blocks.
template <typename Op> void LogIncompatibleBlockSize(int32_t blockSize, int32_t rows) {
    TARVO_LOG_ONCE(LogChannel::Warning,
                   "The requested preconditioner block size (%i) is incompatible with the matrix dimension (%i). No "
                   "preconditioner will be used.",
                   int(blockSize), int(rows));
}

template <typename T> std::unique_ptr<Preconditioner<T>> MakeIdentity(int32_t rows) {
    return std::make_unique<krylov::IdentityPrec<T>>(rows);
}

// The multigrid cycle over a 3 x 3 block operator, with the hierarchy construction of the process
// (the built-in one unless another was installed).
template <typename T>
std::unique_ptr<Preconditioner<T>> CreateAmgPreconditioner(const BlockSparseMatrixView<T const, 3>& A) {
    return std::make_unique<krylov::AMGPrec<T, 3>>(A, krylov::AMGParams(), *krylov::GetAMGHierarchySteps());
}

// Once per operator type: the multigrid cycle exists over 3 x 3 block operators only. The
// refusal gives the identity rather than stopping: the kind is a scene setting.
template <typename Op> void LogAmgRefusal() {
    if constexpr (requires { Op::kBlockSize; } || IsMatrix<Op>::value) {
        TARVO_LOG_ONCE(LogChannel::Error, "AMG preconditioner is only supported for (Block)SparseMatrix types.");
    } else {
        TARVO_LOG_ONCE(LogChannel::Error, "AMG not implemented for this type");
    }
}

template <typename T, int BlockSize, typename Op>
std::unique_ptr<Preconditioner<T>> CreatePreconditioner(const Op& A, const PreconditionerType& kind) {
    static_assert(std::is_same_v<T, float>, "the solver stack runs in float");
    const int32_t n = A.Rows();
    switch (kind) {
    case PreconditionerType::BlockJacobi:
    case PreconditionerType::AMG:
        if (n % BlockSize != 0) {
            LogIncompatibleBlockSize<Op>(BlockSize, n);
            return MakeIdentity<T>(n);
        }
        break;
    case PreconditionerType::BlockSSOR:
        // Block SSOR always works on 3 x 3 blocks.
        if (n % 3 != 0) {
            LogIncompatibleBlockSize<Op>(3, n);
            return MakeIdentity<T>(n);
        }
        break;
    default:
        break;
    }
    switch (kind) {
    case PreconditionerType::None:
        return MakeIdentity<T>(n);
    case PreconditionerType::Jacobi: {
        auto prec = std::make_unique<krylov::BlockJacobiPrec<T, 1>>();
        prec->SetNumericalValues(A);
        return prec;
    }
    case PreconditionerType::BlockJacobi: {
        auto prec = std::make_unique<krylov::BlockJacobiPrec<T, BlockSize>>();
        SetBlockJacobiValues(*prec, A);
        return prec;
    }
    case PreconditionerType::LU:
        if constexpr (IsMatrix<Op>::value) {
            return std::make_unique<krylov::LUPrec<T>>(A);
        } else {
            return std::make_unique<krylov::LUPrec<T>>(DenseOperator(A));
        }
    case PreconditionerType::LDLT:
        if constexpr (IsMatrix<Op>::value) {
            return std::make_unique<krylov::LDLtPrec<T>>(A);
        } else {
            return std::make_unique<krylov::LDLtPrec<T>>(DenseOperator(A));
        }
    case PreconditionerType::SymInverse:
        return std::make_unique<krylov::SymInversePrec<T>>(Inverse(DenseOperator(A)));
    case PreconditionerType::SSOR:
        return std::make_unique<krylov::SSORPrec<T, krylov::OperatorView<Op>>>(krylov::ViewOfOperator(A), T(1));
    case PreconditionerType::BlockSSOR:
        return std::make_unique<krylov::BlockSSORPrec<T, 3, krylov::OperatorView<Op>>>(krylov::ViewOfOperator(A), T(1));
    case PreconditionerType::ILU0:
        return std::make_unique<krylov::RelaxedILUPrec<Op>>(A, 0, 0.0f);
    case PreconditionerType::IC0:
        return std::make_unique<krylov::IncompleteCholeskyPrec<Op>>(A, 0, 0.0f);
    case PreconditionerType::ColoredSSOR:
        return std::make_unique<krylov::ColoredSSORPrec<Op>>(A, T(1));
    case PreconditionerType::AMG:
        if constexpr (requires { Op::kBlockSize; }) {
            if constexpr (Op::kBlockSize == 3) {
                return CreateAmgPreconditioner<T>(MakeConstView(A));
            }
        }
        LogAmgRefusal<Op>();
        return MakeIdentity<T>(n);
    default:
        break;
    }
    TARVO_LOG_ONCE(LogChannel::Error, "Preconditioner type (%i) not supported. No preconditioner will be used.",
                   int(kind));
    return MakeIdentity<T>(n);
}

// Refreshes prec for A's new values; false when the caller must build a new one (nothing held, a
// held object of another class than the kind names, or a kind that cannot refresh in place).
template <typename T, int BlockSize, typename Op>
bool UpdatePreconditioner(const Op& A, const PreconditionerType& kind, std::unique_ptr<Preconditioner<T>>& prec) {
    if (!prec) {
        return false;
    }
    switch (kind) {
    case PreconditionerType::None:
        if (auto* identity = dynamic_cast<krylov::IdentityPrec<T>*>(prec.get())) {
            identity->SetRows(A.Rows());
            return true;
        }
        return false;
    case PreconditionerType::Jacobi:
        if (auto* jacobi = dynamic_cast<krylov::BlockJacobiPrec<T, 1>*>(prec.get())) {
            jacobi->SetNumericalValues(A);
            return true;
        }
        return false;
    case PreconditionerType::BlockJacobi:
        if (auto* blocks = dynamic_cast<krylov::BlockJacobiPrec<T, BlockSize>*>(prec.get());
            blocks != nullptr && A.Rows() % BlockSize == 0) {
            SetBlockJacobiValues(*blocks, A);
            return true;
        }
        return false;
    case PreconditionerType::SymInverse:
        if (auto* inverse = dynamic_cast<krylov::SymInversePrec<T>*>(prec.get())) {
            inverse->SetInverse(Inverse(DenseOperator(A)));
            return true;
        }
        return false;
    case PreconditionerType::SSOR:
        if (auto* ssor = dynamic_cast<krylov::SSORPrec<T, krylov::OperatorView<Op>>*>(prec.get())) {
            ssor->SetNumericalValues(krylov::ViewOfOperator(A));
            return true;
        }
        return false;
    case PreconditionerType::BlockSSOR:
        // A size that is no longer whole 3 x 3 blocks goes back to the factory, which decides.
        if (auto* ssor = dynamic_cast<krylov::BlockSSORPrec<T, 3, krylov::OperatorView<Op>>*>(prec.get());
            ssor != nullptr && A.Rows() % 3 == 0) {
            ssor->SetNumericalValues(krylov::ViewOfOperator(A));
            return true;
        }
        return false;
    case PreconditionerType::LU:
    case PreconditionerType::AMG:
    case PreconditionerType::LDLT:
    case PreconditionerType::ILU0:
    case PreconditionerType::IC0:
    case PreconditionerType::ColoredSSOR:
        return false;
    default:
        TARVO_LOG_ONCE(LogChannel::Error, "Preconditioner type (%i) not supported.", int(kind));
        return false;
    }
}

} // namespace tarvo::details
