#pragma once

#include "tarvo_core/ecs/registry.h"

// Bodies found below a ground plane are brought back out before a step.
namespace tarvo::rigid {

// Every dynamic rigid body (robot links and bodies with prescribed positions aside) whose contact samples lie deeper below a static
// plane than the plane's whole smoothing band (twice its half-width; at least its contact
// threshold), where the penalty force no longer eases in, is moved along the
// plane's normal until its deepest sample is on the plane, and loses the part of its velocity
// that points into it; its step history ends, as when it is placed by hand. A penalty contact
// that deep would push it out within the step at the speed of its depth over the step, a body
// 1 m under the plane leaving at 100 m/s: moved out it keeps its energy instead. Bodies resting
// or landing within the band (a resting body lies a tenth of it deep), and bodies above every
// plane, are left untouched.
void PushBodiesOutOfGroundPlanes(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo::rigid
