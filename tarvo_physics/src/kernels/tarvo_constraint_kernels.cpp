/*
 * Computes three-row residuals and their derivative blocks for position, rotation and range
 * constraints on rigid bodies, deformable nodes and rod elements. Position kernels subtract two
 * points, in the world or in a joint frame, and assemble blocks from identity, rotation and
 * cross-product matrices. Rotation kernels reduce an error to a rotation vector and use
 * InverseLeftJacobian to map increments to changes of that vector; the tracking kernels share
 * TrackingError, and the range kernels turn the vector into per-axis violations. The residual is
 * written before the derivative work, so residual-only calls skip the matrix inverse.
 */
#include "kernels/tarvo_constraint_kernels.h"

#include <cmath>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "kernels/tarvo_mat3_inverse.h"
#include "kernels/tarvo_rotations.h"

namespace tarvo {

namespace {

using vec3::Add;
using vec3::Cross;
using vec3::Dot;
using vec3::Length;
using vec3::Scale;
using vec3::Sub;
using vec3::Vec3;
using Mat3 = NdArray<float, 3, 3>;

// The smallest normal float, added to every norm before a division.
constexpr float kEpsMin = 1.17549435e-38f;
// Below this squared angle the inverse Jacobian takes its first-order form.
constexpr float kSmallAngleSquared = 0.0003437f;
// The float epsilon: where sin(x) / x takes its series form.
constexpr float kFloatEpsilon = 1.1920929e-7f;

Mat3 Identity() {
    return {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
}

using vec3::Mul;
using vec3::RotationMatrix;
using vec3::Skew;
using vec3::Transpose;

Mat3 Negated(const Mat3& a) {
    Mat3 c;
    for (size_t i = 0; i < 9; ++i) {
        c[i] = -a[i];
    }
    return c;
}

// Columns col..col+2 of a block.
template <int N> void SetColumns(ConstraintBlock<N>& block, int col, const Mat3& m) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            block(i, col + j) = m(i, j);
        }
    }
}

template <int N> void SetZero(ConstraintBlock<N>& block) {
    for (int i = 0; i < 3 * N; ++i) {
        block.Data()[i] = 0.0f;
    }
}

void SetResidual(ConstraintResidual& residual, const Vec3& r) {
    residual(0) = r[0];
    residual(1) = r[1];
    residual(2) = r[2];
}

// Switches to 1 - x^2 / 6 when x^4 is below the float epsilon, about |x| < 0.0186. The next series
// term, x^4 / 120, is then under 1e-9 and lost in rounding, and x = 0 gives 1 instead of 0 / 0.
float Sinc(float x) {
    return x * x * x * x < kFloatEpsilon ? 1.0f - x * x / 6.0f : std::sin(x) / x;
}

// The rotation vector of an error quaternion and the rotation matrix of the same (normalised)
// rotation.
struct ErrorRotation {
    Vec3 phi;
    Mat3 rotation;
};

// Both members come from one normalised quaternion, so they describe the same rotation, as
// InverseLeftJacobian requires, and length drift from the preceding products is removed.
ErrorRotation Log(const Quaternion& q) {
    const Quaternion unit = rotations::NormalizeQuaternion(q);
    return {rotations::RotationVector(unit), RotationMatrix(unit)};
}

Vec3 Lanes3(const Simd<float, 4>& v) {
    return {v[0], v[1], v[2]};
}

// The tracking error log(c* (a d)* b c), B's deviation from A's rotation followed by the target d in
// the frame c, into the residual; with blocks wanted, K = J (R(a) R(d) R(c))^T (b's block under a
// left increment, a's being -K) and the target's block -J (R(d) R(c))^T. Returns whether the blocks
// were computed.
bool TrackingError(const Quaternion& a, const Quaternion& b, const Quaternion& reference, const Quaternion& target,
                   ConstraintResidual* residual, bool wantBlocks, Mat3& k, Mat3& targetBlock);

} // namespace

