/*
 * Factors seeded symmetric matrices with LDLT<T, P> in float and double, for panel widths 4 and
 * 24, and measures the factor, the solve and the inverse against a plain long double LDL^T. Inputs
 * are built as a double Sym, rounded to T by ToMatrix for the code under test and passed unrounded
 * to ReferenceLdlt. Other tests compare bits instead: between kernel paths, between clean and
 * garbage upper triangles, and between refactored and fresh objects. The failure tests read the
 * captured log, so there the order of factoring, solving and inverting is part of what is checked.
 */
#include "tarvo_core/linear_algebra/ldlt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "linear_algebra/gemm_test_support.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;
using krylov::Ownership;

// The path carries no extension, and the log checks expect a message's file field to equal it
// exactly as written here.
constexpr const char* kLdltFile = "tarvo_core/include/tarvo_core/linear_algebra/ldlt";
// The trailing newline of these three texts is part of the logged message and takes part in the
// comparison.
constexpr const char* kSingular = "Matrix is singular or needs pivoting.\n";
constexpr const char* kSolveRefused = "Factorization error prevents to compute the solution.\n";
constexpr const char* kInverseRefused = "Factorization error prevents to compute the inverse.\n";

// A symmetric matrix in double, row i column j at a[i + j n].
struct Sym {
    int32_t n = 0;
    std::vector<double> a;
    // Widening j before the multiplication keeps the offset out of 32-bit arithmetic. With n = 3,
    // element (2, 1) is a[2 + 1 * 3] = a[5].
    double& operator()(int32_t i, int32_t j) { return a[i + size_t(j) * n]; }
    double operator()(int32_t i, int32_t j) const { return a[i + size_t(j) * n]; }
};

// Diagonally dominant, so that no pivoting is needed and the condition number stays small; with
// `indefinite` every third diagonal entry is negative.
Sym RandomSymmetric(int32_t n, uint32_t seed, bool indefinite) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Sym s{n, std::vector<double>(size_t(n) * n)};
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = j + 1; i < n; ++i) {
            // One draw fills both mirror entries, so the matrix is exactly symmetric. The sign
            // choice below consumes no draw, so one seed gives the definite and the indefinite
            // matrix the same magnitudes.
            s(i, j) = s(j, i) = dist(rng);
        }
        // A row has n - 1 off-diagonal entries of magnitude at most 1, while the diagonal is at
        // least n + 1, which leaves a dominance margin of 2 or more.
        const double d = n + 1.0 + std::abs(dist(rng));
        // Negative entries sit at j = 1, 4, 7 and so on, so orders 0 and 1 come out the same with
        // and without `indefinite`.
        s(j, j) = indefinite && j % 3 == 1 ? -d : d;
    }
    return s;
}

// Takes the values in reading order, row by row, and stores them by column. `rows` must hold n * n
// values, and the caller has to supply both triangles consistently, as symmetry isn't enforced.
Sym FromRows(int32_t n, std::vector<double> rows) {
    Sym s{n, std::vector<double>(size_t(n) * n)};
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            s(i, j) = rows[size_t(i) * n + j];
        }
    }
    return s;
}

Sym Diagonal(std::vector<double> d) {
    Sym s{int32_t(d.size()), std::vector<double>(d.size() * d.size())};
    for (int32_t i = 0; i < s.n; ++i) {
        s(i, i) = d[i];
    }
    return s;
}

// T(...) is where single precision loses digits: the float factorization sees a rounded matrix,
// while the reference keeps the double values. The float tolerance therefore has to cover this
// input rounding too.
template <typename T> Matrix<T, -1, -1> ToMatrix(const Sym& s) {
    Matrix<T, -1, -1> m(s.n, s.n);
    for (int32_t j = 0; j < s.n; ++j) {
        for (int32_t i = 0; i < s.n; ++i) {
            m(i, j) = T(s(i, j));
        }
    }
    return m;
}

// Textbook L D L^T in long double: the unit lower factor and the pivots.
struct Reference {
    std::vector<long double> l, d;
    int32_t n;
    // Only entries below the diagonal are stored. The unit diagonal stays 0 in `l`, so callers
    // must treat it as implied and never read L(i, i).
    long double L(int32_t i, int32_t j) const { return l[i + size_t(j) * n]; }
};

