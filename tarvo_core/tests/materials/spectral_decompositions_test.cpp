#include "tarvo_core/materials/spectral_decompositions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "materials/batch_test_util.h"

namespace tarvo::testing {
namespace {

using materials::BatchCauchyGreenEigen;

constexpr float kFloor = 1.1920929e-07f;

template <size_t N> struct Svd {
    NdArray<Real<N>, 3> sigma;
    Real3x3<N> U;
    Real3x3<N> V;
};

template <size_t N> Svd<N> Decompose(const Real3x3<N>& F) {
    Svd<N> svd;
    ComputeSvd3x3<N>(F, svd.U, svd.sigma, svd.V);
    return svd;
}

Real3x3<8> Splat8(const Matrix3& m) {
    Real3x3<8> packed;
    for (size_t a = 0; a < 9; ++a) {
        packed[a] = Real<8>::Splat(static_cast<float>(m(a / 3, a % 3)));
    }
    return packed;
}

void ExpectMatrixNear(const Matrix3& actual, const Matrix3& expected, double tolerance, const char* what) {
    EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance) << what << "\nactual\n"
                                                                    << actual << "\nexpected\n"
                                                                    << expected;
}

TEST(SignedSvd, NamedCasesGiveTheirFactors) {
    const double h = std::sqrt(0.5);
    Matrix3 rotation;
    rotation << h, -h, 0, h, h, 0, 0, 0, 1; // 45 degrees about the third axis
    Matrix3 quarterTurn;                    // the quarter turn about the first axis
    quarterTurn << 1, 0, 0, 0, 0, -1, 0, 1, 0;
    struct Case {
        const char* name;
        Matrix3 F;
        Eigen::Vector3d sigma;
        Matrix3 U;
        Matrix3 V;
    } cases[] = {
        {"identity", Matrix3::Identity(), {1, 1, 1}, Matrix3::Identity(), Matrix3::Identity()},
        {"rotation", rotation, {1, 1, 1}, rotation, Matrix3::Identity()},
        {"reflection", Eigen::Vector3d(1, 1, -1).asDiagonal(), {1, 1, -1}, Matrix3::Identity(), Matrix3::Identity()},
        {"zero", Matrix3::Zero(), {0, 0, 0}, quarterTurn, Matrix3::Identity()},
        {"double singular value",
         Eigen::Vector3d(2, 1, 1).asDiagonal(),
         {2, 1, 1},
         Matrix3::Identity(),
         Matrix3::Identity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Svd<8> svd = Decompose<8>(Splat8(c.F));
        for (size_t lane = 0; lane < 8; ++lane) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(svd.sigma[k][lane], c.sigma(k), 2e-7);
            }
            ExpectMatrixNear(LaneMatrix(svd.U, lane), c.U, 2e-7, "U");
            ExpectMatrixNear(LaneMatrix(svd.V, lane), c.V, 2e-7, "V");
        }
    }
    // The zero matrix keeps a positive zero: its determinant is not negative.
    const Svd<8> zero = Decompose<8>(Splat8(Matrix3::Zero()));
    EXPECT_FALSE(std::signbit(zero.sigma[2][0]));
}

TEST(SignedSvd, IdentityRecordIsTheScaledTensor) {
    NdArray<Real<4>, 3> sigma;
    BatchCauchyGreenEigen<4> record;
    Real3x3<4> F{};
    F[0] = F[4] = F[8] = Real<4>::Splat(1.0f);
    materials::BatchedSignedSingularValues<4>(F, sigma, record);
    // C = I divided by its mean absolute entry 0.5.
    EXPECT_EQ(record.c00[0], 2.0f);
    EXPECT_EQ(record.c11[0], 2.0f);
    EXPECT_EQ(record.c01[0], 0.0f);
    EXPECT_EQ(record.lambda1[0], 2.0f);
    EXPECT_EQ(record.lambda3[0], 2.0f);
}

