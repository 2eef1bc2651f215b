#include "tarvo_core/linear_algebra/krylov/async_pcg.h"
#include "tarvo_core/linear_algebra/krylov/parallel_matrix_vector_product_pool.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_factory.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/low_rank_augmented_matrix.h"
#include "linear_algebra/krylov/krylov_test_support.h"
#include "linear_algebra/krylov/parallel_test_support.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using Vec = Matrix<float, -1, 1>;
using Dense = Matrix<float, -1, -1>;
using UsualDot = krylov::UsualDot;
using L2 = krylov::StatusResidualL2<UsualDot, float>;
using PrecL2 = krylov::StatusPreconditionedResidualL2<UsualDot, float>;
using Induced = krylov::StatusResidualPreconditionerInduced<UsualDot, float>;
using LaplacianView = decltype(MakeConstView(std::declval<const OwningSparseMatrix&>()));

// ||b - A x|| / ||b|| in double, through the operator's own whole product.
template <typename Op> double TrueRelativeResidual(const Op& a, const Vec& b, const Vec& x) {
    Vec ax(a.Rows());
    krylov::RangeProduct(a, x.Data(), ax.Data(), 0, a.Rows());
    double num = 0.0;
    double den = 0.0;
    for (int32_t i = 0; i < a.Rows(); ++i) {
        num += (double(b[i]) - double(ax[i])) * (double(b[i]) - double(ax[i]));
        den += double(b[i]) * double(b[i]);
    }
    return std::sqrt(num / den);
}

struct SolveRun {
    LinearSolverStatus status;
    Vec x;
};

template <typename Criterion, typename Op, typename Solve> SolveRun RunSolver(const Op& a, const Vec& b, const Solve& solve) {
    SolveRun run;
    run.x = Vec(a.Cols());
    run.x.SetZero();
    Criterion criterion(0.0f, 1e-4f, 1e4f);
    run.status = solve(krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                       krylov::VectorView<float>(run.x.Data(), run.x.Rows()), criterion);
    return run;
}

template <typename Criterion, typename Op>
SolveRun Serial(const Op& a, const Vec& b, const details::PrecApplyer<float>& prec, int32_t maxIter = 1000) {
    return RunSolver<Criterion>(a, b, [&](auto bv, auto xv, Criterion& c) {
        return krylov::PCG(a, bv, xv, prec, maxIter, c, false, VerbosityLevel::Silent, true);
    });
}

// With the default start deadline, or with a second (so that the group starts even on a loaded or
// instrumented machine and the parallel path is what runs).
template <typename Criterion, typename Op>
SolveRun Parallel(const Op& a, const Vec& b, const details::PrecApplyer<float>& prec, int32_t maxIter = 1000,
                  int64_t startDeadlineNs = 0) {
    return RunSolver<Criterion>(a, b, [&](auto bv, auto xv, Criterion& c) {
        return krylov::ParallelPCG(a, bv, xv, prec, maxIter, c, false, VerbosityLevel::Silent, true,
                                   startDeadlineNs);
    });
}

constexpr int64_t kPatientStartNs = 1000000000;

void ExpectSameSolve(const SolveRun& got, const SolveRun& want) {
    EXPECT_TRUE(got.status.converged);
    EXPECT_TRUE(want.status.converged);
    EXPECT_NEAR(got.status.iterations, want.status.iterations, 3);
    EXPECT_LT(MaxRelativeDifference(got.x, want.x), 1e-4);
}

// ---- parallel PCG

