#pragma once

#include <optional>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "step/tarvo_contact_pipelines.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "rod/tarvo_rod.h"
#include "rom/tarvo_soft_rom_components.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_plan.h"
#include "system/tarvo_actor_convergence.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

// What an island's step looks up once and hands to the pipelines and assemblies of the island's
// solve: each member's slice of the island vectors and its system blocks, and the rigid and soft
// actors' parts of the stage-local pipelines as bound systems. Every pipeline also runs without
// them (outside a step), looking each member up.
namespace tarvo::solver {

using Registry = entt::basic_registry<entt::entity>;
using RigidFilter = entt::get_t<TagRigidActor>;
using NotALink = entt::exclude_t<TagArticulatedLinkActor>;

// What gathering and scattering a member's slice of an island vector reads: its layout and, for a
// rigid actor that is no link, its state. Links and members without a layout have no slice.
struct MemberSlice {
    const CDofOffset* offset = nullptr;
    const CActorDofInfo* info = nullptr;
    CRigidState<TimeStep::Current>* rigidState = nullptr;
    const CRigidState<TimeStep::StageStart>* rigidStageStart = nullptr;
    CRigidStageRotation* rigidStageRotation = nullptr;
    // A soft actor that is not reduced-order: its current displacement.
    soft::SoftDisplacement* softDisplacement = nullptr;
    CRodPose<TimeStep::Current>* rodPose = nullptr;
    // A reduced-order actor: its amplitudes and rigid state.
    CRomModeAmplitudes* romAmplitudes = nullptr;
    CRigidState<TimeStep::Current>* romRigidState = nullptr;
    bool romFixed = false;
    // A robot: its reduced pose, through its own hooks.
    Registry* registry = nullptr;
    entt::entity articulated = entt::null;
};

// The rigid actors' parts of the stage-local pipelines, as systems an island step can bind.
inline constexpr auto kRigidPreFirstStage =
    [](RigidFilter, NotALink, const CTimeIntegratorState& intState, const CRigidState<TimeStep::Previous>& previous,
       const CRigidVel<TimeStep::Previous>& previousVel, CIntegrationRigidStates& states,
       CIntegrationRigidVels& vels) { rigid::EntityPreFirstStage(intState, previous, previousVel, states, vels); };
inline constexpr auto kRigidPreStage =
    [](RigidFilter, NotALink, const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
       const CIntegrationRigidStates& states, const CIntegrationRigidVels& vels,
       CRigidState<TimeStep::StageStart>& stageStart, CRigidVel<TimeStep::StageStart>& stageStartVel,
       CRootTransform& rootTransform, const CRigidState<TimeStep::Current>& current,
       CRigidStageRotation& stageRotation) {
        rigid::EntityPreStage(inertia, intState, states, vels, stageStart, stageStartVel, rootTransform, current,
                              stageRotation);
    };
inline constexpr auto kRigidPostStage =
    [](RigidFilter, NotALink, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
       const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Previous>& previous,
       const CRigidState<TimeStep::StageStart>& stageStart, CRootTransform& rootTransform,
       CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
       CIntegrationRigidStates& states, CIntegrationRigidVels& vels, const CRigidStageRotation* stageRotation,
       const CDiffStateGrad* differentiable, const CRigidVel<TimeStep::StageStart>& stageStartVel,
       const CRigidStageInertia* stageInertia, ecs::CtxGlobal<const CSimulationParams> simulation) {
        NdArray<float, 3> spin;
        const bool predicted =
            stageInertia != nullptr &&
            PredictedSpinOf(stageInertia->terms, stageStart.value, stageStartVel.value, intState.stageStepSize, spin);
        const bool sine = differentiable != nullptr || !simulation->experimentalEval.rotationOnGroup;
        rigid::EntityPostStage(status, intState, inertia, previous, stageStart, rootTransform, current, currentVel,
                               states, vels, stageRotation, sine, predicted ? &spin : nullptr);
    };
// With the solution and the increment first.
inline constexpr auto kRigidPostNewIncrement =
    [](ConstDenseVectorViewOf<float> x, ConstDenseVectorViewOf<float> increment, RigidFilter, NotALink,
       const CDofOffset& offset, const CRigidBodyInertia& inertia, const CDirichletBC<float>& dirichlet,
       const CRigidState<TimeStep::StageStart>& stageStart, CRigidState<TimeStep::Current>& state,
       CRigidStageRotation* stageRotation, CRootTransform& rootTransform) {
        rigid::EntityPostNewIncrement(x, increment, offset, inertia, dirichlet, stageStart, state, stageRotation,
                                      rootTransform);
    };

// What an island assembly reads of a member to list its blocks and impose its prescribed rows.
struct MemberBlocks {
    entt::entity actor = entt::null;
    CActorSnle* snle = nullptr;
    CActorConvergenceWeights* weights = nullptr;
    // The offsets of the gradient targets: 0 and 1, 2, 3 and 4.
    const CDofOffset* dofOffset = nullptr;
    const CDerivedStateOffset* derivedStateOffset = nullptr;
    const CDiffInputOffset* inputOffset = nullptr;
    const CActorDofInfo* info = nullptr;
    const CDirichletBC<float>* dirichlet = nullptr;
    const CCompoundConstraintSnle* compoundConstraints = nullptr;
    const CSkinnedContactSnle* skinnedContact = nullptr;
    const CSkinnedInteractionSnle* skinnedInteraction = nullptr;
    // A plain rigid body (no robot, soft, shell, reduced or rod part): its convergence weights come from its inertia and root
    // transform (either may be null), its pose spacing from the root while it has six DOFs.
    bool rigidSpacing = false;
    const CRigidBodyInertia* rigidInertia = nullptr;
    const CRootTransform* rigidRoot = nullptr;
    // A robot's entry of IslandStepBindings::robotWeightSources; -1 for other kinds and outside
    // the bindings.
    int32_t robotWeightSources = -1;
};

// What an island's step looks up once for all the assemblies and pipelines of the step, kept in
// the island's Newton work (tarvo_solve.cpp).
struct IslandStepBindings {
    // Set from the start of the step to its end; the rest is used only while it is set.
    bool inStep = false;
    // The step began with no contact work on the island: its assemblies skip the collision
    // detection, the contact Jacobians and the contact block.
    bool noContactWork = false;
    // The step began with no contact work on an island of robots alone, one of them dominated by a
    // heavy link (articulated::compound::RobotMassSpan): its robots start their stages carried
    // on, and a lone one's trials hold its heavy link (tarvo_solve.cpp).
    bool robotsAloneOneDominatedByAHeavyLink = false;
    // An assembly of the running stage met a state it cannot use (a block without values or rows,
    // weights not made for an actor: a state no step writes): the stage ends Diverged. Cleared
    // before each stage's solve.
    mutable bool metUnusableState = false;

