// Preconditioned conjugate gradients through tarvo::LinearSolver<float> (kind CG, residual-L2
// norm), side by side with Eigen 3.4's ConjugateGradient (diagonal preconditioner) and BiCGSTAB
// (diagonal preconditioner), all in float and single-threaded:
//   build/release/bin/tarvo_core_bench --benchmark_filter=Pcg/ --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
//
// Systems: 3D Poisson (7-point stencil, diagonal 6, off-diagonals -1, n^3 interior points) and
// P1 linear elasticity on the unit cube (n^3 cells of six tetrahedra, E = 1, nu = 0.3, the z = 0
// face clamped, three degrees of freedom per node, nodes numbered x fastest). b = ones, x0 = 0,
// stop when the recurrence residual falls below 1e-6 ||b|| (both libraries test the same
// quantity), at most 10000 iterations. One benchmark iteration is one whole solve, preconditioner
// set-up included. Counters: solver iterations, and the true relative residual ||b - A x|| / ||b||
// of the returned x, recomputed in double against the float matrix (float CG drifts from its
// recurrence residual, so compare these, not the recurrence figures).
//
// Incomplete factorisations: PCG with IC(0) over compressed rows (built by the factory) beside
// Eigen's ConjugateGradient with its IncompleteCholesky, and restarted GMRES (30-step cycles) with
// ILU(0) beside Eigen's GMRES with IncompleteLUT on a 3D convection-diffusion matrix. Eigen's
// preconditioners there are stronger than zero fill (IncompleteCholesky reorders with AMD, shifts
// the diagonal and keeps extra fill; IncompleteLUT keeps up to 10x the row's fill above a drop
// tolerance) and its GMRES preconditions on the left and stops on the preconditioned residual,
// ours on the right with the true one: compare the time for the true residual each reaches.
//
// Ours runs over compressed rows with Jacobi, and for elasticity also over 3 x 3 block rows with
// Jacobi and with 3 x 3 block Jacobi. Eigen's sparse matrices are row-major with Lower|Upper, the
// form whose product it threads; the build has no OpenMP, so it runs on one thread, as ours does
// (no task scheduler is bound to the benchmark thread).

#include <benchmark/benchmark.h>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <unsupported/Eigen/IterativeSolvers>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/minres.h"
#include "tarvo_core/linear_algebra/krylov/ssor_prec.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "krylov_systems.h"