// Every norm kind and the preconditioners with and without a block size, over compressed rows and
// 3 x 3 blocks, on 1 to 15 workers: the solution of the serial method.
TEST(ParallelPcg, EqualsSerialPcgOnAnyNumberOfWorkers) {
    const OwningSparseMatrix scalar = Poisson3D(32);
    const OwningBlockSparseMatrix<3> blocks = BlockPoisson3D(22);
    const Vec bs = Ramp(scalar.Rows());
    const Vec bb = Ramp(blocks.Rows());
    const auto jacobi = details::CreatePreconditioner<float, 3>(scalar, PreconditionerType::Jacobi);
    const auto blockJacobi = details::CreatePreconditioner<float, 3>(blocks, PreconditionerType::BlockJacobi);
    const details::PrecApplyer<float> onScalar(*jacobi);
    const details::PrecApplyer<float> onBlocks(*blockJacobi);
    const SolveRun scalarL2 = Serial<L2>(scalar, bs, onScalar);
    const SolveRun scalarPrec = Serial<PrecL2>(scalar, bs, onScalar);
    const SolveRun blocksInduced = Serial<Induced>(blocks, bb, onBlocks);
    for (int workers : {1, 2, 8, 15}) {
        SCOPED_TRACE(workers);
        TaskScheduler scheduler(workers);
        for (int64_t deadline : {int64_t(0), kPatientStartNs}) {
            ExpectSameSolve(Parallel<L2>(scalar, bs, onScalar, 1000, deadline), scalarL2);
            ExpectSameSolve(Parallel<PrecL2>(scalar, bs, onScalar, 1000, deadline), scalarPrec);
            ExpectSameSolve(Parallel<Induced>(blocks, bb, onBlocks, 1000, deadline), blocksInduced);
        }
        EXPECT_LT(TrueRelativeResidual(scalar, bs, Parallel<L2>(scalar, bs, onScalar).x), 2e-4);
    }
}

// With most workers busy the group starts smaller than planned (the reductions and barriers then
// count the tasks that started), and with all of them busy it does not start: the serial method
// runs alone on an untouched x and gives exactly its own result. With every worker asleep, the
// default start protocol waits for the placed tasks and the group forms. Its deadline is short (a
// worker held up by other work is not waited for), so on a loaded machine a round may run the
// serial method instead, with the same solve: the rounds go on until one group has formed.
TEST(ParallelPcg, SmallerGroupsAndFailedStarts) {
    const OwningSparseMatrix a = Poisson3D(32);
    const Vec b = Ramp(a.Rows());
    const auto jacobi = details::CreatePreconditioner<float, 3>(a, PreconditionerType::Jacobi);
    const details::PrecApplyer<float> prec(*jacobi);
    const SolveRun serial = Serial<L2>(a, b, prec);
    TaskScheduler scheduler(8);
    for (int busy : {3, 4, 8}) {
        SCOPED_TRACE(busy);
        BusyWorkers occupied(scheduler, busy);
        const SolveRun got = Parallel<L2>(a, b, prec, 1000, kPatientStartNs);
        if (busy == 8) {
            EXPECT_EQ(got.status.iterations, serial.status.iterations);
            EXPECT_EQ(got.status.residualNorm, serial.status.residualNorm);
            EXPECT_EQ(0, std::memcmp(got.x.Data(), serial.x.Data(), sizeof(float) * size_t(a.Rows())));
        } else {
            ExpectSameSolve(got, serial);
        }
    }
    bool formed = false;
    for (int round = 0; round < 100 && !formed; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t started = krylov::parallel_pcg::GetStartStatistics().started;
        ExpectSameSolve(Parallel<L2>(a, b, prec), serial);
        formed = krylov::parallel_pcg::GetStartStatistics().started == started + 1;
    }
    EXPECT_TRUE(formed) << "the default start never formed the group";
}

// The decisions the tasks make from global values: the first check, the iteration limit and a
// zero preconditioned product, each with the serial method's status.
TEST(ParallelPcg, EndsLikeSerialPcg) {
    const OwningSparseMatrix a = Poisson3D(32);
    const auto jacobi = details::CreatePreconditioner<float, 3>(a, PreconditionerType::Jacobi);
    const details::PrecApplyer<float> prec(*jacobi);
    TaskScheduler scheduler(4);
    Vec zero(a.Rows());
    zero.SetZero();
    const Vec b = Ramp(a.Rows());
    struct Case {
        const char* name;
        const Vec& b;
        int32_t maxIter;
    };
    for (const Case& c : {Case{"zero rhs", zero, 100}, Case{"limit", b, 5}, Case{"no iterations", b, 0}}) {
        SCOPED_TRACE(c.name);
        const SolveRun want = Serial<L2>(a, c.b, prec, c.maxIter);
        const SolveRun got = Parallel<L2>(a, c.b, prec, c.maxIter, kPatientStartNs);
        EXPECT_EQ(got.status.iterations, want.status.iterations);
        EXPECT_EQ(got.status.converged, want.status.converged);
        EXPECT_NEAR(got.status.relativeResidualNorm, want.status.relativeResidualNorm,
                    1e-4 * (1.0 + want.status.relativeResidualNorm));
    }
}

