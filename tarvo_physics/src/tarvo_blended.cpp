#include "tarvo_blended.h"

#include "tarvo_core/utils/debug_inl.h"

#include "tarvo_common_components.h"
#include "tarvo_compound.h"
#include "tarvo_ecs_registry.h"
#include "tarvo_ecs_utils.h"

namespace tarvo::blended {

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CBlendedComposition>(registry);
}

void InitBlendedActor(Registry& registry, entt::entity skeleton, const ArticulatedActorParams& params,
                      Span<const ActorHandle> members, const std::shared_ptr<const Shape>& skinShape, Error& error) {
    (void)params;
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(registry.all_of<TagArticulatedActor const>(skeleton), "Not an articulated actor.");
    auto& composition = registry.emplace<CBlendedComposition>(skeleton);
    composition.memberEntities.reserve(members.size());
    composition.memberHandles.reserve(members.size());
    for (const ActorHandle handle : members) {
        Error lookup;
        const entt::entity entity = GetEntity(registry, handle, lookup);
        TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
        TARVO_ASSERT_MSG(registry.all_of<TagSoftSkinnedActor const>(entity), "Not a soft skinned actor.");
        composition.memberEntities.push_back(entity);
        composition.memberHandles.push_back(handle);
    }
    registry.emplace<TagBlendedActor>(skeleton);
    registry.emplace<TagEnsureEntityInCompound>(skeleton);
    TARVO_ASSERT_MSG(skinShape == nullptr, "Blended soft skinned actors are not available yet.");
}

} // namespace tarvo::blended
