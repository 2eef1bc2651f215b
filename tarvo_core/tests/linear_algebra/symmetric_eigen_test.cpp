/*
 * Tests eigen-decompositions of symmetric matrices: a 3 x 3 solver on four-lane floats, and dense
 * solvers of any size for the plain problem A v = lambda v and the generalized problem A v =
 * lambda B v. The 3 x 3 results are compared with Eigen in double precision and must form a
 * right-handed orthonormal frame. The dense results are checked by putting them back into their
 * equation. The small solver orders its values from largest to smallest, the dense ones from
 * smallest to largest. Failed dense calls must return false, write zeros and log a message.
 */
#include "tarvo_core/linear_algebra/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <random>

#include "linear_algebra/dense_reference.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::Direction;
using krylov::Ownership;
using F4 = Simd<float, 4>;

// A symmetric 3 x 3 matrix kept as its diagonal and its three upper entries, in the order the
// solver takes them.
struct Sym3 {
    double d[3];
    double o[3]; // a01, a02, a12
    double operator()(int i, int j) const {
        if (i == j) {
            return d[i];
        }
        const int k = i + j; // (0,1) -> 1, (0,2) -> 2, (1,2) -> 3
        // Works for either order of the indices, because i + j is the same for both: (2, 1) and
        // (1, 2) give 3 and read o[2]. The three pairs have different sums, so no two share an
        // entry.
        return o[k - 1];
    }
};

// Takes the vectors as columns, c[column][row], and expands along row 0. The products are formed
// in double, so the determinant adds almost no rounding of its own. It is +1 for a right-handed
// frame and -1 for a left-handed one; the fourth lane is not read.
double Det3(const F4* c) {
    return c[0][0] * (double(c[1][1]) * c[2][2] - double(c[1][2]) * c[2][1]) -
           c[1][0] * (double(c[0][1]) * c[2][2] - double(c[0][2]) * c[2][1]) +
           c[2][0] * (double(c[0][1]) * c[1][2] - double(c[0][2]) * c[1][1]);
}

// Checks descending values against a double-precision reference, a right-handed orthonormal
// frame, and A v = lambda v, all relative to the size of the matrix.
void ExpectDecomposition(const Sym3& a, double tolerance) {
    F4 vectors[3];
    // The matrix uses three lanes. The fourth gets arbitrary numbers here and below, to show that
    // they do not reach the results, whose fourth lane must be 0.
    const F4 diag{{float(a.d[0]), float(a.d[1]), float(a.d[2]), 123.0f}};
    const F4 off{{float(a.o[0]), float(a.o[1]), float(a.o[2]), -7.0f}};
    const F4 values = ComputeSymmetricEigen3x3(diag, off, vectors);
    const F4 valuesOnly = ComputeSymmetricEigen3x3(diag, off);

    Eigen::Matrix3d m;
    double scale = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The reference gets the entries after rounding to float, as the solver sees them, so
            // the rounding of the input does not count as an error of the solver.
            m(i, j) = double(float(a(i, j)));
            scale = std::max(scale, std::abs(m(i, j)));
        }
    }
    const Eigen::Vector3d want = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(m).eigenvalues();
    // Keeps the divisions below defined for a zero matrix.
    scale = std::max(scale, 1e-30);
    EXPECT_EQ(values[3], 0.0f);
    for (int k = 0; k < 3; ++k) {
        // Asking for vectors must not change the values, not even in the last bit.
        EXPECT_EQ(values[k], valuesOnly[k]);
        // Eigen returns ascending values, hence the reversed index: values[0] is compared with
        // want(2).
        EXPECT_NEAR(values[k] / scale, want(2 - k) / scale, tolerance) << k;
        EXPECT_TRUE(std::isfinite(values[k]));
    }
    EXPECT_GE(values[0], values[1]);
    EXPECT_GE(values[1], values[2]);
    EXPECT_NEAR(Det3(vectors), 1.0, 10 * tolerance);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(vectors[k][3], 0.0f);
        for (int l = 0; l < 3; ++l) {
            double dot = 0.0;
            for (int i = 0; i < 3; ++i) {
                dot += double(vectors[k][i]) * vectors[l][i];
            }
            EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 10 * tolerance);
        }
        // Compares row i of A v with lambda v, both divided by the largest entry so that one
        // tolerance fits matrices of any size.
        for (int i = 0; i < 3; ++i) {
            double av = 0.0;
            for (int j = 0; j < 3; ++j) {
                av += m(i, j) * vectors[k][j];
            }
            EXPECT_NEAR(av / scale, double(values[k]) * vectors[k][i] / scale, 10 * tolerance) << k << "," << i;
        }
    }
}

