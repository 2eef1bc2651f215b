/*
 * Checks the box, eigenvector and closest-face routines against answers that are worked out by
 * hand or by plain loops. The axis-aligned boxes are compared exactly with BruteBox, while
 * oriented boxes and eigenvectors are checked through properties such as determinant, containment
 * and reconstruction, because the sign of an axis is free. Det and Axis read the rotation of an
 * Obb with its box axes in the columns. Random inputs come from generators with fixed seeds, so
 * each run sees the same data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <random>
#include <vector>

#include "tarvo_core/geometry/geometry_utils.h"

#include "geometry_test_util.h"

namespace tarvo {
namespace {

using testing::Vec3;

// Needs at least one point, since the first one seeds both corners. The fourth lane is set to 1
// because the tests compare whole four-lane vectors with the result of CalcAabb.
Aabb BruteBox(const std::vector<Vec3>& points) {
    Aabb box{{points[0][0], points[0][1], points[0][2], 1}, {points[0][0], points[0][1], points[0][2], 1}};
    for (const Vec3& p : points) {
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::min(box.min[k], p[k]);
            box.max[k] = std::max(box.max[k], p[k]);
        }
    }
    return box;
}

TEST(GeometryUtilsTest, AxisAlignedBoxesMatchBruteForce) {
    std::mt19937 rng(7);
    // One generator serves all the counts, so dropping or reordering a count changes the points
    // drawn for those after it.
    for (const int n : {1, 2, 7, 8, 9, 17, 1000}) {
        const std::vector<Vec3> x = testing::RandomPoints(rng, n, -5, 5);
        const std::vector<Vec3> u = testing::RandomPoints(rng, n, -1, 1);
        std::vector<Vec3> moved(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            // Summed in float, point by point, so that the exact comparisons below can hold; a sum
            // in double could round to another value.
            moved[i] = {x[i][0] + u[i][0], x[i][1] + u[i][1], x[i][2] + u[i][2]};
        }
        const Aabb expected = BruteBox(x);
        const Aabb box = CalcAabb(x);
        EXPECT_EQ(box.min, expected.min) << n;
        EXPECT_EQ(box.max, expected.max) << n;
        const Aabb displaced = CalcAabbWithDisplacements(x, u);
        EXPECT_EQ(displaced.min, BruteBox(moved).min);
        EXPECT_EQ(displaced.max, BruteBox(moved).max);
        // The index lists below reach point 4, so clouds of one or two points have to skip this
        // part.
        if (n >= 5) {
            // The same pair in descending and in ascending order must give one box, that of moved
            // points 2 and 4 alone.
            const std::vector<int> a = {4, 2};
            const std::vector<int> b = {2, 4};
            const Aabb ia = CalcAabbWithSortedIndices(x, u, a);
            const Aabb ib = CalcAabbWithSortedIndices(x, u, b);
            EXPECT_EQ(ia.min, ib.min);
            EXPECT_EQ(ia.max, ib.max);
            EXPECT_EQ(ia.min, BruteBox({moved[2], moved[4]}).min);
            EXPECT_EQ(ia.max, BruteBox({moved[2], moved[4]}).max);
        }
    }
    // An empty input, or an empty index list over a non-empty cloud, must give the corners of a
    // default-constructed Aabb.
    const Aabb zero;
    const std::vector<Vec3> none;
    EXPECT_EQ(CalcAabb(none).min, zero.min);
    EXPECT_EQ(CalcAabbWithDisplacements(none, none).max, zero.max);
    const std::vector<Vec3> one = {{1, 2, 3}};
    EXPECT_EQ(CalcAabbWithSortedIndices(one, one, Span<const int>()).max, zero.max);
    EXPECT_EQ(CalcAabb(one).min, (Simd<float, 4>{1, 2, 3, 1}));
}

TEST(GeometryUtilsDeathTest, DisplacementCountMustMatch) {
    testing::InstallStderrAssertHandler();
    // Three coordinates against two displacements break the size precondition. The assertion
    // carries no message of its own, hence the two adjacent spaces between the bars in the
    // pattern.
    const std::vector<Vec3> x(3);
    const std::vector<Vec3> u(2);
    EXPECT_EXIT(CalcAabbWithDisplacements(x, u), ::testing::KilledBySignal(SIGTRAP),
                "coordinates.size\\(\\) == displacements.size\\(\\) \\|  \\| tarvo_core/src/geometry/geometry_utils");
}

// Expands along the first row. The result is +1 for a proper rotation and -1 if one axis is
// mirrored, which a test of orthogonality alone would not notice.
float Det(const Obb& box) {
    const auto& r = box.transform.rotation;
    return r[0][0] * (r[1][1] * r[2][2] - r[2][1] * r[1][2]) - r[0][1] * (r[1][0] * r[2][2] - r[2][0] * r[1][2]) +
           r[0][2] * (r[1][0] * r[2][1] - r[2][0] * r[1][1]);
}
Vec3 Axis(const Obb& box, int k) {
    const auto& r = box.transform.rotation;
    return {r[0][k], r[1][k], r[2][k]};
}

TEST(GeometryUtilsTest, OrientedBoxOfSinglePointAndEmptySet) {
    const std::vector<Vec3> one = {{1, 2, 3}};
    const Obb box = CalcObb(one);
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(box.transform.translation[k], one[0][k]);
        // A single point does not give a flat box: each half extent is a small positive constant.
        // The same constant is added to the expected half extents of the rotated box in the next
        // test.
        EXPECT_FLOAT_EQ(box.halfExtents[k], 1.1920929e-6f);
        // The absolute value accepts either direction of an axis; the determinant check below then
        // rules out a combination of signs that mirrors.
        EXPECT_FLOAT_EQ(std::fabs(Axis(box, k)[k]), 1.0f);
    }
    EXPECT_FLOAT_EQ(Det(box), 1.0f);
    // An empty set differs from a single point: the rotation is the identity and the half extents
    // are exactly zero, with no small constant added.
    const Obb empty = CalcObb(Span<const Vec3>());
    EXPECT_EQ(empty.transform.rotation[0], (Simd<float, 4>{1, 0, 0, 0}));
    EXPECT_EQ(empty.halfExtents, (Simd<float, 4>{0, 0, 0, 0}));
}

TEST(GeometryUtilsTest, OrientedBoxFollowsPrincipalDirections) {
    std::vector<Vec3> line;
    // The points run from (0,0,0) to (10,10,0), a length of 10 * sqrt(2). The first axis must
    // therefore be the diagonal with half extent 5 * sqrt(2), and the other two directions have no
    // spread.
    for (int i = 0; i < 11; ++i) {
        line.push_back({static_cast<float>(i), static_cast<float>(i), 0});
    }
    const Obb lineBox = CalcObb(line);
    const Vec3 a0 = Axis(lineBox, 0);
    EXPECT_NEAR(std::fabs(a0[0]), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(std::fabs(a0[1]), std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(lineBox.halfExtents[0], 5 * std::sqrt(2.0f), 1e-4f);
    EXPECT_NEAR(lineBox.halfExtents[1], 1.1920929e-6f, 2e-6f);
    EXPECT_NEAR(lineBox.halfExtents[2], 1.1920929e-6f, 2e-6f);

    // The corners of a 6 x 4 x 2 box rotated 30 degrees about z and moved.
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
    const Vec3 centre{1, -2, 3};
    std::vector<Simd<float, 4>> corners;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose the signs of x, y and z: i = 5 gives (3, -2, 1).
        const float x = (i & 1) ? 3.0f : -3.0f, y = (i & 2) ? 2.0f : -2.0f, z = (i & 4) ? 1.0f : -1.0f;
        corners.push_back({c * x - s * y + centre[0], s * x + c * y + centre[1], z + centre[2], 0});
    }
    const Obb box = CalcObb(corners);
    // Axes are expected in order of falling spread, so the longest half side comes first. The
    // three sides differ in length, which keeps that order unambiguous.
    const float expectedHalf[3] = {3, 2, 1};
    const Vec3 expectedAxis[3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(box.transform.translation[k], centre[k], 1e-4f);
        EXPECT_NEAR(box.halfExtents[k], expectedHalf[k] + 1.1920929e-6f, 1e-4f);
        const Vec3 axis = Axis(box, k);
        const float dot = axis[0] * expectedAxis[k][0] + axis[1] * expectedAxis[k][1] + axis[2] * expectedAxis[k][2];
        EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f) << "axis " << k;
    }
    EXPECT_NEAR(Det(box), 1.0f, 1e-5f);

    // Random clouds: a proper rotation and every point inside the box.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<Vec3> points = testing::RandomPoints(rng, 50, -2, 2);
        const Obb random = CalcObb(points);
        EXPECT_NEAR(Det(random), 1.0f, 1e-5f);
        for (const Vec3& p : points) {
            for (int k = 0; k < 3; ++k) {
                const Vec3 axis = Axis(random, k);
                // The point's offset from the box centre, measured along axis k; its magnitude
                // must not exceed that half extent beyond rounding.
                const float l = (p[0] - random.transform.translation[0]) * axis[0] +
                                (p[1] - random.transform.translation[1]) * axis[1] +
                                (p[2] - random.transform.translation[2]) * axis[2];
                EXPECT_LE(std::fabs(l), random.halfExtents[k] + 1e-5f);
            }
        }
    }
}

TEST(GeometryUtilsTest, SymmetricEigenReconstructsTheMatrix) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-3, 3);
    for (int trial = 0; trial < 200; ++trial) {
        // Include repeated eigenvalues: every tenth matrix is a multiple of the identity plus a rank-one term.
        float m[3][3];
        if (trial % 10 == 0) {
            const Vec3 v{u(rng), u(rng), u(rng)};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // v v^T + 2I has the eigenvalues 2 + |v|^2, 2 and 2. The eigenvectors of the
                    // repeated value are not unique, so the checks below rebuild the matrix
                    // instead of comparing vectors.
                    m[i][j] = v[i] * v[j] + (i == j ? 2.0f : 0.0f);
                }
            }
        } else {
            for (int i = 0; i < 3; ++i) {
                for (int j = i; j < 3; ++j) {
                    m[i][j] = m[j][i] = u(rng);
                }
            }
        }
        Simd<float, 4> values;
        NdArray<float, 3, 3> vectors;
        // The first argument holds the diagonal and the second the off-diagonal entries in the
        // order 01, 02, 12; the fourth lanes are filled with zero.
        SymmetricEigen3({m[0][0], m[1][1], m[2][2], 0}, {m[0][1], m[0][2], m[1][2], 0}, values, &vectors);
        EXPECT_GE(values[0], values[1]);
        EXPECT_GE(values[1], values[2]);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                float r = 0;
                float orthogonality = 0;
                for (int k = 0; k < 3; ++k) {
                    // Eigenvectors are the columns of `vectors`: r sums up V diag(values) V^T,
                    // which must give back m, and the other sum is V^T V, which must be the
                    // identity.
                    r += vectors(i, k) * values[k] * vectors(j, k);
                    orthogonality += vectors(k, i) * vectors(k, j);
                }
                EXPECT_NEAR(r, m[i][j], 2e-4f) << trial;
                EXPECT_NEAR(orthogonality, i == j ? 1.0f : 0.0f, 1e-5f) << trial;
            }
        }
    }
    // Diagonal input: the axes ordered by the diagonal values.
    Simd<float, 4> values;
    NdArray<float, 3, 3> vectors;
    // The largest value, 5, sits at index 1, so the first column must be the y axis; z and x
    // follow with 3 and 1. Nothing needs rotating, so the comparison is exact, sign included.
    SymmetricEigen3({1, 5, 3, 0}, {0, 0, 0, 0}, values, &vectors);
    EXPECT_EQ(values, (Simd<float, 4>{5, 3, 1, 0}));
    EXPECT_EQ(vectors(1, 0), 1.0f);
    EXPECT_EQ(vectors(2, 1), 1.0f);
    EXPECT_EQ(vectors(0, 2), 1.0f);
}

TEST(GeometryUtilsTest, ClosestFaceOfTriangleMesh) {
    // Faces 1 and 2 split the unit square in the plane z = 0 along its diagonal, and face 0 lies
    // far off at z = 5. Listing the far face first means that a wrong default of 0 would show.
    const std::vector<Vec3> x = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}};
    const std::vector<testing::Tri> triangles = {{4, 5, 6}, {0, 1, 2}, {1, 3, 2}};
    EXPECT_EQ(ClosestFacePointTriangularMesh({0, 0, 0}, x, Span<const testing::Tri>()), -1);
    // Nearest to the shared edge (1, 0)-(0, 1): the first listed of the two wins.
    EXPECT_EQ(ClosestFacePointTriangularMesh({0.5f, 0.5f, 3}, x, triangles), 1);
    // x + y = 1.8 is beyond the diagonal x + y = 1, so the point lies in face 2 itself.
    EXPECT_EQ(ClosestFacePointTriangularMesh({0.9f, 0.9f, 0}, x, triangles), 2);
    // Straight below face 0 at distance 1, with the square several units away.
    EXPECT_EQ(ClosestFacePointTriangularMesh({5.2f, 5.2f, 4}, x, triangles), 0);
    // A degenerate (NaN distance) face is never taken.
    const std::vector<Vec3> flat = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(ClosestFacePointTriangularMesh({1, 1, 1}, flat, std::vector<testing::Tri>{{0, 1, 2}}), -1);
}

} // namespace
} // namespace tarvo
