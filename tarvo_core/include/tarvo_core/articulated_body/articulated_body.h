#pragma once

// The kinematic core of articulated bodies: a tree of links (bones) joined by joints, simulated
// in reduced coordinates.
//
// Vectors of one body:
//   - the reduced pose: per joint its coordinates with unit quaternions for 3D rotations, laid
//     out by the joints' ArticulatedPoseInfo (Free: tx ty tz qx qy qz qw, Spherical: qx qy qz qw,
//     Revolute: angle, Prismatic: displacement);
//   - the degree-of-freedom (dof) vector: the same joints with rotation vectors (Free: tx ty tz rx
//     ry rz, Spherical: rx ry rz), laid out by ArticulatedDofInfo; velocities, increments and
//     gradients use it;
//   - the full pose: 7 floats per link, the world translation and the world quaternion of the
//     link's body frame (the link frame moved to the link's centre of mass).
// Quaternions are stored x, y, z, w and multiplied with the Hamilton product. A 3D rotation is
// changed by left increments, q_new = exp(w) (x) q, with w in the joint's parent-side frame;
// differences are log(q_to (x) conj(q_from)).
//
// Joint i moves link i; parents[i] is the index of link i's parent link, negative for a link on
// the body's root, and smaller than i, so one forward pass meets parents first.
//
// Everything here is stateless, single precision and allocates nothing except the three creation
// functions (CreateRestTransforms, CreateJacobianStorage, CreateBonesToReducedDofsMap). Calls on
// different vectors may run at the same time.
//
// Offsets and parent indices come from the caller's tables. Every access is checked against the
// vector, span or matrix it goes to: an index outside it fails the assertion "Invalid offset:
// out-of-bounds" and, when the assertion handler lets execution continue, that joint's (or
// link's) entries are skipped, so nothing outside the caller's storage is read or written.

#include <cstdint>
#include <vector>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

// The constant transforms of one tree joint between its two frames and the body frames of the
// links it joins. The joint transform J (from the pose) maps the child-side joint frame to the
// parent-side one, so parentFromBone = parentBoneFromJoint * J * jointFromBone.
struct ArticulatedRestTransform {
    TransformRT jointFromBone;
    TransformRT parentBoneFromJoint;
    TransformRT boneFromJoint;       // inverse of jointFromBone
    TransformRT jointFromParentBone; // inverse of parentBoneFromJoint
};

