/*
 * Checks ThinQR, which factors an m x n matrix with m >= n into Q with orthonormal columns and an
 * upper triangular R. Random matrices are tested by the properties of the factors and by
 * multiplying them back, small ones by factors known in advance. Other tests factor a column range
 * in place through a row stride and follow what happens to a matrix that is wider than tall, with
 * and without an assert handler.
 */
#include "tarvo_core/linear_algebra/qr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using RowMajor = Matrix<float, -1, -1, krylov::Direction::RowMajor>;

// Storage is row-major, so the values are listed row by row as one would write the matrix. The
// list must hold at least m * n of them.
RowMajor FromRows(int32_t m, int32_t n, const std::vector<float>& values) {
    RowMajor a(m, n);
    for (int64_t i = 0; i < a.Size(); ++i) {
        a.Data()[i] = values[size_t(i)];
    }
    return a;
}

TEST(ThinQRTest, ReconstructsTallMatricesWithOrthonormalColumns) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto [m, n] : {std::pair{5, 1}, {7, 7}, {13, 5}, {50, 12}, {200, 30}}) {
        SCOPED_TRACE(m * 1000 + n);
        RowMajor a(m, n);
        for (int64_t i = 0; i < a.Size(); ++i) {
            a.Data()[i] = dist(rng);
        }
        const ThinQR qr(a);
        ASSERT_EQ(qr.Q.Rows(), m);
        ASSERT_EQ(qr.Q.Cols(), n);
        ASSERT_EQ(qr.R.Rows(), n);
        ASSERT_EQ(qr.R.Cols(), n);
        for (int32_t i = 0; i < n; ++i) {
            // A non-negative diagonal fixes the signs: without this rule, negating a column of Q
            // and the matching row of R would give an equally valid factorization.
            EXPECT_GE(qr.R(i, i), 0.0f);
            for (int32_t j = 0; j < i; ++j) {
                EXPECT_EQ(qr.R(i, j), 0.0f);
            }
            for (int32_t j = 0; j < n; ++j) {
                // Entry (i, j) of Q transposed times Q, which should be the identity. Summing in
                // double keeps the test's own rounding out of the tolerance.
                double dot = 0.0;
                for (int32_t r = 0; r < m; ++r) {
                    dot += double(qr.Q(r, i)) * qr.Q(r, j);
                }
                EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 2e-5);
            }
        }
        for (int32_t r = 0; r < m; ++r) {
            for (int32_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int32_t k = 0; k < n; ++k) {
                    // Rebuilds A(r, j) from row r of Q and column j of R. Orthonormal columns
                    // alone would not show that the factors belong to this matrix.
                    sum += double(qr.Q(r, k)) * qr.R(k, j);
                }
                EXPECT_NEAR(sum, a(r, j), 2e-5);
            }
        }
    }
}

TEST(ThinQRTest, SpecialShapes) {
    // The identity factors into two identities.
    const ThinQR identity(FromRows(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(identity.Q(i, j), i == j ? 1.0f : 0.0f);
            EXPECT_EQ(identity.R(i, j), i == j ? 1.0f : 0.0f);
        }
    }
    // Two equal columns: the second reduces to exactly zero and stays finite.
    const ThinQR equal(FromRows(3, 2, {1, 1, 0, 0, 0, 0}));
    // Both columns are (1, 0, 0). Removing the first direction from the second leaves a zero
    // vector, which cannot be normalized, so its column of Q is expected to be zero rather than
    // NaN, and R(1, 1) is 0.
    EXPECT_EQ(equal.Q(0, 0), 1.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(equal.Q(i, 1), 0.0f);
    }
    EXPECT_EQ(equal.R(0, 0), 1.0f);
    EXPECT_EQ(equal.R(0, 1), 1.0f);
    EXPECT_EQ(equal.R(1, 0), 0.0f);
    EXPECT_EQ(equal.R(1, 1), 0.0f);
    // One column: Q is its direction, R its norm.
    const ThinQR column(FromRows(5, 1, {3, 0, 4, 0, 0}));
    // The norm of (3, 0, 4, 0, 0) is sqrt(9 + 16) = 5, which gives the direction entries 3/5 and
    // 4/5.
    EXPECT_FLOAT_EQ(column.R(0, 0), 5.0f);
    EXPECT_FLOAT_EQ(column.Q(0, 0), 0.6f);
    EXPECT_FLOAT_EQ(column.Q(2, 0), 0.8f);
    // No columns.
    const ThinQR empty(RowMajor(4, 0));
    EXPECT_EQ(empty.Q.Size(), 0);
    EXPECT_EQ(empty.R.Size(), 0);
}

TEST(ThinQRTest, AColumnRangeOfAWiderMatrixFactorsLikeItsCopy) {
    // Columns 1 and 2 of a 4 x 5 matrix, read in place with the wide matrix's row stride.
    const RowMajor wide = FromRows(4, 5, {1, 2, 0, 9, 9, 1, 1, 1, 9, 9, 1, 0, 3, 9, 9, 1, 4, 1, 9, 9});
    // Entry (r, c) of the range is at 1 + 5r + c in the wide matrix: (2, 1) is at index 12, the
    // value 3. The columns outside the range hold other numbers, so a wrong stride would change
    // the factors.
    const ThinQR inPlace(ThinQR::StridedRows{wide.Data() + 1, 4, 2, 5});
    const ThinQR copied(FromRows(4, 2, {2, 0, 1, 1, 0, 3, 4, 1}));
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(inPlace.Q(i, j), copied.Q(i, j)) << i << " " << j;
        }
    }
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            EXPECT_EQ(inPlace.R(i, j), copied.R(i, j)) << i << " " << j;
        }
    }
    // The first column of the range is (2, 1, 0, 4), with squared norm 4 + 1 + 0 + 16 = 21.
    EXPECT_FLOAT_EQ(inPlace.R(0, 0), std::sqrt(21.0f));
}

class ThinQRAssertTest : public LogCaptureTest {};

TEST_F(ThinQRAssertTest, WideMatrixIsReported) {
    std::vector<std::string> reports;
    // The handler keeps a reference to the local reports vector, so it must be removed before the
    // test ends. Returning false lets the factorization continue after the report.
    assert_impl::SetOnAssertFn([&](const char* expression, const char* message, const char* file, int) {
        reports.push_back(std::string(expression) + "|" + message + "|" + file);
        return false;
    });
    const ThinQR qr(FromRows(3, 4, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "A.Rows() >= A.Cols()|Thin QR factorization requires a thin (or square) matrix.|"
                          "tarvo_core/src/linear_algebra/qr");
    // The handler let it go on: the fourth column has nothing left after three projections.
    for (int i = 0; i < 3; ++i) {
        // The first three columns are the unit vectors and the fourth is their sum (1, 1, 1), so
        // the projections remove all of it.
        EXPECT_NEAR(qr.Q(i, 3), 0.0f, 1e-3);
    }
    // With the handler cleared, the same failed check stops the process with SIGTRAP. EXPECT_EXIT
    // runs the statement in a child process, so the test itself survives.
    assert_impl::SetOnAssertFn({});
    EXPECT_EXIT(ThinQR(FromRows(1, 2, {1, 2})), ::testing::KilledBySignal(SIGTRAP), "");
}

} // namespace
} // namespace tarvo::testing
