// The coupled exact solve's dense LU (SolveSmallDense: rows and columns equilibrated, partial
// pivoting, double) beside the plain right-looking elimination it replaced, whose update walks
// each row across the column-major matrix (SolveSmallDenseColumnStride below, kept here only as
// the reference). Orders 64 .. 768 of a dense system like the elimination's (its rows and columns
// scaled over six orders, so that the pivots are exchanged), and the 300-dof block-diagonal system
// of 50 boxes' 6 x 6 blocks out of contact with the robot. A run copies the system in and solves
// it; both forms give the same answer to the bit (checked once, a mismatch skips the run).
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=SmallDense
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "solvers/small_dense_reference.h"
#include "tarvo_core/src/solvers/small_dense_solve.h"

namespace {

using tarvo::testing::SolveSmallDenseColumnStride;

struct System {
    std::vector<double> a;
    std::vector<double> b;
};

// Uniform entries in [-1, 1] (kept only inside the 6 x 6 diagonal blocks when `blocks`), a dominant
// diagonal for the blocks, each row and column then scaled by 10^u for u uniform in [-3, 3].
System MakeSystem(int32_t n, bool blocks) {
    std::mt19937 rng(uint32_t(n) * 2u + (blocks ? 1u : 0u));
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> decades(-3.0, 3.0);
    std::vector<double> rowScale(static_cast<size_t>(n));
    std::vector<double> colScale(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        rowScale[size_t(i)] = std::pow(10.0, decades(rng));
        colScale[size_t(i)] = std::pow(10.0, decades(rng));
    }
    System s;
    s.a.assign(size_t(n) * size_t(n), 0.0);
    s.b.resize(size_t(n));
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t r = 0; r < n; ++r) {
            const bool kept = !blocks || r / 6 == c / 6;
            const double v = kept ? unit(rng) + (blocks && r == c ? 6.0 : 0.0) : 0.0;
            s.a[size_t(r) + size_t(n) * size_t(c)] = v * rowScale[size_t(r)] * colScale[size_t(c)];
        }
    }
    for (int32_t r = 0; r < n; ++r) {
        s.b[size_t(r)] = unit(rng) * rowScale[size_t(r)];
    }
    return s;
}

using Solver = bool (*)(std::vector<double>&, std::vector<double>&, int32_t, std::vector<double>&);

bool SameAnswers(const System& system, int32_t n) {
    std::vector<double> scale;
    System one = system;
    System other = system;
    const bool solvedOne = tarvo::details::SolveSmallDense(one.a, one.b, n, scale);
    const bool solvedOther = SolveSmallDenseColumnStride(other.a, other.b, n, scale);
    return solvedOne && solvedOther && std::memcmp(one.b.data(), other.b.data(), sizeof(double) * size_t(n)) == 0;
}

void RunSolve(benchmark::State& state, Solver solve, bool blocks) {
    const int32_t n = int32_t(state.range(0));
    const System system = MakeSystem(n, blocks);
    if (!SameAnswers(system, n)) {
        state.SkipWithError("the two forms differ");
        return;
    }
    std::vector<double> a(system.a.size());
    std::vector<double> b(system.b.size());
    std::vector<double> scale;
    for (auto _ : state) {
        std::copy(system.a.begin(), system.a.end(), a.begin());
        std::copy(system.b.begin(), system.b.end(), b.begin());
        benchmark::DoNotOptimize(solve(a, b, n, scale));
        benchmark::ClobberMemory();
    }
}

void BM_SmallDense_Blocked(benchmark::State& state) {
    RunSolve(state, &tarvo::details::SolveSmallDense, false);
}
void BM_SmallDense_ColumnStride(benchmark::State& state) {
    RunSolve(state, &SolveSmallDenseColumnStride, false);
}
void BM_SmallDenseBlocks_Blocked(benchmark::State& state) {
    RunSolve(state, &tarvo::details::SolveSmallDense, true);
}
void BM_SmallDenseBlocks_ColumnStride(benchmark::State& state) {
    RunSolve(state, &SolveSmallDenseColumnStride, true);
}

BENCHMARK(BM_SmallDense_Blocked)->Arg(64)->Arg(192)->Arg(384)->Arg(768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallDense_ColumnStride)->Arg(64)->Arg(192)->Arg(384)->Arg(768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallDenseBlocks_Blocked)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallDenseBlocks_ColumnStride)->Arg(300)->Unit(benchmark::kMicrosecond);

} // namespace
