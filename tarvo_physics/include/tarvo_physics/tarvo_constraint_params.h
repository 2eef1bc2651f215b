#pragma once

#include <cstdint>
#include <optional>

#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

// The constraint kinds and the records their creation takes (Scene::Create<Kind>Constraint).
// Every record starts with the common ConstraintParams. Positions are in metres, angles in
// radians, rotation vectors are axis times angle. Fields that a prefab or scene file leaves out
// keep the defaults given here, so these defaults are part of the file format; field names are
// the files' keys.
namespace tarvo {

enum class ConstraintType : int32_t {
    None = 0,
    ArticulatedSingleDofRange = 1,
    Articulated3dRotationRange = 2,
    ArticulatedSingleDofTarget = 3,
    Articulated3dRotationTarget = 4,
    JointRotationRange = 5,
    JointRotationTracking = 6,
    RigidPivotPosition = 7,
    RigidPivotToRigidTarget = 8,
    RigidPivotRotation = 9,
    RigidPrismaticJoint = 10,
    RigidSphericalJoint = 11,
    DeformableNodePosition = 12,
    DeformableNodeToRigid = 13,
    DeformableNodeToDeformableNode = 14,
    RodElementRotationToRigid = 15,
};

// The penalty that enforces a constraint: stiffness on its value, damping on its change over an
// integration stage. Stiffness and damping are non-negative and finite; the saturation is finite
// and not zero: negative switches saturation of the elastic force off, positive switches it on.
struct ConstraintParams {
    float stiffness = 1000000.0f;
    float damping = 0.0f;
    float saturation = -1.0f;
};

// Two rigid actors held together at one point, given in each actor's local frame.
struct RigidSphericalJointConstraintParams : ConstraintParams {
    NdArray<float, 3> localPosA{};
    NdArray<float, 3> localPosB{};
    ActorHandle actorA;
    ActorHandle actorB;
};

// B slides relative to A along freeAxis (given in the world at creation); max and min bound
// the travel along it. The default zero axis is refused until an axis is given.
struct RigidPrismaticJointConstraintParams : ConstraintParams {
    NdArray<float, 3> freeAxis{};
    ActorHandle actorA;
    ActorHandle actorB;
    std::optional<float> max;
    std::optional<float> min;
};

// One node of each of two soft, shell or rod actors tied together; findClosest picks, in place of
// the indices, the nodes nearest to the midpoint of the two actors.
struct DeformableNodeToDeformableNodeConstraintParams : ConstraintParams {
    int32_t nodeIndexA = -1;
    int32_t nodeIndexB = -1;
    ActorHandle actorA;
    ActorHandle actorB;
    bool findClosest = false;
};

// A node of a soft, shell or rod actor tied to a point of a rigid actor. findClosest picks the
// node nearest to the rigid point; fixToDeformablePos ties the node where it is at creation
// instead of at rigidLocalPos.
struct DeformableNodeToRigidConstraintParams : ConstraintParams {
    NdArray<float, 3> rigidLocalPos{};
    int32_t deformableNodeIndex = -1;
    ActorHandle rigidActor;
    ActorHandle deformableActor;
    bool findClosest = false;
    bool fixToDeformablePos = true;
};

// Per-axis limits (lower, upper) of B's rotation relative to A, measured in a reference frame
// (a world rotation vector at creation); around the relative rotation at creation when
// rangeAroundRest is set, else around the identity. The default allows every angle.
struct JointRotationRangeConstraintParams : ConstraintParams {
    NdArray<float, 3> refFrameRotVec{};
    NdArray<float, 2> angleRangeX{-6.2831855f, 6.2831855f};
    NdArray<float, 2> angleRangeY{-6.2831855f, 6.2831855f};
    NdArray<float, 2> angleRangeZ{-6.2831855f, 6.2831855f};
    ActorHandle actorA;
    ActorHandle actorB;
    bool rangeAroundRest = true;
};

// A point of a rigid actor (in its local frame) held at a world position.
struct RigidPivotPositionConstraintParams : ConstraintParams {
    NdArray<float, 3> targetPosition{};
    NdArray<float, 3> localPosition{};
    ActorHandle actor;
};

// A point of a rigid actor following the same point of a target frame.
struct RigidPivotToRigidTargetConstraintParams : ConstraintParams {
    TransformRT targetTransform;
    NdArray<float, 3> localPosition{};
    ActorHandle actor;
};

// The rotation of a rigid actor, turned by localRotation, held at targetRotation.
struct RigidPivotRotationConstraintParams : ConstraintParams {
    NdArray<float, 3> targetRotation{};
    NdArray<float, 3> localRotation{};
    ActorHandle actor;
};

// One node of a soft, shell or rod actor held at a world position.
struct DeformableNodePositionConstraintParams : ConstraintParams {
    int32_t nodeIndex = -1;
    NdArray<float, 3> position{};
    ActorHandle actor;
};

// B's rotation relative to A, measured in a reference frame, held at a target; the target starts
// at the relative rotation at creation.
struct JointRotationTrackingConstraintParams : ConstraintParams {
    NdArray<float, 3> refFrameRotVec{};
    ActorHandle actorA;
    ActorHandle actorB;
};

// One degree of freedom of a joint of an articulated actor driven to a value.
struct ArticulatedSingleDofTargetConstraintParams : ConstraintParams {
    ActorHandle actor;
    int32_t jointIndex = 0;
    int32_t dofIndex = 0;
    float targetValue = 0.0f;
};

// The rotation of a spherical or free joint of an articulated actor driven to a target.
struct Articulated3dRotationTargetConstraintParams : ConstraintParams {
    ActorHandle actor;
    int32_t jointIndex = 0;
    Quaternion target;
};

// Limits of one degree of freedom of a joint of an articulated actor.
struct ArticulatedSingleDofRangeConstraintParams : ConstraintParams {
    ActorHandle actor;
    int32_t jointIndex = 0;
    int32_t dofIndex = 0;
    float minValue = 0.0f;
    float maxValue = 0.0f;
};

// Per-axis limits of the rotation vector of a spherical or free joint of an articulated actor.
struct Articulated3dRotationRangeConstraintParams : ConstraintParams {
    ActorHandle actor;
    int32_t jointIndex = 0;
    NdArray<float, 3> minValues{};
    NdArray<float, 3> maxValues{};
};

// The frame of one element of a rod held at a rotation relative to a rigid actor; the target
// starts at the relative rotation at creation. This record has no file form.
struct RodElementRotationToRigidConstraintParams : ConstraintParams {
    NdArray<float, 3> refFrameRotVec{};
    ActorHandle rigidActor;
    ActorHandle rodActor;
    int32_t elementIndex = -1;
};

} // namespace tarvo
