#pragma once

// Parallel PCG: one group of scheduler tasks, resident for the whole solve, each owning one
// contiguous row range of every vector. A task computes its rows of the operator product, of the
// vector updates and of the preconditioner apply (ConcurrentSolve); the tasks meet only in global
// dot products, which every task sums in the same order so that all of them see the same float and
// take the same branch, and in counting barriers.
//
// The group starts completely or not at all: the tasks pass a start protocol that waits for every
// placed task to arrive (a sleeping worker takes tens of microseconds to wake, more on a loaded
// machine), up to a deadline that only a worker held up by other work reaches. When too few tasks
// could be placed or the deadline passes, the same call runs the serial PCG with the same
// arguments (x is not touched by the failed attempt). The driver always waits for
// every placed task before it returns, so nothing a task can still reach is released under it.
//
// Inside each task the thread runs in local single-threaded mode: nested parallel helpers (the
// preconditioner's, the operator's range products) run serially on it. No wait after the start has
// a time-out; waits spin and give up the processor about every millisecond.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/krylov/barrier.h"
#include "tarvo_core/linear_algebra/krylov/parallel_operator.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"
#include "tarvo_core/linear_algebra/krylov/stopping_criterion.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

// The start deadline of the worker group: base plus a share per planned worker, in nanoseconds.
// Placed tasks run on idle workers, so they arrive unless one of those took other work first; the
// deadline bounds only that case.
#ifndef TARVO_PARALLEL_PCG_START_BASE_NS
#define TARVO_PARALLEL_PCG_START_BASE_NS 50000000
#endif
#ifndef TARVO_PARALLEL_PCG_START_PER_WORKER_NS
#define TARVO_PARALLEL_PCG_START_PER_WORKER_NS 0
#endif

namespace tarvo::krylov {

// A global sum over the tasks with two buffers, so that a fast task can store its share of the
// next reduction while slower ones still read the current one. Copies share the buffers; each task
// works on its own copy (its own parity).
struct TARVO_CORE_API ParallelStatusCheck {
    explicit ParallelStatusCheck(int32_t numWorkers);

    int32_t numParticipants = 0;
    std::shared_ptr<std::array<std::vector<float>, 2>> partialSums;
    std::shared_ptr<std::array<std::atomic<int32_t>, 2>> counters;
    int32_t parity = 0;
};

// The start protocol of a worker group of numWorkers planned tasks.
struct TARVO_CORE_API ParallelStartGate {
    explicit ParallelStartGate(int32_t numWorkers)
        : arrived(numWorkers), committed(numWorkers), numWorkers(numWorkers) {}

    // Entered once by every started task (numTasks of them, the leader being task 0): true when
    // the whole group starts, the same answer on every task.
    static bool Signal(ParallelStartGate& gate, std::chrono::steady_clock::time_point deadline, int32_t numTasks,
                       bool isLeader);

    TaskSemaphore arrived;
    TaskSemaphore committed;
    int32_t numWorkers = 0;
};

namespace parallel_pcg {

// The global u.v over every task's rows [rowBegin, rowEnd), bit-identical on every task.
TARVO_CORE_API float ChunkDotAndSync(ParallelStatusCheck& check, const float* u, const float* v, int32_t rowBegin,
                                     int32_t rowEnd, int32_t taskIndex);

// Process-wide counts of parallel starts: attempts that planned a group of two or more, and those
// whose group started. For reports on how often the parallel path runs; results never depend on it.
struct StartStatistics {
    int64_t attempts = 0;
    int64_t started = 0;
};
TARVO_CORE_API StartStatistics GetStartStatistics();
TARVO_CORE_API void CountStart(bool started);

} // namespace parallel_pcg

namespace parallel_pcg_detail {

inline void Copy(const float* in, float* out, int32_t begin, int32_t end) {
    if (end > begin) {
        std::memcpy(out + begin, in + begin, sizeof(float) * size_t(end - begin));
    }
}

} // namespace parallel_pcg_detail

// Solves A x = b from the initial guess in x, like PCG with the same arguments. A preconditioner
// without ConcurrentSolve (SupportsConcurrentSolve false) makes it the serial PCG; the criterion
// must hold no recycling bin. startDeadlineNs replaces the start deadline of the group when
// positive.
template <typename Criterion, typename Op>
LinearSolverStatus ParallelPCG(const Op& A, const ConstVectorView<float>& b, const VectorView<float>& x,
                               const details::PrecApplyer<float>& prec, int32_t maxIter, Criterion& criterion,
                               bool abortIfNotSpd, VerbosityLevel verbosity, bool flexible,
                               int64_t startDeadlineNs = 0) {
    constexpr LinearSolverConvergenceNorm kNorm = Criterion::kNorm;
    using parallel_pcg::ChunkDotAndSync;
    using parallel_pcg_detail::Copy;

    // A preconditioner that cannot apply by row ranges would refuse on every task: the same
    // arguments go to the serial method before any group is planned.
    if (!prec.Get().SupportsConcurrentSolve()) {
        return PCG(A, b, x, prec, maxIter, criterion, abortIfNotSpd, verbosity, flexible);
    }

    // 1. The group size.
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int32_t n = A.Rows();
    const int32_t precUnit = PreconditionerRowUnit(prec.Get());
    const int32_t N = n != x.Rows() ? 0 : NumParallelPCGWorkers(A);
    std::atomic<bool> parallel(scheduler != nullptr && N > 1);
    if (!parallel.load()) {
        return PCG(A, b, x, prec, maxIter, criterion, abortIfNotSpd, verbosity, flexible);
    }

    // 2., 3. Work vectors and the thresholds from the right-hand side.
    FloatVector r(b.Rows());
    Copy(b.Data(), r.Data(), 0, b.Rows());
    FloatVector z(n);
    FloatVector p(n);
    FloatVector t(n);
    if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualL2) {
        criterion.Initialize(pcg_detail::Dot(r, r));
    } else {
        pcg_detail::Apply(prec, r, z);
        criterion.Initialize(kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2 ? pcg_detail::Dot(z, z)
                                                                                           : pcg_detail::Dot(r, z));
    }

