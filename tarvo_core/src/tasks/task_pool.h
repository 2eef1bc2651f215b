#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "task_semaphore_impl.h"
#include "tbb_arena.h"

namespace tarvo {
class TaskScheduler;
}

namespace tarvo::tasks_impl {

// The worker threads of a scheduler with at least one worker: a oneTBB arena with exactly that
// many worker slots runs "tokens", each of which takes one unit of work from the pool's own
// queues. Keeping the work in our queues (rather than in oneTBB's) is what lets a waiting thread
// run exactly the work it waits for, lets the batch hand-out reach idle workers only, and keeps
// tasks in submission order.
class TaskPool final : public ArenaListener {
public:
    TaskPool(TaskScheduler* owner, int numWorkers, size_t minStackSize);
    // Waits until everything queued has run, including what those tasks queue in turn.
    void Drain();
    // Drains, then waits for the workers to leave.
    ~TaskPool();

    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void Enqueue(QueuedTaskPtr task);
    // Hands invocations of fn to idle workers: up to maxCount, plus one left for the caller when
    // callerCounts is set and the workers cannot take them all. Nothing when the total would be
    // below minCount (at least 1). Returns the total; *onWorkers tells how many went to workers
    // (indices 0 to *onWorkers - 1; the caller's share is the last index).
    int PlaceBatch(const std::shared_ptr<std::function<void(int, int)>>& fn, int minCount, int maxCount,
                   bool callerCounts, int* onWorkers);
    void RunChunks(int begin, int end, int chunkSize, int numTasks, int numHelpers, ChunkInvoker invoke,
                   const void* fn);

    // A thread of this pool (worker or stand-in) is about to sleep in a semaphore wait, or has
    // woken. While it sleeps a stand-in thread takes its place at the queue, so that the work it
    // may be waiting for (queued without being counted on its semaphore) still runs even when
    // every worker waits: no worker stays tied up, and no unrelated task runs nested on a
    // waiter's stack.
    void BeginBlockingWait();
    void EndBlockingWait();

    void OnWorkerEnter(int workerIndex) override;
    void OnWorkerLeave() override;

private:
    struct BatchItem {
        std::shared_ptr<std::function<void(int, int)>> fn;
        int index = 0;
        int count = 0;
    };
    struct Loop;
    class BusyScope;

    static void RunQueueToken(void* context, void* item) noexcept;
    static void RunLoopToken(void* context, void* item) noexcept;

    void EnqueueToken(TokenFn fn, void* item);
    void FinishToken();
    bool TryRunBatchItem();
    void RunQueuedTask();
    void WakeStandInLocked();
    void StandInLoop(int standInIndex);

    TaskScheduler* _owner;
    int _numWorkers;
    TbbArena* _arena = nullptr;

    std::mutex _mutex;
    // Guarded by _mutex.
    std::deque<QueuedTaskPtr> _queue;
    std::deque<BatchItem> _batch;
    // Workers promised to batch items that no worker has taken yet.
    int _numReserved = 0;

    std::atomic<int> _numBatchPending{0};
    // Workers running a token right now.
    std::atomic<int> _numBusy{0};
    std::atomic<int64_t> _numPendingTokens{0};
    std::atomic<int> _numWorkersInside{0};
    std::atomic<bool> _closing{false};

    // Stand-ins, guarded by _mutex. They run queued tasks while fewer of them run than pool
    // threads sleep in semaphore waits.
    std::condition_variable _standInCondition;
    std::vector<std::thread> _standIns;
    int _numBlocked = 0;
    int _numStandInsRunning = 0;
    int _numStandInsIdle = 0;
    bool _stopStandIns = false;
};

} // namespace tarvo::tasks_impl
