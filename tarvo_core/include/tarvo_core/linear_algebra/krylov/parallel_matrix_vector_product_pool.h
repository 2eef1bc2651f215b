#pragma once

// y = A x for one fixed operator, many times in a row, on worker tasks that stay resident for the
// pool's lifetime. The workers busy-wait on a shared command counter and compute one fixed row
// share of every product; the calling thread (the master) busy-waits until all are done. Besides
// the blocking product, AsyncApply lets the master run its own work while the workers compute.
//
// The first product sets the pool up: one participant per 25,000 floating-point operations of a
// product (100,000 for dense operators), capped by the rows and the scheduler's other threads. When
// fewer than half the wanted workers can be placed on idle threads, or they do not all start
// within the start timeout on distinct threads other than the master's, every product of the pool
// runs serially; the pool never tries again. Placed workers come from idle threads, which may be
// asleep: the timeout is long enough for them to wake on a loaded machine and is reached only when
// one of them took other work first. Whatever happens, the pool posts the shutdown command
// and waits for every placed worker before it drops the state they share, so no task is left
// spinning or reading freed memory.
//
// The workers and, during a parallel product, the master run in local single-threaded mode, so the
// operator's own parallel helpers run serially inside a product. The pool must not move while
// workers exist (they read the operator and vectors through it); the operator must outlive it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/parallel_operator.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"

// How long the first product waits for the placed workers to start, in nanoseconds.
#ifndef TARVO_PRODUCT_POOL_START_TIMEOUT_NS
#define TARVO_PRODUCT_POOL_START_TIMEOUT_NS 50000000
#endif