namespace articulated {

using PoseVector = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using ConstPoseVector = Matrix<const float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
// The link Jacobian: 6 rows per link (the world linear velocity of the link's centre of mass, then
// its world angular velocity), one column per reduced dof, row-major.
using JacobianView = Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;
using JacobianMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::Owner>;

// ---- Layouts, conversions and increments ----------------------------------------------------
//
// The joint count is the length of the joint-type span; the info spans hold a record per joint.
// Entries of Hard, Cycle and Invalid joints are neither read nor written, and entries of output
// vectors that no joint owns keep their values. Outputs may be the inputs themselves.

TARVO_CORE_API int GetReducedPoseSize(Span<const ArticulatedPoseInfo> poseInfos);
TARVO_CORE_API int GetReducedDofsSize(Span<const ArticulatedDofInfo> dofInfos);

// The layouts of a body's joints: walking the joints in order, each receives the running sum of
// the sizes before it as its offset (a joint without coordinates shares the next joint's).
// Returns the total size.
TARVO_CORE_API int ComputePoseInfos(Span<const ArticulatedJointType> jointTypes, Span<ArticulatedPoseInfo> poseInfos);
TARVO_CORE_API int ComputeDofInfos(Span<const ArticulatedJointType> jointTypes, Span<ArticulatedDofInfo> dofInfos);

// The dof vector of a pose: scalars and translations copied, quaternions to rotation vectors
// (normalised first, angle in [0, pi]).
TARVO_CORE_API void ConvertPoseToDofs(Span<const ArticulatedJointType> jointTypes,
                                      Span<const ArticulatedDofInfo> dofInfos,
                                      Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector pose,
                                      PoseVector dofs);
// The pose of a dof vector: rotation vectors to quaternions; a rotation vector of length 1e-9 or
// less becomes the first-order quaternion (r / 2, 1), not normalised.
TARVO_CORE_API void ConvertDofsToPose(Span<const ArticulatedJointType> jointTypes,
                                      Span<const ArticulatedDofInfo> dofInfos,
                                      Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector dofs,
                                      PoseVector pose);
// One flag per pose entry from one per dof; a quaternion's four entries all take the flag of the
// rotation's first dof.
TARVO_CORE_API void ConvertDofFlagsToPoseFlags(Span<const ArticulatedJointType> jointTypes,
                                               Span<const ArticulatedDofInfo> dofInfos,
                                               Span<const ArticulatedPoseInfo> poseInfos, Span<const bool> dofFlags,
                                               Span<bool> poseFlags);
// Per joint the length of the translation difference (Free, Prismatic) and the angle of the
// relative rotation (Free, Spherical; in [0, pi]) or the plain angle difference (Revolute, not
// wrapped); every joint's two entries are set, 0 where the kind has no such part.
TARVO_CORE_API void ReducedPoseDistance(Span<const ArticulatedJointType> jointTypes,
                                        Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector poseA,
                                        ConstPoseVector poseB, Span<float> linearDistances,
                                        Span<float> angularDistances);
// out = pose + delta with a delta in the pose layout: rotations compose as delta (x) pose.
TARVO_CORE_API void AddDeltaToReducedPose(Span<const ArticulatedJointType> jointTypes,
                                          Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector pose,
                                          ConstPoseVector delta, PoseVector out);
// out = to - from in the pose layout: rotations as to (x) conj(from).
TARVO_CORE_API void ComputeDeltaReducedPose(Span<const ArticulatedJointType> jointTypes,
                                            Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector from,
                                            ConstPoseVector to, PoseVector out);
// out = exp(delta) applied to the pose, with a delta in the dof layout (a left increment for 3D
// rotations). Not renormalised: run NormalizeQuaternions for unit quaternions.
TARVO_CORE_API void AddLieDeltaToReducedPose(Span<const ArticulatedJointType> jointTypes,
                                             Span<const ArticulatedDofInfo> dofInfos,
                                             Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector pose,
                                             ConstPoseVector lieDelta, PoseVector out);
// The dof-layout delta that AddLieDeltaToReducedPose takes from "from" to "to".
TARVO_CORE_API void ComputeLieDeltaReducedPose(Span<const ArticulatedJointType> jointTypes,
                                               Span<const ArticulatedDofInfo> dofInfos,
                                               Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector from,
                                               ConstPoseVector to, PoseVector out);
// 6 entries per link of two full poses: the translation difference and the log of the relative
// rotation. The link count is the row count of "from" divided by 7.
TARVO_CORE_API void ComputeLieDeltaFullPose(ConstPoseVector from, ConstPoseVector to, PoseVector out);
// Renormalises the quaternions of Free and Spherical joints (no sign change; zero stays zero).
TARVO_CORE_API void NormalizeQuaternions(Span<const ArticulatedJointType> jointTypes,
                                         Span<const ArticulatedPoseInfo> poseInfos, PoseVector pose);

// ---- Forward and inverse kinematics ---------------------------------------------------------

// One record per entry of jointFromChildLink: jointFromBone = jointFromChildLink * Translation(c of
// the child link), parentBoneFromJoint = Translation(-c of the parent link) * parentLinkFromJoint
// (no centre of mass for a negative parent link). Joints naming a link outside centersOfMass
// fail the bounds assertion and get identity transforms.
TARVO_CORE_API DynamicArray<ArticulatedRestTransform>
CreateRestTransforms(Span<const NdArray<float, 3>> centersOfMass, Span<const int> childLinks,
                     Span<const int> parentLinks, Span<const TransformRT> jointFromChildLink,
                     Span<const TransformRT> parentLinkFromJoint);

// The joint's transform from its pose entries (child-side frame to parent-side frame). A Revolute
// axis is normalised, a Prismatic one is not. A Cycle joint fails the assertion "Cannot compute
// joint transforms for passive joints (cycles)."; it, Hard and Invalid joints give the identity.
TARVO_CORE_API TransformRT ComputeJointTransform(ConstPoseVector pose, ArticulatedJointType type,
                                                 const NdArray<float, 3>& axis, const ArticulatedPoseInfo& poseInfo);
// The inverse map: writes the joint's pose entries from its transform (a Revolute joint keeps only
// the rotation about its axis, in (-pi, pi]; a Prismatic one the translation along it). A
// negative offset is skipped for Hard and Cycle joints and fails "Must be a hard or cycle joint"
// for the others.
TARVO_CORE_API void ComputeJointPose(ArticulatedJointType type, const NdArray<float, 3>& axis,
                                     const ArticulatedPoseInfo& poseInfo, const TransformRT& jointTransform,
                                     PoseVector outReducedPose);

// Forward kinematics: the joint transforms (one per entry of jointTransforms) and the world
// transforms of the links' body frames (one per parent entry; worldFromBone must hold as many).
TARVO_CORE_API void ComputeTransformsFromReducedPose(
    Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
    Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents, Span<const ArticulatedRestTransform> rest,
    const TransformRT& rootTransform, ConstPoseVector reducedPose, Span<TransformRT> jointTransforms,
    Span<TransformRT> worldFromBone);
// Forward kinematics, then the full pose of the world-from-bone transforms.
TARVO_CORE_API void ComputeFullPose(Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
                                    Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                                    Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                                    ConstPoseVector reducedPose, Span<TransformRT> jointTransforms,
                                    Span<TransformRT> worldFromBone, PoseVector fullPose);
// The joint transforms that place the links at worldFromBone.
TARVO_CORE_API void ComputeJointTransformsFromLinkTransforms(Span<const int> parents,
                                                             Span<const ArticulatedRestTransform> rest,
                                                             const TransformRT& rootTransform,
                                                             Span<const TransformRT> worldFromBone,
                                                             Span<TransformRT> jointTransforms);
// Inverse kinematics from link transforms: the joint transforms, then every joint's pose entries.
TARVO_CORE_API void ComputeReducedPoseFromTransforms(
    Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
    Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents, Span<const ArticulatedRestTransform> rest,
    const TransformRT& rootTransform, Span<const TransformRT> worldFromBone, Span<TransformRT> jointTransforms,
    PoseVector reducedPose);
// Inverse kinematics from a full pose, unpacked into worldFromBone first.
TARVO_CORE_API void ComputeReducedPose(Span<const ArticulatedJointType> jointTypes,
                                       Span<const NdArray<float, 3>> jointAxes,
                                       Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                                       Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                                       ConstPoseVector fullPose, Span<TransformRT> worldFromBone,
                                       Span<TransformRT> jointTransforms, PoseVector reducedPose);

namespace internal {

// The steps of the kinematics above, each on its own.
// ComputeJointTransform for every entry of jointTransforms.
TARVO_CORE_API void ComputeActiveJointTransforms(Span<const ArticulatedJointType> jointTypes,
                                                 Span<const NdArray<float, 3>> jointAxes,
                                                 Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector reducedPose,
                                                 Span<TransformRT> jointTransforms);
// parentFromBone[i] = parentBoneFromJoint * J[i] * jointFromBone, for every joint transform.
TARVO_CORE_API void ComputeParentFromBone(Span<const ArticulatedRestTransform> rest,
                                          Span<const TransformRT> jointTransforms, Span<TransformRT> parentFromBone);
// worldFromBone[i] = (world transform of the parent, or the root) * parentFromBone[i], rotation
// renormalised, for every parent entry; the two spans may be the same.
TARVO_CORE_API void ComputeWorldFromBone(Span<const int> parents, Span<const TransformRT> parentFromBone,
                                         const TransformRT& rootTransform, Span<TransformRT> worldFromBone);
// Packs 7 floats per link.
TARVO_CORE_API void ComputeFullPose(Span<const TransformRT> worldFromBone, PoseVector fullPose);
// Unpacks 7 floats per entry of worldFromBone.
TARVO_CORE_API void ComputeWorldFromBone(ConstPoseVector fullPose, Span<TransformRT> worldFromBone);
// parentFromBone[i] = inverse(world transform of the parent, or the root) * worldFromBone[i].
TARVO_CORE_API void ComputeParentFromBone(Span<const int> parents, Span<const TransformRT> worldFromBone,
                                          const TransformRT& rootTransform, Span<TransformRT> parentFromBone);
// J[i] = jointFromParentBone * parentFromBone[i] * boneFromJoint, for every parentFromBone entry;
// the two spans may be the same.
TARVO_CORE_API void ComputeActiveJointTransforms(Span<const ArticulatedRestTransform> rest,
                                                 Span<const TransformRT> parentFromBone,
                                                 Span<TransformRT> jointTransforms);
// ComputeJointPose for every joint transform.
TARVO_CORE_API void ComputeReducedPose(Span<const ArticulatedJointType> jointTypes,
                                       Span<const NdArray<float, 3>> jointAxes,
                                       Span<const ArticulatedPoseInfo> poseInfos,
                                       Span<const TransformRT> jointTransforms, PoseVector reducedPose);

} // namespace internal

// ---- The link Jacobian ------------------------------------------------------------------------

// An owning row-major matrix of rows x columns zeros on the default allocator; no buffer when
// it has no entries.
TARVO_CORE_API JacobianMatrix CreateJacobianStorage(int rows, int columns);
// Per bone (one per parent entry) the sorted indices of the dofs of its own joint and of every
// joint on its path to the root.
TARVO_CORE_API std::vector<std::vector<int>> CreateBonesToReducedDofsMap(Span<const int> parents,
                                                                        Span<const ArticulatedDofInfo> dofInfos);
// Fills the whole Jacobian (6 rows per parent entry, a column per reduced dof) from the joint
// and link transforms of the current pose. Free translation rates are expressed in the joint's
// parent-side frame, as are the angular velocities of Free and Spherical rotation dofs (the
// rates of AddLieDeltaToReducedPose's left increment).
TARVO_CORE_API void Jacobian(Span<const ArticulatedJointType> jointTypes, Span<const int> parents,
                             Span<const NdArray<float, 3>> jointAxes, Span<const ArticulatedDofInfo> dofInfos,
                             Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                             Span<const TransformRT> jointTransforms, Span<const TransformRT> worldFromBone,
                             JacobianView jacobian);

// The 6 x k block a link's own joint puts into the Jacobian's rows of the link (k = the joint's
// dofs, row-major: entry (r, c) at columns[r * k + c]), the same values Jacobian writes; base is
// the parent link's world transform (the root transform for a root). Zeros for a Hard joint.
TARVO_CORE_API void OwnJointColumns(ArticulatedJointType type, const ArticulatedDofInfo& dofInfo,
                                    const NdArray<float, 3>& axis, const ArticulatedRestTransform& rest,
                                    const TransformRT& base, const TransformRT& jointTransform, float* columns);

// ---- Rotation-vector and Lie-increment forms of Jacobians and gradients ------------------------
//
// A 3D rotation dof block appears as rotation vectors r (the dof vector, q = exp(r)) or as left
// increments w (q_new = exp(w) (x) q); w = Jl(r) dr with Jl the left Jacobian of the rotation
// group. Only the 3-entry rotation blocks of Free and Spherical joints change.

// A Jacobian whose inputs are the increments becomes one whose inputs are the rotation vectors
// given in dofs: the columns of each block are multiplied by Jl(r) on the right.
TARVO_CORE_API void TransportInputOfLieJacobian(Span<const ArticulatedJointType> jointTypes,
                                                Span<const ArticulatedDofInfo> dofInfos, ConstPoseVector dofs,
                                                JacobianView jacobian);
// A Jacobian whose outputs are the increments becomes one whose outputs are the rotation vectors:
// the rows of each block are multiplied by Jl(r)^-1 on the left. A one-column Jacobian is a
// dof-layout vector.
TARVO_CORE_API void TransportOutputOfLieJacobian(Span<const ArticulatedJointType> jointTypes,
                                                 Span<const ArticulatedDofInfo> dofInfos, ConstPoseVector dofs,
                                                 JacobianView jacobian);
// A gradient with respect to the Lie delta between the two poses (ComputeLieDeltaReducedPose of
// old and new) becomes one with respect to the old pose, new held fixed: every entry is negated
// and the rotation blocks turned by R^T, R the relative rotation new (x) conj(old). The derivative
// of the log map itself is not included.
TARVO_CORE_API void ChainArticulatedGradientDDeltaDOld(Span<const ArticulatedJointType> jointTypes,
                                                       Span<const ArticulatedDofInfo> dofInfos,
                                                       Span<const ArticulatedPoseInfo> poseInfos,
                                                       ConstPoseVector newPose, ConstPoseVector oldPose,
                                                       PoseVector gradient);
// A gradient with respect to the new pose becomes one with respect to the old pose, the increment
// between them held fixed: the rotation blocks are turned by R^T.
TARVO_CORE_API void ChainArticulatedGradientDNewDOld(Span<const ArticulatedJointType> jointTypes,
                                                     Span<const ArticulatedDofInfo> dofInfos,
                                                     Span<const ArticulatedPoseInfo> poseInfos,
                                                     ConstPoseVector newPose, ConstPoseVector oldPose,
                                                     PoseVector gradient);

} // namespace articulated
} // namespace tarvo
