/*
 * Groups actors and constraints into compound entities that are solved together, and keeps a
 * compound's layout and constraint system in step with its members. Adding or removing a member
 * updates the summed sizes, and the island for actors, and marks the compound with
 * TagGlobalDofsChanged. UpdateAutoCompounds makes compounds where a constraint or a blended actor
 * needs one: it first dissolves the changed ones, then regroups the entities this released. The
 * layout pass gives the members their offsets and builds the constraints' index caches and matrix
 * pattern from them. Assembly reads those caches, so it must come after the layout.
 */
#include "actor/tarvo_compound.h"

#include <algorithm>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "system/tarvo_constraint.h"
#include "constraints/tarvo_constraint_assembly.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_registry.h"
#include "skinning/tarvo_blended.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

namespace {

using Registry = CompoundRegistry;

// The validity test comes first, because the registry may be asked about components only for a
// living entity.
bool IsCompound(const Registry& registry, entt::entity e) {
    return registry.valid(e) && registry.all_of<TagCompoundActor>(e);
}

bool IsDifferentiableScene(const Registry& registry) {
    return registry.ctx().contains<TagDifferentiableScene>();
}

// The entities of a tag's storage from its last entry to its first, copied: the walks below add
// and remove the tags they read.
template <typename Tag> std::vector<entt::entity> LastToFirst(Registry& registry) {
    const auto& storage = registry.storage<Tag>();
    // Reversed, a storage of A, B, C gives C, B, A. The copy keeps the walk stable while Dissolve
    // and the compound operations add tags to the same storage or remove them.
    std::vector<entt::entity> list(storage.data(), storage.data() + storage.size());
    std::reverse(list.begin(), list.end());
    return list;
}

// Adds (sign 1) or subtracts (sign -1) a member's counts to or from its compound's.
void AccumulateCounts(Registry& registry, entt::entity compound, entt::entity actor, int32_t sign) {
    // Both entities must hold CActorDofInfo. A compound with 6 DOFs and 7 pose values that gains a
    // member with 3 and 3 stands at 9 and 10; the same call with sign -1 brings it back to 6 and
    // 7. The totals stay right only if the member's counts are the same at removal as they were at
    // adding.
    const CActorDofInfo& member = registry.get<CActorDofInfo>(actor);
    CActorDofInfo& total = registry.get<CActorDofInfo>(compound);
    total.dofsSize += sign * member.dofsSize;
    total.poseSize += sign * member.poseSize;
    // The derived-state and input counts are optional, so a pair is summed only when the compound
    // and the member both carry it.
    if (registry.all_of<CActorDerivedStateInfo>(compound) && registry.all_of<CActorDerivedStateInfo>(actor)) {
        registry.get<CActorDerivedStateInfo>(compound).value += sign * registry.get<CActorDerivedStateInfo>(actor).value;
    }
    if (registry.all_of<CActorDiffInputInfo>(compound) && registry.all_of<CActorDiffInputInfo>(actor)) {
        registry.get<CActorDiffInputInfo>(compound).value += sign * registry.get<CActorDiffInputInfo>(actor).value;
    }
}

// The member that stands for a constraint's actor inside a compound: a link's articulated actor
// when the constraint acts on articulated links, else the actor itself.
entt::entity CompoundMemberFor(const Registry& registry, const CConstraintInfo& info, entt::entity actor) {
    // The flag is set when the two actors have different articulated parents, one of which may be
    // null. A link tied to a free rigid body gives the link's articulated actor for the link, and
    // the body itself for the body. Two links of one articulated actor do not set the flag, so
    // there the links stand for themselves.
    if (info.hasMixedLinks) {
        const entt::entity parent = TryGetParentArticulatedActor(registry, actor);
        if (parent != entt::null) {
            return parent;
        }
    }
    return actor;
}

void ReportOnFailure(const Error& error) {
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
}

} // namespace

void InitCompoundActor(Registry& registry, entt::entity e, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Plain emplace: the entity must not hold any of these components yet. No island is made here;
    // AddActorToCompound creates one when the first actor arrives.
    auto& info = registry.emplace<CActorInfo>(e);
    info.name = "Compound";
    info.type = ActorType::None;
    registry.emplace<TagCompoundActor>(e);
    registry.emplace<CGroupMembers>(e);
    registry.emplace<CActorDofInfo>(e);
    registry.emplace<CDofOffset>(e);
    // The presence of these components is what AccumulateCounts and UpdateDofInfo test later, so a
    // compound made outside a differentiable scene skips that bookkeeping.
    if (IsDifferentiableScene(registry)) {
        registry.emplace<CActorDerivedStateInfo>(e);
        registry.emplace<CDerivedStateOffset>(e);
        registry.emplace<CActorDiffInputInfo>(e);
        registry.emplace<CDiffInputOffset>(e);
    }
}

