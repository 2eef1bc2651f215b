#pragma once

#include "tarvo_core/utils/time_step.h"

// The pose controller of articulated actors. Only the name of its target component, by which
// other modules select entities, exists so far; the controller gives it its contents.
namespace tarvo {

template <TimeStep S> struct CControllerTarget {};

} // namespace tarvo