// Works column by column: row k of L is complete before pivot k needs it. For [[4, 2], [2, 3]] the
// first pivot is 4, L(1, 0) = 2 / 4 = 0.5, and the second pivot is 3 - 0.5 * 0.5 * 4 = 2. There is
// no pivoting or zero check, so the input must have nonzero pivots; the dominant matrices from
// RandomSymmetric do.
Reference ReferenceLdlt(const Sym& s) {
    const int32_t n = s.n;
    Reference r{std::vector<long double>(size_t(n) * n), std::vector<long double>(n), n};
    for (int32_t k = 0; k < n; ++k) {
        long double d = s(k, k);
        for (int32_t j = 0; j < k; ++j) {
            d -= r.L(k, j) * r.L(k, j) * r.d[j];
        }
        r.d[k] = d;
        for (int32_t i = k + 1; i < n; ++i) {
            long double v = s(i, k);
            for (int32_t j = 0; j < k; ++j) {
                v -= r.L(i, j) * r.L(k, j) * r.d[j];
            }
            r.l[i + size_t(k) * n] = v / d;
        }
    }
    return r;
}

// Solves L z = b, then divides by D, then solves with L^T, all in its own copy of x. With the
// factor of [[4, 2], [2, 3]] and b = (8, 7), the forward pass gives (8, 3), the division (2, 1.5),
// and the backward pass (1.25, 1.5).
std::vector<long double> ReferenceSolve(const Reference& r, std::vector<long double> x) {
    const int32_t n = r.n;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            x[i] -= r.L(i, j) * x[j];
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        x[i] /= r.d[i];
    }
    // Runs from the last row up because x[i] needs the finished values below it. L(j, i) with j >
    // i reads the transpose out of the stored lower triangle.
    for (int32_t i = n - 1; i >= 0; --i) {
        for (int32_t j = i + 1; j < n; ++j) {
            x[i] -= r.L(j, i) * x[j];
        }
    }
    return x;
}

// Base values only; the checks multiply them by 10, giving 2e-4 for float and 1e-12 for double.
template <typename T> double Tolerance() {
    return std::is_same_v<T, float> ? 2e-5 : 1e-13;
}

// Compares bits, not values: 0.0 and -0.0 differ here, while two NaNs with the same bits are
// equal, the reverse of ==.
template <typename T> bool Same(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Orders of the unrolled small factors and solves (up to 8), around the panel widths (4, 24), the
// solve and inverse blocks (24), the order where the dense inverse switches blocks (100), and
// beyond the sizes whose panel products stay in the engine's own kernels (230: panel products
// through OpenBLAS; 239: the tail update as well).
const int32_t kOrders[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 23, 24, 25, 47, 48, 49, 50, 99, 100, 101, 120, 230, 239};

template <typename T, int P> void CheckFactorAndSolve(int32_t n, bool indefinite) {
    SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double") << " panel " << P << " order "
                                      << n << (indefinite ? " indefinite" : " definite"));
    const Sym s = RandomSymmetric(n, uint32_t(n * 7 + P), indefinite);
    const Reference ref = ReferenceLdlt(s);
    Matrix<T, -1, -1> a = ToMatrix<T>(s);
    // A nonzero start value, so that a constructor that never wrote the output would be noticed
    // even though success is 0.
    uint32_t reported = 99;
    const LDLT<T, P> ldlt(a, reported);
    ASSERT_EQ(ldlt.status, 0u);
    EXPECT_EQ(reported, 0u);
    ASSERT_EQ(ldlt.n, n);
    const double tol = Tolerance<T>();
    double worst = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        // The factor's diagonal holds reciprocal pivots, so a pivot of 8 is stored as 0.125. These
        // are compared relatively; the multipliers below, which can lie close to zero, are
        // compared by absolute difference.
        const double rd = double(1.0L / ref.d[j]);
        worst = std::max(worst, std::abs(double(ldlt.factor(j, j)) - rd) / std::abs(rd));
        for (int32_t i = j + 1; i < n; ++i) {
            worst = std::max(worst, std::abs(double(ldlt.factor(i, j)) - double(ref.L(i, j))));
        }
    }
    EXPECT_LT(worst, tol * 10);

    // Solve against the long double solution of the same right-hand side.
    std::mt19937 rng(uint32_t(n) + 3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Matrix<T, -1, 1> x(n);
    std::vector<long double> b(n);
    for (int32_t i = 0; i < n; ++i) {
        x(i, 0) = T(dist(rng));
        // Copied back from x after the rounding to T, so both solvers start from the same
        // right-hand side.
        b[i] = x(i, 0);
    }
    const std::vector<long double> expected = ReferenceSolve(ref, b);
    // A view works as well as an owning vector.
    ldlt.Solve(Matrix<T, -1, 1, Direction::ColMajor, Ownership::View>(x.Data(), n));
    double err = 0.0, scale = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        err = std::max(err, std::abs(double(x(i, 0)) - double(expected[i])));
        scale = std::max(scale, std::abs(double(expected[i])));
    }
    // The error is measured against the largest entry of the solution. At order 0 both sides are
    // 0, which "less or equal" accepts and "less than" would not.
    EXPECT_LE(err, tol * 10 * scale);
}

