/*
 * Tests the product of a sparse matrix with vectors over a range of rows, for scalar entries and
 * for 3 x 3 and 4 x 4 blocks. A random dense matrix is converted to the sparse forms,
 * AccessorApplyToRange writes through an accessor that either assigns or adds, and the result is
 * compared with the dense product held in doubles. Ranges are passed in scalar rows for the block
 * forms too, so both ends must be multiples of the block size. Other tests cover conversion from
 * dense, rejected ranges, the chunk size of the parallel loop and equal bits for different worker
 * counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linear_algebra/dense_store.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tasks/bound_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::DenseStore;
using testing::RandomDense;
using testing::RandomVector;
using testing::ToVector;

class SparseRangeProductTest : public testing::LogCaptureTest {
protected:
    void Bind(int workers) { _scheduler.Bind(workers); }
    testing::BoundScheduler _scheduler;
};

TEST_F(SparseRangeProductTest, FromDenseDropsExactZerosOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        DenseStore<float> dense;
        std::vector<int> ptr;
        std::vector<int> idx;
        std::vector<float> values;
    };
    // Row r owns the entries ptr[r] to ptr[r + 1] - 1 of idx and values, so ptr has one element
    // more than there are rows. In the second case row 0 holds columns 1 and 2 and row 1 holds
    // columns 0 and 2, hence ptr {0, 2, 4}. Without columns ptr is still {0, 0, 0}, and without
    // rows it is the single 0.
    const std::vector<Case> cases = {
        {"negative zero dropped", DenseStore<float>::FromRows({{1, 0}, {-0.0f, 2}}), {0, 1, 2}, {0, 1}, {1, 2}},
        {"NaN kept, columns ascend",
         DenseStore<float>::FromRows({{0, nan, 3}, {4, 0, 5}}),
         {0, 2, 4},
         {1, 2, 0, 2},
         {nan, 3, 4, 5}},
        {"no columns", DenseStore<float>(2, 0), {0, 0, 0}, {}, {}},
        {"no rows", DenseStore<float>(0, 3), {0}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwningSparseMatrix m = OwningSparseMatrix::FromDense(c.dense.View());
        EXPECT_EQ(m.Rows(), c.dense.rows);
        EXPECT_EQ(m.Cols(), c.dense.cols);
        EXPECT_EQ(ToVector(m._ptr), c.ptr);
        EXPECT_EQ(ToVector(m._idx), c.idx);
        // An assertion, not an expectation, because the loop below indexes both arrays up to this
        // size.
        ASSERT_EQ(m._v.size(), c.values.size());
        for (size_t k = 0; k < c.values.size(); ++k) {
            // Comparing bytes keeps the check exact and tells 0.0 from -0.0. A NaN may differ in
            // its payload bits and is unequal to itself, so two NaNs count as a match.
            EXPECT_TRUE(std::memcmp(&m._v[k], &c.values[k], sizeof(float)) == 0 ||
                        (std::isnan(m._v[k]) && std::isnan(c.values[k])))
                << k;
        }
    }
}

// One matrix in the three sparse forms; rows 3 to 7 are zero, so block row 1 has no block in
// either block form and scalar rows 3 to 7 have no entry.
struct ProductForms {
    // Must stay the first member: the initializers below read it, and members are initialized in
    // order of declaration.
    DenseStore<float> dense = RandomDense<float>(24, 24, 17, 0.85, {3, 4, 5, 6, 7});
    OwningSparseMatrix scalar = OwningSparseMatrix::FromDense(dense.View());
    OwningBlockSparseMatrix<3> block3 = DenseToBlockSparse<3, float>(dense.View(), true);
    OwningBlockSparseMatrix<4> block4 = DenseToBlockSparse<4, float>(dense.View(), true);
};

enum class Kind { Sparse, Block3, Block4 };

// out[rowBegin, rowEnd) (op)= A x for a kind and mode, through the accessor interface.
void RangeProduct(const ProductForms& forms, Kind kind, bool assign, const float* x, float* y, int32_t rowBegin,
                  int32_t rowEnd) {
    using details::DestOp;
    const details::ColMajorAccessor<const float> in{x, 24};
    const details::ColMajorAccessor<float> plain{y, 24};
    // Wraps the plain accessor, so both modes write to the same y; assigning replaces an element
    // and this one adds to it.
    const details::DestinationAccessor<DestOp::Add, details::ColMajorAccessor<float>> add{plain};
    switch (kind) {
    case Kind::Sparse:
        // The two accessors have different types, so the mode has to pick between two calls rather
        // than between two arguments. The scalar form also takes the number of right-hand sides,
        // here 1, which the block forms do not.
        assign ? MakeConstView(forms.scalar).AccessorApplyToRange(in, plain, 1, rowBegin, rowEnd)
               : MakeConstView(forms.scalar).AccessorApplyToRange(in, add, 1, rowBegin, rowEnd);
        break;
    case Kind::Block3:
        assign ? forms.block3.AccessorApplyToRange(in, plain, rowBegin, rowEnd)
               : forms.block3.AccessorApplyToRange(in, add, rowBegin, rowEnd);
        break;
    case Kind::Block4:
        assign ? MakeConstView(forms.block4).AccessorApplyToRange(in, plain, rowBegin, rowEnd)
               : MakeConstView(forms.block4).AccessorApplyToRange(in, add, rowBegin, rowEnd);
        break;
    }
}

// Every kind in both modes over ranges in units of its block rows: all rows, empty ranges, a range
// starting at the empty block row, and the last block row alone. Rows inside the range hold A x
// (assign) or their old value plus it (add); rows outside keep their old value.
TEST_F(SparseRangeProductTest, EveryKindAndModeMatchesTheDenseProduct) {
    const ProductForms forms;
    const std::vector<float> x = RandomVector<float>(24, 3);
    const std::vector<double> want = forms.dense.Times(x);
    struct Range {
        int32_t first;
        int32_t end;
    };
    for (Kind kind : {Kind::Sparse, Kind::Block3, Kind::Block4}) {
        // Gives 24, 8 or 6 block rows for the 24 scalar rows.
        const int32_t b = kind == Kind::Sparse ? 1 : kind == Kind::Block3 ? 3 : 4;
        const int32_t blockRows = 24 / b;
        // With 3 x 3 blocks, block row 1 is scalar rows 3 to 5; with 4 x 4 blocks it is rows 4 to
        // 7. Both lie within the zero rows 3 to 7.
        const int32_t emptyRow = kind == Kind::Sparse ? 3 : 1;
        for (bool assign : {true, false}) {
            // For 4 x 4 blocks the range {1, 3} becomes scalar rows 4 to 11, an empty block row
            // followed by a filled one, and the last range becomes rows 20 to 23.
            for (Range r : {Range{0, blockRows}, Range{0, 0}, Range{emptyRow, emptyRow}, Range{emptyRow, emptyRow + 2},
                            Range{blockRows - 1, blockRows}}) {
                SCOPED_TRACE(::testing::Message() << "block size " << b << (assign ? " assign" : " add") << " rows ["
                                                  << b * r.first << ", " << b * r.end << ")");
                std::vector<float> y(24);
                for (int32_t i = 0; i < 24; ++i) {
                    // A different start value in each row, 100 to 123, makes a result written to
                    // the wrong row visible.
                    y[size_t(i)] = 100.0f + float(i);
                }
                const std::vector<float> before = y;
                RangeProduct(forms, kind, assign, x.data(), y.data(), b * r.first, b * r.end);
                for (int32_t i = 0; i < 24; ++i) {
                    const bool inside = i >= b * r.first && i < b * r.end;
                    const double expected =
                        !inside ? before[size_t(i)] : (assign ? 0.0 : before[size_t(i)]) + want[size_t(i)];
                    // Floats between 64 and 128 lie 2^-17, about 7.6e-6, apart, so adding a
                    // finished row sum to such a value rounds by at most 3.8e-6. Adding the
                    // entries to the destination one at a time would round repeatedly and could
                    // exceed 1e-5.
                    ASSERT_NEAR(y[size_t(i)], expected, 1e-5) << "row " << i;
                }
            }
        }
    }
    // A row without entries gets an exact 0 when assigned to.
    std::vector<float> y(24, std::numeric_limits<float>::quiet_NaN());
    // Rows 4 to 7 are block row 1, which has no block.
    RangeProduct(forms, Kind::Block4, true, x.data(), y.data(), 4, 8);
    for (int32_t i = 4; i < 8; ++i) {
        EXPECT_EQ(y[size_t(i)], 0.0f);
    }
}

// Several right-hand sides with their own leading dimension, and the double instances.
TEST_F(SparseRangeProductTest, SeveralColumnsAndDoublePrecision) {
    const DenseStore<double> dense = RandomDense<double>(9, 6, 5, 0.5, {2});
    const OwningSparseMatrixOf<double> scalar = DenseToSparse<double>(dense.View(), true);
    // Uses the same arguments as for dense above, because the block product is later compared with
    // want0, computed from dense.
    const OwningBlockSparseMatrixOf<double, 3> blocks =
        DenseToBlockSparse<3, double>(RandomDense<double>(9, 6, 5, 0.5, {2}).View(), false);
    const std::vector<double> x0 = RandomVector<double>(6, 1);
    const std::vector<double> x1 = RandomVector<double>(6, 2);
    // Larger than the 6 input and the 9 output rows, so the second column starts at element 11 and
    // a mix-up of row count and leading dimension shows.
    constexpr int32_t kLd = 11;
    std::vector<double> in(2 * kLd, 0.0);
    std::copy(x0.begin(), x0.end(), in.begin());
    std::copy(x1.begin(), x1.end(), in.begin() + kLd);
    std::vector<double> out(2 * kLd, -7.0);
    // Two right-hand sides over rows 1 to 8, which leaves row 0 of each column outside the range.
    scalar.AccessorApplyToRange(details::ColMajorAccessor<const double>{in.data(), kLd},
                                details::ColMajorAccessor<double>{out.data(), kLd}, 2, 1, 9);
    const std::vector<double> want0 = dense.Times(x0);
    const std::vector<double> want1 = dense.Times(x1);
    EXPECT_EQ(out[0], -7.0);
    EXPECT_EQ(out[kLd], -7.0);
    for (int32_t i = 1; i < 9; ++i) {
        EXPECT_NEAR(out[size_t(i)], want0[size_t(i)], 1e-14);
        EXPECT_NEAR(out[size_t(kLd + i)], want1[size_t(i)], 1e-14);
    }
    // Elements 9 and 10 are padding between the first column and the second, and must keep the -7.
    for (int32_t i = 9; i < kLd; ++i) {
        EXPECT_EQ(out[size_t(i)], -7.0);
    }
    std::vector<double> y(9, 1.0);
    // Rows 0 to 8 are three block rows, and the 6 columns are two block columns.
    blocks.AccessorApplyToRange(
        details::ColMajorAccessor<const double>{x0.data(), 6},
        details::DestinationAccessor<details::DestOp::Add, details::ColMajorAccessor<double>>{{y.data(), 9}}, 0, 9);
    for (int32_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(y[size_t(i)], 1.0 + want0[size_t(i)], 1e-14);
    }
}

TEST_F(SparseRangeProductTest, BlockRangesMustBeAligned) {
    const ProductForms forms;
    const std::vector<float> x = RandomVector<float>(24, 3);
    // A reference to the running list, so reports made by later calls show up in it and the count
    // can be checked again after the valid call.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    std::vector<float> y(24, 5.0f);
    // Here the start is aligned and the end is not, as 8 % 3 = 2. The next call has the opposite
    // case, as 2 % 4 = 2 and 8 % 4 = 0.
    RangeProduct(forms, Kind::Block3, true, x.data(), y.data(), 3, 8);
    RangeProduct(forms, Kind::Block4, false, x.data(), y.data(), 2, 8);
    ASSERT_EQ(reports.size(), 2u);
    for (const testing::RecordedAssertion& report : reports) {
        EXPECT_EQ(report.expression, "rowBegin % kBlockSize == 0 && rowEnd % kBlockSize == 0");
        EXPECT_EQ(report.message, "Row ranges must be a multiple of the block size.");
    }
    // A rejected call must leave the whole destination as it was, in either mode.
    EXPECT_EQ(y, std::vector<float>(24, 5.0f));

    // [3, 9) is block rows 1 and 2 of the 3 x 3 form.
    RangeProduct(forms, Kind::Block3, true, x.data(), y.data(), 3, 9);
    EXPECT_EQ(reports.size(), 2u);
    const std::vector<double> want = forms.dense.Times(x);
    for (int32_t i = 0; i < 24; ++i) {
        // Rows 3 to 7 of the matrix are zero, so they change from 5 to 0, and row 8 is the one row
        // in the range that can have entries.
        EXPECT_NEAR(y[size_t(i)], i >= 3 && i < 9 ? want[size_t(i)] : 5.0, 1e-5) << i;
    }
}

TEST_F(SparseRangeProductTest, GrainGivesAboutFiftyThousandOperationsPerChunk) {
    // 100 block rows of 3 x 3 blocks holding 1000 blocks: 18000 operations, grain 277, so the
    // minimum chunk is the whole range and the loop makes no task, whatever the workers.
    EXPECT_EQ(details::RangeProductGrain(100, 18 * 1000), 277);
    EXPECT_EQ(details::RangeProductMinChunk(100, 18 * 1000), 100);
    EXPECT_EQ(PlanParallelFor(100, 15, 100, 100).numTasks, 0);
    EXPECT_EQ(details::RangeProductGrain(10000, 18 * 100000), 277);
    EXPECT_EQ(details::RangeProductMinChunk(10000, 18 * 100000), 277);
    // Without stored values the range is one chunk; huge ranges stay exact in 64 bits.
    EXPECT_EQ(details::RangeProductMinChunk(7, 0), 7);
    EXPECT_EQ(details::RangeProductGrain(2000000000, 1), 100000000000000);
    // The grain would be 5e13 here, so the chunk is capped at the number of rows.
    EXPECT_EQ(details::RangeProductMinChunk(2000000000, 2), 2000000000);
    // 150000 / 2^40 rounds down to 0 and is raised to 1, since a chunk needs at least one row.
    EXPECT_EQ(details::RangeProductGrain(3, int64_t(1) << 40), 1);
}

// Large products split over 0, 1 and 15 workers give the same bits: every row is one fixed sum.
TEST_F(SparseRangeProductTest, WorkerCountsGiveTheSameBits) {
    // 1200 is divisible by 3 and by 4, so the full range is aligned for both block forms.
    const DenseStore<float> dense = RandomDense<float>(1200, 1200, 9, 0.97);
    const OwningSparseMatrix scalar = OwningSparseMatrix::FromDense(dense.View());
    const OwningBlockSparseMatrix<3> block3 = DenseToBlockSparse<3, float>(dense.View(), true);
    const OwningBlockSparseMatrix<4> block4 = DenseToBlockSparse<4, float>(dense.View(), true);
    const std::vector<float> x = RandomVector<float>(1200, 4);
    auto products = [&] {
        // One third of y for each form. The start value 0.5 counts in the last third, where the
        // product is added, and is overwritten in the first two.
        std::vector<float> y(3 * 1200, 0.5f);
        const details::ColMajorAccessor<const float> in{x.data(), 1200};
        scalar.AccessorApplyToRange(in, details::ColMajorAccessor<float>{y.data(), 1200}, 1, 0, 1200);
        block3.AccessorApplyToRange(in, details::ColMajorAccessor<float>{y.data() + 1200, 1200}, 0, 1200);
        block4.AccessorApplyToRange(
            in,
            details::DestinationAccessor<details::DestOp::Add, details::ColMajorAccessor<float>>{
                {y.data() + 2400, 1200}},
            0, 1200);
        return y;
    };
    const std::vector<float> alone = products();
    const std::vector<double> want = dense.Times(x);
    // Checks the reference run against the dense product first, because equal bytes alone would
    // also hold for runs that are equally wrong.
    for (int32_t i = 0; i < 1200; ++i) {
        ASSERT_NEAR(alone[size_t(i)], want[size_t(i)], 1e-4);
        ASSERT_NEAR(alone[size_t(1200 + i)], want[size_t(i)], 1e-4);
        ASSERT_NEAR(alone[size_t(2400 + i)], 0.5 + want[size_t(i)], 1e-4);
    }
    for (int workers : {0, 1, 15}) {
        SCOPED_TRACE(workers);
        Bind(workers);
        const std::vector<float> split = products();
        // The order in which a row is summed must not depend on how the rows are split, since
        // float addition is not associative and another order could change the last bits.
        EXPECT_EQ(std::memcmp(split.data(), alone.data(), sizeof(float) * alone.size()), 0);
    }
}

} // namespace
} // namespace tarvo
