/*
 * Exercises details::Gemm, which computes C from the product A * B by assigning, adding or
 * subtracting, and checks which kernel it picks for each mix of sizes and storage layouts. The
 * table tests go from RunAllLayouts through RunSizeTable, which works out the expected path and
 * hands it to CheckGemm. The shape tests call details::Gemm directly and read back the panels,
 * scratch use and BLAS arguments that a TraceRecorder collected. The last group compares the AVX2
 * and AVX-512 paths bit for bit. The selected kernel path is state shared by the tests, so one
 * that switches it must put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <string>

#include "linear_algebra/gemm_test_support.h"

namespace tarvo::testing {
namespace {

// Small means M below 16, N below 6 or K below 16, and it wins over the operation count: 15 x 300
// x 300 is 1350000 multiply-adds and still small. Otherwise M * N * K below 100000 is Blocked, and
// 100000 or more is Blas.
enum class SizeClass { Small, Blocked, Blas };

// The size class is written by hand, not computed, and RunSizeTable turns it into the expected
// path. A new row must therefore be classified by the thresholds: 17 x 7 x 17 passes all three
// minimums and costs 2023 multiply-adds, so it is Blocked.
struct SizeCase {
    int32_t M, N, K;
    SizeClass size;
};

// Sizes at and around each threshold (16 rows, 6 columns, depth 16, 100000 multiply-adds), with
// strip, dot and panel remainders, empty shapes, and a blocked depth above the frame scratch.
const SizeCase kSizes[] = {
    {15, 6, 16, SizeClass::Small},    {16, 5, 16, SizeClass::Small},     {16, 6, 15, SizeClass::Small},
    {16, 6, 16, SizeClass::Blocked},  {17, 7, 17, SizeClass::Blocked},   {25, 13, 19, SizeClass::Blocked},
    {24, 12, 33, SizeClass::Blocked}, {24, 13, 201, SizeClass::Blocked}, {41, 9, 271, SizeClass::Blocked},
    {100, 40, 25, SizeClass::Blas},   {47, 7, 320, SizeClass::Blas},     {15, 40, 40, SizeClass::Small},
    {47, 5, 19, SizeClass::Small},    {40, 3, 5, SizeClass::Small},      {1, 40, 20, SizeClass::Small},
    {1, 1, 20, SizeClass::Small},     {3, 2, 17, SizeClass::Small},      {9, 7, 3, SizeClass::Small},
    {0, 5, 5, SizeClass::Small},      {5, 0, 5, SizeClass::Small},       {20, 10, 0, SizeClass::Small},
};

// Which small kernel a product of these layouts and sizes takes.
template <typename T, Direction LA, Direction LB> GemmPath SmallPath(int32_t M, int32_t N, int32_t K) {
    // The layout of C is not a parameter here, because the same small kernel is expected for a
    // column-major and a row-major result.
    constexpr bool isFloat = std::is_same_v<T, float>;
    if (LA == Direction::ColMajor && LB == Direction::ColMajor) {
        return GemmPath::Strip;
    }
    // A is column-major and B row-major from here on. The test M <= 1 also covers an empty result,
    // so 0 x 5 x 5 in float expects the transposed strip, while 1 x 1 x 20 fails M < N and stays
    // with the plain strip.
    if (LA == Direction::ColMajor) {
        return isFloat && M <= 1 && M < N ? GemmPath::StripTransposed : GemmPath::Strip;
    }
    // A row-major A with a column-major B has both operands contiguous along the depth, so the dot
    // form is expected at every small size.
    if (LB == Direction::ColMajor) {
        return GemmPath::Dot;
    }
    // Both operands are row-major, so the dot form is expected only for a narrow result with
    // enough depth. In float, 3 columns at depth 16 qualify but 4 columns or depth 15 do not. In
    // double the limits are one column and depth 8.
    const bool dot = isFloat ? (N <= 3 && K >= 16) : (N <= 1 && K >= 8);
    return dot ? GemmPath::Dot : GemmPath::StripTransposed;
}

// Runs each row of kSizes for one element type, operation and layout triple. The expected path is
// worked out independently of the dispatcher, so moving a threshold there makes the rows next to
// it fail here.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB> void RunSizeTable() {
    for (const SizeCase& s : kSizes) {
        // This initial value stands for the Blas class, which neither branch below overrides.
        GemmPath expected = GemmPath::Blas;
        if (s.size == SizeClass::Small) {
            expected = SmallPath<T, LA, LB>(s.M, s.N, s.K);
        } else if (s.size == SizeClass::Blocked) {
            // Only the layout of C decides between the two blocked variants. The layouts of A and
            // B have no influence on it.
            expected = LC == Direction::ColMajor ? GemmPath::Blocked : GemmPath::BlockedTransposed;
        }
        CheckGemm<T, Op, LC, LA, LB>(s.M, s.N, s.K, expected);
    }
}

// Covers the eight combinations of C, A and B layouts, in that template order. With 21 rows in
// kSizes, one call makes 168 checks.
template <typename T, GemmOp Op> void RunAllLayouts() {
    constexpr Direction C = Direction::ColMajor;
    constexpr Direction R = Direction::RowMajor;
    RunSizeTable<T, Op, C, C, C>();
    RunSizeTable<T, Op, C, C, R>();
    RunSizeTable<T, Op, C, R, C>();
    RunSizeTable<T, Op, C, R, R>();
    RunSizeTable<T, Op, R, C, C>();
    RunSizeTable<T, Op, R, C, R>();
    RunSizeTable<T, Op, R, R, C>();
    RunSizeTable<T, Op, R, R, R>();
}

TEST(GemmDispatchTest, FloatAssignEveryLayout) {
    RunAllLayouts<float, GemmOp::Assign>();
}
TEST(GemmDispatchTest, FloatAddEveryLayout) {
    RunAllLayouts<float, GemmOp::Add>();
}
TEST(GemmDispatchTest, FloatSubtractEveryLayout) {
    RunAllLayouts<float, GemmOp::Subtract>();
}
TEST(GemmDispatchTest, DoubleAssignEveryLayout) {
    RunAllLayouts<double, GemmOp::Assign>();
}
TEST(GemmDispatchTest, DoubleAddEveryLayout) {
    RunAllLayouts<double, GemmOp::Add>();
}
TEST(GemmDispatchTest, DoubleSubtractEveryLayout) {
    RunAllLayouts<double, GemmOp::Subtract>();
}

constexpr Direction kCol = Direction::ColMajor;
constexpr Direction kRow = Direction::RowMajor;

// Pins the exact edge of the BLAS threshold: 100 * 40 * 25 is 100000 and goes to BLAS, while 41 *
// 9 * 271 is 99999 and stays blocked. The comparison is therefore on the full product, with 100000
// itself on the BLAS side.
TEST(GemmDispatchTest, ExactlyOneHundredThousandMultiplyAddsGoesToBlas) {
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kCol>(100, 40, 25, GemmPath::Blas);
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kCol>(41, 9, 271, GemmPath::Blocked); // 99999
    // 20 * 50 * 100 is again exactly 100000, here in double with row-major storage throughout, so
    // the edge depends on neither type nor layout.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow>(20, 50, 100, GemmPath::Blas);
    // M = 15 takes the small kernel whatever N and K are.
    CheckGemm<float, GemmOp::Add, kCol, kCol, kCol>(15, 300, 300, GemmPath::Strip);
}

TEST(GemmDispatchTest, SingleRowRuleOnlyForFloatWithRunTimeColumns) {
    // Column-major A, row-major B: a one-row result runs transposed in float only.
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kRow>(1, 40, 100, GemmPath::StripTransposed);
    // One row but also one column, so M < N is false and nothing is gained by transposing.
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kRow>(1, 1, 100, GemmPath::Strip);
    // Packed operands: the one-row C has leading dimension 1, so its transpose is contiguous.
    CheckGemm<float, GemmOp::Add, kCol, kCol, kRow>(1, 40, 100, GemmPath::StripTransposed, 0);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow>(1, 40, 33, GemmPath::StripTransposed, 0);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow>(1, 40, 7, GemmPath::StripTransposed);
    // Zero rows still satisfy M <= 1 and M < N, so an empty result reports the same path as a
    // single row.
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow>(0, 40, 7, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kRow, kCol, kRow>(1, 40, 7, GemmPath::Strip);
    // With N fixed there is no single-row rule.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(1, 6, 100, GemmPath::Strip);
    // Row-major A and B: narrow results with a long depth take the dot form.
    CheckGemm<float, GemmOp::Assign, kCol, kRow, kRow>(20, 3, 16, GemmPath::Dot);
    // The next two checks each miss one dot condition by one: 4 columns instead of at most 3, then
    // depth 15 instead of at least 16.
    CheckGemm<float, GemmOp::Assign, kCol, kRow, kRow>(20, 4, 16, GemmPath::StripTransposed);
    CheckGemm<float, GemmOp::Assign, kCol, kRow, kRow>(20, 3, 15, GemmPath::StripTransposed);
    // Double needs a single column and depth 8 for the dot form. Depth 7 misses it, and so do the
    // two columns of the 30 x 2 x 30 case, however deep the product is.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow>(1, 1, 8, GemmPath::Dot);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow>(1, 1, 7, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow>(30, 2, 30, GemmPath::StripTransposed);
}

// Checks the arguments handed to BLAS using the standard CBLAS codes: 101 and 102 for row-major
// and column-major order, 111 and 112 for not transposed and transposed. The order follows C, and
// an operand is marked transposed exactly when its layout differs from that of C.
TEST(GemmDispatchTest, BlasArgumentsFollowTheLayouts) {
    struct Expect {
        int32_t order, transA, transB;
    };
    TraceRecorder trace;
    // Returns the single BLAS call made since the last clear. It uses EXPECT and falls back to a
    // default trace because the fatal ASSERT macros cannot be used in a lambda that returns a
    // value. Clearing here lets the next product be counted on its own.
    auto blasCall = [&]() {
        const auto calls = trace.Of(GemmTraceKind::Blas);
        EXPECT_EQ(calls.size(), 1u);
        GemmTrace t = calls.empty() ? GemmTrace{} : calls[0];
        trace.Clear();
        return t;
    };
    // 50 * 40 * 60 is 120000 multiply-adds, above the limit, so each product in this test reaches
    // BLAS.
    const int32_t M = 50, N = 40, K = 60;
    // The operands get different padding (2, 3 and 4), which helps the leading-dimension checks
    // notice arguments that were swapped.
    Operand<float, kCol> ac(M, K, 2, 1), bc(K, N, 3, 2), cc(M, N, 4, 3);
    Operand<float, kRow> ar(M, K, 2, 1), br(K, N, 3, 2), cr(M, N, 4, 3);

    details::Gemm<float, GemmOp::Assign, kCol, kRow, kCol>(cc.Mutable(), ar.Const(), bc.Const(), M, N, K);
    GemmTrace t = blasCall();
    EXPECT_EQ(t.order, 102);
    EXPECT_EQ(t.transA, 112);
    EXPECT_EQ(t.transB, 111);
    EXPECT_EQ(t.lda, ar.ld);
    EXPECT_EQ(t.ldb, bc.ld);
    EXPECT_EQ(t.ldc, cc.ld);
    EXPECT_EQ(t.alpha, 1.0);
    // A beta of 0 makes BLAS overwrite C without using its old contents, which is what Assign
    // requires. Add and Subtract pass 1 to keep them, and Subtract puts its sign in alpha.
    EXPECT_EQ(t.beta, 0.0);

    details::Gemm<float, GemmOp::Add, kCol, kCol, kRow>(cc.Mutable(), ac.Const(), br.Const(), M, N, K);
    t = blasCall();
    EXPECT_EQ(t.order, 102);
    EXPECT_EQ(t.transA, 111);
    EXPECT_EQ(t.transB, 112);
    EXPECT_EQ(t.alpha, 1.0);
    EXPECT_EQ(t.beta, 1.0);

    details::Gemm<float, GemmOp::Subtract, kRow, kCol, kRow>(cr.Mutable(), ac.Const(), br.Const(), M, N, K);
    t = blasCall();
    // C is row-major here, so the column-major A becomes the transposed operand and the row-major
    // B the plain one. That is the reverse of the flags in the previous call, although A and B are
    // the same matrices.
    EXPECT_EQ(t.order, 101);
    EXPECT_EQ(t.transA, 112);
    EXPECT_EQ(t.transB, 111);
    EXPECT_EQ(t.lda, ac.ld);
    EXPECT_EQ(t.ldb, br.ld);
    EXPECT_EQ(t.ldc, cr.ld);
    EXPECT_EQ(t.alpha, -1.0);
    EXPECT_EQ(t.beta, 1.0);

    details::Gemm<float, GemmOp::Assign, kRow, kRow, kCol>(cr.Mutable(), ar.Const(), bc.Const(), M, N, K);
    t = blasCall();
    EXPECT_EQ(t.order, 101);
    EXPECT_EQ(t.transA, 111);
    EXPECT_EQ(t.transB, 112);
}

// The fixed-size members: the constant folds into the dispatch.
TEST(GemmFixedSizeTest, DepthTwentyFour) {
    // Float K = 24, column-major (LU trailing update): blocked while M*N < 4167.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(16, 260, 0, GemmPath::Blocked);
    // 16 * 260 * 24 is 99840 and stays blocked, while one more column gives 100224 and moves the
    // product to BLAS.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(16, 261, 0, GemmPath::Blas);
    // One row below the 16-row minimum, and in the next check one column below the 6-column
    // minimum. Either shortfall alone is enough for the small kernel.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(15, 40, 0, GemmPath::Strip);
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(40, 5, 0, GemmPath::Strip);
    // Row-major result, column-major A, row-major B (forward phase of the 24-row LU inverse).
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(16, 260, 0, GemmPath::BlockedTransposed);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(16, 261, 0, GemmPath::Blas);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(16, 5, 0, GemmPath::Strip);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(1, 40, 0, GemmPath::StripTransposed);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(0, 40, 0, GemmPath::StripTransposed);
    // Six columns is the smallest width that may be blocked, next to the 5-column strip case
    // above.
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(20, 6, 0, GemmPath::BlockedTransposed);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(40, 30, 0, GemmPath::BlockedTransposed);
    // Depth 24 already satisfies the float dot rule, so with both operands row-major only the
    // width decides: 3 columns take the dot form and 30 columns are blocked.
    CheckGemm<float, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(20, 3, 0, GemmPath::Dot);
    CheckGemm<float, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(20, 30, 0, GemmPath::BlockedTransposed);
    // Double K = 24.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(16, 261, 0, GemmPath::Blas);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(16, 260, 0, GemmPath::BlockedTransposed);
    // A single column at depth 24 meets the double dot rule. The following check has 40 columns
    // but only 15 rows, so it is small, too wide for the dot form, and runs transposed.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(100, 1, 0, GemmPath::Dot);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(15, 40, 0, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(30, 30, 0, GemmPath::Blocked);
}

TEST(GemmFixedSizeTest, TwentyFourRowsAndColumns) {
    // 24-row member of the row-major-result family: blocked while 24*N*K < 100000.
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, 5, 1000, GemmPath::Strip);
    // 24 * 6 * 694 is 99936 and stays blocked, and depth 695 gives 100080 and goes to BLAS. The
    // 5-column check above is small although its 120000 multiply-adds exceed the limit.
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, 6, 694, GemmPath::BlockedTransposed);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, 6, 695, GemmPath::Blas);
    // Rows and columns are sufficient here, but depth 15 is one short of the blocked minimum.
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, 13, 15, GemmPath::Strip);
    CheckGemm<float, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, 2, 30, GemmPath::Dot);
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, 24, -1, -1>(0, 7, 40, GemmPath::Blocked);
    // Double 24-row member.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, 200, 20, GemmPath::BlockedTransposed);
    // Depth 20 costs 24 * 200 * 20 = 96000 multiply-adds and depth 21 costs 100800, so the limit
    // falls between these two checks.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, 200, 21, GemmPath::Blas);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, 1, 8, GemmPath::Dot);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, 1, 7, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, 9, 40, GemmPath::BlockedTransposed);
    // N = 24 (LDLT panel update): four full column blocks, none packed.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(40, 0, 50, GemmPath::Blocked);
    // 200 * 24 * 21 is 100800, just past the limit. The 9-row check after it falls back to the
    // strip kernel because of its height alone.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(200, 0, 21, GemmPath::Blas);
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(9, 0, 50, GemmPath::Strip);
    CheckGemm<double, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(40, 0, 15, GemmPath::Strip);
    CheckGemm<double, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(40, 0, 16, GemmPath::Blocked);
}

TEST(GemmFixedSizeTest, NarrowColumnsAndShortDepths) {
    // N = 6 column-group update with a row-wise B: no single-row rule.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(16, 0, 16, GemmPath::Blocked);
    // 100 * 6 * 167 is 100200 and goes to BLAS, while depth 166 gives 99600 and stays blocked. The
    // double checks below repeat the same pair.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(100, 0, 167, GemmPath::Blas);
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(100, 0, 166, GemmPath::Blocked);
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(100, 0, 15, GemmPath::Strip);
    CheckGemm<double, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(100, 0, 166, GemmPath::Blocked);
    CheckGemm<double, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(100, 0, 167, GemmPath::Blas);
    // Constraint blocks.
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kCol, -1, 6, -1>(3, 0, 12, GemmPath::Strip);
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kCol, -1, 9, -1>(16, 0, 16, GemmPath::Blocked);
    // 40 * 11 * 300 is 132000 multiply-adds. The 12-column check after it has the same depth but
    // only 3 rows, so it never gets as far as the operation count.
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kCol, -1, 11, -1>(40, 0, 300, GemmPath::Blas);
    CheckGemm<float, GemmOp::Assign, kCol, kCol, kCol, -1, 12, -1>(3, 0, 300, GemmPath::Strip);
    // N = 4: small path only.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, 4, -1>(500, 0, 300, GemmPath::Strip);
    CheckGemm<double, GemmOp::Subtract, kCol, kCol, kCol, -1, 4, -1>(500, 0, 300, GemmPath::Strip);
    // Depth 8 and 4: chains of fused multiply-adds, small path only.
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 8>(300, 200, 0, GemmPath::Strip);
    CheckGemm<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 8>(8, 1, 0, GemmPath::Strip);
    // The single-row rule still applies when the depth is fixed: one row runs transposed, and two
    // rows in the next check do not.
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 8>(1, 12, 0, GemmPath::StripTransposed);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 8>(2, 12, 0, GemmPath::Strip);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 8>(100, 100, 0, GemmPath::Strip);
    CheckGemm<float, GemmOp::Subtract, kRow, kCol, kRow, 8, -1, -1>(0, 12, 100, GemmPath::Strip);
    // Depth 4 can never reach the 8 that the double dot form needs, so the transposed strip is
    // expected for every shape, including the empty ones below.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 4>(50, 47, 0, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 4>(0, 47, 0, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 4>(5, 0, 0, GemmPath::StripTransposed);
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, 4, -1, -1>(0, 30, 30, GemmPath::StripTransposed);
    // With the row count fixed instead, the depth is free again, and one column at depth 8 is just
    // enough for the dot form.
    CheckGemm<double, GemmOp::Subtract, kRow, kRow, kRow, 4, -1, -1>(0, 1, 8, GemmPath::Dot);
}

// Panel shapes of the kernels, as reported through the trace seam.
TEST(GemmKernelShapeTest, StripHeights) {
    TraceRecorder trace;
    using P = std::vector<std::pair<int32_t, int32_t>>;
    Operand<float, kCol> a(48, 20, 0, 1), b(20, 3, 0, 2), c(48, 3, 0, 3);
    details::Gemm<float, GemmOp::Add, kCol, kCol, kCol>(c.Mutable(), a.Const(), b.Const(), 47, 3, 20);
    // 47 rows split into a full strip of 32 and one strip of 15 starting at row 32. The remainder
    // is handled as a single strip, not broken up further.
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (P{{32, 0}, {15, 32}}));
    trace.Clear();
    details::Gemm<float, GemmOp::Add, kCol, kCol, kCol>(c.Mutable(), a.Const(), b.Const(), 48, 3, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (P{{32, 0}, {16, 32}}));
    trace.Clear();
    details::Gemm<float, GemmOp::Add, kCol, kCol, kCol>(c.Mutable(), a.Const(), b.Const(), 40, 3, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (P{{32, 0}, {8, 32}}));
    trace.Clear();
    // A one-row result with a row-wise B runs its 40 values down one 32-row and one 8-row strip.
    Operand<float, kCol> a1(1, 20, 0, 4);
    Operand<float, kRow> b1(20, 40, 0, 5);
    Operand<float, kCol> c1(1, 40, 0, 6);
    details::Gemm<float, GemmOp::Assign, kCol, kCol, kRow>(c1.Mutable(), a1.Const(), b1.Const(), 1, 40, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::StripPanel), (P{{32, 0}, {8, 32}}));
}

// In the dot form the rows of the result are taken in groups of up to 8, reported as group height
// and first row. 15 rows give 8 and 7, and 7 rows give one group.
TEST(GemmKernelShapeTest, DotGroups) {
    TraceRecorder trace;
    using P = std::vector<std::pair<int32_t, int32_t>>;
    Operand<float, kRow> a(15, 20, 0, 1);
    Operand<float, kCol> b(20, 3, 0, 2), c(15, 3, 0, 3);
    details::Gemm<float, GemmOp::Assign, kCol, kRow, kCol>(c.Mutable(), a.Const(), b.Const(), 15, 3, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::DotPanel), (P{{8, 0}, {7, 8}}));
    trace.Clear();
    details::Gemm<float, GemmOp::Assign, kCol, kRow, kCol>(c.Mutable(), a.Const(), b.Const(), 7, 3, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::DotPanel), (P{{7, 0}}));
}

TEST(GemmKernelShapeTest, BlockedPanelsAndColumnBlocks) {
    TraceRecorder trace;
    using P = std::vector<std::pair<int32_t, int32_t>>;
    Operand<float, kCol> a(25, 20, 0, 1), b(20, 13, 0, 2), c(25, 13, 0, 3);
    // M = 24: one full 16-row panel and the 8 remaining rows in an 8-row panel.
    details::Gemm<float, GemmOp::Assign, kCol, kCol, kCol>(c.Mutable(), a.Const(), b.Const(), 24, 13, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::BlockedPanel), (P{{16, 0}, {8, 16}}));
    // N = 13: two blocks of 6 read in place, one packed block of one column.
    const auto blocks = trace.Of(GemmTraceKind::BlockedColumns);
    // Two row panels times three column blocks give six records. The first three belong to the
    // first panel, as their starts 0, 6 and 12 show. The fatal check guards the indexing that
    // follows.
    ASSERT_EQ(blocks.size(), 6u);
    EXPECT_EQ(blocks[0].start, 0);
    // The flag tells whether the block of B was packed. Blocks of the full 6 columns are read in
    // place, and only the narrower last one is copied.
    EXPECT_FALSE(blocks[0].flag);
    EXPECT_EQ(blocks[1].start, 6);
    EXPECT_FALSE(blocks[1].flag);
    EXPECT_EQ(blocks[2].start, 12);
    EXPECT_EQ(blocks[2].cols, 1);
    EXPECT_TRUE(blocks[2].flag);
    trace.Clear();
    // M = 25: the 9 remaining rows use a zero-padded 16-row panel.
    details::Gemm<float, GemmOp::Assign, kCol, kCol, kCol>(c.Mutable(), a.Const(), b.Const(), 25, 13, 20);
    const auto panels = trace.Of(GemmTraceKind::BlockedPanel);
    ASSERT_EQ(panels.size(), 2u);
    // In this trace rows is the height the panel is computed at, and cols is the number of rows
    // that really exist: 25 - 16 = 9 of the 16.
    EXPECT_EQ(panels[1].rows, 16);
    EXPECT_EQ(panels[1].cols, 9);
    trace.Clear();
    // Double panels are 8 rows; a remainder of 4 or fewer uses the 4-row panel.
    Operand<double, kCol> ad(20, 20, 0, 1), bd(20, 6, 0, 2), cd(20, 6, 0, 3);
    details::Gemm<double, GemmOp::Assign, kCol, kCol, kCol>(cd.Mutable(), ad.Const(), bd.Const(), 20, 6, 20);
    EXPECT_EQ(trace.Panels(GemmTraceKind::BlockedPanel), (P{{8, 0}, {8, 8}, {4, 16}}));
}

// Runs each depth in float and then in double, so the four scratch records come in the order 200
// float, 200 double, 201 float, 201 double. The flag is false while the scratch fits in the stack
// frame and turns true from depth 201 on.
TEST(GemmKernelShapeTest, BlockedScratchStaysInTheFrameUpToDepth200) {
    TraceRecorder trace;
    for (int32_t K : {200, 201}) {
        Operand<float, kCol> a(16, K, 0, 1), b(K, 6, 0, 2), c(16, 6, 0, 3);
        details::Gemm<float, GemmOp::Assign, kCol, kCol, kCol>(c.Mutable(), a.Const(), b.Const(), 16, 6, K);
        Operand<double, kCol> ad(16, K, 0, 1), bd(K, 6, 0, 2), cd(16, 6, 0, 3);
        details::Gemm<double, GemmOp::Assign, kCol, kCol, kCol>(cd.Mutable(), ad.Const(), bd.Const(), 16, 6, K);
    }
    const auto scratch = trace.Of(GemmTraceKind::BlockedScratch);
    ASSERT_EQ(scratch.size(), 4u);
    EXPECT_FALSE(scratch[0].flag);
    EXPECT_FALSE(scratch[1].flag);
    EXPECT_TRUE(scratch[2].flag);
    EXPECT_TRUE(scratch[3].flag);
}

// Computes the same product into a column-major and a row-major C and compares them element by
// element. The seeds match, so both runs see equal inputs.
TEST(GemmKernelShapeTest, RowAndColumnMajorResultsAgreeOnEveryPath) {
    for (const SizeCase& s : kSizes) {
        Operand<float, kCol> a(s.M, s.K, 1, 11), b(s.K, s.N, 1, 12);
        Operand<float, kCol> cc(s.M, s.N, 1, 13);
        Operand<float, kRow> cr(s.M, s.N, 1, 13);
        details::Gemm<float, GemmOp::Assign, kCol, kCol, kCol>(cc.Mutable(), a.Const(), b.Const(), s.M, s.N, s.K);
        details::Gemm<float, GemmOp::Assign, kRow, kCol, kCol>(cr.Mutable(), a.Const(), b.Const(), s.M, s.N, s.K);
        for (int32_t i = 0; i < s.M; ++i) {
            for (int32_t j = 0; j < s.N; ++j) {
                // The two results may round differently, so they are compared with a tolerance
                // that grows with the depth: about 0.00021 at K = 20. The added 1 keeps it above
                // zero when K is 0.
                ASSERT_NEAR(cc(i, j), cr(i, j), 1e-5f * (s.K + 1)) << s.M << "x" << s.N << "x" << s.K;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Kernel paths

// The processor's feature flags as the kernel reports them.
std::set<std::string> CpuFlags() {
    // If the file cannot be opened the loop does not run and the set is empty, which the caller
    // reads as a processor without AVX-512.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Matches only lines that start with the word, and returns at the first one, so the flags
        // are those of the first processor listed.
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        }
    }
    return {};
}

// The suite runs once as it is and once more with TARVO_FORCE_AVX2=1 (tarvo_core/tests/CMakeLists.txt).
TEST(DenseKernelPathTest, StartupChoiceFollowsTheProcessorAndTheEnvironment) {
    // The expected path is derived from the operating system's own report, not from the library's
    // detection, so the two are checked against each other. All four AVX-512 features must be
    // present.
    const std::set<std::string> flags = CpuFlags();
    const bool processor =
        flags.count("avx512f") && flags.count("avx512vl") && flags.count("avx512dq") && flags.count("avx512bw");
    const char* forced = std::getenv("TARVO_FORCE_AVX2");
    // An unset variable, an empty one and the value 0 all leave the choice to the processor. Any
    // other value forces AVX2.
    const bool avx2Forced = forced != nullptr && std::string(forced) != "" && std::string(forced) != "0";
    // Forcing AVX2 must not change this answer: it tells what the processor supports, not which
    // path is selected.
    EXPECT_EQ(HasAvx512Path(), processor);
    const details::DenseKernelPath expected =
        processor && !avx2Forced ? details::DenseKernelPath::Avx512 : details::DenseKernelPath::Avx2;
    EXPECT_EQ(int(details::GetDenseKernelPath()), int(expected))
        << "AVX-512 on this processor: " << processor << ", TARVO_FORCE_AVX2: " << (forced ? forced : "(unset)");
}

// A refused switch must return false and leave the current path alone. That is why AVX2 is
// selected first: without AVX-512 the path must still be AVX2 after the second request.
TEST(DenseKernelPathTest, SwitchingRefusesAPathTheProcessorLacks) {
    const details::DenseKernelPath start = details::GetDenseKernelPath();
    EXPECT_TRUE(details::SetDenseKernelPath(details::DenseKernelPath::Avx2));
    EXPECT_EQ(int(details::GetDenseKernelPath()), int(details::DenseKernelPath::Avx2));
    EXPECT_EQ(details::SetDenseKernelPath(details::DenseKernelPath::Avx512), HasAvx512Path());
    EXPECT_EQ(int(details::GetDenseKernelPath()),
              int(HasAvx512Path() ? details::DenseKernelPath::Avx512 : details::DenseKernelPath::Avx2));
    // The checks above are non-fatal, so this restore is reached even when one fails. Later tests
    // would otherwise run on the path left over from here.
    details::SetDenseKernelPath(start);
}

// Computes one product on both paths from the same operands and compares every stored value of C,
// padding included, bit for bit.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB, int FM = -1, int FN = -1, int FK = -1>
void CheckSameOnBothPaths(int32_t M, int32_t N, int32_t K) {
    // Callers pass 0 for a dimension fixed by a template argument, so the real sizes must be
    // settled before the seed and the operands are built from M, N and K. The extra parentheses
    // protect the commas of the template arguments from the macro.
    SCOPED_TRACE((FixGemmSizes<T, Op, LC, LA, LB, FM, FN, FK>(M, N, K)));
    const uint32_t seed = uint32_t(M * 131 + N * 7 + K * 3 + int(Op));
    const Operand<T, LA> a(M, K, 2, seed + 1);
    const Operand<T, LB> b(K, N, 1, seed + 2);
    Operand<T, LC> c2(M, N, 3, seed + 3);
    // Copied before either run, so both start from the same old C and the same padding. Add and
    // Subtract read the old values, and a stray write into the padding on one path shows up as a
    // difference.
    Operand<T, LC> c512 = c2;
    {
        // Each run has its own block, so the scope object that selects its path is destroyed
        // before the next path is selected.
        KernelPathScope path(details::DenseKernelPath::Avx2);
        details::Gemm<T, Op, LC, LA, LB, FM, FN, FK>(c2.Mutable(), a.Const(), b.Const(), M, N, K);
    }
    {
        KernelPathScope path(details::DenseKernelPath::Avx512);
        details::Gemm<T, Op, LC, LA, LB, FM, FN, FK>(c512.Mutable(), a.Const(), b.Const(), M, N, K);
    }
    ASSERT_EQ(c2.data.size(), c512.data.size());
    size_t differ = 0;
    for (size_t s = 0; s < c2.data.size(); ++s) {
        // Comparing bytes is stricter than comparing values: it tells +0 from -0 and accepts equal
        // NaN patterns. The counter advances only on a mismatch, so all of them are counted but
        // just the first three are printed.
        if (std::memcmp(&c2.data[s], &c512.data[s], sizeof(T)) != 0 && ++differ <= 3) {
            ADD_FAILURE() << "slot " << s << ": AVX2 " << c2.data[s] << ", AVX-512 " << c512.data[s];
        }
    }
    EXPECT_EQ(differ, 0u);
}

// The threshold table plus shapes that end inside the AVX-512 register tiles (16-float and 8-double
// vectors, 12-column tiles, 64-row strip groups, dot-form groups of every height with 1 to 4
// columns in a register).
const SizeCase kPathSizes[] = {
    {33, 13, 17, SizeClass::Blocked}, {48, 25, 20, SizeClass::Blocked}, {64, 12, 30, SizeClass::Blocked},
    {63, 23, 16, SizeClass::Blocked}, {17, 12, 40, SizeClass::Blocked}, {31, 37, 5, SizeClass::Small},
    {9, 24, 33, SizeClass::Small},    {64, 1, 37, SizeClass::Small},    {1, 64, 37, SizeClass::Small},
    {15, 64, 64, SizeClass::Small},   {47, 5, 70, SizeClass::Small},    {80, 29, 3, SizeClass::Small},
    {10, 11, 21, SizeClass::Small},   {13, 6, 18, SizeClass::Small},    {14, 3, 9, SizeClass::Small},
    {2, 7, 30, SizeClass::Small},     {6, 5, 64, SizeClass::Small},     {5, 9, 17, SizeClass::Small},
};

template <typename T, GemmOp Op> void CheckAllLayoutsOnBothPaths() {
    constexpr Direction C = Direction::ColMajor;
    constexpr Direction R = Direction::RowMajor;
    // Only the three dimensions are used here. The size class plays no part, because this
    // comparison does not care which kernel was chosen, only that both paths agree.
    auto run = [](const SizeCase& s) {
        CheckSameOnBothPaths<T, Op, C, C, C>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, C, C, R>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, C, R, C>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, C, R, R>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, R, C, C>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, R, C, R>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, R, R, C>(s.M, s.N, s.K);
        CheckSameOnBothPaths<T, Op, R, R, R>(s.M, s.N, s.K);
    };
    for (const SizeCase& s : kSizes) {
        run(s);
    }
    for (const SizeCase& s : kPathSizes) {
        run(s);
    }
}

TEST(DenseKernelPathTest, BothPathsGiveIdenticalBits) {
    // CheckSameOnBothPaths selects the AVX-512 path without looking at the result, so processors
    // lacking it have to be turned away here.
    if (!HasAvx512Path()) {
        GTEST_SKIP() << "this processor has no AVX-512: only the AVX2 path exists";
    }
    CheckAllLayoutsOnBothPaths<float, GemmOp::Assign>();
    CheckAllLayoutsOnBothPaths<float, GemmOp::Add>();
    CheckAllLayoutsOnBothPaths<float, GemmOp::Subtract>();
    CheckAllLayoutsOnBothPaths<double, GemmOp::Assign>();
    CheckAllLayoutsOnBothPaths<double, GemmOp::Add>();
    CheckAllLayoutsOnBothPaths<double, GemmOp::Subtract>();
    // Every fixed-size member, on both sides of its thresholds.
    for (const int32_t m : {1, 15, 16, 40, 200}) {
        for (const int32_t n : {1, 5, 6, 13, 260}) {
            CheckSameOnBothPaths<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(m, n, 0);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 24>(m, n, 0);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(m, n, 0);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 8>(m, n, 0);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kRow, kCol, kRow, -1, -1, 8>(m, n, 0);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kCol, kCol, kCol, -1, -1, 24>(m, n, 0);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 24>(m, n, 0);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kRow, kRow, kRow, -1, -1, 4>(m, n, 0);
            // The depth has no list of its own, and the sum spreads it from 2 to 460. With 24 rows
            // and n = 6, m = 1 gives depth 7 and a small product, while m = 16 gives depth 22 and
            // a blocked one.
            const int32_t k = m + n;
            CheckSameOnBothPaths<float, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, n, k);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, n, k);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kCol, kCol, kCol, 24, -1, -1>(0, n, k);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kRow, kCol, kRow, 8, -1, -1>(0, n, k);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kRow, kRow, kRow, 24, -1, -1>(0, n, k);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kRow, kCol, kRow, 24, -1, -1>(0, n, k);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kRow, kRow, kRow, 4, -1, -1>(0, n, k);
            // From here the column count is fixed, so m supplies the rows and n acts only through
            // the depth k.
            CheckSameOnBothPaths<float, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(m, 0, k);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kCol, kCol, kCol, -1, 4, -1>(m, 0, k);
            CheckSameOnBothPaths<float, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(m, 0, k);
            CheckSameOnBothPaths<float, GemmOp::Assign, kCol, kCol, kCol, -1, 6, -1>(m, 0, k);
            CheckSameOnBothPaths<float, GemmOp::Assign, kCol, kCol, kCol, -1, 9, -1>(m, 0, k);
            CheckSameOnBothPaths<float, GemmOp::Assign, kCol, kCol, kCol, -1, 11, -1>(m, 0, k);
            CheckSameOnBothPaths<float, GemmOp::Assign, kCol, kCol, kCol, -1, 12, -1>(m, 0, k);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kCol, kCol, kCol, -1, 24, -1>(m, 0, k);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kCol, kCol, kCol, -1, 4, -1>(m, 0, k);
            CheckSameOnBothPaths<double, GemmOp::Subtract, kCol, kCol, kRow, -1, 6, -1>(m, 0, k);
        }
    }
}

} // namespace
} // namespace tarvo::testing
