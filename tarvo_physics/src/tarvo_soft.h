#pragma once

#include "tarvo_core/utils/transform.h"

// Soft bodies. Only the components that other modules read exist so far; the soft actors'
// creation and stepping complete this module.
namespace tarvo {

// The frame, in the actor's local frame, at which a soft actor's rigid pivot is evaluated (usually
// near its centre of mass).
struct CRigidTransformEval {
    TransformRT value;
};

} // namespace tarvo
