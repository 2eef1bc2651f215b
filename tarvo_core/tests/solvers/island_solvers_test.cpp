#include "tarvo_core/solvers/linear_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "linear_algebra/krylov/parallel_test_support.h"
#include "solvers/island_test_support.h"
#include "tarvo_core/linear_algebra/krylov/async_pcg.h"
#include "tarvo_core/linear_algebra/krylov/parallel_matrix_vector_product_pool.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

// Island solves end to end: preconditioners over the condensed island matrix, the parallel and
// asynchronous conjugate gradients on islands whose actors have different block sizes, the split
// of their rows among a worker group, the recycled directions of augmented CG multiplied in one
// product, and every Krylov kind under every convergence norm.

namespace tarvo {
namespace {

using Dense = Matrix<float, -1, -1>;
using Vec = Matrix<float, -1, 1>;
using ConstView = krylov::ConstVectorView<float>;
using View = krylov::VectorView<float>;
using Island = IslandOperators<float>;
using L2 = krylov::StatusResidualL2<krylov::UsualDot, float>;
using namespace testing;

constexpr int64_t kPatientStartNs = 1000000000;

Vec Product(const Island& island, const Vec& x) {
    Vec y(island.Rows());
    island.Apply(ConstDenseVectorViewOf<float>(x.Data(), x.Rows()), DenseVectorViewOf<float>(y.Data(), y.Rows()));
    return y;
}

double TrueRelativeResidual(const Island& island, const Vec& b, const Vec& x) {
    const Vec ax = Product(island, x);
    double num = 0.0;
    double den = 0.0;
    for (int32_t i = 0; i < b.Rows(); ++i) {
        num += (double(b[i]) - double(ax[i])) * (double(b[i]) - double(ax[i]));
        den += double(b[i]) * double(b[i]);
    }
    return den == 0.0 ? std::sqrt(num) : std::sqrt(num / den);
}

// max |a - b| / max |b|.
double Difference(const Vec& a, const Vec& b) {
    double diff = 0.0;
    double scale = 0.0;
    for (int32_t i = 0; i < b.Rows(); ++i) {
        diff = std::max(diff, std::abs(double(a[i]) - double(b[i])));
        scale = std::max(scale, std::abs(double(b[i])));
    }
    return diff / scale;
}

bool SameBits(const Vec& a, const Vec& b) {
    return a.Rows() == b.Rows() && std::memcmp(a.Data(), b.Data(), sizeof(float) * size_t(a.Rows())) == 0;
}

KrylovSolverParams ParamsOf(LinearSolverType solver, PreconditionerType prec, double relTol = 1e-6) {
    KrylovSolverParams params;
    params.solverType = solver;
    params.preconditionerType = prec;
    params.absTol = 0.0;
    params.relTol = relTol;
    params.maxIter = 1000;
    params.verbosity = VerbosityLevel::Silent;
    return params;
}

struct Solved {
    LinearSolverStatus status;
    Vec x;
};

Solved SolveIsland(LinearSolver<float>& solver, const Island& island, const Vec& b) {
    Solved run;
    run.x = Vec(island.Cols());
    run.x.SetZero();
    const ConstView bv(b.Data(), b.Rows());
    View xv(run.x.Data(), run.x.Rows());
    run.status = solver.Solve<3>(island, bv, xv, true);
    return run;
}

Solved SolveIsland(const KrylovSolverParams& params, const Island& island, const Vec& b) {
    LinearSolver<float> solver(params);
    return SolveIsland(solver, island, b);
}

// The serial or parallel PCG with a residual criterion at a relative 1e-6, from x = 0.
template <bool kParallel>
Solved Pcg(const Island& island, const Vec& b, const Preconditioner<float>& prec, int64_t deadlineNs = kPatientStartNs) {
    Solved run;
    run.x = Vec(island.Cols());
    run.x.SetZero();
    L2 criterion(0.0f, 1e-6f, 1e4f);
    const ConstView bv(b.Data(), b.Rows());
    const View xv(run.x.Data(), run.x.Rows());
    const details::PrecApplyer<float> applier(prec);
    if constexpr (kParallel) {
        run.status = krylov::ParallelPCG(island, bv, xv, applier, 1000, criterion, false, VerbosityLevel::Silent, true,
                                         deadlineNs);
    } else {
        run.status = krylov::PCG(island, bv, xv, applier, 1000, criterion, false, VerbosityLevel::Silent, true);
    }
    return run;
}

// Parallel PCG until its group starts (a loaded machine may have no idle worker for a moment);
// the solve of the last attempt and whether a group ran.
Solved ParallelUntilStarted(const Island& island, const Vec& b, const Preconditioner<float>& prec, bool& started) {
    Solved run;
    started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
        const krylov::parallel_pcg::StartStatistics before = krylov::parallel_pcg::GetStartStatistics();
        run = Pcg<true>(island, b, prec);
        started = krylov::parallel_pcg::GetStartStatistics().started > before.started;
        if (!started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return run;
}

// The parallel PCG with a group that started gives the serial solve.
void ExpectParallelStartsAndSolvesAsSerial(const Island& island, const Vec& b, const Preconditioner<float>& prec,
                                           const Solved& serial) {
    bool started = false;
    const Solved parallel = ParallelUntilStarted(island, b, prec, started);
    EXPECT_TRUE(started);
    EXPECT_TRUE(parallel.status.converged);
    EXPECT_LT(Difference(parallel.x, serial.x), 1e-5);
}

bool HasMessage(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

class IslandSolversTest : public testing::LogCaptureTest {};

// ---- preconditioners over the condensed island matrix

// Two actors of four 3 x 3 blocks each, coupled through one block and its mirror: condensed, a
// block-tridiagonal matrix, whose incomplete factors have no fill to drop and are exact.
struct CoupledChains {
    OwningBlockSparseMatrixOf<float, 3> block0 = BlockChain<3>(4, 6.0f);
    OwningBlockSparseMatrixOf<float, 3> block1 = BlockChain<3>(4, 5.0f);
    OwningBlockSparseMatrixOf<float, 3> coupling = BlockDiagonal<3>(1, -0.5f);
    OwningSparseMatrixOf<float> scalar0 = ScalarChain(12, 4.0f);
    OwningSparseMatrixOf<float> scalar1 = ScalarChain(12, 3.5f);
    OwningSparseMatrixOf<float> scalarCoupling = SingleEntry(1, 1, -0.5f);
    IslandParts blocks;
    IslandParts scalars;

    CoupledChains() {
        blocks.actors = {{0, ViewOf(block0)}, {12, ViewOf(block1)}};
        blocks.Couple(9, 12, ViewOf(coupling), ViewOf(coupling));
        scalars.actors = {{0, ViewOf(scalar0)}, {12, ViewOf(scalar1)}};
        scalars.Couple(11, 12, ViewOf(scalarCoupling), ViewOf(scalarCoupling));
    }
};

template <typename Prec> const Prec* As(const std::unique_ptr<Preconditioner<float>>& prec) {
    return dynamic_cast<const Prec*>(prec.get());
}

// ||A M^-1 b - b|| / ||b||: 0 for an exact factorisation.
double PreconditionerResidual(const Island& island, const Preconditioner<float>& prec, const Vec& b) {
    Vec z(b.Rows());
    prec.Solve(ConstView(b.Data(), b.Rows()), View(z.Data(), z.Rows()));
    return TrueRelativeResidual(island, b, z);
}

TEST_F(IslandSolversTest, IncompleteFactorsOverTheCondensedMatrixAreExactOnBlockTridiagonalIslands) {
    CoupledChains chains;
    const Island blocks = chains.blocks.Build();
    const Island scalars = chains.scalars.Build();
    ASSERT_EQ(blocks.CondenseFullMatrix().index(), 0u);
    ASSERT_EQ(scalars.CondenseFullMatrix().index(), 2u);
    const Vec b = Ramp(24);

    using BlockIlu = krylov::RelaxedILUPrec<OwningBlockSparseMatrixOf<float, 3>>;
    using BlockIc = krylov::IncompleteCholeskyPrec<OwningBlockSparseMatrixOf<float, 3>>;
    using ScalarIlu = krylov::RelaxedILUPrec<OwningSparseMatrixOf<float>>;
    using ScalarIc = krylov::IncompleteCholeskyPrec<OwningSparseMatrixOf<float>>;
    const auto blockIlu = details::CreatePreconditioner<float, 3>(blocks, PreconditionerType::ILU0);
    const auto blockIc = details::CreatePreconditioner<float, 3>(blocks, PreconditionerType::IC0);
    const auto scalarIlu = details::CreatePreconditioner<float, 3>(scalars, PreconditionerType::ILU0);
    const auto scalarIc = details::CreatePreconditioner<float, 3>(scalars, PreconditionerType::IC0);
    ASSERT_NE(As<BlockIlu>(blockIlu), nullptr);
    ASSERT_NE(As<BlockIc>(blockIc), nullptr);
    ASSERT_NE(As<ScalarIlu>(scalarIlu), nullptr);
    ASSERT_NE(As<ScalarIc>(scalarIc), nullptr);
    EXPECT_LT(PreconditionerResidual(blocks, *blockIlu, b), 1e-5);
    EXPECT_LT(PreconditionerResidual(blocks, *blockIc, b), 1e-5);
    EXPECT_LT(PreconditionerResidual(scalars, *scalarIlu, b), 1e-5);
    EXPECT_LT(PreconditionerResidual(scalars, *scalarIc, b), 1e-5);
    // Coloured SSOR colours the block rows of the block island, the scalar rows of the other.
    using BlockColored = krylov::ColoredSSORPrec<OwningBlockSparseMatrixOf<float, 3>>;
    const auto colored = details::CreatePreconditioner<float, 3>(blocks, PreconditionerType::ColoredSSOR);
    EXPECT_NE(As<BlockColored>(colored), nullptr);
    EXPECT_TRUE(Texts(LogChannel::Error).empty());
}

TEST_F(IslandSolversTest, ReuseCountOneRefreshesInPlaceOrRebuildsByKind) {
    CoupledChains chains;
    const Island island = chains.blocks.Build();
    struct Case {
        PreconditionerType kind;
        bool inPlace;
    };
    const Case cases[] = {{PreconditionerType::Jacobi, true},       {PreconditionerType::BlockJacobi, true},
                          {PreconditionerType::SymInverse, true},   {PreconditionerType::LU, false},
                          {PreconditionerType::LDLT, false},        {PreconditionerType::ILU0, false},
                          {PreconditionerType::IC0, false},         {PreconditionerType::ColoredSSOR, false}};
    const Vec b = Ramp(24);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        PreconditionerRecyclingManager<float> manager;
        manager.Update<3>(island, true, c.kind, 1);
        const Preconditioner<float>* first = manager.GetPreconditioner();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->GetType(), c.kind);
        // New values in the same storage: the refreshed preconditioner must follow them.
        const float old = chains.block0._v[0];
        chains.block0._v[0] = old * 3.0f;
        manager.Update<3>(island, true, c.kind, 1);
        EXPECT_EQ(manager.GetPreconditioner() == first, c.inPlace);
        EXPECT_EQ(manager.GetUseCount(), 1);
        const auto fresh = details::CreatePreconditioner<float, 3>(island, c.kind);
        Vec got(24);
        Vec want(24);
        manager.GetPreconditioner()->Solve(ConstView(b.Data(), 24), View(got.Data(), 24));
        fresh->Solve(ConstView(b.Data(), 24), View(want.Data(), 24));
        EXPECT_LT(Difference(got, want), 1e-6);
        chains.block0._v[0] = old;
    }
}

TEST_F(IslandSolversTest, CondensedBlockEdgeCases) {
    // A 3 x 3-block actor whose block row 1 stores no diagonal block: the block ILU(0) stops there.
    {
        DynamicArray<int> ptr;
        DynamicArray<int> idx;
        DynamicArray<float> v;
        ptr.push_back(0);
        const std::vector<std::vector<int>> rows = {{0, 1}, {0, 2}, {1, 2}};
        for (const auto& cols : rows) {
            for (int c : cols) {
                idx.push_back(c);
            }
            const size_t base = v.size();
            v.Resize(base + 9 * cols.size(), 0.0f);
            for (size_t k = 0; k < cols.size(); ++k) {
                for (int d = 0; d < 3; ++d) {
                    v[base + size_t(d) * 3 * cols.size() + 3 * k + size_t(d)] = 1.0f;
                }
            }
            ptr.push_back(int(idx.size()));
        }
        const OwningBlockSparseMatrixOf<float, 3> holed(3, std::move(ptr), std::move(idx), std::move(v));
        IslandParts parts;
        parts.actors = {{0, ViewOf(holed)}};
        const Island island = parts.Build();
        const auto ilu = details::CreatePreconditioner<float, 3>(island, PreconditionerType::ILU0);
        ASSERT_NE(ilu, nullptr);
        EXPECT_TRUE(HasMessage(Texts(LogChannel::Error), "Zero pivot at block row 1."));
        Vec z(9);
        const Vec b = Ramp(9);
        ilu->Solve(ConstView(b.Data(), 9), View(z.Data(), 9));
    }
    // Block Jacobi over a 4 x 4-block island: the 3 x 3 windows [3, 6) and [6, 9) straddle two
    // block rows and two block columns; each window's inverse is that of the dense matrix's window.
    {
        const OwningBlockSparseMatrixOf<float, 4> chain = BlockChain<4>(3, 6.0f, 0.1f);
        IslandParts parts;
        parts.actors = {{0, ViewOf(chain)}};
        const Island island = parts.Build();
        ASSERT_EQ(island.CondenseFullMatrix().index(), 1u);
        const auto jacobi = details::CreatePreconditioner<float, 3>(island, PreconditionerType::BlockJacobi);
        using Windows = krylov::BlockJacobiPrec<float, 3>;
        ASSERT_NE(As<Windows>(jacobi), nullptr);
        const Dense dense = details::DenseOperator(island.FullSparseMatrix());
        const Vec b = Ramp(12);
        Vec z(12);
        jacobi->Solve(ConstView(b.Data(), 12), View(z.Data(), 12));
        for (int32_t w = 0; w < 4; ++w) {
            Dense window(3, 3);
            for (int32_t j = 0; j < 3; ++j) {
                for (int32_t i = 0; i < 3; ++i) {
                    window(i, j) = dense(3 * w + i, 3 * w + j);
                }
            }
            // window z = b on the window's rows.
            for (int32_t i = 0; i < 3; ++i) {
                float sum = 0.0f;
                for (int32_t j = 0; j < 3; ++j) {
                    sum += window(i, j) * z[3 * w + j];
                }
                EXPECT_NEAR(sum, b[3 * w + i], 1e-5f) << "window " << w << " row " << i;
            }
        }
        // The window [3, 6) reaches into the neighbour blocks (0, 1) and (1, 0).
        EXPECT_EQ(dense(3, 4), 0.1f);
        EXPECT_EQ(dense(4, 3), 0.1f);
    }
    // A requested shift of 0.1 over a matrix whose scalar diagonal averages 2 applies 0.2.
    {
        const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(4, 2.0f);
        const krylov::IncompleteCholeskyPrec<OwningBlockSparseMatrixOf<float, 3>> shifted(chain, 0, 0.1f);
        EXPECT_FLOAT_EQ(shifted.Shift(), 0.2f);
    }
}

// ---- the mixed island in parallel

TEST_F(IslandSolversTest, MixedIslandSolvesInParallelAsSerialCg) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    MixedIsland mixed;
    const Island island = mixed.Build();
    ASSERT_EQ(island.Rows(), 50006);
    const Vec b = Ramp(island.Rows());
    for (PreconditionerType prec :
         {PreconditionerType::PerActor, PreconditionerType::Jacobi, PreconditionerType::ColoredSSOR}) {
        SCOPED_TRACE(int(prec));
        const Solved reference = SolveIsland(ParamsOf(LinearSolverType::CG, prec), island, b);
        ASSERT_TRUE(reference.status.converged);
        EXPECT_LT(TrueRelativeResidual(island, b, reference.x), 2e-6);
        for (int workers : {1, 2, 8, 15}) {
            SCOPED_TRACE(workers);
            TaskScheduler scheduler(workers);
            for (LinearSolverType type : {LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
                SCOPED_TRACE(int(type));
                const Solved got = SolveIsland(ParamsOf(type, prec), island, b);
                EXPECT_TRUE(got.status.converged);
                EXPECT_LT(Difference(got.x, reference.x), 1e-5);
            }
        }
    }
    for (const testing::RecordedAssertion& report : reports) {
        ADD_FAILURE() << report.expression << ": " << report.message;
    }
}

TEST_F(IslandSolversTest, MixedIslandGroupsAndPoolsStartOnIdleWorkers) {
    MixedIsland mixed;
    const Island island = mixed.Build();
    const Vec b = Ramp(island.Rows());
    const auto jacobi = details::CreatePreconditioner<float, 3>(island, PreconditionerType::Jacobi);
    const Solved serial = Pcg<false>(island, b, *jacobi);
    TaskScheduler scheduler(8);
    EXPECT_EQ(krylov::NumParallelPCGWorkers(island), 9);
    ExpectParallelStartsAndSolvesAsSerial(island, b, *jacobi, serial);

    // The pool's workers and, when it takes part, its master cut the rows by the island's split.
    const Vec x = Ramp(island.Cols());
    const Vec want = Product(island, x);
    for (bool masterTakesPart : {false, true}) {
        SCOPED_TRACE(masterTakesPart);
        Vec y(island.Rows());
        // Eight other threads: eight loops, or seven and the master.
        const auto pool = ParallelPool(island, masterTakesPart, x, y, masterTakesPart ? 7 : 8);
        ASSERT_NE(pool, nullptr);
        EXPECT_TRUE(SameBits(y, want));
        (*pool)(x, y);
        EXPECT_TRUE(SameBits(y, want));
        if (masterTakesPart) {
            const std::vector<int32_t> split = island.PartitionRows(8);
            EXPECT_EQ(pool->MasterRows(), std::make_pair(split[7], island.Rows()));
        }
    }
}

// ---- the row split and the size of a worker group

TEST_F(IslandSolversTest, GroupSizeFollowsTheStoredValues) {
    const Vec x = Ramp(25000);
    // Diagonal actors: 24999 and 25000 stored values.
    auto diagonal = [](int32_t rows) {
        DynamicArray<int> ptr;
        DynamicArray<int> idx;
        DynamicArray<float> v;
        ptr.push_back(0);
        for (int32_t r = 0; r < rows; ++r) {
            idx.push_back(r);
            v.push_back(2.0f + float(r % 7));
            ptr.push_back(int(idx.size()));
        }
        return OwningSparseMatrixOf<float>(rows, std::move(ptr), std::move(idx), std::move(v));
    };
    const OwningSparseMatrixOf<float> below = diagonal(24999);
    const OwningSparseMatrixOf<float> at = diagonal(25000);
    IslandParts belowParts;
    belowParts.actors = {{0, ViewOf(below)}};
    IslandParts atParts;
    atParts.actors = {{0, ViewOf(at)}};
    const Island small = belowParts.Build();
    const Island enough = atParts.Build();

    TaskScheduler scheduler(1);
    EXPECT_EQ(krylov::NumParallelPCGWorkers(small), 1);
    EXPECT_EQ(krylov::NumParallelPCGWorkers(enough), 2);
    const auto identity = details::CreatePreconditioner<float, 3>(small, PreconditionerType::None);
    const Vec b = Ramp(24999);
    const krylov::parallel_pcg::StartStatistics before = krylov::parallel_pcg::GetStartStatistics();
    const Solved serial = Pcg<false>(small, b, *identity);
    const Solved parallel = Pcg<true>(small, b, *identity);
    EXPECT_EQ(krylov::parallel_pcg::GetStartStatistics().attempts, before.attempts);
    EXPECT_TRUE(SameBits(parallel.x, serial.x));
    EXPECT_EQ(parallel.status.iterations, serial.status.iterations);
    // One other thread is not enough for a pool of two workers.
    krylov::ParallelMatrixVectorProductPool<Island> pool(enough, false);
    Vec y(25000);
    pool(x, y);
    EXPECT_FALSE(pool.IsParallel());
    EXPECT_TRUE(SameBits(y, Product(enough, x)));
}

// The worked split of two actors of different block sizes; the preconditioner's units refuse it.
TEST_F(IslandSolversTest, ParticipantsSplitByTheIslandsOwnBoundsUnlessThePreconditionerCutsOtherwise) {
    const OwningBlockSparseMatrixOf<float, 3> a = BlockChain<3>(10, 6.0f);
    const OwningBlockSparseMatrixOf<float, 4> c = BlockChain<4>(10, 6.0f);
    const OwningBlockSparseMatrixOf<float, 4> record = BlockDiagonal<4>(1, 0.5f);
    IslandParts parts;
    parts.actors = {{0, ViewOf(a)}, {30, ViewOf(c)}};
    parts.interactions.push_back({34, 34, ViewOf(record), std::nullopt});
    const Island island = parts.Build();
    EXPECT_EQ(krylov::ParticipantRowBounds(island, 3, 1), (std::vector<int32_t>{0, 12, 46, 70}));
    EXPECT_EQ(krylov::ParticipantRowBounds(island, 3, 2), (std::vector<int32_t>{0, 12, 46, 70}));
    EXPECT_TRUE(krylov::ParticipantRowBounds(island, 3, 3).empty());
    // Matrices keep their even split in whole units of both.
    const OwningBlockSparseMatrixOf<float, 3> m = BlockChain<3>(10, 6.0f);
    EXPECT_EQ(krylov::ParticipantRowBounds(m, 4, 1), (std::vector<int32_t>{0, 6, 15, 21, 30}));
}

TEST_F(IslandSolversTest, BlockJacobiUnitsThatTheSplitDoesNotKeepSolveSerially) {
    // 30021 scalar rows, no block structure: its split for 4 to 7 participants cuts 3 x 3 windows.
    const OwningSparseMatrixOf<float> chain = ScalarChain(30021, 4.0f);
    IslandParts parts;
    parts.actors = {{0, ViewOf(chain)}};
    const Island island = parts.Build();
    const auto blockJacobi = details::CreatePreconditioner<float, 3>(island, PreconditionerType::BlockJacobi);
    ASSERT_EQ(krylov::PreconditionerRowUnit(*blockJacobi), 3);
    const Vec b = Ramp(island.Rows());
    const Solved serial = Pcg<false>(island, b, *blockJacobi);
    TaskScheduler scheduler(6);
    ASSERT_EQ(krylov::NumParallelPCGWorkers(island), 7);
    for (int32_t count = 4; count <= 7; ++count) {
        EXPECT_TRUE(krylov::ParticipantRowBounds(island, count, 3).empty()) << count;
    }
    const krylov::parallel_pcg::StartStatistics before = krylov::parallel_pcg::GetStartStatistics();
    const Solved parallel = Pcg<true>(island, b, *blockJacobi);
    EXPECT_EQ(krylov::parallel_pcg::GetStartStatistics().started, before.started);
    EXPECT_TRUE(SameBits(parallel.x, serial.x));
    EXPECT_EQ(parallel.status.iterations, serial.status.iterations);
}

TEST_F(IslandSolversTest, SmallerGroupsAndEmptyRanges) {
    // Three of five requested tasks start: the rows go to PartitionRows(3).
    {
        MixedIsland mixed;
        const Island island = mixed.Build();
        const Vec b = Ramp(island.Rows());
        const auto jacobi = details::CreatePreconditioner<float, 3>(island, PreconditionerType::Jacobi);
        const Solved serial = Pcg<false>(island, b, *jacobi);
        TaskScheduler scheduler(4);
        ASSERT_EQ(krylov::NumParallelPCGWorkers(island), 5);
        BusyWorkers occupied(scheduler, 2);
        ExpectParallelStartsAndSolvesAsSerial(island, b, *jacobi, serial);
    }
    // Twelve rows whose split for two is 0, 0, 12: worker 0 owns nothing and still joins every
    // barrier and reduction; a pool loop owning nothing still reports every product done.
    {
        const OwningBlockSparseMatrixOf<float, 3> first = BlockChain<3>(2, 6.0f);
        const OwningSparseMatrixOf<float> second = ScalarChain(6, 4.0f);
        const OwningBlockSparseMatrixOf<float, 4> record = BlockDiagonal<4>(1, 0.5f);
        // Enough stored values for two participants: many small diagonal records.
        const Dense spread = ScaledIdentity(12, 0.01f);
        IslandParts parts;
        parts.actors = {{0, ViewOf(first)}, {6, ViewOf(second)}};
        parts.interactions.push_back({0, 0, ViewOf(record), std::nullopt});
        for (int k = 0; k < 174; ++k) {
            parts.interactions.push_back({0, 0, ViewOf(spread), std::nullopt});
        }
        const Island island = parts.Build();
        ASSERT_EQ(island.PartitionRows(2), (std::vector<int32_t>{0, 0, 12}));
        const Vec b = Ramp(12);
        const auto jacobi = details::CreatePreconditioner<float, 3>(island, PreconditionerType::Jacobi);
        const Solved serial = Pcg<false>(island, b, *jacobi);
        TaskScheduler scheduler(2);
        ASSERT_EQ(krylov::NumParallelPCGWorkers(island), 2);
        ExpectParallelStartsAndSolvesAsSerial(island, b, *jacobi, serial);

        Vec y(12);
        const auto pool = ParallelPool(island, false, b, y, 2);
        ASSERT_NE(pool, nullptr);
        for (int round = 0; round < 3; ++round) {
            y.SetZero();
            (*pool)(b, y);
            EXPECT_TRUE(SameBits(y, Product(island, b)));
        }
    }
}

// ---- the recycled directions of augmented CG

// Forwards to an island and counts its products; ColumnBlocks says whether it multiplies blocks of
// columns in one call.
template <bool ColumnBlocks> struct CountingIsland {
    const Island& island;
    mutable int vectorProducts = 0;
    mutable int blockProducts = 0;
    static constexpr bool kAppliesColumnBlocks = ColumnBlocks;

    int32_t Rows() const { return island.Rows(); }
    int32_t Cols() const { return island.Cols(); }
    void Apply(const ConstDenseVectorViewOf<float>& x, const DenseVectorViewOf<float>& y) const {
        ++vectorProducts;
        island.Apply(x, y);
    }
    void Apply(const ConstDenseMatrixViewOf<float>& x, const DenseMatrixViewOf<float>& y) const {
        ++blockProducts;
        island.Apply(x, y);
    }
};

TEST_F(IslandSolversTest, BlockProductEqualsTheColumnProducts) {
    MixedIsland mixed;
    const Island island = mixed.Build();
    const int32_t n = island.Rows();
    Dense x(n, 5);
    for (int32_t j = 0; j < 5; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            x(i, j) = float((i * (j + 3)) % 13) * 0.1f - 0.6f;
        }
    }
    TaskScheduler scheduler(4);
    Dense y(n, 5);
    island.Apply(ConstDenseMatrixViewOf<float>(x.Data(), n, 5), DenseMatrixViewOf<float>(y.Data(), n, 5));
    for (int32_t j = 0; j < 5; ++j) {
        Vec column(n);
        std::memcpy(column.Data(), x.Data() + int64_t(j) * n, sizeof(float) * size_t(n));
        const Vec want = Product(island, column);
        EXPECT_EQ(0, std::memcmp(want.Data(), y.Data() + int64_t(j) * n, sizeof(float) * size_t(n))) << j;
    }
}

TEST_F(IslandSolversTest, AugmentedCgRefreshesTheRecycledProductsInOneBlockProduct) {
    CoupledChains chains;
    const Island island = chains.blocks.Build();
    const auto jacobi = details::CreatePreconditioner<float, 3>(island, PreconditionerType::Jacobi);
    const details::PrecApplyer<float> applier(*jacobi);
    const krylov::RecyclingParams recycling{4, 4, 0};
    const CountingIsland<true> blocks{island};
    const CountingIsland<false> columns{island};
    krylov::RecycledSubspace byBlock;
    krylov::RecycledSubspace byColumn;
    auto solve = [&](const auto& op, krylov::RecycledSubspace& subspace, const Vec& b, Vec& x) {
        L2 criterion(0.0f, 1e-6f, 1e4f);
        criterion.EngageBin(recycling.recyclingBinSize);
        x.SetZero();
        return krylov::AugmentedPCG(op, ConstView(b.Data(), b.Rows()), View(x.Data(), x.Rows()), applier, 100,
                                    criterion, recycling, subspace, false, VerbosityLevel::Silent, true);
    };
    const Vec b1 = Ramp(24);
    Vec b2 = Ramp(24);
    for (int32_t i = 0; i < 24; ++i) {
        b2[i] = b2[i] * 0.5f + float(i % 3);
    }
    Vec xb(24);
    Vec xc(24);
    // The first solve fills the space; nothing is refreshed.
    solve(blocks, byBlock, b1, xb);
    solve(columns, byColumn, b1, xc);
    ASSERT_GT(byBlock.count, 0);
    EXPECT_EQ(blocks.blockProducts, 0);
    // After an operator change: one block product, and the same bits as column by column.
    byBlock.refreshOperatorDirections = true;
    byColumn.refreshOperatorDirections = true;
    const int refreshedColumns = byColumn.count;
    const int vectorProductsBefore = blocks.vectorProducts;
    const int columnProductsBefore = columns.vectorProducts;
    const LinearSolverStatus sb = solve(blocks, byBlock, b2, xb);
    const LinearSolverStatus sc = solve(columns, byColumn, b2, xc);
    EXPECT_EQ(blocks.blockProducts, 1);
    // The column-by-column operator spent one vector product per recycled direction instead.
    EXPECT_EQ(columns.vectorProducts - columnProductsBefore,
              blocks.vectorProducts - vectorProductsBefore + refreshedColumns);
    EXPECT_TRUE(SameBits(xb, xc));
    EXPECT_EQ(sb.iterations, sc.iterations);
    EXPECT_TRUE(sb.converged);
    // Without a change: none.
    byBlock.refreshOperatorDirections = false;
    solve(blocks, byBlock, b1, xb);
    EXPECT_EQ(blocks.blockProducts, 1);
}

// ---- every Krylov kind on an island of rigid and block actors

class SmallMixedIsland {
public:
    SmallMixedIsland()
        : _soft3(BlockChain<3>(30, 6.0f)), _rigid(ScaledIdentity(6, 5.0f)), _soft4(BlockChain<4>(10, 6.0f)),
          _c3(DenseOf(3, 6, 0.2f, 3)), _c3t(Transposed(_c3)), _c4(DenseOf(6, 4, 0.2f, 4)), _c4t(Transposed(_c4)) {
        _parts.actors = {{0, ViewOf(_soft3)}, {90, ViewOf(_rigid)}, {96, ViewOf(_soft4)}};
        _parts.Couple(87, 90, ViewOf(_c3), ViewOf(_c3t));
        _parts.Couple(90, 96, ViewOf(_c4), ViewOf(_c4t));
    }
    Island Build() { return _parts.Build(); }

private:
    OwningBlockSparseMatrixOf<float, 3> _soft3;
    Dense _rigid;
    OwningBlockSparseMatrixOf<float, 4> _soft4;
    Dense _c3, _c3t, _c4, _c4t;
    IslandParts _parts;
};

TEST_F(IslandSolversTest, EveryKrylovKindAndNormConvergesOnAnIsland) {
    SmallMixedIsland small;
    const Island island = small.Build();
    const Vec b = Ramp(island.Rows());
    TaskScheduler scheduler(4);
    for (LinearSolverType type : {LinearSolverType::CG, LinearSolverType::GMRES, LinearSolverType::AugmentedCG,
                                  LinearSolverType::MINRES, LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
        for (LinearSolverConvergenceNorm norm :
             {LinearSolverConvergenceNorm::ResidualL2, LinearSolverConvergenceNorm::PreconditionedResidualL2,
              LinearSolverConvergenceNorm::ResidualPreconditionerInduced}) {
            SCOPED_TRACE(int(type) * 10 + int(norm));
            KrylovSolverParams params = ParamsOf(type, PreconditionerType::Jacobi);
            params.normType = norm;
            const Solved run = SolveIsland(params, island, b);
            EXPECT_TRUE(run.status.converged);
            EXPECT_LE(TrueRelativeResidual(island, b, run.x), 1e-4);
        }
    }
}

TEST_F(IslandSolversTest, IterationCountsAtTheLimitsAndOnAnEmptyIsland) {
    SmallMixedIsland small;
    const Island island = small.Build();
    const Vec b = Ramp(island.Rows());
    for (LinearSolverType type : {LinearSolverType::CG, LinearSolverType::GMRES, LinearSolverType::ParallelCG,
                                  LinearSolverType::AsyncCG, LinearSolverType::AugmentedCG}) {
        SCOPED_TRACE(int(type));
        KrylovSolverParams params = ParamsOf(type, PreconditionerType::Jacobi);
        params.maxIter = 0;
        const Solved run = SolveIsland(params, island, b);
        EXPECT_EQ(run.status.iterations, 1);
        EXPECT_FALSE(run.status.converged);
    }
    // MINRES on ten rows stops after ten iterations and reports eleven.
    {
        const Dense rigid = ScaledIdentity(6, 3.0f);
        const Dense other = DenseOf(4, 4, 0.1f, 5);
        Dense spd = ScaledIdentity(4, 2.0f);
        for (int32_t j = 0; j < 4; ++j) {
            for (int32_t i = 0; i < 4; ++i) {
                spd(i, j) += other(i, j) + other(j, i) + 0.3f * float(i == j) * float(i);
            }
        }
        Dense rigidMix = rigid;
        for (int32_t i = 0; i < 6; ++i) {
            rigidMix(i, i) += 0.7f * float(i);
        }
        IslandParts parts;
        parts.actors = {{0, ViewOf(rigidMix)}, {6, ViewOf(spd)}};
        const Island ten = parts.Build();
        KrylovSolverParams params = ParamsOf(LinearSolverType::MINRES, PreconditionerType::None, 0.0);
        params.maxIter = 50;
        const Solved run = SolveIsland(params, ten, Ramp(10));
        EXPECT_EQ(run.status.iterations, 11);
        EXPECT_FALSE(run.status.converged);
    }
    // An island without actors: every kind converges at once.
    IslandParts none;
    const Island empty = none.Build();
    const Vec nothing;
    for (LinearSolverType type : {LinearSolverType::CG, LinearSolverType::GMRES, LinearSolverType::AugmentedCG,
                                  LinearSolverType::MINRES, LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
        SCOPED_TRACE(int(type));
        const Solved run = SolveIsland(ParamsOf(type, PreconditionerType::Jacobi), empty, nothing);
        EXPECT_TRUE(run.status.converged);
        EXPECT_EQ(run.status.iterations, 0);
    }
}

// An actor preconditioner that solves its block as 2 in and answers the exact-solve questions
// as told, noting what the island told it.
class ExactStandIn final : public ActorPreconditioner<float> {
public:
    ExactStandIn(bool exact, bool takesRecords) : _exact(exact), _takesRecords(takesRecords) {}
    void Apply(const ConstVector& in, const Vector& out) const override {
        for (int32_t i = 0; i < in.Rows(); ++i) {
            out.Data()[i] = 2.0f * in.Data()[i];
        }
    }
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData&) const override {
        Apply(in, out);
    }
    void Update(const ActorMatrixInfo<float>&) override {}
    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }
    bool SolvesBlockExactly() const override { return _exact; }
    bool PrepareExactSolve(const ActorMatrixInfo<float>& info, bool recordsOnBlock) override {
        toldOffset = info.actorOffset;
        toldRecords = recordsOnBlock ? 1 : 0;
        return recordsOnBlock ? _takesRecords : _exact;
    }
    int32_t toldOffset = -1;
    int toldRecords = -1;

private:
    bool _exact;
    bool _takesRecords;
};

// Blocks that solve themselves exactly give the island's solve when every interaction record lies
// inside one block whose preconditioner takes it; a record across two blocks, a block that is not
// solved exactly or one that refuses its records leave the island to its iteration.
TEST_F(IslandSolversTest, ExactBlockSolvesServeWhenTheRecordsLieInsideOneBlock) {
    struct Case {
        const char* name;
        bool firstExact;
        bool secondTakesRecords;
        // The record's first row and column and its size; 0 rows for none.
        int32_t at;
        int32_t rows;
        bool solved;
    };
    const Dense first = ScaledIdentity(3, 4.0f);
    const Dense second = ScaledIdentity(5, 4.0f);
    for (const Case c : {Case{"no record", true, true, 0, 0, true}, Case{"record inside the second", true, true, 4, 2, true},
                         Case{"record across both", true, true, 2, 2, false},
                         Case{"first not exact", false, true, 0, 0, false},
                         Case{"second refuses its record", true, false, 4, 2, false}}) {
        SCOPED_TRACE(c.name);
        IslandParts parts;
        parts.actors = {{0, ViewOf(first)}, {3, ViewOf(second)}};
        const OwningSparseMatrixOf<float> record = SingleEntry(std::max(c.rows, 1), std::max(c.rows, 1), 1.0f);
        if (c.rows > 0) {
            parts.interactions.push_back({c.at, c.at, ViewOf(record), std::nullopt});
        }
        parts.slots.push_back(std::make_unique<ExactStandIn>(c.firstExact, true));
        parts.slots.push_back(std::make_unique<ExactStandIn>(true, c.secondTakesRecords));
        const Island island = parts.Build();
        const std::vector<float> rhs = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<float> out(rhs.size(), -1.0f);
        EXPECT_EQ(island.SolveBlocksExactly(rhs.data(), out.data()), c.solved);
        for (size_t i = 0; i < rhs.size(); ++i) {
            EXPECT_EQ(out[i], c.solved ? 2.0f * rhs[i] : -1.0f);
        }
        if (c.solved) {
            const auto& secondPrec = static_cast<const ExactStandIn&>(*parts.slots[1]);
            EXPECT_EQ(secondPrec.toldOffset, 3);
            EXPECT_EQ(secondPrec.toldRecords, c.rows > 0 ? 1 : 0);
            EXPECT_EQ(static_cast<const ExactStandIn&>(*parts.slots[0]).toldRecords, 0);
        }
    }
}

// Solves the dense system in double (the factorization tests' reference).
std::vector<double> DenseSolveInDouble(const Dense& a, const std::vector<double>& b) {
    testing::RefMatrix m(a.Rows());
    for (int32_t j = 0; j < a.Cols(); ++j) {
        for (int32_t i = 0; i < a.Rows(); ++i) {
            m(i, j) = double(a(i, j));
        }
    }
    return testing::ReferenceSolve(std::move(m), b);
}

// out = block^-1 in, solved in double and rounded once.
void ApplyDenseInDouble(const Dense& block, const krylov::ConstVectorView<float>& in, const krylov::VectorView<float>& out) {
    const std::vector<double> x = DenseSolveInDouble(block, std::vector<double>(in.Data(), in.Data() + in.Rows()));
    for (int32_t i = 0; i < in.Rows(); ++i) {
        out.Data()[i] = float(x[size_t(i)]);
    }
}

// A block's exact solve (as a robot's recursion gives it): its dense block solved in double.
class DenseExactSolve final : public ActorPreconditioner<float> {
public:
    // inDouble: the solve also takes and gives double, as a robot's recursion does.
    explicit DenseExactSolve(const Dense& block, bool inDouble = false) : _block(block), _inDouble(inDouble) {}
    void Apply(const ConstVector& in, const Vector& out) const override { ApplyDenseInDouble(_block, in, out); }
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData&) const override {
        Apply(in, out);
    }
    void Update(const ActorMatrixInfo<float>&) override {}
    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }
    bool SolvesBlockExactly() const override { return true; }
    bool PrepareExactSolve(const ActorMatrixInfo<float>&, bool) override { return true; }
    bool SolveExactlyInDouble(const double* in, double* out) const override {
        if (!_inDouble) {
            return false;
        }
        const std::vector<double> x = DenseSolveInDouble(_block, std::vector<double>(in, in + _block.Rows()));
        std::copy(x.begin(), x.end(), out);
        return true;
    }