TEST(LdltTest, FactorsAndSolvesAtEveryBlockBoundary) {
    for (const int32_t n : kOrders) {
        for (const bool indefinite : {false, true}) {
            CheckFactorAndSolve<float, 24>(n, indefinite);
            CheckFactorAndSolve<float, 4>(n, indefinite);
            CheckFactorAndSolve<double, 24>(n, indefinite);
            CheckFactorAndSolve<double, 4>(n, indefinite);
        }
    }
}

template <typename T, int P> void CheckLowerTriangleOnly(int32_t n) {
    SCOPED_TRACE(::testing::Message() << "panel " << P << " order " << n);
    const Sym s = RandomSymmetric(n, 11, true);
    Matrix<T, -1, -1> a = ToMatrix<T>(s);
    Matrix<T, -1, -1> garbage = a;
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < j; ++i) {
            // NaN spreads through any arithmetic that touches it, and 1e30 would visibly shift a
            // finite result. In row 0, for example, column 1 gets 1e30 and column 2 gets NaN.
            garbage(i, j) = (i + j) % 2 == 0 ? std::numeric_limits<T>::quiet_NaN() : T(1e30);
        }
    }
    const LDLT<T, P> clean(a);
    const LDLT<T, P> dirty(garbage);
    ASSERT_EQ(clean.status, 0u);
    ASSERT_EQ(dirty.status, 0u);
    for (int32_t j = 0; j < n; ++j) {
        // Starts at the diagonal because the strict upper triangle of the factor is not promised
        // to match when the inputs differ there.
        for (int32_t i = j; i < n; ++i) {
            ASSERT_TRUE(Same(clean.factor(i, j), dirty.factor(i, j))) << i << ", " << j;
        }
    }
}

TEST(LdltTest, ReadsOnlyTheLowerTriangleAndRepeatsBitForBit) {
    for (const int32_t n : {5, 24, 50, 130}) {
        CheckLowerTriangleOnly<float, 24>(n);
        CheckLowerTriangleOnly<float, 4>(n);
        CheckLowerTriangleOnly<double, 24>(n);
        CheckLowerTriangleOnly<double, 4>(n);
    }
}

// The factorization (its panel kernels and every product it calls) gives the same bits on both
// kernel paths, whatever it leaves in the upper triangle included.
template <typename T, int P> void CheckSameFactorOnBothPaths(int32_t n) {
    SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double") << " panel " << P << " order "
                                      << n);
    const Matrix<T, -1, -1> a = ToMatrix<T>(RandomSymmetric(n, uint32_t(n * 5 + P), true));
    auto factor = [&](details::DenseKernelPath path) {
        // Has to be a named local: it then lives until the returned LDLT has been built, whereas
        // an unnamed temporary would be gone before the factorization starts.
        KernelPathScope scope(path);
        return LDLT<T, P>(a);
    };
    const LDLT<T, P> avx2 = factor(details::DenseKernelPath::Avx2);
    const LDLT<T, P> avx512 = factor(details::DenseKernelPath::Avx512);
    ASSERT_EQ(avx2.status, avx512.status);
    if (n > 0) { // an empty factor has no storage to compare (and memcmp may not be handed null)
        EXPECT_EQ(std::memcmp(avx2.factor.Data(), avx512.factor.Data(), sizeof(T) * size_t(n) * size_t(n)), 0);
    }
}

