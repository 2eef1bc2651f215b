// The solver stack over the quasi-Newton operator A + U V^T on each of its five bases (3 x 3 and
// 4 x 4 blocks, compressed rows, dense, island): its products over row ranges and blocks of
// columns, the parallel and asynchronous solvers and the product pool over it, the front end, and
// the operators BFGS and SR1 build.

#include "tarvo_core/solvers/low_rank_augmented_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/krylov/async_pcg.h"
#include "tarvo_core/linear_algebra/krylov/parallel_matrix_vector_product_pool.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "linear_algebra/krylov/krylov_test_support.h"
#include "linear_algebra/krylov/parallel_test_support.h"
#include "solvers/island_test_support.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using Vec = Matrix<float, -1, 1>;
using L2 = krylov::StatusResidualL2<krylov::UsualDot, float>;
using Block3View = decltype(MakeConstView(std::declval<const OwningBlockSparseMatrixOf<float, 3>&>()));
using Block4View = decltype(MakeConstView(std::declval<const OwningBlockSparseMatrixOf<float, 4>&>()));
using SparseView = decltype(MakeConstView(std::declval<const OwningSparseMatrixOf<float>&>()));
using DenseView = ConstDenseMatrixViewOf<float>;

// A symmetric positive semi-definite correction s V V^T of the given rank: U = s V, columns of V
// of about unit length.
template <typename Base> LowRankAugmentedMatrix<Base> Corrected(Base base, int32_t rank, float scale = 0.5f) {
    LowRankAugmentedMatrix<Base> op(std::move(base), rank);
    const int32_t n = op.Rows();
    Dense u(n, rank);
    Dense v(op.Cols(), rank);
    const float norm = 1.0f / std::sqrt(float(std::max(n, 1)) * 0.5f);
    for (int32_t j = 0; j < rank; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            v(i, j) = norm * std::sin(0.37f * float(i) + 1.1f * float(j) + 0.5f);
            u(i, j) = scale * v(i, j);
        }
    }
    if (rank > 0) {
        op.AppendLowRank(u, v);
    }
    return op;
}

// A symmetric, diagonally dominant dense matrix.
Dense SpdDense(int32_t n) {
    Dense a(n, n);
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            a(i, j) = 0.01f * std::cos(0.1f * float(i + j)) + (i == j ? 8.0f : 0.0f);
        }
    }
    return a;
}

// The operands of every base, kept alive together.
struct Bases {
    Bases()
        : block3(BlockChain<3>(4000, 6.0f)), block4(BlockChain<4>(2500, 6.0f)), sparse(Poisson3D(20, 10.0f)),
          dense(SpdDense(300)) {}

    OwningBlockSparseMatrixOf<float, 3> block3;
    OwningBlockSparseMatrixOf<float, 4> block4;
    OwningSparseMatrixOf<float> sparse;
    Dense dense;
    MixedIsland island;

    // Calls fn(name, operator) for each base at the given rank.
    template <typename Fn> void ForEach(int32_t rank, const Fn& fn) {
        fn("3x3 blocks", Corrected(MakeConstView(block3), rank));
        fn("4x4 blocks", Corrected(MakeConstView(block4), rank));
        fn("compressed rows", Corrected(MakeConstView(sparse), rank));
        fn("dense", Corrected(DenseView(dense.Data(), dense.Rows(), dense.Cols()), rank));
        fn("island", Corrected(island.Build(), rank));
    }
};

// Rows [first, end) of the base's product alone.
template <typename Base> void BaseRows(const Base& base, const float* x, float* y, int32_t first, int32_t end) {
    krylov::RangeProduct(base, x, y, first, end);
}

// ---- products

