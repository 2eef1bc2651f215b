// Quasi-Newton solves: the operator A + U V^T of a BFGS solve (P1 elasticity on n = 32 cells a
// side as 3 x 3 blocks, 107,811 rows, five BFGS updates: rank 10), solved through LinearSolver
// with CG, ParallelCG and AsyncCG (3 x 3 block Jacobi of the base, relative tolerance 1e-5) on one
// thread (no scheduler), on 8 and on 16 (the caller and 7 or 15 workers); ParallelCGPatientStart is ParallelCG
// called directly with a start deadline of a second, which a loaded machine meets. And augmented
// CG's refresh of A W for 40 recycled directions: one block product against 40 column products.
//   build/release/bin/tarvo_core_bench --benchmark_filter=QuasiNewton
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 (one command line)
// Counters: iterations, parallel_share (the share of solves whose worker group started;
// ParallelCG only), relative residual. Compare within one run: the machine is shared.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "krylov_systems.h"
#include "solve_counters.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

using Vec = tarvo::Matrix<float, -1, 1>;
using Dense = tarvo::Matrix<float, -1, -1>;
using Blocks = tarvo::OwningBlockSparseMatrixOf<float, 3>;
using BlockView = decltype(tarvo::MakeConstView(std::declval<const Blocks&>()));
using Operator = tarvo::LowRankAugmentedMatrix<BlockView>;

// The base and the BFGS operator over it: five secant pairs (s, y) with y = 1.05 A s + 0.01 s, the
// curvature a solve of a stiffening material would see.
struct Workload {
    std::unique_ptr<Operator> op;
    Vec b;

    Workload() {
        op = std::make_unique<Operator>(tarvo::MakeConstView(tarvo_bench::GetSystem("Elasticity", 32).blocks), 10);
        const int32_t n = op->Rows();
        Vec zero(n);
        zero.SetZero();
        Vec deltaResidual(n);
        Vec opDeltaSol(n);
        Dense u(n, 2);
        Dense v(n, 2);
        for (int update = 0; update < 5; ++update) {
            Vec s(n);
            for (int32_t i = 0; i < n; ++i) {
                s[i] = std::sin(0.001f * float(i) * float(update + 1) + 0.7f * float(update));
            }
            Vec y(n);
            op->GetBase().AccessorApplyToRange(tarvo::details::ColMajorAccessor<const float>{s.Data(), n},
                                               tarvo::details::ColMajorAccessor<float>{y.Data(), n}, 0, n);
            for (int32_t i = 0; i < n; ++i) {
                y[i] = 1.05f * y[i] + 0.01f * s[i];
            }
            tarvo::ApplySecantUpdate(tarvo::NonLinearSolverType::BFGS, true,
                                     tarvo::SecantUpdateBuffers{y, zero, s, deltaResidual, opDeltaSol, u, v}, *op);
        }
        b = Vec(n);
        for (int32_t i = 0; i < n; ++i) {
            b[i] = 1.0f + float(i % 17) * 0.25f - float(i % 5) * 0.3f;
        }
    }
};

Workload& GetWorkload() {
    static Workload* workload = new Workload;
    return *workload;
}

void QuasiNewtonSolve(benchmark::State& state, tarvo::LinearSolverType type, bool patientStart) {
    const int threads = int(state.range(0));
    std::optional<tarvo::TaskScheduler> scheduler;
    if (threads > 1) {
        scheduler.emplace(threads - 1);
    }
    Workload& w = GetWorkload();
    const Operator& op = *w.op;
    Vec x(op.Cols());
    tarvo::KrylovSolverParams params;
    params.solverType = type;
    params.preconditionerType = tarvo::PreconditionerType::BlockJacobi;
    params.normType = tarvo::LinearSolverConvergenceNorm::ResidualL2;
    params.absTol = 0.0;
    params.relTol = 1e-5;
    params.maxIter = 5000;
    params.verbosity = tarvo::VerbosityLevel::Silent;
    tarvo::LinearSolver<float> solver(params);
    tarvo::PreconditionerRecyclingManager<float> manager;
    const auto before = tarvo::krylov::parallel_pcg::GetStartStatistics();
    tarvo::LinearSolverStatus status;
    for (auto _ : state) {
        x.SetZero();
        const tarvo::krylov::VectorView<float> xv(x.Data(), x.Rows());
        const tarvo::krylov::ConstVectorView<float> bv(w.b.Data(), w.b.Rows());
        if (patientStart) {
            manager.Update<3>(op, true, params.preconditionerType, params.preconditionerReuseCount);
            tarvo::krylov::StatusResidualL2<tarvo::krylov::UsualDot, float> criterion(
                float(params.absTol), float(params.relTol), float(params.relDivTol));
            status = tarvo::krylov::ParallelPCG(op, bv, xv,
                                                tarvo::details::PrecApplyer<float>(*manager.GetPreconditioner()),
                                                params.maxIter, criterion, false, params.verbosity, true, 1000000000);
        } else {
            status = solver.Solve<3>(op, bv, xv, true);
        }
        benchmark::DoNotOptimize(x.Data());
    }
    tarvo_bench::ReportSolveCounters(state, status, before, type);
    state.counters["rank"] = double(op.Rank());
}

// A W for 40 directions on the calling thread: one block product (block) or 40 vector products.
void QuasiNewtonRefresh(benchmark::State& state, bool block) {
    constexpr int32_t kColumns = 40;
    const Operator& op = *GetWorkload().op;
    const int32_t n = op.Rows();
    Dense W(n, kColumns);
    for (int64_t i = 0; i < int64_t(n) * kColumns; ++i) {
        W.Data()[i] = std::cos(0.003f * float(i % 100003));
    }
    Dense AW(n, kColumns);
    for (auto _ : state) {
        if (block) {
            op.Apply(tarvo::ConstDenseMatrixViewOf<float>(W.Data(), n, kColumns),
                     tarvo::DenseMatrixViewOf<float>(AW.Data(), n, kColumns));
        } else {
            for (int32_t c = 0; c < kColumns; ++c) {
                op.ApplyToRowRange(W.Data() + int64_t(c) * n, AW.Data() + int64_t(c) * n, 0, n);
            }
        }
        benchmark::DoNotOptimize(AW.Data());
    }
}

void Register() {
    for (const tarvo_bench::SolveMethod& m : tarvo_bench::kSolveMethods) {
        const std::string label = std::string("QuasiNewtonSolve/Elasticity32Rank10/") + m.name;
        benchmark::RegisterBenchmark(label.c_str(),
                                     [m](benchmark::State& state) { QuasiNewtonSolve(state, m.type, m.patientStart); })
            ->Arg(1)
            ->Arg(8)
            ->Arg(16)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    for (bool block : {true, false}) {
        const std::string label =
            std::string("QuasiNewtonRefresh/Elasticity32Rank10/40/") + (block ? "BlockProduct" : "ColumnProducts");
        benchmark::RegisterBenchmark(label.c_str(), [block](benchmark::State& state) { QuasiNewtonRefresh(state, block); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

const bool kRegistered = (Register(), true);

} // namespace
