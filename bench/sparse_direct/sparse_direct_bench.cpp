// The multifrontal sparse direct solver side by side with SuiteSparse CHOLMOD (supernodal, its
// default ordering strategy, double precision; CHOLMOD 3 has no single precision) on two
// workloads:
//   - Elasticity/n: P1 linear elasticity, 3 unknowns per node, on the unit cube of n^3 cells split
//     into 6 tetrahedra each, z = 0 face clamped (n = 14: 9,450 unknowns; n = 32: 104,544);
//   - Poisson/100: 7-point Poisson on a 100^3 grid with Dirichlet boundary (1,000,000 unknowns).
// SolverLdlt/n runs LDLT through LinearSolver<float> on the 3x3 block view of elasticity: a first
// solve (analysis, factorisation, solve) and a second changed solve of the same pattern
// (factorisation, solve), beside CHOLMOD's cholmod_analyze / cholmod_factorize / cholmod_solve and
// its refactor-and-solve (cholmod_factorize on the analysed factor, cholmod_solve); the reported
// time is the changed solve's, the counters give both.
// One benchmark run of SparseDirect* is one analysis, one factorisation and one solve of b = A * 1; the reported
// time is the factorisation's, the counters give every phase in seconds, nnz(L) (diagonal included:
// ComputeFactorMetrics for ours, Common->lnz for CHOLMOD) and the relative residual in double.
// Threads: ours runs on a task scheduler of threads - 1 workers plus the caller with OpenBLAS on one
// thread per call; CHOLMOD runs on OpenBLAS with that many threads. CHOLMOD's own OpenMP loops
// (four threads, fixed when it was built) spin while they wait; on a loaded machine that costs it
// more than its arithmetic, so run with OMP_WAIT_POLICY=passive:
//
//   OMP_WAIT_POLICY=passive build/release/bin/tarvo_sparse_direct_bench --benchmark_filter=Elasticity/n:14
//       --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_format=json > direct.json && python3 bench/sparse_direct/sparse_direct_ratios.py direct.json

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <cholmod.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "linear_algebra/sparse_direct/sparse_direct_support.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

using namespace tarvo;
using namespace tarvo::sparse_direct_test;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Each system is built once per process and size.
template <int N> const BlockSystem<N>& Cached(int n, BlockSystem<N> (*make)(int)) {
    static std::map<int, std::unique_ptr<BlockSystem<N>>> cache;
    auto& slot = cache[n];
    if (!slot) {
        slot = std::make_unique<BlockSystem<N>>(make(n));
    }
    return *slot;
}

// OpenBLAS's thread count for every copy of it in the process: CHOLMOD reaches BLAS through
// libblas.so.3, which Debian's alternatives may point at a second copy of OpenBLAS with a thread
// pool of its own.
void SetBlasThreads(int threads) {
    openblas_set_num_threads(threads);
    for (const char* name : {"libblas.so.3", "liblapack.so.3"}) {
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {
            using SetThreads = void (*)(int);
            if (auto set = reinterpret_cast<SetThreads>(dlsym(handle, "openblas_set_num_threads"))) {
                set(threads);
            }
            dlclose(handle);
        }
    }
}

struct Phases {
    double analysis = 0;
    double factorization = 0;
    double solve = 0;
    double nnzL = 0;
    double flops = 0;
    double residual = 0;
    bool ok = true;
};

template <int N> std::vector<double> RightHandSide(const BlockSystem<N>& system) {
    return system.Multiply(std::vector<double>(static_cast<size_t>(system.Rows()), 1.0));
}

template <int N, typename T> Phases RunOurs(const BlockSystem<N>& system, int threads) {
    SetBlasThreads(1);
    std::unique_ptr<TaskScheduler> scheduler;
    if (threads > 1) {
        scheduler = std::make_unique<TaskScheduler>(threads - 1);
        scheduler->BindThisThread();
    }
    Phases phases;
    const MatrixHolder<N, T> matrix(system);
    const std::vector<double> b = RightHandSide(system);
    const auto t0 = Clock::now();
    DirectSolver<N, T, 96> solver(system.Graph(), FillReducingMethod::Automatic);
    const auto t1 = Clock::now();
    const MultifrontalResult result = solver.Factorize(matrix.view, true);
    const auto t2 = Clock::now();
    std::vector<T> x(b.begin(), b.end());
    solver.Solve(x);
    const auto t3 = Clock::now();
    phases.ok = result.status == MultifrontalStatus::Success;
    phases.analysis = Seconds(t0, t1);
    phases.factorization = Seconds(t1, t2);
    phases.solve = Seconds(t2, t3);
    const FactorMetrics metrics = solver.tree->ComputeFactorMetrics(N);
    phases.nnzL = static_cast<double>(metrics.nonZeros);
    phases.flops = metrics.flops;
    phases.residual = RelativeResidual(system, b, x);
    if (scheduler) {
        scheduler->UnbindThisThread();
    }
    return phases;
}

