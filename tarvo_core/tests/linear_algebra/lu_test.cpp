/*
 * Checks LU factorization without row exchanges by comparing its solves and determinants with
 * references computed in double precision. Test matrices are built as RefMatrix, then converted to
 * the scalar and storage order under test, so that one matrix feeds both sides of a comparison.
 * Compute fills `factor` and `status`, and Solve, SolveColumns and the determinants then read
 * them; the solves overwrite the right-hand side in place. The typed suite covers accuracy, while
 * the later tests cover allocators, many columns, unusable pivots, overflow and the free
 * Determinant. Failure tests also count the captured log messages, so an additional or missing
 * message fails them.
 */
#include "tarvo_core/linear_algebra/lu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;
using krylov::Ownership;

// Expected to equal the file recorded with a log message; it ends without an extension.
constexpr const char* kLuFile = "tarvo_core/include/tarvo_core/linear_algebra/lu";

// log2 |det| and the sign of the determinant, by elimination with partial pivoting.
std::pair<double, int> ReferenceLogDeterminant(RefMatrix m) {
    // The matrix arrives by value, so elimination overwrites a private copy. Logarithms are summed
    // because the plain product could overflow: 257 pivots near 128 would give about 2^1799,
    // beyond the range of double.
    double log2 = 0.0;
    int sign = 1;
    for (int32_t k = 0; k < m.n; ++k) {
        int32_t p = k;
        for (int32_t i = k + 1; i < m.n; ++i) {
            // The strict comparison keeps the earliest row among equally large candidates.
            p = std::abs(m(i, k)) > std::abs(m(p, k)) ? i : p;
        }
        if (p != k) {
            // Each row exchange negates the determinant. For {{0, 1}, {1, 0}} one exchange leaves
            // pivots 1 and 1, so the result is {0.0, -1}.
            sign = -sign;
            for (int32_t j = 0; j < m.n; ++j) {
                std::swap(m(k, j), m(p, j));
            }
        }
        // The matrix must be nonsingular: a zero pivot would add minus infinity here and make the
        // division below 0 / 0.
        log2 += std::log2(std::abs(m(k, k)));
        sign = m(k, k) < 0 ? -sign : sign;
        for (int32_t i = k + 1; i < m.n; ++i) {
            // The multiplier is copied before the inner loop, whose first step overwrites m(i, k).
            const double l = m(i, k) / m(k, k);
            for (int32_t j = k; j < m.n; ++j) {
                m(i, j) -= l * m(k, j);
            }
        }
    }
    return {log2, sign};
}

template <typename C> class LuSolveTest : public ::testing::Test {};
using LuInstances = ::testing::Types<LU<float, -1, -1, PermuteAlg::None, 24, 6>, LU<float, -1, -1, PermuteAlg::None, 8>,
                                     LU<double, -1, -1, PermuteAlg::None, 24>>;
TYPED_TEST_SUITE(LuSolveTest, LuInstances);

