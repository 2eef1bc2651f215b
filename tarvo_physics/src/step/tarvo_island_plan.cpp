/*
 * Keeps an island's step plan in two parts: the coupling pattern, and the bindings of its
 * articulated robots. BindPatternSources gathers pointers to the pattern's inputs, and
 * RefreshIslandPlan compares them with the stored pattern and counts a build only when they
 * differ. PlanRobots sorts the robots into those stepped in joint coordinates and those whose link
 * blocks are projected through a Jacobian. The Robots functions then run over the lists it filled,
 * reading raw component pointers, so the bound components must stay where they are until the next
 * planning. The two contact-row functions share rowsOnTouch and the touching list, with
 * FormRobotsContactRows first.
 */
#include "step/tarvo_island_plan.h"

#include <algorithm>
#include <atomic>

#include "tarvo_core/linear_algebra/sparse_direct/banded_ldlt.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_stages.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "system/tarvo_constraint.h"
#include "contact/tarvo_contact.h"
#include "step/tarvo_island_step_bindings.h"
#include "system/tarvo_snle.h"

namespace tarvo::solver {
namespace {

// The actor's partners as the broad phase listed them.
template <typename Partners>
void ListPartners(const Partners* partners, uint32_t member, std::vector<std::pair<uint32_t, entt::entity>>& out) {
    // A member without this partner component adds nothing, so null and an empty list give the
    // same pairs.
    if (partners != nullptr) {
        for (const entt::entity partner : partners->value) {
            out.emplace_back(member, partner);
        }
    }
}

// The same, sorted: a pattern does not change with the broad phase's order.
template <typename Partners>
void AppendPartners(const Partners* partners, uint32_t member, std::vector<std::pair<uint32_t, entt::entity>>& out) {
    // Only the pairs added by this call are sorted; earlier members keep their place. With member
    // 2 and partners 9 then 4, the tail becomes (2,4), (2,9). Synchronous and asynchronous
    // partners come from separate calls, so each forms its own sorted run.
    const size_t first = out.size();
    ListPartners(partners, member, out);
    std::sort(out.begin() + std::ptrdiff_t(first), out.end());
}

// Whether `partners` continues `listed` from `next` on; advances next past them.
template <typename Partners>
bool SamePartners(const Partners* partners, uint32_t member,
                  const std::vector<std::pair<uint32_t, entt::entity>>& listed, size_t& next) {
    // Null matches without moving next. If the member had partners before, the next member's
    // comparison or the caller's final length check finds the leftover pairs.
    if (partners == nullptr) {
        return true;
    }
    for (const entt::entity partner : partners->value) {
        // The bounds test comes first, so a partner list that has grown past the recorded end
        // counts as a change and is not read out of range.
        if (next >= listed.size() || listed[next] != std::pair<uint32_t, entt::entity>(member, partner)) {
            return false;
        }
        ++next;
    }
    return true;
}

// Whether `list` is the run of `kept` that starts at next; on success next moves past it. Calling
// it for one list after another compares their concatenation with `kept` without building it. On
// failure next stays put, and the callers give up at once.
bool SameEntities(const std::vector<entt::entity>& list, const std::vector<entt::entity>& kept, size_t& next) {
    // The size test must precede std::equal, which reads list.size() elements of `kept` unchecked.
    if (next + list.size() > kept.size() || !std::equal(list.begin(), list.end(), kept.begin() + std::ptrdiff_t(next))) {
        return false;
    }
    next += list.size();
    return true;
}

// The cheap check of a step whose pattern holds: every source compared where it lies, nothing
// copied or sorted.
bool PatternHolds(const IslandPatternSources& sources, const CIslandDescendants& descendants,
                  Span<const ContactWorkComponents> contactWork, const IslandPlan& plan) {
    const IslandPattern& p = plan.pattern;
    // The preconditioner is compared by address, so a store that now holds another object fails
    // the check even if all sizes agree. A missing dof info or store also fails here, which leaves
    // the decision to the full comparison in RefreshIslandPlan.
    if (sources.dofInfo == nullptr || sources.store == nullptr || sources.dofInfo->dofsSize != p.dofsSize ||
        sources.dofInfo->solutionSize != p.solutionSize || sources.store->get() != p.store ||
        descendants.actors != p.actors) {
        return false;
    }
    // The lists are walked in the order ReadPattern joins them: the island's own constraints, then
    // each compound's. Another order here would report a change on every step with several lists.
    size_t next = 0;
    if (sources.members != nullptr && !SameEntities(sources.members->constraints, p.constraints, next)) {
        return false;
    }
    for (const CGroupMembers* group : sources.compounds) {
        if (!SameEntities(group->constraints, p.constraints, next)) {
            return false;
        }
    }
    // Catches constraints removed from the end: with a, b, c kept and the lists now giving a and
    // b, every comparison succeeds but next is 2, not 3.
    if (next != p.constraints.size()) {
        return false;
    }
    next = 0;
    for (size_t i = 0; i < contactWork.size(); ++i) {
        // Compared with listedPartners, which is in the broad phase's order, and not with the
        // sorted contactPairs. A mere reordering therefore fails here and is settled by the sorted
        // comparison.
        if (!SamePartners(contactWork[i].syncPartners, uint32_t(i), plan.listedPartners, next) ||
            !SamePartners(contactWork[i].asyncPartners, uint32_t(i), plan.listedPartners, next)) {
            return false;
        }
    }
    return next == plan.listedPartners.size();
}

// Writes the pattern in its canonical form: constraints joined in source order, partners sorted
// per member and kind. Contact pairs carry the index into contactWork and not the member's entity,
// so contactWork must keep a consistent order between steps for patterns to compare equal.
void ReadPattern(const IslandPatternSources& sources, const CIslandDescendants& descendants,
                 Span<const ContactWorkComponents> contactWork, IslandPattern& out) {
    // Assigned and cleared in place: the vectors keep their storage from step to step.
    out.actors.assign(descendants.actors.begin(), descendants.actors.end());
    out.constraints.clear();
    if (sources.members != nullptr) {
        out.constraints.insert(out.constraints.end(), sources.members->constraints.begin(),
                               sources.members->constraints.end());
    }
    for (const CGroupMembers* group : sources.compounds) {
        out.constraints.insert(out.constraints.end(), group->constraints.begin(), group->constraints.end());
    }
    out.contactPairs.clear();
    for (size_t i = 0; i < contactWork.size(); ++i) {
        AppendPartners(contactWork[i].syncPartners, uint32_t(i), out.contactPairs);
        AppendPartners(contactWork[i].asyncPartners, uint32_t(i), out.contactPairs);
    }
    // Missing sources are recorded as -1 and null, so their appearance or loss shows up as a
    // pattern change.
    out.dofsSize = sources.dofInfo != nullptr ? sources.dofInfo->dofsSize : -1;
    out.solutionSize = sources.dofInfo != nullptr ? sources.dofInfo->solutionSize : -1;
    out.store = sources.store != nullptr ? sources.store->get() : nullptr;
}

} // namespace

// Looks up the link's owner among the robots already laid out, so the answer is meaningful only
// once jointSpace is complete. An entity without CArticulatedEntity belongs to no robot and gives
// false.
bool PlannedRobots::InJointSpace(const Registry& registry, entt::entity link) const {
    if (jointSpace.empty()) {
        return false;
    }
    const auto* owner = registry.try_get<CArticulatedEntity>(link);
    return owner != nullptr && std::any_of(jointSpace.begin(), jointSpace.end(),
                                           [owner](const auto& robot) { return robot.robot == owner->entity; });
}

namespace {

// Whether the constraint holds one of the robot's links (one on the robot's joints alone is the
// robot's own); `mixed`: only one that ties the robot to another actor and acts on the dofs of
// one of its links, through the link's Jacobian rows (a pose controller's joint tracking ties the
// robot to its links but acts on its joints).
bool HoldsLinkOf(const Registry& registry, entt::entity constraint, entt::entity robot, bool mixed) {
    const auto* info = registry.try_get<CConstraintInfo>(constraint);
    if (info == nullptr || (mixed && !info->hasMixedLinks)) {
        return false;
    }
    for (size_t a = 0; a < info->actors.size(); ++a) {
        const entt::entity actor = info->actors[a];
        const auto* owner = registry.try_get<CArticulatedEntity>(actor);
        const bool link = owner != nullptr && owner->entity == robot;
        // With `mixed`, naming the link is not enough: the constraint must also list dofs for it.
        // An actor index past the end of actorDofs counts as having none.
        if (link && (!mixed || (a < info->actorDofs.size() && !info->actorDofs[a].empty()))) {
            return true;
        }
    }
    return false;
}

// The constraints that hold a robot's links from outside its own compound (the island's, an
// enclosing compound's): those that tie it to other actors reach its joints through its links'
// rows, which its step then writes by walks (`rows`); any other keeps the robot on the
// projection (false).
bool OutsideConstraintsAllow(const Registry& registry, entt::entity robot, const CIslandDescendants& descendants,
                             const std::vector<entt::entity>* island, bool& rows) {
    const auto allow = [&](const std::vector<entt::entity>& constraints) {
        for (const entt::entity c : constraints) {
            // There are three outcomes. A mixed constraint with dofs on a link asks for rows; a
            // constraint without mixed links that holds a link refuses joint coordinates; a mixed
            // one that names a link but lists no dofs for it does neither. `rows` is only ever
            // raised here, so a value the caller already set survives.
            if (HoldsLinkOf(registry, c, robot, true)) {
                rows = true;
            } else if (HoldsLinkOf(registry, c, robot, false) && !registry.get<CConstraintInfo>(c).hasMixedLinks) {
                return false;
            }
        }
        return true;
    };
    if (island != nullptr && !allow(*island)) {
        return false;
    }
    for (const entt::entity compound : descendants.compoundActors) {
        const auto* group = registry.try_get<CGroupMembers>(compound);
        // The robot's own group is left out because ReadsLinkRows judges it, and there a
        // constraint without mixed links does not refuse joint coordinates.
        if (group != nullptr && compound != robot && !allow(group->constraints)) {
            return false;
        }
    }
    return true;
}

// Whether the robot's own constraints act on its links' dofs through their rows.
bool ReadsLinkRows(const Registry& registry, entt::entity robot) {
    const auto* group = registry.try_get<CGroupMembers>(robot);
    return group != nullptr && std::any_of(group->constraints.begin(), group->constraints.end(),
                                           [&](entt::entity c) { return HoldsLinkOf(registry, c, robot, true); });
}

} // namespace

// Rebuilds `out` from nothing. The order matters: the compounds are classified first, since the
// link Jacobians, the stages and the pose updates all look their robot up in the finished
// jointSpace list.
void PlanRobots(const Registry& registry, const CIslandDescendants& descendants,
                const std::vector<entt::entity>* islandConstraints, PlannedRobots& out) {
    out.robots.clear();
    out.stages = {};
    out.poseUpdates.clear();
    out.jointSpaceOfPoseUpdate.clear();
    out.links.clear();
    out.linkJacobians.clear();
    out.jointSpaceLinkJacobians.clear();
    out.contactWork = true;
    out.jointSpace.clear();
    // Parallel to compoundActors, with -1 for a compound that is not stepped in joint coordinates.
    // For three compounds of which only the last qualifies, the result is -1, -1, 0.
    out.jointSpaceOfCompound.assign(descendants.compoundActors.size(), -1);
    out.jacobianCompounds.clear();
    // The registry is not written while the step is bound: the pointers stay valid.
    auto& writable = const_cast<Registry&>(registry);
    for (size_t i = 0; i < descendants.compoundActors.size(); ++i) {
        const entt::entity e = descendants.compoundActors[i];
        articulated::compound::JointSpaceRobot robot;
        bool rows = ReadsLinkRows(registry, e);
        // The && fixes the order: the outside constraints may raise `rows` before it is passed to
        // the binding, and a refused robot is not bound at all.
        const bool jointSpace = OutsideConstraintsAllow(registry, e, descendants, islandConstraints, rows) &&
                                articulated::compound::BindJointSpaceRobot(writable, e, rows, robot);
        auto* jacobian = writable.try_get<CArticulatedJacobian>(e);
        // Written for both outcomes, so a flag left from an earlier plan does not outlive a change
        // of method.
        if (jacobian != nullptr) {
            jacobian->steppedInJointSpace = jointSpace;
        }
        if (jointSpace) {
            out.jointSpaceOfCompound[i] = int32_t(out.jointSpace.size());
            out.jointSpace.push_back(std::move(robot));
        } else {
            // Its step projects its links' blocks through the Jacobian (resized in place: the
            // bound pointers stay valid).
            if (jacobian != nullptr && registry.all_of<CArticulatedProps, CGroupMembers>(e)) {
                articulated::compound::FormLinkProjectionStorage(writable, e);
            }
            out.jacobianCompounds.push_back(e);
        }
    }
    for (const entt::entity e : descendants.rigidActors) {
        if (!registry.all_of<TagArticulatedLinkActor>(e)) {
            continue;
        }
        const auto* owner = registry.try_get<CArticulatedEntity>(e);
        const auto* offset = registry.try_get<CDofOffset>(e);
        auto* rows = writable.try_get<CArticulatedRigidJacobian>(e);
        // A link whose owner entity has been destroyed is skipped, as is one without an offset or
        // a row component to write into.
        if (owner == nullptr || offset == nullptr || rows == nullptr || !registry.valid(owner->entity)) {
            continue;
        }
        if (const auto* robot = registry.try_get<CArticulatedJacobian>(owner->entity)) {
            (out.InJointSpace(registry, e) ? out.jointSpaceLinkJacobians : out.linkJacobians)
                .push_back({&robot->value, offset, rows});
        }
    }
    // Without compounds the stages and pose lists stay as cleared above. The links were handled
    // before this return because their owner need not be among this island's compounds for the
    // loop to record them.
    if (descendants.compoundActors.empty()) {
        return;
    }
    articulated::compound::BindStages(writable, Span<const entt::entity>(descendants.actors), out.stages);
    // Maps each robot of the stages to its index in jointSpace. The two lists are built separately
    // and may differ in order and length, hence the search by entity; -1 marks a robot on the
    // projection.
    out.stages.jointSpaceOfRobot.assign(out.stages.robots.size(), -1);
    for (size_t r = 0; r < out.stages.robots.size(); ++r) {
        for (size_t j = 0; j < out.jointSpace.size(); ++j) {
            if (out.jointSpace[j].robot == out.stages.robots[r]) {
                out.stages.jointSpaceOfRobot[r] = int32_t(j);
                break;
            }
        }
    }
    for (const entt::entity e : descendants.actors) {
        if (registry.all_of<TagArticulatedActor, CArticulatedReducedPose<TimeStep::Current>, CDofOffset,
                            CActorDofInfo>(e)) {
            // robots, poseUpdates and jointSpaceOfPoseUpdate grow together, one entry each per
            // robot, so one index serves all three.
            out.robots.push_back(e);
            out.poseUpdates.push_back(articulated::compound::BindPoseUpdate(writable, e));
            int32_t laidOut = -1;
            for (size_t j = 0; j < out.jointSpace.size(); ++j) {
                if (out.jointSpace[j].robot == e) {
                    laidOut = int32_t(j);
                    break;
                }
            }
            out.jointSpaceOfPoseUpdate.push_back(laidOut);
        }
    }
    for (const entt::entity e : descendants.actors) {
        // Static links are left out, so the solution updates do not write their state.
        if (!registry.all_of<TagArticulatedLinkActor, CDofOffset, CArticulatedFullPoseRef>(e) ||
            registry.all_of<TagStaticActor>(e)) {
            continue;
        }
        auto* state = writable.try_get<CRigidState<TimeStep::Current>>(e);
        if (state == nullptr) {
            continue;
        }
        // Inertia and root transform may be null; the offset and the full pose are present by the
        // test above, which is why they are fetched with get.
        out.links.push_back({state, &registry.get<CDofOffset>(e), &registry.get<CArticulatedFullPoseRef>(e),
                             registry.try_get<CRigidBodyInertia>(e), writable.try_get<CRootTransform>(e)});
    }
}

namespace {

// The joint-coordinate record of the robot of pose update r, or null.
articulated::compound::JointSpaceRobot* LaidOutOf(const PlannedRobots& planned, size_t r) {
    const int32_t j = r < planned.jointSpaceOfPoseUpdate.size() ? planned.jointSpaceOfPoseUpdate[r] : -1;
    // The records are the step's scratch: their poses in double are laid out by the pose updates.
    return j >= 0 ? const_cast<articulated::compound::JointSpaceRobot*>(&planned.jointSpace[size_t(j)]) : nullptr;
}

} // namespace

// Runs the pose updates of all robots before the links, because the links take their state from
// the full poses. Robots laid out in joint coordinates also pass their record, so its poses are
// refreshed with the same solution.
void RobotsPostNewSolution(Registry& registry, const PlannedRobots& planned, Span<const float> x) {
    for (size_t r = 0; r < planned.poseUpdates.size(); ++r) {
        articulated::compound::EntityPostNewSolution(planned.poseUpdates[r], x, LaidOutOf(planned, r));
    }
    for (const PlannedLink& link : planned.links) {
        articulated::compound::LinkFollowsFullPose(*link.offset, *link.fullPose, link.inertia, *link.state, link.root);
    }
}

// As RobotsPostNewSolution, but the pose updates also receive the increment dx. The links need no
// increment: they follow the resulting full pose.
void RobotsPostNewIncrement(Registry& registry, const PlannedRobots& planned, Span<const float> x,
                            Span<const float> dx) {
    for (size_t r = 0; r < planned.poseUpdates.size(); ++r) {
        articulated::compound::EntityPostNewIncrement(planned.poseUpdates[r], x, dx, LaidOutOf(planned, r));
    }
    for (const PlannedLink& link : planned.links) {
        articulated::compound::LinkFollowsFullPose(*link.offset, *link.fullPose, link.inertia, *link.state, link.root);
    }
}

// Fills the links' Jacobian rows in one of two ways: by copying from the robot's stored Jacobian,
// or by walking the joint-space record. Links of robots on the projection are copied for every
// target.
void RobotsLinkJacobians(const PlannedRobots& planned, GradTarget target) {
    const auto copy = [](const std::vector<PlannedLinkJacobian>& links) {
        for (const PlannedLinkJacobian& link : links) {
            articulated::compound::CountStoredJacobianUse();
            articulated::rigid::CopyLinkJacobian(*link.robot, link.offset->dofsOffset, *link.rows);
        }
    };
    copy(planned.linkJacobians);
    // For a target other than the current state, with contact work planned, the joint-space links
    // are copied too and the walks are skipped. Without contact work the walks run for every
    // target, but write the link rows alone.
    if (target != GradTarget::CurrentState && planned.contactWork) {
        copy(planned.jointSpaceLinkJacobians);
        return;
    }
    for (const auto& robot : planned.jointSpace) {
        auto& writable = const_cast<articulated::compound::JointSpaceRobot&>(robot);
        articulated::compound::WriteLinkRowsByWalk(writable);
        if (planned.contactWork) {
            articulated::compound::WriteContactRowsByWalk(writable);
        }
    }
}

namespace {

// A record can exist without samples; only one with sample indices counts as touching.
bool HasContacts(const ActiveCollision& record) { return !record.result.sampleIndices.empty(); }

// The members with a record that holds contacts, and the colliders of such records, sorted:
// the entities whose contact Jacobians the set-up fills.
template <ContactType T, TimeStep S>
void AddTouching(const Registry& registry, entt::entity e, std::vector<entt::entity>& out) {
    if (const auto* records = registry.try_get<CActiveCollisions<T, S>>(e)) {
        for (const ActiveCollision& record : records->value) {
            if (HasContacts(record)) {
                out.push_back(e);
                out.push_back(record.collider);
            }
        }
    }
}

// Replaces `out` with the sorted, duplicate-free set. If actor 7 has two records with contacts
// against 3 and an empty one against 9, the raw list 7, 3, 7, 3 becomes 3, 7. The sort is also
// what lets std::unique drop all repeats, since it removes only neighbours.
void CollectTouching(const Registry& registry, Span<const entt::entity> actors, std::vector<entt::entity>& out) {
    out.clear();
    for (const entt::entity e : actors) {
        AddTouching<ContactType::Async, TimeStep::Current>(registry, e, out);
        AddTouching<ContactType::Sync, TimeStep::Current>(registry, e, out);
        // Kept through the stage with explicit normals.
        AddTouching<ContactType::Async, TimeStep::StageStart>(registry, e, out);
        // Records of the stage's start are added to the current ones, so an entity that touched
        // then but no longer does stays in the set.
        AddTouching<ContactType::Sync, TimeStep::StageStart>(registry, e, out);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

} // namespace

// Decides whether contact rows depend on what touches: that takes a joint-space robot above
// kFormedAtCreationDofs with contact rows. If there is none, the search through the collision
// records is saved and an empty list is passed. FormContactRows still runs for every joint-space
// robot, whatever its size.
void FormRobotsContactRows(Registry& registry, PlannedRobots& planned, Span<const entt::entity> actors) {
    planned.rowsOnTouch = std::any_of(
        planned.jointSpace.begin(), planned.jointSpace.end(), [](const articulated::compound::JointSpaceRobot& r) {
            return r.numDofs > articulated::kFormedAtCreationDofs && !r.contactRows.empty();
        });
    if (planned.rowsOnTouch) {
        CollectTouching(registry, actors, planned.touching);
    } else {
        planned.touching.clear();
    }
    const Span<const entt::entity> touching(planned.touching.data(), planned.touching.size());
    for (articulated::compound::JointSpaceRobot& robot : planned.jointSpace) {
        articulated::compound::FormContactRows(registry, robot, touching);
    }
}

// Relies on the rowsOnTouch set by FormRobotsContactRows, so that must have run for this plan. The
// touching set is collected afresh from the records as they are now, and the robots at or below
// the size limit are passed over.
void WriteTouchingRobotsContactRows(Registry& registry, PlannedRobots& planned, Span<const entt::entity> actors) {
    if (!planned.rowsOnTouch) {
        return;
    }
    CollectTouching(registry, actors, planned.touching);
    // The span is taken after collecting, since filling the vector may move its storage.
    const Span<const entt::entity> touching(planned.touching.data(), planned.touching.size());
    for (articulated::compound::JointSpaceRobot& robot : planned.jointSpace) {
        if (robot.numDofs > articulated::kFormedAtCreationDofs) {
            articulated::compound::WriteTouchingContactRows(registry, robot, touching);
        }
    }
}

// Gathers pointers only; the comparison reads the values later, through them. Compounds without
// CGroupMembers are dropped, so `compounds` holds no null but does not line up by index with
// compoundActors.
void BindPatternSources(const Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                        IslandPatternSources& out) {
    out.dofInfo = registry.try_get<CIslandDofInfo>(island);
    out.store = registry.try_get<CIslandPreconditioner>(island);
    out.members = registry.try_get<CIslandMembers>(island);
    out.compounds.clear();
    for (const entt::entity compound : descendants.compoundActors) {
        if (const auto* group = registry.try_get<CGroupMembers>(compound)) {
            out.compounds.push_back(group);
        }
    }
}

// Returns true when the pattern was replaced, and then raises `builds`. The step key changes on
// every call, whatever the result.
bool RefreshIslandPlan(const IslandPatternSources& sources, const CIslandDescendants& descendants,
                       Span<const ContactWorkComponents> contactWork, IslandPlan& plan) {
    static std::atomic<uint64_t> s_steps{0};
    // The counter is shared by all plans, so two islands refreshed at the same time get different
    // keys. The added 1 makes the first key 1 and leaves 0 for IslandStepKey's answer of no bound
    // step. Relaxed order is enough, as the counter orders no other data.
    plan.stepKey = s_steps.fetch_add(1, std::memory_order_relaxed) + 1;
    if (plan.builds > 0 && PatternHolds(sources, descendants, contactWork, plan)) {
        return false;
    }
    // Recorded even if the pattern turns out unchanged. If partners 5, 3 become 3, 5, the cheap
    // check fails once, the sorted pairs agree, and the next step in the new order passes the
    // cheap check again.
    plan.listedPartners.clear();
    for (size_t i = 0; i < contactWork.size(); ++i) {
        ListPartners(contactWork[i].syncPartners, uint32_t(i), plan.listedPartners);
        ListPartners(contactWork[i].asyncPartners, uint32_t(i), plan.listedPartners);
    }
    // The same pattern in another order is no change.
    ReadPattern(sources, descendants, contactWork, plan.scratch);
    // Without the test on builds, a first pattern equal to the default one would be taken as
    // already built.
    if (plan.builds > 0 && plan.scratch == plan.pattern) {
        return false;
    }
    // Swapping leaves the old pattern's vectors in scratch, where the next ReadPattern reuses
    // their storage.
    std::swap(plan.pattern, plan.scratch);
    ++plan.builds;
    return true;
}

// True when the island's system is the block matrix of a single actor whose rows can be ordered
// into a band. Constraints, a second member with dofs, or a contact partner among the island's own
// actors would couple beyond that matrix, so each gives false. Partners outside the island's
// actors do not matter.
bool PatternIsBanded(Span<const MemberBlocks> members, const IslandPattern& pattern) {
    if (!pattern.constraints.empty()) {
        return false;
    }
    const MemberBlocks* chain = nullptr;
    for (const MemberBlocks& member : members) {
        if (member.info == nullptr || member.info->dofsSize <= 0) {
            continue;
        }
        if (chain != nullptr) {
            return false;
        }
        chain = &member;
    }
    if (chain == nullptr || chain->snle == nullptr) {
        return false;
    }
    for (const auto& [member, partner] : pattern.contactPairs) {
        if (std::find(pattern.actors.begin(), pattern.actors.end(), partner) != pattern.actors.end()) {
            return false;
        }
    }
    const CActorSnle& snle = *chain->snle;
    // The structure tested is that of the matrix the actor currently uses, reduced or full, so the
    // answer depends on useReduced at the time of the call.
    const DResidualMatrix& d = snle.useReduced ? snle.reducedDResidual : snle.fullDResidual;
    std::vector<int> order;
    int32_t halfBandwidth = 0;
    const auto banded = [&](const auto& m) {
        // Only the yes or no is kept; the order and half bandwidth found here are dropped on
        // return.
        return details::FindBandOrder(m.BlockRows(), Span<const int>(m._ptr.data(), m._ptr.size()),
                                      Span<const int>(m._idx.data(), m._idx.size()), order, halfBandwidth);
    };
    switch (d.index()) {
    case 0:
        return banded(std::get<0>(d));
    case 1:
        return banded(std::get<1>(d));
    default:
        return false;
    }
}

// True when every member that takes part in the solve is a joint-space robot of at most
// largestDofs dofs that its own factor can solve and whose values allow the passes. One member
// that fails any of these makes the whole answer false.
bool PatternIsSmallRobots(const Registry& registry, Span<const MemberBlocks> members, const PlannedRobots& robots,
                          int32_t largestDofs) {
    bool any = false;
    for (const MemberBlocks& member : members) {
        // The links of a robot are reached through its block.
        if (member.info == nullptr || member.info->dofsSize <= 0 || member.snle == nullptr ||
            !member.snle->useInSolver) {
            continue;
        }
        const bool inJointSpace =
            std::any_of(robots.jointSpace.begin(), robots.jointSpace.end(),
                        [&member](const articulated::compound::JointSpaceRobot& r) { return r.robot == member.actor; });
        // Past the dense double factor's size the recursion solves the robot, which its own
        // constraints would couple.
        const bool ownSolve = member.info->dofsSize <= articulated::TreeActorPrec::kDenseDofs ||
                              !registry.all_of<CCompoundConstraintSnle>(member.actor);
        if (!inJointSpace || member.info->dofsSize > largestDofs || !ownSolve ||
            !articulated::compound::ValuesAllowPasses(registry, member.actor)) {
            return false;
        }
        any = true;
    }
    // An island where every member was skipped gives false, not a vacuous true.
    return any;
}

// The key of the step being run, or 0 when the island has no plan or no step bindings. Testing the
// bindings keeps a plan left from a finished step from passing off its old key as current.
uint64_t IslandStepKey(const Registry& registry, entt::entity island) {
    const IslandPlan* plan = FindIslandPlan(registry, island);
    return plan != nullptr && InStepBindings(registry, island) != nullptr ? plan->stepKey : 0;
}

// Unlike the step key, this moves only when the pattern does, and it can be read outside a bound
// step. A result of 0 means no plan or none built yet.
uint64_t IslandPlanBuilds(const Registry& registry, entt::entity island) {
    const IslandPlan* plan = FindIslandPlan(registry, island);
    return plan != nullptr ? plan->builds : 0;
}

} // namespace tarvo::solver
