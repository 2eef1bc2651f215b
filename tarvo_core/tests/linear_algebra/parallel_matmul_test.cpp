/*
 * Checks ParallelMatMatAlongK, which cuts the inner dimension K of a product into slices,
 * multiplies them as tasks and adds the partial results. The expected bits come from SerialSlices,
 * which makes the same cuts on one thread and adds in slice order, so a match shows that the
 * result does not depend on thread timing. The number of Path records in a trace gives the number
 * of slices. That number follows from the work, M * N * (2K - 1) operations divided by 2.5 million
 * and rounded up, and is limited further by the inner size and the workers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>
#include <random>

#include "linear_algebra/gemm_test_support.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tasks/bound_scheduler.h"

namespace tarvo {
namespace {

using krylov::Direction;
using krylov::Ownership;
using testing::GemmTraceKind;
using testing::TraceRecorder;

using MatrixF = Matrix<float, -1, -1>;
using MatrixRF = Matrix<float, -1, -1, Direction::RowMajor>;
using ColView = Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>;
using ConstColView = Matrix<const float, -1, -1, Direction::ColMajor, Ownership::View>;
using RowView = Matrix<float, -1, -1, Direction::RowMajor, Ownership::View>;
using ConstRowView = Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View>;

// Values go in storage order, so one seed gives a row-major and a column-major matrix of the same
// shape different entries at the same (i, j).
template <typename M> void Fill(M& m, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < m.Size(); ++i) {
        m.Data()[i] = dist(rng);
    }
}

// The product computed slice by slice on one thread, partials added in slice order.
MatrixF SerialSlices(const MatrixF& a, const MatrixRF& b, const MatrixF& c0, int T, bool accumulate) {
    const int32_t M = a.Rows(), K = b.Rows(), N = b.Cols();
    MatrixF c = c0;
    for (int t = 0; t < T; ++t) {
        // The product t * K is formed in 64 bits before the division. Neighbouring slices share a
        // boundary, so they cover K without gap or overlap even when T does not divide it: K = 10
        // and T = 4 cut at 0, 2, 5, 7 and 10.
        const int32_t s0 = int32_t(int64_t(t) * K / T), s1 = int32_t(int64_t(t + 1) * K / T);
        // Slices are read in place. Column s0 of the column-major A starts s0 * M entries in, and
        // row s0 of the row-major B starts s0 * N entries in.
        const details::ColMajorAccessor<const float> as{a.Data() + int64_t(s0) * M, M};
        const details::RowMajorAccessor<const float> bs{b.Data() + int64_t(s0) * N, N};
        // The first slice works directly on the result, either adding to c0 or overwriting it.
        // Later slices go through a temporary, because adding their products straight into c would
        // round differently from adding a finished partial.
        if (t == 0) {
            if (accumulate) {
                details::DenseMatMulAddTransposed({c.Data(), M}, as, bs, M, N, s1 - s0);
            } else {
                details::Gemm<float, details::GemmOp::Assign, Direction::ColMajor, Direction::ColMajor,
                              Direction::RowMajor>({c.Data(), M}, as, bs, M, N, s1 - s0);
            }
        } else {
            MatrixF p(M, N);
            details::Gemm<float, details::GemmOp::Assign, Direction::ColMajor, Direction::ColMajor,
                          Direction::RowMajor>({p.Data(), M}, as, bs, M, N, s1 - s0);
            // Float addition is not associative, so the partials must be added in increasing t to
            // give reproducible bits.
            c += p;
        }
    }
    return c;
}

// C = A B, or C += A B with accumulate.
void SplitProduct(bool accumulate, const MatrixF& a, const MatrixRF& b, MatrixF& c) {
    // The mode is a template argument, so the run-time flag has to choose between two
    // instantiations.
    if (accumulate) {
        ParallelMatMatAlongK<true>(ConstColView(a), ConstRowView(b), ColView(c));
    } else {
        ParallelMatMatAlongK<false>(ConstColView(a), ConstRowView(b), ColView(c));
    }
}

bool SameBits(const MatrixF& x, const MatrixF& y) {
    // The sizes are compared first so that memcmp stays inside both buffers. Only the element
    // count is checked, not the shape.
    return x.Size() == y.Size() && std::memcmp(x.Data(), y.Data(), sizeof(float) * size_t(x.Size())) == 0;
}

// Bind takes the number of workers besides the calling thread, so Bind(7) gives eight threads to
// share the slices. A test that never calls it runs without a bound scheduler.
class ParallelMatMatTest : public ::testing::Test {
protected:
    void Bind(int workers) { _scheduler.Bind(workers); }
    testing::BoundScheduler _scheduler;
};

TEST_F(ParallelMatMatTest, WithoutSchedulerOneDirectProduct) {
    MatrixF a(30, 500);
    MatrixRF b(500, 20);
    Fill(a, 1);
    Fill(b, 2);
    MatrixF c(30, 20);
    TraceRecorder trace;
    ParallelMatMatAlongK<false>(ConstColView(a), b, ColView(c));
    EXPECT_EQ(trace.Of(GemmTraceKind::Path).size(), 1u);
    // The finished c is passed as the starting matrix, which is harmless without accumulate: the
    // first slice overwrites it and only its shape counts.
    EXPECT_TRUE(SameBits(c, SerialSlices(a, b, c, 1, false)));
}

TEST_F(ParallelMatMatTest, SlicesByWorkAndFixedReductionOrder) {
    Bind(7);
    MatrixF a(30, 10000);
    MatrixRF b(10000, 30);
    Fill(a, 3);
    Fill(b, 4);
    MatrixF c0(30, 30);
    Fill(c0, 5);
    for (bool accumulate : {false, true}) {
        MatrixF c = c0;
        // A new recorder for each mode keeps the first mode's eight records out of the second
        // count.
        TraceRecorder trace;
        SplitProduct(accumulate, a, b, c);
        // work = ceil(900 * 19999 / 2.5e6) = 8 and 8 workers: eight slices of 1250, each on OpenBLAS.
        const auto paths = trace.Of(GemmTraceKind::Path);
        EXPECT_EQ(paths.size(), 8u);
        for (const auto& p : paths) {
            EXPECT_EQ(p.path, details::GemmPath::Blas);
            EXPECT_EQ(p.depth, 1250);
        }
        EXPECT_TRUE(SameBits(c, SerialSlices(a, b, c0, 8, accumulate))) << accumulate;
        MatrixF again = c0;
        SplitProduct(accumulate, a, b, again);
        // A second run may spread the slices over the threads differently, yet must give the same
        // bits.
        EXPECT_TRUE(SameBits(c, again));
    }
}

TEST_F(ParallelMatMatTest, TaskCountLimits) {
    Bind(7);
    {
        // M = N = 1, K = 10^6: work = 1, one direct product.
        MatrixF a(1, 1000000);
        MatrixRF b(1000000, 1);
        Fill(a, 6);
        Fill(b, 7);
        MatrixF c(1, 1);
        TraceRecorder trace;
        ParallelMatMatAlongK<false>(ConstColView(a), b, ColView(c));
        // 1 * 1 * 1999999 / 2.5e6 is about 0.8, which rounds up to one part despite the long inner
        // dimension.
        EXPECT_EQ(trace.Of(GemmTraceKind::Path).size(), 1u);
    }
    {
        // K = 3 with a large result: one column of A per task.
        MatrixF a(1200, 3);
        MatrixRF b(3, 1200);
        Fill(a, 8);
        Fill(b, 9);
        MatrixF c(1200, 1200);
        TraceRecorder trace;
        ParallelMatMatAlongK<false>(ConstColView(a), b, ColView(c));
        // The work is 1200 * 1200 * 5 / 2.5e6 = 2.88, rounded up to 3, which is also the largest
        // count that leaves each slice a column.
        EXPECT_EQ(trace.Of(GemmTraceKind::Path).size(), 3u);
        EXPECT_TRUE(SameBits(c, SerialSlices(a, b, c, 3, false)));
    }
    {
        // Work 80 on eight workers: at most sixteen slices.
        MatrixF a(100, 10000);
        MatrixRF b(10000, 100);
        Fill(a, 26);
        Fill(b, 27);
        MatrixF c(100, 100);
        TraceRecorder trace;
        ParallelMatMatAlongK<false>(ConstColView(a), b, ColView(c));
        // Sixteen slices of 625 are two for each of the eight workers, far fewer than the 80 the
        // work alone would give.
        EXPECT_EQ(trace.Of(GemmTraceKind::Path).size(), 16u);
        EXPECT_TRUE(SameBits(c, SerialSlices(a, b, c, 16, false)));
    }
    {
        // The local single-threaded mode leaves no other worker: the caller runs the same eight
        // slices one after the other, with the bits of eight workers.
        MatrixF a(30, 10000);
        MatrixRF b(10000, 30);
        Fill(a, 10);
        Fill(b, 11);
        MatrixF shared(30, 30);
        ParallelMatMatAlongK<false>(ConstColView(a), b, ColView(shared));
        // The mode stays on until the matching pop, so the shared product has to be computed
        // before this line to run on the workers.
        TaskScheduler::PushLocalSingleThreadedMode();
        MatrixF c(30, 30);
        TraceRecorder trace;
        ParallelMatMatAlongK<false>(ConstColView(a), b, ColView(c));
        TaskScheduler::PopLocalSingleThreadedMode();
        EXPECT_EQ(trace.Of(GemmTraceKind::Path).size(), 8u);
        EXPECT_TRUE(SameBits(c, shared));
    }
}

TEST_F(ParallelMatMatTest, RowMajorResultAndMatrixVectorForms) {
    Bind(3);
    MatrixF a(40, 20000);
    MatrixRF b(20000, 40);
    Fill(a, 12);
    Fill(b, 13);
    MatrixRF r(40, 40);
    ParallelMatMatAlongK<false>(ConstColView(a), ConstRowView(b), RowView(r));
    MatrixF col(40, 40);
    ParallelMatMatAlongK<false>(ConstColView(a), ConstRowView(b), ColView(col));
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 40; ++j) {
            // The two result layouts are compared with a tolerance, as they need not round alike.
            EXPECT_NEAR(r(i, j), col(i, j), 1e-3f);
        }
    }

    // y = A x with the long inner dimension split: 200 x 40000 gives work 7, seven slices on four
    // workers.
    MatrixF big(200, 40000);
    Fill(big, 14);
    Matrix<float, -1, 1> x(40000), y(200);
    Fill(x, 15);
    TraceRecorder trace;
    ParallelMatMatAlongK<false>(ConstColView(big), Matrix<const float, -1, 1, Direction::ColMajor, Ownership::View>(x),
                                Matrix<float, -1, 1, Direction::ColMajor, Ownership::View>(y));
    EXPECT_EQ(trace.Of(GemmTraceKind::StripPanel).size(), 7u * 7u); // 6 strips of 32 and one of 8 per slice
    for (int i = 0; i < 200; i += 37) {
        double ref = 0;
        for (int k = 0; k < 40000; ++k) {
            // The reference sums in double, so its own rounding over 40000 terms is negligible
            // beside the tolerance.
            ref += double(big(i, k)) * x[k];
        }
        EXPECT_NEAR(y[i], ref, 1e-2);
    }
}

// The parts' inner ranges: K = 10 with work ceil(800 * 800 * 19 / 2.5e6) = 5 cuts five parts of
// two, on three workers; both forms match a double-precision product within 1e-5 of its size.
TEST_F(ParallelMatMatTest, PartsCoverTheirShareOfKAndMatchADoubleReference) {
    Bind(2);
    MatrixF a(800, 10);
    MatrixRF b(10, 800);
    Fill(a, 21);
    Fill(b, 22);
    MatrixF c0(800, 800);
    Fill(c0, 23);
    for (const bool accumulate : {false, true}) {
        SCOPED_TRACE(accumulate);
        MatrixF c = c0;
        TraceRecorder trace;
        SplitProduct(accumulate, a, b, c);
        std::vector<int32_t> depths;
        for (const auto& p : trace.Of(GemmTraceKind::Path)) {
            depths.push_back(p.depth);
        }
        // Parts may be recorded in any order when several threads run them, so the depths are
        // sorted before the comparison.
        std::sort(depths.begin(), depths.end());
        EXPECT_EQ(depths, (std::vector<int32_t>{2, 2, 2, 2, 2}));
        double worst = 0.0;
        for (int i = 0; i < 800; ++i) {
            for (int j = 0; j < 800; ++j) {
                double want = accumulate ? double(c0(i, j)) : 0.0;
                double scale = std::abs(want);
                for (int k = 0; k < 10; ++k) {
                    want += double(a(i, k)) * double(b(k, j));
                    // The error is measured against the sum of the absolute terms, not the result,
                    // because terms of opposite sign can cancel to nearly zero and make a tiny
                    // error look large.
                    scale += std::abs(double(a(i, k)) * double(b(k, j)));
                }
                worst = std::max(worst, std::abs(double(c(i, j)) - want) / std::max(scale, 1e-30));
            }
        }
        EXPECT_LT(worst, 1e-5);
    }
}

// 2.5 million floating-point operations stay on the caller however many workers there are; one
// multiply-add more makes two parts.
TEST_F(ParallelMatMatTest, OnePartUpToTwoAndAHalfMillionOperations) {
    Bind(7);
    // With M * N = 32, K = 39063 gives 32 * 78125 = 2500000 operations, exactly one part. K =
    // 39064 gives 2500064, which rounds up to two parts of 19532 each.
    for (const auto& [K, parts] : {std::pair{39063, size_t(1)}, std::pair{39064, size_t(2)}}) {
        SCOPED_TRACE(K);
        MatrixF a(8, K);
        MatrixRF b(K, 4);
        Fill(a, 24);
        Fill(b, 25);
        MatrixF c(8, 4);
        TraceRecorder trace;
        ParallelMatMatAlongK<false>(ConstColView(a), ConstRowView(b), ColView(c));
        EXPECT_EQ(trace.Of(GemmTraceKind::Path).size(), parts);
        EXPECT_TRUE(SameBits(c, SerialSlices(a, b, c, int(parts), false)));
    }
}

} // namespace
} // namespace tarvo