NdArray<float, 3, 3> InverseLeftJacobian(const NdArray<float, 3>& phi, const NdArray<float, 3, 3>& rotation) {
    const Mat3 skew = Skew(phi);
    // Near zero the matrix to invert shrinks towards zero, so angles below about 0.0185 rad use
    // the first-order form; the first omitted term, [phi]x^2 / 12, stays below 3e-5. For phi =
    // (0.01, 0, 0) the result is the identity with 0.005 at (1, 2) and -0.005 at (2, 1).
    if (Dot(phi, phi) < kSmallAngleSquared) {
        Mat3 j = Identity();
        for (size_t i = 0; i < 9; ++i) {
            j[i] -= 0.5f * skew[i];
        }
        return j;
    }
    Mat3 left = skew;
    Mat3 right = rotation;
    for (int i = 0; i < 3; ++i) {
        right(i, i) -= 1.0f;
        for (int k = 0; k < 3; ++k) {
            left(i, k) += phi[i] * phi[k];
            right(i, k) += phi[i] * phi[k];
        }
    }
    return Mul(left, CofactorInverse(right));
}

// Rodrigues' formula. The second coefficient, (1 - cos(theta)) / theta^2, is built from the
// half-angle sinc because 1 - cos(theta) cancels badly at small angles. A zero vector has a zero
// skew matrix and gives exactly the identity.
NdArray<float, 3, 3> RotationMatrixOfRotationVector(const NdArray<float, 3>& phi) {
    const float theta = Length(phi);
    const float a = Sinc(theta);
    const float halfSinc = Sinc(0.5f * theta);
    const float b = 0.5f * halfSinc * halfSinc;
    const Mat3 skew = Skew(phi);
    const Mat3 skew2 = Mul(skew, skew);
    Mat3 r = Identity();
    for (size_t i = 0; i < 9; ++i) {
        r[i] += a * skew[i] + b * skew2[i];
    }
    return r;
}

namespace {

bool TrackingError(const Quaternion& a, const Quaternion& b, const Quaternion& reference, const Quaternion& target,
                   ConstraintResidual* residual, bool wantBlocks, Mat3& k, Mat3& targetBlock) {
    // If b equals a times target, the inner product is the identity, the reference factors cancel
    // and phi is zero.
    const ErrorRotation error = Log(reference.Conjugate() * (a * target).Conjugate() * b * reference);
    if (residual != nullptr) {
        SetResidual(*residual, error.phi);
    }
    // k and targetBlock stay unassigned on this path, so callers must test the return value before
    // reading them.
    if (!wantBlocks) {
        return false;
    }
    const Mat3 j = InverseLeftJacobian(error.phi, error.rotation);
    const Mat3 targetFrame = Mul(RotationMatrix(target), RotationMatrix(reference));
    // A left increment of b, carried to the left of the whole error, is rotated by the transpose
    // of R(a) R(d) R(c); J then applies. An increment of the target sits to the right of a, so
    // R(a) is missing from its block.
    k = Mul(j, Transpose(Mul(RotationMatrix(a), targetFrame)));
    targetBlock = Negated(Mul(j, Transpose(targetFrame)));
    return true;
}

} // namespace

// The three vectors become the columns of a row-major matrix, so the result turns x onto the
// tangent and y onto frameAxis. The order of the cross product makes the frame right-handed, which
// a rotation needs.
Quaternion ElementFrameRotation(const NdArray<float, 3>& tangent, const NdArray<float, 3>& frameAxis) {
    const Vec3 binormal = Cross(tangent, frameAxis);
    const Mat3 frame{tangent[0],   frameAxis[0], binormal[0], tangent[1], frameAxis[1],
                     binormal[1], tangent[2],   frameAxis[2], binormal[2]};
    const AxisAngle axisAngle = RotationMatrixToAxisAngle(frame, 0.001f);
    // kEpsMin does not change an ordinary length, but a zero axis becomes 0 * 8.5e37 = 0 instead
    // of NaN. With a zero angle the quaternion is then (0, 0, 0, 1), the identity.
    const Vec3 axis = Scale(axisAngle.axis, 1.0f / (Length(axisAngle.axis) + kEpsMin));
    const double half = 0.5 * double(axisAngle.angle);
    const float s = float(std::sin(half));
    const Quaternion q{axis[0] * s, axis[1] * s, axis[2] * s, float(std::cos(half))};
    return rotations::NormalizeQuaternion(q);
}