// Rank 0 is the base to the bit; an empty range changes nothing; block-aligned ranges joined equal
// the whole product; a block of 8 columns equals 8 column products.
TEST(LowRankProducts, RangesAndBlocksOnEveryBase) {
    Bases bases;
    for (int32_t rank : {0, 10}) {
        bases.ForEach(rank, [rank](const char* name, const auto& op) {
            SCOPED_TRACE(std::string(name) + " rank " + std::to_string(rank));
            const int32_t n = op.Rows();
            const Vec x = Ramp(op.Cols());
            Vec whole(n);
            op.ApplyToRowRange(x.Data(), whole.Data(), 0, n);
            if (rank == 0) {
                Vec base(n);
                BaseRows(op.GetBase(), x.Data(), base.Data(), 0, n);
                EXPECT_EQ(0, std::memcmp(base.Data(), whole.Data(), sizeof(float) * size_t(n)));
            }
            Vec untouched(n);
            std::fill(untouched.Data(), untouched.Data() + n, -3.0f);
            op.ApplyToRowRange(x.Data(), untouched.Data(), 12, 12);
            EXPECT_TRUE(std::all_of(untouched.Data(), untouched.Data() + n, [](float v) { return v == -3.0f; }));

            const std::vector<int32_t> bounds = krylov::ParticipantRowBounds(op, 7, 1);
            ASSERT_EQ(bounds.size(), 8u);
            Vec joined(n);
            for (size_t i = 0; i + 1 < bounds.size(); ++i) {
                op.ApplyToRowRange(x.Data(), joined.Data(), bounds[i], bounds[i + 1]);
            }
            EXPECT_LT(MaxRelativeDifference(joined, whole), 1e-6);

            constexpr int32_t p = 8;
            Dense X(op.Cols(), p);
            for (int32_t c = 0; c < p; ++c) {
                for (int32_t i = 0; i < op.Cols(); ++i) {
                    X(i, c) = x[i] * (1.0f + 0.25f * float(c)) - 0.1f * float(c);
                }
            }
            Dense Y(n, p);
            op.Apply(ConstDenseMatrixViewOf<float>(X.Data(), X.Rows(), p), DenseMatrixViewOf<float>(Y.Data(), n, p));
            for (int32_t c = 0; c < p; ++c) {
                Vec column(n);
                op.ApplyToRowRange(X.Data() + int64_t(c) * X.Rows(), column.Data(), 0, n);
                Vec got(n);
                std::memcpy(got.Data(), Y.Data() + int64_t(c) * n, sizeof(float) * size_t(n));
                EXPECT_LT(MaxRelativeDifference(got, column), 1e-6) << c;
            }
        });
    }
}

// The shapes of the dense products one call made (rows x columns of the result, depth).
struct GemmShapes {
    std::vector<std::pair<int64_t, int32_t>> calls;
    static void Record(const details::GemmTrace& t, void* user) {
        if (t.kind == details::GemmTraceKind::Path) {
            static_cast<GemmShapes*>(user)->calls.push_back({int64_t(t.rows) * t.cols, t.depth});
        }
    }
    bool Has(int64_t size, int32_t depth) const {
        return std::find(calls.begin(), calls.end(), std::make_pair(size, depth)) != calls.end();
    }
};

// The block correction is U (V^T X) unless (U V^T) X costs fewer multiply-adds, counted in 64 bits;
// ties take the factored order.
TEST(LowRankProducts, BlockOrderFollowsTheMultiplyAddCounts) {
    using details::LowRankBlockExplicitIsCheaper;
    EXPECT_FALSE(LowRankBlockExplicitIsCheaper(3000, 3000, 10, 8)); // 480,000 against 162,000,000
    EXPECT_TRUE(LowRankBlockExplicitIsCheaper(3, 3000, 10, 8));     // 240,240 against 162,000
    EXPECT_FALSE(LowRankBlockExplicitIsCheaper(30000, 30000, 10, 8));
    EXPECT_FALSE(details::LowRankExplicitIsCheaper(30000, 30000, 10));
    EXPECT_FALSE(LowRankBlockExplicitIsCheaper(2, 2, 2, 2)); // 16 against 16
    EXPECT_TRUE(LowRankBlockExplicitIsCheaper(1, 5, 10, 1) == details::LowRankExplicitIsCheaper(1, 5, 10));

    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(1000, 6.0f);
    const auto op = Corrected(MakeConstView(chain), 10);
    constexpr int32_t p = 8;
    Dense X(3000, p);
    for (int32_t i = 0; i < X.Rows() * p; ++i) {
        X.Data()[i] = std::cos(0.01f * float(i));
    }
    Dense Y(3000, p);
    GemmShapes whole;
    details::SetGemmTraceFn(&GemmShapes::Record, &whole);
    op.ApplyToRowRange(X.Data(), Y.Data(), p, 0, 3000);
    GemmShapes oneBlockRow;
    details::SetGemmTraceFn(&GemmShapes::Record, &oneBlockRow);
    op.ApplyToRowRange(X.Data(), Y.Data(), p, 3, 6);
    details::SetGemmTraceFn(nullptr, nullptr);
    // Factored: T = V^T X (10 x 8, depth 3000), then U T (3000 x 8, depth 10).
    EXPECT_TRUE(whole.Has(10 * p, 3000));
    EXPECT_TRUE(whole.Has(3000 * p, 10));
    // Expanded: W = U_r V^T (3 x 3000, depth 10), then W X (3 x 8, depth 3000).
    EXPECT_TRUE(oneBlockRow.Has(3 * 3000, 10));
    EXPECT_TRUE(oneBlockRow.Has(3 * p, 3000));
    // Both orders give the rows of the whole product.
    Dense Y2(3000, p);
    op.ApplyToRowRange(X.Data(), Y2.Data(), p, 0, 3000);
    for (int32_t c = 0; c < p; ++c) {
        for (int32_t r = 3; r < 6; ++r) {
            EXPECT_NEAR(Y(r, c), Y2(r, c), 1e-5f * (1.0f + std::abs(Y2(r, c))));
        }
    }
}

