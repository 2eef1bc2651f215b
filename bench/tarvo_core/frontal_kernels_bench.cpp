// Dense kernels of the sparse direct solver's fronts against OpenBLAS on one thread:
//   - LdltInPlace (L D L^T of a diagonal block in place, no pivoting) at the block widths of the
//     wide factor storage against LAPACK's Cholesky spotrf/dpotrf (no pivoting either, SPD only) and
//     the symmetric indefinite ssytrf/dsytrf (Bunch-Kaufman pivoting: more work, the usual LDL^T
//     peer). Lower triangle, column-major, a fresh copy of the block in every run on both sides.
//   - FrontUpdateProduct, one block of a front's update matrix (C -= A B^T, or the first contribution
//     C := -A B^T), against cblas_sgemm/cblas_dgemm in the same form (column-major, B transposed,
//     alpha -1, beta 1 or 0) on the same operands: at front shapes (N = K = 96, the OpenBLAS tier,
//     where only the call's overhead differs) and at shapes of the engine's own tiers.
// Run interleaved and repeated, then turn the JSON into the table of median ratios:
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=^Frontal/ --benchmark_repetitions=5
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_format=json > frontal.json
//   python3 bench/tarvo_core/frontal_ratios.py frontal.json

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "openblas_peer.h"
#include "tarvo_core/linear_algebra/frontal_kernels.h"

extern "C" {
// LAPACK from OpenBLAS (gfortran calling convention: trailing hidden lengths of the strings).
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, size_t uploLength);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLength);
void ssytrf_(const char* uplo, const int* n, float* a, const int* lda, int* ipiv, float* work, const int* lwork,
             int* info, size_t uploLength);
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work, const int* lwork,
             int* info, size_t uploLength);
}

namespace {

// Symmetric positive definite and diagonally dominant, column-major, both triangles filled.
template <typename T> std::vector<T> SpdBlock(int n) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T> a(size_t(n) * n);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) {
            a[i + size_t(j) * n] = a[j + size_t(i) * n] = T(dist(rng));
        }
        a[j + size_t(j) * n] = T(n + 1);
    }
    return a;
}

void Potrf(const int* n, float* a, int* info) {
    spotrf_("L", n, a, n, info, 1);
}
void Potrf(const int* n, double* a, int* info) {
    dpotrf_("L", n, a, n, info, 1);
}
void Sytrf(const int* n, float* a, int* ipiv, float* work, const int* lwork, int* info) {
    ssytrf_("L", n, a, n, ipiv, work, lwork, info, 1);
}
void Sytrf(const int* n, double* a, int* ipiv, double* work, const int* lwork, int* info) {
    dsytrf_("L", n, a, n, ipiv, work, lwork, info, 1);
}

enum class LdltPeer { Ours, Potrf, Sytrf };

template <typename T> void FactorBlock(benchmark::State& state, LdltPeer peer) {
    const int n = int(state.range(0));
    const std::vector<T> a = SpdBlock<T>(n);
    std::vector<T> work = a;
    std::vector<int> ipiv(static_cast<size_t>(n));
    int info = 0, lwork = -1;
    T query = 0;
    Sytrf(&n, work.data(), ipiv.data(), &query, &lwork, &info);
    lwork = int(query) > 1 ? int(query) : 1;
    std::vector<T> scratch(static_cast<size_t>(lwork));
    const tarvo::details::BlockView<T> block{n, n, n, work.data()};
    for (auto _ : state) {
        std::memcpy(work.data(), a.data(), sizeof(T) * a.size());
        switch (peer) {
        case LdltPeer::Ours:
            tarvo::details::LdltInPlace<T>(block);
            break;
        case LdltPeer::Potrf:
            Potrf(&n, work.data(), &info);
            break;
        case LdltPeer::Sytrf:
            Sytrf(&n, work.data(), ipiv.data(), scratch.data(), &lwork, &info);
            break;
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
}

using tarvo::bench::RandomBuffer;

void Gemm(int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta, float* C,
          int ldc) {
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}
void Gemm(int M, int N, int K, double alpha, const double* A, int lda, const double* B, int ldb, double beta, double* C,
          int ldc) {
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

// One update block as the update step hands it over: C contiguous (M x N), A with the pivot block
// column's leading dimension (its row count, here M + 96), B^T as a contiguous N x K buffer.
template <typename T> void UpdateBlock(benchmark::State& state, tarvo::details::UpdateWrite write, bool ours) {
    const int M = int(state.range(0));
    const int N = int(state.range(1));
    const int K = int(state.range(2));
    const int lda = M + 96;
    std::vector<T> a = RandomBuffer<T>(size_t(lda) * K, 1);
    std::vector<T> b = RandomBuffer<T>(size_t(N) * K, 2);
    std::vector<T> c = RandomBuffer<T>(size_t(M) * N, 3);
    const bool overwrite = write == tarvo::details::UpdateWrite::Overwrite;
    for (auto _ : state) {
        if (ours) {
            tarvo::details::FrontUpdateProduct<T>({c.data(), 0, M}, {a.data(), 0, lda}, {b.data(), N, 0}, M, N, K,
                                                  write);
        } else {
            Gemm(M, N, K, T(-1), a.data(), lda, b.data(), N, overwrite ? T(0) : T(1), c.data(), M);
        }
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

template <typename T> void RegisterPrecision(const std::string& type) {
    const std::pair<const char*, LdltPeer> peers[] = {
        {"ours", LdltPeer::Ours}, {"potrf", LdltPeer::Potrf}, {"sytrf", LdltPeer::Sytrf}};
    for (const auto& [name, peer] : peers) {
        benchmark::RegisterBenchmark(("Frontal/Ldlt/" + type + "/" + name).c_str(),
                                     [peer = peer](benchmark::State& s) { FactorBlock<T>(s, peer); })
            ->ArgName("n")
            ->Arg(24)
            ->Arg(48)
            ->Arg(96);
    }
    // Front shapes (OpenBLAS tier), then the engine's packed tier (M N K < 100000) and plain tier.
    const std::vector<std::vector<int64_t>> shapes = {
        {96, 96, 96}, {192, 96, 96}, {500, 96, 96}, {1000, 96, 96}, {2000, 96, 96}, // OpenBLAS
        {16, 6, 16},  {24, 24, 24},  {48, 24, 48},  {96, 6, 96},    {40, 40, 60},   // packed
        {64, 16, 96}, {96, 12, 72},                                                 // packed
        {96, 96, 6},  {200, 6, 15},  {12, 12, 96},                                  // plain
    };
    using tarvo::details::UpdateWrite;
    for (const auto& [form, write] :
         {std::pair{"acc", UpdateWrite::Accumulate}, std::pair{"overwrite", UpdateWrite::Overwrite}}) {
        for (const bool ours : {true, false}) {
            auto* b = benchmark::RegisterBenchmark(
                ("Frontal/Update/" + type + "/" + form + (ours ? "/ours" : "/openblas")).c_str(),
                [write = write, ours](benchmark::State& s) { UpdateBlock<T>(s, write, ours); });
            b->ArgNames({"M", "N", "K"});
            for (const auto& s : shapes) {
                b->Args(s);
            }
        }
    }
}

const int kRegistered = [] {
    RegisterPrecision<float>("f32");
    RegisterPrecision<double>("f64");
    return 0;
}();

} // namespace
