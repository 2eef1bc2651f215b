#pragma once

// Operands of the parallel Krylov and multigrid tests: 3D Poisson matrices in compressed rows and
// in 3 x 3 blocks, a product pool that started its workers, and a helper that keeps a number of a
// scheduler's workers busy.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/parallel_matrix_vector_product_pool.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "utils/run_on_idle_workers.h"

namespace tarvo::testing {

// The 7-point Laplacian on g^3 interior points: diagonal `diagonal`, neighbours -1.
inline OwningSparseMatrix Poisson3D(int32_t g, float diagonal = 6.0f) {
    const int32_t n = g * g * g;
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    auto id = [g](int i, int j, int k) { return i + g * (j + g * k); };
    for (int k = 0; k < g; ++k) {
        for (int j = 0; j < g; ++j) {
            for (int i = 0; i < g; ++i) {
                auto add = [&](int c, float value) {
                    idx.push_back(c);
                    v.push_back(value);
                };
                if (k > 0) add(id(i, j, k - 1), -1.0f);
                if (j > 0) add(id(i, j - 1, k), -1.0f);
                if (i > 0) add(id(i - 1, j, k), -1.0f);
                add(id(i, j, k), diagonal);
                if (i + 1 < g) add(id(i + 1, j, k), -1.0f);
                if (j + 1 < g) add(id(i, j + 1, k), -1.0f);
                if (k + 1 < g) add(id(i, j, k + 1), -1.0f);
                ptr.push_back(int(idx.size()));
            }
        }
    }
    return OwningSparseMatrix(n, std::move(ptr), std::move(idx), std::move(v));
}

// The same stencil over nodes of three unknowns: diagonal blocks 7 I + C with a symmetric coupling
// C (off-diagonal 0.5), neighbour blocks -I. Symmetric positive definite.
inline OwningBlockSparseMatrix<3> BlockPoisson3D(int32_t g) {
    const OwningSparseMatrix nodes = Poisson3D(g);
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> v;
    ptr.push_back(0);
    for (int32_t r = 0; r < nodes.Rows(); ++r) {
        const int32_t first = nodes._ptr[r];
        const int32_t count = nodes._ptr[r + 1] - first;
        for (int32_t e = first; e < first + count; ++e) {
            idx.push_back(nodes._idx[e]);
        }
        const size_t base = v.size();
        v.Resize(base + size_t(9 * count), 0.0f);
        for (int32_t k = 0; k < count; ++k) {
            const bool diagonal = nodes._idx[first + k] == r;
            for (int lr = 0; lr < 3; ++lr) {
                for (int lc = 0; lc < 3; ++lc) {
                    float value = 0.0f;
                    if (diagonal) {
                        value = lr == lc ? 7.0f : (std::abs(lr - lc) == 1 ? 0.5f : 0.0f);
                    } else if (lr == lc) {
                        value = -1.0f;
                    }
                    v[base + size_t(lr * 3 * count + 3 * k + lc)] = value;
                }
            }
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningBlockSparseMatrix<3>(nodes.Rows(), std::move(ptr), std::move(idx), std::move(v));
}

inline Matrix<float, -1, 1> Ramp(int32_t n) {
    Matrix<float, -1, 1> v(n);
    for (int32_t i = 0; i < n; ++i) {
        v[i] = 1.0f + float(i % 17) * 0.25f - float(i % 5) * 0.3f;
    }
    return v;
}

// A pool that set itself up in parallel with the given number of workers: with a start timeout of a
// second (the default is tuned for latency and fails more often on a loaded machine), retried. A
// pool may place fewer workers than it wants when some of the scheduler's threads are not idle yet
// (a worker that just left an earlier pool is still finishing its task), so an attempt that placed
// fewer is retried after a short pause; a pool that never places the count fails the caller.
template <typename Op>
std::unique_ptr<krylov::ParallelMatrixVectorProductPool<Op>> ParallelPool(const Op& a, bool masterTakesPart,
                                                                          const Matrix<float, -1, 1>& x,
                                                                          Matrix<float, -1, 1>& y, int32_t wantWorkers) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto pool = std::make_unique<krylov::ParallelMatrixVectorProductPool<Op>>(a, masterTakesPart, 1000000000);
        (*pool)(x, y);
        if (pool->IsParallel() && pool->NumWorkers() == wantWorkers) {
            return pool;
        }
        pool.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
}

// Keeps `count` workers of the scheduler spinning until destroyed, so that a batch finds only the
// remaining ones idle.
class BusyWorkers {
public:
    BusyWorkers(TaskScheduler& scheduler, int count) : _done(0) {
        for (int i = 0; i < count; ++i) {
            scheduler.AddTask(_done, "Busy", [this] {
                _started.fetch_add(1);
                while (!_release.load()) {
                }
            });
        }
        while (_started.load() < count) {
        }
    }
    ~BusyWorkers() {
        _release.store(true);
        _done.Wait();
    }

private:
    TaskSemaphore _done;
    std::atomic<int> _started{0};
    std::atomic<bool> _release{false};
};

} // namespace tarvo::testing
