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

namespace {

using EigenCsr = Eigen::SparseMatrix<float, Eigen::RowMajor, int>;
using EigenCsrD = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using EigenVec = Eigen::VectorXf;

constexpr double kTolerance = 1e-6;
constexpr int kMaxIterations = 10000;

EigenCsrD PoissonMatrix(int n) {
    const int rows = n * n * n;
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(rows) * 7);
    auto id = [n](int i, int j, int k) { return i + n * (j + n * k); };
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int r = id(i, j, k);
                // Columns ascending: -z, -y, -x, diagonal, +x, +y, +z.
                if (k > 0)
                    entries.emplace_back(r, id(i, j, k - 1), -1.0);
                if (j > 0)
                    entries.emplace_back(r, id(i, j - 1, k), -1.0);
                if (i > 0)
                    entries.emplace_back(r, id(i - 1, j, k), -1.0);
                entries.emplace_back(r, r, 6.0);
                if (i + 1 < n)
                    entries.emplace_back(r, id(i + 1, j, k), -1.0);
                if (j + 1 < n)
                    entries.emplace_back(r, id(i, j + 1, k), -1.0);
                if (k + 1 < n)
                    entries.emplace_back(r, id(i, j, k + 1), -1.0);
            }
        }
    }
    EigenCsrD a(rows, rows);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// P1 elasticity stiffness, Kuhn split of each cell into six tetrahedra around its main diagonal.
// A symmetric indefinite saddle-point matrix [[P, G^T], [G, 0]]: P the 3D Poisson matrix, G the
// forward difference along x (G(i, i) = 1, G(i, i + 1) = -1 inside each x line, G(i, i) = 1 at its
// end), 2 n^3 unknowns.
EigenCsrD SaddleMatrix(int n) {
    const EigenCsrD p = PoissonMatrix(n);
    const int m = int(p.rows());
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(p.nonZeros()) + size_t(m) * 4);
    for (int r = 0; r < m; ++r) {
        for (EigenCsrD::InnerIterator it(p, r); it; ++it) {
            entries.emplace_back(r, int(it.col()), it.value());
        }
    }
    for (int i = 0; i < m; ++i) {
        entries.emplace_back(m + i, i, 1.0);
        entries.emplace_back(i, m + i, 1.0);
        if ((i + 1) % n != 0) {
            entries.emplace_back(m + i, i + 1, -1.0);
            entries.emplace_back(i + 1, m + i, -1.0);
        }
    }
    EigenCsrD a(2 * m, 2 * m);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