// Global sums are bit-identical on every task, for group sizes with and without lane remainders,
// and over many reductions in a row (the two buffers alternate).
TEST(ParallelPcg, ReductionsAreIdenticalOnEveryTask) {
    const int32_t n = 100003;
    std::vector<float> u(static_cast<size_t>(n));
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        u[size_t(i)] = std::sin(0.37f * float(i));
        v[size_t(i)] = std::cos(0.11f * float(i)) + 0.5f;
    }
    double reference = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        reference += double(u[size_t(i)]) * double(v[size_t(i)]);
    }
    TaskScheduler scheduler(16);
    for (int tasks : {1, 3, 4, 7, 16}) {
        SCOPED_TRACE(tasks);
        constexpr int kRounds = 50;
        const krylov::ParallelStatusCheck shared(tasks);
        std::vector<std::vector<float>> sums(static_cast<size_t>(tasks), std::vector<float>(kRounds));
        auto body = [&](int i, int count) {
            krylov::ParallelStatusCheck check = shared;
            const int32_t begin = krylov::ShareBegin(i, count, n, 1);
            const int32_t end = krylov::ShareBegin(i + 1, count, n, 1);
            for (int round = 0; round < kRounds; ++round) {
                sums[size_t(i)][size_t(round)] =
                    krylov::parallel_pcg::ChunkDotAndSync(check, u.data(), v.data(), begin, end, i);
            }
        };
        RunOnIdleWorkers(scheduler, tasks, body);
        for (int i = 0; i < tasks; ++i) {
            EXPECT_EQ(0, std::memcmp(sums[size_t(i)].data(), sums[0].data(), sizeof(float) * kRounds));
        }
        EXPECT_NEAR(sums[0][0], reference, 1e-4 * std::abs(reference));
    }
}

