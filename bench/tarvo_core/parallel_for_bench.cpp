#include <benchmark/benchmark.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <climits>
#include <cmath>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"

// The engine's parallel loops side by side with a plain oneTBB parallel_for over the same number
// of threads (the workers plus the calling thread), in the same run: the machine is shared, so
// only the ratios between the two mean anything.
//   build/release/bin/tarvo_core_bench --benchmark_filter=ParallelFor

namespace {

constexpr int kEmptyLoopSize = 1000;
constexpr int kComputeLoopSize = 1 << 14;

// Roughly a microsecond of arithmetic per index, nothing shared.
inline float ComputeOne(int i) {
    float x = static_cast<float>(i) * 1e-4f;
    for (int k = 0; k < 200; ++k) {
        x = std::sin(x) * 0.5f + std::cos(x * 1.5f) * 0.25f + 0.001f * static_cast<float>(k);
    }
    return x;
}

void BM_ParallelForN_Empty(benchmark::State& state) {
    tarvo::TaskScheduler scheduler(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tarvo::ParallelForN("Empty", kEmptyLoopSize, 1, [](int i) { benchmark::DoNotOptimize(i); });
    }
}

void BM_TbbParallelFor_Empty(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    // oneTBB's default limit is one worker less than the hardware threads.
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, workers + 1);
    oneapi::tbb::task_arena arena(workers + 1, 1);
    for (auto _ : state) {
        arena.execute([] { oneapi::tbb::parallel_for(0, kEmptyLoopSize, [](int i) { benchmark::DoNotOptimize(i); }); });
    }
}

void BM_Serial_Compute(benchmark::State& state) {
    std::vector<float> out(kComputeLoopSize);
    for (auto _ : state) {
        for (int i = 0; i < kComputeLoopSize; ++i) {
            out[i] = ComputeOne(i);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kComputeLoopSize);
}

void BM_ParallelForN_Compute(benchmark::State& state) {
    tarvo::TaskScheduler scheduler(static_cast<int>(state.range(0)));
    std::vector<float> out(kComputeLoopSize);
    for (auto _ : state) {
        tarvo::ParallelForN("Compute", kComputeLoopSize, 1, [&out](int i) { out[i] = ComputeOne(i); });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kComputeLoopSize);
}

void BM_TbbParallelFor_Compute(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    // oneTBB's default limit is one worker less than the hardware threads.
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, workers + 1);
    oneapi::tbb::task_arena arena(workers + 1, 1);
    std::vector<float> out(kComputeLoopSize);
    for (auto _ : state) {
        arena.execute(
            [&out] { oneapi::tbb::parallel_for(0, kComputeLoopSize, [&out](int i) { out[i] = ComputeOne(i); }); });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kComputeLoopSize);
}

// oneTBB running exactly the engine's chunks (the same chunk bounds, one task each): separates the
// cost of the layer from the load balance that the chunking rule allows.
void BM_TbbSameChunks_Compute(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, workers + 1);
    oneapi::tbb::task_arena arena(workers + 1, 1);
    const tarvo::ParallelForPlan plan = tarvo::PlanParallelFor(kComputeLoopSize, workers, 1, INT_MAX);
    std::vector<float> out(kComputeLoopSize);
    for (auto _ : state) {
        arena.execute([&out, plan] {
            oneapi::tbb::parallel_for(
                0, plan.numTasks + 1,
                [&out, plan](int chunk) {
                    const int end = chunk == plan.numTasks ? kComputeLoopSize : (chunk + 1) * plan.chunkSize;
                    for (int i = chunk * plan.chunkSize; i < end; ++i) {
                        out[i] = ComputeOne(i);
                    }
                },
                oneapi::tbb::simple_partitioner());
        });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kComputeLoopSize);
}

void WorkerCounts(benchmark::internal::Benchmark* benchmark) {
    for (int workers : {1, 2, 4, 8, 15, 16}) {
        benchmark->Arg(workers);
    }
    benchmark->UseRealTime();
}

} // namespace

BENCHMARK(BM_ParallelForN_Empty)->Apply(WorkerCounts);
BENCHMARK(BM_TbbParallelFor_Empty)->Apply(WorkerCounts);
BENCHMARK(BM_Serial_Compute)->UseRealTime();
BENCHMARK(BM_ParallelForN_Compute)->Apply(WorkerCounts);
BENCHMARK(BM_TbbParallelFor_Compute)->Apply(WorkerCounts);
BENCHMARK(BM_TbbSameChunks_Compute)->Apply(WorkerCounts);