// 10^5 random F, inverted ones included: U and V are rotations, the singular values sorted with
// the sign of det F on the last, and U diag(sigma) V^T gives F back (the error relative to the
// largest singular value, and separately where the smallest is at least 5 % of it).
TEST(SignedSvd, RandomInputsFactorBackIntoRotations) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> entry(-2.0, 2.0);
    std::vector<Matrix3> inputs(100000);
    for (Matrix3& F : inputs) {
        for (int a = 0; a < 9; ++a) {
            F(a / 3, a % 3) = static_cast<float>(entry(rng));
        }
    }
    double worst = 0.0;
    double worstWell = 0.0;
    for (size_t first = 0; first < inputs.size(); first += 8) {
        const Svd<8> svd = Decompose<8>(PackLanes<8>(inputs, first));
        for (size_t lane = 0; lane < 8; ++lane) {
            const Matrix3& F = inputs[first + lane];
            const Matrix3 U = LaneMatrix(svd.U, lane);
            const Matrix3 V = LaneMatrix(svd.V, lane);
            const Eigen::Vector3d s(svd.sigma[0][lane], svd.sigma[1][lane], svd.sigma[2][lane]);
            ASSERT_GE(s(0), s(1));
            ASSERT_GE(s(1), std::abs(s(2)) - 1e-6 * s(0));
            // Below the resolution of the smallest eigenvalue of F^T F the sign has nothing to ride on.
            if (std::abs(F.determinant()) > 1e-3 * s(0) * s(0) * s(0)) {
                ASSERT_EQ(s(2) < 0, F.determinant() < 0) << F;
            }
            ASSERT_NEAR(U.determinant(), 1.0, 1e-5);
            ASSERT_NEAR(V.determinant(), 1.0, 1e-5);
            ASSERT_LE((U.transpose() * U - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-4) << F;
            ASSERT_LE((V.transpose() * V - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-5) << F;
            const double error = (U * s.asDiagonal() * V.transpose() - F).cwiseAbs().maxCoeff() / s(0);
            if (std::abs(s(2)) > 0.05 * s(0)) {
                worstWell = std::max(worstWell, error);
            }
            worst = std::max(worst, error);
        }
    }
    // F^T F squares the condition number: for a nearly flat F the small singular values are
    // resolved only to about 2^-12 of the largest one.
    EXPECT_LE(worst, 1e-3);
    EXPECT_LE(worstWell, 5e-6);
}

// The four-lane and one-lane forms compute what the eight-lane form does, and the record left by
// the singular values completes to the same decomposition.
TEST(SignedSvd, WidthsAndTheTwoPathsAgree) {
    std::mt19937 rng(5);
    const std::vector<Matrix3> inputs = RandomDeformations(rng, 64, 16);
    for (size_t first = 0; first < inputs.size(); first += 8) {
        const Svd<8> wide = Decompose<8>(PackLanes<8>(inputs, first));
        Svd<8> staged;
        BatchCauchyGreenEigen<8> record;
        const Real3x3<8> F = PackLanes<8>(inputs, first);
        materials::BatchedSignedSingularValues<8>(F, staged.sigma, record);
        materials::BatchedGramEigenvectors<8>(record, staged.V);
        materials::BatchedLeftSingularVectors<8>(F, staged.V, staged.U);
        for (size_t lane = 0; lane < 8; ++lane) {
            const Svd<1> narrow = Decompose<1>(PackLanes<1>(inputs, first + lane));
            const Svd<4> four = Decompose<4>(PackLanes<4>(inputs, first + lane - lane % 4));
            for (size_t a = 0; a < 9; ++a) {
                EXPECT_EQ(wide.U[a][lane], narrow.U[a][0]);
                EXPECT_EQ(wide.V[a][lane], narrow.V[a][0]);
                EXPECT_EQ(wide.U[a][lane], four.U[a][lane % 4]);
                EXPECT_EQ(wide.U[a][lane], staged.U[a][lane]);
                EXPECT_EQ(wide.V[a][lane], staged.V[a][lane]);
            }
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_EQ(wide.sigma[k][lane], narrow.sigma[k][0]);
                EXPECT_EQ(wide.sigma[k][lane], staged.sigma[k][lane]);
            }
        }
    }
}

// A one-element batch never lets lanes 1 to 3 change lane 0, whatever they hold.
TEST(SignedSvd, OneElementBatchIgnoresItsSpareLanes) {
    Real3x3<1> clean{};
    clean[0] = clean[4] = clean[8] = Real<1>::Splat(1.0f); // every fallback taken in lane 0
    Real3x3<1> noisy = clean;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t a = 0; a < 9; ++a) {
        noisy[a][1] = nan;
        noisy[a][2] = 0.0f;
        noisy[a][3] = a == 4 ? 1e30f : 0.0f;
    }
    const Svd<1> a = Decompose<1>(clean);
    const Svd<1> b = Decompose<1>(noisy);
    for (size_t e = 0; e < 9; ++e) {
        EXPECT_EQ(a.U[e][0], b.U[e][0]);
        EXPECT_EQ(a.V[e][0], b.V[e][0]);
    }
}

struct Eigen3 {
    NdArray<Real<8>, 3> values;
    Real3x3<8> rows;
    NdArray<Real<8>, 6> packed;
};

