/*
 * Checks the product of a matrix of 3 x 3 blocks with a dense row-major matrix against a plain
 * double precision computation. Random matrices come from fixed seeds, so each run sees the same
 * data. A BlockMatrix owns the arrays, hands them to the product as a view and computes the
 * reference result from the same arrays. The tests vary column counts, shapes, worker counts, row
 * ranges and destination forms, and compare bits where two runs must agree exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tasks/bound_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;
using krylov::Ownership;
using RowMajor = Matrix<float, -1, -1, Direction::RowMajor>;
using RowMajorView = Matrix<const float, -1, -1, Direction::RowMajor, Ownership::View>;

// A random pattern of 3 x 3 blocks; rows listed in `emptyRows` get no block.
struct BlockMatrix {
    // Offsets count blocks, with one more entry than there are block rows, and `values` holds nine
    // floats per block. Offsets {0, 2, 5} mean that row 1 owns blocks 2 to 4 and values 18 to 44.
    int32_t blockCols = 0;
    std::vector<int> offsets;
    std::vector<int> cols;
    std::vector<float> values;

    BlockMatrix(int32_t blockRows, int32_t numBlockCols, int32_t perRow, uint32_t seed,
                const std::vector<int32_t>& emptyRows = {})
        : blockCols(numBlockCols) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        offsets.push_back(0);
        for (int32_t i = 0; i < blockRows; ++i) {
            const bool empty = std::find(emptyRows.begin(), emptyRows.end(), i) != emptyRows.end();
            // A row that is not listed gets at least one block: perRow = 4 gives 1 to 4.
            const int32_t n = empty ? 0 : 1 + int32_t(rng() % uint32_t(perRow));
            for (int32_t k = 0; k < n; ++k) {
                cols.push_back(int(rng() % uint32_t(numBlockCols))); // repeats allowed: they add up
            }
            for (int32_t v = 0; v < 9 * n; ++v) {
                values.push_back(dist(rng));
            }
            offsets.push_back(offsets.back() + n);
        }
    }

    // The view points into this object's vectors, so it is good only while the object lives and
    // its vectors stay unchanged.
    BlockSparseMatrixView<const float, 3> View() const {
        return BlockSparseMatrixView<const float, 3>(blockCols, Span<const int>(offsets.data(), offsets.size()),
                                                     Span<const int>(cols.data(), cols.size()),
                                                     Span<const float>(values.data(), values.size()));
    }

    // Y = A X in double precision from the documented layout of the values.
    std::vector<double> Reference(const RowMajor& x) const {
        const int32_t m = x.Cols();
        // Needs at least one entry in `offsets`, because the row count is its size minus one.
        std::vector<double> y(size_t(3) * (offsets.size() - 1) * m, 0.0);
        for (size_t i = 0; i + 1 < offsets.size(); ++i) {
            const int b = offsets[i];
            const int n = offsets[i + 1] - b;
            for (int k = 0; k < n; ++k) {
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        // The values of a block row are stored by scalar row across all its
                        // blocks, not block after block. With b = 2, n = 4, r = 1, k = 2, c = 0
                        // the index is 18 + 12 + 6 + 0 = 36.
                        const double a = values[size_t(9 * b + 3 * n * r + 3 * k + c)];
                        for (int32_t j = 0; j < m; ++j) {
                            y[(3 * i + r) * m + j] += a * x(3 * cols[size_t(b + k)] + c, j);
                        }
                    }
                }
            }
        }
        return y;
    }
};

RowMajor RandomDense(int32_t rows, int32_t cols, uint32_t seed) {
    RowMajor x(rows, cols);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < x.Size(); ++i) {
        x.Data()[i] = dist(rng);
    }
    return x;
}

// Refers to x's storage, so x must outlive the view; a temporary lasts until the end of the
// statement that uses it.
RowMajorView ViewOf(const RowMajor& x) {
    return RowMajorView(x.Data(), x.Rows(), x.Cols());
}

class BlockSparseProductTest : public LogCaptureTest {
protected:
    void Bind(int workers) { _scheduler.Bind(workers); }
    testing::BoundScheduler _scheduler;
};

// Column counts that take each mix of 16-, 8-, 4- and 1..3-column chunks, empty block rows that
// must be cleared over stale values, and repeated block columns.
TEST_F(BlockSparseProductTest, MatchesTheReferenceForEveryColumnChunking) {
    // The empty rows are the first, a middle and the last one. Nine block rows and six block
    // columns fix y at 27 rows and x at 18.
    const BlockMatrix a(9, 6, 4, 5, {0, 4, 8});
    // Some counts combine several chunks: 31 is 16 + 8 + 4 + 3, and 33 is 16 + 16 + 1.
    for (int32_t m : {1, 2, 3, 4, 5, 7, 8, 11, 12, 15, 16, 17, 27, 28, 31, 33}) {
        SCOPED_TRACE(m);
        const RowMajor x = RandomDense(18, m, 100 + m);
        RowMajor y(27, m);
        for (int64_t i = 0; i < y.Size(); ++i) {
            // NaN exposes any element that the product skips or adds onto, since no comparison
            // with it passes.
            y.Data()[i] = std::numeric_limits<float>::quiet_NaN();
        }
        BlockSparseMatrixDenseProduct(y, a.View(), ViewOf(x));
        const std::vector<double> want = a.Reference(x);
        ASSERT_EQ(y.Rows(), 27);
        ASSERT_EQ(y.Cols(), m);
        for (int64_t i = 0; i < y.Size(); ++i) {
            ASSERT_NEAR(y.Data()[i], want[size_t(i)], 1e-5) << i;
        }
    }
}

TEST_F(BlockSparseProductTest, ShapesWithoutBlockRowsAndStorageReuse) {
    const RowMajor x = RandomDense(6, 5, 1);
    // Starts with the wrong shape, so the product has to change it to 0 x 5.
    RowMajor y(4, 4);
    BlockMatrix none(0, 2, 1, 1);
    BlockSparseMatrixDenseProduct(y, none.View(), ViewOf(x));
    EXPECT_EQ(y.Rows(), 0);
    EXPECT_EQ(y.Cols(), 5);
    none.offsets.clear(); // an empty offsets array means no block row too
    BlockSparseMatrixDenseProduct(y, none.View(), ViewOf(x));
    EXPECT_EQ(y.Rows(), 0);

    // The right shape keeps the buffer; so does another shape with the same element count.
    const BlockMatrix a(2, 2, 2, 3);
    RowMajor same(6, 5);
    const float* buffer = same.Data();
    BlockSparseMatrixDenseProduct(same, a.View(), ViewOf(x));
    EXPECT_EQ(same.Data(), buffer);
    // 5 x 6 and 6 x 5 both hold 30 floats, so only the shape has to change and the pointer must
    // stay.
    RowMajor reshaped(5, 6);
    buffer = reshaped.Data();
    BlockSparseMatrixDenseProduct(reshaped, a.View(), ViewOf(x));
    EXPECT_EQ(reshaped.Data(), buffer);
    EXPECT_EQ(reshaped.Rows(), 6);
    EXPECT_EQ(std::memcmp(same.Data(), reshaped.Data(), sizeof(float) * 30), 0);

    // No block at all: zeros everywhere, in one chunk.
    const BlockMatrix empty(500, 4, 1, 2, [] {
        std::vector<int32_t> all(500);
        for (int32_t i = 0; i < 500; ++i) {
            all[size_t(i)] = i;
        }
        // The lambda is called on the spot and lists all 500 block rows as empty.
        return all;
    }());
    RowMajor zeros(1500, 5);
    // A stale value that the product must clear although there is no block to multiply.
    zeros.Data()[7] = 3.0f;
    BlockSparseMatrixDenseProduct(zeros, empty.View(), ViewOf(RandomDense(12, 5, 4)));
    for (int64_t i = 0; i < zeros.Size(); ++i) {
        ASSERT_EQ(zeros.Data()[i], 0.0f);
    }
}

// The block rows are split over the workers; every element is still computed by one chain in
// storage order, so any worker count gives the same bits.
TEST_F(BlockSparseProductTest, WorkersGiveTheSameBits) {
    const BlockMatrix a(1000, 300, 40, 9, {3, 500, 999});
    const RowMajor x = RandomDense(900, 10, 8);
    RowMajor serial;
    // The serial result has to be computed before Bind brings in the workers.
    BlockSparseMatrixDenseProduct(serial, a.View(), ViewOf(x));
    Bind(4);
    RowMajor parallel;
    BlockSparseMatrixDenseProduct(parallel, a.View(), ViewOf(x));
    ASSERT_EQ(parallel.Size(), serial.Size());
    EXPECT_EQ(std::memcmp(parallel.Data(), serial.Data(), sizeof(float) * size_t(serial.Size())), 0);
    const std::vector<double> want = a.Reference(x);
    // A step of 7 over rows of 10 values still reaches every column. The tolerance is wider than
    // for the small matrices because one element can sum 120 products, from 40 blocks of 3
    // columns.
    for (int64_t i = 0; i < parallel.Size(); i += 7) {
        ASSERT_NEAR(parallel.Data()[i], want[size_t(i)], 1e-4);
    }
}

// The range form: only the requested block rows change, nine and thirteen columns (a panel of
// eight and one column; eight, four and one), both destination forms, and unaligned ranges refused
// before anything is written.
TEST_F(BlockSparseProductTest, RowRangesPanelsAndDestinationForms) {
    const BlockMatrix a(6, 5, 3, 11, {2});
    for (int32_t m : {9, 13}) {
        SCOPED_TRACE(m);
        const RowMajor x = RandomDense(15, m, 200 + m);
        const std::vector<double> want = a.Reference(x);
        // The accessors carry the pointer and the row stride, which here equals the column count.
        const details::RowMajorAccessor<const float> src{x.Data(), m};
        for (const bool add : {false, true}) {
            SCOPED_TRACE(add);
            RowMajor y = RandomDense(18, m, 300 + m);
            const RowMajor before = y;
            if (add) {
                // The destination form is part of the accessor's type, so each form needs its own
                // call. The range counts scalar rows: 3 to 12 covers block rows 1 to 3.
                a.View().AccessorApplyToRange(
                    src, details::DestinationAccessor<details::DestOp::Add, details::RowMajorAccessor<float>>{{y.Data(), m}},
                    3, 12, m);
            } else {
                a.View().AccessorApplyToRange(
                    src,
                    details::DestinationAccessor<details::DestOp::Assign, details::RowMajorAccessor<float>>{{y.Data(), m}},
                    3, 12, m);
            }
            for (int32_t r = 0; r < 18; ++r) {
                for (int32_t j = 0; j < m; ++j) {
                    const double old = before(r, j);
                    // Rows outside the range keep their old value. Block row 2 is empty but inside
                    // it, so Assign must write zeros there while Add leaves the old values.
                    const double expected = r < 3 || r >= 12 ? old : (add ? old : 0.0) + want[size_t(r * m + j)];
                    ASSERT_NEAR(y(r, j), expected, 1e-5) << r << " " << j;
                }
            }
        }
    }

    std::vector<RecordedAssertion>& reports = RecordAssertions();
    const RowMajor x = RandomDense(15, 4, 1);
    RowMajor y(18, 4);
    y.SetZero();
    // Rows 1 to 7 span six rows, a multiple of three, so only checking each bound can catch the
    // misalignment.
    a.View().AccessorApplyToRange(
        details::RowMajorAccessor<const float>{x.Data(), 4},
        details::DestinationAccessor<details::DestOp::Assign, details::RowMajorAccessor<float>>{{y.Data(), 4}}, 1, 7, 4);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "rowBegin % kBlockSize == 0 && rowEnd % kBlockSize == 0");
    EXPECT_EQ(reports[0].message, "Row ranges must be a multiple of the block size.");
    for (int64_t i = 0; i < y.Size(); ++i) {
        ASSERT_EQ(y.Data()[i], 0.0f);
    }
}

} // namespace
} // namespace tarvo::testing