// The scalar matrix as CHOLMOD's upper triangle in compressed columns (column j lists rows <= j).
template <int N> cholmod_sparse* ToCholmod(const BlockSystem<N>& system, cholmod_common* common) {
    const int n = system.Rows();
    std::vector<int> columnStart(static_cast<size_t>(n) + 1, 0);
    size_t count = 0;
    for (int row = 0; row < system.BlockRows(); ++row) {
        for (int r = 0; r < N; ++r) {
            const int scalarRow = N * row + r;
            for (int e = system.offsets[row]; e < system.offsets[row + 1]; ++e) {
                for (int c = 0; c < N; ++c) {
                    count += N * system.columns[e] + c <= scalarRow ? 1 : 0;
                }
            }
            columnStart[scalarRow + 1] = static_cast<int>(count);
        }
    }
    cholmod_sparse* A = cholmod_allocate_sparse(n, n, count, 1, 1, 1, CHOLMOD_REAL, common);
    int* Ap = static_cast<int*>(A->p);
    int* Ai = static_cast<int*>(A->i);
    double* Ax = static_cast<double*>(A->x);
    size_t k = 0;
    for (int row = 0; row < system.BlockRows(); ++row) {
        for (int r = 0; r < N; ++r) {
            const int scalarRow = N * row + r;
            Ap[scalarRow] = static_cast<int>(k);
            for (int e = system.offsets[row]; e < system.offsets[row + 1]; ++e) {
                for (int c = 0; c < N; ++c) {
                    const int column = N * system.columns[e] + c;
                    if (column <= scalarRow) {
                        Ai[k] = column;
                        Ax[k] = system.Value(row, e - system.offsets[row], r, c);
                        ++k;
                    }
                }
            }
        }
    }
    Ap[n] = static_cast<int>(k);
    return A;
}

// A CHOLMOD session over one system on `threads` BLAS threads: the matrix, b = A * 1, and the factor
// and solution once made; everything is freed (and BLAS back on one thread) at the end.
template <int N> struct CholmodRun {
    CholmodRun(const BlockSystem<N>& s, int threads) : system(s), b(RightHandSide(s)) {
        SetBlasThreads(threads);
        cholmod_start(&common);
        common.supernodal = CHOLMOD_SUPERNODAL;
        A = ToCholmod(system, &common);
        B = cholmod_allocate_dense(system.Rows(), 1, system.Rows(), CHOLMOD_REAL, &common);
        std::copy(b.begin(), b.end(), static_cast<double*>(B->x));
    }
    ~CholmodRun() {
        cholmod_free_dense(&X, &common);
        cholmod_free_dense(&B, &common);
        cholmod_free_factor(&L, &common);
        cholmod_free_sparse(&A, &common);
        cholmod_finish(&common);
        SetBlasThreads(1);
    }
    CholmodRun(const CholmodRun&) = delete;
    CholmodRun& operator=(const CholmodRun&) = delete;

    void Solve() {
        cholmod_free_dense(&X, &common);
        X = cholmod_solve(CHOLMOD_A, L, B, &common);
    }
    double Residual() const {
        const double* x = static_cast<const double*>(X->x);
        return RelativeResidual(system, b, std::vector<double>(x, x + system.Rows()));
    }

    const BlockSystem<N>& system;
    const std::vector<double> b;
    cholmod_common common;
    cholmod_sparse* A = nullptr;
    cholmod_dense* B = nullptr;
    cholmod_factor* L = nullptr;
    cholmod_dense* X = nullptr;
};

template <int N> Phases RunCholmod(const BlockSystem<N>& system, int threads) {
    Phases phases;
    CholmodRun<N> run(system, threads);
    const auto t0 = Clock::now();
    run.L = cholmod_analyze(run.A, &run.common);
    const auto t1 = Clock::now();
    cholmod_factorize(run.A, run.L, &run.common);
    const auto t2 = Clock::now();
    run.Solve();
    const auto t3 = Clock::now();
    phases.ok = run.common.status == CHOLMOD_OK;
    phases.analysis = Seconds(t0, t1);
    phases.factorization = Seconds(t1, t2);
    phases.solve = Seconds(t2, t3);
    phases.nnzL = run.common.lnz;
    phases.flops = run.common.fl;
    phases.residual = run.Residual();
    return phases;
}

// The first and the changed solve of one operator.
struct TwoSolves {
    double first = 0;
    double changed = 0;
    double residual = 0;
    bool ok = true;
};