// Row shares start at trunc(k n / T) in 64 bits (k n passes 2^31 here), in whole units; the last
// share ends at the row count.
TEST(ParallelPcg, RowSharesSplitIn64Bits) {
    struct Case {
        int64_t k;
        int64_t shares;
        int32_t rows;
        int32_t unit;
        int32_t begin;
    };
    const std::vector<Case> cases = {
        {14, 15, 2000000000, 1, 1866666666},
        {1, 3, 10, 1, 3},
        {2, 3, 10, 1, 6},
        {3, 3, 10, 1, 10},
        {1, 2, 9, 3, 3},
        {1, 4, 9, 3, 0},
        {7, 15, 1500000000, 3, 699999999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(krylov::ShareBegin(c.k, c.shares, c.rows, c.unit), c.begin) << c.k << "/" << c.shares;
    }
    // A dense operator of 40000 x 40000 is worth 32000 participants, not a wrapped-around count.
    const Dense wide(3, 700000000 / 3);
    EXPECT_EQ(krylov::ParallelWorkEstimate(wide), 2 * 3 * int64_t(700000000 / 3) / 100000);
}

// Sixteen solves at once from tasks on 15 workers, each trying to start its own group: every one
// gives its own serial answer.
TEST(ParallelPcg, ConcurrentSolvesFromTasks) {
    TaskScheduler scheduler(15);
    const OwningSparseMatrix a = Poisson3D(24);
    const auto jacobi = details::CreatePreconditioner<float, 3>(a, PreconditionerType::Jacobi);
    const details::PrecApplyer<float> prec(*jacobi);
    std::vector<Vec> rhs;
    std::vector<SolveRun> want;
    for (int s = 0; s < 16; ++s) {
        Vec b = Ramp(a.Rows());
        b[s] += 10.0f;
        want.push_back(Serial<L2>(a, b, prec));
        rhs.push_back(std::move(b));
    }
    std::vector<SolveRun> got(16);
    TaskSemaphore done(0);
    for (int s = 0; s < 16; ++s) {
        scheduler.AddTask(done, "IslandSolve", [&, s] {
            got[size_t(s)] = Parallel<L2>(a, rhs[size_t(s)], prec, 1000, s % 2 == 0 ? kPatientStartNs : 0);
        });
    }
    done.Wait();
    for (int s = 0; s < 16; ++s) {
        SCOPED_TRACE(s);
        ExpectSameSolve(got[size_t(s)], want[size_t(s)]);
    }
}

// ---- the product pool

template <typename Op> Vec SerialProduct(const Op& a, const Vec& x) {
    Vec y(a.Rows());
    krylov::RangeProduct(a, x.Data(), y.Data(), 0, a.Rows());
    return y;
}

Dense DenseOf(int32_t rows, int32_t cols) {
    Dense a(rows, cols);
    for (int32_t j = 0; j < cols; ++j) {
        for (int32_t i = 0; i < rows; ++i) {
            a(i, j) = std::sin(0.01f * float(i + 3 * j)) + (i == j ? 4.0f : 0.0f);
        }
    }
    return a;
}


TEST(ProductPool, ParallelProductsEqualSerialOnDistinctWorkerThreads) {
    TaskScheduler scheduler(4);
    const Dense dense = DenseOf(1200, 1000);
    const OwningBlockSparseMatrix<3> blocks = BlockPoisson3D(20);
    const Vec xd = Ramp(dense.Cols());
    const Vec xb = Ramp(blocks.Cols());
    for (bool masterTakesPart : {false, true}) {
        SCOPED_TRACE(masterTakesPart);
        Vec y(dense.Rows());
        // P = min(W, R, T) = 4 participants; the master may be one of them.
        auto pool = ParallelPool(dense, masterTakesPart, xd, y, masterTakesPart ? 3 : 4);
        ASSERT_NE(pool, nullptr);
        const std::vector<std::thread::id> ids = pool->WorkerThreadIds();
        const std::unordered_set<std::thread::id> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size());
        EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
        const Vec want = SerialProduct(dense, xd);
        // Several products in a row: each worker sees every command.
        for (int round = 0; round < 3; ++round) {
            (*pool)(xd, y);
            EXPECT_LT(MaxRelativeDifference(y, want), 1e-6);
        }
        EXPECT_EQ(pool->NumProducts(), 4);
        pool.reset();

        Vec yb(blocks.Rows());
        auto blockPool = ParallelPool(blocks, masterTakesPart, xb, yb, masterTakesPart ? 3 : 4);
        ASSERT_NE(blockPool, nullptr);
        (*blockPool)(xb, yb);
        EXPECT_EQ(0, std::memcmp(yb.Data(), SerialProduct(blocks, xb).Data(), sizeof(float) * size_t(yb.Rows())));
    }
}

// Small operators stay on the calling thread; a 10-row operator with much work takes at most 10.
TEST(ProductPool, ParticipantsFollowWorkRowsAndThreads) {
    TaskScheduler scheduler(15);
    const Dense small = DenseOf(100, 100);
    const Vec x = Ramp(100);
    krylov::ParallelMatrixVectorProductPool<Dense> pool(small, false);
    Vec y;
    pool(x, y);
    pool(x, y);
    EXPECT_FALSE(pool.IsParallel());
    EXPECT_EQ(pool.NumProducts(), 2);
    EXPECT_EQ(0, std::memcmp(y.Data(), SerialProduct(small, x).Data(), sizeof(float) * 100));

    const Dense tall = DenseOf(10, 200000);
    const Vec xt = Ramp(200000);
    Vec yt(10);
    auto capped = ParallelPool(tall, false, xt, yt, 10);
    ASSERT_NE(capped, nullptr);
    (*capped)(xt, yt);
    EXPECT_LT(MaxRelativeDifference(yt, SerialProduct(tall, xt)), 1e-6);
}

class ProductPoolMessages : public LogCaptureTest {};