TEST(SymmetricEigen3x3Test, DiagonalIdentityAndZero) {
    struct Case {
        F4 diag;
        F4 values;
        int axes[3];
    };
    // Equal values keep the order of their axes: {-2, 7, 7} gives axes 1, 2, then 0. The axis
    // orders listed here are even permutations, so the unit vectors are right-handed without a
    // change of sign.
    const Case cases[] = {
        {{{1, 3, 2, 0}}, {{3, 2, 1, 0}}, {1, 2, 0}},
        {{{5, 5, 5, 0}}, {{5, 5, 5, 0}}, {0, 1, 2}},
        {{{0, 0, 0, 0}}, {{0, 0, 0, 0}}, {0, 1, 2}},
        {{{-2, 7, 7, 0}}, {{7, 7, -2, 0}}, {1, 2, 0}},
    };
    for (const Case& c : cases) {
        F4 vectors[3];
        const F4 values = ComputeSymmetricEigen3x3(c.diag, F4{}, vectors);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(values[k], c.values[k]);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(vectors[k][i], i == c.axes[k] ? 1.0f : 0.0f) << k << "," << i;
            }
        }
    }
}

TEST(SymmetricEigen3x3Test, GeneralMatricesGiveOrderedValuesAndARightHandedFrame) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int trial = 0; trial < 400; ++trial) {
        Sym3 a{{dist(rng), dist(rng), dist(rng)}, {dist(rng), dist(rng), dist(rng)}};
        // The exponent runs from -12 to 12 in steps of 3. Cubes of the largest entries then reach
        // from about 1e-36 to 1e36, near both ends of the float range, which tests the solver's
        // scaling.
        const double scale = std::pow(10.0, (trial % 9) * 3 - 12); // 1e-12 .. 1e12
        for (double& v : a.d) {
            v *= scale;
        }
        for (double& v : a.o) {
            v *= scale;
        }
        SCOPED_TRACE(trial);
        ExpectDecomposition(a, 1e-5);
    }
}

TEST(SymmetricEigen3x3Test, RepeatedAndNearlyRepeatedValues) {
    // Rank one (two zero values), a double largest value, a nearly double smallest value, a
    // nearly diagonal matrix, and entries beyond 1e10.
    const Sym3 cases[] = {
        {{1, 1, 1}, {1, 1, 1}},          {{2, 2, 1}, {0, 0.5, 0.5}},       {{3, 3, 3}, {1, 1, 1}},
        {{1, 2, 3}, {1e-7, 1e-7, 1e-7}}, {{1, 1 + 1e-4, 5}, {1e-3, 0, 0}}, {{4e12, -3e12, 1e11}, {2e12, 5e11, -7e11}},
        {{0, 0, 0}, {1e20, 0, 0}},
    };
    for (const Sym3& a : cases) {
        SCOPED_TRACE(a.d[0] + 10 * a.o[0]);
        ExpectDecomposition(a, 2e-5);
    }
}

class DenseEigenTest : public LogCaptureTest {};