// Both orders of the correction add U_r V^T X to what the rows held, on shapes that take each tier
// of the dense products (small kernels, the blocked kernel, BLAS).
TEST(LowRankProducts, CorrectionOrdersAddTheSameBlock) {
    struct Shape {
        int32_t m, n, k, p;
    };
    for (const Shape& shape : {Shape{5, 7, 3, 2}, Shape{64, 64, 16, 8}, Shape{200, 300, 20, 40}}) {
        SCOPED_TRACE(shape.m * 1000 + shape.p);
        const int32_t rows = shape.m + 4; // U and Y hold rows above the range too
        Dense u(rows, shape.k);
        Dense v(shape.n, shape.k);
        Dense x(shape.n, shape.p);
        for (int32_t i = 0; i < rows * shape.k; ++i) {
            u.Data()[i] = std::sin(0.7f * float(i));
        }
        for (int32_t i = 0; i < shape.n * shape.k; ++i) {
            v.Data()[i] = std::cos(0.3f * float(i));
        }
        for (int32_t i = 0; i < shape.n * shape.p; ++i) {
            x.Data()[i] = std::sin(0.11f * float(i) + 1.0f);
        }
        details::LowRankCorrectionArgs args;
        args.m = shape.m;
        args.k = shape.k;
        args.ldU = rows;
        args.uRows = u.Data() + 4;
        args.n = shape.n;
        args.ldV = shape.n;
        args.v = v.Data();
        args.x = x.Data();
        args.ldX = shape.n;
        args.columns = shape.p;
        Dense factored(rows, shape.p);
        Dense expanded(rows, shape.p);
        std::fill(factored.Data(), factored.Data() + rows * shape.p, 2.0f);
        std::fill(expanded.Data(), expanded.Data() + rows * shape.p, 2.0f);
        details::AddLowRankCorrectionFactored(args, factored.Data() + 4, rows);
        details::AddLowRankCorrectionExpanded(args, expanded.Data() + 4, rows);
        for (int32_t c = 0; c < shape.p; ++c) {
            for (int32_t r = 0; r < rows; ++r) {
                double want = 2.0;
                if (r >= 4) {
                    for (int32_t j = 0; j < shape.k; ++j) {
                        double vx = 0.0;
                        for (int32_t i = 0; i < shape.n; ++i) {
                            vx += double(v(i, j)) * double(x(i, c));
                        }
                        want += double(u(r, j)) * vx;
                    }
                }
                const double tolerance = 1e-5 * (1.0 + std::abs(want)) * std::sqrt(double(shape.n * shape.k));
                EXPECT_NEAR(factored(r, c), want, tolerance) << r << " " << c;
                EXPECT_NEAR(expanded(r, c), want, tolerance) << r << " " << c;
            }
        }
    }
}

// Over 3 x 3 blocks rows 3 to 9 change only y[3..8]; a range starting at row 4 is refused.
TEST(LowRankProducts, RangesOfBlockBasesKeepToBlockRows) {
    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(5, 6.0f);
    const auto op = Corrected(MakeConstView(chain), 4);
    const Vec x = Ramp(15);
    Vec y(15);
    std::fill(y.Data(), y.Data() + 15, 100.0f);
    op.ApplyToRowRange(x.Data(), y.Data(), 3, 9);
    Vec whole(15);
    op.ApplyToRowRange(x.Data(), whole.Data(), 0, 15);
    for (int32_t i = 0; i < 15; ++i) {
        if (i >= 3 && i < 9) {
            EXPECT_NEAR(y[i], whole[i], 1e-6f) << i;
        } else {
            EXPECT_EQ(y[i], 100.0f) << i;
        }
    }
    auto& reports = RecordAssertions();
    op.ApplyToRowRange(x.Data(), y.Data(), 4, 7);
    assert_impl::SetOnAssertFn({});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].message, "Row ranges must be a multiple of the block size.");
}

// ---- parallel and asynchronous solves

struct SolveResult {
    LinearSolverStatus status;
    Vec x;
};

template <typename Op, typename Solve> SolveResult Solved(const Op& op, const Vec& b, const Solve& solve) {
    SolveResult run;
    run.x = Vec(op.Cols());
    run.x.SetZero();
    L2 criterion(0.0f, 1e-6f, 1e4f);
    run.status = solve(krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                       krylov::VectorView<float>(run.x.Data(), run.x.Rows()), criterion);
    return run;
}

