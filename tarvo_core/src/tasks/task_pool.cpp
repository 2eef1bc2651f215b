#include "task_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "thread_state.h"
#include "tsan_annotations.h"

namespace tarvo::tasks_impl {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// A waiter whose work runs on other threads spins this many pauses (a few microseconds) before it
// sleeps: most chunks of a parallel loop end within that time.
constexpr int kSpinBeforeSleep = 2000;
constexpr std::chrono::microseconds kYieldBeforeSleep(1000);

template <typename Condition> void WaitUntil(const Condition& condition) {
    for (int i = 0; !condition(); ++i) {
        if (i < 1000) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

} // namespace

// One parallel loop. The caller and the loop's tokens take chunk numbers from `next` until all
// are taken, so chunks that no worker has reached yet run on the caller instead of waiting for a
// busy pool. Reference-counted: a token can reach a loop that has already returned.
struct TaskPool::Loop {
    std::atomic<int32_t> refs;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> remaining;
    int begin = 0;
    int chunkSize = 0;
    int numTasks = 0;
    ChunkInvoker invoke = nullptr;
    const void* fn = nullptr;

    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    void FinishChunk() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            remaining.notify_all();
        }
    }

    // On a worker: an exception leaving a chunk ends the process (the token is noexcept), as a
    // task's exception would.
    void RunChunks() {
        for (;;) {
            const int i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= numTasks) {
                return;
            }
            const int chunkBegin = begin + i * chunkSize;
            invoke(fn, chunkBegin, chunkBegin + chunkSize);
            FinishChunk();
        }
    }

    // On the caller: the first exception is kept and rethrown once no chunk can touch fn any more.
    void RunChunksCatching(std::exception_ptr& error) {
        for (;;) {
            const int i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= numTasks) {
                return;
            }
            const int chunkBegin = begin + i * chunkSize;
            try {
                invoke(fn, chunkBegin, chunkBegin + chunkSize);
            } catch (...) {
                if (!error) {
                    error = std::current_exception();
                }
            }
            FinishChunk();
        }
    }

    // The chunks left run on other threads and usually end soon. Sleeping at once would add a
    // wake-up on a busy machine to every loop, so the caller first spins briefly, then yields
    // (staying runnable) for up to a chunk's typical length, and only then sleeps.
    void WaitForChunks() {
        int32_t left = remaining.load(std::memory_order_acquire);
        for (int i = 0; left != 0 && i < kSpinBeforeSleep; ++i) {
            CpuRelax();
            left = remaining.load(std::memory_order_acquire);
        }
        if (left != 0) {
            const auto yieldUntil = std::chrono::steady_clock::now() + kYieldBeforeSleep;
            for (int i = 0; left != 0; ++i) {
                if ((i & 15) == 15 && std::chrono::steady_clock::now() > yieldUntil) {
                    break;
                }
                std::this_thread::yield();
                left = remaining.load(std::memory_order_acquire);
            }
        }
        while (left != 0) {
            remaining.wait(left, std::memory_order_acquire);
            left = remaining.load(std::memory_order_acquire);
        }
    }
};

// Counts a worker as busy while it runs a token, for the batch hand-out's idle accounting.
class TaskPool::BusyScope {
public:
    explicit BusyScope(TaskPool& pool) : _pool(pool) { _pool._numBusy.fetch_add(1); }
    ~BusyScope() { _pool._numBusy.fetch_sub(1); }

private:
    TaskPool& _pool;
};

TaskPool::TaskPool(TaskScheduler* owner, int numWorkers, size_t minStackSize) : _owner(owner), _numWorkers(numWorkers) {
    _arena = CreateTbbArena(numWorkers, minStackSize, this);
    // Workers first touch the pool through oneTBB; they acquire this.
    TARVO_TSAN_RELEASE(this);
}

