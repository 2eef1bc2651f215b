// Parallel and asynchronous conjugate gradients (kinds ParallelCG and AsyncCG through
// tarvo::LinearSolver<float>, 3 x 3 block Jacobi, residual-L2 norm) on a scheduler of 16 workers,
// side by side with Eigen 3.4's ConjugateGradient (diagonal preconditioner, float, one thread: the
// build has no OpenMP) and, when Debian's libhypre-dev is installed, hypre 2.26's PCG preconditioned
// by one BoomerAMG V-cycle per iteration (double, one MPI rank, single-threaded):
//   build/release/bin/tarvo_parallel_krylov_bench --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
//
// Systems of the conjugate-gradient benchmarks (krylov_systems.h): 3D Poisson at 21^3 (9,261),
// 45^3 (91,125) and 99^3 (970,299) unknowns, over compressed rows (edges whose unknowns divide by 3,
// so that block Jacobi applies), and P1 elasticity at n = 14 (9,450), 32 (104,544) and 69
// (1,014,300) unknowns, ours over 3 x 3 block rows. b = ones, x0 = 0, stop at a relative residual
// of 1e-6 as each solver measures it (ours and Eigen: the recurrence residual; hypre: the 2-norm,
// HYPRE_PCGSetTwoNorm), at most 10000 iterations. One benchmark iteration is one whole solve,
// preconditioner set-up included (hypre: PCG set-up with the BoomerAMG hierarchy, then the solve;
// the IJ assembly is not timed). Counters: iterations, the true relative residual recomputed in
// double against the float matrix, and for ours `parallel_share`, the share of solves whose worker
// group or pool started in parallel.
//
// The 10^6-unknown systems are registered under ParallelKrylovLong/ (run them with an explicit
// filter): assembling elasticity at n = 69 takes several GB, Eigen's solve about a minute.
//
// SsorFamily/: PCG through the front end with SSOR, block SSOR, coloured SSOR and 3 x 3 block Jacobi
// (w = 1, as the factory builds them) on elasticity at n = 32 (104,544 unknowns), handed over as a
// 3 x 3 block view and as a compressed-row view, as CG on one thread (the benchmark thread in local
// single-threaded mode, so no loop leaves it) and as ParallelCG on the 16 workers; beside Eigen's
// ConjugateGradient with its IncompleteCholesky (float, one thread). Same systems, stop rule and
// counters as above; every solve builds its preconditioner anew.
//
// AmgPcg/: CG and ParallelCG with the multigrid preconditioner (AMG through the front end, its
// hierarchy built at every solve) on the 16 workers, on elasticity at n = 32 (104,544) and on 3D
// Poisson at 99^3 (970,299) as 3 x 3 blocks of consecutive unknowns (the multigrid needs rows in
// threes); beside hypre's BoomerAMG-PCG in double, to 1e-6 and again to the true residual our CG
// reached (Hypre_BoomerAMG_PCG_ToOurs). Ours stop at a recurrence residual of 1e-6 in float, so
// their true residual (the counter) is the float floor. Tarvo_CG1_AMG_Double and
// Tarvo_CG16_AMG_Double (elasticity only): the multigrid's double instance under a plain double CG
// to 1e-6, on one thread and on the 16 workers, beside hypre at about the same true residual.

#include <benchmark/benchmark.h>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "krylov_systems.h"
#include "solvers/island_test_support.h"

#ifdef TARVO_HAVE_HYPRE
#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <mpi.h>

#include <cstdlib>
#endif