// ---- position kernels

void EvalDeformableNodeFixedConstraint(const TransformRT& root, const NdArray<float, 3>& node,
                                       const NdArray<float, 3>& target, ConstraintResidual* residual,
                                       ConstraintBlock<3>* jacobian, ConstraintBlock<3>* targetJacobian) {
    if (residual != nullptr) {
        SetResidual(*residual, Sub(root.TransformPoint(node), target));
    }
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, RotationMatrix(root.rotation));
    }
    if (targetJacobian != nullptr) {
        SetColumns(*targetJacobian, 0, Negated(Identity()));
    }
}

void EvalDeformableNodeToDeformableNodeConstraint(const TransformRT& rootA, const TransformRT& rootB,
                                                  const NdArray<float, 3>& nodeA, const NdArray<float, 3>& nodeB,
                                                  ConstraintResidual* residual, ConstraintBlock<6>* jacobian) {
    if (residual != nullptr) {
        SetResidual(*residual, Sub(rootA.TransformPoint(nodeA), rootB.TransformPoint(nodeB)));
    }
    if (jacobian != nullptr) {
        // The roots are given data, so their translations shift the residual but drop out of the
        // derivatives.
        SetColumns(*jacobian, 0, RotationMatrix(rootA.rotation));
        SetColumns(*jacobian, 3, Negated(RotationMatrix(rootB.rotation)));
    }
}

void EvalDeformableNodeToRigidConstraint(const TransformRT& rigid, const TransformRT& deformableRoot,
                                         const NdArray<float, 3>& node, const NdArray<float, 3>& pivot,
                                         ConstraintResidual* residual, ConstraintBlock<9>* jacobian) {
    // The rotation block needs the rotated pivot without the translation: a small increment d
    // moves the point by d x arm = -[arm]x d. With arm = (1, 0, 0) and d = (0, 0, 0.1) the point
    // moves by (0, 0.1, 0).
    const Vec3 arm = rigid.rotation.Rotate(pivot);
    if (residual != nullptr) {
        SetResidual(*residual, Sub(Add(arm, rigid.translation), deformableRoot.TransformPoint(node)));
    }
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, Identity());
        SetColumns(*jacobian, 3, Negated(Skew(arm)));
        SetColumns(*jacobian, 6, Negated(RotationMatrix(deformableRoot.rotation)));
    }
}

void EvalRigidPositionFixedConstraint(const TransformRT& pose, const NdArray<float, 3>& pivot,
                                      const NdArray<float, 3>& target, ConstraintResidual* residual,
                                      ConstraintBlock<6>* jacobian, ConstraintBlock<3>* targetJacobian) {
    const Vec3 arm = pose.rotation.Rotate(pivot);
    if (residual != nullptr) {
        SetResidual(*residual, Sub(Add(arm, pose.translation), target));
    }
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, Identity());
        SetColumns(*jacobian, 3, Negated(Skew(arm)));
    }
    if (targetJacobian != nullptr) {
        SetColumns(*targetJacobian, 0, Negated(Identity()));
    }
}

