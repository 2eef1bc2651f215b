#pragma once

// The systems of the conjugate-gradient benchmarks (3D Poisson, P1 elasticity, a saddle-point
// system; their matrices in krylov_matrices.h) in every form the solvers take, built once per
// process, and the figures every solve reports: iterations and the true relative residual
// ||b - A x|| / ||b|| recomputed in double.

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
#include "krylov_matrices.h"

namespace tarvo_bench {

using EigenCsr = Eigen::SparseMatrix<float, Eigen::RowMajor, int>;
using EigenVec = Eigen::VectorXf;

// One system in every form the solvers take.
struct System {
    EigenCsr eigen;
    tarvo::OwningSparseMatrixOf<float> csr;
    tarvo::OwningBlockSparseMatrixOf<float, 3> blocks;
    bool hasBlocks = false;
    EigenVec b;
};

// A benchmark matrix in 3 x 3 blocks of T (rows whose count divides by 3).
template <typename T> tarvo::OwningBlockSparseMatrixOf<T, 3> BlocksOf(const EigenCsrD& a) {
    tarvo::DynamicArray<int> ptr;
    tarvo::DynamicArray<int> idx;
    tarvo::DynamicArray<T> v;
    ptr.push_back(0);
    for (int r = 0; r < int(a.rows()); ++r) {
        for (EigenCsrD::InnerIterator it(a, r); it; ++it) {
            idx.push_back(int(it.col()));
            v.push_back(T(it.value()));
        }
        ptr.push_back(int(idx.size()));
    }
    const tarvo::OwningSparseMatrixOf<T> scalar(int32_t(a.cols()), std::move(ptr), std::move(idx), std::move(v));
    return tarvo::ConvertSparseToBlockSparse<T, 3>(scalar);
}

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
