#pragma once

#include <memory>

#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_articulated_params.h"

// Preparing an articulated actor's description for creation: the scene copies the caller's
// parameters, repairs the copy (AutoCorrect), refuses what cannot be used (Validate) and builds
// the immutable articulated shape (GetArticulatedShape), each step checking the shared Error
// first. The parameter file reader produces the same description. None of these takes a lock
// or touches anything but its arguments and the log; any thread.
namespace tarvo {

class ArticulatedBodyShape;

// Per-record repairs. A joint: its frame's quaternion is normalised; a kind outside Free..Hard
// is refused ("Invalid joint type."); prismatic and revolute axes are normalised (a zero or
// non-finite one is refused, "Joint axis must be non-zero and finite."), limits whose projection
// on the axis is infinite are dropped and reversed ones swapped; spherical limits are ordered
// per component, all-infinite ones dropped and infinite components clamped to the largest
// finite float; free and hard joints lose axis, limits, inertia and friction settings; a joint
// left without limits gets the default limit stiffness and damping. A NaN in a present limit is
// refused ("NaN value detected in joint limits."). A cycle joint and a link: their frame's
// quaternion is normalised. Each does nothing when error already holds a failure.
void AutoCorrect(ArticulatedJointParams& joint, Error& error);
void AutoCorrect(ArticulatedCycleJointParams& cycle, Error& error);
void AutoCorrect(ArticulatedLinkParams& link, Error& error);

// Normalises worldFromRoot's quaternion, names unnamed links "link_<k>" and unnamed joints
// "joint_<k>" (one counter per list, skipping names already taken), then repairs every joint,
// link and cycle joint in order, stopping at the first failure. Never removes a record.
void AutoCorrect(ArticulatedActorParams& params, Error& error);

// Refuses the first broken rule, in a fixed order: counts, root frame, unique names, then every
// joint, every link, every cycle joint and the initial velocities. A link's inertia tensor with a
// principal moment below zero is refused ("Link moment-of-inertia tensor must be
// positive semi-definite."): it would give the link an indefinite mass block; one that only
// breaks the triangle inequality is logged as a warning. Reads params only.
void Validate(const ArticulatedActorParams& params, Error& error);

// One joint's extra inertia: finite ("Joint inertia is not finite.") and not negative ("Joint
// inertia is negative."). Nothing when error already holds a failure.
void ValidateInertia(float inertia, Error& error);

// The bound a limit vector puts on the one DOF of a unit axis. Components along which the axis has
// no extent do not count, so that an unbounded (infinite) component there leaves the bound along
// the axis as given instead of turning it into NaN.
float ProjectLimitOnAxis(const NdArray<float, 3>& axis, const NdArray<float, 3>& limit);

// The articulated shape of validated parameters, made in one allocation with its control block;
// empty when error holds a failure on entry or the shape refuses the parameters.
std::shared_ptr<const ArticulatedBodyShape> GetArticulatedShape(const ArticulatedActorParams& params, Error& error);

} // namespace tarvo
