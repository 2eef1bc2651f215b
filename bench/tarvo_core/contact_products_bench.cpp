// The dense products of the contact blocks (row-major C = A B, column-major C = A^T B^T, and
// row-major C = A B with a column-major B) through the engine's fronts ("engine") against the same
// product as one direct single-threaded OpenBLAS sgemm call with the layout and transpose flags of
// the front ("openblas"), for cubic sizes 6 to 96. Below 100000 multiply-adds (n <= 46) the
// engine runs its own kernels and should take at most OpenBLAS's time; above it calls OpenBLAS
// itself and should take the same.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=ContactProduct --benchmark_repetitions=10
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <vector>

#include "openblas_peer.h"
#include "tarvo_core/linear_algebra/contact_products.h"

namespace {

using tarvo::bench::RandomBuffer;

enum class Front { RowMajor = 0, TransposedOperands = 1, RowMajorColMajor = 2 };

template <Front F, bool Engine> void ContactProduct(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const std::vector<float> a = RandomBuffer<float>(size_t(n) * n, 11);
    const std::vector<float> b = RandomBuffer<float>(size_t(n) * n, 12);
    std::vector<float> c(size_t(n) * n);
    for (auto _ : state) {
        if constexpr (F == Front::RowMajor) {
            if constexpr (Engine) {
                tarvo::details::DenseMatMulRowMajor({c.data(), n}, {a.data(), n}, {b.data(), n}, n, n, n);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                            c.data(), n);
            }
        } else if constexpr (F == Front::TransposedOperands) {
            if constexpr (Engine) {
                tarvo::details::DenseMatMulTransposedOperands({c.data(), n}, {a.data(), n}, {b.data(), n}, n, n, n);
            } else {
                cblas_sgemm(CblasColMajor, CblasTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                            c.data(), n);
            }
        } else {
            if constexpr (Engine) {
                tarvo::details::DenseMatMulRowMajorColMajor({c.data(), n}, {a.data(), n}, {b.data(), n}, n, n, n);
            } else {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                            c.data(), n);
            }
        }
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate,
                                                   benchmark::Counter::kIs1000);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {6, 12, 24, 48, 96}) {
        b->Arg(n);
    }
}

BENCHMARK(ContactProduct<Front::RowMajor, true>)->Name("ContactProduct/rowmajor/engine")->Apply(Sizes);
BENCHMARK(ContactProduct<Front::RowMajor, false>)->Name("ContactProduct/rowmajor/openblas")->Apply(Sizes);
BENCHMARK(ContactProduct<Front::TransposedOperands, true>)->Name("ContactProduct/transposed/engine")->Apply(Sizes);
BENCHMARK(ContactProduct<Front::TransposedOperands, false>)->Name("ContactProduct/transposed/openblas")->Apply(Sizes);
BENCHMARK(ContactProduct<Front::RowMajorColMajor, true>)->Name("ContactProduct/rowxcol/engine")->Apply(Sizes);
BENCHMARK(ContactProduct<Front::RowMajorColMajor, false>)->Name("ContactProduct/rowxcol/openblas")->Apply(Sizes);

} // namespace