TEST_F(ProductPoolMessages, DoubleShutdownAndSecondInitialisation) {
    TaskScheduler scheduler(4);
    const Dense a = DenseOf(1200, 1000);
    const Vec x = Ramp(a.Cols());
    Vec y(a.Rows());
    auto pool = ParallelPool(a, false, x, y, 4);
    ASSERT_NE(pool, nullptr);
    auto& reports = RecordAssertions();
    pool->InitializePool();
    pool->ShutdownPool();
    EXPECT_FALSE(pool->IsParallel());
    pool->ShutdownPool();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "Pool must be shut down before it's initialized again.");
    EXPECT_EQ(reports[1].message, "Pool has already been shut down.");
    // Shut down, the pool goes on serially, and its destructor still waits for the workers.
    (*pool)(x, y);
    EXPECT_LT(MaxRelativeDifference(y, SerialProduct(a, x)), 1e-6);
    pool.reset();
    EXPECT_EQ(reports.size(), 2u);
}

// Too few idle workers: whatever was placed leaves before the pool drops its state, and the
// products run serially (run under the sanitizers, this shows no task left behind).
TEST(ProductPool, FailedStartLeavesNoTaskBehind) {
    TaskScheduler scheduler(8);
    const Dense a = DenseOf(1200, 1000);
    const Vec x = Ramp(a.Cols());
    for (int busy : {5, 8}) {
        BusyWorkers occupied(scheduler, busy);
        {
            krylov::ParallelMatrixVectorProductPool<Dense> pool(a, false);
            Vec y(a.Rows());
            pool(x, y);
            EXPECT_FALSE(pool.IsParallel());
            EXPECT_LT(MaxRelativeDifference(y, SerialProduct(a, x)), 1e-6);
        }
    }
}

// AsyncApply runs before, then during beside the product, then after: on workers, on one task or
// inline.
TEST(ProductPool, AsyncApplyOrdersTheCallerWork) {
    const Dense a = DenseOf(1200, 1000);
    const Vec x = Ramp(a.Cols());
    const Vec want = SerialProduct(a, x);
    for (int workers : {0, 4}) {
        SCOPED_TRACE(workers);
        std::unique_ptr<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler = std::make_unique<TaskScheduler>(workers);
        }
        krylov::ParallelMatrixVectorProductPool<Dense> pool(a, false);
        Vec y(a.Rows());
        std::string order;
        pool.AsyncApply(
            x, y, [&] { order += "b"; }, [&] { order += "d"; },
            [&] {
                order += "a";
                EXPECT_LT(MaxRelativeDifference(y, want), 1e-6);
            });
        EXPECT_EQ(order, "bda");
    }
}

// ---- asynchronous PCG

template <typename Criterion, typename Op>
SolveRun Async(const Op& a, const Vec& b, const details::PrecApplyer<float>& prec, int32_t restartPeriod,
               float relTol, int32_t maxIter = 2000) {
    SolveRun run;
    run.x = Vec(a.Cols());
    run.x.SetZero();
    Criterion criterion(0.0f, relTol, 1e4f);
    run.status = krylov::AsyncPCG(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                                  krylov::VectorView<float>(run.x.Data(), run.x.Rows()), prec, maxIter, criterion,
                                  false, VerbosityLevel::Silent, true, restartPeriod);
    return run;
}

template <typename Criterion, typename Op>
SolveRun SerialTo(const Op& a, const Vec& b, const details::PrecApplyer<float>& prec, float relTol) {
    SolveRun run;
    run.x = Vec(a.Cols());
    run.x.SetZero();
    Criterion criterion(0.0f, relTol, 1e4f);
    run.status = krylov::PCG(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                             krylov::VectorView<float>(run.x.Data(), run.x.Rows()), prec, 2000, criterion, false,
                             VerbosityLevel::Silent, true);
    return run;
}