TEST(LdltTest, BothKernelPathsFactorToTheSameBits) {
    if (!HasAvx512Path()) {
        GTEST_SKIP() << "this processor has no AVX-512: only the AVX2 path exists";
    }
    for (const int32_t n : kOrders) {
        CheckSameFactorOnBothPaths<float, 24>(n);
        CheckSameFactorOnBothPaths<float, 4>(n);
        CheckSameFactorOnBothPaths<double, 24>(n);
        CheckSameFactorOnBothPaths<double, 4>(n);
    }
}

template <typename T, int P> void CheckInverse(int32_t n, bool indefinite) {
    SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double") << " blocks of " << P
                                      << " order " << n << (indefinite ? " indefinite" : " definite"));
    const Sym s = RandomSymmetric(n, uint32_t(n * 3 + 1), indefinite);
    const LDLT<T, P> ldlt(ToMatrix<T>(s));
    ASSERT_EQ(ldlt.status, 0u);
    // The double callers hand over a column-major result as the row-major view of its transpose.
    Matrix<T, -1, -1> result(n, n);
    ldlt.Inverse(Matrix<T, -1, -1, Direction::RowMajor, Ownership::View>(result.Data(), n, n));
    // Columns of the long double inverse, one solve per unit vector.
    const Reference ref = ReferenceLdlt(s);
    double err = 0.0, scale = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        // Column j of the inverse is the solution for the unit vector e_j. ReferenceSolve works on
        // a copy, so `e` itself stays intact.
        std::vector<long double> e(n, 0.0L);
        e[j] = 1.0L;
        const std::vector<long double> col = ReferenceSolve(ref, e);
        for (int32_t i = 0; i < n; ++i) {
            err = std::max(err, std::abs(double(result(i, j)) - double(col[i])));
            scale = std::max(scale, std::abs(double(col[i])));
            // The two triangles must agree bit for bit, not just within tolerance. This also makes
            // it irrelevant that the result was written through a transposed view.
            ASSERT_TRUE(Same(result(i, j), result(j, i))) << i << ", " << j;
        }
    }
    EXPECT_LE(err, Tolerance<T>() * 10 * scale);
}

TEST(LdltInverseTest, InvertsAtEveryBlockBoundary) {
    for (const int32_t n : kOrders) {
        for (const bool indefinite : {false, true}) {
            CheckInverse<double, 4>(n, indefinite);
            CheckInverse<double, 24>(n, indefinite);
            CheckInverse<float, 4>(n, indefinite);
            CheckInverse<float, 24>(n, indefinite);
        }
    }
}

TEST(LdltInverseTest, SmallOrdersAndBothBlockHeightsAgree) {
    // Order 1: the reciprocal pivot.
    const LDLT<double, 4> one(ToMatrix<double>(Diagonal({8.0})));
    Matrix<double, -1, -1, Direction::RowMajor> x1(1, 1);
    one.Inverse(x1);
    EXPECT_EQ(x1(0, 0), 0.125);
    // Order 0: nothing to write.
    const LDLT<double, 24> none(Matrix<double, -1, -1>(0, 0));
    Matrix<double, -1, -1, Direction::RowMajor> x0(0, 0);
    none.Inverse(x0);
    EXPECT_EQ(none.status, 0u);
    // The identity inverts to itself exactly, in both block heights.
    const Sym identity = Diagonal(std::vector<double>(103, 1.0));
    Matrix<double, -1, -1, Direction::RowMajor> a(103, 103), b(103, 103);
    LDLT<double, 4>(ToMatrix<double>(identity)).Inverse(a);
    LDLT<double, 24>(ToMatrix<double>(identity)).Inverse(b);
    for (int32_t i = 0; i < 103; ++i) {
        for (int32_t j = 0; j < 103; ++j) {
            ASSERT_EQ(a(i, j), i == j ? 1.0 : 0.0);
            ASSERT_EQ(b(i, j), i == j ? 1.0 : 0.0);
        }
    }
}

