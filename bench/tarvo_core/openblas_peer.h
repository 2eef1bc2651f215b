#pragma once

// Shared by the dense benchmarks that run beside OpenBLAS: OpenBLAS held to one thread, as the engine
// calls it (it parallelises around the products), and random operand buffers.

#include <cblas.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tarvo::bench {

struct OpenBlasOneThread {
    OpenBlasOneThread() { openblas_set_num_threads(1); }
};
inline const OpenBlasOneThread g_openBlasOneThread;

// n values uniform in [-1, 1] (at least one element, so that empty operands still have an address).
template <typename T> std::vector<T> RandomBuffer(size_t n, uint32_t seed) {
    std::vector<T> v(n > 0 ? n : 1);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (T& x : v) {
        x = T(dist(rng));
    }
    return v;
}

} // namespace tarvo::bench
