/*
 * Checks dense inversion for accuracy, for the driver chosen and for its answer to matrices it
 * cannot invert. Random matrices are inverted in float and double and compared with a reference
 * inverse of the same values; orders up to 4 exercise the closed forms, larger ones LU for
 * row-major input and LDLT for column-major input. The failure tests expect a result of zeros
 * together with exact log messages. Captured messages accumulate within a test, so those tests
 * compare counts taken before and after a call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;
using krylov::Ownership;
using RowMajorView = Matrix<float, -1, -1, Direction::RowMajor, Ownership::View>;

// Largest elementwise difference relative to the largest reference element.
template <typename M> double InverseError(const M& got, const RefMatrix& want) {
    // The error is scaled by the largest reference element, not element by element, so entries
    // near zero do not inflate it. The reference must hold a nonzero element, or the final
    // division is 0 / 0.
    double err = 0.0;
    double scale = 0.0;
    for (int32_t i = 0; i < want.n; ++i) {
        for (int32_t j = 0; j < want.n; ++j) {
            err = std::max(err, std::abs(double(got(i, j)) - want(i, j)));
            scale = std::max(scale, std::abs(want(i, j)));
        }
    }
    return err / scale;
}

// Scans the storage directly, so the order of elements does not matter. A NaN makes it false,
// negative zero passes, and an empty matrix counts as all zero.
template <typename M> bool AllZero(const M& m) {
    for (int64_t i = 0; i < m.Size(); ++i) {
        if (m.Data()[i] != 0) {
            return false;
        }
    }
    return true;
}

// Orders where the 8-row and 24-row drivers have only full blocks, a partial block at the bottom
// of the forward phase and at the top of the backward phase, or a one-row partial block.
TEST(LuInverseTest, BothBlockHeightsMatchTheReference) {
    for (int32_t n : {5, 6, 7, 8, 9, 12, 16, 23, 24, 25, 47, 48, 49, 50, 99, 100, 101, 120, 130}) {
        SCOPED_TRACE(n);
        // Rounding to float before the reference is computed means that both sides invert the same
        // values, so the error measured is that of the inversion and not of converting the input.
        const RefMatrix a = Rounded<float>(RandomMatrix(n, 300 + n, 0.5 * n));
        const RefMatrix want = ReferenceInverse(a);
        const auto input = ToMatrix<float, Direction::RowMajor>(a);

        Matrix<float, -1, -1, Direction::RowMajor> x8(n, n);
        Matrix<float, -1, -1, Direction::RowMajor> x24(n, n);
        const LU<float, -1, -1, PermuteAlg::None, 8> lu8(input);
        const LU<float, -1, -1, PermuteAlg::None, 24> lu24(input);
        ASSERT_TRUE(lu8.Inverse(x8.View()));
        ASSERT_TRUE(lu24.Inverse(x24.View()));
        EXPECT_LT(InverseError(x8, want), 2e-5);
        EXPECT_LT(InverseError(x24, want), 2e-5);

        // The front end picks the 8-row driver below 100 and the 24-row one from 100 on.
        const auto inverse = Inverse(input);
        const auto& expected = n >= 100 ? x24 : x8;
        // Both drivers meet the tolerance above, so a tolerance could not tell which one ran; the
        // comparison is bit for bit. Order 99 must reproduce x8 and order 100 must reproduce x24.
        EXPECT_EQ(std::memcmp(inverse.Data(), expected.Data(), sizeof(float) * size_t(n) * n), 0);
    }
}

TEST(LuInverseTest, IdentityInvertsToItself) {
    // Order 0 must give an empty 0 x 0 result; 5 and 33 use the 8-row driver and 100 the 24-row
    // one. The expected values are exact, without a tolerance.
    for (int32_t n : {0, 5, 33, 100}) {
        RefMatrix id(n);
        for (int32_t i = 0; i < n; ++i) {
            id(i, i) = 1.0;
        }
        const auto inverse = Inverse(ToMatrix<float, Direction::RowMajor>(id));
        ASSERT_EQ(inverse.Rows(), n);
        ASSERT_EQ(inverse.Cols(), n);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < n; ++j) {
                EXPECT_EQ(inverse(i, j), i == j ? 1.0f : 0.0f);
            }
        }
    }
}

// Column-major inputs go through LDLT (up to order 8 inverted on the stack) and come back exactly
// symmetric; for a symmetric positive definite input both factorizations give the same inverse to
// rounding.
TEST(LdltInverseTest, SymmetricInputsThroughBothBlockHeightsAndBothFactorizations) {
    for (int32_t n : {0, 5, 6, 8, 9, 23, 24, 25, 47, 48, 49, 50, 99, 100, 101, 120}) {
        SCOPED_TRACE(n);
        // The entries are float values, which double holds exactly, so one reference serves the
        // float and double inversions alike.
        const RefMatrix a = Rounded<float>(RandomMatrix(n, 500 + n, n, true));
        const RefMatrix want = ReferenceInverse(a);
        const auto f = Inverse(ToMatrix<float, Direction::ColMajor>(a));
        const auto d = Inverse(ToMatrix<double, Direction::ColMajor>(a));
        const auto lu = Inverse(ToMatrix<float, Direction::RowMajor>(a));
        ASSERT_EQ(f.Rows(), n);
        ASSERT_EQ(d.Cols(), n);
        // InverseError would compute 0 / 0 for an empty matrix, and the resulting NaN fails any
        // less-than check.
        if (n == 0) {
            continue;
        }
        EXPECT_LT(InverseError(f, want), 2e-5);
        EXPECT_LT(InverseError(d, want), 1e-13);
        EXPECT_LT(InverseError(lu, want), 2e-5);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < i; ++j) {
                ASSERT_EQ(f(i, j), f(j, i));
                ASSERT_EQ(d(i, j), d(j, i));
            }
        }
    }
}

class DenseInverseTest : public LogCaptureTest {};

// diag(0, 1, 1, 1, 1) cannot be factored without exchanges either way: both paths answer with
// zeros and say why.
TEST_F(DenseInverseTest, ZeroLeadingPivotThroughLuAndLdlt) {
    // Order 5 is the smallest that goes past the closed forms and reaches a factorization.
    RefMatrix a(5);
    for (int32_t i = 1; i < 5; ++i) {
        a(i, i) = 1.0;
    }
    EXPECT_TRUE(AllZero(Inverse(ToMatrix<float, Direction::RowMajor>(a))));
    EXPECT_TRUE(AllZero(Inverse(ToMatrix<float, Direction::ColMajor>(a))));
    EXPECT_TRUE(AllZero(Inverse(ToMatrix<double, Direction::ColMajor>(a))));
    const auto messages = Messages();
    // Three inversions log two messages each, first from the factorization and then from the
    // inverse, hence the steps of two below.
    ASSERT_EQ(messages.size(), 6u);
    for (size_t i = 0; i < messages.size(); i += 2) {
        EXPECT_EQ(messages[i].message, "Matrix is singular or needs pivoting.\n");
        EXPECT_EQ(messages[i + 1].message, "Factorization error prevents to compute the inverse.\n");
    }
}

// A matrix that LU without exchanges cannot invert is reported and answered by zeros, on both
// block heights.
TEST_F(DenseInverseTest, ZeroPivotThroughLuGivesZerosAndMessages) {
    // Order 5 takes the 8-row driver and 130 the 24-row one.
    for (int32_t n : {5, 130}) {
        RefMatrix a(n);
        for (int32_t i = 1; i < n; ++i) {
            a(i, i) = 1.0;
        }
        // The log still holds the previous order's two messages, so the new ones are found from
        // this index on.
        const auto before = Messages().size();
        const auto inverse = Inverse(ToMatrix<float, Direction::RowMajor>(a));
        EXPECT_TRUE(AllZero(inverse));
        const auto messages = Messages();
        ASSERT_EQ(messages.size(), before + 2);
        EXPECT_EQ(messages[before].message, "Matrix is singular or needs pivoting.\n");
        EXPECT_EQ(messages[before + 1].message, "Factorization error prevents to compute the inverse.\n");
        EXPECT_EQ(messages[before + 1].channel, LogChannel::Error);
    }
}

TEST_F(DenseInverseTest, ClosedForms) {
    using RowMajor = Matrix<float, -1, -1, Direction::RowMajor>;
    RowMajor one(1, 1);
    one(0, 0) = 2;
    EXPECT_EQ(Inverse(one)(0, 0), 0.5f);

    RowMajor two(2, 2);
    // The determinant is 1 * 4 - 2 * 3 = -2, so the inverse is [4, -2; -3, 1] / -2 = [-2, 1; 1.5,
    // -0.5].
    two(0, 0) = 1;
    two(0, 1) = 2;
    two(1, 0) = 3;
    two(1, 1) = 4;
    const auto inv2 = Inverse(two);
    EXPECT_NEAR(inv2(0, 0), -2.0f, 1e-6);
    EXPECT_NEAR(inv2(0, 1), 1.0f, 1e-6);
    EXPECT_NEAR(inv2(1, 0), 1.5f, 1e-6);
    EXPECT_NEAR(inv2(1, 1), -0.5f, 1e-6);

    // Rotations invert to their transposes.
    const double c = std::cos(0.7);
    const double s = std::sin(0.7);
    RefMatrix rot3(3);
    rot3(0, 0) = c;
    rot3(0, 1) = -s;
    rot3(1, 0) = s;
    rot3(1, 1) = c;
    rot3(2, 2) = 1;
    RefMatrix rot4(4);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Placing the 3 x 3 rotation in the lower right block, with a 1 at (0, 0), gives a 4 x
            // 4 matrix that is orthogonal too.
            rot4(i + 1, j + 1) = rot3(i, j);
        }
    }
    rot4(0, 0) = 1;
    for (const RefMatrix* r : {&rot3, &rot4}) {
        const auto inv = Inverse(ToMatrix<float, Direction::ColMajor>(*r));
        for (int32_t i = 0; i < r->n; ++i) {
            for (int32_t j = 0; j < r->n; ++j) {
                EXPECT_NEAR(inv(i, j), (*r)(j, i), 1e-6);
            }
        }
    }

    // General matrices of every closed-form order, each storage order and element type.
    for (int32_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const RefMatrix a = Rounded<float>(RandomMatrix(n, 90 + n, 0.2));
        const RefMatrix want = ReferenceInverse(a);
        EXPECT_LT(InverseError(Inverse(ToMatrix<float, Direction::ColMajor>(a)), want), 1e-5);
        EXPECT_LT(InverseError(Inverse(ToMatrix<float, Direction::RowMajor>(a)), want), 1e-5);
        EXPECT_LT(InverseError(Inverse(ToMatrix<double, Direction::ColMajor>(a)), want), 1e-13);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(DenseInverseTest, SingularClosedFormsGiveZerosAndOneMessage) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> rows;
        const char* message;
    };
    // Elements are listed row by row, and the message prints the determinant. The zero cases have
    // dependent rows: in the 3 x 3 one the second row is twice the first, in the 4 x 4 one the
    // last is twice the third. The diagonal of 1e30 has determinant 1e90, which is infinite in
    // float. 1e-39 is nonzero but still refused; its reciprocal, 1e39, exceeds the float range.
    const Case cases[] = {
        {{0.0}, "Matrix is numerically singular (0.000000e+00)\n"},
        {{1, 2, 2, 4}, "Matrix is numerically singular (0.000000e+00)\n"},
        {{1, 2, 3, 2, 4, 6, 0, 1, 5}, "Matrix is numerically singular (0.000000e+00)\n"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 1, 1, 2, 4, 6, 8}, "Matrix is numerically singular (0.000000e+00)\n"},
        // Not a number and overflow are refused like a zero determinant.
        {{nan}, "Matrix is numerically singular (nan)\n"},
        {{1, nan, 3, 4}, "Matrix is numerically singular (nan)\n"},
        {{1e30, 0, 0, 0, 1e30, 0, 0, 0, 1e30}, "Matrix is numerically singular (inf)\n"},
        {{1e-39}, "Matrix is numerically singular (1.000000e-39)\n"},
        {{1e20, 0, 0, inf}, "Matrix is numerically singular (inf)\n"},
    };
    for (const Case& c : cases) {
        // The order follows from the element count: 9 elements give 3 and 16 give 4.
        const int32_t n = int32_t(std::lround(std::sqrt(double(c.rows.size()))));
        RefMatrix a(n);
        a.a = c.rows;
        const auto before = Messages().size();
        const auto inverse = Inverse(ToMatrix<float, Direction::RowMajor>(a));
        EXPECT_EQ(inverse.Rows(), n);
        EXPECT_TRUE(AllZero(inverse));
        const auto messages = Messages();
        // A closed form logs one message per failure, unlike the two of a failed factorization.
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back().message, c.message);
        EXPECT_EQ(messages.back().channel, LogChannel::Error);
    }

    // A disabled channel silences the message, never the zeros.
    log_impl::EnableLogChannel(LogChannel::Error, false);
    RefMatrix singular(2);
    singular.a = {1, 2, 2, 4};
    EXPECT_TRUE(AllZero(Inverse(ToMatrix<float, Direction::ColMajor>(singular))));
    // Left at zero and of order 6, this one fails in LU, so the factorization messages are covered
    // by the disabled channel as well.
    RefMatrix pivot(6);
    EXPECT_TRUE(AllZero(Inverse(ToMatrix<float, Direction::RowMajor>(pivot))));
    // The count is still one message per table entry, so neither of the two inversions above added
    // any.
    EXPECT_EQ(Messages().size(), std::size(cases));
}

} // namespace
} // namespace tarvo::testing
