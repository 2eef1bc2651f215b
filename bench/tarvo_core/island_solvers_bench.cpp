// Island solves with CG, ParallelCG and AsyncCG and the per-actor preconditioner, on one thread
// (no scheduler), on 4 and on 16 (the caller and 3 or 15 workers):
//   - the mixed island of the solver tests (solvers/island_test_support.h): a 3 x 3-block actor of
//     30000 rows, a rigid body's dense 6 x 6 block and a 4 x 4-block actor of 20000 rows at row
//     30006, with diagonal interaction blocks on each and dense couplings between neighbours;
//   - eight elasticity cubes (P1 elasticity on n = 14 cells a side, 9450 rows each, as 3 x 3
//     blocks), coupled in a chain: one node of each cube tied to one of the next by a penalty of
//     0.01 (diagonal records +0.01 I on both nodes, the off-diagonal pair -0.01 I).
//   build/release/bin/tarvo_core_bench --benchmark_filter=IslandSolve
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 (one command line)
// ActorPrec/...: the cubes under each per-actor kind and the island's block Jacobi (below):
//   build/release/bin/tarvo_core_bench --benchmark_filter=ActorPrec (same options)
// ActorPrecPlain/...: the per-actor kinds over the cubes in float and in double, through one
// plain CG loop (the double instances have no front-end solver).
// ParallelCGPatientStart is ParallelCG with a start deadline of a second (see IslandSolve).
// Counters: iterations of the solve, parallel_share (the share of solves whose worker group
// started; ParallelCG only), and the relative residual reached. The speed-up is the CG time over
// the method's time on the same island and thread count. The machine is shared: compare within
// one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "krylov_systems.h"
#include "solve_counters.h"
#include "solvers/island_test_support.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_factory.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

using Island = tarvo::IslandOperators<float>;
using Vec = tarvo::Matrix<float, -1, 1>;

// The islands' matrices, kept alive for the benchmark's lifetime, and the island's parts.
struct IslandWorkload {
    std::unique_ptr<tarvo::testing::MixedIsland> mixed;
    tarvo::testing::IslandParts parts;

    Island Build() { return mixed ? mixed->Build() : parts.Build(); }
};

IslandWorkload& MixedIsland() {
    static IslandWorkload* workload = [] {
        auto* w = new IslandWorkload;
        w->mixed = std::make_unique<tarvo::testing::MixedIsland>();
        return w;
    }();
    return *workload;
}

// The eight tied cubes in T: their matrices, kept for the benchmark's lifetime, and the island's
// actor and interaction lists over them.
template <typename T> struct CubeChain {
    std::vector<std::unique_ptr<tarvo::OwningBlockSparseMatrixOf<T, 3>>> cubes;
    std::vector<std::unique_ptr<tarvo::OwningBlockSparseMatrixOf<T, 3>>> ties;
    std::vector<typename tarvo::IslandOperators<T>::ActorEntry> actors;
    std::vector<typename tarvo::IslandOperators<T>::InteractionEntry> interactions;
};

template <typename T> tarvo::OwningBlockSparseMatrixOf<T, 3> NodeTie(T value) {
    tarvo::DynamicArray<int> ptr;
    tarvo::DynamicArray<int> idx;
    tarvo::DynamicArray<T> v;
    ptr.push_back(0);
    idx.push_back(0);
    ptr.push_back(1);
    for (int k = 0; k < 9; ++k) {
        v.push_back(k % 4 == 0 ? value : T(0));
    }
    return tarvo::OwningBlockSparseMatrixOf<T, 3>(1, std::move(ptr), std::move(idx), std::move(v));
}