// Solves both problems for one size and precision. The residuals are summed in double for float as
// well. A failed ASSERT leaves this function but not the calling test, so the remaining sizes
// still run.
template <typename T> void CheckDense(int32_t n, double tolerance) {
    const RefMatrix ra = RandomMatrix(n, 40 + n, 0.0, true);
    const RefMatrix rb = RandomMatrix(n, 80 + n, 2.0 * n, true); // diagonally dominant: SPD
    Matrix<T, -1, -1> a(n, n);
    Matrix<T, -1, -1> b(n, n);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            a(i, j) = T(ra(i, j));
            b(i, j) = T(rb(i, j));
        }
    }
    Matrix<T, -1, -1> vectors;
    Matrix<T, -1, 1> values;
    ASSERT_TRUE(krylov::SelfAdjointEigenDecomposition<T>(a.ConstView(), vectors, values));
    // The outputs start without a size, so the solver has to set it; the loops below index by n.
    ASSERT_EQ(vectors.Rows(), n);
    ASSERT_EQ(vectors.Cols(), n);
    ASSERT_EQ(values.Rows(), n);
    Matrix<T, -1, -1> gVectors;
    Matrix<T, -1, 1> gValues;
    ASSERT_TRUE(krylov::GeneralizedSelfAdjointEigenDecomposition<T>(a.View(), b.View(), gVectors, gValues));
    for (int32_t k = 0; k < n; ++k) {
        if (k > 0) {
            // Equal neighbours are allowed, and n = 1 has no pair to compare.
            EXPECT_LE(values(k - 1), values(k));
            EXPECT_LE(gValues(k - 1), gValues(k));
        }
        for (int32_t i = 0; i < n; ++i) {
            double av = 0.0;
            double agv = 0.0;
            double bgv = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                av += double(a(i, j)) * vectors(j, k);
                agv += double(a(i, j)) * gVectors(j, k);
                bgv += double(b(i, j)) * gVectors(j, k);
            }
            EXPECT_NEAR(av, double(values(k)) * vectors(i, k), tolerance);
            // B enters through bgv, row i of B v, where the plain problem has the vector itself.
            EXPECT_NEAR(agv, double(gValues(k)) * bgv, tolerance);
        }
    }
}

TEST_F(DenseEigenTest, PlainAndGeneralizedProblemsInBothPrecisions) {
    for (int32_t n : {1, 6, 30}) {
        SCOPED_TRACE(n);
        CheckDense<float>(n, 1e-4);
        CheckDense<double>(n, 1e-11);
    }
    // Checked after the loop, so it covers every size and both precisions.
    EXPECT_TRUE(Messages().empty());
}

TEST_F(DenseEigenTest, FailuresAreReportedWithZeroOutputs) {
    Matrix<double, -1, -1> a(2, 2);
    a(0, 0) = 1;
    a(0, 1) = a(1, 0) = 2;
    a(1, 1) = 3;
    // diag(1, -1) is symmetric but has a negative eigenvalue, so it cannot serve as B.
    Matrix<double, -1, -1> indefinite(2, 2);
    indefinite(0, 0) = 1;
    indefinite(0, 1) = indefinite(1, 0) = 0;
    indefinite(1, 1) = -1;
    // Start with the wrong size, so the checks show that a failed call still resizes its outputs
    // to fit a 2 x 2 problem.
    Matrix<double, -1, -1> vectors(1, 1);
    Matrix<double, -1, 1> values(1);
    EXPECT_FALSE(
        krylov::GeneralizedSelfAdjointEigenDecomposition<double>(a.View(), indefinite.View(), vectors, values));
    EXPECT_EQ(vectors.Rows(), 2);
    EXPECT_EQ(values.Rows(), 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vectors.Data()[i], 0.0);
    }
    EXPECT_EQ(values(0), 0.0);

    // Sets both halves, so the matrix stays symmetric in form and the NaN reaches the solver
    // whichever triangle it reads.
    a(0, 1) = a(1, 0) = std::nan("");
    EXPECT_FALSE(krylov::SelfAdjointEigenDecomposition<double>(a.ConstView(), vectors, values));
    const auto messages = Messages();
    // One message for each failed call, in the order of the calls; the size is asserted because
    // the entries are indexed next.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, "Generalized self-adjoint eigen-decomposition needs a positive definite B.\n");
    EXPECT_EQ(messages[1].message, "Self-adjoint eigen-decomposition failed to converge.\n");
    EXPECT_EQ(messages[1].channel, LogChannel::Error);
}

} // namespace
} // namespace tarvo::testing