private:
    Dense _block;
    bool _inDouble = false;
};

// The record's coupling of the first `coupledRows` robot rows to the body (both ways) and the
// contact's terms on the body, which follows the robot's `robotDofs` rows.
void CoupleTheBody(Dense& record, int32_t robotDofs, int32_t coupledRows, int32_t bodyDofs) {
    const Dense coupling = DenseOf(coupledRows, bodyDofs, 0.5f, 2);
    for (int32_t j = 0; j < bodyDofs; ++j) {
        for (int32_t i = 0; i < coupledRows; ++i) {
            record(i, robotDofs + j) = coupling(i, j);
            record(robotDofs + j, i) = coupling(i, j);
        }
        record(robotDofs + j, robotDofs + j) = 40.0f;
    }
}

// A long robot's block solved exactly, a rigid body's block beside it and one island-wide contact
// record: a few directions among the robot's rows (J^T K J), the coupling to the body both ways
// and terms on the body. The body and the record's directions are eliminated through the exact
// solve, which gives the island's dense solve, a coupling of full rank on the robot's 60 rows
// too. More bodies than the small system takes (65 of six dofs) are past the elimination: the
// caller is told, to fail the solve rather than iterate on the long block. A robot short enough
// for the island's iteration leaves the island to it.
TEST_F(IslandSolversTest, ABodyAndAContactOnALongExactlySolvedBlockAreEliminated) {
    struct Case {
        const char* name;
        int32_t robotDofs;
        // Added on the record's robot diagonal: a coupling of full rank.
        float fullRank;
        // Bodies of six dofs; the record reaches the first.
        int32_t bodies;
        bool solved;
        bool noDirection;
    };
    constexpr int32_t kBody = 6;
    for (const Case c : {Case{"contact of two directions", 60, 0.0f, 1, true, false},
                         Case{"coupling of full rank", 60, 5.0f, 1, true, false},
                         Case{"more bodies than the elimination takes", 60, 0.0f, 65, false, true},
                         Case{"robot short enough to iterate", 40, 0.0f, 1, false, false}}) {
        SCOPED_TRACE(c.name);
        const int32_t n = c.robotDofs;
        const int32_t rows = n + kBody * c.bodies;
        const int32_t recordRows = n + kBody;
        Dense robot = ScaledIdentity(n, 10.0f);
        const Dense mix = DenseOf(n, n, 0.02f, 3);
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                robot(i, j) += mix(i, j) + mix(j, i);
            }
        }
        const Dense body = ScaledIdentity(kBody, 20.0f);
        // Two contact directions of large stiffness on the robot, the coupling to the body and
        // the contact's terms on the body.
        Dense record(recordRows, recordRows);
        record.SetZero();
        const Dense directions = DenseOf(n, 2, 1.0f, 5);
        const float stiffness[2] = {3e3f, 7e2f};
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                for (int32_t k = 0; k < 2; ++k) {
                    record(i, j) += stiffness[k] * directions(i, k) * directions(j, k);
                }
            }
            record(j, j) += c.fullRank;
        }
        CoupleTheBody(record, n, n, kBody);
        IslandParts parts;
        parts.actors = {{0, ViewOf(robot)}};
        for (int32_t k = 0; k < c.bodies; ++k) {
            parts.actors.push_back({n + kBody * k, ViewOf(body)});
        }
        parts.interactions.push_back({0, 0, ViewOf(record), std::nullopt});
        parts.slots.push_back(std::make_unique<DenseExactSolve>(robot));
        const Island island = parts.Build();
        const Vec b = Ramp(rows);
        std::vector<float> out(size_t(rows), -1.0f);
        bool noDirection = !c.noDirection;
        ASSERT_EQ(island.SolveBlocksExactly(b.Data(), out.data(), &noDirection), c.solved);
        EXPECT_EQ(noDirection, c.noDirection);
        if (!c.solved) {
            EXPECT_EQ(out, std::vector<float>(size_t(rows), -1.0f));
            continue;
        }
        Dense whole = record;
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                whole(i, j) += robot(i, j);
            }
        }
        for (int32_t j = 0; j < kBody; ++j) {
            whole(n + j, n + j) += body(j, j);
        }
        const std::vector<double> expected = DenseSolveInDouble(whole, std::vector<double>(b.Data(), b.Data() + rows));
        double largest = 0.0;
        for (const double v : expected) {
            largest = std::max(largest, std::fabs(v));
        }
        // The exact solves read and give single precision, the contact 300 times stiffer than the
        // robot's block: a few float roundings of that.
        for (int32_t i = 0; i < rows; ++i) {
            EXPECT_NEAR(double(out[size_t(i)]), expected[size_t(i)], 1e-4 * largest) << "row " << i;
        }
    }
}

