#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_group.h"

// Compounds: an entity that groups actors, and the constraints acting between them, so that the
// island solve treats them as one actor with one contiguous block of unknowns and one constraint
// system block (CCompoundConstraintSnle). An articulated actor is a compound of its links, made by
// hand when the actor is created. Every other compound is automatic: a new constraint (or blended
// actor) is tagged TagEnsureEntityInCompound, and before the next step UpdateAutoCompounds puts
// every actor it couples into one automatic compound, merging the automatic compounds it bridges.
// Losing a member marks an automatic compound changed; it is then dissolved and rebuilt from the
// entities that still need it, never repaired in place.
//
// Every operation here runs on the thread that owns the scene (a scene command or the pre-step),
// except AssembleConstraints, which runs as an island assembly task and writes only its own
// compound's system.
namespace tarvo {

// On a constraint or blended actor: put it into a compound at the next pre-step.
struct TagEnsureEntityInCompound {};

using CompoundRegistry = entt::basic_registry<entt::entity>;

// Turns an entity into an empty compound: CActorInfo {"Compound", None}, TagCompoundActor, an
// empty CGroupMembers, zero CActorDofInfo and CDofOffset, and in a differentiable scene zero
// derived-state and input counts and offsets.
void InitCompoundActor(CompoundRegistry& registry, entt::entity entity, Error& error);

// Membership. Each does nothing when error already holds a failure, reports the first broken
// rule and then changes nothing. Adding an actor moves it out of its own island into the
// compound's (made when the compound has none) as a nested member and adds its counts to the
// compound's; removing one leaves it in no island (the caller makes one or destroys the actor).
void AddActorToCompound(CompoundRegistry& registry, entt::entity compound, entt::entity actor, Error& error);
void RemoveActorFromCompound(CompoundRegistry& registry, entt::entity compound, entt::entity actor, Error& error);
void AddConstraintToCompound(CompoundRegistry& registry, entt::entity compound, entt::entity constraint,
                             Error& error);
void RemoveConstraintFromCompound(CompoundRegistry& registry, entt::entity compound, entt::entity constraint,
                                  Error& error);

namespace compound {

// An automatic compound (absent on articulated actors, which are made by hand).
struct TagAutoCompound {};
// An automatic compound that lost a member: dissolved and rebuilt at the next pass.
struct TagAutoCompoundChanged {};

// Registers TagAutoCompound, TagAutoCompoundChanged and TagEnsureEntityInCompound, in this order.
void InitializeOnce(CompoundRegistry& registry);

// The automatic-compound pass of the pre-step: dissolves the changed automatic compounds (each
// former member gets an island of its own), then puts every entity tagged
// TagEnsureEntityInCompound into one compound with the actors it couples.
void UpdateAutoCompounds(CompoundRegistry& registry);

// The compound that holds all the given actors afterwards: the user-made compound one of them is
// in (all must be in it), else the first automatic one after merging the others into it, else a
// new automatic compound.
entt::entity EnsureActorsInOneCompound(CompoundRegistry& registry, Span<const entt::entity> actors);

// Re-lays out one compound whose unknowns moved (TagGlobalDofsChanged): an articulated actor
// rebuilds its full-coordinate problem, any other compound lays its members out from its own
// offsets. OnAllGlobalDofsChanged runs it for every tagged compound; the caller clears the tags.
void OnGlobalDofsChanged(CompoundRegistry& registry, entt::entity compound);
void OnAllGlobalDofsChanged(CompoundRegistry& registry);

// Sets each member's offsets to the running sums from the given starts, in member order, then
// refills the member constraints' caches (the input caches only in a differentiable scene). The
// compound's own counts are not changed.
void UpdateDofInfo(CompoundRegistry& registry, entt::entity compound, const CGroupMembers& members, int32_t dofOffset,
                   int32_t poseOffset, int32_t derivedStateOffset, int32_t diffInputOffset);

// Per member constraint the compound indices it touches (a link of a constraint that acts on
// articulated links stands for its actor's reduced DOFs that move it) and the positions of its
// entries in the compound's one sparse matrix, whose pattern is the union of the constraints'
// blocks; the compound system is then that matrix and one residual of its row count.
void UpdateConstraintGlobalSparsity(CompoundRegistry& registry, const CGroupMembers& members, entt::entity compound);
// Per member constraint with an input cache the compound's differentiable-input indices it touches.
void UpdateConstraintGlobalInputSparsity(CompoundRegistry& registry, const CGroupMembers& members,
                                         entt::entity compound);

// Zeroes what the request asks of the compound's system and adds every member constraint into it,
// differentiated with respect to the request's target (the derived state as the current state).
void AssembleConstraints(const AssemblyParams& params, CompoundRegistry& registry, entt::entity compound);

} // namespace compound
} // namespace tarvo