void AddActorToCompound(Registry& registry, entt::entity compound, entt::entity actor, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The checks run as one chain, so just the first failing one is reported, and nothing in the
    // registry has changed by then. The order matters: validity is tested before any component of
    // the actor is read.
    if (!IsCompound(registry, compound)) {
        TARVO_SET_ERROR(error, "Not a compound");
    } else if (!registry.valid(actor) || !registry.all_of<CActorInfo>(actor)) {
        TARVO_SET_ERROR(error, "Not an actor");
    } else if (registry.all_of<CGroupMemberInfo>(actor)) {
        TARVO_SET_ERROR(error, "Actor is already in a compound");
    } else if (registry.all_of<TagStaticActor>(actor)) {
        TARVO_SET_ERROR(error, "A static actor cannot be added to a compound");
    } else if (registry.all_of<TagCompoundActor>(actor) && !registry.all_of<TagArticulatedActor>(actor)) {
        TARVO_SET_ERROR(error,
                        "A compound actor cannot be nested within another compound, unless it is an articulated actor");
    }
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG((registry.all_of<CDofOffset, CActorDofInfo>(actor)), "Actor missing required components");

    // The actor leaves its own island before it joins the compound's, so that it is not held by
    // two. A compound without an island, such as one that has just been made, gets one here.
    island::RemoveActor(registry, actor);
    const auto* compoundIsland = registry.try_get<CIslandMemberInfo>(compound);
    const entt::entity island =
        compoundIsland != nullptr ? compoundIsland->island : island::CreateForActor(registry, compound);
    TARVO_ASSERT(registry.valid(island));

    // The list entry and the actor's CGroupMemberInfo describe the same membership from both ends
    // and must change together; removal asserts that they agree.
    registry.get<CGroupMembers>(compound).actors.push_back(actor);
    registry.emplace_or_replace<CGroupMemberInfo>(actor, compound);
    island::AddNestedActor(registry, island, compound, actor);
    AccumulateCounts(registry, compound, actor, 1);
    // The tag asks for a new layout. Until OnAllGlobalDofsChanged has run, the members' offsets
    // and the constraint caches still describe the compound as it was before.
    registry.emplace_or_replace<TagGlobalDofsChanged>(compound);
}

void RemoveActorFromCompound(Registry& registry, entt::entity compound, entt::entity actor, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!IsCompound(registry, compound)) {
        TARVO_SET_ERROR(error, "Not a compound actor");
    } else if (registry.all_of<TagArticulatedActor>(compound)) {
        TARVO_SET_ERROR(error, "It is illegal to remove links from articulated actors");
    }
    if (!error.IsOK()) {
        return;
    }
    std::vector<entt::entity>& actors = registry.get<CGroupMembers>(compound).actors;
    // Membership is confirmed before the island is touched, so a refused call leaves everything as
    // it was. The iterator found here is not used for the erase below.
    const auto itr = std::find(actors.begin(), actors.end(), actor);
    if (itr == actors.end()) {
        TARVO_SET_ERROR(error, "Actor is not a member of the compound.");
        return;
    }
    island::RemoveActor(registry, actor);
    // Looked up again: removing the actor from its island may have moved the compound's lists.
    std::vector<entt::entity>& members = registry.get<CGroupMembers>(compound).actors;
    members.erase(std::find(members.begin(), members.end(), actor));

    const auto* groupInfo = registry.try_get<CGroupMemberInfo>(actor);
    TARVO_ASSERT_MSG(groupInfo && (groupInfo->group == compound), "CGroupMemberInfo out-of-sync with CGroupMembers!");
    registry.remove<CGroupMemberInfo>(actor);
    // The actor keeps its own CActorDofInfo, so the counts subtracted are read from it after it
    // has left the lists. It has no island at this point; Dissolve makes one for it, and a merge
    // puts it into the target's.
    AccumulateCounts(registry, compound, actor, -1);

    // An empty compound has nothing to solve, so it leaves its island instead of asking for a
    // layout. The entity itself lives on and gets an island again with its next actor.
    if (registry.get<CGroupMembers>(compound).actors.empty()) {
        island::RemoveActor(registry, compound);
    } else {
        registry.emplace_or_replace<TagGlobalDofsChanged>(compound);
    }
    // Losing a member may leave an automatic compound larger than its constraints require, so it
    // is marked to be dissolved and regrouped by UpdateAutoCompounds. A compound without
    // TagAutoCompound keeps the members it has left.
    if (registry.all_of<compound::TagAutoCompound>(compound)) {
        registry.emplace_or_replace<compound::TagAutoCompoundChanged>(compound);
    }
}

