#pragma once

#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace tarvo {

// How a parallel loop over len indices is cut when `others` workers besides the caller can help:
// at most 2 x others + 2 chunks, each chunk between the minimum and the maximum size. The first
// numTasks chunks of chunkSize indices become tasks; the caller keeps the rest (1 to chunkSize
// indices, or the whole range when there is no task).
struct ParallelForPlan {
    int chunkSize = 0;
    int numTasks = 0;
};

constexpr ParallelForPlan PlanParallelFor(int len, int others, int minChunkSize, int maxChunkSize) {
    const int64_t maxChunks = 2 * static_cast<int64_t>(others) + 2;
    const int64_t numChunks = maxChunks < len ? maxChunks : len;
    int64_t chunk = numChunks == 0 ? len : len / numChunks;
    if (chunk < minChunkSize) {
        chunk = minChunkSize;
    }
    if (chunk > maxChunkSize) {
        chunk = maxChunkSize;
    }
    int64_t tasks = chunk != 0 ? (static_cast<int64_t>(len) - 1) / chunk : 0;
    if (tasks < 0) {
        tasks = 0;
    }
    return {static_cast<int>(chunk), static_cast<int>(tasks)};
}

namespace tasks_impl {

using ChunkInvoker = void (*)(const void* fn, int chunkBegin, int chunkEnd);

template <typename Fn> void InvokeChunk(const void* fn, int chunkBegin, int chunkEnd) {
    (*static_cast<const Fn*>(fn))(chunkBegin, chunkEnd);
}

// Runs tasks x chunk indices from begin as tasks on the scheduler's workers, the remainder up to
// end on the calling thread, and returns when every chunk has run. While the caller waits it runs
// the chunks no worker has started yet, so the loop never waits on a busy pool.
TARVO_CORE_API void RunParallelChunks(TaskScheduler& scheduler, int begin, int end, int chunkSize, int numTasks,
                                      ChunkInvoker invoke, const void* fn);

template <typename Container> auto ContainerSize(Container& container) {
    if constexpr (requires { container.size(); }) {
        return container.size();
    } else {
        return container.GetSize();
    }
}

} // namespace tasks_impl

// Calls fn(chunkBegin, chunkEnd) over [begin, end) cut into chunks (see PlanParallelFor); chunks
// run concurrently with each other and with the caller's last chunk, so fn must be safe for
// disjoint ranges. Without a scheduler bound to the calling thread, or when it has no other
// worker (no workers, or a single-threaded mode), fn(begin, end) runs once on the caller. The name
// labels the loop for profiling.
template <typename Fn>
void ParallelForRange(std::string_view name, int begin, int end, int minChunkSize, int maxChunkSize, const Fn& fn) {
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int others = scheduler != nullptr ? scheduler->GetNumOtherThreads() : 0;
    if (others == 0) {
        fn(begin, end);
        return;
    }
    const ParallelForPlan plan = PlanParallelFor(end - begin, others, minChunkSize, maxChunkSize);
    if (plan.numTasks == 0) {
        fn(begin, end);
        return;
    }
    tasks_impl::RunParallelChunks(*scheduler, begin, end, plan.chunkSize, plan.numTasks, &tasks_impl::InvokeChunk<Fn>,
                                  &fn);
}

// Calls fn(i) for every i in [0, n), in increasing order within each chunk.
template <typename Fn> void ParallelForN(std::string_view name, int n, int minChunkSize, const Fn& fn) {
    // Nothing to call: the scheduler is not even looked up (many loops of a small island are empty).
    if (n <= 0) {
        return;
    }
    ParallelForRange(name, 0, n, minChunkSize, INT_MAX, [&fn](int chunkBegin, int chunkEnd) {
        for (int i = chunkBegin; i < chunkEnd; ++i) {
            fn(i);
        }
    });
}

// Calls fn(element) for every element of the container (indexed access), in increasing index
// order within each chunk.
template <typename Container, typename Fn>
void ParallelForEach(std::string_view name, Container&& container, int minChunkSize, const Fn& fn) {
    const int n = static_cast<int>(tasks_impl::ContainerSize(container));
    if (n <= 0) {
        return;
    }
    ParallelForRange(name, 0, n, minChunkSize, INT_MAX, [&container, &fn](int chunkBegin, int chunkEnd) {
        for (int i = chunkBegin; i < chunkEnd; ++i) {
            fn(container[i]);
        }
    });
}

} // namespace tarvo
