#pragma once

// The preconditioned conjugate-gradient method (PCG) and its augmented form with a recycled
// deflation space (AugmentedPCG), over any operator that offers Rows(), Cols() and a product.
//
// PCG never restarts. With `flexible` the direction coefficient is the Polak-Ribiere form
// (r_k.z_k - r_k.z_(k-1)) / (r_(k-1).z_(k-1)), which tolerates a preconditioner that changes
// between applications; without it the Fletcher-Reeves form. A curvature p.Ap of exactly 0 or one
// that is not finite (or a step length that is not finite) ends the solve not converged with the
// previous iterate: nothing infinite or NaN is ever written into x.
//
// Augmented PCG keeps, between solves, a space W of search directions and their products A W.
// Before a solve it keeps the m harmonic Ritz vectors of that space that belong to the smallest
// values, starts from the Galerkin solution on them and deflates the preconditioner; after the
// solve it appends the directions the criterion's bin collected. Sequences of solves with the same
// or a slowly changing operator then need fewer iterations.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::details {

// y = A x for the operator kinds of the solver stack: y holds A.Rows() values, x A.Cols().
template <typename M>
requires IsMatrix<M>::value void OperatorProduct(const M& A, const float* x, float* y) {
    static_assert(M::kDirection == krylov::Direction::ColMajor, "dense operators are column-major");
    DenseMatVec(y, ColMajorAccessor<const float>{A.Data(), A.Rows()}, x, A.Rows(), A.Cols());
}

template <typename TS, typename I, typename J, template <typename...> class S>
void OperatorProduct(const SparseMatrix<TS, I, J, S>& A, const float* x, float* y) {
    A.AccessorApplyToRange(ColMajorAccessor<const float>{x, A.Cols()}, ColMajorAccessor<float>{y, A.Rows()}, 1, 0,
                           A.Rows());
}

template <typename TS, int B, typename I, typename J, template <typename...> class S>
void OperatorProduct(const BlockSparseMatrix<TS, B, I, J, S>& A, const float* x, float* y) {
    A.AccessorApplyToRange(ColMajorAccessor<const float>{x, A.Cols()}, ColMajorAccessor<float>{y, A.Rows()}, 0,
                           A.Rows());
}

// Any other operator multiplies itself (the island operator, for one).
template <typename Op>
requires(!IsMatrix<Op>::value && requires(const Op& a, const krylov::ConstVectorView<float>& in,
                                          const krylov::VectorView<float>& out) { a.Apply(in, out); })
void OperatorProduct(const Op& A, const float* x, float* y) {
    A.Apply(krylov::ConstVectorView<float>(x, A.Cols()), krylov::VectorView<float>(y, A.Rows()));
}

// Y = A X for the first `columns` columns of X (A.Cols() rows each) into Y (A.Rows() rows each): in
// one call for an operator that multiplies blocks of columns (kAppliesColumnBlocks), else column
// by column. An island's block product gives each column the bits of its vector product; a
// low-rank corrected operator's adds its correction for the whole block, equal to rounding.
template <typename Op> void OperatorColumnsProduct(const Op& A, const float* X, float* Y, int32_t n, int32_t columns) {
    if constexpr (requires { requires Op::kAppliesColumnBlocks; }) {
        A.Apply(Matrix<float const, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>(X, A.Cols(),
                                                                                                      columns),
                Matrix<float, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>(Y, A.Rows(), columns));
    } else {
        for (int32_t j = 0; j < columns; ++j) {
            OperatorProduct(A, X + int64_t(j) * n, Y + int64_t(j) * n);
        }
    }
}

} // namespace tarvo::details

