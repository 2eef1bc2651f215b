// The float factorizations, solves and inverses at the orders around their panel and block
// boundaries against double-precision references, and the closed-form inverse cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "linear_algebra/dense_store.h"
#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/lu.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;

// Largest |rebuilt(i, j) - a(i, j)| over the lower triangle (or the whole matrix), relative to the
// largest |a(i, j)|; rebuilt(i, j) = sum over k <= min(i, j) of left(i, k) right(k, j).
template <typename Left, typename Right>
double RebuildError(const RefMatrix& a, bool lowerOnly, Left left, Right right) {
    double err = 0.0, scale = 0.0;
    for (int32_t i = 0; i < a.n; ++i) {
        for (int32_t j = 0; j <= (lowerOnly ? i : a.n - 1); ++j) {
            double s = 0.0;
            for (int32_t k = 0; k <= std::min(i, j); ++k) {
                s += left(i, k) * right(k, j);
            }
            err = std::max(err, std::abs(s - a(i, j)));
            scale = std::max(scale, std::abs(a(i, j)));
        }
    }
    return err / scale;
}

// Largest |(a x)(i, j) - identity(i, j)|.
template <typename X> double InverseResidual(const RefMatrix& a, const X& x) {
    const int32_t n = a.n;
    auto column = std::vector<double>(size_t(n));
    double err = 0.0;
    for (int32_t j = 0; j < n; ++j) {
        std::fill(column.begin(), column.end(), 0.0);
        for (int32_t k = 0; k < n; ++k) {
            const double xkj = double(x(k, j));
            for (int32_t i = 0; i < n; ++i) {
                column[size_t(i)] += a(i, k) * xkj;
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            err = std::max(err, std::abs(column[size_t(i)] - (i == j ? 1.0 : 0.0)));
        }
    }
    return err;
}

template <typename F> double SolveError(const RefMatrix& a, F&& solve) {
    const std::vector<double> b = RandomVector<double>(a.n, uint32_t(a.n) + 101);
    Matrix<float, -1, 1> x(a.n);
    for (int32_t i = 0; i < a.n; ++i) {
        x(i) = float(b[size_t(i)]);
    }
    solve(x);
    return RelativeError([&](size_t i) { return x(int64_t(i)); }, ReferenceSolve(a, b));
}

TEST(DenseFactorizationSizesTest, FactorSolveAndInverseMatchDoubleReferences) {
    for (const int32_t n : {1, 2, 3, 4, 5, 23, 24, 25, 47, 48, 49, 50, 99, 100, 120, 500}) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        // Diagonally dominant, so that no exchange is needed: symmetric for LDLT, general for LU.
        const RefMatrix sym = Rounded<float>(RandomMatrix(n, uint32_t(n), double(n), true));
        const RefMatrix general = Rounded<float>(RandomMatrix(n, uint32_t(n) + 1, double(n)));
        const Matrix<float, -1, -1> symmetric = ToMatrix<float>(sym);

        const LDLT<float, 24> blocked(symmetric);
        const LDLT<float, 4> small(symmetric);
        for (const auto* f : {&blocked.factor, &small.factor}) {
            const auto l = [f](int32_t i, int32_t k) { return i == k ? 1.0 : double((*f)(i, k)); };
            const auto dlt = [f](int32_t k, int32_t j) {
                return (k == j ? 1.0 : double((*f)(j, k))) / double((*f)(k, k));
            };
            EXPECT_LT(RebuildError(sym, true, l, dlt), 2e-6);
        }
        EXPECT_LT(SolveError(sym, [&](auto& x) { blocked.Solve(x); }), 1e-5);
        EXPECT_LT(SolveError(sym, [&](auto& x) { small.Solve(x); }), 1e-5);

        const LU<float> lu(ToMatrix<float>(general));
        const auto& f = lu.factor;
        EXPECT_LT(RebuildError(
                      general, false, [&](int32_t i, int32_t k) { return i == k ? 1.0 : double(f(i, k)); },
                      [&](int32_t k, int32_t j) { return k == j ? 1.0 / double(f(k, k)) : double(f(k, j)); }),
                  2e-6);
        EXPECT_LT(SolveError(general, [&](auto& x) { lu.Solve(x); }), 1e-5);

        // Column-major inputs of order 5 and more invert through LDLT, exactly symmetric; row-major
        // ones through LU.
        const auto inverse = Inverse(symmetric);
        EXPECT_LT(InverseResidual(sym, inverse), 1e-5);
        for (int32_t i = 0; n >= 5 && i < n; ++i) {
            for (int32_t j = 0; j < i; ++j) {
                ASSERT_EQ(std::memcmp(&inverse(i, j), &inverse(j, i), sizeof(float)), 0) << i << ", " << j;
            }
        }
        EXPECT_LT(InverseResidual(general, Inverse(ToMatrix<float, Direction::RowMajor>(general))), 1e-5);
    }
}

