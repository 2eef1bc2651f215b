#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_group.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_joint_space.h"
#include "articulated/tarvo_articulated_stages.h"
#include "step/tarvo_contact_pipelines.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_island_members.h"

// An island's plan: what its step was compiled for (members, constraints, contact pairs and the
// system's layout) with the solver, problem and bindings made for them. The plan is compiled when
// the island forms or that pattern changes, and reused otherwise with its values refreshed in
// place; an island whose pattern holds from step to step compiles it once.
namespace tarvo::solver {

using Registry = entt::basic_registry<entt::entity>;

// The pattern an island's plan was compiled for.
struct IslandPattern {
    std::vector<entt::entity> actors;
    // The island's own constraints, then each compound member's, in member order.
    std::vector<entt::entity> constraints;
    // Each member's possible contact partners of the step (the broad phase's conservative ones,
    // synchronous, then asynchronous), as (member index, partner).
    std::vector<std::pair<uint32_t, entt::entity>> contactPairs;
    int32_t dofsSize = -1;
    int32_t solutionSize = -1;
    // The island's preconditioner store, replaced whenever its members change.
    const void* store = nullptr;

    bool operator==(const IslandPattern&) const = default;
};

struct MemberBlocks;

struct IslandPlan {
    IslandPattern pattern;
    // The island is one chain of segments (see PatternIsBanded): its automatic linear solver
    // factors the system in its band.
    bool banded = false;
    // Every unknown of the island is a small robot's (see PatternIsSmallRobots): its automatic
    // linear solve takes each robot's own solve of its block in double (a dense factor up to 32
    // dofs, the recursion over its tree above).
    bool smallRobots = false;
    // Times the plan was compiled.
    uint64_t builds = 0;
    // The pattern read at the step's start, kept so that reading it allocates nothing.
    IslandPattern scratch;
    // The members' partners as the broad phase last listed them, unsorted: a step whose lists
    // are the same is checked without reading the pattern.
    std::vector<std::pair<uint32_t, entt::entity>> listedPartners;
    // Names the island's step under way, from one count over every island of every scene, so that
    // no two steps share it (a restored state brings back an earlier scene step number).
    uint64_t stepKey = 0;
};

// What a robot link's pose update reads and writes, looked up when the step is bound.
struct PlannedLink {
    CRigidState<TimeStep::Current>* state = nullptr;
    const CDofOffset* offset = nullptr;
    const CArticulatedFullPoseRef* fullPose = nullptr;
    const CRigidBodyInertia* inertia = nullptr;
    CRootTransform* root = nullptr;
};

// A link's rows of its robot's Jacobian, refreshed before every assembly.
struct PlannedLinkJacobian {
    const articulated::JacobianMatrix* robot = nullptr;
    const CDofOffset* offset = nullptr;
    CArticulatedRigidJacobian* rows = nullptr;
};

// The island's robots with a layout and their non-static links, in member order: the robots'
// and links' parts of the solution updates, run at every Newton iteration and line-search trial,
// go through them without looking anything up, as do the links' Jacobian rows.
struct PlannedRobots {
    std::vector<entt::entity> robots;
    // The robots and links the stage passes walk, with the links' components.
    articulated::compound::StageBindings stages;
    // Each robot's pose update, in the order of `robots`.
    std::vector<articulated::compound::PoseUpdateBindings> poseUpdates;
    // Per pose update the index of its robot's joint-coordinate record, or -1.
    std::vector<int32_t> jointSpaceOfPoseUpdate;
    std::vector<PlannedLink> links;
    // Every link among the island's rigid actors whose robot has a Jacobian and is not stepped in
    // its joint coordinates, in their order.
    std::vector<PlannedLinkJacobian> linkJacobians;
    // The robots stepped in their joint coordinates, with their layouts and arrays; per compound
    // member of the island (in its order) the index of its record, or -1.
    std::vector<articulated::compound::JointSpaceRobot> jointSpace;
    std::vector<int32_t> jointSpaceOfCompound;
    // The compound members whose stored Jacobians the current state's assembly refreshes (all but
    // those in jointSpace).
    std::vector<entt::entity> jacobianCompounds;
    // The links' rows of those robots from their stored Jacobians, for the requests of other
    // gradient targets (whose Jacobians the derived state brings to the target's state).
    std::vector<PlannedLinkJacobian> jointSpaceLinkJacobians;
    // Whether the step has contact work (set at its start): the robots' contact links' rows are
    // then written by walks before each assembly.
    bool contactWork = true;
    // Whether a robot of more than kFormedAtCreationDofs dofs has links that may touch something:
    // their rows are formed for the links that touch (FormRobotsContactRows,
    // WriteTouchingRobotsContactRows), which are listed here, sorted.
    bool rowsOnTouch = false;
    std::vector<entt::entity> touching;