// Orders on both sides of the 8- and 24-wide panels, the 24-row solve blocks, and the sizes where
// the trailing product changes kernel.
TYPED_TEST(LuSolveTest, SolveAndDeterminantMatchTheReference) {
    using Lu = TypeParam;
    using T = typename Lu::Scalar;
    // Both bounds are a few hundred times the machine epsilon of their type, which leaves room for
    // accumulated rounding.
    const double tolerance = std::is_same_v<T, float> ? 2e-5 : 1e-13;
    for (int32_t n : {1, 2, 3, 5, 7, 8, 9, 16, 17, 23, 24, 25, 30, 47, 48, 49, 50, 99, 100, 120, 130, 257}) {
        SCOPED_TRACE(n);
        // Rounding to T comes first so that the reference solves exactly the system LU receives;
        // otherwise the rounding of the input would count as an error of the solve.
        const RefMatrix a = Rounded<T>(RandomMatrix(n, 1000 + n, 0.5 * n));
        const auto colMajor = ToMatrix<T>(a);
        Lu lu;
        ASSERT_TRUE(lu.Compute(colMajor));
        EXPECT_EQ(lu.n, n);
        EXPECT_EQ(lu.status, 0u);

        std::vector<double> b(static_cast<size_t>(n));
        Matrix<T, -1, 1> x(n);
        for (int32_t i = 0; i < n; ++i) {
            b[size_t(i)] = std::sin(0.37 * i + 1.0);
            x(i) = T(b[size_t(i)]);
        }
        // x holds the right-hand side before this call and the solution after it; b keeps the
        // unrounded right-hand side for the reference.
        ASSERT_TRUE(lu.Solve(x.View()));
        EXPECT_LT(RelativeError(x, ReferenceSolve(a, b)), tolerance);

        const auto [mantissa, exponent] = lu.Determinant();
        const auto [log2, sign] = ReferenceLogDeterminant(a);
        // The mantissa is normalized to [0.5, 1) in magnitude, with the sign on it; a determinant
        // of 6 would be 0.75 and exponent 3.
        EXPECT_GE(std::abs(mantissa), T(0.5));
        EXPECT_LT(std::abs(mantissa), T(1));
        EXPECT_EQ(mantissa < 0 ? -1 : 1, sign);
        // Compared as logarithms, since the determinant of the larger orders need not fit in T.
        // Every pivot adds its own rounding, so the bound grows with n: for float and n = 100 it
        // is 64 * 2e-5 * 100 = 0.128.
        EXPECT_NEAR(std::log2(std::abs(double(mantissa))) + exponent, log2, 64 * tolerance * n);

        // The three front ends copy the same matrix into the same factor.
        const auto rowMajor = ToMatrix<T, Direction::RowMajor>(a);
        const Lu fromRowMajor(rowMajor);
        const Lu fromView(colMajor.ConstView());
        // A bytewise comparison demands identical bits, not merely close values, and relies on the
        // factor being n * n contiguous scalars without padding.
        EXPECT_EQ(std::memcmp(fromRowMajor.factor.Data(), lu.factor.Data(), sizeof(T) * size_t(n) * n), 0);
        EXPECT_EQ(std::memcmp(fromView.factor.Data(), lu.factor.Data(), sizeof(T) * size_t(n) * n), 0);
    }
}

TYPED_TEST(LuSolveTest, DiagonalMatrixStoresReciprocalsAndSolvesComponentwise) {
    using T = typename TypeParam::Scalar;
    // Order 6 is smaller than either panel width; order 30 fills whole panels of 8 or 24 and
    // leaves a tail of 6 rows.
    for (int32_t n : {6, 30}) {
        RefMatrix a(n);
        for (int32_t i = 0; i < n; ++i) {
            // The diagonal runs 0.5, -1, 1.5, -2 and so on, so both signs and inexact reciprocals
            // such as 1 / 1.5 occur.
            a(i, i) = (i % 2 == 0 ? 1.0 : -1.0) * (1 + i) * 0.5;
        }
        const TypeParam lu(ToMatrix<T>(a));
        Matrix<T, -1, 1> x(n);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < n; ++j) {
                // The diagonal of the factor holds the reciprocals of the pivots, so a solve can
                // multiply instead of divide. Equality also accepts -0 off the diagonal, which a
                // zero times a negative reciprocal gives.
                EXPECT_EQ(lu.factor(i, j), i == j ? T(1) / T(a(i, i)) : T(0)) << i << "," << j;
            }
            x(i) = T(1);
        }
        ASSERT_TRUE(lu.Solve(x.View()));
        for (int32_t i = 0; i < n; ++i) {
            // Exact equality is justified because 1 times the stored reciprocal does not round.
            EXPECT_EQ(x(i), T(1) / T(a(i, i)));
        }
    }
}

// Serves allocations from the default allocator until told to fail.
class TestAllocator final : public Allocator {
public:
    // Affects allocation alone; memory handed out earlier can still be released while it is set,
    // which the test below needs when its matrix is destroyed.
    bool fail = false;
    void* Allocate(size_t bytes, size_t alignment) override {
        if (fail) {
            throw std::bad_alloc();
        }
        return GetDefaultAllocator()->Allocate(bytes, alignment);
    }
    void Deallocate(void* p, size_t bytes, size_t alignment) override {
        GetDefaultAllocator()->Deallocate(p, bytes, alignment);
    }
    // Compares identity, so this allocator differs from the default one even though it forwards to
    // it.
    bool IsEqual(const Allocator& other) const override { return this == &other; }
};