    // The members' components, looked up for the member lists and the registry structure below
    // and kept from step to step while neither changes (no island task adds or removes a
    // component, so they also stay where they are during a step).
    ecs::StructureMark mark;
    std::vector<entt::entity> actors;
    std::vector<entt::entity> rigidActors;
    // The rigid actors' assembly and their parts of the stage-local pipelines.
    using RigidAssembly = ecs::BoundSystem<decltype(rigid::EntityAssemble), 1>;
    std::vector<RigidAssembly> rigidAssembly;
    // The robot links among them: the link blocks each assembly of targets 0 - 2 forms.
    uint64_t assembledLinks = 0;
    // Every rigid actor, for the static blocks' regularisation.
    std::vector<rigid::StaticBlockCandidate> staticBlockCandidates;
    std::vector<ecs::BoundSystem<decltype(kRigidPreFirstStage)>> rigidPreFirstStage;
    std::vector<ecs::BoundSystem<decltype(kRigidPreStage)>> rigidPreStage;
    std::vector<ecs::BoundSystem<decltype(kRigidPostStage)>> rigidPostStage;
    std::vector<ecs::BoundSystem<decltype(kRigidPostNewIncrement), 2>> rigidPostNewIncrement;
    // The soft actors' parts of the stage-local pipelines.
    std::vector<entt::entity> softActors;
    std::vector<ecs::BoundSystem<decltype(soft::EntityPreFirstStage)>> softPreFirstStage;
    std::vector<ecs::BoundSystem<decltype(soft::EntityPreStage)>> softPreStage;
    std::vector<ecs::BoundSystem<decltype(soft::EntityPostStage)>> softPostStage;
    // The convergence weights that the first stage marks stale, in member order.
    std::vector<CActorConvergenceWeights*> staleWeights;
    // The members' slices of the island vectors, in member order.
    std::vector<MemberSlice> memberSlices;
    // What the assemblies list of each member, in member order, and the island's contact block.
    std::vector<MemberBlocks> memberBlocks;
    // What the robots' convergence weights read, for the members' robotWeightSources.
    std::vector<ArticulatedWeightSources> robotWeightSources;
    const CIslandContactSnle* islandContact = nullptr;
    // What tells whether the step begins with contact work, in member order.
    std::vector<ContactWorkComponents> contactWork;    // The robots and links whose solution updates run through their bound components.
    PlannedRobots robots;
    // What the island's plan is checked against at the step's start.
    IslandPatternSources patternSources;
};

// The island's step bindings while it is inside its step, else null (with the step, in
// tarvo_solve.cpp).
const IslandStepBindings* InStepBindings(const Registry& registry, entt::entity island);

// ---- defined with the gather and scatter (tarvo_island_solution.cpp)

// A member's slice of the island vectors; none for an articulated link or a member without a
// layout.
std::optional<MemberSlice> LookUpMemberSlice(Registry& registry, entt::entity member);

// GetSolutions and SetSolutions over all the island's members (base 0), through the step's
// bindings when there are any.
void GetIslandSolutions(DenseVectorViewOf<float> destination, Registry& registry, const CIslandDescendants& descendants,
                        const IslandStepBindings* bound);
void SetIslandSolutions(Registry& registry, const CIslandDescendants& descendants,
                        ConstDenseVectorViewOf<float> solution, const IslandStepBindings* bound);

// ---- defined with the stage-local pipelines (tarvo_stage_pipelines.cpp)

// The convergence weights of an actor whose kind refreshes them every step: the first stage marks
// them stale.
CActorConvergenceWeights* WeightsStaleAtFirstStage(Registry& registry, entt::entity actor);

// The stage-local pipelines through the step's bindings, or looking each member up without them.
void PreFirstStage(Registry& registry, const CIslandDescendants& descendants, const IslandStepBindings* bound);
void PreStage(Registry& registry, const CIslandDescendants& descendants, SnleProblem<float>& problem,
              const IslandStepBindings* bound);
void PostStage(Registry& registry, const CIslandDescendants& descendants, const IslandStepBindings* bound);

// ---- defined with the island assembly (tarvo_island_assembly.cpp)

// What the assemblies list of a member.
MemberBlocks LookUpMemberBlocks(Registry& registry, entt::entity actor);

// What an island's assemblies outside its step look up of the members, bound once for a run of
// assemblies (the backward pass's products): the lookups of the unbound path, made once and kept,
// so that the assemblies do what they do unbound. Valid while no member gains or loses a component.
struct IslandAssemblyBindings {
    std::vector<MemberBlocks> memberBlocks;
    std::vector<IslandStepBindings::RigidAssembly> rigidAssembly;
    std::vector<rigid::StaticBlockCandidate> staticBlockCandidates;
    // The robot links among the rigid actors.
    uint64_t links = 0;
    // Nothing near the island to collide with, nor contacts or contact Jacobians left: as in a
    // step that begins so, the assemblies skip the detection, the contact Jacobians and the
    // contact block, which would find and form nothing.
    bool noContactWork = false;
};

void BindIslandAssembly(Registry& registry, const CIslandDescendants& descendants, IslandAssemblyBindings& bound);

// While it lives, the island's assemblies on this thread outside a step read `bound` instead of
// looking the members up (the innermost scope when a wait runs another island's work here).
class ScopedIslandAssemblyBindings {
public:
    ScopedIslandAssemblyBindings(const Registry& registry, entt::entity island, const IslandAssemblyBindings& bound);
    ~ScopedIslandAssemblyBindings();
    ScopedIslandAssemblyBindings(const ScopedIslandAssemblyBindings&) = delete;
    ScopedIslandAssemblyBindings& operator=(const ScopedIslandAssemblyBindings&) = delete;

