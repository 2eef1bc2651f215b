#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "step/tarvo_contact_pipelines.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "step/tarvo_island.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

// Islands of one free rigid body (no contact work, constraint, robot or prescribed pose) stepped
// together: each body's stage is prepared by the rigid stage operations, its Newton solve runs on
// a lane gathered once from its components, with the island solve's residual, derivative, line
// search and stop rules, and the result is written back once. The general island step costs a
// free body several times its arithmetic (bench/README.md, "Figures behind the step's scheduling").
//
// A lane the batch cannot finish by those rules (the iteration cap reached before convergence, a
// line search that finds no acceptable step, a blow-up, a factorisation that fails) is left untouched beyond its stage preparation, which the island's own step repeats
// to the same values: the caller steps that island the general way.
namespace tarvo::solver {

using Registry = entt::basic_registry<entt::entity>;

// Bodies stepped together in one pass.
inline constexpr int kFreeBodyLanes = 8;

// A free body's components, bound once for its island while the registry's structure holds.
struct FreeBodyBinding {
    ecs::StructureMark mark;
    entt::entity actor = entt::null;
    // The body and its island are of the kind the batch steps (checked when bound).
    bool free = false;
    bool gravity = false;
    CIslandSolverStats* stats = nullptr;
    const CRigidBodyInertia* inertia = nullptr;
    CTimeIntegratorState* intState = nullptr;
    const CRigidState<TimeStep::Previous>* previous = nullptr;
    const CRigidVel<TimeStep::Previous>* previousVel = nullptr;
    CIntegrationRigidStates* states = nullptr;
    CIntegrationRigidVels* vels = nullptr;
    CRigidState<TimeStep::StageStart>* stageStart = nullptr;
    CRigidVel<TimeStep::StageStart>* stageStartVel = nullptr;
    CRootTransform* root = nullptr;
    CRigidState<TimeStep::Current>* current = nullptr;
    CRigidVel<TimeStep::Current>* currentVel = nullptr;
    CRigidStageRotation* stageRotation = nullptr;
    CConvergenceStatus* convergence = nullptr;
    CActorConvergenceWeights* weights = nullptr;
    CActorSnle* snle = nullptr;
    const CActorDofInfo* info = nullptr;
    const CExternalForces* externalForces = nullptr;
    CDirichletBC<float>* dirichlet = nullptr;
    ContactWorkComponents contactWork;
    // The island's last step was finished by the batch.
    bool lastInBatch = false;
};

// Whether the scene's solver settings are the ones the batch follows: Newton with a derivative
// every iteration, the per-actor weighted test, PSD projection always, the residual-norm line
// search, no time limit, no consistency checks, a direct solve of the body's six unknowns,
// Backward Euler, no stage-start contact detection, no recording, no verbose log.
bool FreeBodyBatchApplies(const Registry& registry);

// Binds the island's body when the registry's structure changed since the last binding or the
// island holds another body; returns whether the island is one free body this step (its
// structure is of the batch's kind and it has no contact work and no prescribed pose).
bool BindFreeBody(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                  FreeBodyBinding& binding);

// One island of a batch.
struct FreeBodyIsland {
    entt::entity island = entt::null;
    const CIslandDescendants* descendants = nullptr;
    FreeBodyBinding* body = nullptr;
    // Set by StepFreeBodies: the lane finished its step; otherwise the island's own solve must
    // step it.
    bool done = false;
};

// Steps the listed islands' bodies (at most kFreeBodyLanes), each through its stage, solve,
// stage end and step end as the island step does, and records their stage statistics and
// convergence. Each island's `done` says whether its lane finished.
void StepFreeBodies(Registry& registry, Span<FreeBodyIsland> islands);

// The island's free-body binding when the island is one free body this step (BindFreeBody), else
// null; kept with the island's Newton work (tarvo_solve.cpp). An island that becomes one counts a
// plan build (IslandPlanBuilds).
FreeBodyBinding* FreeBodyOf(Registry& registry, entt::entity island, const CIslandDescendants& descendants);

// The island's body when the binding made for it still holds and is of the batch's kind, whatever
// its contact work and prescribed values this step, else null; looks nothing up but the island's
// record (tarvo_solve.cpp).
FreeBodyBinding* HeldFreeBodyOf(const Registry& registry, entt::entity island, const CIslandDescendants& descendants);

// Whether the binding was made for the island's body, is of the batch's kind and still holds.
bool FreeBodyBindingHolds(const Registry& registry, const CIslandDescendants& descendants,
                          const FreeBodyBinding& binding);

// The pre-step of a body whose binding holds (HeldFreeBodyOf): a rigid body without prescribed
// poses, whose prescribed values are emptied, through the binding.
void PreStepHeldFreeBody(FreeBodyBinding& binding);

// The blocks a bound body's step in the batch reads (the binding itself, its components and the
// arrays they own), those that miss the cache most first: what is worth fetching ahead of it.
std::vector<std::pair<const void*, size_t>> FreeBodyStepBlocks(const FreeBodyBinding& binding);

// Whether the island's last step was finished by the batch.
bool SteppedInFreeBodyBatch(const Registry& registry, entt::entity island);

} // namespace tarvo::solver