// Contact directions on a long robot whose rows differ in scale by ten million or more, as
// contacts near a chain's root and near its tip meet its joints with lever arms hundreds of times
// apart: a soft contact on the first rows beside a stiff one reaching far along. Each row is
// factored against its own scale, so the soft contact's direction is kept (against a floor shared
// with the stiff one it was dropped, and the robot's first rows lost a stiffness seventy times
// their own), and the island's dense solve comes out.
TEST_F(IslandSolversTest, ContactDirectionsOfRowsFarApartInScaleAreAllEliminated) {
    constexpr int32_t n = 60;
    constexpr int32_t kBody = 6;
    constexpr int32_t kNearRoot = 10;
    Dense robot = ScaledIdentity(n, 10.0f);
    const Dense body = ScaledIdentity(kBody, 20.0f);
    Dense record(n + kBody, n + kBody);
    record.SetZero();
    const Dense directions = DenseOf(n, 2, 1.0f, 5);
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            const bool near = i < kNearRoot && j < kNearRoot;
            const bool far = i >= kNearRoot && j >= kNearRoot;
            record(i, j) += near ? 7e2f * directions(i, 1) * directions(j, 1) : 0.0f;
            // Entries of +-2^30, exact in single precision.
            record(i, j) += far ? 1073741824.0f * float(i % 3 == 0 ? 1 : -1) * float(j % 3 == 0 ? 1 : -1) : 0.0f;
        }
    }
    CoupleTheBody(record, n, kNearRoot, kBody);
    IslandParts parts;
    parts.actors = {{0, ViewOf(robot)}, {n, ViewOf(body)}};
    parts.interactions.push_back({0, 0, ViewOf(record), std::nullopt});
    parts.slots.push_back(std::make_unique<DenseExactSolve>(robot, true));
    const Island island = parts.Build();
    const Vec b = Ramp(n + kBody);
    std::vector<float> out(size_t(n + kBody), -1.0f);
    bool noDirection = true;
    ASSERT_TRUE(island.SolveBlocksExactly(b.Data(), out.data(), &noDirection));
    EXPECT_FALSE(noDirection);
    // Summed in double: the robot's diagonal is below the far rows' float spacing.
    testing::RefMatrix whole(n + kBody);
    for (int32_t j = 0; j < n + kBody; ++j) {
        for (int32_t i = 0; i < n + kBody; ++i) {
            whole(i, j) = double(record(i, j)) + (i < n && j < n ? double(robot(i, j)) : 0.0) +
                          (i >= n && j >= n ? double(body(i - n, j - n)) : 0.0);
        }
    }
    const std::vector<double> expected =
        testing::ReferenceSolve(std::move(whole), std::vector<double>(b.Data(), b.Data() + n + kBody));
    for (int32_t i = 0; i < kNearRoot; ++i) {
        EXPECT_NEAR(double(out[size_t(i)]), expected[size_t(i)], 1e-3 * std::fabs(expected[size_t(i)]) + 1e-6)
            << "row " << i;
    }
    for (int32_t i = n; i < n + kBody; ++i) {
        EXPECT_NEAR(double(out[size_t(i)]), expected[size_t(i)], 1e-3 * std::fabs(expected[size_t(i)]) + 1e-6)
            << "row " << i;
    }
}

