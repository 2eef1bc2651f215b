#pragma once

// The systems of the conjugate-gradient benchmarks (3D Poisson, P1 elasticity, a saddle-point
// system) in every form the solvers take, built once per process, and the figures every solve
// reports: iterations and the true relative residual ||b - A x|| / ||b|| recomputed in double.

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/island_operators.h"

namespace tarvo_bench {

using EigenCsr = Eigen::SparseMatrix<float, Eigen::RowMajor, int>;
using EigenCsrD = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using EigenVec = Eigen::VectorXf;

inline EigenCsrD PoissonMatrix(int n) {
    const int rows = n * n * n;
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(size_t(rows) * 7);
    auto id = [n](int i, int j, int k) { return i + n * (j + n * k); };
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int r = id(i, j, k);
                // Columns ascending: -z, -y, -x, diagonal, +x, +y, +z.
                if (k > 0) entries.emplace_back(r, id(i, j, k - 1), -1.0);
                if (j > 0) entries.emplace_back(r, id(i, j - 1, k), -1.0);
                if (i > 0) entries.emplace_back(r, id(i - 1, j, k), -1.0);
                entries.emplace_back(r, r, 6.0);
                if (i + 1 < n) entries.emplace_back(r, id(i + 1, j, k), -1.0);
                if (j + 1 < n) entries.emplace_back(r, id(i, j + 1, k), -1.0);
                if (k + 1 < n) entries.emplace_back(r, id(i, j, k + 1), -1.0);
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
inline EigenCsrD SaddleMatrix(int n) {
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

inline EigenCsrD ElasticityMatrix(int n) {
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
                        if (ra < 0) continue;
                        for (int b = 0; b < 4; ++b) {
                            const int cb = dofOf(v[b][0], v[b][1], v[b][2]);
                            if (cb < 0) continue;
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

// One system in every form the solvers take.
// 3D convection-diffusion: the Poisson stencil plus first-order upwind convection along the
// velocity (1, 0.5, 0.25) in cell units, so each row adds c to the diagonal and -c to its upwind
// neighbour in every direction. Non-symmetric, diagonally dominant.
inline EigenCsrD ConvectionDiffusionMatrix(int n) {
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

inline const System& GetSystem(const std::string& name, int n) {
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

inline double TrueRelativeResidual(const EigenCsr& a, const EigenVec& b, const EigenVec& x) {
    const Eigen::VectorXd r = b.cast<double>() - a.cast<double>() * x.cast<double>();
    return r.norm() / b.cast<double>().norm();
}

inline void Report(benchmark::State& state, const System& s, const EigenVec& x, int iterations) {
    state.counters["iterations"] = iterations;
    state.counters["true_rel_residual"] = TrueRelativeResidual(s.eigen, s.b, x);
    state.counters["rows"] = double(s.eigen.rows());
}

// Registers one solve benchmark in milliseconds of real time; a long solve is timed once per
// repetition instead of repeating for the minimum time.
template <typename Fn> void RegisterSolve(const std::string& name, Fn fn, bool longSolve) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (longSolve) {
        b->Iterations(1);
    }
}

// Relative residual and iteration limit of every conjugate-gradient benchmark.
inline constexpr double kKrylovTolerance = 1e-6;
inline constexpr int kKrylovMaxIterations = 10000;
// Cycle length of both libraries' restarted GMRES.
inline constexpr int kGmresRestart = 30;

// One whole Eigen solve per benchmark iteration (compute and solve) to the tolerance.
template <typename EigenSolver> void EigenRun(benchmark::State& state, const std::string& name, int n) {
    const System& s = GetSystem(name, n);
    EigenVec x(s.eigen.rows());
    int iterations = 0;
    for (auto _ : state) {
        EigenSolver solver;
        solver.setTolerance(float(kKrylovTolerance));
        solver.setMaxIterations(kKrylovMaxIterations);
        if constexpr (requires { solver.set_restart(kGmresRestart); }) {
            solver.set_restart(kGmresRestart);
        }
        solver.compute(s.eigen);
        x = solver.solve(s.b);
        iterations = int(solver.iterations());
        benchmark::DoNotOptimize(x.data());
    }
    Report(state, s, x, iterations);
}

using EigenCg = Eigen::ConjugateGradient<EigenCsr, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<float>>;

} // namespace tarvo_bench