constexpr int64_t kPatientStartNs = 1000000000;

// Parallel and asynchronous CG over every base and rank give CG's solution, on any number of
// workers; the parallel group starts over every base.
TEST(LowRankParallel, ParallelAndAsyncCgEqualCgOnEveryBase) {
    Bases bases;
    for (int workers : {1, 2, 8, 15}) {
        TaskScheduler scheduler(workers);
        for (int32_t rank : {0, 2, 10}) {
            bases.ForEach(rank, [&](const char* name, const auto& op) {
                SCOPED_TRACE(std::string(name) + " rank " + std::to_string(rank) + " workers " +
                             std::to_string(workers));
                const Vec b = Ramp(op.Rows());
                // An island base is preconditioned per actor, as quasi-Newton solves over islands are.
                using Base = typename std::decay_t<decltype(op)>::BaseType;
                const PreconditionerType kind = std::is_same_v<Base, IslandOperators<float>>
                                                    ? PreconditionerType::PerActor
                                                    : PreconditionerType::Jacobi;
                const auto preconditioner = details::CreatePreconditioner<float, 3>(op, kind);
                const details::PrecApplyer<float> prec(*preconditioner);
                const SolveResult serial = Solved(op, b, [&](auto bv, auto xv, L2& c) {
                    return krylov::PCG(op, bv, xv, prec, 500, c, false, VerbosityLevel::Silent, true);
                });
                ASSERT_TRUE(serial.status.converged);
                const int64_t startedBefore = krylov::parallel_pcg::GetStartStatistics().started;
                const SolveResult parallel = Solved(op, b, [&](auto bv, auto xv, L2& c) {
                    return krylov::ParallelPCG(op, bv, xv, prec, 500, c, false, VerbosityLevel::Silent, true,
                                               kPatientStartNs);
                });
                EXPECT_GT(krylov::parallel_pcg::GetStartStatistics().started, startedBefore);
                EXPECT_TRUE(parallel.status.converged);
                EXPECT_LT(MaxRelativeDifference(parallel.x, serial.x), 1e-5);
                const SolveResult async = Solved(op, b, [&](auto bv, auto xv, L2& c) {
                    return krylov::AsyncPCG(op, bv, xv, prec, 500, c, false, VerbosityLevel::Silent, true, 100);
                });
                EXPECT_TRUE(async.status.converged);
                EXPECT_LT(MaxRelativeDifference(async.x, serial.x), 1e-5);
            });
        }
    }
}

// The product pool splits every base's products over its workers and gives the whole product.
TEST(LowRankParallel, ProductPoolOnEveryBase) {
    TaskScheduler scheduler(8);
    Bases bases;
    bases.ForEach(10, [](const char* name, const auto& op) {
        SCOPED_TRACE(name);
        const Vec x = Ramp(op.Cols());
        Vec want(op.Rows());
        op.ApplyToRowRange(x.Data(), want.Data(), 0, op.Rows());
        const int32_t participants = int32_t(std::min<int64_t>(krylov::ParallelWorkEstimate(op), 8));
        ASSERT_GT(participants, 1);
        Vec y(op.Rows());
        auto pool = ParallelPool(op, false, x, y, participants);
        ASSERT_NE(pool, nullptr);
        for (int round = 0; round < 2; ++round) {
            (*pool)(x, y);
            EXPECT_LT(MaxRelativeDifference(y, want), 1e-6);
        }
    });
}

