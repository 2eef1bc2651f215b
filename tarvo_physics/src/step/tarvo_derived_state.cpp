/*
 * Brings an island's derived state, Jacobians and contacts up to date for one gradient target
 * before assembly. UpdateDerivedStateBeforeAssembly refreshes the derived state, starts the
 * Jacobian work as a task or runs it in place, detects collisions meanwhile and then sets up the
 * contact Jacobians. The stages are called through a DerivedStatePipelines table, so a caller can
 * replace them. One semaphore ties the task to the call, which does not return before the task is
 * done.
 */
#include "step/tarvo_derived_state.h"

#include <optional>

#include "tarvo_core/tasks/task_scheduler.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_stages.h"
#include "step/tarvo_contact_jacobians.h"
#include "step/tarvo_contact_pipelines.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rod/tarvo_rod_skinning.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "step/tarvo_island_plan.h"
#include "step/tarvo_island_step_bindings.h"

namespace tarvo::solver {


// The table is built on the first call, which the language makes safe for concurrent callers, and
// lives until the program ends. A Jacobian task can therefore keep its address.
const DerivedStatePipelines& DefaultDerivedStatePipelines() {
    static const DerivedStatePipelines pipelines = [] {
        const auto none = [](Registry&, Span<const entt::entity>) {};
        const auto noEntity = [](Registry&, entt::entity) {};
        DerivedStatePipelines p;
        p.compoundDerivedState = articulated::compound::UpdateDerivedStatePipeline;
        p.skinnedDerivedState = skinned::UpdateDerivedStatePipeline;
        p.blendedDerivedState = blended::UpdateDerivedStatePipeline;
        p.compoundStateJacobiansStageStart = articulated::compound::UpdateJacobiansStatePipeline<TimeStep::StageStart>;
        p.compoundStateJacobiansCurrent = articulated::compound::UpdateJacobiansStatePipeline<TimeStep::Current>;
        p.compoundInputJacobiansCurrent = articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Current>;
        p.compoundInputJacobiansPrevious = articulated::compound::UpdateJacobiansInputPipeline<TimeStep::Previous>;
        p.linkJacobian = articulated::rigid::EntityUpdateJacobian;
        p.plannedLinkJacobians = RobotsLinkJacobians;
        p.skinnedJacobians = skinned::UpdateJacobiansPipeline;
        p.blendedJacobians = blended::UpdateJacobiansPipeline;
        // Wraps a function over components in the registry-and-actor form that this hook has.
        p.rodSkinningJacobian = [](Registry& registry, entt::entity actor) {
            ecs::TryInvokeOnEntity(registry, actor, &rod::ResolveRodSkinningJacobian);
        };
        p.collisionDetection = CollisionDetectionPipeline<TimeStep::Current>;
        p.contactJacobians = ContactJacobiansPipeline;
        return p;
    }();
    return pipelines;
}

namespace {

// The body of the Jacobian work, the same whether run in place or as a task: compounds first, then
// articulated links, and for the current state also the skinned, blended and rod skinning
// Jacobians. A null planned means that no robots were planned and the full lists are used.
void RunJacobianTask(Registry& registry, GradTarget target, const CIslandDescendants& descendants,
                     const DerivedStatePipelines& pipelines, const PlannedRobots* planned) {
    const Span<const entt::entity> compounds = ListOf(descendants.compoundActors);
    // The cases are the numeric values of GradTarget, so renumbering that enum would silently send
    // targets to other pipelines. Only case 0 uses the shorter list of a plan; the other targets
    // take all compounds even when a plan is given.
    switch (int32_t(target)) {
    case 1:
        pipelines.compoundStateJacobiansStageStart(registry, compounds);
        break;
    case 3:
        pipelines.compoundInputJacobiansCurrent(registry, compounds);
        break;
    case 4:
        pipelines.compoundInputJacobiansPrevious(registry, compounds);
        break;
    case 0:
        // Robots stepped in their joint coordinates read no stored Jacobian.
        pipelines.compoundStateJacobiansCurrent(registry,
                                                planned != nullptr ? ListOf(planned->jacobianCompounds) : compounds);
        break;
    default:
        // 2 and any other value.
        pipelines.compoundStateJacobiansCurrent(registry, compounds);
        break;
    }
    // The planned hook handles the links in one call and replaces the loop. It is the one hook
    // tested before use, so a table that leaves it empty still works with a plan, through
    // linkJacobian.
    if (planned != nullptr && pipelines.plannedLinkJacobians) {
        pipelines.plannedLinkJacobians(*planned, target);
    } else {
        for (const entt::entity actor : descendants.rigidActors) {
            if (registry.all_of<TagArticulatedLinkActor>(actor)) {
                pipelines.linkJacobian(registry, actor);
            }
        }
    }
    // The remaining Jacobians are refreshed for the current state alone; the other targets leave
    // them as they are.
    if (target != GradTarget::CurrentState) {
        return;
    }
    pipelines.skinnedJacobians(registry, ListOf(descendants.softSkinnedActors));
    pipelines.blendedJacobians(registry, ListOf(descendants.blendedActors));
    for (const entt::entity actor : descendants.rodActors) {
        pipelines.rodSkinningJacobian(registry, actor);
    }
}

} // namespace

void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, Registry& registry, GradTarget target,
                                const CIslandDescendants& descendants) {
    UpdateJacobiansSubpipeline(semaphore, registry, target, descendants, DefaultDerivedStatePipelines());
}