class LdltFailureTest : public LogCaptureTest {
protected:
    // Checks the status and that exactly `messages` copies of `text` reached the log from the
    // LDLT header on the Error channel.
    void ExpectLogged(const char* text, size_t messages) {
        const auto logged = Messages();
        // Counts the whole log, so an unrelated message fails the check as well. Being an
        // assertion, it also stops before the loop when the count is wrong.
        ASSERT_EQ(logged.size(), messages);
        for (const auto& m : logged) {
            EXPECT_EQ(m.channel, LogChannel::Error);
            EXPECT_EQ(m.message, text);
            EXPECT_EQ(m.file, kLdltFile);
        }
    }
};

struct FailureCase {
    const char* name;
    Sym matrix;
    // The expected values fit a count of failed pivots that ends with the panel in which the first
    // one fails. Ten zero pivots therefore give 10 with panel 24, which holds them all, but 4 with
    // panel 4.
    uint32_t status24; // blocked instance
    uint32_t status4;  // small instance
    bool floatOnly;    // a failure of single precision only; double factors it normally
};

// Identity of order n with the singular block [[1, 1], [1, 1]] on rows k, k+1: pivot k+1 is
// exactly 0.
Sym SingularAt(int32_t n, int32_t k) {
    // Needs k + 1 < n. Eliminating column k leaves 1 - 1 * 1 * 1 = 0 at pivot k + 1, with no
    // rounding involved.
    Sym s = Diagonal(std::vector<double>(n, 1.0));
    s(k + 1, k) = s(k, k + 1) = 1.0;
    s(k + 1, k + 1) = 1.0;
    return s;
}

std::vector<FailureCase> FailureCases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Sym nanBelow = RandomSymmetric(30, 5, false);
    // Row 29 is the last one, so the NaN spoils a single pivot: L(29, 3) becomes NaN and carries
    // over into pivot 29, while the pivots before it don't use that row. Hence status 1 for both
    // panel widths.
    nanBelow(29, 3) = nanBelow(3, 29) = nan;
    // In SingularAt(50, 29) the zero pivot is 30, inside columns 24 to 47 for panel 24 and 28 to
    // 31 for panel 4. In SingularAt(50, 48) it is 49, the very last pivot.
    return {
        {"zero order 1", Diagonal({0.0}), 1, 1, false},
        {"zero order 10", Diagonal(std::vector<double>(10, 0.0)), 10, 4, false},
        {"needs pivoting", FromRows(2, {0, 1, 1, 0}), 2, 2, false},
        {"singular in a panel", SingularAt(50, 29), 1, 1, false},
        {"singular in the tail", SingularAt(50, 48), 1, 1, false},
        {"not a number on the diagonal", Diagonal({1.0, nan, 1.0}), 1, 1, false},
        {"not a number below the diagonal", nanBelow, 1, 1, false},
        {"infinite diagonal", Diagonal({1.0, 2.0, inf}), 1, 1, false},
        // The multiplier 1e40 and the second pivot overflow in single precision.
        {"overflow", FromRows(2, {1e-20, 1e20, 1e20, 1.0}), 1, 1, true},
        // A subnormal pivot passes the relative test, but its reciprocal is infinite in float.
        {"reciprocal overflows", Diagonal({1.0, 1e-40}), 1, 1, true},
    };
}

