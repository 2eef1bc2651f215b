#pragma once

// Blended actors: an articulated skeleton whose soft skinned parts are its members. So far the
// membership itself, which lets the actor list its parts and the scene destroy them with it; a
// blended skin that couples the skeleton with the parts is refused by the scene for now.

#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_actor_params.h"

namespace tarvo {

class Shape;

// On the skeleton: its members (soft skinned parts), by entity and by handle, in creation order.
struct CBlendedComposition {
    std::vector<entt::entity> memberEntities;
    std::vector<ActorHandle> memberHandles;
};

} // namespace tarvo

namespace tarvo::blended {

using Registry = entt::basic_registry<entt::entity>;

// Registers CBlendedComposition, without a reflection description.
void InitializeOnce(Registry& registry);

// Makes the articulated actor `skeleton` a blended actor over the soft skinned parts `members`
// (asserted: an articulated actor, every handle a soft skinned part of this registry): its
// composition, TagBlendedActor and TagEnsureEntityInCompound. A skin shape is not bound yet: it is
// an assertion here, the scene refuses it first. Nothing when error holds a failure on entry.
void InitBlendedActor(Registry& registry, entt::entity skeleton, const ArticulatedActorParams& params,
                      Span<const ActorHandle> members, const std::shared_ptr<const Shape>& skinShape, Error& error);

} // namespace tarvo::blended