void EvalRigidPositionToRigidTargetConstraint(const TransformRT& pose, const TransformRT& target,
                                              const NdArray<float, 3>& pivot, ConstraintResidual* residual,
                                              ConstraintBlock<6>* jacobian, ConstraintBlock<6>* targetJacobian) {
    const Vec3 arm = pose.rotation.Rotate(pivot);
    // The target's rotation matters only through this arm; with a zero pivot both rotation blocks
    // vanish and neither orientation affects the residual.
    const Vec3 targetArm = target.rotation.Rotate(pivot);
    if (residual != nullptr) {
        SetResidual(*residual, Sub(Add(arm, pose.translation), Add(targetArm, target.translation)));
    }
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, Identity());
        SetColumns(*jacobian, 3, Negated(Skew(arm)));
    }
    if (targetJacobian != nullptr) {
        SetColumns(*targetJacobian, 0, Negated(Identity()));
        SetColumns(*targetJacobian, 3, Skew(targetArm));
    }
}

void EvalRigidSphericalJointConstraint(const TransformRT& poseA, const TransformRT& poseB,
                                       const NdArray<float, 3>& pivotA, const NdArray<float, 3>& pivotB,
                                       ConstraintResidual* residual, ConstraintBlock<12>* jacobian) {
    const Vec3 armA = poseA.rotation.Rotate(pivotA);
    const Vec3 armB = poseB.rotation.Rotate(pivotB);
    if (residual != nullptr) {
        SetResidual(*residual, Sub(Add(armA, poseA.translation), Add(armB, poseB.translation)));
    }
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, Identity());
        SetColumns(*jacobian, 3, Negated(Skew(armA)));
        SetColumns(*jacobian, 6, Negated(Identity()));
        SetColumns(*jacobian, 9, Skew(armB));
    }
}

void EvalRigidPrismaticJointConstraint(const TransformRT& poseA, const NdArray<float, 3>& pointB,
                                       const Quaternion& jointRotation, const NdArray<float, 3>& offset,
                                       std::optional<float> max, std::optional<float> min,
                                       ConstraintResidual* residual, ConstraintBlock<9>* jacobian) {
    const Mat3 m = Mul(RotationMatrix(jointRotation), Transpose(RotationMatrix(poseA.rotation)));
    const Vec3 relative = Sub(pointB, poseA.translation);
    const Vec3 y = Sub(Mul(m, relative), offset);
    // The free axis is the joint frame's third: only a travel limit acts along it.
    bool limited = true;
    // The overshoot keeps its sign, so z rises with y[2] on either side and the third row of m
    // needs no sign change. With max = 0.5 and min = -0.5, y[2] = 0.7 gives 0.2, -0.6 gives -0.1
    // and 0.5 gives 0. An empty optional leaves its side unbounded.
    float z = 0.0f;
    if (max.has_value() && y[2] > *max) {
        z = y[2] - *max;
    } else if (min.has_value() && y[2] < *min) {
        z = y[2] - *min;
    } else {
        limited = false;
    }
    if (residual != nullptr) {
        SetResidual(*residual, {y[0], y[1], z});
    }
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, Negated(m));
        // Turning A by d changes RA^T into RA^T exp(-d), and -(d x relative) equals relative x d,
        // hence the positive sign.
        SetColumns(*jacobian, 3, Mul(m, Skew(relative)));
        SetColumns(*jacobian, 6, m);
        // Without an active limit z stays 0 as the bodies move, so its derivative row must be zero
        // too.
        if (!limited) {
            for (int col = 0; col < 9; ++col) {
                (*jacobian)(2, col) = 0.0f;
            }
        }
    }
}

// ---- rotation kernels

void EvalRotationFixedConstraint(const Quaternion& a, const Quaternion& b, const Quaternion& c,
                                 ConstraintResidual* residual, ConstraintBlock<3>* jacobian,
                                 ConstraintBlock<3>* targetJacobian) {
    const ErrorRotation error = Log(a * b * c.Conjugate());
    if (residual != nullptr) {
        SetResidual(*residual, error.phi);
    }
    if (jacobian == nullptr && targetJacobian == nullptr) {
        return;
    }
    const Mat3 j = InverseLeftJacobian(error.phi, error.rotation);
    if (jacobian != nullptr) {
        SetColumns(*jacobian, 0, j);
    }
    if (targetJacobian != nullptr) {
        // An increment of c enters the error inverted and from the right. Its derivative uses the
        // inverse right Jacobian, which is the transpose of the left one, so no second inverse is
        // needed.
        SetColumns(*targetJacobian, 0, Negated(Transpose(j)));
    }
}

