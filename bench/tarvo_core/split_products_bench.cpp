// The products behind the skinning Jacobians: the split-K product C = A B of a tall inner
// dimension (M x N <= 64 x 64, K = 10^4 and 10^5) against one OpenBLAS cblas_sgemm on as many
// threads (and on one), and the block-sparse times dense product of 10^5 rows of 3 x 3 blocks with 6 to 32
// columns against Eigen's sparse times dense product. Ours run on a 16-worker scheduler.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter='SplitK|BlockRowsDense'
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <Eigen/SparseCore>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "block_pattern.h"
#include "openblas_peer.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

using tarvo::krylov::Direction;
using tarvo::krylov::Ownership;

constexpr int kWorkers = 16;

void SplitKArgs(benchmark::internal::Benchmark* b) {
    for (const int k : {10000, 100000}) {
        for (const auto& [m, n] : {std::pair{16, 16}, std::pair{32, 12}, std::pair{64, 64}}) {
            b->Args({m, n, k});
        }
    }
    b->UseRealTime();
}

void BM_SplitK_Ours(benchmark::State& state) {
    const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
    const std::vector<float> a = tarvo::bench::RandomBuffer<float>(size_t(m) * k, 1);
    const std::vector<float> b = tarvo::bench::RandomBuffer<float>(size_t(k) * n, 2);
    std::vector<float> c(size_t(m) * n);
    tarvo::TaskScheduler scheduler(kWorkers);
    const tarvo::Matrix<const float, -1, -1, Direction::ColMajor, Ownership::View> av(a.data(), m, k);
    const tarvo::Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View> bv(b.data(), k, n);
    for (auto _ : state) {
        tarvo::ParallelMatMatAlongK<false>(av, bv, tarvo::Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>(
                                                       c.data(), m, n));
        benchmark::DoNotOptimize(c.data());
    }
}

// The fourth argument is OpenBLAS's thread count: 16 as the workers, or 1.
void BM_SplitK_OpenBlas(benchmark::State& state) {
    const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
    const int threads = int(state.range(3));
    const std::vector<float> a = tarvo::bench::RandomBuffer<float>(size_t(m) * k, 1);
    const std::vector<float> b = tarvo::bench::RandomBuffer<float>(size_t(k) * n, 2);
    std::vector<float> c(size_t(m) * n);
    openblas_set_num_threads(threads);
    for (auto _ : state) {
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), m, b.data(), n, 0.0f, c.data(),
                    m);
        benchmark::DoNotOptimize(c.data());
    }
    // The engine's own calls run OpenBLAS on one thread.
    openblas_set_num_threads(1);
}

// 33334 block rows (10^5 scalar rows), 14 blocks a row near the diagonal.
constexpr int kBlockRows = 33334;

const tarvo::bench::BlockPattern& ThePattern() {
    static const tarvo::bench::BlockPattern pattern(kBlockRows, 14, 3);
    return pattern;
}

using RowMajorDense = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void ColumnArgs(benchmark::internal::Benchmark* b) {
    for (const int n : {6, 9, 13, 16, 32}) {
        b->Arg(n);
    }
    b->UseRealTime();
}

void BM_BlockRowsDense_Ours(benchmark::State& state) {
    const int n = int(state.range(0));
    const tarvo::bench::BlockPattern& p = ThePattern();
    const tarvo::BlockSparseMatrixView<const float, 3> a(kBlockRows, tarvo::Span<const int>(p.offsets),
                                                         tarvo::Span<const int>(p.cols),
                                                         tarvo::Span<const float>(p.values.data(), p.values.size()));
    const std::vector<float> x = tarvo::bench::RandomBuffer<float>(size_t(3) * kBlockRows * n, 3);
    std::vector<float> y(x.size());
    tarvo::TaskScheduler scheduler(kWorkers);
    const tarvo::details::RowMajorAccessor<const float> src{x.data(), n};
    const tarvo::details::DestinationAccessor<tarvo::details::DestOp::Assign, tarvo::details::RowMajorAccessor<float>>
        dst{{y.data(), n}};
    for (auto _ : state) {
        a.AccessorApplyToRange(src, dst, 0, 3 * kBlockRows, n);
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_BlockRowsDense_Eigen(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto a = ThePattern().ToEigen();
    const std::vector<float> x = tarvo::bench::RandomBuffer<float>(size_t(3) * kBlockRows * n, 3);
    const Eigen::Map<const RowMajorDense> xv(x.data(), 3 * kBlockRows, n);
    RowMajorDense y(a.rows(), n);
    for (auto _ : state) {
        y.noalias() = a * xv;
        benchmark::DoNotOptimize(y.data());
    }
}

BENCHMARK(BM_SplitK_Ours)->Apply(SplitKArgs);
BENCHMARK(BM_SplitK_OpenBlas)->Apply([](benchmark::internal::Benchmark* b) {
    for (const int threads : {1, kWorkers}) {
        for (const int k : {10000, 100000}) {
            for (const auto& [m, n] : {std::pair{16, 16}, std::pair{32, 12}, std::pair{64, 64}}) {
                b->Args({m, n, k, threads});
            }
        }
    }
    b->UseRealTime();
});
BENCHMARK(BM_BlockRowsDense_Ours)->Apply(ColumnArgs);
BENCHMARK(BM_BlockRowsDense_Eigen)->Apply(ColumnArgs);

} // namespace
