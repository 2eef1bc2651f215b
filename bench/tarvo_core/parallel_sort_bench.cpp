#include <benchmark/benchmark.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "tarvo_core/tasks/parallel_sort.h"

// The engine's ParallelSort beside oneTBB's parallel_sort on the same ints (uniform over a range
// an eighth of the count, so with repeats), the same number of threads (the workers plus the
// calling thread) and the same comparison, and std::sort alone. Each iteration sorts a fresh copy
// of the input; the copy is not timed.
//   build/release/bin/tarvo_core_bench --benchmark_filter=Sort/ --benchmark_enable_random_interleaving=true
//   --benchmark_repetitions=5

namespace {

const std::vector<int>& Input(int count) {
    static std::vector<int> values;
    if (static_cast<int>(values.size()) != count) {
        std::mt19937 random(1234);
        std::uniform_int_distribution<int> value(0, count / 8);
        values.resize(static_cast<size_t>(count));
        for (int& v : values) {
            v = value(random);
        }
    }
    return values;
}

template <typename SortFn> void RunSorts(benchmark::State& state, int count, SortFn&& sort) {
    const std::vector<int>& input = Input(count);
    std::vector<int> values(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(input.begin(), input.end(), values.begin());
        state.ResumeTiming();
        sort(values.data(), values.data() + values.size());
        benchmark::DoNotOptimize(values.data());
    }
    if (!std::is_sorted(values.begin(), values.end())) {
        state.SkipWithError("not sorted");
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Args: element count, worker threads. At the depth the boundary-condition bookkeeping passes,
// floor(log2(workers)), which leaves up to half of the threads without a part to sort.
void BM_Tarvo_ParallelSort(benchmark::State& state) {
    tarvo::TaskScheduler scheduler(static_cast<int>(state.range(1)));
    const int depth = tarvo::ParallelSortDepthForThisThread();
    RunSorts(state, static_cast<int>(state.range(0)),
             [depth](int* first, int* last) { tarvo::ParallelSort(first, last, std::less<int>(), depth); });
}

// One level deeper: as many parts as threads (workers and caller) or more, ceil(log2(workers + 1)).
void BM_Tarvo_ParallelSortAllThreads(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(1));
    tarvo::TaskScheduler scheduler(workers);
    int depth = 0;
    while ((1 << depth) < workers + 1) {
        ++depth;
    }
    RunSorts(state, static_cast<int>(state.range(0)),
             [depth](int* first, int* last) { tarvo::ParallelSort(first, last, std::less<int>(), depth); });
}

void BM_Tbb_ParallelSort(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(1));
    // oneTBB's default limit is one worker less than the hardware threads.
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, workers + 1);
    oneapi::tbb::task_arena arena(workers + 1, 1);
    RunSorts(state, static_cast<int>(state.range(0)), [&arena](int* first, int* last) {
        arena.execute([first, last] { oneapi::tbb::parallel_sort(first, last, std::less<int>()); });
    });
}

void BM_Std_Sort(benchmark::State& state) {
    RunSorts(state, static_cast<int>(state.range(0)),
             [](int* first, int* last) { std::sort(first, last, std::less<int>()); });
}

void SortArgs(benchmark::internal::Benchmark* b) {
    for (int count : {1000000, 10000000}) {
        for (int workers : {4, 14}) {
            b->Args({count, workers});
        }
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_Tarvo_ParallelSort)->Name("Sort/Tarvo_ParallelSort")->Apply(SortArgs);
BENCHMARK(BM_Tarvo_ParallelSortAllThreads)->Name("Sort/Tarvo_ParallelSortAllThreads")->Apply(SortArgs);
BENCHMARK(BM_Tbb_ParallelSort)->Name("Sort/Tbb_ParallelSort")->Apply(SortArgs);
BENCHMARK(BM_Std_Sort)->Name("Sort/Std_Sort")->Args({1000000, 0})->Args({10000000, 0})->Unit(benchmark::kMillisecond);