void EvalJointRotationTargetConstraint(const Quaternion& a, const Quaternion& b, const Quaternion& reference,
                                       const Quaternion& target, ConstraintResidual* residual,
                                       ConstraintBlock<6>* jacobian, ConstraintBlock<3>* targetJacobian) {
    Mat3 k;
    Mat3 targetBlock;
    if (!TrackingError(a, b, reference, target, residual, jacobian != nullptr || targetJacobian != nullptr, k,
                       targetBlock)) {
        return;
    }
    if (jacobian != nullptr) {
        // The blocks are exact opposites because turning both bodies by the same world increment
        // leaves the error unchanged.
        SetColumns(*jacobian, 0, Negated(k));
        SetColumns(*jacobian, 3, k);
    }
    if (targetJacobian != nullptr) {
        SetColumns(*targetJacobian, 0, targetBlock);
    }
}

void EvalRodElementRotationToRigidConstraint(const Quaternion& rigidRotation, const TransformRT& rodRoot,
                                             const Simd<float, 4>& restI, const Simd<float, 4>& restJ,
                                             const Simd<float, 4>& frameAxis, Span<const float> elementValues,
                                             const Quaternion& reference, const Quaternion& target,
                                             ConstraintResidual* residual, ConstraintBlock<11>* jacobian,
                                             ConstraintBlock<3>* targetJacobian) {
    const float* u = elementValues.data();
    // Each node has four values, so node j starts at u[4]. The twists u[3] and u[7] are not read:
    // the frame's turn about the tangent arrives through frameAxis.
    const Vec3 nodeI{restI[0] + u[0], restI[1] + u[1], restI[2] + u[2]};
    const Vec3 nodeJ{restJ[0] + u[4], restJ[1] + u[5], restJ[2] + u[6]};
    const Vec3 edge = Sub(nodeJ, nodeI);
    const float edgeLength = Length(edge);
    const Vec3 tangent = Scale(edge, 1.0f / (edgeLength + kEpsMin));
    const Quaternion element = ElementFrameRotation(tangent, Lanes3(frameAxis));
    // The element's frame, placed by the rod's root, takes the place of body B.
    Mat3 k;
    Mat3 targetBlock;
    if (!TrackingError(rigidRotation, rodRoot.rotation * element, reference, target, residual,
                       jacobian != nullptr || targetJacobian != nullptr, k, targetBlock)) {
        return;
    }
    if (jacobian != nullptr) {
        // Element increments are in the rod root's axes while k expects world axes; the root
        // rotation converts them.
        const Mat3 ke = Mul(k, RotationMatrix(rodRoot.rotation));
        // Moving node j turns the tangent by t x (dx / |e|).
        Mat3 nodeJColumns = Mul(ke, Skew(tangent));
        // With the tangent along x and an edge of length 2, moving node j by 0.1 along y turns the
        // element by 0.05 about z. Motion along the tangent causes no turn.
        const float inverseLength = 1.0f / (edgeLength + kEpsMin);
        for (size_t i = 0; i < 9; ++i) {
            nodeJColumns[i] *= inverseLength;
        }
        SetColumns(*jacobian, 0, Negated(k));
        // Node i turns the edge the opposite way, so shifting both nodes equally cancels out.
        SetColumns(*jacobian, 3, Negated(nodeJColumns));
        const Vec3 twist = Mul(ke, tangent);
        SetColumns(*jacobian, 7, nodeJColumns);
        // Column 6 is node i's twist, between the two position groups. Column 10 needs its
        // explicit zeros because the block is not cleared beforehand.
        for (int i = 0; i < 3; ++i) {
            (*jacobian)(i, 6) = twist[i];
            (*jacobian)(i, 10) = 0.0f;
        }
    }
    if (targetJacobian != nullptr) {
        SetColumns(*targetJacobian, 0, targetBlock);
    }
}