void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, Registry& registry, GradTarget target,
                                const CIslandDescendants& descendants, const DerivedStatePipelines& pipelines,
                                const PlannedRobots* planned) {
    // Returns without touching the semaphore, so a later wait on it finds nothing pending from
    // here.
    if (HasOnlyRigidActors(descendants)) {
        return;
    }
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    // With no other worker to take the task, the work is finished before the return and the
    // semaphore is again left alone.
    if (scheduler == nullptr || scheduler->GetNumOtherThreads() == 0) {
        RunJacobianTask(registry, target, descendants, pipelines, planned);
        return;
    }
    // The task holds the addresses of the registry, the descendants, the pipelines and the plan,
    // not copies. The caller must keep all four alive and unchanged until it has waited on the
    // semaphore.
    scheduler->AddTask(semaphore, "UpdateJacobiansSubpipeline",
                       [registryPtr = &registry, target, descendantsPtr = &descendants, pipelinesPtr = &pipelines,
                        planned] { RunJacobianTask(*registryPtr, target, *descendantsPtr, *pipelinesPtr, planned); });
}

void UpdateDerivedStateBeforeAssembly(Registry& registry, GradTarget target, const CIslandDescendants& descendants) {
    UpdateDerivedStateBeforeAssembly(registry, target, descendants, DefaultDerivedStatePipelines());
}

// With withContact false, both the detection and the contact Jacobians are left out and only the
// state and its Jacobians are updated. For GradTarget::DerivedState nothing is computed at all.
void UpdateDerivedStateBeforeAssembly(Registry& registry, GradTarget target, const CIslandDescendants& descendants,
                                      const DerivedStatePipelines& pipelines, bool withContact,
                                      const PlannedRobots* planned) {
    // An island of rigid bodies alone starts no Jacobian task, nor does any island without another
    // worker, so nothing ever raises its semaphore: the shared one that stays at zero serves them.
    std::optional<TaskSemaphore> own;
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(
        !HasOnlyRigidActors(descendants) && ecs::detail::SchedulerWithOtherWorkers() != nullptr, own);
    if (target != GradTarget::DerivedState) {
        // The derived state is updated ahead of the Jacobian task, so that the task does not read
        // it while it is being rewritten. Other targets skip this step and go straight to the
        // Jacobians.
        if (target == GradTarget::CurrentState) {
            pipelines.compoundDerivedState(registry, ListOf(descendants.compoundActors));
            pipelines.skinnedDerivedState(registry, ListOf(descendants.softSkinnedActors));
            pipelines.blendedDerivedState(registry, ListOf(descendants.blendedActors));
        }
        UpdateJacobiansSubpipeline(semaphore, registry, target, descendants, pipelines, planned);
        // Contacts are handled for the current and previous state only; the remaining targets end
        // with the Jacobian task.
        if (withContact && (target == GradTarget::CurrentState || target == GradTarget::PreviousState)) {
            // Runs beside the Jacobian task; the contact Jacobians join it through the semaphore.
            pipelines.collisionDetection(registry, descendants);
            if (target == GradTarget::CurrentState && planned != nullptr && planned->contactWork &&
                planned->rowsOnTouch) {
                // A long robot's links that this pass found touching get their rows after the walks
                // of the others and before the contact Jacobians read them.
                semaphore.Wait();
                // The wait above matters for the plan too, since the Jacobian task reads it
                // through the same pointer that is passed on here as writable. The object behind
                // planned must therefore not itself be declared const.
                WriteTouchingRobotsContactRows(registry, const_cast<PlannedRobots&>(*planned),
                                               Span<const entt::entity>(descendants.actors));
            }
            pipelines.contactJacobians(registry, target, descendants, semaphore);
        }
    }
    // Whatever the target, nothing started here outlives the call.
    semaphore.Wait();
}

} // namespace tarvo::solver