namespace tarvo::krylov {

using FloatVector = Matrix<float, -1, 1>;

// Logs through the channel only at the verbosity that asks for it.
inline bool LogsWarnings(VerbosityLevel verbosity) {
    return int32_t(verbosity) >= int32_t(VerbosityLevel::Warning);
}
inline bool LogsErrors(VerbosityLevel verbosity) {
    return int32_t(verbosity) >= int32_t(VerbosityLevel::Error);
}

namespace pcg_detail {

inline void Apply(const details::PrecApplyer<float>& prec, const FloatVector& r, FloatVector& z) {
    prec(ConstVectorView<float>(r.Data(), r.Rows()), VectorView<float>(z.Data(), z.Rows()));
}
template <typename Applier> void Apply(const Applier& prec, const FloatVector& r, FloatVector& z) {
    prec(ConstVectorView<float>(r.Data(), r.Rows()), VectorView<float>(z.Data(), z.Rows()));
}

inline float Dot(const FloatVector& a, const FloatVector& b) {
    return UsualDot()(a.Data(), b.Data(), a.Rows());
}

// One pass of the iteration's updates: x += alpha p, r -= alpha Ap, and the products of the new r
// with itself (rr) and, when WithZ, with the previous z (rz). Eight-lane partial sums.
template <bool WithZ>
void UpdateIterate(float* x, const float* p, float* r, const float* Ap, const float* z, float alpha, int32_t n,
                   float& rr, float& rz) {
    constexpr int kLanes = 8;
    float accR[kLanes] = {};
    float accZ[kLanes] = {};
    int32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            x[i + l] = std::fma(alpha, p[i + l], x[i + l]);
            const float ri = std::fma(-alpha, Ap[i + l], r[i + l]);
            r[i + l] = ri;
            accR[l] = std::fma(ri, ri, accR[l]);
            if constexpr (WithZ) {
                accZ[l] = std::fma(ri, z[i + l], accZ[l]);
            }
        }
    }
    for (int l = 0; i < n; ++i, ++l) {
        x[i] = std::fma(alpha, p[i], x[i]);
        const float ri = std::fma(-alpha, Ap[i], r[i]);
        r[i] = ri;
        accR[l] = std::fma(ri, ri, accR[l]);
        if constexpr (WithZ) {
            accZ[l] = std::fma(ri, z[i], accZ[l]);
        }
    }
    rr = ((accR[0] + accR[4]) + (accR[1] + accR[5])) + ((accR[2] + accR[6]) + (accR[3] + accR[7]));
    rz = ((accZ[0] + accZ[4]) + (accZ[1] + accZ[5])) + ((accZ[2] + accZ[6]) + (accZ[3] + accZ[7]));
}

} // namespace pcg_detail

// The work vectors of PCG. A solver that solves again and again keeps one, so that a solve of
// the same size takes no memory; it must not be shared by two solves that may run at once (a
// thread waiting inside one solve's parallel product can start another solve).
struct PcgWork {
    FloatVector r;
    FloatVector z;
    FloatVector p;
    FloatVector Ap;
};