// An exact block solve that folds the compressed-row records lying inside its block into it (as a
// robot's recursion takes its own records), solved in double.
class FoldingExactSolve final : public ActorPreconditioner<float> {
public:
    explicit FoldingExactSolve(const Dense& block) : _base(block), _block(block) {}
    void Apply(const ConstVector& in, const Vector& out) const override { ApplyDenseInDouble(_block, in, out); }
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData&) const override {
        Apply(in, out);
    }
    void Update(const ActorMatrixInfo<float>&) override {}
    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }
    bool SolvesBlockExactly() const override { return true; }
    bool PrepareExactSolve(const ActorMatrixInfo<float>& info, bool recordsOnBlock) override {
        _block = _base;
        const int32_t o = info.actorOffset;
        const int32_t n = _base.Rows();
        if (!recordsOnBlock || info.interactionMatrices == nullptr) {
            return true;
        }
        for (const auto& record : *info.interactionMatrices) {
            const auto* sparse = std::get_if<SparseMatrixView<float const>>(&record.matrix);
            if (sparse == nullptr || record.rOffset < o || record.cOffset < o ||
                record.rOffset + sparse->Rows() > o + n || record.cOffset + sparse->Cols() > o + n) {
                continue;
            }
            for (int32_t r = 0; r < sparse->Rows(); ++r) {
                for (int32_t e = sparse->_ptr[size_t(r)]; e < sparse->_ptr[size_t(r) + 1]; ++e) {
                    _block(record.rOffset - o + r, record.cOffset - o + sparse->_idx[size_t(e)]) += sparse->_v[size_t(e)];
                }
            }
        }
        return true;
    }
    bool SolveExactlyInDouble(const double* in, double* out) const override {
        const std::vector<double> x = DenseSolveInDouble(_block, std::vector<double>(in, in + _block.Rows()));
        std::copy(x.begin(), x.end(), out);
        return true;
    }