class ClosedFormInverseTest : public LogCaptureTest {};

TEST_F(ClosedFormInverseTest, ExactAndTinyDeterminants) {
    RefMatrix a(2);
    a.a = {2, 1, 1, 1};
    for (const auto& inverse :
         {Inverse(ToMatrix<float>(a)), Matrix<float, -1, -1>(Inverse(ToMatrix<float, Direction::RowMajor>(a)))}) {
        EXPECT_EQ(inverse(0, 0), 1.0f);
        EXPECT_EQ(inverse(0, 1), -1.0f);
        EXPECT_EQ(inverse(1, 0), -1.0f);
        EXPECT_EQ(inverse(1, 1), 2.0f);
    }
    // A determinant of 1e-30 is not zero: the matrix is inverted.
    RefMatrix tiny(2);
    tiny.a = {1e-15, 0, 0, 1e-15};
    const auto inverse = Inverse(ToMatrix<float>(tiny));
    EXPECT_NEAR(inverse(0, 0), 1e15f, 1e9f);
    EXPECT_NEAR(inverse(1, 1), 1e15f, 1e9f);
    EXPECT_EQ(inverse(0, 1), 0.0f);
    EXPECT_EQ(inverse(1, 0), 0.0f);
    EXPECT_TRUE(Messages().empty());
}

// The 3 x 3 determinant is fma(adj(0, 2), a20, fma(adj(0, 0), a00, adj(0, 1) a10)) from the
// adjugate's first row, each cofactor fma(p, q, -(r s)); the inverse is the adjugate times 1/det.
TEST_F(ClosedFormInverseTest, ThreeByThreeRoundsInItsStatedOrder) {
    const auto minor = [](float p, float q, float r, float s) { return std::fma(p, q, -(r * s)); };
    for (uint32_t seed = 0; seed < 50; ++seed) {
        const RefMatrix r = RandomMatrix(3, seed, 0.0);
        const Matrix<float, -1, -1> m = ToMatrix<float>(r);
        const auto a = [&](int i, int j) { return m(i, j); };
        float adj[3][3];
        adj[0][0] = minor(a(1, 1), a(2, 2), a(1, 2), a(2, 1));
        adj[1][0] = minor(a(1, 2), a(2, 0), a(1, 0), a(2, 2));
        adj[2][0] = minor(a(1, 0), a(2, 1), a(1, 1), a(2, 0));
        adj[0][1] = minor(a(0, 2), a(2, 1), a(0, 1), a(2, 2));
        adj[1][1] = minor(a(0, 0), a(2, 2), a(0, 2), a(2, 0));
        adj[2][1] = minor(a(0, 1), a(2, 0), a(0, 0), a(2, 1));
        adj[0][2] = minor(a(0, 1), a(1, 2), a(0, 2), a(1, 1));
        adj[1][2] = minor(a(0, 2), a(1, 0), a(0, 0), a(1, 2));
        adj[2][2] = minor(a(0, 0), a(1, 1), a(0, 1), a(1, 0));
        const float det = std::fma(adj[0][2], a(2, 0), std::fma(adj[0][0], a(0, 0), adj[0][1] * a(1, 0)));
        const float reciprocal = 1.0f / det;
        const auto inverse = Inverse(m);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                const float want = adj[i][j] * reciprocal;
                EXPECT_EQ(std::memcmp(&inverse(i, j), &want, sizeof(float)), 0)
                    << "seed " << seed << " (" << i << ", " << j << ")";
            }
        }
    }
    EXPECT_TRUE(Messages().empty());
}

} // namespace
} // namespace tarvo::testing
