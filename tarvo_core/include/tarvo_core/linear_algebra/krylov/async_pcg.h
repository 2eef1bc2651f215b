#pragma once

// Asynchronous PCG: conjugate gradients rearranged so that the one operator product of each
// iteration runs on the workers of a product pool while the calling thread does the iteration's
// dot products and vector updates. Iteration k multiplies l = M^-1 A p_k (available when the
// iteration starts); A p_(k+1) then follows from the three-term recurrence
//   A p_(k+1) = (1 + beta) A p_k - beta_prev A p_(k-1) - alpha A M^-1 A p_k
// instead of a product of its own. Every restartPeriod-th iteration recomputes the true residual,
// re-applies the preconditioner, resets the direction and recomputes A p by a product, which bounds
// the drift of the recurrences.
//
// In float the recurrences can drift far within a period (ill-conditioned and dense operators), so
// the recurred residual is not trusted to end the solve: when it converges, or grows a hundredfold
// over its smallest value since the last reset (the recurrence running away), or diverges, the
// solve recomputes the true residual from x and restarts from it, with the period halved from then
// on. A true residual within the tolerance converges, one that diverges does not. When the true
// residual has not halved since the last time the recurred one converged, it sits at the floor
// float arithmetic allows the operator (where CG's own recurrence stops as well): the solve ends
// there, converged only when that floor is within a hundred times the tolerance.
//
// The pool's workers hold their threads for the whole solve, so every preconditioner apply here
// runs in local single-threaded mode: no parallel loop of the master waits on a spinning worker.
// A curvature p.Ap of zero or one that is not finite ends the solve not converged with the previous
// iterate in x.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "tarvo_core/linear_algebra/krylov/parallel_matrix_vector_product_pool.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov {

namespace async_pcg_detail {

// z -= alpha l, after beta has taken r.z_old when the flexible correction is on. Shared by every
// instance of the asynchronous solver.
inline void UpdatePreconditionedResidual(bool flexible, int32_t iteration, const FloatVector& r, FloatVector& z,
                                         const FloatVector& l, float alpha, float& beta) {
    if (flexible && iteration >= 2) {
        beta = pcg_detail::Dot(r, z);
    }
    details::AxpyKernel(z.Data(), l.Data(), -alpha, z.Rows());
}

// Runs fn in local single-threaded mode.
template <typename Fn> void SingleThreaded(const Fn& fn) {
    TaskScheduler::PushLocalSingleThreadedMode();
    fn();
    TaskScheduler::PopLocalSingleThreadedMode();
}

} // namespace async_pcg_detail

