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

// What a worker waiting for work has seen of the gaps between its pieces of work; it outlives a
// stay in WaitForWork (the thread goes back to oneTBB for tokens now and then).
thread_local WorkerGaps t_workerGaps;

// Takes up to `wanted` from a counter that must not go below 0; returns how many it took.
int TakeUpTo(std::atomic<int>& counter, int wanted) {
    int n = counter.load(std::memory_order_acquire);
    while (n > 0) {
        const int taken = std::min(n, wanted);
        if (counter.compare_exchange_weak(n, n - taken, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return taken;
        }
    }
    return 0;
}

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

// One parallel loop. Its chunks are dealt out in consecutive runs, one run per participant slot:
// a thread takes the chunks of its own slot from the front first, and only then takes chunks from
// the back of the other slots' runs. A worker has the same slot in every loop cut the same way,
// so a loop run again over the same data (the islands of every step, the rows of every product)
// finds most of its chunks' data still in that worker's cache, instead of pulling it from the
// core that ran the chunk last time; the chunks no worker has reached yet still run on whoever
// is free, so the loop never waits on a busy or sleeping worker. Which thread runs a chunk changes
// nothing in its result. Reference-counted: a token can reach a loop that has already returned.
struct TaskPool::Loop {
    // The run [front, back) of chunk numbers still to take, front in the low half; on its own
    // cache line, as every participant takes from it.
    struct alignas(64) Run {
        std::atomic<uint64_t> bounds{0};
    };

    // What every participant reads, on a line of its own: the counts below are written by every
    // participant, and sharing their line would send it back and forth between the readers too.
    alignas(64) int begin = 0;
    int chunkSize = 0;
    int numTasks = 0;
    int numSlots = 0;
    ChunkInvoker invoke = nullptr;
    const void* fn = nullptr;
    std::unique_ptr<Run[]> runs;
    int runsCapacity = 0;
    // Where the loop goes back when its last reference is released.
    TaskPool* pool = nullptr;
    alignas(64) std::atomic<int32_t> refs;
    std::atomic<int32_t> remaining;

    // numSlots runs of near-equal length, the longer ones first.
    void DealChunks(int slots) {
        numSlots = std::max(1, std::min(slots, numTasks));
        if (runsCapacity < numSlots) {
            runs = std::make_unique<Run[]>(size_t(numSlots));
            runsCapacity = numSlots;
        }
        int first = 0;
        for (int slot = 0; slot < numSlots; ++slot) {
            const int length = numTasks / numSlots + (slot < numTasks % numSlots ? 1 : 0);
            runs[size_t(slot)].bounds.store(Pack(first, first + length), std::memory_order_relaxed);
            first += length;
        }
    }

    static uint64_t Pack(int front, int back) { return uint64_t(uint32_t(front)) | (uint64_t(uint32_t(back)) << 32); }

    // The chunk at the front (own run) or at the back (another slot's run) of run, or -1 when it
    // is empty.
    static int TakeFrom(Run& run, bool fromFront) {
        uint64_t value = run.bounds.load(std::memory_order_relaxed);
        for (;;) {
            const int front = int(uint32_t(value));
            const int back = int(uint32_t(value >> 32));
            if (front >= back) {
                return -1;
            }
            const uint64_t next = fromFront ? Pack(front + 1, back) : Pack(front, back - 1);
            if (run.bounds.compare_exchange_weak(value, next, std::memory_order_relaxed, std::memory_order_relaxed)) {
                return fromFront ? front : back - 1;
            }
        }
    }

    // The slot of the calling thread: a worker's follows its index, any other thread (the loop's
    // caller) takes the last one.
    int SlotOfThisThread() const {
        const int worker = GetWorkerIndex();
        return worker >= 0 ? worker % numSlots : numSlots - 1;
    }

    // The next chunk for the thread of slot, or -1 when every chunk is taken.
    int NextChunk(int slot) {
        const int own = TakeFrom(runs[size_t(slot)], true);
        if (own >= 0) {
            return own;
        }
        for (int k = 1; k < numSlots; ++k) {
            const int chunk = TakeFrom(runs[size_t((slot + k) % numSlots)], false);
            if (chunk >= 0) {
                return chunk;
            }
        }
        return -1;
    }

    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            pool->RecycleLoop(this);
        }
    }

    // Counts `count` chunks done. A participant counts all of its chunks at once when it finds
    // none left: the count is the one line every participant writes, and each write of it waits
    // for the line to come over from the last core that wrote it.
    void FinishChunks(int32_t count) {
        if (count > 0 && remaining.fetch_sub(count, std::memory_order_acq_rel) == count) {
            remaining.notify_all();
        }
    }

    // On a worker: an exception leaving a chunk ends the process (the token is noexcept), as a
    // task's exception would. Returns how many chunks it ran, for the worker to count done with
    // FinishChunks once it is free for the next work: the loop's caller may hand that out as soon
    // as the count lets it return.
    int32_t RunChunks() {
        const int slot = SlotOfThisThread();
        for (int32_t ran = 0;; ++ran) {
            const int i = NextChunk(slot);
            if (i < 0) {
                return ran;
            }
            const int chunkBegin = begin + i * chunkSize;
            invoke(fn, chunkBegin, chunkBegin + chunkSize);
        }
    }

    // On the caller: the first exception is kept and rethrown once no chunk can touch fn any more.
    void RunChunksCatching(std::exception_ptr& error) {
        const int slot = SlotOfThisThread();
        for (int32_t ran = 0;; ++ran) {
            const int i = NextChunk(slot);
            if (i < 0) {
                FinishChunks(ran);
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
    // The workers staying with the pool go back to oneTBB; nothing is queued any more.
    _stopWaiting.store(true);
    WaitUntil([this] {
        const int sleepers = TakeUpTo(_numSleeping, _numWorkers);
        _numIdleWaiters.fetch_add(sleepers);
        WakeSleepers(sleepers);
        return _numWaiting.load(std::memory_order_acquire) == 0;
    });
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
    // Every loop has been released by now: tokens and tickets let go before their work ends.
    for (Loop* loop : _freeLoops) {
        delete loop;
    }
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
    _numQueuedTokens.fetch_add(1);
    tasks_impl::EnqueueToken(_arena, fn, this, item);
    // A sleeping worker goes back for the token: oneTBB may have no thread to start it (see
    // HasUnstartedToken).
    if (TakeUpTo(_numSleeping, 1) == 1) {
        _numIdleWaiters.fetch_add(1);
        WakeSleepers(1);
    }
}

void TaskPool::BeginToken() {
    _numInTokens.fetch_add(1);
    _numQueuedTokens.fetch_sub(1);
    _fetchingToken.store(false);
}

void TaskPool::BeginWaiting() {
    // Counted as waiting before the token is: a pool that sees no token pending also sees this
    // thread, and waits for it to leave before it goes.
    _numWaiting.fetch_add(1);
    _numIdleWaiters.fetch_add(1, std::memory_order_acq_rel);
}

void TaskPool::EndTokenAndWait(uintptr_t lastSite) {
    BeginWaiting();
    FinishToken();
    WaitForWork(lastSite);
}

void TaskPool::WakeSleepers(int count) {
    if (count <= 0) {
        return;
    }
    _numWakeUps.fetch_add(count);
    // One wake-up here; the first sleeper up wakes the others (WaitForWork). Waking each sleeper
    // costs the waker a microsecond or two in the kernel, and the waker is usually the thread of a
    // loop that waits for its chunks to be taken.
    _numWakeUps.notify_one();
}

void TaskPool::FinishToken() {
    _numPendingTokens.fetch_sub(1, std::memory_order_release);
}

void TaskPool::Enqueue(QueuedTaskPtr task) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(std::move(task));
        _numQueuedForWaiters.fetch_add(1, std::memory_order_release);
        WakeStandInLocked();
    }
    EnqueueQueueToken();
}