void AddConstraintToCompound(Registry& registry, entt::entity compound, entt::entity constraint, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!IsCompound(registry, compound)) {
        TARVO_SET_ERROR(error, "Not a compound");
    } else if (registry.all_of<CGroupMemberInfo>(constraint)) {
        TARVO_SET_ERROR(error, "Constraint already in a compound");
    }
    if (!error.IsOK()) {
        return;
    }
    const CConstraintInfo& info = registry.get<CConstraintInfo>(constraint);
    const std::vector<entt::entity>& actors = registry.get<CGroupMembers>(compound).actors;
    // The actors must have been added before the constraint. For a link under a mixed constraint
    // the articulated actor is looked up in the list, not the link.
    for (const entt::entity actor : info.actors) {
        const entt::entity member = CompoundMemberFor(registry, info, actor);
        if (std::find(actors.begin(), actors.end(), member) == actors.end()) {
            TARVO_SET_ERROR(error, "Actor in constraint is not compound member");
            return;
        }
    }
    auto& members = registry.get<CGroupMembers>(compound);
    members.constraints.push_back(constraint);
    // CCompoundConstraintSnle lives as long as the compound has constraints: it comes with the
    // first one here and goes with the last one in RemoveConstraintFromCompound.
    const bool first = members.constraints.size() == 1;
    registry.emplace_or_replace<CGroupMemberInfo>(constraint, compound);
    if (first) {
        registry.emplace_or_replace<CCompoundConstraintSnle>(compound);
    }
    registry.emplace_or_replace<TagGlobalDofsChanged>(compound);
}

void RemoveConstraintFromCompound(Registry& registry, entt::entity compound, entt::entity constraint, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The back reference alone decides membership, which also covers an invalid compound argument:
    // no constraint can point to it, so the call ends with an error.
    const auto* groupInfo = registry.try_get<CGroupMemberInfo>(constraint);
    if (groupInfo == nullptr || groupInfo->group != compound) {
        TARVO_SET_ERROR(error, "Constraint is not a member of the compound.");
        return;
    }
    std::vector<entt::entity>& members = registry.get<CGroupMembers>(compound).constraints;
    const auto itr = std::find(members.begin(), members.end(), constraint);
    TARVO_ASSERT_MSG(itr != members.end(), "CGroupMembers out-of-sync");
    if (itr != members.end()) {
        members.erase(itr);
    }
    registry.remove<CGroupMemberInfo>(constraint);
    // Assembly fetches this component without testing for it, so a compound that has lost its last
    // constraint must no longer be sent to AssembleConstraints.
    if (registry.get<CGroupMembers>(compound).constraints.empty()) {
        registry.remove<CCompoundConstraintSnle>(compound);
    }
    registry.emplace_or_replace<TagGlobalDofsChanged>(compound);
    if (registry.all_of<compound::TagAutoCompound>(compound)) {
        registry.emplace_or_replace<compound::TagAutoCompoundChanged>(compound);
    }
}

namespace compound {

// The tags are registered before use, so that the storages UpdateAutoCompounds asks for exist from
// the start.
void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<TagAutoCompound>(registry);
    ecs::RegisterComponent<TagAutoCompoundChanged>(registry);
    ecs::RegisterComponent<TagEnsureEntityInCompound>(registry);
}

