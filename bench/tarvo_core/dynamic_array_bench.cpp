/*
 * Times appending to a container in two ways, with growth along the way and with the capacity
 * reserved up front. Each benchmark is a template over the container, so both array types run the
 * same loop on the same values. Every iteration builds a new container, fills it and destroys it,
 * so allocation and destruction are part of the measured time.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"

// Appends to an engine array against the standard vector, growing from empty each time: the
// growth rule (x1.5 from 8) and the allocator indirection are what differ.

namespace {

// Chosen with if constexpr, so the final cast is never instantiated for strings, where it would
// not compile.
template <typename T> T MakeValue(int64_t i) {
    if constexpr (std::is_same_v<T, std::string>) {
        return std::string(24, static_cast<char>('a' + i % 26)); // beyond the small-string buffer
    } else if constexpr (std::is_same_v<T, tarvo::NdArray<float, 3>>) {
        const float f = static_cast<float>(i);
        return {f, f + 1.0f, f + 2.0f};
    } else {
        return static_cast<T>(i);
    }
}

template <typename Container> void BM_Append(benchmark::State& state) {
    using T = typename Container::value_type;
    const int64_t count = state.range(0);
    // The values are made before timing starts, so the loop measures copying them in, not creating
    // them.
    std::vector<T> values;
    for (int64_t i = 0; i < count; ++i) {
        values.push_back(MakeValue<T>(i));
    }
    for (auto _ : state) {
        Container container;
        for (const T& value : values) {
            container.push_back(value);
        }
        benchmark::DoNotOptimize(container.data());
        // Forces the pending writes to memory, so the appends can't be dropped as unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

template <typename Container> void BM_AppendReserved(benchmark::State& state) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        Container container;
        // The one allocation stays inside the timed loop; only regrowth is taken out.
        container.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            container.push_back(static_cast<int>(i));
        }
        benchmark::DoNotOptimize(container.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

// The multiplier must be set before the range that uses it; this gives 16, 256, 4096, 65536 and
// 1048576 elements.
BENCHMARK_TEMPLATE(BM_Append, tarvo::DynamicArray<int>)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_Append, std::vector<int>)->RangeMultiplier(16)->Range(16, 1 << 20);
BENCHMARK_TEMPLATE(BM_Append, tarvo::DynamicArray<tarvo::NdArray<float, 3>>)->RangeMultiplier(16)->Range(16, 1 << 16);
BENCHMARK_TEMPLATE(BM_Append, std::vector<tarvo::NdArray<float, 3>>)->RangeMultiplier(16)->Range(16, 1 << 16);
BENCHMARK_TEMPLATE(BM_Append, tarvo::DynamicArray<std::string>)->RangeMultiplier(16)->Range(16, 1 << 16);
BENCHMARK_TEMPLATE(BM_Append, std::vector<std::string>)->RangeMultiplier(16)->Range(16, 1 << 16);
// 4096 is also a size of the growing runs, so the two can be compared directly.
BENCHMARK_TEMPLATE(BM_AppendReserved, tarvo::DynamicArray<int>)->Arg(4096);
BENCHMARK_TEMPLATE(BM_AppendReserved, std::vector<int>)->Arg(4096);