// One participant per 12,500 of the base's stored values plus k (rows + columns), capped by rows
// and threads; the rows are cut where the base's are.
TEST(LowRankParallel, WorkEstimatesAndRowSplits) {
    TaskScheduler scheduler(15);
    const OwningBlockSparseMatrixOf<float, 3> small = BlockDiagonal<3>(1000, 2.0f);
    const auto smallOp = Corrected(MakeConstView(small), 2);
    EXPECT_EQ(krylov::ParallelWorkEstimate(smallOp), 1); // (9,000 + 2 x 6,000) / 12,500
    EXPECT_LE(krylov::NumParallelPCGWorkers(smallOp), 1);
    {
        krylov::ParallelMatrixVectorProductPool<decltype(smallOp)> pool(smallOp, false);
        const Vec x = Ramp(smallOp.Cols());
        Vec y(smallOp.Rows());
        pool(x, y);
        EXPECT_FALSE(pool.IsParallel());
        EXPECT_EQ(pool.NumWorkers(), 0);
        // Below two participants ParallelPCG plans no group: the serial method's result.
        const auto identity = details::CreatePreconditioner<float, 3>(smallOp, PreconditionerType::None);
        const details::PrecApplyer<float> prec(*identity);
        const int64_t attempts = krylov::parallel_pcg::GetStartStatistics().attempts;
        const SolveResult parallel = Solved(smallOp, x, [&](auto bv, auto xv, L2& c) {
            return krylov::ParallelPCG(smallOp, bv, xv, prec, 100, c, false, VerbosityLevel::Silent, true);
        });
        const SolveResult serial = Solved(smallOp, x, [&](auto bv, auto xv, L2& c) {
            return krylov::PCG(smallOp, bv, xv, prec, 100, c, false, VerbosityLevel::Silent, true);
        });
        EXPECT_EQ(krylov::parallel_pcg::GetStartStatistics().attempts, attempts);
        EXPECT_EQ(parallel.status.iterations, serial.status.iterations);
        EXPECT_EQ(0, std::memcmp(parallel.x.Data(), serial.x.Data(), sizeof(float) * size_t(x.Rows())));
    }

    const OwningBlockSparseMatrixOf<float, 3> large = BlockDiagonal<3>(10000, 2.0f);
    const auto largeOp = Corrected(MakeConstView(large), 10);
    EXPECT_EQ(krylov::ParallelWorkEstimate(largeOp), 55); // (90,000 + 10 x 60,000) / 12,500
    EXPECT_EQ(krylov::NumParallelPCGWorkers(largeOp), 16); // the 15 workers and the caller
    const Vec x = Ramp(largeOp.Cols());
    Vec y(largeOp.Rows());
    EXPECT_NE(ParallelPool(largeOp, false, x, y, 15), nullptr); // one per other thread

    // 7 compressed rows in 3 parts; 10 block rows of 3 x 3 blocks in 3 parts; an island by its own
    // split.
    const OwningSparseMatrixOf<float> seven = ScalarChain(7, 4.0f);
    EXPECT_EQ(krylov::ParticipantRowBounds(Corrected(MakeConstView(seven), 2), 3, 1),
              (std::vector<int32_t>{0, 2, 4, 7}));
    const OwningBlockSparseMatrixOf<float, 3> ten = BlockChain<3>(10, 6.0f);
    EXPECT_EQ(krylov::ParticipantRowBounds(Corrected(MakeConstView(ten), 2), 3, 1),
              (std::vector<int32_t>{0, 9, 18, 30}));
    MixedIsland island;
    const auto islandOp = Corrected(island.Build(), 2);
    EXPECT_EQ(krylov::ParticipantRowBounds(islandOp, 5, 1), islandOp.GetBase().PartitionRows(5));
}

class LowRankPoolMessages : public LogCaptureTest {};

// The pool over the low-rank operator: a second set-up and a second shutdown are refused, and a
// start with too few idle workers leaves no task behind (run under the sanitizers).
TEST_F(LowRankPoolMessages, MisuseAndFailedStarts) {
    TaskScheduler scheduler(8);
    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(4000, 6.0f);
    const auto op = Corrected(MakeConstView(chain), 10);
    const Vec x = Ramp(op.Cols());
    Vec want(op.Rows());
    op.ApplyToRowRange(x.Data(), want.Data(), 0, op.Rows());
    {
        Vec y(op.Rows());
        auto pool = ParallelPool(op, false, x, y, 8);
        ASSERT_NE(pool, nullptr);
        auto& reports = RecordAssertions();
        pool->InitializePool();
        pool->ShutdownPool();
        pool->ShutdownPool();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].message, "Pool must be shut down before it's initialized again.");
        EXPECT_EQ(reports[1].message, "Pool has already been shut down.");
        (*pool)(x, y);
        EXPECT_LT(MaxRelativeDifference(y, want), 1e-6);
    }
    for (int busy : {6, 8}) {
        BusyWorkers occupied(scheduler, busy);
        krylov::ParallelMatrixVectorProductPool<decltype(op)> pool(op, false);
        Vec y(op.Rows());
        pool(x, y);
        EXPECT_FALSE(pool.IsParallel());
        EXPECT_EQ(pool.NumWorkers(), 0);
        EXPECT_LT(MaxRelativeDifference(y, want), 1e-6);
    }
}