    // 4., 5. Synchronisation objects and the task.
    const BarrierHandle barrier(N);
    const ParallelStatusCheck statusCheck(N);
    ParallelStartGate gate(N);
    const int64_t deadlineNs = startDeadlineNs > 0 ? startDeadlineNs
                                                   : int64_t(N) * TARVO_PARALLEL_PCG_START_PER_WORKER_NS +
                                                         TARVO_PARALLEL_PCG_START_BASE_NS;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadlineNs);
    const Preconditioner<float>& precObject = prec.Get();
    LinearSolverStatus result;
    const int32_t minTasks = (N + 1) / 2;

    auto body = [&](const int32_t i, const int32_t T) {
        // A group below the minimum never starts (the driver solves serially): touch nothing.
        if (T < minTasks) {
            parallel.store(false, std::memory_order_release);
            return;
        }
        const bool leader = i == 0;
        if (!ParallelStartGate::Signal(gate, deadline, T, leader)) {
            parallel.store(false, std::memory_order_release);
            return;
        }
        // The split of the started count, the same on every task, so that all of them give up
        // together when it does not fit the preconditioner's units.
        const std::vector<int32_t> bounds = ParticipantRowBounds(A, T, precUnit);
        if (bounds.empty()) {
            parallel.store(false, std::memory_order_release);
            return;
        }
        const int32_t rowBegin = bounds[size_t(i)];
        const int32_t rowEnd = bounds[size_t(i) + 1];
        Criterion crit = criterion;
        BarrierHandle bar = barrier.Share();
        bar.numThreads = T;
        bar.target = uint64_t(T);
        ParallelStatusCheck check = statusCheck;
        check.numParticipants = T;
        if (leader && T < N) {
            (*check.counters)[size_t(check.parity)].fetch_add(T - N);
        }
        float* xd = x.Data();
        float* rd = r.Data();
        float* zd = z.Data();
        float* pd = p.Data();
        float* td = t.Data();
        const ConcurrentSolveData data{i, T, rowBegin, rowEnd, &bar};
        const ConstVectorView<float> rIn(rd, n);
        const VectorView<float> zOut(zd, n);
        auto global = [&](const float* u, const float* v) { return ChunkDotAndSync(check, u, v, rowBegin, rowEnd, i); };
        auto finish = [&](int32_t iterations, bool converged) {
            if (leader) {
                result = crit.Finish(iterations, converged);
            }
        };
        // The status check on the task's copy: every task sees the same s and decides alike.
        auto stops = [&](float s, int32_t k) {
            if constexpr (kNorm != LinearSolverConvergenceNorm::ResidualPreconditionerInduced) {
                TARVO_ASSERT_MSG(!crit._container.has_value(), "Parallel status check does not support recycling.");
            }
            const CheckResult c = crit.Classify(s);
            if (c != CheckResult::Continue) {
                finish(k, c == CheckResult::Converged);
                return true;
            }
            return false;
        };

        // 4. r = b - A x over the task's rows.
        RangeProduct(A, xd, td, rowBegin, rowEnd);
        for (int32_t j = rowBegin; j < rowEnd; ++j) {
            rd[j] -= td[j];
        }
        // 5. Initial check and first direction.
        float rho = 0.0f;
        if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualL2) {
            if (stops(global(rd, rd), 0)) {
                return;
            }
            ArriveAndWait(bar);
            precObject.ConcurrentSolve(rIn, zOut, data);
            Copy(zd, pd, rowBegin, rowEnd);
            rho = global(rd, zd);
        } else if constexpr (kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2) {
            ArriveAndWait(bar);
            precObject.ConcurrentSolve(rIn, zOut, data);
            if (stops(global(zd, zd), 0)) {
                return;
            }
            Copy(zd, pd, rowBegin, rowEnd);
            rho = global(rd, zd);
        } else {
            ArriveAndWait(bar);
            precObject.ConcurrentSolve(rIn, zOut, data);
            rho = global(rd, zd);
            if (stops(rho, 0)) {
                return;
            }
            Copy(zd, pd, rowBegin, rowEnd);
        }
        // 6.
        if (maxIter < 1) {
            finish(maxIter + 1, false);
            return;
        }
        // 7.
        for (int32_t k = 1; k <= maxIter; ++k) {
            ArriveAndWait(bar);
            RangeProduct(A, pd, td, rowBegin, rowEnd);
            const float delta = global(pd, td);
            if (delta <= 0.0f) {
                if (abortIfNotSpd) {
                    finish(k, false);
                    return;
                }
                if (leader && LogsWarnings(verbosity)) {
                    TARVO_LOG_WARNING("Matrix does not seem to be SPD at iteration %d. A-dot product: %e.", int(k),
                                      double(delta));
                }
            }
            const float alpha = rho / delta;
            // A zero or non-finite curvature would put infinities into x: keep the previous iterate.
            if (delta == 0.0f || !std::isfinite(delta) || !std::isfinite(alpha)) {
                finish(k, false);
                return;
            }
            for (int32_t j = rowBegin; j < rowEnd; ++j) {
                xd[j] = std::fma(alpha, pd[j], xd[j]);
                rd[j] = std::fma(-alpha, td[j], rd[j]);
            }
            if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualL2) {
                if (stops(global(rd, rd), k)) {
                    return;
                }
            }
            float rhoOld = 0.0f;
            if (flexible && k >= 2) {
                rhoOld = global(rd, zd);
            } else {
                ArriveAndWait(bar);
            }
            precObject.ConcurrentSolve(rIn, zOut, data);
            if constexpr (kNorm == LinearSolverConvergenceNorm::PreconditionedResidualL2) {
                if (stops(global(zd, zd), k)) {
                    return;
                }
            }
            const float rhoNew = global(rd, zd);
            if constexpr (kNorm == LinearSolverConvergenceNorm::ResidualPreconditionerInduced) {
                if (stops(rhoNew, k)) {
                    return;
                }
            }
            if (rhoNew == 0.0f || !std::isfinite(rhoNew)) {
                if (leader && rhoNew == 0.0f && LogsErrors(verbosity)) {
                    TARVO_LOG_ERROR("Zero Preconditioner-dot product at iteration %d.", int(k));
                }
                finish(k, false);
                return;
            }
            const float beta = (rhoNew - rhoOld) / rho;
            for (int32_t j = rowBegin; j < rowEnd; ++j) {
                pd[j] = std::fma(beta, pd[j], zd[j]);
            }
            rho = rhoNew;
        }
        finish(maxIter + 1, false);
    };

    // 6., 7. Place the group; wait for every placed task whatever happened to the start.
    TaskSemaphore completion(0);
    const int32_t placed = scheduler->BatchEnqueueOnAvailableWorkers(
        completion,
        [&body, completion](int taskIndex, int numTasks) {
            TaskScheduler::PushLocalSingleThreadedMode();
            body(taskIndex, numTasks);
            TaskScheduler::PopLocalSingleThreadedMode();
            completion.Done(1);
        },
        minTasks, N, true);
    if (placed < minTasks) {
        parallel.store(false, std::memory_order_release);
    }
    completion.Wait();
    const bool ran = parallel.load(std::memory_order_acquire);
    parallel_pcg::CountStart(ran);
    // 8., 9.
    // The tasks tested their own copies of the criterion: the result carries the final norms.
    if (ran) {
        return result;
    }
    return PCG(A, b, x, prec, maxIter, criterion, abortIfNotSpd, verbosity, flexible);
}

} // namespace tarvo::krylov