// ---- range kernels

void EvalJointRotationRangeConstraint(const Quaternion& a, const Quaternion& b, const Quaternion& reference,
                                      const Quaternion& offset, const NdArray<float, 3>& lower,
                                      const NdArray<float, 3>& upper, ConstraintResidual* residual,
                                      ConstraintBlock<6>* jacobian, bool& active) {
    const ErrorRotation error = Log(RelativeRotation_Reference(a, b, reference) * offset.Conjugate());
    Vec3 violation{};
    float sign[3] = {0.0f, 0.0f, 0.0f};
    active = false;
    for (int k = 0; k < 3; ++k) {
        // With bounds -0.5 and 0.5, phi = 0.7 gives violation 0.2 and sign 1, while -0.6 gives 0.1
        // and sign -1, since lower - phi falls as phi rises. A value exactly on a bound is no
        // violation.
        const float below = lower[k] - error.phi[k];
        const float above = error.phi[k] - upper[k];
        if (below > 0.0f) {
            violation[k] = below;
            sign[k] = -1.0f;
        } else if (above > 0.0f) {
            violation[k] = above;
            sign[k] = 1.0f;
        }
        active = active || sign[k] != 0.0f;
    }
    if (residual != nullptr) {
        SetResidual(*residual, active ? violation : Vec3{});
    }
    if (jacobian == nullptr) {
        return;
    }
    SetZero(*jacobian);
    if (!active) {
        return;
    }
    // offset multiplies the error from the right, so it adds no factor here and acts only through
    // phi and its Jacobian. Rows of axes within their bounds are then zeroed by their sign.
    const Mat3 k = Mul(InverseLeftJacobian(error.phi, error.rotation),
                       Transpose(Mul(RotationMatrix(a), RotationMatrix(reference))));
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            (*jacobian)(row, col) = -sign[row] * k(row, col);
            (*jacobian)(row, 3 + col) = sign[row] * k(row, col);
        }
    }
}

void EvalRotationRangeConstraint(const NdArray<float, 3>& rotationVector, const NdArray<float, 3>& lower,
                                 const NdArray<float, 3>& upper, ConstraintResidual* residual,
                                 ConstraintBlock<3>* jacobian, bool& active) {
    Vec3 violation{};
    float sign[3] = {0.0f, 0.0f, 0.0f};
    active = false;
    for (int k = 0; k < 3; ++k) {
        // The test order matters only for crossed bounds: lower 0.2, upper -0.2 and value 0 give
        // sign 1 here, but -1 in EvalJointRotationRangeConstraint.
        const float above = rotationVector[k] - upper[k];
        const float below = lower[k] - rotationVector[k];
        if (above > 0.0f) {
            violation[k] = above;
            sign[k] = 1.0f;
        } else if (below > 0.0f) {
            violation[k] = below;
            sign[k] = -1.0f;
        }
        active = active || above > 0.0f || below > 0.0f;
    }
    if (residual != nullptr) {
        SetResidual(*residual, violation);
    }
    if (jacobian == nullptr) {
        return;
    }
    SetZero(*jacobian);
    if (!active) {
        return;
    }
    // The matrix is rebuilt from the vector itself, which gives InverseLeftJacobian the matching
    // pair it needs. Inactive constraints have already returned and skip this cost.
    const Mat3 j = InverseLeftJacobian(rotationVector, RotationMatrixOfRotationVector(rotationVector));
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            (*jacobian)(row, col) = sign[row] * j(row, col);
        }
    }
}

} // namespace tarvo
