#pragma once

#include "tarvo_core/utils/error.h"
#include "tarvo_physics/export.h"

namespace tarvo::experimental {

// Conversions between the coefficient of restitution e of a normal impact at speed v and the
// normalViscousDampingCoefficient c of ContactParams (s/m), by the law
//   c v = (1 - e) (1 + 4.5 e) / (e (1 + 8/3 e)),
// of which the two functions are inverses. Both return 0 when the error holds a failure after
// their argument checks (also one held on entry), and never clear it.
//
// What a scene gets: a pair's damping is the geometric mean of its two bodies' coefficients, so
// set it on both (a ball given it over a floor left at 0 is not damped at all, and bounces as an
// undamped one: 0 - 5 mm from 1 m). A pair of rigid bodies whose damping is positive (a dynamic
// body against a static collider or another dynamic body) leaves an impact at the restitution
// this law gives for the normal speed at which it met: an impact law beside the penalty contact,
// whose stiffness Backward Euler (which takes every step that may meet a collider) would otherwise
// damp the bounce away with. It holds at steps from 1/60 s down, under every integration method: a
// 5 cm 0.1 kg ball dropped 1 m on a static floor, both given the coefficient for 0.3, 0.5 or 0.8 at
// 4.43 m/s, bounces 86 - 98 % of e^2 h0 under Backward Euler at 1/60 - 1/240 s (the rest is its
// free flight's own loss at the larger steps), 86 - 104 % under the other methods, 99 - 101 % at
// 1 ms and 0.25 ms; at 1/30 s, 74 - 98 %. Never higher than the fall. An approach slower than
// gravity gives in two steps (or than the pair's frictionFalloffVel) is a body settling and does
// not bounce. Robots' links, deformable bodies and every body of a differentiable scene keep the
// penalty contact's own damping, which takes most of a bounce at the studio's steps.

// The c that gives restitution cor (in (0, 1]) for an impact at impactVelocity (finite, > 0).
TARVO_PHYSICS_API float CalibrateNormalViscousDampingCoefficient(float cor, float impactVelocity, Error& error);

// The restitution that normalViscousDampingCoefficient (finite, >= 0) gives for an impact at
// impactVelocity (finite, > 0).
TARVO_PHYSICS_API float EffectiveCoefficientOfRestitution(float normalViscousDampingCoefficient, float impactVelocity,
                                                          Error& error);

} // namespace tarvo::experimental