// The front end runs ParallelCG and AsyncCG over the low-rank operator with their own machinery:
// the parallel kind plans a worker group.
TEST(LowRankParallel, FrontEndRunsTheParallelKinds) {
    TaskScheduler scheduler(6);
    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(4000, 6.0f);
    const auto op = Corrected(MakeConstView(chain), 10);
    const Vec b = Ramp(op.Rows());
    for (LinearSolverType type : {LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
        SCOPED_TRACE(int(type));
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = PreconditionerType::BlockJacobi;
        params.normType = LinearSolverConvergenceNorm::ResidualL2;
        params.relTol = 1e-6;
        LinearSolver<float> solver(params);
        Vec x(op.Rows());
        x.SetZero();
        const int64_t attempts = krylov::parallel_pcg::GetStartStatistics().attempts;
        const LinearSolverStatus status = solver.Solve<3>(op, b, x, true);
        EXPECT_TRUE(status.converged);
        if (type == LinearSolverType::ParallelCG) {
            EXPECT_EQ(krylov::parallel_pcg::GetStartStatistics().attempts, attempts + 1);
        }
        Vec ax(op.Rows());
        op.ApplyToRowRange(x.Data(), ax.Data(), 0, op.Rows());
        EXPECT_LT(MaxRelativeDifference(ax, b), 1e-5);
    }
}

// ---- front end

// The operator as one dense matrix: base plus U_k V_k^T.
template <typename Op> Dense DenseFormOf(const Op& op) {
    Dense d(op.Rows(), op.Cols());
    for (int32_t c = 0; c < op.Cols(); ++c) {
        Vec e(op.Cols());
        e.SetZero();
        e[c] = 1.0f;
        Vec column(op.Rows());
        op.ApplyToRowRange(e.Data(), column.Data(), 0, op.Rows());
        std::memcpy(d.Data() + int64_t(c) * op.Rows(), column.Data(), sizeof(float) * size_t(op.Rows()));
    }
    return d;
}

class LowRankFrontEnd : public LogCaptureTest {};

// LDLT of rank 0 and rank k solves base and base + U_k V_k^T as the dense factorization of that
// matrix does; the dense factorization's warning comes once, from 200 rows.
TEST_F(LowRankFrontEnd, DirectKindsFactorBasePlusCorrection) {
    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(20, 6.0f);
    for (int32_t rank : {0, 6}) {
        SCOPED_TRACE(rank);
        const auto op = Corrected(MakeConstView(chain), rank);
        const Vec b = Ramp(op.Rows());
        Vec want = b;
        const LDLT<float> reference(DenseFormOf(op));
        ASSERT_EQ(reference.status, 0);
        reference.Solve(want);
        KrylovSolverParams params;
        params.solverType = LinearSolverType::LDLT;
        params.preconditionerType = PreconditionerType::None;
        LinearSolver<float> solver(params);
        Vec x(op.Rows());
        x.SetZero();
        ASSERT_TRUE(solver.Solve<3>(op, b, x, true).converged);
        EXPECT_LT(MaxRelativeDifference(x, want), 1e-5);
    }
    KrylovSolverParams params;
    params.solverType = LinearSolverType::LDLT;
    params.preconditionerType = PreconditionerType::None;
    for (int32_t rows : {199, 200, 201}) {
        const OwningSparseMatrixOf<float> a = ScalarChain(rows, 4.0f);
        const auto op = Corrected(MakeConstView(a), 2);
        LinearSolver<float> solver(params);
        const Vec b = Ramp(rows);
        Vec x(rows);
        x.SetZero();
        EXPECT_TRUE(solver.Solve<3>(op, b, x, true).converged);
        const std::vector<std::string> warnings = Texts(LogChannel::Warning);
        EXPECT_EQ(warnings.size(), rows == 199 ? 0u : 1u) << rows;
    }
    // Once per process: this test must be the first in its process to factor such an operator.
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(),
              "Using dense LDLt solver with a large non-dense matrix. Performance may degrade.");
}

// Over 4 x 4 blocks the 3 x 3 block kinds need whole 3 x 3 blocks: 5 block rows (20 rows) warn and
// run with the identity, 6 (24 rows) build block Jacobi.
TEST_F(LowRankFrontEnd, BlockPreconditionersOverFourByFourBlocks) {
    for (int32_t blockRows : {5, 6}) {
        SCOPED_TRACE(blockRows);
        const OwningBlockSparseMatrixOf<float, 4> chain = BlockChain<4>(blockRows, 6.0f);
        const auto op = Corrected(MakeConstView(chain), 2);
        KrylovSolverParams params;
        params.solverType = LinearSolverType::CG;
        params.preconditionerType = PreconditionerType::BlockJacobi;
        params.relTol = 1e-6;
        LinearSolver<float> solver(params);
        const Vec b = Ramp(op.Rows());
        Vec x(op.Rows());
        x.SetZero();
        EXPECT_TRUE(solver.Solve<3>(op, b, x, true).converged);
        const Preconditioner<float>* prec = solver.GetRecyclingManager()->GetPreconditioner();
        ASSERT_NE(prec, nullptr);
        EXPECT_EQ(prec->GetType(), blockRows == 5 ? PreconditionerType::None : PreconditionerType::BlockJacobi);
        EXPECT_EQ(Texts(LogChannel::Warning).size(), 1u); // the first request only
    }
    const std::vector<std::string> warnings = Texts(LogChannel::Warning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(),
              "The requested preconditioner block size (3) is incompatible with the matrix dimension (20). No "
              "preconditioner will be used.");
}