template <typename T> CubeChain<T>& ElasticityChain() {
    static CubeChain<T>* chain = [] {
        using Matrix = tarvo::OwningBlockSparseMatrixOf<T, 3>;
        auto* c = new CubeChain<T>;
        const Matrix cube = tarvo_bench::BlocksOf<T>(tarvo_bench::ElasticityMatrix(14));
        const int32_t rows = cube.Rows();
        for (int k = 0; k < 8; ++k) {
            c->cubes.push_back(std::make_unique<Matrix>(cube));
            c->actors.push_back({k * rows, tarvo::MakeConstView(*c->cubes.back())});
        }
        c->ties.push_back(std::make_unique<Matrix>(NodeTie<T>(T(0.01))));
        c->ties.push_back(std::make_unique<Matrix>(NodeTie<T>(T(-0.01))));
        const tarvo::AnyMatrixView<T> onNode = tarvo::MakeConstView(*c->ties[0]);
        const tarvo::AnyMatrixView<T> between = tarvo::MakeConstView(*c->ties[1]);
        // The last node of cube k tied to the first of cube k + 1.
        for (int k = 0; k + 1 < 8; ++k) {
            const int32_t a = k * rows + rows - 3;
            const int32_t b = (k + 1) * rows;
            c->interactions.push_back({a, a, onNode, std::nullopt});
            c->interactions.push_back({b, b, onNode, std::nullopt});
            c->interactions.push_back({a, b, between, between});
            c->interactions.push_back({b, a, between, between});
        }
        return c;
    }();
    return *chain;
}

IslandWorkload& ElasticityCubes() {
    static IslandWorkload* workload = [] {
        auto* w = new IslandWorkload;
        const CubeChain<float>& chain = ElasticityChain<float>();
        w->parts.actors = chain.actors;
        w->parts.interactions = chain.interactions;
        return w;
    }();
    return *workload;
}

// patientStart: ParallelCG called directly with a start deadline of a second instead of the front
// end's 50 us + 5 us a worker, which a loaded machine rarely meets: what the group gives when it runs.
void IslandSolve(benchmark::State& state, IslandWorkload& (*workload)(), tarvo::LinearSolverType type,
                 bool patientStart) {
    const int threads = int(state.range(0));
    std::optional<tarvo::TaskScheduler> scheduler;
    if (threads > 1) {
        scheduler.emplace(threads - 1);
    }
    const Island island = workload().Build();
    Vec b(island.Rows());
    for (int32_t i = 0; i < b.Rows(); ++i) {
        b[i] = 1.0f + float(i % 17) * 0.25f - float(i % 5) * 0.3f;
    }
    Vec x(island.Cols());
    tarvo::KrylovSolverParams params;
    params.solverType = type;
    params.preconditionerType = tarvo::PreconditionerType::PerActor;
    params.absTol = 0.0;
    params.relTol = 1e-5;
    params.maxIter = 5000;
    params.verbosity = tarvo::VerbosityLevel::Silent;
    tarvo::LinearSolver<float> solver(params);
    const auto before = tarvo::krylov::parallel_pcg::GetStartStatistics();
    tarvo::LinearSolverStatus status;
    tarvo::PreconditionerRecyclingManager<float> manager;
    for (auto _ : state) {
        x.SetZero();
        tarvo::krylov::VectorView<float> xv(x.Data(), x.Rows());
        const tarvo::krylov::ConstVectorView<float> bv(b.Data(), b.Rows());
        if (patientStart) {
            manager.Update<3>(island, true, params.preconditionerType, params.preconditionerReuseCount);
            tarvo::krylov::StatusPreconditionedResidualL2<tarvo::krylov::UsualDot, float> criterion(
                float(params.absTol), float(params.relTol), float(params.relDivTol));
            status = tarvo::krylov::ParallelPCG(island, bv, xv, tarvo::details::PrecApplyer<float>(
                                                                    *manager.GetPreconditioner()),
                                                params.maxIter, criterion, false, params.verbosity, true, 1000000000);
        } else {
            status = solver.Solve<3>(island, bv, xv, true);
        }
        benchmark::DoNotOptimize(x.Data());
    }
    tarvo_bench::ReportSolveCounters(state, status, before, type);
}

