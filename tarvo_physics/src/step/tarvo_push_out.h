#pragma once

#include "tarvo_core/ecs/registry.h"

// Bodies found below a ground plane are brought back out before a step.
namespace tarvo::rigid {

// Every body whose contact with a static plane is on (it uses contact, and the contact filter lets
// the pair through by layer and by actor pair) and that lies deeper below the plane than the
// plane's whole smoothing band (SmoothingBandWidth; at least its contact threshold), past which
// the penalty force grows linearly with depth, is moved whole along the normal until its deepest
// point is on the plane: a dynamic rigid body by its contact samples, a soft body, shell or rod by its nodes
// (its root moves, its nodes keep their local places), a robot whose roots are free joints by
// its deepest link (its root moves, its joints stay). It loses the part of its velocity that points
// into the plane (a robot, that of its root's translation), and its step history ends, as when it
// is placed by hand. A penalty contact that deep would push it out within the step at the speed
// of its depth over the step, a body 1 m under the plane leaving at 100 m/s: moved out it keeps
// its energy instead. A body below several planes is moved out of each in turn, for a few rounds,
// until none holds it; where they leave no place outside all of them it stays where it is, with
// one Warning naming it. Bodies resting or landing within the band (a resting body lies a tenth of
// it deep), bodies above every plane, robots fixed to the world, skinned soft bodies, reduced-order
// soft bodies and bodies whose position the user prescribes are left untouched.
void PushBodiesOutOfGroundPlanes(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo::rigid
