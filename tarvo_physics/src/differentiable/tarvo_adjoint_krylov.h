#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tarvo_core/linear_algebra/krylov/minres.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_scene.h"

// The adjoint system of one island, A z = b, solved by flexible preconditioned conjugate
// gradients from z = 0, with preconditioned MINRES taking over when the operator turns out not to
// be positive definite along a search direction before the iteration budget is spent. A is
// anything with Rows(), Cols() and Apply(in, out); the preconditioner is called as P(r, out).
namespace tarvo::differentiable {

struct AdjointSolveResult {
    int32_t iterations = 0;
    float residualNorm = 0.0f;
    bool converged = true;
};

namespace adjoint_detail {

inline float Dot(const float* a, const float* b, int32_t n) {
    return krylov::UsualDot()(a, b, n);
}

} // namespace adjoint_detail

// The smallest relative residual the solve asks for: a residual under a few dozen units of
// single precision's rounding of b's scale only measures rounding (the products' differences are
// coarser still), so a tolerance below it, such as the absolute one under a right-hand side of
// contact terms about 1e6, would run every solve to its limit.
inline constexpr float kResolutionRelTol = 32.0f * std::numeric_limits<float>::epsilon();

// b and z hold n values; relDivTol comes from the island's Newton settings. The relative
// tolerance is at least kResolutionRelTol.
template <typename Op, typename Prec>
AdjointSolveResult KrylovAdjointSolve(const Op& A, const Prec& P, ConstDenseVectorViewOf<float> b,
                                      DenseVectorViewOf<float> z, const diffsim::BackPropagationSolverParams& params,
                                      float relDivTol) {
    using adjoint_detail::Dot;
    using Vec = Matrix<float, -1, 1>;
    const int32_t n = z.Rows();
    std::fill(z.Data(), z.Data() + n, 0.0f);
    AdjointSolveResult result;
    const float bb = Dot(b.Data(), b.Data(), n);
    if (n == 0 || std::all_of(b.Data(), b.Data() + n, [](float v) { return v == 0.0f; })) {
        return result;
    }
    const VerbosityLevel verbosity = VerbosityLevel(params.verbosity);
    const float relTol = std::max(params.relTol, kResolutionRelTol);
    krylov::StatusResidualL2<krylov::UsualDot, float> criterion(params.absTol, relTol, relDivTol);
    criterion.Initialize(bb);
    const float eps2 = criterion.convergenceThresholdSq;
    const float div2 = criterion.divergenceThresholdSq;
    const int32_t maxIter = params.maxIter;

    Vec r(n), w(n), p(n), q(n);
    std::copy(b.Data(), b.Data() + n, r.Data());
    const auto apply = [](const auto& op, const Vec& in, Vec& out) {
        op(ConstDenseVectorViewOf<float>(in.Data(), in.Rows()), DenseVectorViewOf<float>(out.Data(), out.Rows()));
    };
    const auto product = [&A](const Vec& in, Vec& out) {
        A.Apply(ConstDenseVectorViewOf<float>(in.Data(), in.Rows()), DenseVectorViewOf<float>(out.Data(), out.Rows()));
    };
    const auto bad = [div2](float rho) { return !std::isfinite(rho) || rho > div2; };

    // PCG: the iterations reported and whether it converged; a stop short of maxIter that did not
    // converge is a breakdown.
    int32_t iterations = 0;
    bool converged = false;
    float rho = Dot(r.Data(), r.Data(), n);
    if (bad(rho)) {
        iterations = 0;
    } else if (rho <= eps2) {
        converged = true;
    } else {
        apply(P, r, w);
        std::copy(w.Data(), w.Data() + n, p.Data());
        float rz = Dot(r.Data(), w.Data(), n);
        iterations = maxIter + 1;
        for (int32_t k = 1; k <= maxIter; ++k) {
            product(p, q);
            const float pq = Dot(p.Data(), q.Data(), n);
            if (pq <= 0.0f) {
                iterations = k;
                break;
            }
            const float alpha = rz / pq;
            for (int32_t i = 0; i < n; ++i) {
                z[i] += alpha * p[i];
                r[i] -= alpha * q[i];
            }
            rho = Dot(r.Data(), r.Data(), n);
            if (bad(rho)) {
                iterations = k;
                break;
            }
            if (std::max(rho, 0.0f) <= eps2) {
                iterations = k;
                converged = true;
                break;
            }
            const float c = k == 1 ? 0.0f : Dot(r.Data(), w.Data(), n);
            apply(P, r, w);
            const float rzNew = Dot(r.Data(), w.Data(), n);
            if (rzNew == 0.0f) {
                if (int32_t(verbosity) > 0) {
                    TARVO_LOG_ERROR("Zero Preconditioner-dot product at iteration %d", int(k));
                }
                iterations = k;
                break;
            }
            const float beta = (rzNew - c) / rz;
            for (int32_t i = 0; i < n; ++i) {
                p[i] = w[i] + beta * p[i];
            }
            rz = rzNew;
        }
    }
    if (converged || iterations >= maxIter) {
        const float norm = std::sqrt(std::max(rho, 0.0f));
        if (int32_t(verbosity) > 2) {
            TARVO_LOG_INFO("PCG: Finished after %d iterations, final resNorm = %f, converged = %d", int(iterations),
                           double(norm), converged ? 1 : 0);
        }
        result.iterations = iterations;
        result.residualNorm = norm;
        result.converged = converged;
        return result;
    }
    if (int32_t(verbosity) > 1) {
        TARVO_LOG_WARNING("PCG aborted at iteration %d (likely non-SPD). Falling back to MINRES.", int(iterations));
    }
    std::fill(z.Data(), z.Data() + n, 0.0f);
    krylov::StatusResidualL2<krylov::UsualDot, float> minresCriterion(params.absTol, relTol, relDivTol);
    const LinearSolverStatus status =
        krylov::MINRES(A, krylov::ConstVectorView<float>(b.Data(), n), krylov::VectorView<float>(z.Data(), n), P,
                       std::min(n, maxIter), minresCriterion, verbosity);
    if (int32_t(verbosity) > 2) {
        TARVO_LOG_INFO("MINRES: Finished after %d iterations, final resNorm = %f, converged = %d",
                       int(status.iterations), status.residualNorm, status.converged ? 1 : 0);
    }
    if (int32_t(verbosity) > 1 && params.debugChecks) {
        std::copy(z.Data(), z.Data() + n, p.Data());
        product(p, q);
        for (int32_t i = 0; i < n; ++i) {
            r[i] = b[i] - q[i];
        }
        apply(P, r, w);
        const float t = Dot(r.Data(), w.Data(), n);
        const float trueNorm = std::sqrt(std::max(t, 0.0f));
        if (100.0f * float(status.residualNorm) < trueNorm) {
            TARVO_LOG_WARNING("MINRES integrity check: implicit resNorm (P^-1) = %e, true resNorm (P^-1) = %e.",
                              status.residualNorm, double(trueNorm));
        }
    }
    result.iterations = status.iterations;
    result.residualNorm = float(status.residualNorm);
    result.converged = status.converged;
    return result;
}

} // namespace tarvo::differentiable