// An owning column-major operand lends its allocator to the factor; other operands copy through
// the default allocator. A failed allocation leaves no factor behind.
TEST(LuStorageTest, FactorStorageComesFromTheOperand) {
    // Declared before the matrix and the factor that use it, so it is destroyed after them.
    TestAllocator allocator;
    Matrix<float, -1, -1> a(3, 3, &allocator);
    for (int i = 0; i < 9; ++i) {
        // Indices 0, 4 and 8 are the diagonal of the 3 x 3 matrix. With 2 there and 0.5 elsewhere
        // it is diagonally dominant, so no pivot becomes zero.
        a.Data()[i] = i % 4 == 0 ? 2.0f : 0.5f;
    }
    LU<float> lu(a);
    EXPECT_EQ(lu.factor.GetAllocator(), &allocator);
    // Recomputing on the same object must also switch the allocator, not just the values.
    lu.Compute(Matrix<float, -1, -1, Direction::RowMajor>(a));
    EXPECT_EQ(lu.factor.GetAllocator(), GetDefaultAllocator());
    EXPECT_EQ(lu.status, 0u);

    // lu still holds a valid factor here, so the checks below show that a failing Compute drops
    // the old factor instead of keeping it.
    allocator.fail = true;
    EXPECT_THROW(lu.Compute(a), std::bad_alloc);
    EXPECT_EQ(lu.factor.Size(), 0);
    EXPECT_EQ(lu.factor.Data(), nullptr);
}

// Many right-hand columns at once give what one solve per column gives, for orders of only full
// panels, a full panel and a one-row tail, and two panels, with column counts that reach each
// product kernel (few columns, the packed kernels and OpenBLAS). The kernels sum in different
// orders, so the comparison allows rounding.
TEST(LuSolveColumnsTest, ManyColumnsEqualOneSolvePerColumn) {
    for (int32_t n : {24, 25, 48}) {
        for (int32_t k : {1, 2, 5, 6, 17, 200}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " k " << k);
            const RefMatrix a = Rounded<float>(RandomMatrix(n, 77 + n, 0.5 * n));
            LU<float> lu;
            ASSERT_TRUE(lu.Compute(ToMatrix<float>(a)));
            Matrix<float, -1, -1> X(n, k);
            for (int32_t c = 0; c < k; ++c) {
                for (int32_t r = 0; r < n; ++r) {
                    X(r, c) = float(std::sin(0.37 * r + 0.11 * c + 1.0));
                }
            }
            // Copied before SolveColumns overwrites X, because the single solves need the original
            // columns.
            const Matrix<float, -1, -1> B = X;
            ASSERT_TRUE(lu.SolveColumns(X.View()));
            double worst = 0.0;
            for (int32_t c = 0; c < k; ++c) {
                Matrix<float, -1, 1> x(n);
                for (int32_t r = 0; r < n; ++r) {
                    x(r) = B(r, c);
                }
                ASSERT_TRUE(lu.Solve(x.View()));
                // Differences are measured relative to the largest entry of the column's solution,
                // so small components are not held to their own relative accuracy.
                double scale = 0.0;
                for (int32_t r = 0; r < n; ++r) {
                    scale = std::max(scale, double(std::abs(x(r))));
                }
                for (int32_t r = 0; r < n; ++r) {
                    worst = std::max(worst, std::abs(double(X(r, c)) - double(x(r))) / scale);
                }
            }
            EXPECT_LT(worst, 1e-5);
        }
    }
}

class LuFailureTest : public LogCaptureTest {};

TEST_F(LuFailureTest, SolveColumnsRefusesAFailedFactorization) {
    Matrix<float, -1, -1> a(2, 2);
    a.SetZero();
    LU<float> lu;
    EXPECT_FALSE(lu.Compute(a));
    Matrix<float, -1, -1> X(2, 3);
    for (int i = 0; i < 6; ++i) {
        // Distinct nonzero values make any write by the refused solve visible.
        X.Data()[i] = float(i + 1);
    }
    EXPECT_FALSE(lu.SolveColumns(X.View()));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(X.Data()[i], float(i + 1));
    }
}

TEST_F(LuFailureTest, EmptyMatrix) {
    const LU<float> lu(Matrix<float, -1, -1>(0, 0));
    Matrix<float, -1, 1> x(0);
    EXPECT_TRUE(lu.Solve(x.View()));
    // The determinant of an empty matrix is the empty product 1, written as 0.5 * 2^1 to keep the
    // mantissa in its range.
    EXPECT_EQ(lu.Determinant(), std::make_pair(0.5f, 1));
    EXPECT_EQ(lu.ScalarDeterminant(), 1.0f);
    EXPECT_TRUE(Messages().empty());
}

