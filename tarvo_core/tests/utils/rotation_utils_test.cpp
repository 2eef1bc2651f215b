/*
 * Checks the conversions between rotation matrices, axis-angle pairs, rotation vectors and
 * quaternions, plus wrapping of long rotation vectors and relative rotation. Most tests build a
 * rotation from a known axis and angle, convert it, and convert the result back to a matrix.
 * Matrices are the common ground because one rotation can have several vectors or quaternions,
 * while its matrix is unique. A shared table of axes and angles feeds the round-trip tests, and
 * fixed matrices pin down the special cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo {
namespace {

// As a float this is 3.1415927, slightly above pi, and it is the exact angle the half-turn test
// expects.
constexpr float kPi = 3.14159265358979f;

// Divides by the length, so the input must not be the zero vector.
NdArray<float, 3> Normalized(const NdArray<float, 3>& v) {
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / length, v[1] / length, v[2] / length};
}

void ExpectMatrixNear(const NdArray<float, 3, 3>& a, const NdArray<float, 3, 3>& b, float tolerance) {
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(a[i], b[i], tolerance) << "entry " << i;
    }
}

// Copies three lanes of each row; the fourth lane is ignored.
NdArray<float, 3, 3> FromRows(const RotationRows& rows) {
    NdArray<float, 3, 3> m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m(i, j) = rows[i][j];
        }
    }
    return m;
}

struct RotationCase {
    // Unit length: RotationCases normalises it, and AxisAngleToQuaternion is expected to give a
    // unit quaternion from it.
    NdArray<float, 3> axis;
    float angle;
};

// Angles from near zero through the series threshold to pi, about coordinate and skew axes.
std::vector<RotationCase> RotationCases() {
    const NdArray<float, 3> axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {-1, 2, 0.5f}, {0.3f, -0.2f, -0.9f}};
    const float angles[] = {1e-5f, 1e-3f, 0.02f,       0.042f,       0.05f,       0.5f,        1.5f,        2.5f,
                            3.0f,  3.1f,  kPi - 0.05f, kPi - 0.043f, kPi - 0.01f, kPi - 1e-3f, kPi - 1e-4f, kPi};
    // Every axis is paired with every angle, 6 * 16 = 96 cases.
    std::vector<RotationCase> cases;
    for (const auto& axis : axes) {
        for (float angle : angles) {
            cases.push_back({Normalized(axis), angle});
        }
    }
    return cases;
}

TEST(InvRodrigues, KnownRotations) {
    const RotationRows identity{Simd<float, 4>{1, 0, 0, 0}, Simd<float, 4>{0, 1, 0, 0}, Simd<float, 4>{0, 0, 1, 0}};
    const Simd<float, 4> zero = InvRodrigues(identity);
    EXPECT_EQ(zero[0], 0.0f);
    EXPECT_EQ(zero[1], 0.0f);
    EXPECT_EQ(zero[2], 0.0f);

    // The first column is (0, 1, 0), so x turns onto y: a positive quarter turn about z, expected
    // as pi / 2 in lane 2.
    const RotationRows quarterZ{Simd<float, 4>{0, -1, 0, 0}, Simd<float, 4>{1, 0, 0, 0}, Simd<float, 4>{0, 0, 1, 0}};
    const Simd<float, 4> z = InvRodrigues(quarterZ);
    EXPECT_NEAR(z[0], 0.0f, 1e-6f);
    EXPECT_NEAR(z[1], 0.0f, 1e-6f);
    EXPECT_NEAR(z[2], kPi / 2, 1e-6f);

    // At exactly pi both x and -x describe this turn; the test fixes the positive one.
    const RotationRows halfX{Simd<float, 4>{1, 0, 0, 0}, Simd<float, 4>{0, -1, 0, 0}, Simd<float, 4>{0, 0, -1, 0}};
    const Simd<float, 4> x = InvRodrigues(halfX);
    EXPECT_NEAR(x[0], kPi, 1e-6f);
    EXPECT_NEAR(x[1], 0.0f, 1e-6f);
    EXPECT_NEAR(x[2], 0.0f, 1e-6f);
}

TEST(InvRodrigues, RecoversAxisTimesAngleUpToPi) {
    for (const RotationCase& c : RotationCases()) {
        SCOPED_TRACE(::testing::Message()
                     << "axis " << c.axis[0] << " " << c.axis[1] << " " << c.axis[2] << " angle " << c.angle);
        const NdArray<float, 3, 3> rotation = AxisAngleToRotationMatrix(c.axis, c.angle);
        const Simd<float, 4> v = InvRodrigues(ToRotationRows(rotation));
        // The length of the vector is the angle and its direction the axis, so v can be handed
        // back below with this length as the angle, without scaling it to a unit axis.
        const float angle = Length3(v);
        EXPECT_NEAR(angle, c.angle, 2e-3f);
        if (c.angle < kPi - 0.01f) {
            // Away from pi the vector is unique: compare it directly.
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(v[k], c.axis[k] * c.angle, 1e-3f) << k;
            }
        }
        // At and near pi v and -v are (almost) the same rotation: compare the rotations.
        ExpectMatrixNear(AxisAngleToRotationMatrix({v[0], v[1], v[2]}, angle), rotation, 2e-3f);
    }
}

TEST(RotVectorPiCap, WrapsLongVectorsIntoTheSameRotation) {
    struct Case {
        NdArray<float, 3> input;
        NdArray<float, 3> expected;
    };
    // A vector longer than pi is shortened by a full turn along its own direction, which may flip
    // it. (3, 0, -4) has length 5, so it is scaled by (5 - 2 pi) / 5, about -0.257, giving about
    // (-0.770, 0, 1.027). Length 7 becomes about 0.717 and keeps its direction.
    const Case cases[] = {
        {{4.0f, 0.0f, 0.0f}, {4.0f - 2 * kPi, 0.0f, 0.0f}},
        {{3.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{0.0f, 7.0f, 0.0f}, {0.0f, 7.0f - 2 * kPi, 0.0f}}, // beyond 2 pi: wrapped, direction kept
        {{3.0f, 0.0f, -4.0f}, {3.0f * (5.0f - 2 * kPi) / 5.0f, 0.0f, -4.0f * (5.0f - 2 * kPi) / 5.0f}},
    };
    for (const Case& c : cases) {
        const NdArray<float, 3> capped = RotVectorPiCap(c.input);
        const Simd<float, 4> cappedLanes = RotVectorPiCap(Simd<float, 4>{c.input[0], c.input[1], c.input[2], 0.0f});
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(capped[k], c.expected[k], 1e-5f);
            // The array and the SIMD overload must agree exactly, not just within the tolerance.
            EXPECT_EQ(cappedLanes[k], capped[k]);
        }
        // Either way it is the same rotation.
        ExpectMatrixNear(
            AxisAngleToRotationMatrix(capped,
                                      std::sqrt(capped[0] * capped[0] + capped[1] * capped[1] + capped[2] * capped[2])),
            AxisAngleToRotationMatrix(
                c.input, std::sqrt(c.input[0] * c.input[0] + c.input[1] * c.input[1] + c.input[2] * c.input[2])),
            1e-5f);
    }
    // A written-out number, so this check does not lean on kPi as the table does.
    EXPECT_NEAR(RotVectorPiCap(NdArray<float, 3>{4.0f, 0.0f, 0.0f})[0], -2.2832f, 1e-4f);
}

TEST(RelativeRotation_Reference, IsTheRotationFromAToBInFrameC) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto randomRotation = [&] {
        // Unit quaternions give orthogonal matrices, which lets the expected value below use
        // transposes as inverses.
        return Quaternion{uniform(random), uniform(random), uniform(random), uniform(random)}.Normalized();
    };
    for (int i = 0; i < 50; ++i) {
        const Quaternion a = randomRotation();
        const Quaternion b = randomRotation();
        const Quaternion c = randomRotation();
        const Quaternion relative = RelativeRotation_Reference(a, b, c);
        // R(c)^T R(a)^T R(b) R(c)
        const NdArray<float, 3, 3> ra = QuaternionToRotationMatrix(a);
        const NdArray<float, 3, 3> rb = QuaternionToRotationMatrix(b);
        const NdArray<float, 3, 3> rc = QuaternionToRotationMatrix(c);
        auto multiply = [](const NdArray<float, 3, 3>& x, const NdArray<float, 3, 3>& y, bool transposeX) {
            NdArray<float, 3, 3> result;
            for (int r = 0; r < 3; ++r) {
                for (int col = 0; col < 3; ++col) {
                    for (int k = 0; k < 3; ++k) {
                        // Accumulates into a default-constructed matrix, so it relies on NdArray
                        // starting at zero.
                        result(r, col) += (transposeX ? x(k, r) : x(r, k)) * y(k, col);
                    }
                }
            }
            return result;
        };
        // Built from the inside out: R(b) R(c) first, then R(a)^T and finally R(c)^T applied from
        // the left.
        const NdArray<float, 3, 3> expected = multiply(rc, multiply(ra, multiply(rb, rc, false), true), true);
        ExpectMatrixNear(QuaternionToRotationMatrix(relative), expected, 1e-5f);
    }
    // Not normalised: the scale of the inputs carries through.
    const Quaternion doubled{0.0f, 0.0f, 0.0f, 2.0f};
    EXPECT_EQ(RelativeRotation_Reference(doubled, Quaternion{}, Quaternion{}).w, 2.0f);
}

TEST(RotationMatrixToAxisAngle, IdentityAndHalfTurns) {
    const AxisAngle identity = RotationMatrixToAxisAngle({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.001f);
    // Without any turn no axis is defined, so the x axis is expected as the fixed choice.
    EXPECT_EQ(identity.axis, (NdArray<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(identity.angle, 0.0f);

    struct Case {
        NdArray<float, 3, 3> matrix;
        NdArray<float, 3> axis;
    };
    // Half the square root of 2. The axes {1, 1, 0} and {0, -1, 1} below are passed unnormalised,
    // and the result is expected at unit length.
    const float h = 0.70710677f;
    const Case halfTurns[] = {
        {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {1, 0, 0}},
        {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 1, 0}},
        {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 1}},
        {AxisAngleToRotationMatrix({1, 1, 0}, kPi), {h, h, 0}},
        {AxisAngleToRotationMatrix({0, -1, 1}, kPi), {0, -h, h}},
        // Within the tolerance of pi the angle snaps to pi.
        {AxisAngleToRotationMatrix({0, 0, 1}, kPi - 5e-4f), {0, 0, 1}},
    };
    for (const Case& c : halfTurns) {
        const AxisAngle result = RotationMatrixToAxisAngle(c.matrix, 0.001f);
        // Exact even for the last case: 5e-4 short of pi is inside the tolerance of 0.001.
        EXPECT_EQ(result.angle, 3.1415927f);
        // The axis of a half turn is defined up to its sign.
        const float sign =
            result.axis[0] * c.axis[0] + result.axis[1] * c.axis[1] + result.axis[2] * c.axis[2] < 0 ? -1.0f : 1.0f;
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(sign * result.axis[k], c.axis[k], 1e-3f) << k;
        }
    }

    // -I is no rotation; the diagonal gives no axis and the fixed fallback is used.
    const AxisAngle fallback = RotationMatrixToAxisAngle({-1, 0, 0, 0, -1, 0, 0, 0, -1}, 0.001f);
    EXPECT_EQ(fallback.axis, (NdArray<float, 3>{h, h, 0.0f}));
}

TEST(RotationMatrixToAxisAngle, RecoversGeneralRotations) {
    for (const RotationCase& c : RotationCases()) {
        // Skips only the 1e-5 cases: their cosine differs from 1 by about 5e-11, which a float
        // cannot hold next to 1. The 1e-3 cases are still tested.
        if (c.angle < 1e-3f) {
            continue; // below float resolution of the trace
        }
        SCOPED_TRACE(::testing::Message() << "angle " << c.angle);
        const NdArray<float, 3, 3> rotation = AxisAngleToRotationMatrix(c.axis, c.angle);
        const AxisAngle result = RotationMatrixToAxisAngle(rotation, 0.001f);
        ExpectMatrixNear(AxisAngleToRotationMatrix(result.axis, result.angle), rotation, 2e-3f);
        // Callers normalise the axis: single precision leaves its length a few percent off next to
        // 0 and next to the tolerance band around pi, where sin(angle) is tiny.
        const float axisLength = std::sqrt(result.axis[0] * result.axis[0] + result.axis[1] * result.axis[1] +
                                           result.axis[2] * result.axis[2]);
        // Strict on both sides, so 0.02 gets the tight bound, while 1e-3 and kPi - 0.01 fall under
        // the loose one.
        if (c.angle > 0.01f && c.angle < kPi - 0.01f) {
            EXPECT_NEAR(axisLength, 1.0f, 2e-3f);
        } else {
            EXPECT_NEAR(axisLength, 1.0f, 0.1f);
        }
    }
}

TEST(QuaternionConversions, RoundTripThroughMatricesAtEveryAngle) {
    for (const RotationCase& c : RotationCases()) {
        SCOPED_TRACE(::testing::Message() << "angle " << c.angle);
        const Quaternion q = AxisAngleToQuaternion(c.axis, c.angle);
        EXPECT_NEAR(q.Norm(), 1.0f, 1e-6f);
        const NdArray<float, 3, 3> m = QuaternionToRotationMatrix(q);
        ExpectMatrixNear(m, AxisAngleToRotationMatrix(c.axis, c.angle), 1e-5f);
        const Quaternion back = RotationMatrixToQuaternion(m);
        // q and -q are the same rotation.
        const float sign = back.x * q.x + back.y * q.y + back.z * q.z + back.w * q.w < 0 ? -1.0f : 1.0f;
        // One sign, taken from the dot product, is applied to all four components, so a result
        // that negates only some of them still fails.
        EXPECT_NEAR(sign * back.x, q.x, 1e-5f);
        EXPECT_NEAR(sign * back.y, q.y, 1e-5f);
        EXPECT_NEAR(sign * back.z, q.z, 1e-5f);
        EXPECT_NEAR(sign * back.w, q.w, 1e-5f);
        // Rotating a vector agrees between the quaternion and the matrix.
        const NdArray<float, 3> v{0.3f, -1.0f, 2.0f};
        const NdArray<float, 3> byQuaternion = q.Rotate(v);
        for (int i = 0; i < 3; ++i) {
            // Row i of the matrix times v as a column vector, which fixes the convention that
            // Rotate has to follow.
            EXPECT_NEAR(byQuaternion[i], m(i, 0) * v[0] + m(i, 1) * v[1] + m(i, 2) * v[2], 1e-5f);
        }
    }
    // Nine different entries reveal a transposition: the second value must come back as 2, not 4.
    EXPECT_EQ(FromRows(ToRotationRows({1, 2, 3, 4, 5, 6, 7, 8, 9})), (NdArray<float, 3, 3>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

} // namespace
} // namespace tarvo