// The elasticity cubes with every actor preconditioned by one kind (its hint), or with the
// island's own block Jacobi over the condensed matrix (global): set-up is the first build from
// empty slots (or the condensed matrix and its blocks), refresh a later build of the same kind
// with the slots kept, both timed once before the loop; the loop times the solve alone, ParallelCG
// with the patient start.
void ActorPrecSolve(benchmark::State& state, tarvo::PreconditionerType kind, bool global,
                    tarvo::LinearSolverType type) {
    using Clock = std::chrono::steady_clock;
    const int threads = int(state.range(0));
    std::optional<tarvo::TaskScheduler> scheduler;
    if (threads > 1) {
        scheduler.emplace(threads - 1);
    }
    IslandWorkload& cubes = ElasticityCubes();
    std::vector<std::unique_ptr<tarvo::ActorPreconditioner<float>>> slots(cubes.parts.actors.size());
    std::vector<Island::PreconditionerSlot> refs;
    for (auto& slot : slots) {
        refs.push_back(std::ref(slot));
    }
    const Island island(cubes.parts.actors, cubes.parts.interactions, std::move(refs),
                        std::vector<std::optional<tarvo::PreconditionerType>>(slots.size(), kind));
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    std::unique_ptr<tarvo::Preconditioner<float>> prec;
    const auto t0 = Clock::now();
    if (global) {
        prec = tarvo::details::CreatePreconditioner<float, 3>(island, tarvo::PreconditionerType::BlockJacobi);
    } else {
        prec = std::make_unique<tarvo::PerActorPrec<float>>(island.MakePerActorPrec());
    }
    const auto t1 = Clock::now();
    if (global) {
        prec = tarvo::details::CreatePreconditioner<float, 3>(island, tarvo::PreconditionerType::BlockJacobi);
    } else {
        prec = std::make_unique<tarvo::PerActorPrec<float>>(island.MakePerActorPrec());
    }
    const auto t2 = Clock::now();
    Vec b(island.Rows());
    for (int32_t i = 0; i < b.Rows(); ++i) {
        b[i] = 1.0f + float(i % 17) * 0.25f - float(i % 5) * 0.3f;
    }
    Vec x(island.Cols());
    tarvo::LinearSolverStatus status;
    const tarvo::details::PrecApplyer<float> applyer(*prec);
    for (auto _ : state) {
        x.SetZero();
        tarvo::krylov::VectorView<float> xv(x.Data(), x.Rows());
        const tarvo::krylov::ConstVectorView<float> bv(b.Data(), b.Rows());
        // The plain residual, so that every kind stops at the same |r| / |b|.
        tarvo::krylov::StatusResidualL2<tarvo::krylov::UsualDot, float> criterion(0.0f, 1e-5f, 1e10f);
        if (type == tarvo::LinearSolverType::ParallelCG) {
            status = tarvo::krylov::ParallelPCG(island, bv, xv, applyer, 5000, criterion, false,
                                                tarvo::VerbosityLevel::Silent, true, 1000000000);
        } else {
            status = tarvo::krylov::PCG(island, bv, xv, applyer, 5000, criterion, false,
                                        tarvo::VerbosityLevel::Silent, true);
        }
        benchmark::DoNotOptimize(x.Data());
    }
    state.counters["iterations"] = double(status.iterations);
    state.counters["converged"] = status.converged ? 1.0 : 0.0;
    state.counters["setup_ms"] = 1e3 * seconds(t0, t1);
    state.counters["refresh_ms"] = 1e3 * seconds(t1, t2);
}