// Without row exchanges a zero pivot means "singular or needs pivoting": the factorization still
// completes, but it is reported and refused by the solve.
TEST_F(LuFailureTest, ZeroPivotIsReportedAndTheSolveRefused) {
    // Exchanging the two rows would give the identity, so this matrix is invertible and fails only
    // for want of a row exchange.
    Matrix<float, -1, -1> a(2, 2);
    a(0, 0) = 0;
    a(0, 1) = 1;
    a(1, 0) = 1;
    a(1, 1) = 0;
    LU<float> lu;
    EXPECT_FALSE(lu.Compute(a));
    // Both pivots are zero and both are counted. The first stores 0 in place of a reciprocal, so
    // the multiplier is 1 * 0 = 0 and the second pivot stays 0 - 0 * 1 = 0.
    EXPECT_EQ(lu.status, 2u);
    EXPECT_EQ(lu.factor(0, 0), 0.0f);
    EXPECT_EQ(lu.factor(1, 1), 0.0f); // the second pivot received no update from the first
    EXPECT_EQ(lu.Determinant(), std::make_pair(0.0f, 0));
    EXPECT_EQ(lu.ScalarDeterminant(), 0.0f);

    Matrix<float, -1, 1> x(2);
    x(0) = 3;
    x(1) = 4;
    EXPECT_FALSE(lu.Solve(x.View()));
    EXPECT_EQ(x(0), 3.0f);
    EXPECT_EQ(x(1), 4.0f);

    const auto messages = Messages();
    // One message comes from Compute and one from Solve; the two determinant calls in between add
    // none.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].channel, LogChannel::Error);
    EXPECT_EQ(messages[0].message, "Matrix is singular or needs pivoting.\n");
    EXPECT_EQ(messages[0].file, kLuFile);
    EXPECT_EQ(messages[1].message, "Factorization error prevents to compute the solution.\n");
}

TEST_F(LuFailureTest, ZeroNaNAndInfinitePivotsAreCountedInEveryPanelKind) {
    struct Case {
        int32_t n;
        int32_t row;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{30, 0, 0.0}, Case{30, 27, 0.0}, Case{50, 10, std::nan("")}, Case{50, 49, inf},
                          Case{5, 2, std::nan("")}}) {
        // Encodes order and row in one number: 30027 is order 30, row 27.
        SCOPED_TRACE(c.n * 1000 + c.row);
        RefMatrix r = RandomMatrix(c.n, 7, c.n);
        // Messages accumulate over the cases, so each case checks the increase.
        const auto before = Messages().size();
        // A NaN compares unequal to 0.0 and takes the other branch. Zero needs its own matrix
        // because elimination would change a zero on the diagonal of a random matrix before it
        // became the pivot.
        if (c.value == 0.0) {
            // A zero pivot at `row`: the leading block up to it is the identity, the row below
            // zero in the pivot column.
            r = RefMatrix(c.n);
            for (int32_t i = 0; i < c.n; ++i) {
                r(i, i) = i == c.row ? 0.0 : 1.0;
            }
        } else {
            // NaN stays NaN under every update, and infinity less a finite amount stays infinite,
            // so the planted value still spoils its pivot.
            r(c.row, c.row) = c.value;
        }
        LU<float> lu24(ToMatrix<float>(r));
        LU<float, -1, -1, PermuteAlg::None, 8> lu8(ToMatrix<float>(r));
        LU<double> luDouble(ToMatrix<double>(r));
        // Only nonzero is required, since one NaN can spread to later pivots and raise the count.
        EXPECT_NE(lu24.status, 0u);
        EXPECT_NE(lu8.status, 0u);
        EXPECT_NE(luDouble.status, 0u);
        // One message per factorization, however many pivots were bad.
        EXPECT_EQ(Messages().size(), before + 3);
    }
}