template <typename Criterion, typename Op, typename Applier>
LinearSolverStatus AsyncPCG(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x,
                            const Applier& prec, int32_t maxIterations, Criterion& criterion, bool abortIfNotSpd,
                            VerbosityLevel verbosity, bool flexible, int32_t restartPeriod) {
    using pcg_detail::Dot;
    constexpr LinearSolverConvergenceNorm kNorm = Criterion::kNorm;
    constexpr bool kResidualNorm = kNorm == LinearSolverConvergenceNorm::ResidualL2;
    constexpr bool kInduced = kNorm == LinearSolverConvergenceNorm::ResidualPreconditionerInduced;
    TARVO_ASSERT_MSG(!abortIfNotSpd, "Asynchronous PCG does not support aborting if not SPD.");

    const int32_t n = x.Rows();
    const ParallelMatrixVectorProductPool<Op> pool(A, false);
    FloatVector r(b.Rows());
    if (b.Rows() > 0) {
        std::memcpy(r.Data(), b.Data(), sizeof(float) * size_t(b.Rows()));
    }
    FloatVector z(n);
    FloatVector p(n);
    FloatVector wPrev(n);
    FloatVector w(n);
    FloatVector wNext(n);
    FloatVector l(n);
    FloatVector f(n);
    auto precondition = [&](const FloatVector& in, FloatVector& out) {
        async_pcg_detail::SingleThreaded([&] { pcg_detail::Apply(prec, in, out); });
    };
    auto finish = [&](int32_t iterations, bool converged) { return criterion.Finish(iterations, converged); };

    // Reference value, then the residual of the initial guess (this first product sets the pool up).
    if constexpr (kResidualNorm) {
        criterion.Initialize(Dot(r, r));
    } else {
        precondition(r, z);
        criterion.Initialize(kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2 ? Dot(z, z) : Dot(r, z));
    }
    const ConstVectorView<float> xIn(x.Data(), n);
    pool(xIn, w);
    details::AxpyKernel(r.Data(), w.Data(), -1.0f, b.Rows());

    RecyclingBin<float>* bin = nullptr;
    if constexpr (!kInduced) {
        if (criterion._container.has_value()) {
            bin = &*criterion._container;
        }
    }
    // The monitored norm of the current r and z; z is brought up to date first where it counts.
    auto monitored = [&]() -> float {
        if constexpr (kResidualNorm) {
            return Dot(r, r);
        } else if constexpr (kInduced) {
            return Dot(r, z);
        } else {
            return Dot(z, z);
        }
    };
    if constexpr (!kResidualNorm) {
        precondition(r, z);
    }
    CheckResult check = criterion.Classify(monitored());
    if (check != CheckResult::Continue) {
        return finish(0, check == CheckResult::Converged);
    }
    if constexpr (kResidualNorm) {
        precondition(r, z);
    }
    if (n > 0) {
        std::memcpy(p.Data(), z.Data(), sizeof(float) * size_t(n));
    }
    float gamma = kInduced ? criterion.currentNormSq : Dot(r, z);
    pool(p, wNext);
    w.SetZero();

    bool breakdown = false;
    bool stopped = false;
    float alpha = 0.0f;
    float beta = 0.0f;
    float betaPrev = 0.0f;
    int32_t code = 0;
    float* xd = x.Data();

    // Step S: rotate the product buffers (w = A p_k), then the step length and x. False when the
    // curvature is zero or not finite: x keeps the previous iterate.
    auto solutionStep = [&](int32_t i) {
        std::swap(wPrev, w);
        std::swap(w, wNext);
        betaPrev = beta;
        const float delta = Dot(p, w);
        if (delta < 0.0f && LogsWarnings(verbosity)) {
            TARVO_LOG_WARNING("Matrix A does not seem to be PSD (%e) at iteration %d.", double(delta), int(i));
        }
        if (delta == 0.0f && LogsErrors(verbosity)) {
            TARVO_LOG_ERROR("Zero A-dot product at iteration %d.", int(i));
        }
        alpha = gamma / delta;
        if (delta == 0.0f || !std::isfinite(delta) || !std::isfinite(alpha)) {
            code = 3;
            return false;
        }
        details::AxpyKernel(xd, p.Data(), alpha, n);
        return true;
    };
    auto classify = [&](float v) {
        if (bin != nullptr) {
            bin->Store(p.Data(), n, w.Data(), n);
        }
        check = criterion.Classify(v);
        code = check == CheckResult::Continue ? 0 : check == CheckResult::Converged ? 1 : 3;
        return code == 0;
    };
    auto newGamma = [&](int32_t i) {
        const float g = kInduced ? criterion.currentNormSq : Dot(r, z);
        if (g == 0.0f || !std::isfinite(g)) {
            if (g == 0.0f && LogsErrors(verbosity)) {
                TARVO_LOG_ERROR("Zero preconditioner-dot product at iteration %d.", int(i));
            }
            breakdown = true;
        }
        return g;
    };

    // The true residual r = b - A x (A x already in wNext), then z, the check, and a fresh
    // direction with its product. False when the solve ends (code or breakdown set).
    auto resetFromTrueResidual = [&](int32_t i) {
        float* rd = r.Data();
        const float* bd = b.Data();
        const float* wn = wNext.Data();
        for (int32_t j = 0; j < b.Rows(); ++j) {
            rd[j] = bd[j] - wn[j];
        }
        if constexpr (kResidualNorm) {
            if (!classify(Dot(r, r))) {
                return false;
            }
            pcg_detail::Apply(prec, r, z);
        } else {
            pcg_detail::Apply(prec, r, z);
            if (!classify(monitored())) {
                return false;
            }
        }
        gamma = newGamma(i);
        if (breakdown) {
            return false;
        }
        beta = 0.0f;
        if (n > 0) {
            std::memcpy(p.Data(), z.Data(), sizeof(float) * size_t(n));
        }
        return true;
    };

    // The recurred norm's smallest value since the last reset, and the true norm found the last
    // time the recurred one converged (negative: not yet).
    constexpr float kRunawayGrowthSq = 1e4f;
    // A float floor up to a hundred times the tolerance (in norm) still counts as converged.
    constexpr float kFloorSlackSq = 1e4f;
    float smallestSinceReset = criterion.currentNormSq;
    float trueAtLastClaim = -1.0f;
    int32_t period = restartPeriod;
    int32_t nextRestart = period != 0 ? period : 0;
    // Set in an ordinary iteration whose recurred norm cannot be trusted.
    bool distrust = false;
    auto classifyRecurred = [&](float v) {
        const bool goOn = classify(v);
        if (code == 3 || code == 1 || (goOn && v > kRunawayGrowthSq * smallestSinceReset)) {
            distrust = true;
            return false;
        }
        smallestSinceReset = std::min(smallestSinceReset, criterion.currentNormSq);
        return goOn;
    };

    int32_t i = 1;
    for (; i <= maxIterations; ++i) {
        const bool restart = nextRestart != 0 && i >= nextRestart;
        stopped = false;
        distrust = false;
        if (!restart) {
            pool.AsyncApply(
                l, f, [&] { pcg_detail::Apply(prec, wNext, l); },
                [&] {
                    if (!solutionStep(i)) {
                        stopped = true;
                        return;
                    }
                    details::AxpyKernel(r.Data(), w.Data(), -alpha, b.Rows());
                    if constexpr (kResidualNorm) {
                        if (!classifyRecurred(Dot(r, r))) {
                            stopped = true;
                            return;
                        }
                    }
                    beta = 0.0f;
                    async_pcg_detail::UpdatePreconditionedResidual(flexible, i, r, z, l, alpha, beta);
                    if constexpr (!kResidualNorm) {
                        if (!classifyRecurred(monitored())) {
                            stopped = true;
                            return;
                        }
                    }
                    const float g = newGamma(i);
                    if (breakdown) {
                        stopped = true;
                        return;
                    }
                    beta = (g - beta) / gamma;
                    gamma = g;
                    float* pd = p.Data();
                    const float* zd = z.Data();
                    for (int32_t j = 0; j < n; ++j) {
                        pd[j] = std::fma(beta, pd[j], zd[j]);
                    }
                    const float* wd = w.Data();
                    const float* wp = wPrev.Data();
                    float* wn = wNext.Data();
                    for (int32_t j = 0; j < n; ++j) {
                        wn[j] = (1.0f + beta) * wd[j] - betaPrev * wp[j];
                    }
                },
                [&] {
                    if (!stopped) {
                        details::AxpyKernel(wNext.Data(), f.Data(), -alpha, n);
                    }
                });
            if (distrust) {
                // x has taken this iteration's step: restart from its true residual.
                const bool claimed = code == 1;
                code = 0;
                pool(xIn, wNext);
                bool reset = false;
                async_pcg_detail::SingleThreaded([&] { reset = resetFromTrueResidual(i); });
                if (reset) {
                    if (claimed) {
                        // The true norm has not halved since the last false convergence: it is at
                        // the floor float arithmetic allows this operator, where CG's recurrence
                        // stops too. Converged there only when that floor is near the tolerance.
                        if (trueAtLastClaim >= 0.0f && criterion.currentNormSq > 0.25f * trueAtLastClaim) {
                            return finish(i,
                                          criterion.currentNormSq <= kFloorSlackSq * criterion.convergenceThresholdSq);
                        }
                        trueAtLastClaim = criterion.currentNormSq;
                    }
                    if (period > 1) {
                        period /= 2;
                    }
                    nextRestart = period != 0 ? i + period : 0;
                    smallestSinceReset = criterion.currentNormSq;
                    pool(p, wNext);
                }
            }
        } else {
            bool advanced = true;
            pool.AsyncApply(
                xIn, wNext, [&] { advanced = solutionStep(i); }, [] {},
                [&] {
                    if (!advanced || !resetFromTrueResidual(i)) {
                        stopped = true;
                    }
                });
            if (!stopped) {
                nextRestart = i + period;
                smallestSinceReset = criterion.currentNormSq;
                // Blocking, outside the asynchronous apply: A p for the fresh direction.
                pool(p, wNext);
            }
        }
        if (code != 0 || breakdown) {
            return finish(i, code == 1 || code == 2);
        }
    }
    return finish(maxIterations + 1, false);
}

} // namespace tarvo::krylov