namespace {

void Dissolve(Registry& registry, entt::entity compound) {
    // A copy, because the loops below empty the compound's own list and the actors are needed once
    // more at the end.
    const std::vector<entt::entity> actors = registry.get<CGroupMembers>(compound).actors;
    Error error;
    // Constraints go before actors, so that no constraint is left in a compound that has lost its
    // actors. Each is tagged, which makes the second loop of UpdateAutoCompounds find it a
    // compound again.
    while (!registry.get<CGroupMembers>(compound).constraints.empty()) {
        const entt::entity constraint = registry.get<CGroupMembers>(compound).constraints.back();
        RemoveConstraintFromCompound(registry, compound, constraint, error);
        registry.emplace_or_replace<TagEnsureEntityInCompound>(constraint);
    }
    while (!registry.get<CGroupMembers>(compound).actors.empty()) {
        const entt::entity actor = registry.get<CGroupMembers>(compound).actors.back();
        RemoveActorFromCompound(registry, compound, actor, error);
        // A blended actor needs a compound even without a constraint, so it asks for regrouping
        // itself.
        if (registry.all_of<TagBlendedActor>(actor)) {
            registry.emplace_or_replace<TagEnsureEntityInCompound>(actor);
        }
        if (!error.IsOK()) {
            break;
        }
    }
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    // Removal took the actors out of the compound's island. Each gets one of its own, which it
    // gives up again if the regrouping puts it into a compound.
    for (const entt::entity actor : actors) {
        island::CreateForActor(registry, actor);
    }
    // Destroying the entity also drops the TagAutoCompoundChanged that the removals above have set
    // on it again.
    registry.destroy(compound);
}

} // namespace

void UpdateAutoCompounds(Registry& registry) {
    if (registry.storage<TagAutoCompoundChanged>().size() == 0 &&
        registry.storage<TagEnsureEntityInCompound>().size() == 0) {
        return;
    }
    // Dissolving must finish before the second loop takes its list, because it adds the
    // TagEnsureEntityInCompound tags that the loop reads.
    for (const entt::entity compound : LastToFirst<TagAutoCompoundChanged>(registry)) {
        Dissolve(registry, compound);
    }
    registry.clear<TagAutoCompoundChanged>();

    std::vector<entt::entity> actors;
    for (const entt::entity e : LastToFirst<TagEnsureEntityInCompound>(registry)) {
        if (const auto* info = registry.try_get<CConstraintInfo>(e)) {
            // The constraint may have been tagged and then placed in a compound by a direct call;
            // it is left where it is.
            if (registry.all_of<CGroupMemberInfo>(e)) {
                continue;
            }
            const size_t numActors = info->actors.size();
            TARVO_ASSERT_MSG(numActors > 0, "Invalid constraint data");
            actors.clear();
            for (const entt::entity actor : info->actors) {
                actors.push_back(CompoundMemberFor(registry, *info, actor));
            }
            // The actors are brought together first, since AddConstraintToCompound refuses a
            // constraint whose actors are not members yet.
            const entt::entity compound = EnsureActorsInOneCompound(registry, actors);
            Error error;
            AddConstraintToCompound(registry, compound, e, error);
            ReportOnFailure(error);
        } else if (registry.all_of<TagBlendedActor>(e)) {
            // The blended actor with its members: one island solves the skeleton and its parts.
            actors.clear();
            actors.push_back(e);
            if (const auto* composition = registry.try_get<CBlendedComposition>(e)) {
                actors.insert(actors.end(), composition->memberEntities.begin(), composition->memberEntities.end());
            }
            EnsureActorsInOneCompound(registry, Span<const entt::entity>(actors.data(), actors.size()));
        } else {
            TARVO_ASSERT_MSG(false, "This entity does not require an auto compound");
        }
    }
    registry.clear<TagEnsureEntityInCompound>();
}