TEST_F(LuFailureTest, TinyPivotIsUsedUnchanged) {
    Matrix<float, -1, -1> a(2, 2);
    a(0, 0) = 1e-30f;
    a(0, 1) = 1;
    a(1, 0) = 1;
    a(1, 1) = 1;
    const LU<float> lu(a);
    EXPECT_EQ(lu.status, 0u);
    // No magnitude threshold applies: the reciprocal, about 1e30, still fits in float. The second
    // pivot becomes 1 - 1e30, which is nonzero, so status stays 0.
    EXPECT_EQ(lu.factor(0, 0), 1.0f / 1e-30f);
    EXPECT_EQ(lu.factor(1, 0), 1.0f / 1e-30f);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(LuFailureTest, DeterminantBeyondTheFloatRange) {
    Matrix<float, -1, -1> a(5, 5);
    a.SetZero();
    for (int i = 0; i < 5; ++i) {
        a(i, i) = 1e10f;
    }
    const LU<float> lu(a);
    const auto [mantissa, exponent] = lu.Determinant();
    // The product is 1e50, beyond the float maximum of about 3.4e38 but well within double, so the
    // pair is recombined in double.
    EXPECT_NEAR(std::ldexp(double(mantissa), exponent) / std::pow(double(1e10f), 5), 1.0, 1e-6);
    EXPECT_EQ(lu.ScalarDeterminant(), std::numeric_limits<float>::infinity());
    auto messages = Messages();
    // Determinant logged nothing; the single warning belongs to ScalarDeterminant.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    EXPECT_EQ(messages[0].message, "Determinant overflow. Please use LU::Determinant instead of LU::ScalarDeterminant "
                                   "to get a mantissa-exponent representation without overflow.\n");
    EXPECT_EQ(messages[0].file, kLuFile);

    // The free determinant takes the same path from order 5; a disabled channel only silences it.
    log_impl::EnableLogChannel(LogChannel::Warning, false);
    EXPECT_EQ(Determinant(a), std::numeric_limits<float>::infinity());
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(LuFailureTest, FreeDeterminant) {
    // A matrix that is not square yields 0, and the check for empty messages further down shows
    // that this is silent.
    EXPECT_EQ(Determinant(Matrix<float, -1, -1>(2, 3)), 0.0f);
    Matrix<float, -1, -1> identity(5, 5);
    identity.SetZero();
    for (int i = 0; i < 5; ++i) {
        identity(i, i) = 1;
    }
    EXPECT_EQ(Determinant(identity), 1.0f);
    // Closed forms (orders 1 to 4) and LU (6), equal for both storage orders.
    for (int32_t n : {1, 2, 3, 4, 6}) {
        SCOPED_TRACE(n);
        const RefMatrix r = Rounded<float>(RandomMatrix(n, 50 + n, 0.3));
        const auto [log2, sign] = ReferenceLogDeterminant(r);
        const double want = sign * std::exp2(log2);
        const float colMajor = Determinant(ToMatrix<float>(r));
        const float rowMajor = Determinant(ToMatrix<float, Direction::RowMajor>(r));
        // The bound is absolute below magnitude 1 and relative above it: 1e-5 for 0.01, but 5e-4
        // for 50.
        EXPECT_NEAR(colMajor, want, 1e-5 * std::max(1.0, std::abs(want)));
        EXPECT_NEAR(rowMajor, want, 1e-5 * std::max(1.0, std::abs(want)));
        // The entries were rounded to float, which double represents exactly, so the double result
        // can be held to the much tighter bound.
        EXPECT_NEAR(Determinant(ToMatrix<double>(r)), want, 1e-13 * std::max(1.0, std::abs(want)));
    }
    EXPECT_TRUE(Messages().empty());

    // A singular matrix has determinant 0, through the LU path too, and that is no failure to
    // report: only factorizations and solves log a zero pivot.
    struct SingularCase {
        const char* name;
        RefMatrix matrix;
    };
    // A zero last row spoils only the final pivot, while the zero column below meets its zero
    // pivot at index 2, with elimination still to continue.
    RefMatrix zeroRow = RandomMatrix(6, 7, 0.3);
    for (int j = 0; j < 6; ++j) {
        zeroRow(5, j) = 0.0;
    }
    RefMatrix zeroColumn = RandomMatrix(7, 8, 0.3);
    for (int i = 0; i < 7; ++i) {
        zeroColumn(i, 2) = 0.0;
    }
    const SingularCase singular[] = {
        {"zero, order 5", RefMatrix(5)},
        {"a zero row, order 6", zeroRow},
        {"a zero column, order 7", zeroColumn},
    };
    for (const SingularCase& c : singular) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Determinant(ToMatrix<float>(c.matrix)), 0.0f);
        EXPECT_EQ(Determinant(ToMatrix<float, Direction::RowMajor>(c.matrix)), 0.0f);
        EXPECT_EQ(Determinant(ToMatrix<double>(c.matrix)), 0.0);
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(Messages().empty()) << Messages().front().message;
}

} // namespace
} // namespace tarvo::testing