namespace {

using namespace tarvo_bench;

constexpr double kTolerance = kKrylovTolerance;
constexpr int kMaxIterations = kKrylovMaxIterations;

// One whole solve per benchmark iteration, preconditioner set-up included: solve(b, x) runs it,
// through the front end or one of our Krylov methods called directly (the factory builds SSOR for
// dense operators only).
template <typename SolveFn> void TimeOurSolve(benchmark::State& state, const System& s, const SolveFn& solve) {
    const int rows = int(s.eigen.rows());
    EigenVec x(rows);
    tarvo::LinearSolverStatus status;
    const tarvo::krylov::ConstVectorView<float> b(s.b.data(), rows);
    for (auto _ : state) {
        x.setZero();
        tarvo::krylov::VectorView<float> xv(x.data(), rows);
        status = solve(b, xv);
        benchmark::DoNotOptimize(x.data());
    }
    if (!status.converged) {
        state.SkipWithError("did not converge");
    }
    Report(state, s, x, status.iterations);
}

enum class Ours { CsrJacobi, BlocksJacobi, BlocksBlockJacobi, CsrIC0, CsrGmresILU0 };

void OurPcg(benchmark::State& state, const std::string& name, int n, Ours variant) {
    const System& s = GetSystem(name, n);
    tarvo::KrylovSolverParams params;
    params.solverType = variant == Ours::CsrGmresILU0 ? tarvo::LinearSolverType::GMRES : tarvo::LinearSolverType::CG;
    params.normType = tarvo::LinearSolverConvergenceNorm::ResidualL2;
    params.restartSize = kGmresRestart;
    params.preconditionerType = variant == Ours::BlocksBlockJacobi ? tarvo::PreconditionerType::BlockJacobi
                                : variant == Ours::CsrIC0          ? tarvo::PreconditionerType::IC0
                                : variant == Ours::CsrGmresILU0    ? tarvo::PreconditionerType::ILU0
                                                                   : tarvo::PreconditionerType::Jacobi;
    params.absTol = 0.0;
    params.relTol = kTolerance;
    params.maxIter = kMaxIterations;
    tarvo::LinearSolver<float> solver(params);
    const bool blocks = variant == Ours::BlocksJacobi || variant == Ours::BlocksBlockJacobi;
    TimeOurSolve(state, s, [&](const auto& b, auto& x) {
        return blocks ? solver.Solve<3>(s.blocks, b, x, true) : solver.Solve<3>(s.csr, b, x, true);
    });
}


// PCG with point SSOR (w = 1, symmetric Gauss-Seidel) over compressed rows.
void OurPcgSsor(benchmark::State& state, const std::string& name, int n) {
    const System& s = GetSystem(name, n);
    TimeOurSolve(state, s, [&](const auto& b, const auto& x) {
        const tarvo::krylov::SSORPrec<float, tarvo::OwningSparseMatrixOf<float>> ssor(s.csr, 1.0f);
        tarvo::krylov::StatusResidualL2<tarvo::krylov::UsualDot, float> criterion(0.0f, float(kTolerance), 1e6f);
        return tarvo::krylov::PCG(s.csr, b, x, tarvo::details::PrecApplyer<float>(ssor), kMaxIterations, criterion,
                                  false, tarvo::VerbosityLevel::Silent, true);
    });
}

// MINRES without preconditioner (so its M^-1 norm is the Euclidean one, as Eigen's is).
void OurMinres(benchmark::State& state, const std::string& name, int n) {
    const System& s = GetSystem(name, n);
    const tarvo::krylov::IdentityPrec<float> identity(int(s.eigen.rows()));
    TimeOurSolve(state, s, [&](const auto& b, const auto& x) {
        tarvo::krylov::StatusResidualPreconditionerInduced<tarvo::krylov::UsualDot, float> criterion(
            0.0f, float(kTolerance), 1e6f);
        return tarvo::krylov::MINRES(s.csr, b, x, tarvo::details::PrecApplyer<float>(identity), kMaxIterations,
                                     criterion, tarvo::VerbosityLevel::Silent);
    });
}

using EigenBiCgStab = Eigen::BiCGSTAB<EigenCsr, Eigen::DiagonalPreconditioner<float>>;
using EigenCgIc = Eigen::ConjugateGradient<EigenCsr, Eigen::Lower | Eigen::Upper, Eigen::IncompleteCholesky<float>>;
using EigenMinres = Eigen::MINRES<EigenCsr, Eigen::Lower | Eigen::Upper, Eigen::IdentityPreconditioner>;
using EigenGmresIlut = Eigen::GMRES<EigenCsr, Eigen::IncompleteLUT<float>>;

// Poisson at 22^3 (10,648), 46^3 (97,336) and 100^3 (1,000,000) unknowns; elasticity at n = 14
// (9,450) and n = 32 (104,544). Elasticity at n = 69 (1,014,300) takes about a minute per solve
// and ~4 GB of triplets to assemble; it is registered under the name "PcgLong" so that only an
// explicit filter runs it.
const bool kRegistered = [] {
    struct Size {
        const char* system;
        int n;
        bool longRun;
    };
    const Size sizes[] = {{"Poisson", 22, false}, {"Poisson", 46, false},    {"Poisson", 100, false},
                          {"Elasticity", 14, false}, {"Elasticity", 32, false}, {"Elasticity", 69, true}};
    for (const Size& size : sizes) {
        const std::string system = size.system;
        const int n = size.n;
        const std::string prefix = std::string(size.longRun ? "PcgLong/" : "Pcg/") + system + "/" + std::to_string(n);
        // The 10^4-unknown solves take milliseconds: they repeat for Google Benchmark's minimum
        // time; the larger ones are timed one solve per repetition.
        const bool small = size.n < 30;
        auto add = [&](const std::string& what, auto fn) { RegisterSolve(prefix + "/" + what, fn, !small); };
        add("Tarvo_CG_Jacobi_CSR", [system, n](benchmark::State& s) { OurPcg(s, system, n, Ours::CsrJacobi); });
        if (system == "Elasticity") {
            add("Tarvo_CG_Jacobi_Block3",
                [system, n](benchmark::State& s) { OurPcg(s, system, n, Ours::BlocksJacobi); });
            add("Tarvo_CG_BlockJacobi3_Block3",
                [system, n](benchmark::State& s) { OurPcg(s, system, n, Ours::BlocksBlockJacobi); });
        }
        add("Eigen_CG_Diagonal", [system, n](benchmark::State& s) { EigenRun<EigenCg>(s, system, n); });
        if (system == "Poisson" && !size.longRun) {
            add("Tarvo_CG_SSOR_CSR", [system, n](benchmark::State& s) { OurPcgSsor(s, system, n); });
            add("Tarvo_CG_IC0_CSR", [system, n](benchmark::State& s) { OurPcg(s, system, n, Ours::CsrIC0); });
            add("Eigen_CG_IncompleteCholesky", [system, n](benchmark::State& s) { EigenRun<EigenCgIc>(s, system, n); });
        }
        add("Eigen_BiCGSTAB_Diagonal", [system, n](benchmark::State& s) { EigenRun<EigenBiCgStab>(s, system, n); });
    }
    // Non-symmetric convection-diffusion for GMRES at 22^3, 46^3 and 100^3 unknowns.
    for (int n : {22, 46, 100}) {
        const std::string prefix = "Gmres/ConvDiff/" + std::to_string(n) + "/";
        auto* ours = benchmark::RegisterBenchmark((prefix + "Tarvo_GMRES_ILU0").c_str(), [n](benchmark::State& s) {
            OurPcg(s, "ConvDiff", n, Ours::CsrGmresILU0);
        });
        auto* eigen =
            benchmark::RegisterBenchmark((prefix + "Eigen_GMRES_IncompleteLUT").c_str(),
                                         [n](benchmark::State& s) { EigenRun<EigenGmresIlut>(s, "ConvDiff", n); });
        for (auto* b : {ours, eigen}) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (n > 30) {
                b->Iterations(1);
            }
        }
    }
    // Symmetric indefinite saddle-point systems for MINRES: 2 * 22^3 (21,296) and 2 * 46^3
    // (194,672) unknowns.
    for (int n : {22, 46}) {
        const std::string prefix = "Minres/Saddle/" + std::to_string(n) + "/";
        auto* ours = benchmark::RegisterBenchmark((prefix + "Tarvo_MINRES").c_str(),
                                                  [n](benchmark::State& s) { OurMinres(s, "Saddle", n); });
        auto* eigen = benchmark::RegisterBenchmark((prefix + "Eigen_MINRES").c_str(), [n](benchmark::State& s) {
            EigenRun<EigenMinres>(s, "Saddle", n);
        });
        for (auto* b : {ours, eigen}) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (n > 30) {
                b->Iterations(1);
            }
        }
    }
    return true;
}();

} // namespace
