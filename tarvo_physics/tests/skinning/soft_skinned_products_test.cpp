/*
 * Compares the product of per-node 3x3 blocks and a dense reduced basis with a plain triple loop
 * in double precision. The seeded Basis helper supplies the matrix, and the product is written
 * into a buffer prefilled with a marker value, so rows that must stay untouched can be told from
 * written ones. The second test feeds a row count that does not split into nodes and expects one
 * recorded assertion and an unchanged buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "skinning/tarvo_soft_skinned.h"

namespace tarvo {
namespace {

using krylov::Direction;
using krylov::Ownership;
using BlocksView = Matrix<const float, -1, 3, Direction::RowMajor, Ownership::View>;
using ResultView = Matrix<float, -1, -1, Direction::RowMajor, Ownership::View>;

class SoftSkinnedProductsTest : public testing::LogCaptureTest {};

rom::CRomJacobian Basis(int32_t rows, int32_t cols, uint32_t seed) {
    rom::CRomJacobian basis;
    rom::CRomJacobian::Dense dense(rows, cols);
    std::mt19937 rng(seed);
    // Fills the raw storage in whatever order it is laid out. The tests read the basis back
    // through U(row, col), so their expected values do not depend on that order.
    for (int64_t i = 0; i < dense.Size(); ++i) {
        dense.Data()[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    }
    basis.value = std::move(dense);
    return basis;
}

// Node v's rows become B_v times its three basis rows; with a list only the listed nodes' rows
// change.
TEST_F(SoftSkinnedProductsTest, NodeBlocksTimesTheReducedBasis) {
    constexpr int32_t kNodes = 5;
    constexpr int32_t kCols = 37; // a block of 32 and the last 5 columns
    const rom::CRomJacobian basis = Basis(3 * kNodes, kCols, 1);
    std::vector<float> blocks(size_t(9 * kNodes));
    std::mt19937 rng(2);
    for (float& b : blocks) {
        b = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    }
    const auto& U = basis.GetDense();
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed);
        // Each expected entry is a sum of three products of numbers between -1 and 1, so it stays
        // within -3 and 3 and can never be mistaken for the marker -9.
        std::vector<float> result(size_t(3 * kNodes * kCols), -9.0f);
        // Out of order on purpose of the check: the list need not be sorted.
        const std::vector<int> nodes = {3, 1};
        // An empty list means all nodes, not none, which is why the unlisted pass expects every
        // row written.
        skinned::MultiplyJacobians<3>(BlocksView(blocks.data(), 3 * kNodes), basis,
                                      ResultView(result.data(), 3 * kNodes, kCols),
                                      listed ? Span<const int>(nodes) : Span<const int>());
        for (int32_t v = 0; v < kNodes; ++v) {
            const bool written = !listed || v == 1 || v == 3;
            for (int a = 0; a < 3; ++a) {
                for (int32_t c = 0; c < kCols; ++c) {
                    double want = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        // Row 3v + a of the blocks starts at 3(3v + a), so column k sits at 9v +
                        // 3a + k; v = 1, a = 2, k = 0 gives 15.
                        want += double(blocks[size_t(9 * v + 3 * a + k)]) * U(3 * v + k, c);
                    }
                    const float got = result[size_t((3 * v + a) * kCols + c)];
                    if (written) {
                        ASSERT_NEAR(got, want, 1e-5) << v << " " << a << " " << c;
                    } else {
                        ASSERT_EQ(got, -9.0f);
                    }
                }
            }
        }
    }
}

TEST_F(SoftSkinnedProductsTest, RowsThatAreNotWholeNodesAreRefused) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // 301 rows are 100 whole nodes and one row left over.
    const rom::CRomJacobian basis = Basis(301, 4, 3);
    std::vector<float> blocks(size_t(3 * 301), 1.0f);
    std::vector<float> result(size_t(301 * 4), 2.0f);
    skinned::MultiplyJacobians<3>(BlocksView(blocks.data(), 301), basis, ResultView(result.data(), 301, 4),
                                  Span<const int>());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "(numRows % kNumDofsPerNode == 0) && result.Rows() == numRows");
    EXPECT_EQ(reports[0].message, "Unexpected number of matrix rows");
    // The recorder lets execution go on after the report, so this also shows that the product
    // returned without writing.
    EXPECT_EQ(result, std::vector<float>(size_t(301 * 4), 2.0f));
}

} // namespace
} // namespace tarvo