EigenCsrD ElasticityMatrix(int n) {
    const double E = 1.0;
    const double nu = 0.3;
    const double lambda = E * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
    const double mu = E / (2.0 * (1.0 + nu));
    const double h = 1.0 / n;
    const int side = n + 1;
    // Free nodes are those above the clamped z = 0 face.
    auto dofOf = [side](int i, int j, int k) { return k == 0 ? -1 : 3 * (i + side * (j + side * (k - 1))); };
    const int rows = 3 * side * side * n;
    const std::array<std::array<int, 3>, 6> perms = {
        {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(n) * n * n * 6 * 144);
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                for (const auto& p : perms) {
                    std::array<std::array<int, 3>, 4> v{};
                    v[0] = {i, j, k};
                    v[1] = v[0];
                    v[1][p[0]] += 1;
                    v[2] = v[1];
                    v[2][p[1]] += 1;
                    v[3] = {i + 1, j + 1, k + 1};
                    // Edge matrix J (columns x_a - x_0) and the gradients of the barycentric
                    // coordinates: rows of J^-1 for vertices 1..3, minus their sum for vertex 0.
                    double J[3][3];
                    for (int a = 0; a < 3; ++a) {
                        for (int c = 0; c < 3; ++c) {
                            J[c][a] = h * (v[a + 1][c] - v[0][c]);
                        }
                    }
                    const double det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) -
                                       J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                                       J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
                    double inv[3][3];
                    inv[0][0] = (J[1][1] * J[2][2] - J[1][2] * J[2][1]) / det;
                    inv[0][1] = (J[0][2] * J[2][1] - J[0][1] * J[2][2]) / det;
                    inv[0][2] = (J[0][1] * J[1][2] - J[0][2] * J[1][1]) / det;
                    inv[1][0] = (J[1][2] * J[2][0] - J[1][0] * J[2][2]) / det;
                    inv[1][1] = (J[0][0] * J[2][2] - J[0][2] * J[2][0]) / det;
                    inv[1][2] = (J[0][2] * J[1][0] - J[0][0] * J[1][2]) / det;
                    inv[2][0] = (J[1][0] * J[2][1] - J[1][1] * J[2][0]) / det;
                    inv[2][1] = (J[0][1] * J[2][0] - J[0][0] * J[2][1]) / det;
                    inv[2][2] = (J[0][0] * J[1][1] - J[0][1] * J[1][0]) / det;
                    double g[4][3];
                    for (int c = 0; c < 3; ++c) {
                        g[1][c] = inv[0][c];
                        g[2][c] = inv[1][c];
                        g[3][c] = inv[2][c];
                        g[0][c] = -(g[1][c] + g[2][c] + g[3][c]);
                    }
                    const double volume = std::abs(det) / 6.0;
                    for (int a = 0; a < 4; ++a) {
                        const int ra = dofOf(v[a][0], v[a][1], v[a][2]);
                        if (ra < 0)
                            continue;
                        for (int b = 0; b < 4; ++b) {
                            const int cb = dofOf(v[b][0], v[b][1], v[b][2]);
                            if (cb < 0)
                                continue;
                            const double dot = g[a][0] * g[b][0] + g[a][1] * g[b][1] + g[a][2] * g[b][2];
                            for (int p1 = 0; p1 < 3; ++p1) {
                                for (int q = 0; q < 3; ++q) {
                                    const double value =
                                        volume * (lambda * g[a][p1] * g[b][q] + mu * g[a][q] * g[b][p1] +
                                                  (p1 == q ? mu * dot : 0.0));
                                    entries.emplace_back(ra + p1, cb + q, value);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EigenCsrD a(rows, rows);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// 3D convection-diffusion: the Poisson stencil plus first-order upwind convection along the
// velocity (1, 0.5, 0.25) in cell units, so each row adds c to the diagonal and -c to its upwind
// neighbour in every direction. Non-symmetric, diagonally dominant.
EigenCsrD ConvectionDiffusionMatrix(int n) {
    const int rows = n * n * n;
    const double c[3] = {1.0, 0.5, 0.25};
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(rows) * 7);
    const int stride[3] = {1, n, n * n};
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int r = i + n * (j + n * k);
                const int coord[3] = {i, j, k};
                entries.emplace_back(r, r, 6.0 + c[0] + c[1] + c[2]);
                for (int d = 0; d < 3; ++d) {
                    if (coord[d] > 0)
                        entries.emplace_back(r, r - stride[d], -1.0 - c[d]);
                    if (coord[d] + 1 < n)
                        entries.emplace_back(r, r + stride[d], -1.0);
                }
            }
        }
    }
    EigenCsrD a(rows, rows);
    a.setFromTriplets(entries.begin(), entries.end());
    return a;
}

// One system in every form the solvers take.
struct System {
    EigenCsr eigen;
    tarvo::OwningSparseMatrixOf<float> csr;
    tarvo::OwningBlockSparseMatrixOf<float, 3> blocks;
    bool hasBlocks = false;
    EigenVec b;
};

const System& GetSystem(const std::string& name, int n) {
    static std::map<std::string, std::unique_ptr<System>> cache;
    const std::string key = name + std::to_string(n);
    auto it = cache.find(key);
    if (it != cache.end()) {
        return *it->second;
    }
    auto s = std::make_unique<System>();
    const EigenCsrD a = name == "Poisson"    ? PoissonMatrix(n)
                        : name == "Saddle"   ? SaddleMatrix(n)
                        : name == "ConvDiff" ? ConvectionDiffusionMatrix(n)
                                             : ElasticityMatrix(n);
    s->eigen = a.cast<float>();
    s->eigen.makeCompressed();
    const int rows = int(s->eigen.rows());
    const int nnz = int(s->eigen.nonZeros());
    tarvo::DynamicArray<int> ptr;
    tarvo::DynamicArray<int> idx;
    tarvo::DynamicArray<float> values;
    ptr.Resize(size_t(rows) + 1);
    idx.Resize(size_t(nnz));
    values.Resize(size_t(nnz));
    for (int i = 0; i <= rows; ++i) {
        ptr[size_t(i)] = s->eigen.outerIndexPtr()[i];
    }
    for (int e = 0; e < nnz; ++e) {
        idx[size_t(e)] = s->eigen.innerIndexPtr()[e];
        values[size_t(e)] = s->eigen.valuePtr()[e];
    }
    s->csr = tarvo::OwningSparseMatrixOf<float>(rows, std::move(ptr), std::move(idx), std::move(values));
    if (name == "Elasticity") {
        s->blocks = tarvo::ConvertSparseToBlockSparse<float, 3>(s->csr);
        s->hasBlocks = true;
    }
    s->b = EigenVec::Ones(rows);
    return *cache.emplace(key, std::move(s)).first->second;
}

double TrueRelativeResidual(const EigenCsr& a, const EigenVec& b, const EigenVec& x) {
    const Eigen::VectorXd r = b.cast<double>() - a.cast<double>() * x.cast<double>();
    return r.norm() / b.cast<double>().norm();
}

void Report(benchmark::State& state, const System& s, const EigenVec& x, int iterations) {
    state.counters["iterations"] = iterations;
    state.counters["true_rel_residual"] = TrueRelativeResidual(s.eigen, s.b, x);
    state.counters["rows"] = double(s.eigen.rows());
}

enum class Ours { CsrJacobi, BlocksJacobi, BlocksBlockJacobi, CsrIC0, CsrGmresILU0 };

constexpr int kGmresRestart = 30;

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
    const int rows = int(s.eigen.rows());
    EigenVec x(rows);
    tarvo::LinearSolverStatus status;
    const tarvo::krylov::ConstVectorView<float> b(s.b.data(), rows);
    for (auto _ : state) {
        x.setZero();
        tarvo::krylov::VectorView<float> xv(x.data(), rows);
        if (variant != Ours::BlocksJacobi && variant != Ours::BlocksBlockJacobi) {
            status = solver.Solve<3>(s.csr, b, xv, true);
        } else {
            status = solver.Solve<3>(s.blocks, b, xv, true);
        }
        benchmark::DoNotOptimize(x.data());
    }
    if (!status.converged) {
        state.SkipWithError("did not converge");
    }
    Report(state, s, x, status.iterations);
}

// One of our Krylov methods called directly (the factory builds SSOR for dense operators only):
// solve(b, x) runs one whole solve, preconditioner set-up included.
template <typename SolveFn> void OurDirectCall(benchmark::State& state, const System& s, const SolveFn& solve) {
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

// PCG with point SSOR (w = 1, symmetric Gauss-Seidel) over compressed rows.
void OurPcgSsor(benchmark::State& state, const std::string& name, int n) {
    const System& s = GetSystem(name, n);
    OurDirectCall(state, s, [&](const auto& b, const auto& x) {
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
    OurDirectCall(state, s, [&](const auto& b, const auto& x) {
        tarvo::krylov::StatusResidualPreconditionerInduced<tarvo::krylov::UsualDot, float> criterion(
            0.0f, float(kTolerance), 1e6f);
        return tarvo::krylov::MINRES(s.csr, b, x, tarvo::details::PrecApplyer<float>(identity), kMaxIterations,
                                     criterion, tarvo::VerbosityLevel::Silent);
    });
}

template <typename EigenSolver> void EigenRun(benchmark::State& state, const std::string& name, int n) {
    const System& s = GetSystem(name, n);
    EigenVec x(s.eigen.rows());
    int iterations = 0;
    for (auto _ : state) {
        EigenSolver solver;
        if constexpr (requires { solver.set_restart(kGmresRestart); }) {
            solver.set_restart(kGmresRestart);
        }
        solver.setTolerance(float(kTolerance));
        solver.setMaxIterations(kMaxIterations);
        solver.compute(s.eigen);
        x = solver.solve(s.b);
        iterations = int(solver.iterations());
        benchmark::DoNotOptimize(x.data());
    }
    Report(state, s, x, iterations);
}

using EigenCg = Eigen::ConjugateGradient<EigenCsr, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<float>>;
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
    const Size sizes[] = {{"Poisson", 22, false},    {"Poisson", 46, false},    {"Poisson", 100, false},
                          {"Elasticity", 14, false}, {"Elasticity", 32, false}, {"Elasticity", 69, true}};
    for (const Size& size : sizes) {
        const std::string system = size.system;
        const int n = size.n;
        const std::string prefix = std::string(size.longRun ? "PcgLong/" : "Pcg/") + system + "/" + std::to_string(n);
        // The 10^4-unknown solves take milliseconds: they repeat for Google Benchmark's minimum
        // time; the larger ones are timed one solve per repetition.
        const bool small = size.n < 30;
        auto add = [&](const std::string& what, auto fn) {
            auto* b = benchmark::RegisterBenchmark((prefix + "/" + what).c_str(), fn)
                          ->Unit(benchmark::kMillisecond)
                          ->UseRealTime();
            if (!small) {
                b->Iterations(1);
            }
        };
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
        auto* eigen = benchmark::RegisterBenchmark((prefix + "Eigen_MINRES").c_str(),
                                                   [n](benchmark::State& s) { EigenRun<EigenMinres>(s, "Saddle", n); });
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
