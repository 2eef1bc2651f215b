/*
 * Registers the component types of blended actors and turns an articulated actor into a blended
 * one by storing its soft skinned members on it. InitBlendedActor resolves each member handle to
 * an entity and keeps both forms in the composition, then tags the skeleton. It reports nothing
 * through its error parameter: that is read on entry, and a bad argument is an assertion.
 */
#include "tarvo_blended.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"

#include "tarvo_common_components.h"
#include "tarvo_compound.h"
#include "tarvo_contact_partition.h"
#include "tarvo_deformable_contact_jacobians.h"
#include "tarvo_discretization.h"
#include "tarvo_discretization_functions.h"
#include "tarvo_ecs_registry.h"
#include "tarvo_ecs_utils.h"
#include "tarvo_shape.h"
#include "tarvo_simulation.h"
#include "tarvo_skinned_maps.h"

namespace tarvo::blended {

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CBlendingData>(registry);
    ecs::RegisterComponent<CBlendedActiveNodes>(registry);
    ecs::RegisterComponent<CBlendedComposition>(registry);
}

void InitBlendedActor(Registry& registry, entt::entity skeleton, const ArticulatedActorParams& params,
                      Span<const ActorHandle> members, const std::shared_ptr<const Shape>& skinShape, Error& error) {
    (void)params;
    // A failure from an earlier step leaves the skeleton as it was, with neither composition nor
    // tags.
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(registry.all_of<TagArticulatedActor const>(skeleton), "Not an articulated actor.");
    // emplace requires that the skeleton has no composition yet, so this function runs once per
    // skeleton.
    auto& composition = registry.emplace<CBlendedComposition>(skeleton);
    composition.memberEntities.reserve(members.size());
    composition.memberHandles.reserve(members.size());
    for (const ActorHandle handle : members) {
        // Each lookup gets its own Error, so the caller's error stays untouched by a handle that
        // does not resolve.
        Error lookup;
        const entt::entity entity = GetEntity(registry, handle, lookup);
        TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
        TARVO_ASSERT_MSG(registry.all_of<TagSoftSkinnedActor const>(entity), "Not a soft skinned actor.");
        // Both lists grow together, so index i names the same member in each of them.
        composition.memberEntities.push_back(entity);
        composition.memberHandles.push_back(handle);
    }
    registry.emplace<TagBlendedActor>(skeleton);
    registry.emplace<TagEnsureEntityInCompound>(skeleton);
    TARVO_ASSERT_MSG(skinShape == nullptr, "Blended soft skinned actors are not available yet.");
}

} // namespace tarvo::blended