// Solves A x = b from the initial guess in x, with its work vectors in `work` (resized as
// needed, their contents not read). The criterion (one of the three classes) is initialised here
// from its tolerances. The applier is called as prec(r, z) with z = M^-1 r.
template <typename Criterion, typename Op, typename Applier>
LinearSolverStatus PCG(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x, const Applier& prec,
                       int32_t maxIter, Criterion& criterion, bool abortIfNotSpd, VerbosityLevel verbosity,
                       bool flexible, PcgWork& work) {
    using pcg_detail::Dot;
    constexpr LinearSolverConvergenceNorm kNorm = Criterion::kNorm;
    const int32_t n = x.Rows();
    const int32_t rows = A.Rows();
    LinearSolverStatus status;

    FloatVector& r = work.r;
    FloatVector& z = work.z;
    FloatVector& p = work.p;
    FloatVector& Ap = work.Ap;
    r.Resize(b.Rows());
    if (b.Rows() > 0) {
        std::memcpy(r.Data(), b.Data(), sizeof(float) * size_t(b.Rows()));
    }
    z.Resize(n);
    p.Resize(n);
    Ap.Resize(rows);

    // Reference value from the right-hand side.
    if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualL2) {
        criterion.Initialize(Dot(r, r));
    } else {
        pcg_detail::Apply(prec, r, z);
        criterion.Initialize(kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2 ? Dot(z, z) : Dot(r, z));
    }

    // r = b - A x.
    details::OperatorProduct(A, x.Data(), Ap.Data());
    for (int32_t i = 0; i < rows; ++i) {
        r[i] -= Ap[i];
    }

    auto stop = [&](int32_t iterations, bool converged) {
        status.iterations = iterations;
        status.converged = converged;
        criterion.FillStatus(status);
        return status;
    };

    float rz = 0.0f;
    if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualL2) {
        const CheckResult check = criterion.Classify(Dot(r, r));
        if (check != CheckResult::Continue) {
            return stop(0, check == CheckResult::Converged);
        }
        pcg_detail::Apply(prec, r, z);
        rz = Dot(r, z);
    } else {
        pcg_detail::Apply(prec, r, z);
        const float v = kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2 ? Dot(z, z) : Dot(r, z);
        const CheckResult check = criterion.Classify(v);
        if (check != CheckResult::Continue) {
            return stop(0, check == CheckResult::Converged);
        }
        rz = kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2 ? Dot(r, z) : criterion.currentNormSq;
    }
    if (n > 0) {
        std::memcpy(p.Data(), z.Data(), sizeof(float) * size_t(n));
    }
    if (maxIter < 1) {
        return stop(maxIter + 1, false);
    }

    RecyclingBin<float>* bin = nullptr;
    if constexpr (kNorm != LinearSolverConvergenceNorm::ResidualPreconditionerInduced) {
        if (criterion._container.has_value()) {
            bin = &*criterion._container;
        }
    }
    float* xd = x.Data();
    for (int32_t k = 1;; ++k) {
        details::OperatorProduct(A, p.Data(), Ap.Data());
        const float pAp = Dot(p, Ap);
        if (!(pAp > 0.0f)) {
            if (abortIfNotSpd) {
                return stop(k, false);
            }
            if (LogsWarnings(verbosity)) {
                TARVO_LOG_WARNING("Matrix does not seem to be SPD at iteration %d. A-dot product: %e.", int(k),
                                  double(pAp));
            }
        }
        const float alpha = rz / pAp;
        // A zero or non-finite curvature would put infinities into x: keep the previous iterate.
        if (pAp == 0.0f || !std::isfinite(pAp) || !std::isfinite(alpha)) {
            return stop(k, false);
        }
        // x, r and the products of the new r, in one pass over the vectors.
        float rr = 0.0f;
        float c = 0.0f;
        if (rows == n) {
            if (flexible && k > 1) {
                pcg_detail::UpdateIterate<true>(xd, p.Data(), r.Data(), Ap.Data(), z.Data(), alpha, n, rr, c);
            } else {
                pcg_detail::UpdateIterate<false>(xd, p.Data(), r.Data(), Ap.Data(), z.Data(), alpha, n, rr, c);
            }
        } else {
            details::AxpyKernel(xd, p.Data(), alpha, n);
            details::AxpyKernel(r.Data(), Ap.Data(), -alpha, rows);
            rr = Dot(r, r);
            c = flexible && k > 1 ? UsualDot()(r.Data(), z.Data(), std::min(n, rows)) : 0.0f;
        }

        float rzNew = 0.0f;
        CheckResult check = CheckResult::Continue;
        if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualL2) {
            if (bin != nullptr) {
                bin->Store(p.Data(), n, Ap.Data(), rows);
            }
            check = criterion.Classify(rr);
            if (check != CheckResult::Continue) {
                return stop(k, check == CheckResult::Converged);
            }
            pcg_detail::Apply(prec, r, z);
            rzNew = Dot(r, z);
        } else if constexpr (kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2) {
            pcg_detail::Apply(prec, r, z);
            const float v = Dot(z, z);
            if (bin != nullptr) {
                bin->Store(p.Data(), n, Ap.Data(), rows);
            }
            check = criterion.Classify(v);
            if (check != CheckResult::Continue) {
                return stop(k, check == CheckResult::Converged);
            }
            rzNew = Dot(r, z);
        } else {
            pcg_detail::Apply(prec, r, z);
            check = criterion.Classify(Dot(r, z));
            if (check != CheckResult::Continue) {
                return stop(k, check == CheckResult::Converged);
            }
            rzNew = criterion.currentNormSq;
        }
        if (rzNew == 0.0f) {
            if (LogsErrors(verbosity)) {
                TARVO_LOG_ERROR("Zero Preconditioner-dot product at iteration %d", int(k));
            }
            return stop(k, false);
        }
        const float beta = (rzNew - c) / rz;
        float* pd = p.Data();
        const float* zd = z.Data();
        for (int32_t i = 0; i < n; ++i) {
            pd[i] = std::fma(beta, pd[i], zd[i]);
        }
        rz = rzNew;
        if (k == maxIter) {
            return stop(maxIter + 1, false);
        }
    }
}