entt::entity EnsureActorsInOneCompound(Registry& registry, Span<const entt::entity> actors) {
    std::vector<entt::entity> compounds;
    entt::entity userCreatedCompound = entt::null;
    // Collects the distinct compounds the actors are in, in order of first appearance. Actors
    // without a compound add nothing here and are placed at the end.
    for (const entt::entity actor : actors) {
        if (const auto* membership = registry.try_get<CGroupMemberInfo>(actor)) {
            if (std::find(compounds.begin(), compounds.end(), membership->group) == compounds.end()) {
                compounds.push_back(membership->group);
            }
            if (!registry.all_of<TagAutoCompound>(membership->group)) {
                userCreatedCompound = membership->group;
            }
        }
    }
    // A compound made by the user is neither merged nor extended: the actors must already be in it
    // together, and it is returned unchanged.
    if (userCreatedCompound != entt::null) {
        for (const entt::entity actor : actors) {
            const auto* membership = registry.try_get<CGroupMemberInfo>(actor);
            TARVO_ASSERT_MSG((membership != nullptr) && (membership->group == userCreatedCompound),
                             "All actors must belong to the same user-created compound");
        }
        return userCreatedCompound;
    }

    Error error;
    // Merges from the back into the front one. With compounds A, B and C, the members of C move
    // into A, then those of B, and A remains.
    while (compounds.size() >= 2) {
        const entt::entity from = compounds.back();
        compounds.pop_back();
        const entt::entity into = compounds.front();
        while (!registry.get<CGroupMembers>(from).actors.empty()) {
            const entt::entity actor = registry.get<CGroupMembers>(from).actors.back();
            // Removal comes first, because AddActorToCompound refuses an actor that still belongs
            // to a compound.
            RemoveActorFromCompound(registry, from, actor, error);
            AddActorToCompound(registry, into, actor, error);
            ReportOnFailure(error);
            if (!error.IsOK()) {
                break;
            }
        }
        // Constraints follow once the actors have moved, since the target checks that it holds
        // them. Each pass takes the last entry, so the list shrinks until it is empty.
        while (error.IsOK() && !registry.get<CGroupMembers>(from).constraints.empty()) {
            const entt::entity constraint = registry.get<CGroupMembers>(from).constraints.back();
            RemoveConstraintFromCompound(registry, from, constraint, error);
            AddConstraintToCompound(registry, into, constraint, error);
            ReportOnFailure(error);
        }
        island::RemoveActor(registry, from);
        registry.destroy(from);
    }

    // No actor was in a compound, so a new automatic one is made; otherwise the one left by the
    // merge is taken and the free actors join it.
    entt::entity result = entt::null;
    if (compounds.empty()) {
        result = registry.create();
        InitCompoundActor(registry, result, error);
        registry.emplace<TagAutoCompound>(result);
    } else {
        result = compounds.front();
    }
    for (const entt::entity actor : actors) {
        if (const auto* membership = registry.try_get<CGroupMemberInfo>(actor)) {
            TARVO_ASSERT_MSG(membership->group == result, "All other compounds should have been merged in the loop above");
        } else {
            AddActorToCompound(registry, result, actor, error);
            ReportOnFailure(error);
        }
    }
    return result;
}

// ---- layout and assembly

void OnGlobalDofsChanged(Registry& registry, entt::entity compound) {
    // An articulated actor sets up its own full problem; other compounds hand their offsets down
    // to their members. A missing derived-state or input offset counts as 0.
    if (registry.all_of<TagArticulatedActor>(compound)) {
        articulated::compound::InitFullDofProblem(registry, compound);
        return;
    }
    const CDofOffset& offset = registry.get<CDofOffset>(compound);
    const auto* derived = registry.try_get<CDerivedStateOffset>(compound);
    const auto* input = registry.try_get<CDiffInputOffset>(compound);
    UpdateDofInfo(registry, compound, registry.get<CGroupMembers>(compound), offset.dofsOffset, offset.poseOffset,
                  derived != nullptr ? derived->value : 0, input != nullptr ? input->value : 0);
}

void OnAllGlobalDofsChanged(Registry& registry) {
    // Copied: an articulated actor's rebuild replaces components, not tags, but the walk must not
    // depend on it.
    std::vector<entt::entity> compounds;
    // Compounds without the tag are skipped. The tag is not cleared here.
    for (const entt::entity e : registry.view<TagGlobalDofsChanged, TagCompoundActor, CGroupMembers, CDofOffset>()) {
        compounds.push_back(e);
    }
    for (const entt::entity compound : compounds) {
        OnGlobalDofsChanged(registry, compound);
    }
}