TwoSolves RunLinearSolverLdlt(const BlockSystem<3>& system, int threads) {
    SetBlasThreads(1);
    std::unique_ptr<TaskScheduler> scheduler;
    if (threads > 1) {
        scheduler = std::make_unique<TaskScheduler>(threads - 1);
        scheduler->BindThisThread();
    }
    const std::vector<float> values(system.values.begin(), system.values.end());
    const BlockSparseMatrixView<float const, 3> A(
        system.BlockRows(), Span<int const>(system.offsets.data(), system.offsets.size()),
        Span<int const>(system.columns.data(), system.columns.size()), Span<float const>(values.data(), values.size()));
    const std::vector<double> b = RightHandSide(system);
    const std::vector<float> bf(b.begin(), b.end());
    std::vector<float> x(bf.size(), 0.0f);
    KrylovSolverParams params;
    params.solverType = LinearSolverType::LDLT;
    params.preconditionerType = PreconditionerType::None;
    LinearSolver<float> solver(params);
    const krylov::ConstVectorView<float> bv(bf.data(), int32_t(bf.size()));
    krylov::VectorView<float> xv(x.data(), int32_t(x.size()));
    TwoSolves result;
    const auto t0 = Clock::now();
    result.ok = solver.Solve<3>(A, bv, xv, true).converged;
    const auto t1 = Clock::now();
    result.ok = solver.Solve<3>(A, bv, xv, true).converged && result.ok;
    const auto t2 = Clock::now();
    result.first = Seconds(t0, t1);
    result.changed = Seconds(t1, t2);
    result.residual = RelativeResidual(system, b, x);
    if (scheduler) {
        scheduler->UnbindThisThread();
    }
    return result;
}

TwoSolves RunCholmodTwice(const BlockSystem<3>& system, int threads) {
    TwoSolves result;
    CholmodRun<3> run(system, threads);
    const auto t0 = Clock::now();
    run.L = cholmod_analyze(run.A, &run.common);
    cholmod_factorize(run.A, run.L, &run.common);
    run.Solve();
    const auto t1 = Clock::now();
    cholmod_factorize(run.A, run.L, &run.common);
    run.Solve();
    const auto t2 = Clock::now();
    result.ok = run.common.status == CHOLMOD_OK;
    result.first = Seconds(t0, t1);
    result.changed = Seconds(t1, t2);
    result.residual = run.Residual();
    return result;
}

// Args: n, solver (0: LinearSolver LDLT, float; 1: CHOLMOD, double), threads.
void SolverLdlt(benchmark::State& state) {
    const BlockSystem<3>& system = Cached<3>(static_cast<int>(state.range(0)), &MakeElasticity);
    const bool ours = state.range(1) == 0;
    const int threads = static_cast<int>(state.range(2));
    TwoSolves result;
    for (auto _ : state) {
        result = ours ? RunLinearSolverLdlt(system, threads) : RunCholmodTwice(system, threads);
        state.SetIterationTime(result.changed);
    }
    if (!result.ok) {
        state.SkipWithError("a solve failed");
    }
    state.counters["first_s"] = result.first;
    state.counters["changed_s"] = result.changed;
    state.counters["residual"] = result.residual;
    state.SetLabel(ours ? "LinearSolver LDLT float" : "CHOLMOD double");
}

BENCHMARK(SolverLdlt)
    ->ArgNames({"n", "solver", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (const int threads : {1, 16}) {
            for (const int solver : {0, 1}) {
                b->Args({32, solver, threads});
            }
        }
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

enum Solver { kOursFloat = 0, kOursDouble = 1, kCholmod = 2 };

template <int N> void Report(benchmark::State& state, const BlockSystem<N>& system) {
    const int solver = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    Phases phases;
    for (auto _ : state) {
        phases = solver == kOursFloat    ? RunOurs<N, float>(system, threads)
                 : solver == kOursDouble ? RunOurs<N, double>(system, threads)
                                         : RunCholmod<N>(system, threads);
        state.SetIterationTime(phases.factorization);
    }
    if (!phases.ok) {
        state.SkipWithError("the factorisation failed");
    }
    state.counters["analysis_s"] = phases.analysis;
    state.counters["factorization_s"] = phases.factorization;
    state.counters["solve_s"] = phases.solve;
    state.counters["nnzL"] = phases.nnzL;
    state.counters["flops"] = phases.flops;
    state.counters["residual"] = phases.residual;
    state.SetLabel(solver == kOursFloat ? "ours float" : solver == kOursDouble ? "ours double" : "CHOLMOD double");
}

void SparseDirectElasticity(benchmark::State& state) {
    Report(state, Cached<3>(static_cast<int>(state.range(0)), &MakeElasticity));
}
void SparseDirectPoisson(benchmark::State& state) {
    Report(state, Cached<1>(static_cast<int>(state.range(0)), &MakePoisson));
}

int AllThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// One thread, eight (CHOLMOD's best on this machine kind) and all of them.
void Arguments(benchmark::internal::Benchmark* b, int size) {
    for (const int threads : {1, 8, AllThreads()}) {
        for (const int solver : {kOursFloat, kOursDouble, kCholmod}) {
            b->Args({size, solver, threads});
        }
    }
}

BENCHMARK(SparseDirectElasticity)
    ->ArgNames({"n", "solver", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        Arguments(b, 14);
        Arguments(b, 32);
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK(SparseDirectPoisson)
    ->ArgNames({"n", "solver", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { Arguments(b, 100); })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