// PCG with work vectors of its own.
template <typename Criterion, typename Op, typename Applier>
LinearSolverStatus PCG(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x, const Applier& prec,
                       int32_t maxIter, Criterion& criterion, bool abortIfNotSpd, VerbosityLevel verbosity,
                       bool flexible) {
    PcgWork work;
    return PCG(A, b, x, prec, maxIter, criterion, abortIfNotSpd, verbosity, flexible, work);
}

// The space augmented PCG carries from one solve to the next: `count` valid columns of W and of
// A W (column j of operatorDirections is A times column j of directions, unless the operator
// changed and refreshOperatorDirections asks to recompute them).
struct RecycledSubspace {
    Matrix<float, -1, -1> directions;
    Matrix<float, -1, -1> operatorDirections;
    int32_t count = 0;
    bool refreshOperatorDirections = true;
};

// Whether the stored directions can serve an operator of rows x cols: W has cols rows, A W rows
// rows, and both hold at least count columns. An empty space fits every operator.
inline bool FitsOperator(const RecycledSubspace& S, int32_t rows, int32_t cols) {
    return S.count == 0 || (S.count > 0 && S.directions.Rows() == cols && S.operatorDirections.Rows() == rows &&
                            S.directions.Cols() >= S.count && S.operatorDirections.Cols() >= S.count);
}

struct RecyclingParams {
    int32_t numRecycledVectors = 32;
    int32_t recyclingBinSize = 8;
    uint8_t recyclingAlgorithm = 0;
};

namespace pcg_detail {

// t = W^T v for the first m columns of a column-major W of n rows.
inline void TransposeProduct(const float* W, int32_t n, int32_t m, const float* v, float* t) {
    for (int32_t j = 0; j < m; ++j) {
        t[j] = UsualDot()(W + int64_t(j) * n, v, n);
    }
}

// y -= W t for the first m columns of W.
inline void SubtractProduct(const float* W, int32_t n, int32_t m, const float* t, float* y) {
    for (int32_t j = 0; j < m; ++j) {
        details::AxpyKernel(y, W + int64_t(j) * n, -t[j], n);
    }
}

} // namespace pcg_detail

// The preconditioner of augmented PCG: the residual is orthogonalised against the recycled space,
// preconditioned, and made A-orthogonal to the space:
//   z = (I - W' E^-1 (A W')^T) M^-1 (I - W' (W'^T W')^-1 W'^T) r,  E = W'^T A W'.
template <typename Applier> struct DeflatedPrecApplyer {
    bool& projectResidual;
    mutable FloatVector coefficients;
    const float* basis = nullptr;
    int32_t rows = 0;
    int32_t m = 0;
    const LDLT<float>* gramFactor = nullptr;
    mutable FloatVector projected;
    const Applier& preconditioner;
    const bool& keepProjection;
    const float* operatorBasis = nullptr;
    const LDLT<float>* coarseFactor = nullptr;

    void operator()(const ConstVectorView<float>& r, const VectorView<float>& z) const {
        ApplyCoarseCorrection(*this, r, z);
    }
};