template <typename T, int P> void CheckFailure(const FailureCase& c, uint32_t expected) {
    SCOPED_TRACE(::testing::Message() << c.name << (std::is_same_v<T, float> ? " float" : " double") << " panel " << P);
    const LDLT<T, P> ldlt(ToMatrix<T>(c.matrix));
    EXPECT_EQ(ldlt.status, expected);
    // A refused solve leaves x unchanged; a refused inverse leaves the identity.
    Matrix<T, -1, 1> x(c.matrix.n);
    for (int32_t i = 0; i < c.matrix.n; ++i) {
        // Distinct nonzero values, so that any write to x would show up.
        x(i, 0) = T(i + 1);
    }
    // Solve has to stay ahead of Inverse: the log check in FailedPivotsStopWithStatusAndMessage
    // expects the singular, solve and inverse messages in this order for each instance.
    ldlt.Solve(x);
    Matrix<T, -1, -1, Direction::RowMajor> inverse(c.matrix.n, c.matrix.n);
    ldlt.Inverse(inverse);
    for (int32_t i = 0; i < c.matrix.n; ++i) {
        EXPECT_EQ(x(i, 0), T(i + 1));
        for (int32_t j = 0; j < c.matrix.n; ++j) {
            EXPECT_EQ(inverse(i, j), T(i == j ? 1 : 0));
        }
    }
}

TEST_F(LdltFailureTest, FailedPivotsStopWithStatusAndMessage) {
    for (const FailureCase& c : FailureCases()) {
        CheckFailure<float, 24>(c, c.status24);
        CheckFailure<float, 4>(c, c.status4);
        if (!c.floatOnly) {
            CheckFailure<double, 24>(c, c.status24);
            CheckFailure<double, 4>(c, c.status4);
        }
    }
    // Replays the case list in the order used above. Eight cases run in four instances and two in
    // float only, so 36 factorizations leave three messages each, 108 in total. A factorization
    // logs one singular message however many pivots failed.
    const auto logged = Messages();
    size_t index = 0;
    for (const FailureCase& c : FailureCases()) {
        const int instances = c.floatOnly ? 2 : 4;
        for (int k = 0; k < instances; ++k) {
            SCOPED_TRACE(c.name);
            ASSERT_LT(index + 2, logged.size());
            for (const char* text : {kSingular, kSolveRefused, kInverseRefused}) {
                EXPECT_EQ(logged[index].message, text);
                EXPECT_EQ(logged[index].file, kLdltFile);
                EXPECT_EQ(logged[index].channel, LogChannel::Error);
                ++index;
            }
        }
    }
    EXPECT_EQ(index, logged.size());
}

TEST_F(LdltFailureTest, PivotThresholdIsRelativeToTheInputDiagonal) {
    // Second pivot 2^-23 against the threshold 2^-23 (1 + 2^-23): fails; 2^-22 passes.
    const double e = std::ldexp(1.0, -23);
    const LDLT<float> tight(ToMatrix<float>(FromRows(2, {1, 1, 1, 1 + e})));
    EXPECT_EQ(tight.status, 1u);
    const LDLT<float> loose(ToMatrix<float>(FromRows(2, {1, 1, 1, 1 + 2 * e})));
    EXPECT_EQ(loose.status, 0u);
    EXPECT_EQ(loose.factor(1, 1), float(1.0 / (2 * e)));
    // Negative pivots are fine; the diagonal holds their reciprocals.
    const LDLT<double, 4> mixed(ToMatrix<double>(Diagonal({1.0, -1.0, 2.0})));
    EXPECT_EQ(mixed.status, 0u);
    EXPECT_EQ(mixed.factor(0, 0), 1.0);
    EXPECT_EQ(mixed.factor(1, 1), -1.0);
    EXPECT_EQ(mixed.factor(2, 2), 0.5);
    // Order 1: Solve multiplies by the reciprocal.
    const LDLT<float> one(ToMatrix<float>(Diagonal({4.0})));
    Matrix<float, -1, 1> x(1);
    x(0, 0) = 3.0f;
    one.Solve(x);
    EXPECT_EQ(x(0, 0), 0.75f);
    // Only `tight` may have logged; the accepted factorizations and the order 1 solve must stay
    // silent.
    ExpectLogged(kSingular, 1);
}