void UpdateDofInfo(Registry& registry, entt::entity compound, const CGroupMembers& members, int32_t dofOffset,
                   int32_t poseOffset, int32_t derivedStateOffset, int32_t diffInputOffset) {
    int32_t dof = dofOffset;
    int32_t pose = poseOffset;
    int32_t derived = derivedStateOffset;
    int32_t input = diffInputOffset;
    // Running sums in list order. With start offsets of 10 DOFs and 12 pose values, a first member
    // with 6 and 7 gets 10 and 12, and the next one gets 16 and 19. The order of
    // CGroupMembers::actors is therefore the order of the unknowns.
    for (const entt::entity actor : members.actors) {
        CDofOffset& offset = registry.get<CDofOffset>(actor);
        offset.dofsOffset = dof;
        offset.poseOffset = pose;
        const CActorDofInfo& info = registry.get<CActorDofInfo>(actor);
        dof += info.dofsSize;
        pose += info.poseSize;
        if (auto* derivedOffset = registry.try_get<CDerivedStateOffset>(actor)) {
            derivedOffset->value = derived;
            if (const auto* count = registry.try_get<CActorDerivedStateInfo>(actor)) {
                derived += count->value;
            }
        }
        if (auto* inputOffset = registry.try_get<CDiffInputOffset>(actor)) {
            inputOffset->value = input;
            if (const auto* count = registry.try_get<CActorDiffInputInfo>(actor)) {
                input += count->value;
            }
        }
    }
    // Must follow the loop: the index caches are built from the offsets written there.
    if (!members.constraints.empty()) {
        UpdateConstraintGlobalSparsity(registry, members, compound);
        if (IsDifferentiableScene(registry)) {
            UpdateConstraintGlobalInputSparsity(registry, members, compound);
        }
    }
}

namespace {

// The position of column `col` in row `row` of the matrix's values, or the number of values when
// the row does not hold it. Rows are sorted, so a binary search finds it; the scan is for rows
// that are not.
int32_t FindValueIndex(const OwningSparseMatrix& matrix, int32_t row, int32_t col) {
    // The entries of a row lie between two neighbouring row pointers. The result is a position in
    // the whole value array, not within the row.
    const int* first = matrix._idx.data() + matrix._ptr[size_t(row)];
    const int* last = matrix._idx.data() + matrix._ptr[size_t(row) + 1];
    const int* found = std::lower_bound(first, last, col);
    if (found != last && *found == col) {
        return int32_t(found - matrix._idx.data());
    }
    found = std::find(first, last, col);
    return found != last ? int32_t(found - matrix._idx.data()) : int32_t(matrix._idx.size());
}

} // namespace

// Rebuilds what the compound's constraints need for assembly: the global DOFs of each constraint,
// the joint matrix pattern, and each constraint's slots in that matrix. The slots can be found
// only once the pattern covers all constraints, hence two passes over them. Earlier matrix and
// residual values are dropped.
void UpdateConstraintGlobalSparsity(Registry& registry, const CGroupMembers& members, entt::entity compound) {
    TARVO_ASSERT_MSG(registry.all_of<TagCompoundActor>(compound), "Not a compound");
    std::vector<NdArray<int, 2>> pairs;
    for (const entt::entity constraint : members.constraints) {
        const CConstraintInfo& info = registry.get<CConstraintInfo>(constraint);
        std::vector<int32_t>& globalDofs = registry.get<CConstraintGlobalSparsityCache>(constraint).residualIndices;
        globalDofs.clear();
        for (size_t a = 0; a < info.actors.size(); ++a) {
            const entt::entity actor = info.actors[a];
            const entt::entity parent = info.hasMixedLinks ? TryGetParentArticulatedActor(registry, actor) : entt::null;
            // A link of a mixed constraint has no block of its own in the compound. Its DOFs are
            // those of the articulated actor that move it, shifted by that actor's offset, and
            // they replace the constraint's own list for this actor.
            if (parent != entt::null) {
                const int32_t offset = registry.get<CDofOffset>(parent).dofsOffset;
                for (const int dof : articulated::LinkDofs(registry, actor)) {
                    globalDofs.push_back(offset + dof);
                }
            } else {
                // Local DOFs 3, 4 and 5 of an actor at offset 6 become 9, 10 and 11.
                const int32_t offset = registry.get<CDofOffset>(actor).dofsOffset;
                for (const int32_t dof : info.actorDofs[a]) {
                    globalDofs.push_back(offset + dof);
                }
            }
        }
        // A constraint couples each of its DOFs with each other one, so two rigid bodies with six
        // DOFs each give 12 indices and 144 pairs. Constraints that share DOFs produce the same
        // pair more than once.
        for (const int32_t i : globalDofs) {
            for (const int32_t j : globalDofs) {
                pairs.push_back({i, j});
            }
        }
    }
    Graph<int, int, DynamicArray> pattern = MakeSparsityGraph(std::move(pairs));
    const int32_t rows = pattern.NumRows();
    OwningSparseMatrix matrix(rows, std::move(pattern));
    std::fill(matrix._v.begin(), matrix._v.end(), 0.0f);

    for (const entt::entity constraint : members.constraints) {
        auto& cache = registry.get<CConstraintGlobalSparsityCache>(constraint);
        cache.valueIndices.clear();
        cache.valueIndices.reserve(cache.residualIndices.size() * cache.residualIndices.size());
        // Row by row in the order of residualIndices: with n indices, the slot for the pair (a, b)
        // is entry a * n + b.
        for (const int32_t i : cache.residualIndices) {
            for (const int32_t j : cache.residualIndices) {
                cache.valueIndices.push_back(FindValueIndex(matrix, i, j));
            }
        }
    }

    CCompoundConstraintSnle& system = registry.get_or_emplace<CCompoundConstraintSnle>(compound);
    // One matrix piece and one residual block at offset 0 serve the whole compound, because the
    // indices above are already global.
    system.dresiduals.clear();
    SnleDResidualPiece piece;
    piece.matrix = std::move(matrix);
    system.dresiduals.push_back(std::move(piece));
    system.residuals.resize(1);
    system.residuals[0].offset = 0;
    system.residuals[0].values.Resize(rows);
    system.residuals[0].values.SetZero();
}

