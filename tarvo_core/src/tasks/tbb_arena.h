#pragma once

#include <cstddef>

// The only part of the core that talks to oneTBB. It is compiled without ThreadSanitizer
// instrumentation, like libtbb itself: the sanitizer cannot see oneTBB's own synchronisation, so
// the callers state it with explicit happens-before annotations (tsan_annotations.h) around
// every hand-over instead.

namespace tarvo::tasks_impl {

// Told when a worker thread enters or leaves an arena; workerIndex counts from 0.
class ArenaListener {
public:
    virtual void OnWorkerEnter(int workerIndex) = 0;
    virtual void OnWorkerLeave() = 0;

protected:
    ~ArenaListener() = default;
};

using TokenFn = void (*)(void* context, void* item) noexcept;

class TbbArena;

// An arena with exactly numWorkers worker slots (1 to 256) and one slot reserved for the
// creating side, which never enters it: outside threads only enqueue. Worker threads started
// from now on get stacks of at least minStackSize bytes.
TbbArena* CreateTbbArena(int numWorkers, size_t minStackSize, ArenaListener* listener);
// Stops observing and releases the arena; call only when no token is pending and every worker
// has left.
void DestroyTbbArena(TbbArena* arena);
// Queues fn(context, item) on the arena; any worker may run it.
void EnqueueToken(TbbArena* arena, TokenFn fn, void* context, void* item);

} // namespace tarvo::tasks_impl