// A preconditioner of the base is kept for the reuse count, except SSOR (refreshed in place at
// every solve) and AMG (rebuilt at every solve).
TEST(LowRankFrontEndReuse, SsorRefreshedAndAmgRebuiltAtEveryCall) {
    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(30, 6.0f);
    const auto op = Corrected(MakeConstView(chain), 4);
    const Vec b = Ramp(op.Rows());
    for (PreconditionerType kind : {PreconditionerType::Jacobi, PreconditionerType::SSOR, PreconditionerType::AMG}) {
        SCOPED_TRACE(int(kind));
        KrylovSolverParams params;
        params.solverType = LinearSolverType::CG;
        params.preconditionerType = kind;
        params.preconditionerReuseCount = 3;
        params.relTol = 1e-6;
        LinearSolver<float> solver(params);
        std::vector<const Preconditioner<float>*> held;
        std::vector<int32_t> useCounts;
        for (int solve = 0; solve < 3; ++solve) {
            Vec x(op.Rows());
            x.SetZero();
            EXPECT_TRUE(solver.Solve<3>(op, b, x, true).converged);
            held.push_back(solver.GetRecyclingManager()->GetPreconditioner());
            useCounts.push_back(solver.GetRecyclingManager()->GetUseCount());
        }
        if (kind == PreconditionerType::Jacobi) {
            EXPECT_EQ(useCounts, (std::vector<int32_t>{1, 2, 3}));
            EXPECT_TRUE(held[0] == held[1] && held[1] == held[2]);
        } else {
            EXPECT_EQ(useCounts, (std::vector<int32_t>{1, 1, 1}));
            if (kind == PreconditionerType::SSOR) {
                EXPECT_TRUE(held[0] == held[1] && held[1] == held[2]);
            } else {
                // Each new one is built while the old one still lives: its address differs.
                EXPECT_TRUE(held[0] != held[1] && held[1] != held[2]);
            }
        }
    }
}

// ---- the operators BFGS and SR1 build

using DenseLowRank = LowRankAugmentedMatrix<DenseView>;

// Applies one secant pair (s, y) to op.
bool Secant(NonLinearSolverType type, bool psd, DenseLowRank& op, const Vec& s, const Vec& y) {
    const int32_t n = op.Rows();
    Vec prev(n);
    prev.SetZero();
    Vec deltaResidual(n);
    Vec opDeltaSol(n);
    Dense u(n, type == NonLinearSolverType::BFGS ? 2 : 1);
    Dense v(n, u.Cols());
    return ApplySecantUpdate(type, psd, SecantUpdateBuffers{y, prev, s, deltaResidual, opDeltaSol, u, v}, op);
}

// Eigenvalues of the symmetric part of the operator's dense form, ascending.
Vec SymmetricEigenvalues(const Dense& d) {
    Dense sym(d.Rows(), d.Cols());
    for (int32_t j = 0; j < d.Cols(); ++j) {
        for (int32_t i = 0; i < d.Rows(); ++i) {
            sym(i, j) = 0.5f * (d(i, j) + d(j, i));
        }
    }
    Dense vectors;
    Vec values;
    EXPECT_TRUE(krylov::SelfAdjointEigenDecomposition<float>(
        Matrix<const float, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View>(sym.Data(), sym.Rows(),
                                                                                          sym.Cols()),
        vectors, values));
    return values;
}

Vec Vector3(float a, float b, float c) {
    Vec v(3);
    v[0] = a;
    v[1] = b;
    v[2] = c;
    return v;
}

