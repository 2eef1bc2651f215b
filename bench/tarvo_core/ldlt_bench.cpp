// Dense symmetric factorization and solve in single precision: tarvo::LDLT (24-column panels,
// the instance every solver uses) against, from OpenBLAS (single-threaded) and Eigen:
//   like for like, no pivoting, for symmetric positive definite matrices: LAPACK's spotrf/spotrs
//     and Eigen's LLT (Cholesky: the same n^3/3 multiply-adds, square roots on the diagonal in
//     place of LDLT's separate D);
//   different work, symmetric pivoting for indefinite matrices: Eigen's LDLT (diagonal pivoting,
//     a search and a symmetric exchange per column) and LAPACK's ssytrf/ssytrs (Bunch-Kaufman).
// The matrix is symmetric positive definite so that all of them apply. Every factorization run
// starts from a fresh copy of the matrix, and every solve run from a fresh copy of the right-hand
// side. Ours runs on each kernel path of the dense products: "ours_avx2" (forced) and, where the
// processor has it, "ours_avx512".
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=^Ldlt/ --benchmark_repetitions=20
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_min_time=0.01
//   (continued) --benchmark_format=json > ldlt.json
//   python3 bench/tarvo_core/ldlt_ratios.py ldlt.json

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "openblas_peer.h"
#include "spd_matrix.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/ldlt.h"

extern "C" {
// LAPACK from OpenBLAS (gfortran calling convention: trailing hidden lengths of the strings).
void ssytrf_(const char* uplo, const int* n, float* a, const int* lda, int* ipiv, float* work, const int* lwork,
             int* info, size_t uploLength);
void ssytrs_(const char* uplo, const int* n, const int* nrhs, const float* a, const int* lda, const int* ipiv, float* b,
             const int* ldb, int* info, size_t uploLength);
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, size_t uploLength);
void spotrs_(const char* uplo, const int* n, const int* nrhs, const float* a, const int* lda, float* b, const int* ldb,
             int* info, size_t uploLength);
}

namespace {

std::vector<float> RightHandSide(int n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> b(static_cast<size_t>(n));
    for (float& v : b) {
        v = dist(rng);
    }
    return b;
}

using Dense = tarvo::Matrix<float, -1, -1>;
using tarvo::bench::SpdMatrix;
using tarvo::bench::ToDense;

using tarvo::details::DenseKernelPath;

void Factor_Ours(benchmark::State& state, DenseKernelPath path) {
    tarvo::details::SetDenseKernelPath(path);
    const int n = int(state.range(0));
    const Dense a = ToDense(SpdMatrix(n), n);
    for (auto _ : state) {
        const tarvo::LDLT<float> ldlt(a);
        benchmark::DoNotOptimize(ldlt.factor.Data());
        if (ldlt.status != 0) {
            state.SkipWithError("factorization failed");
        }
    }
}

// Eigen's LDLT (symmetric pivoting) and LLT (none, like ours).
template <typename Decomposition> void Factor_EigenDecomposition(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float> a = SpdMatrix(n);
    const Eigen::Map<const Eigen::MatrixXf> m(a.data(), n, n);
    Decomposition decomposition(n);
    for (auto _ : state) {
        decomposition.compute(m);
        benchmark::DoNotOptimize(&decomposition);
        benchmark::ClobberMemory();
        if (decomposition.info() != Eigen::Success) {
            state.SkipWithError("factorization failed");
        }
    }
}

void Factor_Ssytrf(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float> a = SpdMatrix(n);
    std::vector<float> work = a;
    std::vector<int> ipiv(static_cast<size_t>(n));
    int lwork = -1, info = 0;
    float query = 0.0f;
    ssytrf_("L", &n, work.data(), &n, ipiv.data(), &query, &lwork, &info, 1);
    lwork = int(query);
    std::vector<float> scratch(size_t(lwork > 1 ? lwork : 1));
    for (auto _ : state) {
        std::memcpy(work.data(), a.data(), sizeof(float) * a.size());
        ssytrf_("L", &n, work.data(), &n, ipiv.data(), scratch.data(), &lwork, &info, 1);
        benchmark::DoNotOptimize(work.data());
    }
}

void Factor_Spotrf(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float> a = SpdMatrix(n);
    std::vector<float> work = a;
    int info = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), a.data(), sizeof(float) * a.size());
        spotrf_("L", &n, work.data(), &n, &info, 1);
        benchmark::DoNotOptimize(work.data());
    }
}

