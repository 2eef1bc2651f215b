#pragma once

// A preconditioner applied by several participants of a parallel solve at once, as the parallel
// solvers call it.

#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/barrier.h"
#include "tarvo_core/linear_algebra/krylov/parallel_operator.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/run_on_idle_workers.h"

namespace tarvo::testing {

// out = M^-1 in by `participants` callers of ConcurrentSolve at once (on idle workers of the
// scheduler; a single participant runs on the calling thread), each with its share of whole units
// of `granularity` rows as parallel CG cuts them and its handle on one counting barrier. out
// starts at 99 everywhere, so that a row no participant writes shows.
inline std::vector<float> ConcurrentApply(TaskScheduler& scheduler, const Preconditioner<float>& prec,
                                          const std::vector<float>& in, int32_t participants, int32_t granularity) {
    const int32_t n = int32_t(in.size());
    std::vector<float> out(size_t(n), 99.0f);
    const krylov::BarrierHandle first(participants);
    auto body = [&](int index, int count) {
        krylov::BarrierHandle barrier = first.Share();
        const krylov::ConcurrentSolveData data{index, count, krylov::ShareBegin(index, count, n, granularity),
                                               krylov::ShareBegin(index + 1, count, n, granularity), &barrier};
        prec.ConcurrentSolve(krylov::ConstVectorView<float>(in.data(), n), krylov::VectorView<float>(out.data(), n),
                             data);
    };
    if (participants == 1) {
        body(0, 1);
    } else {
        RunOnIdleWorkers(scheduler, participants, body);
    }
    return out;
}

} // namespace tarvo::testing
