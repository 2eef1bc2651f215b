#pragma once

#include "tarvo_core/ecs/registry.h"

namespace tarvo::contact {

// After a restore: a soft body's, shell's or rod's current bounding volume that does not hold the
// restored nodes (to within a millimetre and a percent of their extent) is rebuilt from them, as
// the step's bounds update would, with one Warning. A sound image's volume holds its nodes (it was
// made from them, or from an iterate just before them) and is kept bit for bit; one that does not
// would let the contact search miss what the body touches.
void RebuildStrayBoundingVolumes(entt::basic_registry<entt::entity>& registry);

// After a setter moves a deformable actor's nodes: its current bounding volume, where it does not
// hold them, is rebuilt from them without a Warning, so that an image captured next holds the
// spread its nodes have (a restore refuses nodes spread wider than the image's volumes).
void GrowBoundingVolumeToItsNodes(entt::basic_registry<entt::entity>& registry, entt::entity e);

} // namespace tarvo::contact