    struct Binding {
        const Registry* registry = nullptr;
        entt::entity island = entt::null;
        const IslandAssemblyBindings* bound = nullptr;
    };

private:
    Binding _outer;
};

// The bindings an assembly of the island on this thread reads outside a step, else null.
const IslandAssemblyBindings* BoundAssemblyOf(const Registry& registry, entt::entity island);

// A pipeline's part for the soft actors: through the step's bindings of it when there are any,
// else looking each actor up.
template <typename Fn, typename Bound>
void RunSoftPart(Registry& registry, const CIslandDescendants& descendants, const std::vector<Bound>* bound, Fn& fn) {
    if (bound != nullptr) {
        for (const Bound& call : *bound) {
            call(fn);
        }
        return;
    }
    for (const entt::entity e : descendants.softActors) {
        ecs::TryInvokeOnEntity(registry, e, fn);
    }
}

// The same for the rigid actors, with the leading arguments the part takes.
template <typename Fn, typename Bound, typename... Leading>
void RunRigidPart(Registry& registry, const CIslandDescendants& descendants, const std::vector<Bound>* bound,
                  const Fn& fn, const Leading&... leading) {
    if (bound != nullptr) {
        for (const Bound& call : *bound) {
            call(fn, leading...);
        }
        return;
    }
    for (const entt::entity e : descendants.rigidActors) {
        ecs::TryInvokeOnEntity(registry, e, fn, leading...);
    }
}

// The island's member lists as the kinds' list pipelines take them.
inline Span<const entt::entity> ListOf(const std::vector<entt::entity>& entities) {
    return Span<const entt::entity>(entities);
}

// fn on each entity of the list that has its components.
void InvokeForList(Registry& registry, const std::vector<entt::entity>& list, const auto& fn) {
    for (const entt::entity e : list) {
        ecs::TryInvokeOnEntity(registry, e, fn);
    }
}

} // namespace tarvo::solver
