/*
 * Refreshes the contacts of an island's actors by running a fixed chain of steps per actor and
 * contact type. The chain first narrows the conservative colliders to potential ones, then detects
 * active collisions from them, and for the current step sets the normals of those collisions. The
 * data passes through registry components, each step reading what the one before wrote, so the
 * order inside a chain matters. The chains are queued on the task scheduler or run inline, and the
 * pipeline joins them before it returns. The asynchronous chain ends by signalling the actor's own
 * semaphore.
 */
#include "tarvo_contact_pipelines.h"

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"

#include "tarvo_contact.h"
#include "tarvo_contact_detection.h"
#include "tarvo_contact_filter.h"
#include "tarvo_ecs_invoke.h"
#include "tarvo_rigid_contact.h"
#include "tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// One contact type's steps for one actor; each step runs only when the actor has its components.
template <ContactType T, TimeStep S> void RunActorContactSteps(Registry& registry, entt::entity e, bool explicitNormals) {
    ecs::TryInvokeOnEntity(registry, e,
                           [&registry, e](const CBoundingVolume<TimeStep::Current>& volume,
                                          const CConservativePotentialColliders<T>& conservative,
                                          const CContactLayer& layer, const CIslandMemberInfo& member,
                                          CPotentialColliders<T>& potential) {
                               RefreshPotentialColliders<T, S>(registry, e, volume, conservative, layer, member,
                                                               potential);
                           });
    // Reads the CPotentialColliders<T> that the step above has just refreshed, so it must stay
    // second. An actor that lacks the conservative component skips the refresh and is tested
    // against the potential colliders it already holds.
    ecs::TryInvokeOnEntity(registry, e,
                           [&registry, e](const CBoundingVolume<TimeStep::Current>& volume,
                                          const CContactSamples<TimeStep::Current>& samples,
                                          const CContactSamples<TimeStep::StageStart>* stageStartSamples,
                                          const CContactPartitions* partitions,
                                          const CPotentialColliders<T>& potential, CActiveCollisions<T, S>& active) {
                               DetectCollisionsWithPotentialColliders<T, S, false>(
                                   registry, e, volume, samples, stageStartSamples, partitions, potential, active);
                           });
    // Normals are set up on the collisions just detected. The stage-start instantiation contains
    // no such step, so explicitNormals has no effect there.
    if constexpr (S == TimeStep::Current) {
        ecs::TryInvokeOnEntity(registry, e,
                               [&registry, explicitNormals](entt::get_t<TagRigidActor>,
                                                            const CContactSamples<TimeStep::Current>& samples,
                                                            const CRootTransform& root,
                                                            CActiveCollisions<T, TimeStep::Current>& active) {
                                   rigid::SetupActiveCollisionNormals<T>(registry, explicitNormals, samples, root,
                                                                         active);
                               });
    }
    if constexpr (T == ContactType::Async) {
        // The actor's asynchronous contact assembly waits for this.
        if (const auto* semaphore = registry.try_get<CActorAsyncContactSemaphore>(e);
            semaphore != nullptr && semaphore->asyncContactUpToDate != nullptr &&
            !semaphore->asyncContactUpToDate->IsDone()) {
            // Signalled even when the steps above were skipped for lack of components, so that a
            // waiter is not left hanging on such an actor. The IsDone test keeps a later pass from
            // signalling a semaphore that is already done.
            semaphore->asyncContactUpToDate->Done(1);
        }
    }
}

} // namespace

template <TimeStep S>
void CollisionDetectionPipeline(Registry& registry, const CIslandDescendants& descendants) {
    const TaskSemaphore semaphore(0);
    // The bounds and maps of deformable actors are refreshed here, before the barrier, once their
    // kinds exist; rigid actors keep their bounding volumes in their own frames.
    semaphore.Wait();

    // Stays false when the registry context holds no CSimulationParams.
    bool explicitNormals = false;
    if constexpr (S == TimeStep::Current) {
        const auto* simulation = registry.ctx().find<CSimulationParams>();
        explicitNormals = simulation != nullptr && simulation->experimentalEval.explicitNormals;
    }
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const bool threaded = scheduler != nullptr && scheduler->GetNumOtherThreads() > 0;
    const auto run = [&](auto&& fn) {
        if (threaded) {
            scheduler->AddTask(semaphore, "RunActorContactSteps", fn);
        } else {
            fn();
        }
    };
    for (const entt::entity e : descendants.actors) {
        if (!registry.all_of<TagUseContact>(e)) {
            continue;
        }
        // Actors that sample a deformed surface update their samples first, once those kinds exist.
        Registry* reg = &registry;
        // The captures are by value because the loop's locals are gone by the time a queued task
        // runs. The two tasks of an actor may overlap; the components they take as mutable are
        // typed by their own contact type, the shared ones are const.
        run([reg, e, explicitNormals] { RunActorContactSteps<ContactType::Async, S>(*reg, e, explicitNormals); });
        run([reg, e, explicitNormals] { RunActorContactSteps<ContactType::Sync, S>(*reg, e, explicitNormals); });
    }
    // The semaphore is a local and the tasks write components that callers read next, so the
    // function must not return before this wait.
    semaphore.Wait();
}

// The template body lives in this source file, so other units can link only against the time steps
// instantiated here.
template void CollisionDetectionPipeline<TimeStep::Current>(Registry&, const CIslandDescendants&);
template void CollisionDetectionPipeline<TimeStep::StageStart>(Registry&, const CIslandDescendants&);

} // namespace tarvo
