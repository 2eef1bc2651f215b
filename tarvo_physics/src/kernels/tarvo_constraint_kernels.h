#pragma once

#include <optional>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

// The evaluation kernels of the constraint kinds: from the members' poses, the constraint's data
// and its target, the residual (three components) and its derivative blocks with respect to the
// members' variables and, for the tracking kinds, the target. Stateless, single precision, no
// allocation; every output pointer may be null, and a null output is neither computed nor written.
//
// Variables: a rigid body's six are its translation, then a rotation increment d applied on the
// left in world axes (R <- exp(d) R), so a world point R a + t has the block [I | -[R a]x]; a
// quaternion argument's block (rotations, targets) uses the same left increment; a deformable
// node's three are its position in its actor's root frame. Blocks are 3 x N, stored row by row.
namespace tarvo {

using ConstraintResidual = Matrix<float, 3, 1>;
template <int N> using ConstraintBlock = Matrix<float, 3, N, krylov::Direction::RowMajor>;

// r = R p + t - g; node block R; target block -I.
void EvalDeformableNodeFixedConstraint(const TransformRT& root, const NdArray<float, 3>& node,
                                       const NdArray<float, 3>& target, ConstraintResidual* residual,
                                       ConstraintBlock<3>* jacobian, ConstraintBlock<3>* targetJacobian);
// r = (RA pA + tA) - (RB pB + tB); block [RA | -RB].
void EvalDeformableNodeToDeformableNodeConstraint(const TransformRT& rootA, const TransformRT& rootB,
                                                  const NdArray<float, 3>& nodeA, const NdArray<float, 3>& nodeB,
                                                  ConstraintResidual* residual, ConstraintBlock<6>* jacobian);
// r = (Rr a + tr) - (Rd x + td); block [I | -[Rr a]x | -Rd].
void EvalDeformableNodeToRigidConstraint(const TransformRT& rigid, const TransformRT& deformableRoot,
                                         const NdArray<float, 3>& node, const NdArray<float, 3>& pivot,
                                         ConstraintResidual* residual, ConstraintBlock<9>* jacobian);
// r = R a + t - g; block [I | -[R a]x]; target block -I.
void EvalRigidPositionFixedConstraint(const TransformRT& pose, const NdArray<float, 3>& pivot,
                                      const NdArray<float, 3>& target, ConstraintResidual* residual,
                                      ConstraintBlock<6>* jacobian, ConstraintBlock<3>* targetJacobian);
// The same pivot in both frames: r = (R a + t) - (RT a + tT); target block [-I | [RT a]x].
void EvalRigidPositionToRigidTargetConstraint(const TransformRT& pose, const TransformRT& target,
                                              const NdArray<float, 3>& pivot, ConstraintResidual* residual,
                                              ConstraintBlock<6>* jacobian, ConstraintBlock<6>* targetJacobian);
// r = log(a b c*); block for a J, for c -J^T (J the inverse left Jacobian of r).
void EvalRotationFixedConstraint(const Quaternion& a, const Quaternion& b, const Quaternion& c,
                                 ConstraintResidual* residual, ConstraintBlock<3>* jacobian,
                                 ConstraintBlock<3>* targetJacobian);
// r = (RA a + tA) - (RB b + tB); block [I | -[RA a]x | -I | [RB b]x].
void EvalRigidSphericalJointConstraint(const TransformRT& poseA, const TransformRT& poseB,
                                       const NdArray<float, 3>& pivotA, const NdArray<float, 3>& pivotB,
                                       ConstraintResidual* residual, ConstraintBlock<12>* jacobian);
// B's point in the joint frame, y = R(qJ) RA^T (pB - tA) - b: r = (y1, y2, z), z the violation of a
// travel limit along the free third axis (strict comparisons; max before min) or 0 with a zero
// third row. Block [-M | M [pB - tA]x | M], M = R(qJ) RA^T.
void EvalRigidPrismaticJointConstraint(const TransformRT& poseA, const NdArray<float, 3>& pointB,
                                       const Quaternion& jointRotation, const NdArray<float, 3>& offset,
                                       std::optional<float> max, std::optional<float> min,
                                       ConstraintResidual* residual, ConstraintBlock<9>* jacobian);
// r = log(c* (a d)* b c): B's deviation from A's rotation followed by the target d, in the frame c.
// Block [-K | K], K = J (R(a) R(d) R(c))^T; target block -J (R(d) R(c))^T.
void EvalJointRotationTargetConstraint(const Quaternion& a, const Quaternion& b, const Quaternion& reference,
                                       const Quaternion& target, ConstraintResidual* residual,
                                       ConstraintBlock<6>* jacobian, ConstraintBlock<3>* targetJacobian);
// The rod element's frame [t | d1 | t x d1] (t along the element's current edge, d1 its frame axis,
// unit and perpendicular to t) takes the place of body B: r = log(c* (g d)* (qroot qe) c). The
// eight values u are the two nodes' four pose values (displacement, twist); columns: the rigid
// rotation, node i's position and twist, node j's position and twist (always zero). The node
// columns are the derivatives for a frame carried by parallel transport as the nodes move and
// turned about t by the twist increment.
void EvalRodElementRotationToRigidConstraint(const Quaternion& rigidRotation, const TransformRT& rodRoot,
                                             const Simd<float, 4>& restI, const Simd<float, 4>& restJ,
                                             const Simd<float, 4>& frameAxis, Span<const float> elementValues,
                                             const Quaternion& reference, const Quaternion& target,
                                             ConstraintResidual* residual, ConstraintBlock<11>* jacobian,
                                             ConstraintBlock<3>* targetJacobian);
// phi = log(c* a* b c d*) against per-axis bounds, the lower one tested first; residuals are
// non-negative, the sign lives in the block (row k: s_k [-K_k | K_k], K = J (R(a) R(c))^T). active
// is always written; with nothing active the residual and the block are zeros.
void EvalJointRotationRangeConstraint(const Quaternion& a, const Quaternion& b, const Quaternion& reference,
                                      const Quaternion& offset, const NdArray<float, 3>& lower,
                                      const NdArray<float, 3>& upper, ConstraintResidual* residual,
                                      ConstraintBlock<6>* jacobian, bool& active);
// A rotation vector against per-axis bounds, the upper one tested first; block diag(s) J(phi).
void EvalRotationRangeConstraint(const NdArray<float, 3>& rotationVector, const NdArray<float, 3>& lower,
                                 const NdArray<float, 3>& upper, ConstraintResidual* residual,
                                 ConstraintBlock<3>* jacobian, bool& active);

// The derivative of phi = log(Q) under Q <- exp(d) Q, R the rotation matrix of phi (row-major):
// I - [phi]x / 2 while |phi|^2 < 0.0003437, else ([phi]x + phi phi^T) (R - I + phi phi^T)^-1.
NdArray<float, 3, 3> InverseLeftJacobian(const NdArray<float, 3>& phi, const NdArray<float, 3, 3>& rotation);
// The rotation of a rod element's frame [t | d1 | t x d1] (t the unit tangent, d1 the unit frame
// axis perpendicular to it): axis and angle of the matrix (tolerance 0.001 near pi), the half
// angle's sine and cosine in double precision, normalised.
Quaternion ElementFrameRotation(const NdArray<float, 3>& tangent, const NdArray<float, 3>& frameAxis);
// R = I + sinc(theta) [phi]x + sinc(theta / 2)^2 [phi]x^2 / 2, theta = |phi|.
NdArray<float, 3, 3> RotationMatrixOfRotationVector(const NdArray<float, 3>& phi);

} // namespace tarvo