// Ten BFGS updates with PSD projection on an SPD base, pairs of negative curvature among them: the
// operator stays SPD, LDLT factors it and CG that aborts on non-SPD directions converges.
TEST(LowRankSecantOperators, BfgsWithProjectionStaysSpd) {
    Dense base(3, 3);
    const float a[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
    std::copy(a, a + 9, base.Data());
    DenseLowRank op(DenseView(base.Data(), 3, 3), 2);
    int applied = 0;
    for (int i = 0; i < 10; ++i) {
        const float t = float(i);
        const Vec s = Vector3(std::sin(t + 0.3f), std::cos(1.7f * t), 0.5f * std::sin(2.3f * t + 1.0f));
        // Every third pair turns y against s (y . s < 0): the projection skips it.
        const float sign = i % 3 == 2 ? -1.0f : 1.0f;
        const Vec y = Vector3(sign * (3.0f * s[0] + 0.2f * s[2]), sign * (2.0f * s[1] + 0.3f * s[0]),
                              sign * (5.0f * s[2] - 0.1f * s[1]));
        applied += Secant(NonLinearSolverType::BFGS, true, op, s, y) ? 1 : 0;
    }
    EXPECT_GE(applied, 6);
    EXPECT_LE(applied, 7);
    const Dense d = DenseFormOf(op);
    EXPECT_GT(SymmetricEigenvalues(d)[0], 0.0f);

    const Vec b = Vector3(1.0f, -2.0f, 0.5f);
    for (LinearSolverType type : {LinearSolverType::LDLT, LinearSolverType::CG}) {
        SCOPED_TRACE(int(type));
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = PreconditionerType::None;
        params.abortIfNotSpd = true;
        params.relTol = 1e-6;
        LinearSolver<float> solver(params);
        Vec x(3);
        x.SetZero();
        ASSERT_TRUE(solver.Solve<3>(op, b, x, true).converged);
        Vec ax(3);
        op.ApplyToRowRange(x.Data(), ax.Data(), 0, 3);
        EXPECT_LT(MaxRelativeDifference(ax, b), 1e-4);
    }
}

// SR1 without projection makes the operator indefinite; MINRES and LU solve it alike.
TEST(LowRankSecantOperators, IndefiniteSr1SolvedByMinresAndLu) {
    Dense base(3, 3);
    const float a[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
    std::copy(a, a + 9, base.Data());
    DenseLowRank op(DenseView(base.Data(), 3, 3), 1);
    // u = y - B s = (-6, 0, 0) for s = e0: u u^T / (u . s) = -6 e0 e0^T.
    ASSERT_TRUE(Secant(NonLinearSolverType::SR1, false, op, Vector3(1, 0, 0), Vector3(-2, 1, 0)));
    ASSERT_EQ(op.Rank(), 1);
    const Vec eigen = SymmetricEigenvalues(DenseFormOf(op));
    ASSERT_LT(eigen[0], 0.0f);
    ASSERT_GT(eigen[2], 0.0f);
    const Vec b = Vector3(1.0f, -2.0f, 0.5f);
    std::vector<Vec> solutions;
    for (LinearSolverType type : {LinearSolverType::MINRES, LinearSolverType::LU}) {
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = PreconditionerType::None;
        params.relTol = 1e-6;
        LinearSolver<float> solver(params);
        Vec x(3);
        x.SetZero();
        EXPECT_TRUE(solver.Solve<3>(op, b, x, true).converged) << int(type);
        solutions.push_back(x);
    }
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(solutions[0][i], solutions[1][i], 1e-4f) << i;
    }
}

// ---- augmented CG

// Two solves over a low-rank operator: the second starts from the recycled directions and needs
// fewer iterations; the space's A W columns are A times its W columns.
TEST(LowRankAugmentedCg, RecyclesDirectionsOverTheCorrectedOperator) {
    const OwningBlockSparseMatrixOf<float, 3> chain = BlockChain<3>(400, 4.5f);
    const auto op = Corrected(MakeConstView(chain), 10, 2.0f);
    KrylovSolverParams params;
    params.solverType = LinearSolverType::AugmentedCG;
    params.preconditionerType = PreconditionerType::None;
    params.normType = LinearSolverConvergenceNorm::ResidualL2;
    params.relTol = 1e-5;
    params.numRecycledVectors = 16;
    params.recyclingBinSize = 8;
    LinearSolver<float> solver(params);
    const Vec b = Ramp(op.Rows());
    Vec x(op.Rows());
    x.SetZero();
    const LinearSolverStatus first = solver.Solve<3>(op, b, x, true);
    ASSERT_TRUE(first.converged);
    Vec b2 = b;
    for (int32_t i = 0; i < b2.Rows(); ++i) {
        b2[i] += 0.3f * std::cos(0.05f * float(i));
    }
    x.SetZero();
    const LinearSolverStatus second = solver.Solve<3>(op, b2, x, true);
    ASSERT_TRUE(second.converged);
    EXPECT_LT(second.iterations, first.iterations);

    const krylov::RecycledSubspace& space = solver.GetRecycledSubspace();
    ASSERT_GT(space.count, 0);
    const int32_t n = op.Rows();
    for (int32_t j = 0; j < space.count; ++j) {
        Vec w(n);
        Vec aw(n);
        std::memcpy(w.Data(), space.directions.Data() + int64_t(j) * n, sizeof(float) * size_t(n));
        std::memcpy(aw.Data(), space.operatorDirections.Data() + int64_t(j) * n, sizeof(float) * size_t(n));
        Vec want(n);
        op.ApplyToRowRange(w.Data(), want.Data(), 0, n);
        EXPECT_LT(MaxRelativeDifference(aw, want), 1e-5) << j;
    }
}

} // namespace
} // namespace tarvo::testing