private:
    Dense _base;
    Dense _block;
};

// A long robot's rows under two contact directions, one 8e6 times stiffer than the other (a stiff
// one on the robot alone, a soft one reaching a body): the coupling's factor keeps the stiff one
// and its rank floor drops the soft one, whose terms (128 an entry over 60 rows) still outweigh
// the robot's own block (1e3) sevenfold. Dropped from the robot's side alone, with the coupling to
// the body and the body's side kept, that left the eliminated system indefinite: its answer
// overshot (x^T S x above b^T x, S the island's matrix) and missed the body's rows by a tenth.
// With the remainder bounded in the robot's own solve the step's matrix S' is never less than S:
// the answer x = S'^-1 b holds x^T S x <= b^T x, and the body's rows match the island's dense
// solve to a few per cent.
TEST_F(IslandSolversTest, WhatTheCouplingsRankFloorDropsIsBoundedOnTheRobotsSide) {
    constexpr int32_t n = 60;
    constexpr int32_t kBody = 6;
    constexpr int32_t rows = n + kBody;
    const Dense robot = ScaledIdentity(n, 1000.0f);
    const Dense body = ScaledIdentity(kBody, 20.0f);
    // The directions over the robot's rows and then the body's, entries of +-1 (0 for the stiff one
    // on the body), and
    // stiffnesses of 2^30 and 2^7: every entry of the record is exact in single precision, so the
    // island's matrix is definite as stored.
    const auto stiff = [](int32_t i) { return i >= n ? 0.0 : i % 2 == 0 ? 1.0 : -1.0; };
    const auto soft = [](int32_t i) { return (i * 5) % 4 < 2 ? 1.0 : -1.0; };
    Dense record(rows, rows);
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t i = 0; i < rows; ++i) {
            record(i, j) = float(1073741824.0 * stiff(i) * stiff(j) + 128.0 * soft(i) * soft(j));
        }
    }
    IslandParts parts;
    parts.actors = {{0, ViewOf(robot)}, {n, ViewOf(body)}};
    parts.interactions.push_back({0, 0, ViewOf(record), std::nullopt});
    parts.slots.push_back(std::make_unique<FoldingExactSolve>(robot));
    const Island island = parts.Build();
    const Vec b = Ramp(rows);
    std::vector<float> out(size_t(rows), -1.0f);
    bool noDirection = true;
    ASSERT_TRUE(island.SolveBlocksExactly(b.Data(), out.data(), &noDirection));
    EXPECT_FALSE(noDirection);
    testing::RefMatrix whole(rows);
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t i = 0; i < rows; ++i) {
            whole(i, j) = double(record(i, j)) + (i < n && j < n ? double(robot(i, j)) : 0.0) +
                          (i >= n && j >= n ? double(body(i - n, j - n)) : 0.0);
        }
    }
    double energy = 0.0;
    double along = 0.0;
    for (int32_t i = 0; i < rows; ++i) {
        along += double(b[i]) * double(out[size_t(i)]);
        for (int32_t j = 0; j < rows; ++j) {
            energy += double(out[size_t(i)]) * whole(i, j) * double(out[size_t(j)]);
        }
    }
    EXPECT_GT(along, 0.0);
    EXPECT_LE(energy, along * (1.0 + 1e-3));
    const std::vector<double> expected =
        testing::ReferenceSolve(std::move(whole), std::vector<double>(b.Data(), b.Data() + rows));
    for (int32_t i = n; i < rows; ++i) {
        EXPECT_NEAR(double(out[size_t(i)]), expected[size_t(i)], 0.05 * std::fabs(expected[size_t(i)]) + 1e-6)
            << "row " << i;
    }
}

} // namespace
} // namespace tarvo