    bool Empty() const { return robots.empty() && links.empty(); }
    // The joint-space record of the island's compound member at `index`, or null.
    articulated::compound::JointSpaceRobot* JointSpaceOf(size_t index) {
        return index < jointSpaceOfCompound.size() && jointSpaceOfCompound[index] >= 0
                   ? &jointSpace[size_t(jointSpaceOfCompound[index])]
                   : nullptr;
    }
    // Whether the entity is a link of a robot stepped in its joint coordinates.
    bool InJointSpace(const Registry& registry, entt::entity link) const;
};
// Lays the island's robots out; robots whose components allow it are stepped in their joint
// coordinates, and their links' Jacobian rows are left out.
// `islandConstraints` (the island's own, or null) keeps the robots whose links they
// hold on the projection.
void PlanRobots(const Registry& registry, const CIslandDescendants& descendants,
                const std::vector<entt::entity>* islandConstraints, PlannedRobots& out);

// The links' rows of their robots' Jacobians (EntityUpdateJacobian of each); those of the robots
// stepped in their joint coordinates by walks over their trees for the current state.
void RobotsLinkJacobians(const PlannedRobots& planned, GradTarget target);

// Forms the rows the step's contact walks write where a robot has not formed them yet; at the
// start of a step with contact work. `actors` are the island's members.
void FormRobotsContactRows(Registry& registry, PlannedRobots& planned, Span<const entt::entity> actors);

// After a detection pass at the current state: the rows of the long robots' links that touch
// something now, where the step does not write them yet (`actors` are the island's members).
void WriteTouchingRobotsContactRows(Registry& registry, PlannedRobots& planned, Span<const entt::entity> actors);

// Each robot's pose from the solution (and increment), then each link's state and root transform
// from its robot's full pose.
void RobotsPostNewSolution(Registry& registry, const PlannedRobots& planned, Span<const float> x);
void RobotsPostNewIncrement(Registry& registry, const PlannedRobots& planned, Span<const float> x,
                            Span<const float> dx);

// Where an island's pattern is read from, bound with the island's step: the island's layout,
// store and members, and each compound member's group, in member order.
struct IslandPatternSources {
    const CIslandDofInfo* dofInfo = nullptr;
    const CIslandPreconditioner* store = nullptr;
    const CIslandMembers* members = nullptr;
    std::vector<const CGroupMembers*> compounds;
};
void BindPatternSources(const Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                        IslandPatternSources& out);

// Reads the island's pattern at the start of its step, the members' contact partners through
// `contactWork` (one entry per member, in member order), and gives the plan the step's key. When
// the pattern differs from the one the plan was compiled for, the plan takes it, counts a build
// and true is returned: the caller then makes the plan's solver and problem anew.
bool RefreshIslandPlan(const IslandPatternSources& sources, const CIslandDescendants& descendants,
                       Span<const ContactWorkComponents> contactWork, IslandPlan& plan);

// Whether the island's system is banded: one member with DOFs whose derivative is a block-sparse
// pattern of a narrow band (a rod's chain; banded_ldlt.h), no constraints, and no contact partner
// among the island's members. Contact with anything outside the island only adds to that
// member's own diagonal blocks.
bool PatternIsBanded(Span<const MemberBlocks> members, const IslandPattern& pattern);

// Whether every member that takes part in the island's solve with unknowns is a robot of at most
// `largestDofs` dofs stepped in its joint coordinates (`robots`) whose values allow the passes, and
// past 32 dofs without constraints of its own: the island's system is then the robots' blocks, each
// solved by its own factor or recursion in double, unless something the step brings (contact, an
// outside constraint) couples them.
bool PatternIsSmallRobots(const Registry& registry, Span<const MemberBlocks> members, const PlannedRobots& robots,
                          int32_t largestDofs);

// The key of the island's step under way (IslandPlan::stepKey) while it is inside its step, else 0.
uint64_t IslandStepKey(const Registry& registry, entt::entity island);

// The island's plan, or null before its first step (defined with the step, in tarvo_solve.cpp).
const IslandPlan* FindIslandPlan(const Registry& registry, entt::entity island);

// Times the island's plan was compiled: 0 before its first step.
uint64_t IslandPlanBuilds(const Registry& registry, entt::entity island);

} // namespace tarvo::solver
