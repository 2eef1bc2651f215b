#include "tbb_arena.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvo::tasks_impl {

namespace {

// oneTBB starts as many worker threads as the process-wide limit allows (by default one less
// than the hardware threads), shared by every arena. A scheduler must get all its workers at
// once, even beyond the hardware count and with other schedulers alive, so the limit follows
// the sum of the live arenas' workers (plus the default arena's share for plain oneTBB use).
class WorkerLimit {
public:
    void Change(int delta) {
        std::lock_guard<std::mutex> lock(_mutex);
        _totalWorkers += delta;
        const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        const size_t wanted = static_cast<size_t>(_totalWorkers) + hardware + 1;
        if (_totalWorkers > 0 && wanted > _current) {
            // The strictest (here: largest) live value wins; replace the old control after the
            // new one is in force so the limit never dips.
            auto control = std::make_unique<oneapi::tbb::global_control>(
                oneapi::tbb::global_control::max_allowed_parallelism, wanted);
            _control = std::move(control);
            _current = wanted;
        } else if (_totalWorkers == 0) {
            _control.reset();
            _current = 0;
        }
    }

private:
    std::mutex _mutex;
    int _totalWorkers = 0;
    size_t _current = 0;
    std::unique_ptr<oneapi::tbb::global_control> _control;
};

WorkerLimit& GetWorkerLimit() {
    static WorkerLimit* limit = new WorkerLimit();
    return *limit;
}

class Observer final : public oneapi::tbb::task_scheduler_observer {
public:
    Observer(oneapi::tbb::task_arena& arena, ArenaListener* listener)
        : oneapi::tbb::task_scheduler_observer(arena), _listener(listener) {}

    void on_scheduler_entry(bool isWorker) override {
        if (isWorker) {
            // Slot 0 is reserved for the creating side, so workers hold slots 1 to numWorkers.
            _listener->OnWorkerEnter(oneapi::tbb::this_task_arena::current_thread_index() - 1);
        }
    }

    void on_scheduler_exit(bool isWorker) override {
        if (isWorker) {
            _listener->OnWorkerLeave();
        }
    }

private:
    ArenaListener* _listener;
};

struct Token {
    TokenFn fn;
    void* context;
    void* item;
    void operator()() const { fn(context, item); }
};

} // namespace

class TbbArena {
public:
    TbbArena(int numWorkers, size_t minStackSize, ArenaListener* listener)
        : _numWorkers(numWorkers), _arena(numWorkers + 1, 1), _observer(_arena, listener) {
        using oneapi::tbb::global_control;
        if (minStackSize > global_control::active_value(global_control::thread_stack_size)) {
            _stackSize = std::make_unique<global_control>(global_control::thread_stack_size, minStackSize);
        }
        GetWorkerLimit().Change(numWorkers);
        _arena.initialize();
        _observer.observe(true);
    }

    ~TbbArena() {
        _observer.observe(false);
        _arena.terminate();
        GetWorkerLimit().Change(-_numWorkers);
    }

    void Enqueue(const Token& token) { _arena.enqueue(token); }

private:
    int _numWorkers;
    std::unique_ptr<oneapi::tbb::global_control> _stackSize;
    oneapi::tbb::task_arena _arena;
    Observer _observer;
};

TbbArena* CreateTbbArena(int numWorkers, size_t minStackSize, ArenaListener* listener) {
    return new TbbArena(numWorkers, minStackSize, listener);
}

void DestroyTbbArena(TbbArena* arena) {
    delete arena;
}

void EnqueueToken(TbbArena* arena, TokenFn fn, void* context, void* item) {
    arena->Enqueue(Token{fn, context, item});
}

} // namespace tarvo::tasks_impl