void TaskPool::EnqueueQueueToken() {
    if (TakeUpTo(_numIdleWaiters, 1) == 1) {
        _numPendingTokens.fetch_add(1, std::memory_order_relaxed);
        _numAssignedToWaiters.fetch_add(1, std::memory_order_release);
        return;
    }
    if (TakeUpTo(_numSleeping, 1) == 1) {
        _numPendingTokens.fetch_add(1, std::memory_order_relaxed);
        _numAssignedToWaiters.fetch_add(1, std::memory_order_release);
        WakeSleepers(1);
        return;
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
        EnqueueQueueToken();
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
        TakeUpTo(_numQueuedForWaiters, 1);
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

bool TaskPool::RunQueuedTask() {
    for (;;) {
        QueuedTaskPtr task;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_queue.empty()) {
                return false;
            }
            task = std::move(_queue.front());
            _queue.pop_front();
            TakeUpTo(_numQueuedForWaiters, 1);
        }
        // A thread waiting on the task's semaphore may have run it already; then this token
        // serves the next task.
        if (task->TryClaim()) {
            std::function<void()> fn = std::move(task->fn);
            task.reset();
            fn();
            return true;
        }
    }
}

bool TaskPool::RunQueueWork() {
    bool ran = false;
    {
        BusyScope busy(*this);
        ran = TryRunBatchItem() || RunQueuedTask();
        RunAllSameThreadTasks();
    }
    return ran;
}