namespace tarvo::krylov {

inline constexpr int32_t kShutdownCommand = -1;

template <typename Op> class ParallelMatrixVectorProductPool {
public:
    struct PoolData {
        explicit PoolData(int32_t workers) : masterThreadId(std::this_thread::get_id()), numWorkers(workers) {
            TARVO_ASSERT_MSG(numWorkers >= 0, "Invalid number of workers.");
            workerThreadIds.resize(size_t(std::max(numWorkers, 0)));
        }

        std::thread::id masterThreadId;
        int32_t numWorkers = 0;
        std::vector<std::thread::id> workerThreadIds;
        std::atomic<int32_t> command{0};
        std::atomic<int32_t> numPendingWorkers{0};
        std::atomic<int32_t> numStartedWorkers{0};
        TaskSemaphore workersFinished{0};
    };

    // startTimeoutNs bounds the wait of the first product for the placed workers to start.
    ParallelMatrixVectorProductPool(const Op& op, bool masterPerformsProduct,
                                    int64_t startTimeoutNs = TARVO_PRODUCT_POOL_START_TIMEOUT_NS)
        : _masterPerformsProduct(masterPerformsProduct), _startTimeoutNs(startTimeoutNs), _op(&op) {}

    ~ParallelMatrixVectorProductPool() { ReleaseWorkers(); }

    ParallelMatrixVectorProductPool(const ParallelMatrixVectorProductPool&) = delete;
    ParallelMatrixVectorProductPool& operator=(const ParallelMatrixVectorProductPool&) = delete;

    // y = A x, blocking. On the parallel path y must already hold A's rows; the serial path resizes it.
    template <typename X, typename Y> void operator()(const X& x, Y& y) const {
        if (_numProducts == 0) {
            InitializePool();
        }
        if (_isParallel) {
            TaskScheduler::PushLocalSingleThreadedMode();
            TARVO_ASSERT_MSG(std::this_thread::get_id() == _poolData->masterThreadId,
                             "operator() must be called from the master thread.");
            StartProduct(x, y);
            if (_masterPerformsProduct) {
                RangeProduct(*_op, x.Data(), y.Data(), _masterRowBegin, _masterRowEnd);
            }
            WaitForProduct();
            TaskScheduler::PopLocalSingleThreadedMode();
        } else {
            SerialProduct(x, y);
        }
        ++_numProducts;
    }

    // y = A x, with before() run ahead of the product, during() while it runs and after() once it
    // is done, all on the calling thread. Needs a pool whose master takes no share.
    template <typename X, typename Y>
    void AsyncApply(const X& x, Y& y, const std::function<void()>& before, const std::function<void()>& during,
                    const std::function<void()>& after) const {
        TARVO_ASSERT_MSG(!_masterPerformsProduct,
                         "AsyncApply requires the pool to be set up with the master thread not participating in "
                         "the product.");
        if (_numProducts == 0) {
            InitializePool();
        }
        const bool wasParallel = _isParallel;
        if (wasParallel) {
            TaskScheduler::PushLocalSingleThreadedMode();
        }
        before();
        if (_isParallel) {
            TARVO_ASSERT_MSG(std::this_thread::get_id() == _poolData->masterThreadId,
                             "AsyncApply must be called from the master thread.");
            StartProduct(x, y);
            during();
            WaitForProduct();
        } else {
            TaskSemaphore done(0);
            TaskScheduler* scheduler = TaskScheduler::TryGet();
            if (scheduler != nullptr && scheduler->GetNumOtherThreads() >= 1) {
                scheduler->AddTask(done, "MatrixVectorProduct", [this, &x, &y] { SerialProduct(x, y); });
            } else {
                SerialProduct(x, y);
            }
            during();
            done.Wait();
        }
        after();
        ++_numProducts;
        if (wasParallel) {
            TaskScheduler::PopLocalSingleThreadedMode();
        }
    }

    // Set-up, run by the first product: sizes the worker set, places it and checks that it started.
    void InitializePool() const {
        TARVO_ASSERT_MSG(!_poolData, "Pool must be shut down before it's initialized again.");
        if (_poolData) {
            return;
        }
        TaskScheduler* bound = TaskScheduler::TryGet();
        const int64_t others = bound != nullptr ? bound->GetNumOtherThreads() : 0;
        const int32_t rows = _op->Rows();
        const int64_t participants = std::min<int64_t>({ParallelWorkEstimate(*_op), int64_t(rows), others});
        _isParallel = participants > 1;
        if (!_isParallel) {
            return;
        }
        TaskScheduler* scheduler = TaskScheduler::TryGet();
        TARVO_ASSERT(scheduler);
        const int32_t P = int32_t(participants);
        const int32_t numWorkers = _masterPerformsProduct ? P - 1 : P;
        _poolData = std::make_shared<PoolData>(numWorkers);
        const int32_t minWorkers = (numWorkers + 1) / 2;
        const TaskSemaphore placedTasks(0);
        std::shared_ptr<PoolData> data = _poolData;
        const ParallelMatrixVectorProductPool* self = this;
        const bool masterShare = _masterPerformsProduct;
        const int32_t placed = scheduler->BatchEnqueueOnAvailableWorkers(
            placedTasks,
            [data, self, masterShare, placedTasks](int index, int count) {
                TaskScheduler::PushLocalSingleThreadedMode();
                RunWorker(*data, *self, index, count + (masterShare ? 1 : 0));
                TaskScheduler::PopLocalSingleThreadedMode();
                placedTasks.Done(1);
            },
            minWorkers, numWorkers, false);
        _poolData->numWorkers = placed;
        if (placed < minWorkers || placed == 0) {
            // Too few workers: the placed ones (if any) leave at the shutdown command.
            _poolData->workersFinished.Add(placed);
            _poolData->command.store(kShutdownCommand, std::memory_order_release);
            _poolData->workersFinished.Wait();
            _poolData.reset();
            ShutdownPool();
            return;
        }
        if (_masterPerformsProduct) {
            // The master takes the last part of the split the workers cut their rows from.
            const std::vector<int32_t> bounds = ParticipantRowBounds(*_op, placed + 1, 1);
            _masterRowBegin = bounds[size_t(placed)];
            _masterRowEnd = bounds[size_t(placed) + 1];
        }
        if (!WaitForWorkersToStart(_startTimeoutNs)) {
            ShutdownPool();
        }
    }

    // Busy-waits up to timeoutNs for every worker to start; true when they did, each on its own
    // thread and none on the master's.
    bool WaitForWorkersToStart(int64_t timeoutNs) const {
        PoolData& data = *_poolData;
        const auto start = std::chrono::steady_clock::now();
        while (data.numStartedWorkers.load(std::memory_order_acquire) < data.numWorkers) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                      start)
                                     .count();
            if (double(elapsed) * 0.001 > double(timeoutNs) * 0.001) {
                break;
            }
            // Past the usual wake-up, the processor goes to the workers still on their way.
            if (elapsed > 20000) {
                std::this_thread::yield();
            }
        }
        if (data.numStartedWorkers.load(std::memory_order_acquire) < data.numWorkers) {
            return false;
        }
        const std::unordered_set<std::thread::id> ids(data.workerThreadIds.begin(), data.workerThreadIds.end());
        return int32_t(ids.size()) >= data.numWorkers && ids.count(data.masterThreadId) == 0;
    }

    // Tells the workers to leave; products then run serially. Does not wait for them.
    void ShutdownPool() const {
        if (_poolData) {
            TARVO_ASSERT_MSG(std::this_thread::get_id() == _poolData->masterThreadId,
                             "Pool must be shut down from the master thread.");
            const bool live = _poolData->command.load() != kShutdownCommand;
            TARVO_ASSERT_MSG(live, "Pool has already been shut down.");
            if (live) {
                // Charged before the command is posted, so no worker's exit can come first.
                _poolData->workersFinished.Add(_poolData->numWorkers);
                _poolData->command.store(kShutdownCommand, std::memory_order_release);
            }
        }
        _isParallel = false;
    }

    bool IsParallel() const { return _isParallel; }
    // The master's own rows of every product when it takes part ([-1, -1) until the set-up placed
    // the workers).
    std::pair<int32_t, int32_t> MasterRows() const { return {_masterRowBegin, _masterRowEnd}; }
    int32_t NumProducts() const { return _numProducts; }
    // Workers placed (0 without pool data) and the thread each ran on; for checks of the set-up.
    int32_t NumWorkers() const { return _poolData ? _poolData->numWorkers : 0; }
    std::vector<std::thread::id> WorkerThreadIds() const {
        return _poolData ? _poolData->workerThreadIds : std::vector<std::thread::id>();
    }