void TaskPool::Drain() {
    // Stand-ins may take queued tasks too (the task's token then finds nothing to do).
    WaitUntil([this] {
        if (_numPendingTokens.load(std::memory_order_acquire) != 0) {
            return false;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        return _numStandInsRunning == 0 && _queue.empty() && _numPendingTokens.load() == 0;
    });
}

TaskPool::~TaskPool() {
    Drain();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopStandIns = true;
        _standInCondition.notify_all();
    }
    for (std::thread& standIn : _standIns) {
        standIn.join();
    }
    _closing.store(true);
    WaitUntil([this] { return _numWorkersInside.load(std::memory_order_acquire) == 0; });
    DestroyTbbArena(_arena);
    TARVO_TSAN_ACQUIRE(&_numWorkersInside);
}

void TaskPool::OnWorkerEnter(int workerIndex) {
    TARVO_TSAN_ACQUIRE(this);
    _numWorkersInside.fetch_add(1);
    // A worker passing through while the pool closes must not keep a pointer to it: its leave
    // call may never come once observation has stopped.
    if (!_closing.load()) {
        EnterWorkerThread(_owner, this, workerIndex);
    }
    // Stopping the observation waits for callbacks in flight (inside oneTBB, unseen by the
    // sanitizer); the destructor acquires this.
    TARVO_TSAN_RELEASE(&_numWorkersInside);
}

void TaskPool::OnWorkerLeave() {
    LeaveWorkerThread(_owner);
    _numWorkersInside.fetch_sub(1, std::memory_order_release);
    TARVO_TSAN_RELEASE(&_numWorkersInside);
}

void TaskPool::EnqueueToken(TokenFn fn, void* item) {
    _numPendingTokens.fetch_add(1, std::memory_order_relaxed);
    // Queued tasks and batch items pass through _mutex, which the sanitizer sees; a loop is handed
    // over through oneTBB alone.
    if (item != nullptr) {
        TARVO_TSAN_RELEASE(item);
    }
    tasks_impl::EnqueueToken(_arena, fn, this, item);
}

void TaskPool::FinishToken() {
    _numPendingTokens.fetch_sub(1, std::memory_order_release);
}

void TaskPool::Enqueue(QueuedTaskPtr task) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(std::move(task));
        WakeStandInLocked();
    }
    EnqueueToken(&TaskPool::RunQueueToken, nullptr);
}

int TaskPool::PlaceBatch(const std::shared_ptr<std::function<void(int, int)>>& fn, int minCount, int maxCount,
                         bool callerCounts, int* onWorkers) {
    int workers = 0;
    int total = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Read under the lock that tokens take before they look for batch items: a worker that
        // starts a token after this reads the batch first, and one that started before is busy.
        const int idle = std::max(0, _numWorkers - _numBusy.load() - _numReserved);
        workers = std::max(0, std::min(maxCount, idle));
        total = workers + (callerCounts && workers < maxCount ? 1 : 0);
        if (total < std::max(minCount, 1)) {
            *onWorkers = 0;
            return 0;
        }
        for (int i = 0; i < workers; ++i) {
            _batch.push_back({fn, i, total});
        }
        _numReserved += workers;
        _numBatchPending.fetch_add(workers);
    }
    for (int i = 0; i < workers; ++i) {
        EnqueueToken(&TaskPool::RunQueueToken, nullptr);
    }
    *onWorkers = workers;
    return total;
}

void TaskPool::BeginBlockingWait() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_numBlocked;
    WakeStandInLocked();
}

void TaskPool::EndBlockingWait() {
    std::lock_guard<std::mutex> lock(_mutex);
    --_numBlocked;
}

void TaskPool::WakeStandInLocked() {
    if (_numBlocked <= _numStandInsRunning || _queue.empty() || _stopStandIns) {
        return;
    }
    if (_numStandInsIdle == 0 && static_cast<int>(_standIns.size()) < _numBlocked) {
        const int index = static_cast<int>(_standIns.size());
        ++_numStandInsIdle;
        _standIns.emplace_back([this, index] { StandInLoop(index); });
        return;
    }
    _standInCondition.notify_one();
}

