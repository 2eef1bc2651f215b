#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"

// The contact loads a robot's links carry through their joints: the rigid loads from above count
// only the bodies resting on a link, but a foot carries the robot standing on it and a link that a
// pose controller drives into a surface presses it with the controller's torques.
namespace tarvo::articulated {

// For each articulated actor among the island's compound actors, raises each link's load from
// above (CContactLoadFromAbove) to what its joints press it with, over its footprint: the larger
// of two lower bounds of its contact force,
// - on a robot whose root joint is free, the robot's weight shared among the links that touch
//   something (every link while none does), and
// - each joint's controller torque, between the link and the root, over the lever of the link's
//   farthest point from that joint (a slide joint's force as it is).
// Links with no collider near them (no contact records) are left as they are. Run after the loads
// from above were computed for the step's end: they are state, captured and restored with it, so a
// restored run repeats its stiffness. The torques come from the joint
// constraints' stiffness and saturation and their residuals at the step's end, not from a solve.
// Run again before the island's solve (beforeTheStep) for the slide joints alone (a gripper's
// fingers), with the targets the step drives to and the links this step's broad phase lists near
// a collider: a grip closing on a box presses it in the step it closes. A turning joint's torque to
// a far target over a link's lever is no squeeze: taken up before contact it made an arm driven
// into a thin plate explode at its first touch.
void RaiseLinkLoadsCarriedThroughJoints(entt::basic_registry<entt::entity>& registry,
                                        Span<const entt::entity> compoundActors, bool beforeTheStep = false);

} // namespace tarvo::articulated