Eigen3 SymmetricEigen(const Matrix3& m) {
    Eigen3 result;
    result.packed = {Real<8>::Splat(float(m(0, 0))), Real<8>::Splat(float(m(1, 1))), Real<8>::Splat(float(m(2, 2))),
                     Real<8>::Splat(float(m(0, 1))), Real<8>::Splat(float(m(0, 2))), Real<8>::Splat(float(m(1, 2)))};
    ComputeSymmetricEigen3x3<8>(result.packed, result.values, &result.rows);
    return result;
}

TEST(SymmetricEigen, NamedCasesGiveTheirValuesAndRows) {
    Matrix3 rows123;
    rows123 << 0, 1, 0, 0, 0, 1, 1, 0, 0;
    struct Case {
        const char* name;
        Matrix3 m;
        Eigen::Vector3d values;
        Matrix3 rows;
    } cases[] = {
        {"zero", Matrix3::Zero(), {0, 0, 0}, Matrix3::Identity()},
        {"diag(1, 3, 2)", Eigen::Vector3d(1, 3, 2).asDiagonal(), {3, 2, 1}, rows123},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen3 e = SymmetricEigen(c.m);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(e.values[k][0], c.values(k)); // the diagonal itself, not the cubic's roots
        }
        ExpectMatrixNear(LaneMatrix(e.rows, 0), c.rows, 0.0, "rows");
    }

    // A negative definite matrix keeps its negative eigenvalues, largest first, and the record is
    // left holding the entries divided by their mean absolute value.
    Matrix3 negative;
    negative << -4, 1, 0, 1, -3, 0.5, 0, 0.5, -2;
    const Eigen3 e = SymmetricEigen(negative);
    const Eigen::Vector3d expected = Eigen::SelfAdjointEigenSolver<Matrix3>(negative).eigenvalues().reverse();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(e.values[k][0], expected(k), 1e-5);
    }
    const float scale = (4 + 3 + 2 + 1 + 0 + 0.5f) * 0.16666667f;
    EXPECT_FLOAT_EQ(e.packed[0][0], -4.0f / scale);
    EXPECT_FLOAT_EQ(e.packed[5][0], 0.5f / scale);
}

// Rotated diag(2, 2, 5): the isolated eigenvalue 5 is solved first; the rows of the matrix minus
// 2 I are parallel, so the second vector is the perpendicular built from the first one, and the
// middle one their cross product.
TEST(SymmetricEigen, RotatedDoubleEigenvalue) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 100; ++trial) {
        const Matrix3 Q = RandomRotation(rng);
        const Matrix3 m = Q * Eigen::Vector3d(2, 2, 5).asDiagonal() * Q.transpose();
        const Eigen3 e = SymmetricEigen(m);
        EXPECT_NEAR(e.values[0][0], 5.0, 5e-6);
        EXPECT_NEAR(e.values[1][0], 2.0, 5e-6);
        EXPECT_NEAR(e.values[2][0], 2.0, 5e-6);
        const Matrix3 rows = LaneMatrix(e.rows, 0);
        EXPECT_LE((rows * rows.transpose() - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-6);
        EXPECT_LE((rows.row(0).cross(rows.row(1)) - rows.row(2)).norm(), 1e-6);
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d v = rows.row(k).transpose();
            EXPECT_LE((m * v - e.values[k][0] * v).norm(), 2e-5) << "row " << k;
        }
        // The perpendicular: zero in place of the first vector's smallest component.
        const Eigen::Vector3d u = rows.row(0).transpose();
        const Eigen::Vector3d a = u.cwiseAbs();
        Eigen::Vector3d p;
        if (a.y() >= a.x() && a.z() >= a.x()) {
            p = {0, u.z(), -u.y()};
        } else if (a.x() >= a.y() && a.z() >= a.y()) {
            p = {-u.z(), 0, u.x()};
        } else {
            p = {u.y(), -u.x(), 0};
        }
        EXPECT_LE((rows.row(2).transpose() - p.normalized()).norm(), 1e-6);
    }
}

TEST(SymmetricEigen, ScalingByPowersOfTenScalesOnlyTheValues) {
    Matrix3 m;
    m << 3, 1, -0.5, 1, 2, 0.25, -0.5, 0.25, 1;
    const Eigen3 base = SymmetricEigen(m);
    for (const double factor : {1e20, 1e-20}) {
        SCOPED_TRACE(factor);
        const Eigen3 scaled = SymmetricEigen(m * factor);
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(std::isfinite(scaled.values[k][0]));
            EXPECT_NEAR(scaled.values[k][0] / factor, base.values[k][0], 1e-5 * base.values[0][0]);
        }
        ExpectMatrixNear(LaneMatrix(scaled.rows, 0), LaneMatrix(base.rows, 0), 1e-5, "rows");
    }
}