template <typename Applier>
void ApplyCoarseCorrection(const DeflatedPrecApplyer<Applier>& D, const ConstVectorView<float>& r,
                           const VectorView<float>& z) {
    const int32_t n = r.Rows();
    ConstVectorView<float> input = r;
    if (D.projectResidual) {
        pcg_detail::TransposeProduct(D.basis, D.rows, D.m, r.Data(), D.coefficients.Data());
        D.gramFactor->Solve(D.coefficients);
        if (n > 0) {
            std::memcpy(D.projected.Data(), r.Data(), sizeof(float) * size_t(n));
        }
        pcg_detail::SubtractProduct(D.basis, D.rows, D.m, D.coefficients.Data(), D.projected.Data());
        input = ConstVectorView<float>(D.projected.Data(), n);
    }
    D.preconditioner(input, z);
    if (!D.keepProjection) {
        D.projectResidual = !D.projectResidual;
    }
    pcg_detail::TransposeProduct(D.operatorBasis, D.rows, D.m, z.Data(), D.coefficients.Data());
    D.coarseFactor->Solve(D.coefficients);
    pcg_detail::SubtractProduct(D.basis, D.rows, D.m, D.coefficients.Data(), z.Data());
}

// PCG with the residual-L2 criterion (whose bin, when engaged, feeds the subspace) and the
// recycled space S. The operator must be square.
template <typename Criterion, typename Op, typename Applier>
LinearSolverStatus AugmentedPCG(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x,
                                const Applier& prec, int32_t maxIter, Criterion& criterion,
                                const RecyclingParams& recycling, RecycledSubspace& S, bool abortIfNotSpd,
                                VerbosityLevel verbosity, bool keepProjection) {
    static_assert(Criterion::kNorm == LinearSolverConvergenceNorm::ResidualL2, "augmented PCG monitors r.r");
    // The subspace algebra pairs W and A W column by column.
    TARVO_ASSERT_MSG(A.Rows() == A.Cols(), "Augmented PCG needs a square operator (%d x %d)", int(A.Rows()),
                     int(A.Cols()));
    if (A.Rows() != A.Cols()) {
        return {};
    }
    const int32_t n = A.Cols();
    // The owner empties a space of another operator's size (the front end does); its products
    // would read and write past the stored columns.
    const bool fits = FitsOperator(S, A.Rows(), A.Cols());
    TARVO_ASSERT_MSG(fits, "The recycled subspace (%d directions of %d rows) does not fit a %d x %d operator",
                     int(S.count), int(S.directions.Rows()), int(A.Rows()), int(A.Cols()));
    const int32_t f = fits ? S.count : 0;
    const int32_t L = std::max(0, recycling.numRecycledVectors) + std::max(0, recycling.recyclingBinSize);
    int32_t m = 0;
    LinearSolverStatus status;

    if (f == 0) {
        S.directions.Resize(n, L);
        S.operatorDirections.Resize(A.Rows(), L);
        status = PCG(A, b, x, prec, maxIter, criterion, abortIfNotSpd, verbosity, true);
    } else {
        float* W = S.directions.Data();
        float* AW = S.operatorDirections.Data();
        if (S.refreshOperatorDirections) {
            details::OperatorColumnsProduct(A, W, AW, n, f);
        }
        Matrix<float, -1, -1> G1(f, f);
        Matrix<float, -1, -1> G2(f, f);
        for (int32_t j = 0; j < f; ++j) {
            for (int32_t i = 0; i < f; ++i) {
                G1(i, j) = UsualDot()(W + int64_t(i) * n, AW + int64_t(j) * n, n);
                G2(i, j) = UsualDot()(AW + int64_t(i) * n, AW + int64_t(j) * n, n);
            }
        }
        // Exactly symmetric, as the eigen-solver expects.
        for (int32_t j = 0; j < f; ++j) {
            for (int32_t i = j + 1; i < f; ++i) {
                G1(i, j) = G1(j, i) = 0.5f * (G1(i, j) + G1(j, i));
                G2(i, j) = G2(j, i) = 0.5f * (G2(i, j) + G2(j, i));
            }
        }
        Matrix<float, -1, -1> Y;
        Matrix<float, -1, 1> theta;
        const bool decomposed = GeneralizedSelfAdjointEigenDecomposition<float>(
            Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>(G2.Data(), f, f),
            Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>(G1.Data(), f, f), Y, theta);
        // Without Ritz vectors (the Gram matrices were not definite) the solve starts afresh.
        m = decomposed ? std::min(f, std::max(0, recycling.numRecycledVectors)) : 0;

        // W' = W Y_m and A W' = (A W) Y_m, before the subspace is resized.
        Matrix<float, -1, -1> Wp(n, m);
        Matrix<float, -1, -1> AWp(n, m);
        Wp.SetZero();
        AWp.SetZero();
        for (int32_t j = 0; j < m; ++j) {
            for (int32_t i = 0; i < f; ++i) {
                details::AxpyKernel(Wp.Data() + int64_t(j) * n, W + int64_t(i) * n, Y(i, j), n);
                details::AxpyKernel(AWp.Data() + int64_t(j) * n, AW + int64_t(i) * n, Y(i, j), n);
            }
        }
        if (S.directions.Cols() != L) {
            S.directions.Resize(n, L);
        }
        if (S.operatorDirections.Cols() != L) {
            S.operatorDirections.Resize(A.Rows(), L);
        }
        if (m > 0) {
            std::memcpy(S.directions.Data(), Wp.Data(), sizeof(float) * size_t(n) * size_t(m));
            std::memcpy(S.operatorDirections.Data(), AWp.Data(), sizeof(float) * size_t(n) * size_t(m));
        }

        if (m == 0) {
            status = PCG(A, b, x, prec, maxIter, criterion, abortIfNotSpd, verbosity, true);
        } else {
            // E = W'^T A W' and the Gram matrix W'^T W'.
            Matrix<float, -1, -1> E(m, m);
            Matrix<float, -1, -1> gram(m, m);
            for (int32_t j = 0; j < m; ++j) {
                for (int32_t i = 0; i < m; ++i) {
                    E(i, j) = UsualDot()(Wp.Data() + int64_t(i) * n, AWp.Data() + int64_t(j) * n, n);
                    gram(i, j) = UsualDot()(Wp.Data() + int64_t(i) * n, Wp.Data() + int64_t(j) * n, n);
                }
            }
            const LDLT<float> coarseFactor(E);
            const LDLT<float> gramFactor(gram);

            // Projected initial guess: x += W' E^-1 (W'^T b - (A W')^T x).
            FloatVector t(m);
            FloatVector u(m);
            pcg_detail::TransposeProduct(Wp.Data(), n, m, b.Data(), t.Data());
            pcg_detail::TransposeProduct(AWp.Data(), n, m, x.Data(), u.Data());
            for (int32_t j = 0; j < m; ++j) {
                t[j] -= u[j];
            }
            coarseFactor.Solve(t);
            for (int32_t j = 0; j < m; ++j) {
                details::AxpyKernel(x.Data(), Wp.Data() + int64_t(j) * n, t[j], n);
            }

            bool projectResidual = true;
            const bool keep = keepProjection;
            DeflatedPrecApplyer<Applier> deflated{projectResidual, FloatVector(m), Wp.Data(), n, m, &gramFactor,
                                                  FloatVector(n), prec, keep, AWp.Data(), &coarseFactor};
            status = PCG(A, b, x, deflated, maxIter, criterion, abortIfNotSpd, verbosity, true);
        }
    }

    if (status.iterations < 1) {
        return status;
    }
    RecyclingBin<float>* bin = criterion.Bin();
    if (bin == nullptr) {
        return status;
    }
    const int32_t o = std::min(bin->count, bin->capacity);
    if (recycling.recyclingAlgorithm != 0) {
        TARVO_ASSERT_MSG(false, "Unsupported recycling algorithm.");
        return status;
    }
    // m + o never exceeds L: m <= numRecycledVectors and o <= recyclingBinSize.
    if (o > 0) {
        std::memcpy(S.directions.Data() + int64_t(m) * n, bin->directions.Data(),
                    sizeof(float) * size_t(n) * size_t(o));
        std::memcpy(S.operatorDirections.Data() + int64_t(m) * A.Rows(), bin->operatorDirections.Data(),
                    sizeof(float) * size_t(A.Rows()) * size_t(o));
    }
    S.count = m + o;
    return status;
}

} // namespace tarvo::krylov
