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
#include "worker_gaps.h"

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
    // Hands one unit of queued work (a task or a batch item) to a worker waiting for work when
    // there is one, else to a new token.
    void EnqueueQueueToken();
    void FinishToken();
    bool TryRunBatchItem();
    bool RunQueuedTask();
    // What a queue token does; returns whether it found work.
    bool RunQueueWork();
    // Offers a loop to up to `wanted` workers waiting for work; returns how many took the offer's
    // tickets (each ticket holds a reference on the loop until used or withdrawn).
    int OfferLoop(Loop* loop, int wanted);
    // Takes back the tickets of loop that no worker used.
    void WithdrawLoop(Loop* loop);
    // A loop from those released before, or a new one; RecycleLoop keeps a released one.
    Loop* AcquireLoop();
    void RecycleLoop(Loop* loop);
    // Uses one loop ticket on offer, if any; returns whether it did (the worker's credit is free
    // again then). gaps is told when the wait ends and what work the next one follows.
    bool TryJoinOfferedLoop(WorkerGaps& gaps);
    // Takes one queued task, if any, and runs it; returns whether it looked into the queue.
    bool TryRunQueuedTaskDirectly(WorkerGaps& gaps);
    // A thread that ran a token stays with the pool from then on: it takes work handed to waiting
    // workers, spinning after each piece about as long as the gaps after that kind of work mostly
    // lasted (WorkerGaps), then sleeps on _numWakeUps until more is handed out. It goes back to
    // oneTBB only to fetch tokens no other thread can reach, or when the pool closes. lastSite is
    // the chunk function of the loop the thread has just helped with (0 after a task). The caller
    // has counted the thread in with BeginWaiting; this uncounts it from _numWaiting last.
    void WaitForWork(uintptr_t lastSite);
    // Counts the thread in _numWaiting, with a free credit.
    void BeginWaiting();
    // Whether a waiting worker must not sleep: work that found no waiter, or tokens to fetch.
    bool HasWorkForWaiters() const;
    // Whether a waiting worker goes back to oneTBB for a queued token at once: every worker is
    // with the pool, so no other thread of this pool's share could start it.
    bool ShouldFetchToken() const;
    // A token queued that no thread has started, and no waiter on its way to fetch one. The
    // threads oneTBB lends to this pool may be held by other pools (each keeps its waiting workers
    // in WaitForWork), so a waiter fetches such a token itself before it sleeps.
    bool HasUnstartedToken() const;
    // Counts the waiting workers a loop found beyond the helpers it wanted, and from the last
    // loops sets how many waiters may sleep at once (_numSurplusWaiters).
    void NoteSpareWaiters(int spare);
    // Wakes count sleeping waiters whose credits the caller has taken (and handed on).
    void WakeSleepers(int count);
    // The start and the end of a token's run on a worker.
    void BeginToken();
    void EndTokenAndWait(uintptr_t lastSite);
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

    // Parallel loops and tasks come in quick succession (several loops per residual evaluation of
    // a large island, one island task after another in a step), and a worker woken from sleep
    // for each arrives tens of microseconds late. A worker that has just finished therefore waits
    // a little for more (WaitForWork), and new work goes to such waiting workers before any
    // sleeping one is woken. Every waiting worker holds one credit, in exactly one of:
    //  - _numIdleWaiters: free to be handed work;
    //  - _numAssignedToWaiters: queue work handed to waiting workers in place of a token;
    //  - the tickets of the loops on offer in _offers.
    //  - _numSleeping: asleep, and handed work only after every free credit is taken.
    // A waiting worker leaves only by taking back a free credit, so handed-out work is never left
    // without a worker to run it.
    std::atomic<int> _numIdleWaiters{0};
    // Tasks queued that a waiting worker may take directly (those given a oneTBB token because no
    // worker was waiting would otherwise wait until a worker goes back to oneTBB); at most the
    // number of queued tasks, lowered by every thread that takes one.
    std::atomic<int> _numQueuedForWaiters{0};
    std::atomic<int> _numAssignedToWaiters{0};

    // Threads inside WaitForWork (spinning, sleeping or running handed work).
    std::atomic<int> _numWaiting{0};
    // The credits of sleeping waiters: taken like free ones, after them, and each one taken wakes
    // a sleeper with one of _numWakeUps (the word they sleep on).
    std::atomic<int> _numSleeping{0};
    std::atomic<int> _numWakeUps{0};
    // Threads running a token function (workers not back in oneTBB), and tokens queued on oneTBB
    // that no thread has started. When every worker is with the pool no oneTBB thread is left to
    // start a token, so one waiter at a time goes back for them (_fetchingToken).
    std::atomic<int> _numInTokens{0};
    std::atomic<int64_t> _numQueuedTokens{0};
    std::atomic<bool> _fetchingToken{false};
    std::atomic<bool> _stopWaiting{false};
    // Loops often want fewer helpers than there are waiting workers (a Krylov solve's products
    // and preconditioner take three or four of fifteen, loop after loop, a few microseconds
    // apart), and the ones no loop takes would spin through every such run. So each loop notes
    // how many waiting workers were left after it took its helpers; as many as every one of the
    // last kSpareRecord loops left over may go to sleep at once, once they have waited the
    // shortest spin (the workers that help each loop wait less between loops and keep spinning).
    // A loop that wants more takes sleeping workers after the awake ones, and wakes them.
    static constexpr int kSpareRecord = 8;
    std::atomic<uint8_t> _spareAtLoops[kSpareRecord] = {};
    std::atomic<uint32_t> _numLoopsNoted{0};
    std::atomic<int> _numSurplusWaiters{0};
    // Each slot holds a loop on offer and its unused tickets, packed into one word (the loop's
    // address in the low bits, the tickets in the top kTicketBits), so that a ticket and the
    // loop it belongs to are taken in one step.
    static constexpr int kMaxOfferedLoops = 8;
    static constexpr int kTicketShift = 48;
    alignas(64) std::atomic<uint64_t> _offers[kMaxOfferedLoops] = {};

    // Loops released and kept for reuse, guarded by _loopMutex; enough for the loops that nest.
    static constexpr size_t kMaxFreeLoops = 64;
    std::mutex _loopMutex;
    std::vector<Loop*> _freeLoops;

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
