#pragma once

#include <algorithm>
#include <cstddef>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"

namespace tarvo {

// Ranges this small are sorted in one piece: splitting them costs more than it gains.
inline constexpr std::ptrdiff_t kParallelSortSerialSize = 256;

// The recursion depth that gives every worker of the calling thread's scheduler a part to sort:
// floor(log2(workers)), 0 without a scheduler or workers.
inline int ParallelSortDepthForThisThread() {
    const TaskScheduler* scheduler = TaskScheduler::TryGet();
    int threads = scheduler != nullptr ? scheduler->GetNumThreads() : 0;
    int depth = 0;
    while (threads > 1) {
        threads >>= 1;
        ++depth;
    }
    return depth;
}

// Sorts [first, last) by compare: merge sort of two halves, the left half as a task of the
// scheduler bound to the calling thread while another worker can take it, down to `depth`
// levels; below that, or for at most kParallelSortSerialSize elements, std::sort. The merge of a
// level starts only once both halves are sorted; std::inplace_merge does it through a buffer of
// the smaller half, or of less, down to none, when that much memory cannot be had. Not stable.
template <typename T, typename Compare> void ParallelSort(T* first, T* last, Compare compare, int depth) {
    const std::ptrdiff_t count = last - first;
    if (depth <= 0 || count <= kParallelSortSerialSize) {
        std::sort(first, last, compare);
        return;
    }
    T* mid = first + count / 2;
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    if (scheduler != nullptr && scheduler->GetNumOtherThreads() > 0) {
        TaskSemaphore leftDone;
        scheduler->AddTask(leftDone, "ParallelSort",
                           [first, mid, compare, depth] { ParallelSort(first, mid, compare, depth - 1); });
        ParallelSort(mid, last, compare, depth - 1);
        leftDone.Wait();
    } else {
        ParallelSort(first, mid, compare, depth - 1);
        ParallelSort(mid, last, compare, depth - 1);
    }
    std::inplace_merge(first, mid, last, compare);
}

} // namespace tarvo
