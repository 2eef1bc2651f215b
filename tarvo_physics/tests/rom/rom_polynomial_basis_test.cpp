/*
 * Tests the exponent triples of monomials in x, y and z, the matrix that evaluates them at given
 * points, and the orthonormal basis of the same layout. The triple at place k owns columns 3k to
 * 3k + 2, one per axis, so the order of the list decides what a column means. That order is
 * therefore pinned exactly for orders 0 to 4, while larger orders are held to sorting and
 * completeness. GeneratedOrder supplies the unsorted reference list and Grid the sample points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "rom/tarvo_soft_rom_polynomial_crom_systems.h"

namespace tarvo::rom::polynomial_crom {
namespace {

using Index = NdArray<int, 3>;
using Vec3 = NdArray<float, 3>;

// Lists the triples with a + b + c <= p, with a running fastest. For p = 1 this gives (0,0,0),
// (1,0,0), (0,1,0), (0,0,1). A negative p gives an empty list.
std::vector<Index> GeneratedOrder(int p) {
    std::vector<Index> list;
    for (int c = 0; c <= p; ++c) {
        for (int b = 0; b <= p - c; ++b) {
            for (int a = 0; a <= p - c - b; ++a) {
                list.push_back(Index{a, b, c});
            }
        }
    }
    return list;
}

// Returns n * n * n points with the last coordinate running fastest. n must be at least 2, because
// the spacing divides by n - 1.
std::vector<Vec3> Grid(int n, float lo, float hi) {
    std::vector<Vec3> points;
    const float step = (hi - lo) / float(n - 1);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) {
                points.push_back(Vec3{lo + step * float(i), lo + step * float(j), lo + step * float(k)});
            }
        }
    }
    return points;
}

class PolynomialBasisTest : public testing::LogCaptureTest {};

TEST_F(PolynomialBasisTest, MultiIndicesComeInTheModelsColumnOrder) {
    // The number of triples for order p is (p + 1)(p + 2)(p + 3) / 6, for example 3 * 4 * 5 / 6 =
    // 10 for order 2.
    const int counts[] = {1, 4, 10, 20, 35};
    for (int p = 0; p <= 4; ++p) {
        EXPECT_EQ(ComputeMultiIndexSortedByTotalOrder(p).size(), size_t(counts[p])) << p;
    }
    // Up to order 3 the ties stay in generation order.
    for (int p = 0; p <= 3; ++p) {
        // For p = 2 the stable sort gives 000, 100, 010, 001, 200, 110, 020, 101, 011, 002: totals
        // rise, and equal totals keep the order of generation.
        std::vector<Index> stable = GeneratedOrder(p);
        std::stable_sort(stable.begin(), stable.end(),
                         [](const Index& a, const Index& b) { return a[0] + a[1] + a[2] < b[0] + b[1] + b[2]; });
        EXPECT_EQ(ComputeMultiIndexSortedByTotalOrder(p), stable) << p;
    }
    // At order 4 equal totals no longer follow generation order: (0,0,1) comes before (1,0,0). A
    // list for a lower order is therefore not simply the start of this one, and columns must not
    // be matched across orders by position.
    const std::vector<Index> order4 = {
        {0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 0, 2}, {0, 1, 1}, {1, 1, 0}, {1, 0, 1},
        {0, 2, 0}, {2, 0, 1}, {1, 1, 1}, {0, 3, 0}, {0, 0, 3}, {0, 1, 2}, {1, 2, 0}, {1, 0, 2}, {2, 1, 0},
        {3, 0, 0}, {0, 2, 1}, {2, 2, 0}, {2, 1, 1}, {4, 0, 0}, {1, 2, 1}, {0, 3, 1}, {3, 0, 1}, {3, 1, 0},
        {2, 0, 2}, {0, 4, 0}, {1, 1, 2}, {0, 2, 2}, {1, 3, 0}, {1, 0, 3}, {0, 1, 3}, {0, 0, 4}};
    const std::vector<Index> got = ComputeMultiIndexSortedByTotalOrder(4);
    ASSERT_EQ(got.size(), order4.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k], order4[k]) << "entry " << k;
    }
    // Larger orders are still sorted by total order and hold every triple once.
    for (const int p : {8, 12}) {
        std::vector<Index> list = ComputeMultiIndexSortedByTotalOrder(p);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Index& a, const Index& b) {
            return a[0] + a[1] + a[2] < b[0] + b[1] + b[2];
        })) << p;
        std::vector<Index> generated = GeneratedOrder(p);
        const auto byValue = [](const Index& a, const Index& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        };
        // Sorting both lists by value removes the order of ties, so equality means the same
        // triples with no repeats. The check on total order has to come first, since this sort
        // destroys it.
        std::sort(list.begin(), list.end(), byValue);
        std::sort(generated.begin(), generated.end(), byValue);
        EXPECT_EQ(list, generated) << p;
    }
}

TEST_F(PolynomialBasisTest, ANegativeOrderIsAnAssertion) {
    auto& reports = testing::RecordAssertions();
    EXPECT_TRUE(ComputeMultiIndexSortedByTotalOrder(-1).empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "order >= 0");
    EXPECT_EQ(reports[0].message, "Order must be non-negative.");
}

TEST_F(PolynomialBasisTest, BasisMatrixHoldsEachMonomialOnItsAxisRows) {
    // For the first point the triple (1,1,0) gives 2 * 3 = 6. The second point brings in a
    // negative and a zero coordinate, where a zero exponent must still give 1.
    const std::vector<Vec3> positions = {Vec3{2.0f, 3.0f, 5.0f}, Vec3{-1.0f, 0.5f, 0.0f}};
    const auto B = CreateBasisMatrix(2, positions);
    ASSERT_EQ(B.Rows(), 6);
    ASSERT_EQ(B.Cols(), 30);
    const std::vector<Index> indices = ComputeMultiIndexSortedByTotalOrder(2);
    for (int i = 0; i < 2; ++i) {
        for (size_t k = 0; k < indices.size(); ++k) {
            const float v = float(std::pow(double(positions[i][0]), indices[k][0]) *
                                  std::pow(double(positions[i][1]), indices[k][1]) *
                                  std::pow(double(positions[i][2]), indices[k][2]));
            for (int d = 0; d < 3; ++d) {
                for (int e = 0; e < 3; ++e) {
                    // A monomial acts on one axis at a time: its three columns form the value
                    // times a 3 x 3 identity in the rows of each point.
                    EXPECT_EQ(B(3 * i + d, 3 * int(k) + e), d == e ? v : 0.0f) << i << " " << k << " " << d << e;
                }
            }
        }
    }
}

TEST_F(PolynomialBasisTest, OrderZeroGivesTheNormalisedTranslations) {
    const std::vector<Vec3> positions = Grid(2, 0.0f, 1.0f);
    const auto Q = CreateOrthonormalBasis(0, positions);
    ASSERT_EQ(Q.Rows(), 24);
    ASSERT_EQ(Q.Cols(), 3);
    // Each constant column has a one in 8 of its 24 rows, so its length is sqrt(8) and the
    // normalised entry is about 0.3536.
    const float expected = 1.0f / std::sqrt(8.0f);
    for (int r = 0; r < 24; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(Q(r, c), r % 3 == c ? expected : 0.0f, 1e-7f) << r << " " << c;
        }
    }
}

TEST_F(PolynomialBasisTest, ADegenerateCoordinateGivesZeroColumnsNotNaN) {
    std::vector<Vec3> positions;
    for (const Vec3& p : Grid(3, -1.0f, 1.0f)) {
        // Flattens the grid onto the plane x = 0, which makes the x monomial zero at every point.
        // Scaling such a column to unit length would divide by zero.
        positions.push_back(Vec3{0.0f, p[1], p[2]});
    }
    const auto Q = CreateOrthonormalBasis(1, positions);
    ASSERT_EQ(Q.Cols(), 12);
    // Multi-index 1 is x: columns 3, 4 and 5 vanish on the plane x = 0.
    for (int r = 0; r < Q.Rows(); ++r) {
        for (int c = 0; c < 12; ++c) {
            ASSERT_TRUE(std::isfinite(Q(r, c))) << r << " " << c;
        }
        for (int c = 3; c < 6; ++c) {
            EXPECT_EQ(Q(r, c), 0.0f);
        }
    }
}

TEST_F(PolynomialBasisTest, OrderTwoOnAGridIsOrthonormal) {
    const std::vector<Vec3> positions = Grid(5, -1.0f, 1.0f);
    const auto Q = CreateOrthonormalBasis(2, positions);
    ASSERT_EQ(Q.Rows(), 375);
    ASSERT_EQ(Q.Cols(), 30);
    // The largest deviation of Q^T Q from the identity. The dot products are summed in double so
    // that rounding in the check itself stays well below the bound.
    double worst = 0.0;
    for (int a = 0; a < 30; ++a) {
        for (int b = 0; b < 30; ++b) {
            double dot = 0.0;
            for (int r = 0; r < 375; ++r) {
                dot += double(Q(r, a)) * double(Q(r, b));
            }
            worst = std::max(worst, std::abs(dot - (a == b ? 1.0 : 0.0)));
        }
    }
    EXPECT_LT(worst, 1e-5);
}

TEST_F(PolynomialBasisTest, PositionsEnterUnshifted) {
    std::vector<Vec3> positions = Grid(3, 0.0f, 1.0f);
    const auto B = CreateBasisMatrix(1, positions);
    // Row 0 belongs to the point (0, 0, 0). Its x column goes from 0 to 1, so the positions are
    // not centred before evaluation, as centring would cancel the shift.
    for (Vec3& p : positions) {
        p[0] += 1.0f;
    }
    const auto shifted = CreateBasisMatrix(1, positions);
    // The x column (multi-index 1 in the order-1 list) follows the shift; the constant one does not.
    EXPECT_EQ(shifted(0, 3), B(0, 3) + 1.0f);
    EXPECT_EQ(shifted(0, 0), B(0, 0));
}

} // namespace
} // namespace tarvo::rom::polynomial_crom
