/*
 * Keeps two records of island membership in step: the island's list of top-level actors, and a
 * CIslandMemberInfo stamp on the actor and, recursively, on the members of its group. Adding lists
 * the actor, stamps that whole tree and marks the island changed; removing undoes both, then
 * either marks the island or destroys it. An actor has to leave its island through RemoveActor
 * before AddActor can place it in another. A nested actor is stamped but not listed, so it must
 * already be in its compound's group, and the compound in the island, when AddNestedActor runs.
 */
#include "system/tarvo_island_members.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "system/tarvo_differentiable.h"
#include "system/tarvo_snle.h"

namespace tarvo::island {

namespace {

bool Contains(const std::vector<entt::entity>& list, entt::entity e) {
    return std::find(list.begin(), list.end(), e) != list.end();
}

// The actor's membership, and that of its group's members (nested, recursively); group
// constraints are not members.
void StampMembership(Registry& reg, entt::entity actor, entt::entity island, bool nested) {
    // Replaces rather than emplaces, because EnTT does not allow a plain emplace on an entity that
    // already has the component, and AddNestedActor does not check the child for an earlier stamp.
    reg.emplace_or_replace<CIslandMemberInfo>(actor, island, nested);
    if (const auto* group = reg.try_get<CGroupMembers>(actor)) {
        // For a compound A holding B and a compound C that holds D, a call with nested = false
        // stamps A as top-level and B, C and D as nested, all with the same island.
        for (const entt::entity child : group->actors) {
            StampMembership(reg, child, island, true);
        }
    }
}

void EraseMembership(Registry& reg, entt::entity actor) {
    // Unlike erase, remove accepts an entity without the component, so a group member that was
    // never stamped does no harm.
    reg.remove<CIslandMemberInfo>(actor);
    if (const auto* group = reg.try_get<CGroupMembers>(actor)) {
        // The walk follows the group as it is now: a member already taken out of the group is not
        // reached and keeps its stamp.
        for (const entt::entity child : group->actors) {
            EraseMembership(reg, child);
        }
    }
}

} // namespace

void MarkChanged(Registry& reg, entt::entity island) {
    // Marking twice is harmless: several edits between two pre-steps leave a single tag.
    reg.emplace_or_replace<TagIslandCompositionChanged>(island);
}

std::shared_ptr<PreconditionerRecyclingManager<float>> NewPreconditionerStore() {
    return std::make_shared<PreconditionerRecyclingManager<float>>();
}

entt::entity CreateEmpty(Registry& reg) {
    const entt::entity island = reg.create();
    reg.emplace<TagIsland>(island);
    reg.emplace<CIslandMembers>(island);
    reg.emplace<CIslandDescendants>(island);
    reg.emplace<CIslandDofInfo>(island);
    reg.emplace<CIslandContactSnle>(island);
    reg.emplace<CIslandPreconditioner>(island, NewPreconditionerStore());
    reg.emplace<CIslandSolverStats>(island);
    if (reg.ctx().contains<TagDifferentiableScene>()) {
        InitDifferentiableIsland(reg, island);
    }
    // Comes after the other components, so code that looks for this tag finds the island complete.
    reg.emplace<TagFullyInitialized>(island);
    return island;
}

entt::entity CreateForActor(Registry& reg, entt::entity actor) {
    TARVO_ASSERT_MSG(reg.try_get<CActorInfo const>(actor), "Not an actor");
    const entt::entity island = CreateEmpty(reg);
    AddActor(reg, island, actor);
    return island;
}

void AddActor(Registry& reg, entt::entity island, entt::entity actor) {
    TARVO_ASSERT_MSG(reg.all_of<TagIsland>(island), "Not an island");
    TARVO_ASSERT_MSG(reg.all_of<CActorInfo>(actor), "Not an actor");
    // Stamping over an old membership would leave the actor listed in its former island while its
    // CIslandMemberInfo names the new one.
    TARVO_ASSERT_MSG(!reg.any_of<CIslandMemberInfo>(actor), "Actor must first be removed from its previous island");
    TARVO_ASSERT_MSG(!reg.any_of<CGroupMemberInfo>(actor), "An actor in a group cannot be added to an island directly.");
    CIslandMembers* islandMembers = reg.try_get<CIslandMembers>(island);
    if (islandMembers == nullptr) {
        return;
    }
    CIslandMembers& members = *islandMembers;
    TARVO_ASSERT(!Contains(members.actors, actor));

    members.actors.push_back(actor);
    StampMembership(reg, actor, island, false);
    MarkChanged(reg, island);
}

void AddNestedActor(Registry& reg, entt::entity island, entt::entity parentCompound, entt::entity nestedChild) {
    TARVO_ASSERT_MSG(reg.all_of<TagIsland>(island), "Not an island");
    TARVO_ASSERT_MSG(reg.all_of<TagCompoundActor>(parentCompound), "Not a compound");
    const auto* parentInfo = reg.try_get<CIslandMemberInfo const>(parentCompound);
    const auto* childGroup = reg.try_get<CGroupMemberInfo const>(nestedChild);
    if (parentInfo == nullptr || childGroup == nullptr) {
        // What the checks below would read is missing: report it as the failed check.
        TARVO_ASSERT_MSG(parentInfo != nullptr, "Not an island member");
        TARVO_ASSERT_MSG(childGroup != nullptr, "Not a compound member");
        return;
    }
    TARVO_ASSERT_MSG(reg.get<CIslandMemberInfo const>(parentCompound).island == island, "Not an island member");
    TARVO_ASSERT_MSG(reg.get<CGroupMemberInfo const>(nestedChild).group == parentCompound, "Not a compound member");

    // Starts at the child, not the compound, so siblings keep their stamps; CIslandMembers stays
    // untouched because the child is reached through the compound.
    StampMembership(reg, nestedChild, island, true);
    MarkChanged(reg, island);
}

void RemoveActor(Registry& reg, entt::entity actor) {
    TARVO_ASSERT_MSG(reg.try_get<CActorInfo const>(actor), "Not an actor");
    const auto* info = reg.try_get<CIslandMemberInfo>(actor);
    if (info == nullptr) {
        return;
    }
    // Both fields are copied out now because EraseMembership removes the component that info
    // points to, and the island is still needed after that.
    const entt::entity island = info->island;
    const bool isNested = info->isNested;
    TARVO_ASSERT_MSG(reg.all_of<TagIsland>(island), "Not an island");
    TARVO_ASSERT_MSG(!reg.try_get<CActorInfo const>(island), "Island cannot be an actor");
    CIslandMembers* islandMembers = reg.try_get<CIslandMembers>(island);
    if (islandMembers == nullptr) {
        return;
    }
    CIslandMembers& members = *islandMembers;

    const auto foundIt = std::find(members.actors.begin(), members.actors.end(), actor);
    if (!isNested) {
        TARVO_ASSERT_MSG(foundIt != members.actors.end(), "Actor not in island");
        // The last entry fills the gap, so nothing shifts: removing 3 from [7, 3, 9, 5] leaves [7,
        // 5, 9]. An actor that is itself last is copied onto itself and popped.
        if (foundIt != members.actors.end()) {
            // Order is restored by the next pre-step's sort.
            *foundIt = members.actors.back();
            members.actors.pop_back();
        }
    } else {
        TARVO_ASSERT_MSG(foundIt == members.actors.end(), "CIslandMemberInfo::isNested was incorrect");
    }

    EraseMembership(reg, actor);

    // Constraints alone keep an island alive. Removing a nested actor normally ends here too,
    // since its compound is still listed.
    if (!members.actors.empty() || !members.constraints.empty()) {
        MarkChanged(reg, island);
    } else {
        // The members reference and the island's entity are dead from here on; a caller that kept
        // the entity must not use it as an island again.
        reg.destroy(island);
    }
}

void InitDifferentiableIsland(Registry& reg, entt::entity island) {
    reg.emplace_or_replace<CIslandDerivedStateInfo>(island);
    reg.emplace_or_replace<CIslandDiffInputInfo>(island);
}

} // namespace tarvo::island