void TaskPool::StandInLoop(int standInIndex) {
    TARVO_TSAN_ACQUIRE(this);
    EnterWorkerThread(_owner, this, _numWorkers + standInIndex);
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _standInCondition.wait(
            lock, [this] { return _stopStandIns || (_numStandInsRunning < _numBlocked && !_queue.empty()); });
        if (_stopStandIns) {
            break;
        }
        QueuedTaskPtr task = std::move(_queue.front());
        _queue.pop_front();
        if (!task->TryClaim()) {
            continue;
        }
        --_numStandInsIdle;
        ++_numStandInsRunning;
        lock.unlock();
        std::function<void()> fn = std::move(task->fn);
        task.reset();
        fn();
        fn = nullptr;
        RunAllSameThreadTasks();
        lock.lock();
        --_numStandInsRunning;
        ++_numStandInsIdle;
    }
    --_numStandInsIdle;
    lock.unlock();
    LeaveWorkerThread(_owner);
}

bool TaskPool::TryRunBatchItem() {
    if (_numBatchPending.load() == 0) {
        return false;
    }
    BatchItem item;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_batch.empty()) {
            return false;
        }
        item = std::move(_batch.front());
        _batch.pop_front();
        --_numReserved;
        _numBatchPending.fetch_sub(1);
    }
    (*item.fn)(item.index, item.count);
    return true;
}

void TaskPool::RunQueuedTask() {
    for (;;) {
        QueuedTaskPtr task;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_queue.empty()) {
                return;
            }
            task = std::move(_queue.front());
            _queue.pop_front();
        }
        // A thread waiting on the task's semaphore may have run it already; then this token
        // serves the next task.
        if (task->TryClaim()) {
            std::function<void()> fn = std::move(task->fn);
            task.reset();
            fn();
            return;
        }
    }
}

void TaskPool::RunQueueToken(void* context, void* /*item*/) noexcept {
    TaskPool* pool = static_cast<TaskPool*>(context);
    TARVO_TSAN_ACQUIRE(pool);
    {
        BusyScope busy(*pool);
        if (!pool->TryRunBatchItem()) {
            pool->RunQueuedTask();
        }
        RunAllSameThreadTasks();
    }
    pool->FinishToken();
}

void TaskPool::RunLoopToken(void* context, void* item) noexcept {
    TaskPool* pool = static_cast<TaskPool*>(context);
    Loop* loop = static_cast<Loop*>(item);
    TARVO_TSAN_ACQUIRE(pool);
    TARVO_TSAN_ACQUIRE(loop);
    {
        BusyScope busy(*pool);
        pool->TryRunBatchItem();
        loop->RunChunks();
        RunAllSameThreadTasks();
    }
    loop->Release();
    pool->FinishToken();
}

void TaskPool::RunChunks(int begin, int end, int chunkSize, int numTasks, int numHelpers, ChunkInvoker invoke,
                         const void* fn) {
    const int numTokens = std::max(1, std::min(numTasks, numHelpers));
    Loop* loop = new Loop();
    loop->refs.store(numTokens + 1, std::memory_order_relaxed);
    loop->remaining.store(numTasks, std::memory_order_relaxed);
    loop->begin = begin;
    loop->chunkSize = chunkSize;
    loop->numTasks = numTasks;
    loop->invoke = invoke;
    loop->fn = fn;
    for (int i = 0; i < numTokens; ++i) {
        EnqueueToken(&TaskPool::RunLoopToken, loop);
    }

    std::exception_ptr error;
    try {
        invoke(fn, begin + numTasks * chunkSize, end);
    } catch (...) {
        error = std::current_exception();
    }
    loop->RunChunksCatching(error);
    loop->WaitForChunks();
    loop->Release();
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace tarvo::tasks_impl
