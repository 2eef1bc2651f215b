#pragma once

// Parameters of transmissions on articulated actors (linear transmissions and spatial tendons) and
// of the actuators that drive them; see the tarvo::experimental transmission functions in
// tarvo_actor.h.

#include "tarvo_core/articulated_body/routing_element.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::experimental {

// A weighted sum of single-dof joint coordinates; one coefficient per joint index, a joint given
// twice counts twice.
struct LinearTransmissionParams {
    DynamicArray<int> jointIndices;
    DynamicArray<float> jointCoefficients;
};

// A cable through points on links, optionally mixed with weighted joint coordinates. Every
// waypoint needs a waypoint next to it in the route.
struct SpatialTendonParams {
    DynamicArray<RoutingElement> routingElements;
};

// A spring and damper pulling the displacement to its target; the target is the state variable.
struct DisplacementControlActuatorParams {
    float targetDisplacement = 0.0f;
    float stiffness = 1.0e9f;
    float damping = 0.0f;
    bool allowCompressiveForce = false;
};

// A constant force along the displacement, positive in tension; the force is the state variable.
struct ForceControlActuatorParams {
    float force = 0.0f;
    bool allowCompressiveForce = false;
};

// A pneumatic artificial muscle; the pressure is the state variable. The four geometric values
// must be positive.
struct McKibbenActuatorParams {
    float pressure = 0.0f;
    float ambientPressure = 0.0f;
    float threadLength = 1.0f;
    float numWraps = 1.0f;
    float deflatedStiffness = 1.0f;
    float deflatedEquilibriumLength = 1.0f;
};

} // namespace tarvo::experimental