// With the pool parallel or serial and the front end's restart every 100 iterations (and every 25),
// on a solve long enough to restart: the solution of serial PCG. The product recurrence drifts in
// float until a restart resets it, so the solve may take more iterations than PCG.
TEST(AsyncPcg, EqualsSerialPcg) {
    const OwningSparseMatrix a = Poisson3D(40, 6.0f);
    const Vec b = Ramp(a.Rows());
    const auto identity = details::CreatePreconditioner<float, 3>(a, PreconditionerType::None);
    const details::PrecApplyer<float> prec(*identity);
    const SolveRun serialL2 = SerialTo<L2>(a, b, prec, 1e-5f);
    const SolveRun serialInduced = SerialTo<Induced>(a, b, prec, 1e-5f);
    for (int workers : {0, 15}) {
        SCOPED_TRACE(workers);
        std::unique_ptr<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler = std::make_unique<TaskScheduler>(workers);
        }
        for (int32_t restart : {25, 100}) {
            SCOPED_TRACE(restart);
            const SolveRun l2 = Async<L2>(a, b, prec, restart, 1e-5f);
            EXPECT_TRUE(l2.status.converged);
            EXPECT_GT(l2.status.iterations, restart);
            EXPECT_LT(MaxRelativeDifference(l2.x, serialL2.x), 1e-4);
            const SolveRun induced = Async<Induced>(a, b, prec, restart, 1e-5f);
            EXPECT_TRUE(induced.status.converged);
            EXPECT_LT(MaxRelativeDifference(induced.x, serialInduced.x), 1e-4);
        }
    }
    // Never restarting and restarting every iteration, and a preconditioned norm with block Jacobi.
    const OwningBlockSparseMatrix<3> blocks = BlockPoisson3D(12);
    const Vec bb = Ramp(blocks.Rows());
    const auto blockJacobi = details::CreatePreconditioner<float, 3>(blocks, PreconditionerType::BlockJacobi);
    const details::PrecApplyer<float> onBlocks(*blockJacobi);
    TaskScheduler scheduler(8);
    const SolveRun want = SerialTo<PrecL2>(blocks, bb, onBlocks, 1e-4f);
    for (int32_t restart : {0, 1}) {
        SCOPED_TRACE(restart);
        const SolveRun got = Async<PrecL2>(blocks, bb, onBlocks, restart, 1e-4f);
        EXPECT_TRUE(got.status.converged);
        EXPECT_LT(MaxRelativeDifference(got.x, want.x), 1e-3);
    }
}

// The early ends: an exact initial guess (after the pool's one product), b = 0 with x != 0, and
// an iteration limit of 0.
TEST(AsyncPcg, EarlyEnds) {
    const OwningSparseMatrix a = Poisson3D(12);
    const auto identity = details::CreatePreconditioner<float, 3>(a, PreconditionerType::None);
    const details::PrecApplyer<float> prec(*identity);
    const Vec b = Ramp(a.Rows());
    Vec zero(a.Rows());
    zero.SetZero();
    {
        const SolveRun solved = Async<L2>(a, b, prec, 100, 1e-4f);
        ASSERT_TRUE(solved.status.converged);
        Vec x = solved.x;
        L2 criterion(0.0f, 1e-3f, 1e4f);
        const LinearSolverStatus again =
            krylov::AsyncPCG(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                             krylov::VectorView<float>(x.Data(), x.Rows()), prec, 100, criterion, false,
                             VerbosityLevel::Silent, true, 100);
        EXPECT_TRUE(again.converged);
        EXPECT_EQ(again.iterations, 0);
    }
    {
        Vec x = Ramp(a.Rows());
        L2 criterion(0.0f, 1e-6f, 1e4f);
        const LinearSolverStatus status =
            krylov::AsyncPCG(a, krylov::ConstVectorView<float>(zero.Data(), zero.Rows()),
                             krylov::VectorView<float>(x.Data(), x.Rows()), prec, 100, criterion, false,
                             VerbosityLevel::Silent, true, 100);
        EXPECT_FALSE(status.converged);
        EXPECT_EQ(status.iterations, 0);
    }
    const SolveRun limited = Async<L2>(a, b, prec, 100, 1e-4f, 0);
    EXPECT_FALSE(limited.status.converged);
    EXPECT_EQ(limited.status.iterations, 1);
}

// The solver ends converged only on a true residual: on operators where its product recurrence
// drifts in float it gives CG's solution, and the norm it reports is the one of b - A x.

// 1 / (1 + |i - j|) + 0.5 on the diagonal: symmetric positive definite and full. The recurrence
// ran away on it (x off by orders of magnitude).
Dense Toeplitz(int32_t n) {
    Dense a(n, n);
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            a(i, j) = 1.0f / (1.0f + std::abs(float(i - j))) + (i == j ? 0.5f : 0.0f);
        }
    }
    return a;
}

