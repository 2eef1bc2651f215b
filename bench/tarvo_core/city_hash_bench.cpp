// CityHash64 throughput: our implementation (type ids, content hashes, the protocol version)
// against Abseil's internal copy of the same algorithm. Run:
//   build/release/bin/tarvo_core_bench --benchmark_filter=CityHash64
#include <benchmark/benchmark.h>

#include <absl/hash/internal/city.h>

#include <random>
#include <vector>

#include "tarvo_core/reflection/type_id.h"

namespace {

std::vector<char> RandomBytes(size_t size) {
    std::mt19937_64 random(7);
    std::vector<char> bytes(size);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

void BM_CityHash64_Ours(benchmark::State& state) {
    const std::vector<char> bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(RIdidive::detail::CityHash64(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CityHash64_Abseil(benchmark::State& state) {
    const std::vector<char> bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(absl::hash_internal::CityHash64(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Type-name lengths (4 to 96 bytes) and content hashes (4 KiB, 1 MiB).
BENCHMARK(BM_CityHash64_Ours)->Arg(4)->Arg(12)->Arg(24)->Arg(48)->Arg(96)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CityHash64_Abseil)->Arg(4)->Arg(12)->Arg(24)->Arg(48)->Arg(96)->Arg(4096)->Arg(1 << 20);

} // namespace
