#pragma once

#include <string_view>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

class Context;

// The link, joint and cycle records of an articulated body are the actor parameters'
// (tarvo_actor_params.h); the shape reads their tree and joint placement.

// A joint's place in the body's reduced coordinates is the core's tarvo::ArticulatedDofInfo
// (offset, linearSize, angularSize), declared with tarvo::ArticulatedJointType.

// Reads an articulated parameter file: an HDF5 mesh-transform file (".tarvo.h5") that gives the
// world pose of every body, the position, axis, kind, limits and name of every joint and the
// cycle joints that close loops. Body i becomes link i with the shape linkShapes[i] (the handles
// are copied and keep their shapes alive) and joint i; joint entries after the last body are the
// cycle joints. Joint axes and limits are taken as written: run the parameters through actor
// creation (which repairs and checks them) before use. context is not used. Any failure is
// reported through error and gives the default parameters (no links, joints or cycles), never a
// partial result; an error already set returns them at once. Any thread.
TARVO_PHYSICS_API ArticulatedActorParams LoadArticulatedActorParams(Context* context, std::string_view path,
                                                                    Span<const ShapeHandle> linkShapes, Error& error);

// Checks one joint's friction: each of viscous, coulomb, falloffVel, stictionExtra and
// stribeckVel, in that order, must be finite ("Joint friction viscous is not finite.") and not
// negative ("Joint friction viscous is negative."); the first failing check is reported. Does
// nothing when error already holds a failure.
TARVO_PHYSICS_API void ValidateFriction(const ArticulatedJointFrictionParams& friction, Error& error);

} // namespace tarvo
