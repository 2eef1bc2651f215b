#pragma once

// When a Krylov method stops. A criterion holds the three tolerances, turns them into squared
// thresholds once the method knows its reference value (always from the right-hand side, so a good
// initial guess counts toward convergence), classifies each new squared norm, and fills the norms
// of the status. Three classes name which quantity the PCG family feeds it:
//   StatusResidualL2                     reference b.b,            monitors r.r
//   StatusPreconditionedResidualL2       reference (M^-1 b)^2,     monitors z.z, z = M^-1 r
//   StatusResidualPreconditionerInduced  reference b.(M^-1 b),     monitors r.z
// Augmented PCG hangs a recycling bin on the criterion, which collects A-normalised search
// directions during the solve.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/linear_solver_params.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::krylov {

// The Euclidean dot product of two float vectors, accumulated in float.
struct UsualDot {
    float operator()(const float* x, const float* y, int32_t n) const { return details::DotKernel(x, y, n); }
};

// Search directions of one solve, each scaled so that w.(A w) = 1.
template <typename T> struct RecyclingBin {
    int32_t count = 0;
    int32_t capacity = 0;
    Matrix<T, -1, -1> directions;
    Matrix<T, -1, -1> operatorDirections;

    // Keeps p and A p (scaled by 1/sqrt(p.Ap)) while there is room; a direction whose curvature
    // is not positive is skipped and uses no slot.
    void Store(const T* p, int32_t pRows, const T* Ap, int32_t apRows) {
        if (count == 0) {
            directions.Resize(pRows, capacity);
            operatorDirections.Resize(apRows, capacity);
        }
        if (count >= capacity) {
            return;
        }
        const T d = UsualDot()(p, Ap, pRows);
        if (!(d > T(0))) {
            return;
        }
        const T s = T(1) / std::sqrt(d);
        T* w = directions.Data() + int64_t(count) * pRows;
        T* aw = operatorDirections.Data() + int64_t(count) * apRows;
        for (int32_t i = 0; i < pRows; ++i) {
            w[i] = s * p[i];
        }
        for (int32_t i = 0; i < apRows; ++i) {
            aw[i] = s * Ap[i];
        }
        ++count;
    }
};

// The outcome of classifying one squared norm.
enum class CheckResult : int32_t {
    Continue = 0,
    Converged = 1,
    Diverged = 2,
};

template <typename T> struct StoppingCriterion {
    T absTol = T(0);
    T relTol = T(0);
    T relDivTol = T(0);
    T initialNormSq = T(0);
    T currentNormSq = T(0);
    T convergenceThresholdSq = T(0);
    T divergenceThresholdSq = T(0);
    std::optional<RecyclingBin<T>> _container;

    StoppingCriterion() = default;
    StoppingCriterion(T absTolerance, T relTolerance, T relDivTolerance)
        : absTol(absTolerance), relTol(relTolerance), relDivTol(relDivTolerance) {}

    // Sets the reference of this solve and the thresholds derived from it.
    void Initialize(T refSq) {
        initialNormSq = refSq;
        convergenceThresholdSq = std::max(absTol * absTol, relTol * (initialNormSq * relTol));
        divergenceThresholdSq = relDivTol * (initialNormSq * relDivTol);
    }

    // Diverged for a value that is not finite, above the divergence threshold or below minus the
    // convergence threshold; otherwise a negative value counts as 0, and at most the convergence
    // threshold converges. The value (clamped) becomes currentNormSq.
    CheckResult Classify(T v) {
        currentNormSq = v;
        if (!(std::abs(v) <= std::numeric_limits<T>::max()) || v > divergenceThresholdSq ||
            v < -convergenceThresholdSq) {
            return CheckResult::Diverged;
        }
        if (v < T(0)) {
            v = T(0);
            currentNormSq = v;
        }
        return v <= convergenceThresholdSq ? CheckResult::Converged : CheckResult::Continue;
    }

    // For methods that monitor a norm: 0 continue, 1 converged at or below absTol, 2 converged by
    // the relative threshold, 3 diverged. From iteration 1 on, an engaged bin stores p and A p.
    int32_t Update(int32_t iteration, const T* p, int32_t pRows, const T* Ap, int32_t apRows, T norm) {
        if (iteration > 0 && _container.has_value()) {
            _container->Store(p, pRows, Ap, apRows);
        }
        currentNormSq = norm * norm;
        if (!std::isfinite(currentNormSq) || currentNormSq > divergenceThresholdSq) {
            return 3;
        }
        if (currentNormSq < -convergenceThresholdSq) {
            return 3;
        }
        if (currentNormSq > convergenceThresholdSq) {
            return 0;
        }
        return currentNormSq <= absTol * absTol ? 1 : 2;
    }

    // Engages an empty bin of the given capacity.
    void EngageBin(int32_t capacity) {
        _container.emplace();
        _container->capacity = capacity;
    }

    // The bin; reading it while none is engaged is a caller's error.
    RecyclingBin<T>* Bin() {
        TARVO_ASSERT_MSG(_container.has_value(), "Recycling bin has not been set.");
        return _container.has_value() ? &*_container : nullptr;
    }

    // residualNorm and relativeResidualNorm from the last monitored value.
    void FillStatus(LinearSolverStatus& status) const {
        status.residualNorm = double(std::sqrt(currentNormSq));
        status.relativeResidualNorm = initialNormSq == T(0) ? 0.0 : double(std::sqrt(currentNormSq / initialNormSq));
    }

    // The status of a solve that ends now, its norms from the last monitored value.
    LinearSolverStatus Finish(int32_t iterations, bool converged) const {
        LinearSolverStatus status;
        status.iterations = iterations;
        status.converged = converged;
        FillStatus(status);
        return status;
    }
};

template <typename Dot, typename T> struct StatusResidualL2 : StoppingCriterion<T> {
    using StoppingCriterion<T>::StoppingCriterion;
    static constexpr LinearSolverConvergenceNorm kNorm = LinearSolverConvergenceNorm::ResidualL2;
};

template <typename Dot, typename T> struct StatusPreconditionedResidualL2 : StoppingCriterion<T> {
    using StoppingCriterion<T>::StoppingCriterion;
    static constexpr LinearSolverConvergenceNorm kNorm = LinearSolverConvergenceNorm::PreconditionedResidualL2;
};

// This class never engages a bin: r.z is not what the bin's directions are scaled by.
template <typename Dot, typename T> struct StatusResidualPreconditionerInduced : StoppingCriterion<T> {
    using StoppingCriterion<T>::StoppingCriterion;
    static constexpr LinearSolverConvergenceNorm kNorm =
        LinearSolverConvergenceNorm::ResidualPreconditionerInduced;
};

} // namespace tarvo::krylov