void TaskPool::RunQueueToken(void* context, void* /*item*/) noexcept {
    TaskPool* pool = static_cast<TaskPool*>(context);
    TARVO_TSAN_ACQUIRE(pool);
    pool->BeginToken();
    // Another thread may have taken the token's work already.
    pool->RunQueueWork();
    pool->EndTokenAndWait(0);
}

void TaskPool::RunLoopToken(void* context, void* item) noexcept {
    TaskPool* pool = static_cast<TaskPool*>(context);
    Loop* loop = static_cast<Loop*>(item);
    TARVO_TSAN_ACQUIRE(pool);
    TARVO_TSAN_ACQUIRE(loop);
    pool->BeginToken();
    {
        BusyScope busy(*pool);
        pool->TryRunBatchItem();
        const int32_t ran = loop->RunChunks();
        // Waiting, and free, before the caller can see the chunks done (see TryJoinOfferedLoop).
        pool->BeginWaiting();
        loop->FinishChunks(ran);
        RunAllSameThreadTasks();
    }
    const auto site = reinterpret_cast<uintptr_t>(loop->invoke);
    loop->Release();
    pool->FinishToken();
    pool->WaitForWork(site);
}

void TaskPool::RunChunks(int begin, int end, int chunkSize, int numTasks, int numHelpers, ChunkInvoker invoke,
                         const void* fn) {
    const int numHelpersWanted = std::max(1, std::min(numTasks, numHelpers));
    Loop* loop = AcquireLoop();
    // The caller's reference; the tickets on offer and the tokens add theirs.
    loop->refs.store(1, std::memory_order_relaxed);
    loop->remaining.store(numTasks, std::memory_order_relaxed);
    loop->begin = begin;
    loop->chunkSize = chunkSize;
    loop->numTasks = numTasks;
    loop->invoke = invoke;
    loop->fn = fn;
    // A slot for each helper and one for the caller.
    loop->DealChunks(numHelpersWanted + 1);
    // Workers waiting for work join at once; oneTBB wakes sleeping ones for the rest, as far as
    // it has any (the workers staying with the pool took their offer or are busy).
    const int offered = OfferLoop(loop, numHelpersWanted);
    const int numTokens =
        std::max(0, std::min(numHelpersWanted - offered, _numWorkers - _numInTokens.load(std::memory_order_relaxed)));
    loop->refs.fetch_add(numTokens, std::memory_order_relaxed);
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
    // Every chunk is taken: tickets not used by now would find nothing to do.
    if (offered > 0) {
        WithdrawLoop(loop);
    }
    loop->WaitForChunks();
    loop->Release();
    if (error) {
        std::rethrow_exception(error);
    }
}

// A loop and its runs are two allocations, taken on the calling thread and usually freed on
// another (whichever participant lets go last), which costs the allocator more than the loop's
// own bookkeeping; a step runs hundreds of loops. Released loops are kept for the next ones.
TaskPool::Loop* TaskPool::AcquireLoop() {
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        if (!_freeLoops.empty()) {
            Loop* loop = _freeLoops.back();
            _freeLoops.pop_back();
            return loop;
        }
    }
    Loop* loop = new Loop();
    loop->pool = this;
    return loop;
}

void TaskPool::RecycleLoop(Loop* loop) {
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        if (_freeLoops.size() < kMaxFreeLoops) {
            _freeLoops.push_back(loop);
            return;
        }
    }
    delete loop;
}

