/*
 * Runs each actor kind's work around the implicit stages of an island's step: once before the
 * first stage, before and after every stage, and once after the last. The phases hand data on
 * through the actors' components: what a pre-stage stores as the stage start, the matching
 * post-stage reads back to form the stage's result. Before each solve the states are also gathered
 * into the problem's solution vector. Where step bindings are given, bound parts go through them;
 * without them the same work finds its components through the registry. Both routes have to stay
 * in step.
 */
#include "step/tarvo_stage_pipelines.h"

#include "articulated/tarvo_articulated_stages.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_detection.h"
#include "step/tarvo_contact_pipelines.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rom/tarvo_soft_rom_systems.h"
#include "shell/tarvo_shell_assembly.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island_step_bindings.h"
#include "system/tarvo_simulation.h"

namespace tarvo::solver {


// Null means nothing to mark: the actor either has no weights or carries none of the four tags. A
// shell or a full-order soft actor therefore keeps its weights valid across the start of a step.
CActorConvergenceWeights* WeightsStaleAtFirstStage(Registry& registry, entt::entity actor) {
    auto* weights = registry.try_get<CActorConvergenceWeights>(actor);
    return weights != nullptr && registry.any_of<TagArticulatedActor, TagRigidActor, TagRomActor, TagRodActor>(actor)
               ? weights
               : nullptr;
}

void PreFirstStage(Registry& registry, const CIslandDescendants& descendants, const IslandStepBindings* bound) {
    if (bound != nullptr) {
        // No tag is tested on this route, so the bound list has to hold just the weights that
        // WeightsStaleAtFirstStage would pick for these actors, and its pointers have to be still
        // alive.
        for (CActorConvergenceWeights* weights : bound->staleWeights) {
            weights->isValid = false;
        }
    } else {
        for (const entt::entity actor : descendants.actors) {
            if (CActorConvergenceWeights* weights = WeightsStaleAtFirstStage(registry, actor)) {
                weights->isValid = false;
            }
        }
    }
    // The member's address is formed only when bindings exist, since a null `bound` may not be
    // dereferenced even for that; a null pointer goes in its place.
    RunSoftPart(registry, descendants, bound != nullptr ? &bound->softPreFirstStage : nullptr,
                soft::EntityPreFirstStage);
    InvokeForList(registry, descendants.shellActors, &shell::EntityPreFirstStage);
    // The lambda's parameters are also its filter: a rod lacking one of these components is
    // skipped, so adding a parameter narrows the set of rods served. The tag carries no data and
    // only selects.
    InvokeForList(registry, descendants.rodActors,
                  [](entt::get_t<TagRodActor>, const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                     const rod::RodPreviousVelocity& previousVelocity, rod::RodVelocityBundle& velocities,
                     const CRodPose<TimeStep::Previous>& previous, CIntegrationRodPoses& poses) {
                      rod::EntityPreFirstStage(intState, polyline, previousVelocity, velocities, previous, poses);
                  });
    RunRigidPart(registry, descendants, bound != nullptr ? &bound->rigidPreFirstStage : nullptr, kRigidPreFirstStage);
    // Then articulated compounds and links, the reduced-order actors, then the soft skinned
    // parts' posed velocities.
    if (!descendants.compoundActors.empty()) {
        if (bound != nullptr) {
            articulated::compound::PreFirstStagePipeline(registry, bound->robots.stages);
        } else {
            // The unbound route hands over all the island's actors, not just `compoundActors`, so
            // the pipeline has to pick out its own among other kinds.
            articulated::compound::PreFirstStagePipeline(registry, Span<const entt::entity>(descendants.actors));
        }
    }
    InvokeForList(registry, descendants.softActors, &rom::EntityPreFirstStage);
    InvokeForList(registry, descendants.softSkinnedActors, &skinned::EntityPreFirstStage);
}

// Every kind's stage-start state is set before the gather, and contact data comes last. Gathered
// any earlier, the solution would take up states that a later pre-stage still changes, and Newton
// would start from a mix of old and new.
void PreStage(Registry& registry, const CIslandDescendants& descendants, SnleProblem<float>& problem,
              const IslandStepBindings* bound) {
    RunRigidPart(registry, descendants, bound != nullptr ? &bound->rigidPreStage : nullptr, kRigidPreStage);
    RunSoftPart(registry, descendants, bound != nullptr ? &bound->softPreStage : nullptr, soft::EntityPreStage);
    InvokeForList(registry, descendants.shellActors, &shell::EntityPreStage);
    // Then the rods', then reduced-order, compound, skinned and blended ones.
    InvokeForList(registry, descendants.rodActors,
                  [](entt::get_t<TagRodActor>, const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                     rod::RodVelocityBundle& velocities, rod::RodStageStartVelocity& stageStartVelocity,
                     CIntegrationRodPoses& poses, CRodPose<TimeStep::StageStart>& stageStart) {
                      // The stage-start pose and velocity written here are the ones PostStage
                      // takes as read-only input, so each rod needs this call before its stage
                      // end.
                      rod::EntityPreStage(intState, polyline, velocities, stageStartVelocity, poses, stageStart);
                  });
    rom::PreStagePipeline(registry, Span<const entt::entity>(descendants.softActors));
    if (!descendants.compoundActors.empty()) {
        if (bound != nullptr) {
            articulated::compound::PreStagePipeline(registry, bound->robots.stages);
        } else {
            articulated::compound::PreStagePipeline(registry, Span<const entt::entity>(descendants.actors));
        }
    }
    // The posed layer follows the skeleton's stage-start pose; blended skins then take it up.
    skinned::PreStagePipeline(registry, ListOf(descendants.softSkinnedActors));
    blended::PreStagePipeline(registry, ListOf(descendants.blendedActors));
    // In place: the members' slices are rewritten, every other entry keeps its value.
    const auto x = problem.GetSolution();
    // GetSolution gives a read-only view; the cast lets the gather write straight into the
    // problem's own storage, over its full length, without a copy.
    GetIslandSolutions(DenseVectorViewOf<float>(const_cast<float*>(x.Data()), x.Rows()), registry, descendants, bound);
    // The problem does not notice a write through the cast pointer. Without this call, values
    // cached for the former solution could be taken for those of the new starting point.
    problem.InvalidateCachedData();
    // Stage-start contact data: with explicit normals the contacts themselves are detected at the
    // stage start; otherwise only deformable kinds have stage-start maps and samples to refresh.
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    // A scene without simulation parameters counts as one without explicit normals and takes the
    // other branch.
    if (simulation != nullptr && simulation->experimentalEval.explicitNormals) {
        CollisionDetectionPipeline<TimeStep::StageStart>(registry, descendants);
    } else {
        UpdateStageStartDataPipeline(registry, descendants);
    }
}

// The rods' stage end takes the convergence status as input, so that status has to be this stage's
// before the call; one left from the stage before would be applied to the wrong result.
void PostStage(Registry& registry, const CIslandDescendants& descendants, const IslandStepBindings* bound) {
    RunSoftPart(registry, descendants, bound != nullptr ? &bound->softPostStage : nullptr, soft::EntityPostStage);
    InvokeForList(registry, descendants.shellActors, &shell::EntityPostStage);
    InvokeForList(registry, descendants.rodActors,
                  [](entt::get_t<TagRodActor>, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const CRodPose<TimeStep::StageStart>& stageStart,
                     const rod::RodStageStartVelocity& stageStartVelocity, CRodPose<TimeStep::Current>& current,
                     rod::RodVelocity& velocity, rod::RodVelocityBundle& velocities, CIntegrationRodPoses& poses) {
                      rod::EntityPostStage(status, intState, stageStart, stageStartVelocity, current, velocity,
                                           velocities, poses);
                  });
    RunRigidPart(registry, descendants, bound != nullptr ? &bound->rigidPostStage : nullptr, kRigidPostStage);
    // Then compound stage ends, the reduced-order ones, then the soft skinned parts'.
    if (!descendants.compoundActors.empty()) {
        if (bound != nullptr) {
            // The bound route also passes the joint-space robots, which the unbound one has no
            // argument for. The span only views the bindings' array, so the bindings must outlive
            // the call.
            articulated::compound::PostStagePipeline(
                registry, bound->robots.stages,
                Span<const articulated::compound::JointSpaceRobot>(bound->robots.jointSpace.data(),
                                                                  bound->robots.jointSpace.size()));
        } else {
            articulated::compound::PostStagePipeline(registry, Span<const entt::entity>(descendants.actors));
        }
    }
    rom::PostStagePipeline(registry, Span<const entt::entity>(descendants.softActors));
    // Blended actors have no stage end: they are brought up to date in PreStage and after the last
    // stage only.
    InvokeForList(registry, descendants.softSkinnedActors, &skinned::EntityPostStage);
}

// Null bindings send every part down its registry route, for callers that hold no step bindings.
void PreFirstStageLocalPipeline(Registry& registry, const CIslandDescendants& descendants) {
    PreFirstStage(registry, descendants, nullptr);
}

void PreStageLocalPipeline(Registry& registry, const CIslandDescendants& descendants, SnleProblem<float>& problem) {
    PreStage(registry, descendants, problem, nullptr);
}

void PostStageLocalPipeline(Registry& registry, const CIslandDescendants& descendants) {
    PostStage(registry, descendants, nullptr);
}

// Here `bound` changes only how the compounds are reached; soft, shell, rod and rigid actors go
// through the island's lists either way.
void PostLastStageLocalPipeline(Registry& registry, const CIslandDescendants& descendants,
                                const IslandStepBindings* bound) {
    InvokeForList(registry, descendants.softActors, &soft::EntityPostLastStage);
    InvokeForList(registry, descendants.shellActors, &shell::EntityPostLastStage);
    // Then the rods' step ends.
    InvokeForList(registry, descendants.rodActors,
                  [](entt::get_t<TagRodActor>, const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                     CRodPose<TimeStep::Current>& current, rod::RodVelocity& velocity,
                     rod::RodVelocityBundle& velocities, CIntegrationRodPoses& poses) {
                      rod::EntityPostLastStage(intState, polyline, current, velocity, velocities, poses);
                  });
    // The rigid list can hold robot links as well. NotALink keeps them out of this step end, which
    // writes the current state, velocity and root transform.
    InvokeForList(registry, descendants.rigidActors,
                  [](RigidFilter, NotALink, const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                     const CIntegrationRigidStates& states, const CIntegrationRigidVels& vels,
                     CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                     CRootTransform& rootTransform) {
                      rigid::EntityPostLastStage(inertia, intState, states, vels, current, currentVel, rootTransform);
                  });
    if (!descendants.compoundActors.empty()) {
        if (bound != nullptr) {
            articulated::compound::PostLastStagePipeline(registry, bound->robots.stages);
        } else {
            articulated::compound::PostLastStagePipeline(registry, Span<const entt::entity>(descendants.actors));
        }
    }
    InvokeForList(registry, descendants.softActors, &rom::EntityPostLastStage);
    // Skinned parts go before blended ones, as in PreStage, because a blended skin takes up the
    // posed layer.
    skinned::PostLastStagePipeline(registry, ListOf(descendants.softSkinnedActors));
    blended::PostLastStagePipeline(registry, ListOf(descendants.blendedActors));
    // Then the soft actors' rigid-transform evaluation; the far-field detection runs last, in
    // member order.
    for (const entt::entity actor : descendants.actors) {
        ecs::TryInvokeOnEntity(registry, actor, &soft::UpdateRigidTransformEval);
    }
    // A second loop rather than a second statement in the first: every soft actor's rigid
    // transform is evaluated before any far-field detection starts. An actor needs both components
    // to be detected here; with one of them it is passed over.
    for (const entt::entity actor : descendants.actors) {
        if (registry.all_of<TagUseContact, CRequiresFarSdfEvaluation>(actor)) {
            FarSdfCollisionDetection(registry, actor);
        }
    }
}

} // namespace tarvo::solver
