/*
 * Times taking six scratch buffers, touching them and giving them back in reverse, with the memory
 * coming from an arena built per call, an arena kept across calls, malloc or operator new. Each of
 * these templates receives its size list as a template argument and passes its pointers through
 * one shared touching step before releasing them. A second pair times three presized arrays on an
 * arena and on the default allocator. The registrations at the end run the four memory sources on
 * both size lists.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"

// Scratch memory of a hot kernel: a few arrays taken, used and dropped in reverse order, as the
// articulated-body and dense kernels do. The arena against the heap it replaces.

namespace {

// Bytes of the scratch arrays of one kernel call.
constexpr size_t kSmallScratch[] = {48, 256, 96, 1024, 12, 384};         // fits a 2048-byte stack block
// The entries add up to 49584 bytes, against 1820 for the small list, and the first one alone is
// larger than the 2048 inline bytes.
constexpr size_t kLargeScratch[] = {4096, 12000, 640, 30000, 2048, 800}; // spills into heap blocks

// Writes both ends of each buffer, so the compiler has to keep the allocations and the memory is
// really used. Sizes must be at least 1, because the last byte is found at size - 1.
template <size_t N> void Touch(void* const (&pointers)[N], const size_t (&sizes)[N]) {
    for (size_t i = 0; i < N; ++i) {
        static_cast<char*>(pointers[i])[0] = 1;
        static_cast<char*>(pointers[i])[sizes[i] - 1] = 1;
        benchmark::DoNotOptimize(pointers[i]);
    }
    benchmark::ClobberMemory();
}

template <const auto& Sizes> void BM_FiloScopedArena(benchmark::State& state) {
    constexpr size_t n = std::size(Sizes);
    for (auto _ : state) {
        // One arena per call, on the stack, as kernels create theirs.
        tarvo::InlineFiloAllocator<2048> arena;
        void* pointers[n];
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = arena.Allocate(Sizes[i], 4);
        }
        Touch(pointers, Sizes);
        // Counts down so that the last buffer taken is the first returned. The decrement inside
        // the test ends the loop after index 0, where a test for i >= 0 would hold forever on an
        // unsigned index.
        for (size_t i = n; i-- > 0;) {
            arena.Deallocate(pointers[i], Sizes[i], 4);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <const auto& Sizes> void BM_FiloReusedArena(benchmark::State& state) {
    constexpr size_t n = std::size(Sizes);
    // Built outside the loop, so its construction and destruction stay out of the timing and its
    // state carries over between iterations.
    tarvo::InlineFiloAllocator<2048> arena;
    for (auto _ : state) {
        void* pointers[n];
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = arena.Allocate(Sizes[i], 4);
        }
        Touch(pointers, Sizes);
        for (size_t i = n; i-- > 0;) {
            arena.Deallocate(pointers[i], Sizes[i], 4);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <const auto& Sizes> void BM_Malloc(benchmark::State& state) {
    constexpr size_t n = std::size(Sizes);
    for (auto _ : state) {
        void* pointers[n];
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = std::malloc(Sizes[i]);
        }
        Touch(pointers, Sizes);
        for (size_t i = n; i-- > 0;) {
            std::free(pointers[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

template <const auto& Sizes> void BM_OperatorNew(benchmark::State& state) {
    constexpr size_t n = std::size(Sizes);
    for (auto _ : state) {
        void* pointers[n];
        for (size_t i = 0; i < n; ++i) {
            pointers[i] = ::operator new(Sizes[i]);
        }
        Touch(pointers, Sizes);
        for (size_t i = n; i-- > 0;) {
            ::operator delete(pointers[i], Sizes[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The same through the engine's arrays: presized scratch arrays on the arena or on the default
// allocator.
void BM_ScratchArraysOnArena(benchmark::State& state) {
    for (auto _ : state) {
        // Declared before the arrays, so it is destroyed after them: c, b and a go first, in that
        // order. Their elements take 256 + 384 + 384 = 1024 bytes, half of the inline block.
        tarvo::InlineFiloAllocator<2048> arena;
        tarvo::DynamicArray<float> a(&arena);
        a.Resize(64);
        tarvo::DynamicArray<int> b(&arena);
        b.Resize(96);
        tarvo::DynamicArray<double> c(&arena);
        c.Resize(48);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
}

void BM_ScratchArraysOnDefaultAllocator(benchmark::State& state) {
    for (auto _ : state) {
        tarvo::DynamicArray<float> a;
        a.Resize(64);
        tarvo::DynamicArray<int> b;
        b.Resize(96);
        tarvo::DynamicArray<double> c;
        c.Resize(48);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK_TEMPLATE(BM_FiloScopedArena, kSmallScratch);
BENCHMARK_TEMPLATE(BM_FiloReusedArena, kSmallScratch);
BENCHMARK_TEMPLATE(BM_Malloc, kSmallScratch);
BENCHMARK_TEMPLATE(BM_OperatorNew, kSmallScratch);
BENCHMARK_TEMPLATE(BM_FiloScopedArena, kLargeScratch);
BENCHMARK_TEMPLATE(BM_FiloReusedArena, kLargeScratch);
BENCHMARK_TEMPLATE(BM_Malloc, kLargeScratch);
BENCHMARK_TEMPLATE(BM_OperatorNew, kLargeScratch);
BENCHMARK(BM_ScratchArraysOnArena);
BENCHMARK(BM_ScratchArraysOnDefaultAllocator);
