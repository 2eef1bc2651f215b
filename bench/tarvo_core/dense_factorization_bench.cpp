// Dense LU factor-and-solve and the block-sparse by dense product, side by side with Eigen
// (PartialPivLU; a row-major SparseMatrix times a row-major dense matrix) and LAPACK's
// sgetrf/sgetrs from OpenBLAS, single-threaded, at orders / column counts 24 .. 500.
//
// Our LU does not pivot. No peer at hand factors without pivoting: Eigen's PartialPivLU and
// sgetrf search each column for its largest entry and exchange rows. On the diagonally dominant
// matrix used here the search always picks the diagonal, so no exchange happens and the peers do
// our arithmetic plus an O(n^2) search (about 1/n of the work): the nearest to like for like.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter='LuFactorSolve|BlockSparseDense'
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <Eigen/LU>
#include <Eigen/SparseCore>

#include <algorithm>
#include <random>
#include <vector>

#include "block_pattern.h"
#include "openblas_peer.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"

extern "C" {
// LAPACK from OpenBLAS (gfortran calling convention: trailing hidden lengths of the strings).
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void sgetrs_(const char* trans, const int* n, const int* nrhs, const float* a, const int* lda, const int* ipiv,
             float* b, const int* ldb, int* info, size_t transLength);
}

namespace {

using tarvo::krylov::Direction;
using tarvo::krylov::Ownership;

// Diagonally dominant, so that the factorization without exchanges is stable.
Eigen::MatrixXf DominantMatrix(int n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Eigen::MatrixXf a(n, n);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            a(i, j) = dist(rng) + (i == j ? float(n) : 0.0f);
        }
    }
    return a;
}

void BM_LuFactorSolve_Ours(benchmark::State& state) {
    const int n = int(state.range(0));
    const Eigen::MatrixXf source = DominantMatrix(n);
    tarvo::Matrix<float, -1, -1> a(n, n);
    std::copy(source.data(), source.data() + source.size(), a.Data());
    tarvo::Matrix<float, -1, 1> x(n);
    tarvo::LU<float> lu;
    for (auto _ : state) {
        lu.Compute(a);
        std::fill(x.Data(), x.Data() + n, 1.0f);
        lu.Solve(x.View());
        benchmark::DoNotOptimize(x.Data());
    }
}

void BM_LuFactorSolve_Eigen(benchmark::State& state) {
    const int n = int(state.range(0));
    const Eigen::MatrixXf a = DominantMatrix(n);
    Eigen::PartialPivLU<Eigen::MatrixXf> lu(n);
    Eigen::VectorXf x(n);
    for (auto _ : state) {
        lu.compute(a);
        x.setOnes();
        x = lu.solve(x);
        benchmark::DoNotOptimize(x.data());
    }
}

void BM_LuFactorSolve_Sgetrf(benchmark::State& state) {
    const int n = int(state.range(0));
    const Eigen::MatrixXf a = DominantMatrix(n);
    Eigen::MatrixXf factor(n, n);
    std::vector<int> pivots(static_cast<size_t>(n));
    Eigen::VectorXf x(n);
    int info = 0;
    const int one = 1;
    for (auto _ : state) {
        factor = a;
        sgetrf_(&n, &n, factor.data(), &n, pivots.data(), &info);
        x.setOnes();
        sgetrs_("N", &n, &one, factor.data(), &n, pivots.data(), x.data(), &n, &info, 1);
        benchmark::DoNotOptimize(x.data());
    }
    for (int i = 0; i < n; ++i) {
        if (pivots[size_t(i)] != i + 1) {
            state.SkipWithError("sgetrf exchanged rows: the comparison would not be like for like");
            break;
        }
    }
}

using tarvo::bench::BlockPattern;

using RowMajorDense = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

RowMajorDense RandomDense(int rows, int cols) {
    std::mt19937 rng(static_cast<uint32_t>(cols));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    RowMajorDense x(rows, cols);
    for (int i = 0; i < x.size(); ++i) {
        x.data()[i] = dist(rng);
    }
    return x;
}

void BM_BlockSparseDense_Ours(benchmark::State& state) {
    const int m = int(state.range(0));
    const BlockPattern pattern;
    const tarvo::BlockSparseMatrixView<const float, 3> a(
        pattern.blockRows, tarvo::Span<const int>(pattern.offsets.data(), pattern.offsets.size()),
        tarvo::Span<const int>(pattern.cols.data(), pattern.cols.size()),
        tarvo::Span<const float>(pattern.values.data(), pattern.values.size()));
    const RowMajorDense x = RandomDense(3 * pattern.blockRows, m);
    const tarvo::Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View> xv(x.data(), int(x.rows()), m);
    tarvo::Matrix<float, -1, -1, Direction::RowMajor> y;
    for (auto _ : state) {
        tarvo::BlockSparseMatrixDenseProduct(y, a, xv);
        benchmark::DoNotOptimize(y.Data());
    }
}

void BM_BlockSparseDense_Eigen(benchmark::State& state) {
    const int m = int(state.range(0));
    const auto a = BlockPattern().ToEigen();
    const RowMajorDense x = RandomDense(int(a.cols()), m);
    RowMajorDense y(a.rows(), m);
    for (auto _ : state) {
        y.noalias() = a * x;
        benchmark::DoNotOptimize(y.data());
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {24, 48, 100, 200, 500}) {
        b->Arg(n);
    }
}

BENCHMARK(BM_LuFactorSolve_Ours)->Apply(Sizes);
BENCHMARK(BM_LuFactorSolve_Eigen)->Apply(Sizes);
BENCHMARK(BM_LuFactorSolve_Sgetrf)->Apply(Sizes);
BENCHMARK(BM_BlockSparseDense_Ours)->Apply(Sizes);
BENCHMARK(BM_BlockSparseDense_Eigen)->Apply(Sizes);

} // namespace
