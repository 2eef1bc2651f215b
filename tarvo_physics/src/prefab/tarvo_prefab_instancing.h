#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_prefab_types.h"

// The pieces of adding a document to a scene that depend on nothing but the records and the
// instance: how one instance places, turns and scales what its records give, and the actor and
// constraint parameters it builds from them.
namespace tarvo::prefab::detail {

// One document level's placement: unit rotation q, translation t and uniform scale s.
struct InstanceTransform {
    Quaternion q;
    NdArray<float, 3> t{};
    float s = 1.0f;
};

// r / (|r| + the smallest normal float): a zero quaternion stays zero instead of becoming NaN.
Quaternion NormalizedRotation(const Quaternion& r);

InstanceTransform MakeInstanceTransform(const PrefabParams& params);

// A record's placement (rotation r, translation p) in the instance: q (r normalised), t + R(q)(s p).
TransformRT PlaceTransform(const InstanceTransform& instance, const Quaternion& r, const NdArray<float, 3>& p);
NdArray<float, 3> PlacePoint(const InstanceTransform& instance, const NdArray<float, 3>& p);
// Directions turn with the instance and are not scaled.
NdArray<float, 3> RotateDirection(const InstanceTransform& instance, const NdArray<float, 3>& d);
// The rotation vector (axis times angle) of q times the rotation of v, computed in double.
NdArray<float, 3> RotateRotationVector(const InstanceTransform& instance, const NdArray<float, 3>& v);

// "<prefix>/<name>", or whichever of the two is not empty.
std::string ScopedName(std::string_view prefix, std::string_view name);

// The given mass properties of a body stretched by S per axis at the same density: the mass by
// |sx sy sz|, the centre of mass per axis, the moment of inertia (xx, xy, xz, yy, yz, zz) through
// its second moments. Nothing changes for S exactly (1, 1, 1).
void ScaleMassProperties(std::optional<float>& mass, std::optional<NdArray<float, 3>>& centerOfMass,
                         std::optional<NdArray<float, 6>>& momentOfInertia, const NdArray<float, 3>& S);

// The checks of an articulated record (also a soft-skinned record's skeleton), all of them run;
// false when one failed (the error then holds the first message).
bool CheckArticulatedRecord(const ArticulatedActorPrefab& record, Error& error);

// The creation parameters of an articulated record in an instance whose names are scoped by
// namePrefix: checked, placed, lengths and link masses scaled by N = record.scale x s. Empty
// parameters when a check failed.
ArticulatedActorParams BuildArticulatedActorParams(const ArticulatedActorPrefab& record, std::string_view namePrefix,
                                                   const InstanceTransform& instance, Error& error);

// The metric scales of a constraint's members: for each named actor the factor of lengths in its
// own frame; for the single-DOF articulated kinds `first` is the factor of the named DOF.
struct MemberScales {
    float first = 1.0f;
    float second = 1.0f;
};

// A constraint record's parameters carried into the instance (positions, directions, rotations,
// lengths in the members' frames); the actor handles are left as they are.
void AdjustForInstance(RigidSphericalJointConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(RigidPrismaticJointConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(DeformableNodeToDeformableNodeConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(DeformableNodeToRigidConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(JointRotationRangeConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(RigidPivotPositionConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(RigidPivotToRigidTargetConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(RigidPivotRotationConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(DeformableNodePositionConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(JointRotationTrackingConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(ArticulatedSingleDofTargetConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(Articulated3dRotationTargetConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(ArticulatedSingleDofRangeConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);
void AdjustForInstance(Articulated3dRotationRangeConstraintParams& p, const InstanceTransform& instance,
                       const MemberScales& scales);

} // namespace tarvo::prefab::detail
