#pragma once

// Central finite differences of a residual along a direction, and their stability check. Both are
// generic over the evaluator, a callable evaluator(increment, out) that writes into out (already
// of the residual's length) the residual after the state has been advanced by the increment.
//
//   y = (F(+a·δ·d) − F(−a·δ·d)) / (2·a·δ)
//
// The check recomputes y with another factor a and compares it with a reference difference: a
// relative deviation above 0.01, or one that is not a number, clears the caller's flag.

#include <cmath>
#include <cstdint>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::fd {

inline constexpr float kStabilityTolerance = 0.01f;

// The references of one central difference; the increment is resized to the direction's length
// and left holding −a·δ·d; the scratch vector must have the residual's length.
template <typename Evaluator> struct CentralDifferenceContext {
    Matrix<float, -1, 1>& increment;
    const float& step;
    ConstDenseVectorViewOf<float> direction;
    Evaluator& evaluator;
    Matrix<float, -1, 1>& scratch;
};

// Fills y (the residual's length) with the central difference of factor a.
template <typename Evaluator>
void CentralDifference(CentralDifferenceContext<Evaluator>& context, DenseVectorViewOf<float> y, float a) {
    const int32_t n = context.direction.Rows();
    context.increment.Resize(n);
    const float h = a * context.step;
    for (int32_t i = 0; i < n; ++i) {
        context.increment[i] = h * context.direction[i];
    }
    context.evaluator(context.increment.ConstView(), y);
    for (int32_t i = 0; i < n; ++i) {
        context.increment[i] = -context.increment[i];
    }
    context.evaluator(context.increment.ConstView(), context.scratch.View());
    const float scale = 0.5f / h;
    for (int32_t i = 0; i < y.Rows(); ++i) {
        y[i] = (y[i] - context.scratch[i]) * scale;
    }
}

// The references of one stability check. settings.verbosity: the Info line only at 3 or more.
template <typename Evaluator, typename Settings> struct StabilityCheckContext {
    CentralDifferenceContext<Evaluator>& difference;
    DenseVectorViewOf<float> output;
    ConstDenseVectorViewOf<float> reference;
    float scale;
    bool& stable;
    const Settings& settings;
};

// Recomputes the difference with factor a into output, leaves the deviation from the reference
// there, and clears stable when its norm over scale exceeds the tolerance or is not a number.
template <typename Evaluator, typename Settings>
void CheckStability(StabilityCheckContext<Evaluator, Settings>& context, float a) {
    CentralDifference(context.difference, context.output, a);
    float sum = 0.0f;
    for (int32_t i = 0; i < context.output.Rows(); ++i) {
        context.output[i] -= context.reference[i];
        sum += context.output[i] * context.output[i];
    }
    const float err = std::sqrt(sum) / context.scale;
    // A NaN deviation says the difference itself failed: that is no stable result.
    if (err <= kStabilityTolerance) {
        return;
    }
    context.stable = false;
    if (int32_t(context.settings.verbosity) >= 3 && log_impl::IsLogChannelEnabled(LogChannel::Info)) {
        log_impl::Log(LogChannel::Info,
                      FormatString("Finite diff unstable: err(%f x eps)=%f (tol=%f)", double(a), double(err),
                                   double(kStabilityTolerance)),
                      TARVO_SOURCE_FILE, __LINE__, true);
    }
}

} // namespace tarvo::fd
