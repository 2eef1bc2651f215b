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
// The law is the penalty contact's in continuous time; what a scene gets depends on its step.
// A pair's damping is the geometric mean of its two bodies' coefficients: set it on both (a floor
// left at 0 damps nothing). A step in which a body may meet a collider is taken by Backward Euler
// under every integration method (a stiff contact gains energy under the others), and Backward
// Euler's own damping of the stiff contact takes most of the bounce at the studio's steps:
// measured with a 5 cm 0.1 kg mesh ball dropped 1 m on a static floor box, both given the
// coefficient, a restitution of 0.3, 0.5 or 0.8 bounces 0 – 2 mm at h = 1/60, 0.01 and 1/240 s,
// 1.4, 2.8 and 4.7 cm at 1 ms and 4.9, 12 and 24 cm at 0.25 ms (e^2 h0 is 9, 25 and 64 cm;
// undamped it bounces 0 – 5 mm at the studio's steps, 5.7 cm at 1 ms and 33 cm at 0.25 ms). So
// the calibration holds under no method at h >= 0.25 ms; the bounce is never higher than it says.

// The c that gives restitution cor (in (0, 1]) for an impact at impactVelocity (finite, > 0).
TARVO_PHYSICS_API float CalibrateNormalViscousDampingCoefficient(float cor, float impactVelocity, Error& error);

// The restitution that normalViscousDampingCoefficient (finite, >= 0) gives for an impact at
// impactVelocity (finite, > 0).
TARVO_PHYSICS_API float EffectiveCoefficientOfRestitution(float normalViscousDampingCoefficient, float impactVelocity,
                                                          Error& error);

} // namespace tarvo::experimental