int TaskPool::OfferLoop(Loop* loop, int wanted) {
    const auto address = reinterpret_cast<uint64_t>(loop);
    // An address that does not fit below the tickets is never offered (only tokens carry it).
    if ((address >> kTicketShift) != 0) {
        return 0;
    }
    const int awake = TakeUpTo(_numIdleWaiters, wanted);
    NoteSpareWaiters(awake < wanted ? 0 : _numIdleWaiters.load(std::memory_order_relaxed));
    const int asleep = awake < wanted ? TakeUpTo(_numSleeping, wanted - awake) : 0;
    const int tickets = awake + asleep;
    if (tickets == 0) {
        return 0;
    }
    loop->refs.fetch_add(tickets, std::memory_order_relaxed);
    const uint64_t packed = address | (uint64_t(tickets) << kTicketShift);
    for (std::atomic<uint64_t>& slot : _offers) {
        uint64_t empty = 0;
        if (slot.compare_exchange_strong(empty, packed, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            WakeSleepers(asleep);
            return tickets;
        }
    }
    // No free slot: the credits go back, and the references with them (the caller holds one).
    loop->refs.fetch_sub(tickets, std::memory_order_relaxed);
    _numIdleWaiters.fetch_add(awake, std::memory_order_acq_rel);
    _numSleeping.fetch_add(asleep, std::memory_order_acq_rel);
    return 0;
}

void TaskPool::NoteSpareWaiters(int spare) {
    const uint32_t index = _numLoopsNoted.fetch_add(1, std::memory_order_relaxed) % kSpareRecord;
    _spareAtLoops[index].store(uint8_t(std::clamp(spare, 0, 255)), std::memory_order_relaxed);
    int fewest = spare;
    for (const std::atomic<uint8_t>& entry : _spareAtLoops) {
        fewest = std::min(fewest, int(entry.load(std::memory_order_relaxed)));
    }
    _numSurplusWaiters.store(fewest, std::memory_order_relaxed);
}

void TaskPool::WithdrawLoop(Loop* loop) {
    const auto address = reinterpret_cast<uint64_t>(loop);
    constexpr uint64_t kAddressMask = (uint64_t(1) << kTicketShift) - 1;
    for (std::atomic<uint64_t>& slot : _offers) {
        uint64_t value = slot.load(std::memory_order_acquire);
        while ((value & kAddressMask) == address && value != 0) {
            if (slot.compare_exchange_weak(value, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
                const int left = int(value >> kTicketShift);
                // The caller still holds its own reference, so this never frees the loop.
                loop->refs.fetch_sub(left, std::memory_order_acq_rel);
                _numIdleWaiters.fetch_add(left, std::memory_order_acq_rel);
                return;
            }
        }
    }
}

bool TaskPool::TryJoinOfferedLoop(WorkerGaps& gaps) {
    constexpr uint64_t kAddressMask = (uint64_t(1) << kTicketShift) - 1;
    for (std::atomic<uint64_t>& slot : _offers) {
        uint64_t value = slot.load(std::memory_order_acquire);
        while (value != 0) {
            const uint64_t tickets = value >> kTicketShift;
            const uint64_t next = tickets > 1 ? value - (uint64_t(1) << kTicketShift) : 0;
            if (slot.compare_exchange_weak(value, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
                Loop* loop = reinterpret_cast<Loop*>(value & kAddressMask);
                gaps.EndWait();
                {
                    BusyScope busy(*this);
                    const int32_t ran = loop->RunChunks();
                    // Free again before the caller can see the chunks done: its next loop comes as
                    // soon as it returns, and a worker still on its way back then would find no
                    // offer of it (when every worker is with the pool no token is queued for it).
                    _numIdleWaiters.fetch_add(1, std::memory_order_acq_rel);
                    loop->FinishChunks(ran);
                    RunAllSameThreadTasks();
                }
                gaps.BeginWait(reinterpret_cast<uintptr_t>(loop->invoke));
                loop->Release();
                return true;
            }
        }
    }
    return false;
}

bool TaskPool::TryRunQueuedTaskDirectly(WorkerGaps& gaps) {
    // One waiting worker per task queued: the others do not line up at the queue's lock.
    if (_numQueuedForWaiters.load(std::memory_order_acquire) <= 0 || TakeUpTo(_numQueuedForWaiters, 1) != 1) {
        return false;
    }
    // Its own credit: it is not free while it runs the task. Without a free credit, work handed
    // out counts on it, and the task keeps its token.
    if (TakeUpTo(_numIdleWaiters, 1) != 1) {
        _numQueuedForWaiters.fetch_add(1, std::memory_order_release);
        return false;
    }
    QueuedTaskPtr task;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_queue.empty()) {
            task = std::move(_queue.front());
            _queue.pop_front();
        }
    }
    // A task a semaphore waiter has run already is dropped, as a token would drop it.
    if (task != nullptr && task->TryClaim()) {
        gaps.EndWait();
        BusyScope busy(*this);
        std::function<void()> fn = std::move(task->fn);
        task.reset();
        fn();
        RunAllSameThreadTasks();
        gaps.BeginWait(0);
    }
    _numIdleWaiters.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool TaskPool::ShouldFetchToken() const {
    return _numQueuedTokens.load() > 0 && _numInTokens.load() >= _numWorkers && !_fetchingToken.load();
}

bool TaskPool::HasUnstartedToken() const {
    return _numQueuedTokens.load() > 0 && !_fetchingToken.load();
}

bool TaskPool::HasWorkForWaiters() const {
    return _stopWaiting.load() || _numQueuedForWaiters.load() > 0 || HasUnstartedToken();
}

void TaskPool::WaitForWork(uintptr_t lastSite) {
    using Clock = std::chrono::steady_clock;
    WorkerGaps& gaps = t_workerGaps;
    gaps.BeginWait(lastSite);
    // The spin runs from the last piece of work, or from a wake-up that brought none.
    Clock::time_point start = Clock::now();
    bool wokenInVain = false;
    for (int i = 0;; ++i) {
        // Work handed to waiting workers has taken this worker's credit with it: running it makes
        // the worker free again.
        if (TakeUpTo(_numAssignedToWaiters, 1) == 1) {
            gaps.EndWait();
            RunQueueWork();
            FinishToken();
            _numIdleWaiters.fetch_add(1, std::memory_order_acq_rel);
            gaps.BeginWait(0);
            start = Clock::now();
            wokenInVain = false;
            continue;
        }
        if (TryJoinOfferedLoop(gaps)) {
            start = Clock::now();
            wokenInVain = false;
            continue;
        }
        if (TryRunQueuedTaskDirectly(gaps)) {
            start = Clock::now();
            wokenInVain = false;
            continue;
        }
        if ((i & 63) != 63) {
            CpuRelax();
            continue;
        }
        // Leaving needs a free credit; without one, work was handed out and is on its way.
        if (_stopWaiting.load()) {
            if (TakeUpTo(_numIdleWaiters, 1) == 1) {
                break;
            }
            continue;
        }
        if (ShouldFetchToken() && !_fetchingToken.exchange(true)) {
            if (TakeUpTo(_numIdleWaiters, 1) == 1) {
                break;
            }
            _fetchingToken.store(false);
            continue;
        }
        const auto waited = Clock::now() - start;
        const bool surplus = waited >= WorkerGaps::kShortestSpin &&
                             _numSurplusWaiters.load(std::memory_order_relaxed) > 0 &&
                             TakeUpTo(_numSurplusWaiters, 1) == 1;
        if (!surplus && waited < (wokenInVain ? WorkerGaps::kShortestSpin : gaps.SpinBound())) {
            continue;
        }
        // A token still queued after the spin may have no oneTBB thread to start it: oneTBB counts
        // the threads that other pools keep waiting as its own, and sees no need for more.
        if (HasUnstartedToken() && !_fetchingToken.exchange(true)) {
            if (TakeUpTo(_numIdleWaiters, 1) == 1) {
                break;
            }
            _fetchingToken.store(false);
            continue;
        }
        // Asleep, the worker's credit is a sleeping one; whoever takes it wakes the worker. Without
        // a free credit to move, work was handed out and is on its way.
        if (TakeUpTo(_numIdleWaiters, 1) != 1) {
            continue;
        }
        _numSleeping.fetch_add(1);
        // Work published before this that found no credit to take is seen here.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (HasWorkForWaiters() && TakeUpTo(_numSleeping, 1) == 1) {
            _numIdleWaiters.fetch_add(1, std::memory_order_acq_rel);
        } else {
            while (TakeUpTo(_numWakeUps, 1) != 1) {
                _numWakeUps.wait(0);
            }
            // The wake-ups handed out with this one are passed on from here (see WakeSleepers).
            const int left = _numWakeUps.load(std::memory_order_acquire);
            if (left == 1) {
                _numWakeUps.notify_one();
            } else if (left > 1) {
                _numWakeUps.notify_all();
            }
            // Until it finds work, the spin of a woken worker is the shortest: the work it was
            // woken for may have been done by the others before it came.
            wokenInVain = true;
        }
        start = Clock::now();
    }
    _numInTokens.fetch_sub(1);
    // The last touch of the pool: it may go once no thread waits.
    _numWaiting.fetch_sub(1, std::memory_order_release);
}

} // namespace tarvo::tasks_impl