namespace {

using namespace tarvo_bench;

constexpr double kTolerance = kKrylovTolerance;
constexpr int kMaxIterations = kKrylovMaxIterations;
constexpr int kWorkers = 16;

// The scheduler of the benchmark thread, made on first use and never destroyed: a scheduler
// destroyed among the static objects at exit would unbind a thread whose thread-local binding
// record is already gone.
void EnsureScheduler() {
    static tarvo::TaskScheduler* const scheduler = new tarvo::TaskScheduler(kWorkers);
    (void)scheduler;
}

// One front-end solve per benchmark iteration, solve(b, x) from x = 0, with the benchmark thread
// alone (local single-threaded mode, so no loop leaves it) or with the scheduler's workers.
template <typename SolveFn>
void TimeFrontEnd(benchmark::State& state, const System& s, bool alone, bool parallelCg, const SolveFn& solve) {
    EnsureScheduler();
    const int rows = int(s.eigen.rows());
    EigenVec x(rows);
    tarvo::LinearSolverStatus status;
    const tarvo::krylov::ConstVectorView<float> b(s.b.data(), rows);
    const auto before = tarvo::krylov::parallel_pcg::GetStartStatistics();
    for (auto _ : state) {
        x.setZero();
        tarvo::krylov::VectorView<float> xv(x.data(), rows);
        if (alone) {
            tarvo::TaskScheduler::PushLocalSingleThreadedMode();
        }
        status = solve(b, xv);
        if (alone) {
            tarvo::TaskScheduler::PopLocalSingleThreadedMode();
        }
        benchmark::DoNotOptimize(x.data());
    }
    if (!status.converged) {
        state.SkipWithError("did not converge");
    }
    Report(state, s, x, status.iterations);
    if (parallelCg) {
        const auto after = tarvo::krylov::parallel_pcg::GetStartStatistics();
        const int64_t attempts = after.attempts - before.attempts;
        state.counters["parallel_share"] = attempts > 0 ? double(after.started - before.started) / double(attempts) : 0.0;
    }
}

tarvo::KrylovSolverParams FrontEndParams(tarvo::LinearSolverType type, tarvo::PreconditionerType kind) {
    tarvo::KrylovSolverParams params;
    params.solverType = type;
    params.normType = tarvo::LinearSolverConvergenceNorm::ResidualL2;
    params.preconditionerType = kind;
    params.absTol = 0.0;
    params.relTol = kTolerance;
    params.maxIter = kMaxIterations;
    return params;
}

void OurSolve(benchmark::State& state, const std::string& name, int n, tarvo::LinearSolverType type) {
    const System& s = GetSystem(name, n);
    tarvo::LinearSolver<float> solver(FrontEndParams(type, tarvo::PreconditionerType::BlockJacobi));
    TimeFrontEnd(state, s, false, type == tarvo::LinearSolverType::ParallelCG, [&](const auto& b, auto& x) {
        return s.hasBlocks ? solver.Solve<3>(s.blocks, b, x, true) : solver.Solve<3>(s.csr, b, x, true);
    });
}

// Elasticity at n = 32 as a 3 x 3 block view or a compressed-row view: CG on the benchmark
// thread alone, or ParallelCG on the workers.
void OurSsorFamilySolve(benchmark::State& state, bool blocks, tarvo::PreconditionerType kind,
                        tarvo::LinearSolverType type) {
    const System& s = GetSystem("Elasticity", 32);
    tarvo::LinearSolver<float> solver(FrontEndParams(type, kind));
    const auto blockView = tarvo::MakeConstView(s.blocks);
    const auto rowView = tarvo::MakeConstView(s.csr);
    const bool alone = type == tarvo::LinearSolverType::CG;
    TimeFrontEnd(state, s, alone, !alone, [&](const auto& b, auto& x) {
        return blocks ? solver.Solve<3>(blockView, b, x, true) : solver.Solve<3>(rowView, b, x, true);
    });
}

// The operator of an AMG benchmark as 3 x 3 blocks (Poisson: consecutive unknowns blocked).
const tarvo::OwningBlockSparseMatrixOf<float, 3>& AmgBlocks(const std::string& name, int n) {
    const System& s = GetSystem(name, n);
    if (s.hasBlocks) {
        return s.blocks;
    }
    static std::map<std::string, tarvo::OwningBlockSparseMatrixOf<float, 3>> cache;
    const std::string key = name + std::to_string(n);
    auto it = cache.find(key);
    if (it == cache.end()) {
        it = cache.emplace(key, tarvo::ConvertSparseToBlockSparse<float, 3>(s.csr)).first;
    }
    return it->second;
}

void OurAmgSolve(benchmark::State& state, const std::string& name, int n, tarvo::LinearSolverType type) {
    const System& s = GetSystem(name, n);
    const auto view = tarvo::MakeConstView(AmgBlocks(name, n));
    tarvo::LinearSolver<float> solver(FrontEndParams(type, tarvo::PreconditionerType::AMG));
    TimeFrontEnd(state, s, false, type == tarvo::LinearSolverType::ParallelCG,
                 [&](const auto& b, auto& x) { return solver.Solve<3>(view, b, x, true); });
    // The hierarchy's share of a solve: one more construction, timed alone.
    const auto start = std::chrono::steady_clock::now();
    const tarvo::krylov::AMGPrec<float, 3> prec(view, tarvo::krylov::AMGParams());
    state.counters["setup_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["levels"] = prec.NumLevels();
}

// The multigrid's double instance (the per-actor AMG's) under the plain CG of the solver tests,
// over the system's double values as 3 x 3 blocks, to a relative residual of 1e-6 in double, so
// that its true residual is about hypre's: on the benchmark thread alone or with the workers, the
// hierarchy built at every solve. The solution is judged like the others, rounded to float.
void OurAmgDoubleSolve(benchmark::State& state, const std::string& name, int n, bool alone) {
    EnsureScheduler();
    const System& s = GetSystem(name, n);
    static std::map<std::string, tarvo::OwningBlockSparseMatrixOf<double, 3>> cache;
    const std::string key = name + std::to_string(n);
    auto it = cache.find(key);
    if (it == cache.end()) {
        it = cache.emplace(key, BlocksOf<double>(name == "Poisson" ? PoissonMatrix(n) : ElasticityMatrix(n))).first;
    }
    const auto view = tarvo::MakeConstView(it->second);
    const int32_t rows = view.Rows();
    const std::vector<double> b(s.b.data(), s.b.data() + rows);
    std::vector<double> x(b.size());
    const auto product = [&](const double* in, double* out) {
        view.AccessorApplyToRange(tarvo::details::ColMajorAccessor<const double>{in, rows},
                                  tarvo::details::ColMajorAccessor<double>{out, rows}, 0, rows);
    };
    tarvo::testing::PlainPcgResult result;
    for (auto _ : state) {
        if (alone) {
            tarvo::TaskScheduler::PushLocalSingleThreadedMode();
        }
        const tarvo::krylov::AMGPrec<double, 3> prec(view, tarvo::krylov::AMGParams());
        result = tarvo::testing::PlainPcg<double>(product, rows, &prec, b.data(), x.data(), kTolerance, kMaxIterations);
        if (alone) {
            tarvo::TaskScheduler::PopLocalSingleThreadedMode();
        }
        benchmark::DoNotOptimize(x.data());
    }
    if (!result.converged) {
        state.SkipWithError("did not converge");
    }
    EigenVec xf(rows);
    for (int32_t i = 0; i < rows; ++i) {
        xf[i] = float(x[size_t(i)]);
    }
    Report(state, s, xf, result.iterations);
}

#ifdef TARVO_HAVE_HYPRE
// The true relative residual of one untimed CG + AMG solve: the tolerance hypre is run to for a
// comparison at equal accuracy.
double OurAmgTrueResidual(const std::string& name, int n) {
    static std::map<std::string, double> cache;
    const std::string key = name + std::to_string(n);
    auto it = cache.find(key);
    if (it != cache.end()) {
        return it->second;
    }
    EnsureScheduler();
    const System& s = GetSystem(name, n);
    const int rows = int(s.eigen.rows());
    tarvo::LinearSolver<float> solver(FrontEndParams(tarvo::LinearSolverType::CG, tarvo::PreconditionerType::AMG));
    EigenVec x = EigenVec::Zero(rows);
    tarvo::krylov::VectorView<float> xv(x.data(), rows);
    solver.Solve<3>(tarvo::MakeConstView(AmgBlocks(name, n)), tarvo::krylov::ConstVectorView<float>(s.b.data(), rows),
                    xv, true);
    return cache.emplace(key, TrueRelativeResidual(s.eigen, s.b, x)).first->second;
}
#endif

using EigenCgIc = Eigen::ConjugateGradient<EigenCsr, Eigen::Lower | Eigen::Upper, Eigen::IncompleteCholesky<float>>;

#ifdef TARVO_HAVE_HYPRE

// One MPI rank for the process, finalised at exit.
void EnsureMpi() {
    static const bool initialised = [] {
        int already = 0;
        MPI_Initialized(&already);
        if (already == 0) {
            MPI_Init(nullptr, nullptr);
            std::atexit([] { MPI_Finalize(); });
        }
        HYPRE_Init();
        return true;
    }();
    (void)initialised;
}

// The double matrix of the system in hypre's IJ form (assembled once per system, not timed).
struct HypreSystem {
    HYPRE_IJMatrix matrix = nullptr;
    HYPRE_IJVector rhs = nullptr;
    HYPRE_IJVector solution = nullptr;
};

const HypreSystem& GetHypreSystem(const std::string& name, int n) {
    static std::map<std::string, HypreSystem> cache;
    const std::string key = name + std::to_string(n);
    auto it = cache.find(key);
    if (it != cache.end()) {
        return it->second;
    }
    EnsureMpi();
    const EigenCsrD a =
        name == "Poisson" ? PoissonMatrix(n) : ElasticityMatrix(n);
    const HYPRE_BigInt rows = HYPRE_BigInt(a.rows());
    HypreSystem h;
    HYPRE_IJMatrixCreate(MPI_COMM_WORLD, 0, rows - 1, 0, rows - 1, &h.matrix);
    HYPRE_IJMatrixSetObjectType(h.matrix, HYPRE_PARCSR);
    HYPRE_IJMatrixInitialize(h.matrix);
    std::vector<HYPRE_BigInt> columns;
    std::vector<double> values;
    for (HYPRE_BigInt r = 0; r < rows; ++r) {
        columns.clear();
        values.clear();
        for (EigenCsrD::InnerIterator e(a, int(r)); e; ++e) {
            columns.push_back(HYPRE_BigInt(e.col()));
            values.push_back(e.value());
        }
        HYPRE_Int count = HYPRE_Int(columns.size());
        HYPRE_IJMatrixSetValues(h.matrix, 1, &count, &r, columns.data(), values.data());
    }
    HYPRE_IJMatrixAssemble(h.matrix);
    std::vector<HYPRE_BigInt> indices(static_cast<size_t>(rows));
    for (HYPRE_BigInt r = 0; r < rows; ++r) {
        indices[size_t(r)] = r;
    }
    const std::vector<double> ones(static_cast<size_t>(rows), 1.0);
    const std::vector<double> zeros(static_cast<size_t>(rows), 0.0);
    for (auto [vector, data] : {std::pair{&h.rhs, &ones}, std::pair{&h.solution, &zeros}}) {
        HYPRE_IJVectorCreate(MPI_COMM_WORLD, 0, rows - 1, vector);
        HYPRE_IJVectorSetObjectType(*vector, HYPRE_PARCSR);
        HYPRE_IJVectorInitialize(*vector);
        HYPRE_IJVectorSetValues(*vector, HYPRE_Int(rows), indices.data(), data->data());
        HYPRE_IJVectorAssemble(*vector);
    }
    return cache.emplace(key, h).first->second;
}

void HypreSolve(benchmark::State& state, const std::string& name, int n, double tolerance = kTolerance) {
    const System& s = GetSystem(name, n);
    const HypreSystem& h = GetHypreSystem(name, n);
    HYPRE_ParCSRMatrix A = nullptr;
    HYPRE_ParVector b = nullptr;
    HYPRE_ParVector x = nullptr;
    HYPRE_IJMatrixGetObject(h.matrix, reinterpret_cast<void**>(&A));
    HYPRE_IJVectorGetObject(h.rhs, reinterpret_cast<void**>(&b));
    HYPRE_IJVectorGetObject(h.solution, reinterpret_cast<void**>(&x));
    HYPRE_Int iterations = 0;
    double setupMs = 0.0;
    for (auto _ : state) {
        HYPRE_ParVectorSetConstantValues(x, 0.0);
        HYPRE_Solver solver = nullptr;
        HYPRE_Solver amg = nullptr;
        HYPRE_ParCSRPCGCreate(MPI_COMM_WORLD, &solver);
        HYPRE_PCGSetMaxIter(solver, kMaxIterations);
        HYPRE_PCGSetTol(solver, tolerance);
        HYPRE_PCGSetTwoNorm(solver, 1);
        HYPRE_PCGSetPrintLevel(solver, 0);
        HYPRE_BoomerAMGCreate(&amg);
        HYPRE_BoomerAMGSetMaxIter(amg, 1);
        HYPRE_BoomerAMGSetTol(amg, 0.0);
        HYPRE_BoomerAMGSetStrongThreshold(amg, 0.5);
        HYPRE_BoomerAMGSetPrintLevel(amg, 0);
        if (name == "Elasticity") {
            HYPRE_BoomerAMGSetNumFunctions(amg, 3);
        }
        HYPRE_PCGSetPrecond(solver, reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSolve),
                            reinterpret_cast<HYPRE_PtrToSolverFcn>(HYPRE_BoomerAMGSetup), amg);
        const auto start = std::chrono::steady_clock::now();
        HYPRE_ParCSRPCGSetup(solver, A, b, x);
        setupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        HYPRE_ParCSRPCGSolve(solver, A, b, x);
        HYPRE_PCGGetNumIterations(solver, &iterations);
        HYPRE_ParCSRPCGDestroy(solver);
        HYPRE_BoomerAMGDestroy(amg);
    }
    // The solution rounded to float, judged like the others.
    const HYPRE_BigInt rows = HYPRE_BigInt(s.eigen.rows());
    std::vector<HYPRE_BigInt> indices(static_cast<size_t>(rows));
    for (HYPRE_BigInt r = 0; r < rows; ++r) {
        indices[size_t(r)] = r;
    }
    std::vector<double> values(static_cast<size_t>(rows));
    HYPRE_IJVectorGetValues(h.solution, HYPRE_Int(rows), indices.data(), values.data());
    EigenVec xf(rows);
    for (HYPRE_BigInt r = 0; r < rows; ++r) {
        xf[r] = float(values[size_t(r)]);
    }
    Report(state, s, xf, int(iterations));
    state.counters["setup_ms"] = setupMs;
}

#endif

const bool kRegistered = [] {
    struct Size {
        const char* system;
        int n;
        bool longRun;
    };
    const Size sizes[] = {{"Poisson", 21, false},    {"Poisson", 45, false},    {"Poisson", 99, true},
                          {"Elasticity", 14, false}, {"Elasticity", 32, false}, {"Elasticity", 69, true}};
    for (const Size& size : sizes) {
        const std::string system = size.system;
        const int n = size.n;
        const std::string prefix =
            std::string(size.longRun ? "ParallelKrylovLong/" : "ParallelKrylov/") + system + "/" + std::to_string(n);
        const bool small = n < 25;
        auto add = [&](const std::string& what, auto fn) { RegisterSolve(prefix + "/" + what, fn, !small); };
        add("Tarvo_ParallelCG_BlockJacobi3", [system, n](benchmark::State& s) {
            OurSolve(s, system, n, tarvo::LinearSolverType::ParallelCG);
        });
        add("Tarvo_AsyncCG_BlockJacobi3",
            [system, n](benchmark::State& s) { OurSolve(s, system, n, tarvo::LinearSolverType::AsyncCG); });
        add("Eigen_CG_Diagonal", [system, n](benchmark::State& s) { EigenRun<EigenCg>(s, system, n); });
#ifdef TARVO_HAVE_HYPRE
        add("Hypre_BoomerAMG_PCG", [system, n](benchmark::State& s) { HypreSolve(s, system, n); });
#endif
    }
    const std::pair<tarvo::PreconditionerType, const char*> kinds[] = {
        {tarvo::PreconditionerType::SSOR, "SSOR"},
        {tarvo::PreconditionerType::BlockSSOR, "BlockSSOR"},
        {tarvo::PreconditionerType::ColoredSSOR, "ColoredSSOR"},
        {tarvo::PreconditionerType::BlockJacobi, "BlockJacobi3"}};
    for (const auto& [kind, kindName] : kinds) {
        for (bool blocks : {true, false}) {
            for (tarvo::LinearSolverType type : {tarvo::LinearSolverType::CG, tarvo::LinearSolverType::ParallelCG}) {
                const std::string name = std::string("SsorFamily/Elasticity/32/Tarvo_") +
                                         (type == tarvo::LinearSolverType::CG ? "CG1_" : "ParallelCG16_") + kindName +
                                         (blocks ? "_Block3View" : "_CsrView");
                RegisterSolve(
                    name,
                    [blocks, kind = kind, type](benchmark::State& st) { OurSsorFamilySolve(st, blocks, kind, type); },
                    true);
            }
        }
    }
    for (const auto& [system, n] : {std::pair<const char*, int>{"Elasticity", 32}, {"Poisson", 99}}) {
        const std::string prefix = std::string("AmgPcg/") + system + "/" + std::to_string(n) + "/";
        const std::string name = system;
        RegisterSolve(
            prefix + "Tarvo_CG_AMG",
            [name, n = n](benchmark::State& st) { OurAmgSolve(st, name, n, tarvo::LinearSolverType::CG); }, true);
        RegisterSolve(
            prefix + "Tarvo_ParallelCG16_AMG",
            [name, n = n](benchmark::State& st) { OurAmgSolve(st, name, n, tarvo::LinearSolverType::ParallelCG); },
            true);
        if (name == "Elasticity") {
            for (bool alone : {true, false}) {
                RegisterSolve(
                    prefix + (alone ? "Tarvo_CG1_AMG_Double" : "Tarvo_CG16_AMG_Double"),
                    [name, n = n, alone](benchmark::State& st) { OurAmgDoubleSolve(st, name, n, alone); }, true);
            }
        }
#ifdef TARVO_HAVE_HYPRE
        RegisterSolve(
            prefix + "Hypre_BoomerAMG_PCG", [name, n = n](benchmark::State& st) { HypreSolve(st, name, n); }, true);
        RegisterSolve(
            prefix + "Hypre_BoomerAMG_PCG_ToOurs",
            [name, n = n](benchmark::State& st) { HypreSolve(st, name, n, OurAmgTrueResidual(name, n)); }, true);
#endif
    }
    RegisterSolve(
        "SsorFamily/Elasticity/32/Eigen_CG_IncompleteCholesky",
        [](benchmark::State& st) { EigenRun<EigenCgIc>(st, "Elasticity", 32); }, true);
    return true;
}();

} // namespace