// The 29^3 grid Laplacian (24,389 rows; diagonal 6 is the plain one) plus s V V^T of rank 8.
LowRankAugmentedMatrix<LaplacianView> Corrected(const OwningSparseMatrix& laplacian, float scale) {
    constexpr int32_t kRank = 8;
    LowRankAugmentedMatrix<LaplacianView> op(MakeConstView(laplacian), kRank);
    const int32_t n = op.Rows();
    Dense u(n, kRank);
    Dense v(n, kRank);
    const float norm = 1.0f / std::sqrt(float(n) * 0.5f);
    for (int32_t j = 0; j < kRank; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            v(i, j) = norm * std::sin(0.37f * float(i) + 1.1f * float(j) + 0.5f);
            u(i, j) = scale * v(i, j);
        }
    }
    op.AppendLowRank(u, v);
    return op;
}

// CG and the asynchronous solver (restart period 100, as the front end runs it) at relTol 1e-6,
// with and without workers for the product pool.
template <typename Op> void ExpectCgSolution(const Op& a, const details::PrecApplyer<float>& prec) {
    const Vec b = Ramp(a.Rows());
    const SolveRun cg = SerialTo<L2>(a, b, prec, 1e-6f);
    ASSERT_TRUE(cg.status.converged);
    for (int workers : {0, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::unique_ptr<TaskScheduler> scheduler;
        if (workers > 0) {
            scheduler = std::make_unique<TaskScheduler>(workers);
        }
        const SolveRun async = Async<L2>(a, b, prec, 100, 1e-6f);
        EXPECT_TRUE(async.status.converged);
        EXPECT_LT(MaxRelativeDifference(async.x, cg.x), 1e-5);
        // The reported norm is the true one of the returned x.
        const double actual = TrueRelativeResidual(a, b, async.x);
        EXPECT_NEAR(async.status.relativeResidualNorm, actual, 0.05 * actual);
    }
}

TEST(AsyncPcg, DenseSpdMatrixGivesCgSolution) {
    const Dense a = Toeplitz(2000);
    const auto none = details::CreatePreconditioner<float, 3>(a, PreconditionerType::None);
    ExpectCgSolution(a, details::PrecApplyer<float>(*none));
}

// Diagonal 6 ran away; 6.5 with the small correction reported convergence with a true residual
// twenty times the tolerance.
TEST(AsyncPcg, LowRankCorrectedLaplaciansGiveCgSolution) {
    struct Case {
        float diagonal;
        float scale;
    };
    for (const Case& c : {Case{6.0f, 0.5f}, Case{6.0f, 50.0f}, Case{6.5f, 0.5f}, Case{6.5f, 5.0f}}) {
        SCOPED_TRACE("diagonal " + std::to_string(c.diagonal) + ", scale " + std::to_string(c.scale));
        const OwningSparseMatrix laplacian = Poisson3D(29, c.diagonal);
        const auto op = Corrected(laplacian, c.scale);
        const auto none = details::CreatePreconditioner<float, 3>(laplacian, PreconditionerType::None);
        ExpectCgSolution(op, details::PrecApplyer<float>(*none));
    }
}

// ---- the front end's dispatch

TEST(ParallelKrylovDispatch, LinearSolverRunsParallelAndAsyncCg) {
    TaskScheduler scheduler(6);
    const OwningBlockSparseMatrix<3> a = BlockPoisson3D(22);
    const Vec b = Ramp(a.Rows());
    for (LinearSolverType type : {LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
        for (LinearSolverConvergenceNorm norm :
             {LinearSolverConvergenceNorm::ResidualL2, LinearSolverConvergenceNorm::PreconditionedResidualL2,
              LinearSolverConvergenceNorm::ResidualPreconditionerInduced}) {
            SCOPED_TRACE(int(type) * 10 + int(norm));
            KrylovSolverParams params;
            params.solverType = type;
            params.normType = norm;
            params.preconditionerType = PreconditionerType::BlockJacobi;
            params.relTol = 1e-6;
            params.maxIter = 1000;
            LinearSolver<float> solver(params);
            Vec x(a.Rows());
            x.SetZero();
            const LinearSolverStatus status = solver.Solve<3>(a, b, x, true);
            EXPECT_TRUE(status.converged);
            EXPECT_LT(TrueRelativeResidual(a, b, x), 1e-4);
        }
    }
}

} // namespace
} // namespace tarvo::testing