private:
    template <typename X, typename Y> void SerialProduct(const X& x, Y& y) const {
        y.Resize(_op->Rows());
        WholeProduct(*_op, x.Data(), y.Data());
    }

    template <typename X, typename Y> void StartProduct(const X& x, Y& y) const {
        _inputSize = x.Rows();
        _input = x.Data();
        _outputSize = y.Rows();
        _output = y.Data();
        _poolData->numPendingWorkers.store(_poolData->numWorkers, std::memory_order_release);
        _poolData->command.fetch_add(1, std::memory_order_acq_rel);
    }

    void WaitForProduct() const {
        while (_poolData->numPendingWorkers.load(std::memory_order_acquire) > 0) {
        }
    }

    static void RunWorker(PoolData& data, const ParallelMatrixVectorProductPool& pool, int32_t index,
                          int32_t participants) {
        data.workerThreadIds[size_t(index)] = std::this_thread::get_id();
        data.numStartedWorkers.fetch_add(1);
        // The split is made once, when the worker starts: the operator must not change under a pool.
        const std::vector<int32_t> bounds = ParticipantRowBounds(*pool._op, participants, 1);
        const int32_t rowBegin = bounds[size_t(index)];
        const int32_t rowEnd = bounds[size_t(index) + 1];
        for (int32_t expected = 1;; ++expected) {
            int32_t command = 0;
            do {
                command = data.command.load(std::memory_order_acquire);
            } while (command != expected && command != kShutdownCommand);
            if (command != expected) {
                break;
            }
            RangeProduct(*pool._op, pool._input, pool._output, rowBegin, rowEnd);
            data.numPendingWorkers.fetch_sub(1, std::memory_order_acq_rel);
        }
        TARVO_ASSERT_MSG(data.command.load() == kShutdownCommand, "Unexpected command.");
        data.workersFinished.Done(1);
    }

    // Shuts a live pool down and waits for every worker to leave before the shared state goes.
    void ReleaseWorkers() const {
        if (!_poolData) {
            return;
        }
        TARVO_ASSERT_MSG(std::this_thread::get_id() == _poolData->masterThreadId,
                         "Workers must be released from the master thread.");
        if (_isParallel) {
            ShutdownPool();
        } else {
            TARVO_ASSERT(_poolData->command == kShutdownCommand);
        }
        _poolData->workersFinished.Wait();
        _poolData.reset();
    }

    bool _masterPerformsProduct = false;
    int64_t _startTimeoutNs = TARVO_PRODUCT_POOL_START_TIMEOUT_NS;
    mutable int32_t _masterRowBegin = -1;
    mutable int32_t _masterRowEnd = -1;
    mutable bool _isParallel = false;
    mutable int32_t _numProducts = 0;
    const Op* _op = nullptr;
    mutable int32_t _inputSize = 0;
    mutable const float* _input = nullptr;
    mutable int32_t _outputSize = 0;
    mutable float* _output = nullptr;
    mutable std::shared_ptr<PoolData> _poolData;
};

} // namespace tarvo::krylov
