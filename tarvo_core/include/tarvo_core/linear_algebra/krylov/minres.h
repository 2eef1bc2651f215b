#pragma once

// Preconditioned MINRES for symmetric, possibly indefinite systems: a preconditioned Lanczos
// process whose tridiagonal matrix is reduced by Givens rotations as it grows, with a three-term
// recurrence for the search directions. The preconditioner must be symmetric positive definite;
// residuals are measured in its induced norm sqrt(r^T M^-1 r), both for the reference value (from
// b) and for the running estimate.
//
// A preconditioned product that is not a positive finite number means M is not SPD (or the
// right-hand side is 0): the solve stops, x keeps the corrections made so far. An exactly zero new
// Lanczos vector means the Krylov space is invariant: the last correction is applied and the
// solve ends there.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov {

namespace minres_detail {

// A positive finite float (positive subnormals count).
inline bool IsPositiveFinite(float v) {
    return v > 0.0f && v <= std::numeric_limits<float>::max();
}

inline void WarnNotSpd(VerbosityLevel verbosity, float product) {
    if (LogsWarnings(verbosity)) {
        TARVO_LOG_WARNING("Preconditioner does not seem to be SPD. P-dot product: %e", double(product));
    }
}

// y = a u - b v - c w.
inline void ThreeTerm(float* y, float a, const float* u, float b, const float* v, float c, const float* w,
                      int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        y[i] = std::fma(-c, w[i], std::fma(-b, v[i], a * u[i]));
    }
}

inline void Scale(float* v, float s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        v[i] *= s;
    }
}

} // namespace minres_detail

// Solves the symmetric system A x = b from the initial guess in x; at most min(n, maxIter)
// iterations, the limit reported as that count plus one.
template <typename Criterion, typename Op, typename Applier>
LinearSolverStatus MINRES(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x,
                          const Applier& prec, int32_t maxIter, Criterion& criterion, VerbosityLevel verbosity) {
    using minres_detail::IsPositiveFinite;
    using minres_detail::Scale;
    using minres_detail::ThreeTerm;
    using minres_detail::WarnNotSpd;
    using pcg_detail::Dot;
    const int32_t n = x.Rows();
    const int32_t limit = std::min(n, maxIter);
    auto finish = [&](int32_t iterations, bool converged) { return criterion.Finish(iterations, converged); };
    auto zeroStatus = [](bool converged) { return LinearSolverStatus{0, 0.0, 0.0, converged}; };

    FloatVector z(n), q(n), v(n), vOld(n), vNew(n), wNew(n), pOold(n), pOld(n), pNew(n);
    FloatVector bCopy(n);
    if (n > 0) {
        std::memcpy(bCopy.Data(), b.Data(), sizeof(float) * size_t(n));
    }
    pcg_detail::Apply(prec, bCopy, z);
    const float piB = Dot(bCopy, z);
    if (!IsPositiveFinite(piB)) {
        if (Dot(bCopy, bCopy) == 0.0f) {
            for (int32_t i = 0; i < n; ++i) {
                x.Data()[i] = 0.0f;
            }
            return zeroStatus(true);
        }
        WarnNotSpd(verbosity, piB);
        return zeroStatus(false);
    }
    const float rootB = std::sqrt(piB);
    criterion.Initialize(rootB * rootB);

    if (UsualDot()(x.Data(), x.Data(), n) == 0.0f) {
        std::swap(v, bCopy);
    } else {
        details::OperatorProduct(A, x.Data(), q.Data());
        for (int32_t i = 0; i < n; ++i) {
            v[i] = bCopy[i] - q[i];
        }
        pcg_detail::Apply(prec, v, z);
    }
    const float piR = Dot(v, z);
    if (!IsPositiveFinite(piR)) {
        if (Dot(v, v) == 0.0f) {
            return zeroStatus(true);
        }
        WarnNotSpd(verbosity, piR);
        return zeroStatus(false);
    }
    const float beta1 = std::sqrt(piR);
    CheckResult check = criterion.Classify(beta1 * beta1);
    if (check != CheckResult::Continue) {
        return finish(0, check == CheckResult::Converged);
    }
    Scale(z.Data(), 1.0f / beta1, n);
    Scale(v.Data(), 1.0f / beta1, n);
    vOld.SetZero();
    pOold.SetZero();
    pOld.SetZero();
    float beta = beta1;
    float phi = beta1;
    float cOld = 1.0f, cOold = 1.0f, sOld = 0.0f, sOold = 0.0f;
    if (limit < 1) {
        return finish(limit + 1, false);
    }
    RecyclingBin<float>* bin = criterion._container.has_value() ? &*criterion._container : nullptr;
    float* xd = x.Data();

    for (int32_t k = 1; k <= limit; ++k) {
        details::OperatorProduct(A, z.Data(), q.Data());
        const float alpha = Dot(q, z);
        ThreeTerm(vNew.Data(), 1.0f, q.Data(), alpha, v.Data(), beta, vOld.Data(), n);
        pcg_detail::Apply(prec, vNew, wNew);
        const float pi = Dot(vNew, wNew);
        if (!IsPositiveFinite(pi)) {
            if (!std::isfinite(pi) || Dot(vNew, vNew) > 0.0f) {
                WarnNotSpd(verbosity, pi);
                return finish(k - 1, false);
            }
            // The Krylov space is invariant: the last correction solves the system.
            const float rHat = cOld * alpha - cOold * sOld * beta;
            if (rHat != 0.0f) {
                const float iota = 1.0f / std::abs(rHat);
                ThreeTerm(pNew.Data(), iota, z.Data(), sOold * beta * iota, pOold.Data(),
                          (sOld * alpha + cOold * cOld * beta) * iota, pOld.Data(), n);
                details::AxpyKernel(xd, pNew.Data(), phi * rHat * iota, n);
                phi = 0.0f;
            }
            const int32_t result = criterion.Update(k, z.Data(), n, q.Data(), n, std::abs(phi));
            return finish(k, result == 1 || result == 2);
        }
        const float rHat = cOld * alpha - cOold * sOld * beta;
        const float r1 = std::sqrt(rHat * rHat + pi);
        const float iota = 1.0f / r1;
        const float r2 = sOld * alpha + cOold * cOld * beta;
        const float r3 = sOold * beta;
        ThreeTerm(pNew.Data(), iota, z.Data(), r3 * iota, pOold.Data(), r2 * iota, pOld.Data(), n);
        const float c = rHat * iota;
        details::AxpyKernel(xd, pNew.Data(), phi * c, n);
        const float betaNew = std::sqrt(pi);
        const float s = betaNew * iota;
        phi = -s * phi;
        const float e = std::abs(phi);
        if (bin != nullptr) {
            bin->Store(z.Data(), n, q.Data(), n);
        }
        check = criterion.Classify(e * e);
        if (check != CheckResult::Continue) {
            return finish(k, check == CheckResult::Converged);
        }
        Scale(wNew.Data(), 1.0f / betaNew, n);
        Scale(vNew.Data(), 1.0f / betaNew, n);
        beta = betaNew;
        std::swap(vOld, v);
        std::swap(v, vNew);
        std::swap(pOold, pOld);
        std::swap(pOld, pNew);
        std::swap(z, wNew);
        cOold = cOld;
        cOld = c;
        sOold = sOld;
        sOld = s;
    }
    return finish(limit + 1, false);
}

} // namespace tarvo::krylov
