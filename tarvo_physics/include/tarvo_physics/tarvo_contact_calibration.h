#pragma once

#include "tarvo_core/utils/error.h"
#include "tarvo_physics/export.h"

namespace tarvo::experimental {

// Conversions between the coefficient of restitution e of a normal impact at speed v and the
// normalViscousDampingCoefficient c of ContactParams (s/m), by the law
//   c v = (1 - e) (1 + 4.5 e) / (e (1 + 8/3 e)),
// of which the two functions are inverses. Both return 0 when the error holds a failure after
// their argument checks (also one held on entry), and never clear it.

// The c that gives restitution cor (in (0, 1]) for an impact at impactVelocity (finite, > 0).
TARVO_PHYSICS_API float CalibrateNormalViscousDampingCoefficient(float cor, float impactVelocity, Error& error);

// The restitution that normalViscousDampingCoefficient (finite, >= 0) gives for an impact at
// impactVelocity (finite, > 0).
TARVO_PHYSICS_API float EffectiveCoefficientOfRestitution(float normalViscousDampingCoefficient, float impactVelocity,
                                                          Error& error);

} // namespace tarvo::experimental