TEST_F(LdltFailureTest, DisabledErrorChannelSilencesButStillFails) {
    // Must come before the factorization, which reports a bad pivot as soon as it is constructed.
    log_impl::EnableLogChannel(LogChannel::Error, false);
    const LDLT<double, 24> ldlt(ToMatrix<double>(Diagonal({1.0, 0.0})));
    EXPECT_EQ(ldlt.status, 1u);
    Matrix<double, -1, 1> x(2);
    x(0, 0) = 5.0;
    x(1, 0) = 6.0;
    ldlt.Solve(x);
    Matrix<double, -1, -1, Direction::RowMajor> inverse(2, 2);
    ldlt.Inverse(inverse);
    EXPECT_EQ(x(0, 0), 5.0);
    EXPECT_EQ(inverse(0, 0), 1.0);
    EXPECT_EQ(inverse(0, 1), 0.0);
    EXPECT_TRUE(Messages().empty());
}

// Refactoring into the storage held gives a fresh factorization's bits and status, whether the
// order grows, shrinks or stays, and after a failed factorization too.
TEST_F(LdltFailureTest, RefactoringMatchesAFreshFactorizationBitForBit) {
    LDLT<float> held(ToMatrix<float>(RandomSymmetric(6, 1, false)));
    const Matrix<float, -1, -1> singular = ToMatrix<float>(Diagonal({1.0, 0.0, 2.0}));
    // `held` starts at order 6, so the steps are: same order, grow, shrink, shrink again, become
    // empty, and grow from empty.
    for (const int32_t n : {6, 40, 6, 3, 0, 30}) {
        SCOPED_TRACE(n);
        const Matrix<float, -1, -1> a = ToMatrix<float>(RandomSymmetric(n, uint32_t(n + 7), true));
        held.Refactor(a);
        const LDLT<float> fresh(a);
        ASSERT_EQ(held.n, fresh.n);
        ASSERT_EQ(held.status, fresh.status);
        ASSERT_EQ(held.factor.Rows(), n);
        if (n > 0) {
            EXPECT_EQ(std::memcmp(held.factor.Data(), fresh.factor.Data(), sizeof(float) * size_t(n) * size_t(n)), 0);
        }
    }
    held.Refactor(singular);
    EXPECT_EQ(held.status, 1u);
    ExpectLogged(kSingular, 1);
    const Matrix<float, -1, -1> a = ToMatrix<float>(RandomSymmetric(5, 3, false));
    // The failed status from the singular matrix must not stick: a good matrix has to bring it
    // back to 0.
    held.Refactor(a);
    EXPECT_EQ(held.status, 0u);
    // Covers all 5 * 5 entries, upper triangle included. The temporary LDLT lives until the full
    // expression ends, so its data is still valid during the comparison.
    EXPECT_EQ(std::memcmp(held.factor.Data(), LDLT<float>(a).factor.Data(), sizeof(float) * 25), 0);
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so the suffix affects
// the order and should survive a rename.
class LdltDeathTest : public LogCaptureTest {};

TEST_F(LdltDeathTest, MismatchedShapesStopAtAnAssertion) {
    // EXPECT_EXIT matches its pattern against the child's stderr, so the handler must be in place
    // before the first check. The pattern is a regular expression, which is why literal
    // parentheses are escaped.
    testing::InstallStderrAssertHandler();
    const LDLT<double> ldlt(ToMatrix<double>(Diagonal({1.0, 2.0, 3.0})));
    EXPECT_EXIT(LDLT<double>(Matrix<double, -1, -1>(3, 2)), ::testing::KilledBySignal(SIGTRAP),
                "LDLT needs a square matrix \\(3 x 2\\)");
    EXPECT_EXIT(ldlt.Solve(Matrix<double, -1, 1>(2)), ::testing::KilledBySignal(SIGTRAP), "LDLT solve needs 3 values");
    // Three rows but two columns still yields the "3 rows" text, so that message stands for a
    // mismatch in either dimension.
    EXPECT_EXIT(ldlt.Inverse(Matrix<double, -1, -1, Direction::RowMajor>(3, 2)), ::testing::KilledBySignal(SIGTRAP),
                "LDLT inverse needs 3 rows");
    EXPECT_EXIT(ldlt.Inverse(Matrix<double, -1, -1, Direction::RowMajor>(2, 3)), ::testing::KilledBySignal(SIGTRAP),
                "LDLT inverse needs 3 rows");
}

} // namespace
} // namespace tarvo::testing