void UpdateConstraintGlobalInputSparsity(Registry& registry, const CGroupMembers& members, entt::entity compound) {
    TARVO_ASSERT_MSG(registry.all_of<TagCompoundActor>(compound), "Not a compound");
    for (const entt::entity constraint : members.constraints) {
        // A constraint without this cache takes no part in derivatives by inputs, and is passed
        // over.
        auto* cache = registry.try_get<CConstraintGlobalInputSparsityCache>(constraint);
        if (cache == nullptr) {
            continue;
        }
        const CConstraintInfo& info = registry.get<CConstraintInfo>(constraint);
        cache->residualIndices.clear();
        for (size_t a = 0; a < info.actors.size(); ++a) {
            const auto* offset = registry.try_get<CDiffInputOffset>(info.actors[a]);
            const int32_t base = offset != nullptr ? offset->value : 0;
            // Inputs are numbered apart from DOFs, so the base is the actor's input offset and the
            // list is actorTargets instead of actorDofs.
            for (const int32_t input : info.actorTargets[a]) {
                cache->residualIndices.push_back(base + input);
            }
        }
    }
}

void AssembleConstraints(const AssemblyParams& params, Registry& registry, entt::entity compound) {
    const CGroupMembers& members = registry.get<CGroupMembers>(compound);
    CCompoundConstraintSnle& system = registry.get<CCompoundConstraintSnle>(compound);
    if (members.constraints.empty()) {
        return;
    }
    // Derivatives by a target are indexed by input, the other ones by DOF, so the matching cache
    // sets the size of the result.
    const bool inputs = params.gradTarget == GradTarget::TargetPose || params.gradTarget == GradTarget::TargetVelocity;
    int32_t maxIndex = -1;
    for (const entt::entity constraint : members.constraints) {
        const ConstraintGlobalSparsityCache* cache =
            inputs ? static_cast<const ConstraintGlobalSparsityCache*>(
                         registry.try_get<CConstraintGlobalInputSparsityCache>(constraint))
                   : &registry.get<CConstraintGlobalSparsityCache>(constraint);
        if (cache != nullptr) {
            for (const int32_t index : cache->residualIndices) {
                maxIndex = std::max(maxIndex, index);
            }
        }
    }
    if (system.residuals.empty()) {
        system.residuals.emplace_back();
    }
    system.residuals[0].offset = 0;
    // The residual reaches just to the highest index in use: if that is 8, it has 9 entries. With
    // no index at all it is empty, since maxIndex starts at -1.
    system.residuals[0].values.Resize(maxIndex + 1);
    system.ResetForAssembly(params);
    for (const entt::entity constraint : members.constraints) {
        // The derivative kind is a template argument of AssembleConstraint, so the run-time value
        // is turned into one here.
        switch (params.gradTarget) {
        case GradTarget::PreviousState:
            AssembleConstraint<GradTarget::PreviousState>(registry, constraint, params, system);
            break;
        case GradTarget::TargetPose:
            AssembleConstraint<GradTarget::TargetPose>(registry, constraint, params, system);
            break;
        case GradTarget::TargetVelocity:
            AssembleConstraint<GradTarget::TargetVelocity>(registry, constraint, params, system);
            break;
        default:
            // The derived state and any other value assemble as the current state.
            AssembleConstraint<GradTarget::CurrentState>(registry, constraint, params, system);
            break;
        }
    }
}

} // namespace compound
} // namespace tarvo
