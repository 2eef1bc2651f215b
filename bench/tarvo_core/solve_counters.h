#pragma once

// What the benchmarked linear solves share: the methods they compare (ParallelCGPatientStart is
// ParallelCG called directly with a start deadline of a second) and the counters every solve
// reports: iterations, relative residual, whether it converged and, for ParallelCG,
// parallel_share (the share of solves since `before` whose worker group started).

#include <benchmark/benchmark.h>

#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/solvers/linear_solver_params.h"

namespace tarvo_bench {

struct SolveMethod {
    const char* name;
    tarvo::LinearSolverType type;
    bool patientStart;
};
inline constexpr SolveMethod kSolveMethods[] = {{"CG", tarvo::LinearSolverType::CG, false},
                                                {"ParallelCG", tarvo::LinearSolverType::ParallelCG, false},
                                                {"ParallelCGPatientStart", tarvo::LinearSolverType::ParallelCG, true},
                                                {"AsyncCG", tarvo::LinearSolverType::AsyncCG, false}};

inline void ReportSolveCounters(benchmark::State& state, const tarvo::LinearSolverStatus& status,
                                const tarvo::krylov::parallel_pcg::StartStatistics& before,
                                tarvo::LinearSolverType type) {
    const auto after = tarvo::krylov::parallel_pcg::GetStartStatistics();
    state.counters["iterations"] = double(status.iterations);
    state.counters["relative_residual"] = status.relativeResidualNorm;
    state.counters["converged"] = status.converged ? 1.0 : 0.0;
    if (type == tarvo::LinearSolverType::ParallelCG) {
        const double attempts = double(after.attempts - before.attempts);
        state.counters["parallel_share"] = attempts > 0 ? double(after.started - before.started) / attempts : 0.0;
    }
}

} // namespace tarvo_bench