void Solve_Ours(benchmark::State& state, DenseKernelPath path) {
    tarvo::details::SetDenseKernelPath(path);
    const int n = int(state.range(0));
    const tarvo::LDLT<float> ldlt(ToDense(SpdMatrix(n), n));
    const std::vector<float> b = RightHandSide(n);
    tarvo::Matrix<float, -1, 1> x(n);
    for (auto _ : state) {
        std::memcpy(x.Data(), b.data(), sizeof(float) * b.size());
        ldlt.Solve(x);
        benchmark::DoNotOptimize(x.Data());
    }
}

template <typename Decomposition> void Solve_EigenDecomposition(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float> a = SpdMatrix(n);
    const Decomposition decomposition(Eigen::Map<const Eigen::MatrixXf>(a.data(), n, n));
    const std::vector<float> b = RightHandSide(n);
    Eigen::VectorXf x(n);
    for (auto _ : state) {
        std::memcpy(x.data(), b.data(), sizeof(float) * b.size());
        decomposition.solveInPlace(x);
        benchmark::DoNotOptimize(x.data());
    }
}

void Solve_Ssytrs(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<float> a = SpdMatrix(n);
    std::vector<int> ipiv(static_cast<size_t>(n));
    int lwork = -1, info = 0, one = 1;
    float query = 0.0f;
    ssytrf_("L", &n, a.data(), &n, ipiv.data(), &query, &lwork, &info, 1);
    lwork = int(query);
    std::vector<float> scratch(size_t(lwork > 1 ? lwork : 1));
    ssytrf_("L", &n, a.data(), &n, ipiv.data(), scratch.data(), &lwork, &info, 1);
    const std::vector<float> b = RightHandSide(n);
    std::vector<float> x = b;
    for (auto _ : state) {
        std::memcpy(x.data(), b.data(), sizeof(float) * b.size());
        ssytrs_("L", &n, &one, a.data(), &n, ipiv.data(), x.data(), &n, &info, 1);
        benchmark::DoNotOptimize(x.data());
    }
}

void Solve_Spotrs(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<float> a = SpdMatrix(n);
    int info = 0, one = 1;
    spotrf_("L", &n, a.data(), &n, &info, 1);
    const std::vector<float> b = RightHandSide(n);
    std::vector<float> x = b;
    for (auto _ : state) {
        std::memcpy(x.data(), b.data(), sizeof(float) * b.size());
        spotrs_("L", &n, &one, a.data(), &n, x.data(), &n, &info, 1);
        benchmark::DoNotOptimize(x.data());
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("n");
    for (const int n : {24, 48, 96, 200, 500, 1000}) {
        b->Arg(n);
    }
}

// Ours on each kernel path this processor can run.
const int kRegisteredOurs = [] {
    for (const DenseKernelPath path : {DenseKernelPath::Avx2, DenseKernelPath::Avx512}) {
        if (!tarvo::details::IsDenseKernelPathSupported(path)) {
            continue;
        }
        const char* suffix = path == DenseKernelPath::Avx2 ? "ours_avx2" : "ours_avx512";
        benchmark::RegisterBenchmark((std::string("Ldlt/Factor/") + suffix).c_str(), Factor_Ours, path)->Apply(Sizes);
        benchmark::RegisterBenchmark((std::string("Ldlt/Solve/") + suffix).c_str(), Solve_Ours, path)->Apply(Sizes);
    }
    return 0;
}();

BENCHMARK(Factor_EigenDecomposition<Eigen::LDLT<Eigen::MatrixXf>>)->Name("Ldlt/Factor/eigen")->Apply(Sizes);
BENCHMARK(Factor_EigenDecomposition<Eigen::LLT<Eigen::MatrixXf>>)->Name("Ldlt/Factor/eigen-llt")->Apply(Sizes);
BENCHMARK(Factor_Ssytrf)->Name("Ldlt/Factor/ssytrf")->Apply(Sizes);
BENCHMARK(Factor_Spotrf)->Name("Ldlt/Factor/spotrf")->Apply(Sizes);
BENCHMARK(Solve_EigenDecomposition<Eigen::LDLT<Eigen::MatrixXf>>)->Name("Ldlt/Solve/eigen")->Apply(Sizes);
BENCHMARK(Solve_EigenDecomposition<Eigen::LLT<Eigen::MatrixXf>>)->Name("Ldlt/Solve/eigen-llt")->Apply(Sizes);
BENCHMARK(Solve_Ssytrs)->Name("Ldlt/Solve/ssytrs")->Apply(Sizes);
BENCHMARK(Solve_Spotrs)->Name("Ldlt/Solve/spotrs")->Apply(Sizes);

} // namespace
