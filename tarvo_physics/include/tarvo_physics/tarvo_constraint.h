#pragma once

#include <cstdint>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_query_types.h"

namespace tarvo {

class Actor;

// One constraint of a scene, as callers see it. The scene owns the object: it lives exactly as long
// as the constraint (destroyed with it, or with one of its actors) and is deleted without notice.
// Callers that keep constraints across steps keep ConstraintHandle values and ask the scene again.
//
// The object keeps no copy of any value: what it sets is seen by the next step, and what a state
// restore changes is seen by it. Operations that take an Error do nothing when it already holds a
// failure, change nothing when they fail and then return their default. The constraint belongs to
// its scene's thread, like every scene operation.
class TARVO_PHYSICS_API Constraint {
public:
    virtual ConstraintType GetType() const = 0;
    // The scene's handle value in the upper 32 bits and the entity in the lower 32; 0 when the
    // scene's handle value is 0.
    virtual ConstraintHandle GetHandle() const = 0;

    // ---- the penalty: stiffness and damping non-negative and finite; the saturation finite and
    // not zero (negative switches saturation off)
    virtual float GetStiffness() const = 0;
    virtual void SetStiffness(float stiffness, Error& error) = 0;
    virtual float GetDamping() const = 0;
    virtual void SetDamping(float damping, Error& error) = 0;
    virtual float GetSaturation() const = 0;
    virtual void SetSaturation(float saturation, Error& error) = 0;

    // The constraint's values at the current state and target: one for the single-DOF articulated
    // kinds, three for the others.
    virtual DynamicArray<float> EvaluateConstraint() const = 0;
    // The force of the last step (ConstraintForce query); empty, with the error, until a step after
    // the registration.
    virtual Span<const float> GetConstraintForce(Error& error) const = 0;

    // The member actors, first A (or the rigid member, or the only one).
    virtual int32_t GetNumActors() const = 0;
    // Null, with an Error log line, for an index outside the members.
    virtual Actor* GetActor(int32_t actorIndex) = 0;
    virtual const Actor* GetActor(int32_t actorIndex) const = 0;
    // The member's degrees of freedom that the constraint couples, in the member's numbering; empty,
    // with an Error log line, for an index outside the members.
    virtual Span<const int32_t> GetActorDofs(int32_t actorIndex) const = 0;

    // ---- targets. The setters change the current target; the old one (that of the step's start)
    // follows it after every step, or at once with UpdateOldTarget.
    // RigidPivotPosition and DeformableNodePosition, and the translation of RigidPivotToRigidTarget.
    virtual void SetTargetPosition(const NdArray<float, 3>& position, Error& error) = 0;
    // Stored normalised. Articulated3dRotationTarget, JointRotationTracking, RigidPivotRotation,
    // RodElementRotationToRigid, and the rotation of RigidPivotToRigidTarget.
    virtual void SetTargetRotation(const Quaternion& rotation, Error& error) = 0;
    // ArticulatedSingleDofTarget.
    virtual void SetTargetDofValue(float value, Error& error) = 0;
    virtual void UpdateOldTarget(Error& error) = 0;
    // A relative-rotation target given as two absolute rotations (of A and of B, or of the rigid
    // member and of the rod element): the rotation of the second relative to the first.
    virtual void SetReferenceRotations(const Quaternion& first, const Quaternion& second, Error& error) = 0;

    // The lower and upper limits of the range kinds (three for the rotation ranges, one for
    // ArticulatedSingleDofRange), valid until the scene's constraints next change; empty, with the
    // error, for other kinds.
    virtual Span<const float> GetMinValues(Error& error) const = 0;
    virtual Span<const float> GetMaxValues(Error& error) const = 0;

    // ---- output queries (a constraint serves ConstraintForce)
    virtual QueryHandle RegisterQuery(QueryType type, Error& error) = 0;
    virtual void CancelQuery(QueryHandle query) = 0;
    virtual bool SupportsQuery(QueryType type) const = 0;

    // Frees the handle object only; the constraint itself is destroyed through its scene.
    virtual ~Constraint();
};

} // namespace tarvo