// 10^5 random symmetric matrices: descending values that match a double-precision solver, and
// orthonormal right-handed rows that are eigenvectors.
TEST(SymmetricEigen, RandomInputsGiveRightHandedEigenbases) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
    for (int batch = 0; batch < 12500; ++batch) {
        NdArray<Real<8>, 6> packed;
        for (Real<8>& lanes : packed) {
            for (float& value : lanes) {
                value = entry(rng);
            }
        }
        const NdArray<Real<8>, 6> input = packed;
        NdArray<Real<8>, 3> values;
        Real3x3<8> rows;
        ComputeSymmetricEigen3x3<8>(packed, values, &rows);
        for (size_t lane = 0; lane < 8; ++lane) {
            Matrix3 m;
            m << input[0][lane], input[3][lane], input[4][lane], input[3][lane], input[1][lane], input[5][lane],
                input[4][lane], input[5][lane], input[2][lane];
            const Matrix3 r = LaneMatrix(rows, lane);
            ASSERT_GE(values[0][lane], values[1][lane]);
            ASSERT_GE(values[1][lane], values[2][lane]);
            const Eigen::Vector3d row2 = r.row(0).cross(r.row(1)).transpose();
            ASSERT_LE((row2 - r.row(2).transpose()).norm(), 1e-4) << m;
            ASSERT_LE((r * r.transpose() - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-4) << m;
            const Eigen::Vector3d expected = Eigen::SelfAdjointEigenSolver<Matrix3>(m).eigenvalues().reverse();
            const double size = m.cwiseAbs().maxCoeff();
            for (int k = 0; k < 3; ++k) {
                ASSERT_NEAR(values[k][lane], expected(k), 2e-5 * size) << m;
            }
        }
    }
}

TEST(ProjectSymmetricToPsd, PositiveDefiniteBatchComesBackBitForBit) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> entry(-0.2f, 0.2f);
    Real3x3<8> a;
    for (size_t lane = 0; lane < 8; ++lane) {
        for (size_t e = 0; e < 9; ++e) {
            a[e][lane] = (e % 4 == 0 ? 2.0f : 0.0f) + entry(rng); // diagonally dominant, not symmetric
        }
    }
    const Real3x3<8> before = a;
    ProjectSymmetric3x3ToPsd<8>(a, kFloor);
    EXPECT_EQ(std::memcmp(&a, &before, sizeof(a)), 0);

    // One indefinite lane: every lane comes back symmetric with eigenvalues at least the floor,
    // the positive definite ones equal to their symmetric part.
    a[4][5] = -3.0f;
    const Real3x3<8> indefinite = a;
    ProjectSymmetric3x3ToPsd<8>(a, kFloor);
    for (size_t lane = 0; lane < 8; ++lane) {
        const Matrix3 result = LaneMatrix(a, lane);
        const Matrix3 input = LaneMatrix(indefinite, lane);
        const Matrix3 symmetric = 0.5 * (input + input.transpose());
        EXPECT_EQ(result, result.transpose()) << "lane " << lane;
        const Eigen::Vector3d values = Eigen::SelfAdjointEigenSolver<Matrix3>(result).eigenvalues();
        EXPECT_GE(values.minCoeff(), kFloor * (1 - 1e-3)) << "lane " << lane;
        if (lane != 5) {
            ExpectMatrixNear(result, symmetric, 1e-5, "positive definite lane");
        }
    }
}

TEST(ProjectSymmetricToPsd, NegativeDefiniteLaneBecomesTheFloor) {
    Matrix3 negative;
    negative << -2, 0.5, 0, 0.3, -1, 0, 0, 0, -3; // not symmetric either
    Real3x3<8> a = Splat8(negative);
    ProjectSymmetric3x3ToPsd<8>(a, kFloor);
    for (size_t lane = 0; lane < 8; ++lane) {
        ExpectMatrixNear(LaneMatrix(a, lane), kFloor * Matrix3::Identity(), 1e-12, "floor");
    }
    // NaN fails the positive-definiteness test like any indefinite lane.
    Real3x3<8> withNaN = Splat8(Matrix3::Identity());
    withNaN[0][3] = std::numeric_limits<float>::quiet_NaN();
    const Real3x3<8> before = withNaN;
    ProjectSymmetric3x3ToPsd<8>(withNaN, kFloor);
    EXPECT_NE(std::memcmp(&withNaN, &before, sizeof(before)), 0);
    ExpectMatrixNear(LaneMatrix(withNaN, 0), Matrix3::Identity(), 1e-6, "identity lane");
}

} // namespace
} // namespace tarvo::testing