// The cubes in T under one per-actor kind, solved by the plain CG of the solver tests (the float
// Krylov solvers take no double operator), so that float and double run the same loop: set-up is
// the first build from empty slots (timed once), the loop times the solve to |r| <= 1e-5 |b|.
template <typename T> void ActorPrecPlainSolve(benchmark::State& state, tarvo::PreconditionerType kind) {
    using Clock = std::chrono::steady_clock;
    const int threads = int(state.range(0));
    std::optional<tarvo::TaskScheduler> scheduler;
    if (threads > 1) {
        scheduler.emplace(threads - 1);
    }
    const CubeChain<T>& chain = ElasticityChain<T>();
    std::vector<std::unique_ptr<tarvo::ActorPreconditioner<T>>> slots(chain.actors.size());
    std::vector<typename tarvo::IslandOperators<T>::PreconditionerSlot> refs;
    for (auto& slot : slots) {
        refs.push_back(std::ref(slot));
    }
    const tarvo::IslandOperators<T> island(chain.actors, chain.interactions, std::move(refs),
                                           std::vector<std::optional<tarvo::PreconditionerType>>(slots.size(), kind));
    const auto t0 = Clock::now();
    const tarvo::PerActorPrec<T> prec = island.MakePerActorPrec();
    const auto t1 = Clock::now();
    const int32_t n = island.Rows();
    const size_t rows = size_t(n);
    std::vector<T> b(rows);
    for (int32_t i = 0; i < n; ++i) {
        b[size_t(i)] = T(1) + T(i % 17) * T(0.25) - T(i % 5) * T(0.3);
    }
    std::vector<T> x(rows);
    const auto product = [&](const T* in, T* out) {
        island.Apply(tarvo::ConstDenseVectorViewOf<T>(in, n), tarvo::DenseVectorViewOf<T>(out, n));
    };
    tarvo::testing::PlainPcgResult result;
    for (auto _ : state) {
        result = tarvo::testing::PlainPcg<T>(product, n, &prec, b.data(), x.data(), 1e-5, 5000);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["iterations"] = double(result.iterations);
    state.counters["converged"] = result.converged ? 1.0 : 0.0;
    state.counters["setup_ms"] = 1e3 * std::chrono::duration<double>(t1 - t0).count();
}

void Register() {
    struct Kind {
        const char* name;
        tarvo::PreconditionerType type;
        bool global;
    };
    const Kind kinds[] = {{"PerActorBlockJacobi", tarvo::PreconditionerType::BlockJacobi, false},
                          {"PerActorColoredSSOR", tarvo::PreconditionerType::ColoredSSOR, false},
                          {"PerActorAMG", tarvo::PreconditionerType::AMG, false},
                          {"IslandBlockJacobi", tarvo::PreconditionerType::BlockJacobi, true}};
    for (const Kind& kind : kinds) {
        for (tarvo::LinearSolverType type : {tarvo::LinearSolverType::CG, tarvo::LinearSolverType::ParallelCG}) {
            const std::string label = std::string("ActorPrec/ElasticityCubes/") + kind.name + "/" +
                                      (type == tarvo::LinearSolverType::CG ? "CG" : "ParallelCG");
            benchmark::RegisterBenchmark(label.c_str(),
                                         [kind, type](benchmark::State& state) {
                                             ActorPrecSolve(state, kind.type, kind.global, type);
                                         })
                ->Arg(1)
                ->Arg(16)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    for (const Kind& kind : kinds) {
        if (kind.global) {
            continue;
        }
        for (bool twice : {false, true}) {
            const std::string label =
                std::string("ActorPrecPlain/ElasticityCubes/") + kind.name + (twice ? "/double" : "/float");
            benchmark::RegisterBenchmark(label.c_str(),
                                         [type = kind.type, twice](benchmark::State& state) {
                                             if (twice) {
                                                 ActorPrecPlainSolve<double>(state, type);
                                             } else {
                                                 ActorPrecPlainSolve<float>(state, type);
                                             }
                                         })
                ->Arg(1)
                ->Arg(16)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    struct Workload {
        const char* name;
        IslandWorkload& (*make)();
    };
    const Workload workloads[] = {{"Mixed", MixedIsland}, {"ElasticityCubes", ElasticityCubes}};
    for (const Workload& w : workloads) {
        for (const tarvo_bench::SolveMethod& m : tarvo_bench::kSolveMethods) {
            const std::string label = std::string("IslandSolve/") + w.name + "/" + m.name;
            benchmark::RegisterBenchmark(label.c_str(),
                                         [make = w.make, m](benchmark::State& state) {
                                             IslandSolve(state, make, m.type, m.patientStart);
                                         })
                ->Arg(1)
                ->Arg(4)
                ->Arg(16)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
}

const bool kRegistered = (Register(), true);

}  // namespace
