/*
 * Brings the contact data of one island up to date before an assembly, and tells whether the
 * island has any contact work at all. A pass first refreshes bounds, maps, hash tables and
 * deformed samples, then lists serially the actors with work, then runs their steps in parallel.
 * For each actor and contact type the potential colliders feed the narrow phase, whose records
 * then receive lost stage-start contacts and finally their normals. Those last two steps belong to
 * the current step only, the former to explicit normals. The asynchronous assembly is held back by
 * a per-actor semaphore that is signalled here once detection is done. The merge of stage-start
 * contacts relies on record lists sorted by collider, then partition.
 */
#include "step/tarvo_contact_pipelines.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "deformable/tarvo_contact_sample_positions.h"
#include "deformable/tarvo_deformable_normals.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "kernels/tarvo_prefetch.h"
#include "rigid/tarvo_rigid_contact.h"
#include "rod/tarvo_rod_contact.h"
#include "rod/tarvo_rod_skinning.h"
#include "shell/tarvo_shell_assembly.h"
#include "articulated/tarvo_articulated_skin.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Whether one contact type's steps would change nothing for the actor: it has no broad-phase
// partner, no potential collider and no record left from an earlier pass (nor a stage-start
// record to carry over: given only when there is one to carry over). Each component is null when
// the actor has none. Most actors of a scene touch nothing most of the time.
template <ContactType T, TimeStep S>
bool NoContactWorkOf(const CConservativePotentialColliders<T>* partners, const CPotentialColliders<T>* potential,
                     const CActiveCollisions<T, S>* records,
                     const CActiveCollisions<T, TimeStep::StageStart>* stageStartRecords) {
    // An absent component and an empty list count the same, so callers may pass the result of
    // try_get unchecked.
    const auto empty = [](const auto* component) { return component == nullptr || component->value.empty(); };
    // Leftover records count as work even without a partner: detection has to run once more to
    // clear them, otherwise the assembly would go on using contacts of an earlier pass.
    return empty(partners) && empty(potential) && empty(records) && empty(stageStartRecords);
}

// Looks up the lists of one actor and contact type and hands them to NoContactWorkOf. The records
// examined are those of the pass's own time step S.
template <ContactType T, TimeStep S>
bool HasNoContactWork(const Registry& registry, entt::entity e, bool explicitNormals) {
    const CActiveCollisions<T, TimeStep::StageStart>* stageStart = nullptr;
    if constexpr (S == TimeStep::Current) {
        // The stage-start list matters only where AddStageStartCollisionDetection will run, that
        // is in a current-step pass with explicit normals. In other passes it stays null and
        // therefore counts as empty, so old stage-start records alone do not make an actor run.
        if (explicitNormals) {
            stageStart = registry.try_get<CActiveCollisions<T, TimeStep::StageStart>>(e);
        }
    }
    return NoContactWorkOf<T, S>(registry.try_get<CConservativePotentialColliders<T>>(e),
                                 registry.try_get<CPotentialColliders<T>>(e),
                                 registry.try_get<CActiveCollisions<T, S>>(e), stageStart);
}

// The asynchronous contact assembly of an actor waits for its detection; one with nothing to
// detect is done at once.
void SignalAsyncContactDetected(Registry& registry, entt::entity e) {
    // The IsDone test makes repeated calls harmless: the pipeline runs many times in a solve, and
    // a pass that finds the semaphore already released must not count it down again.
    if (const auto* semaphore = registry.try_get<CActorAsyncContactSemaphore>(e);
        semaphore != nullptr && semaphore->asyncContactUpToDate != nullptr &&
        !semaphore->asyncContactUpToDate->IsDone()) {
        semaphore->asyncContactUpToDate->Done(1);
    }
}

// Requests only the array of ActiveCollision entries itself; the sample arrays that each entry
// owns lie elsewhere and are not covered.
template <ContactType T, TimeStep S> void PrefetchRecords(const Registry& registry, entt::entity e) {
    if (const auto* records = registry.try_get<CActiveCollisions<T, S>>(e)) {
        PrefetchLines(records->value.data(), records->value.size() * sizeof(ActiveCollision));
    }
}

// One contact type's steps for one actor; each step runs only when the actor has its components.
template <ContactType T, TimeStep S>
void RunActorContactSteps(Registry& registry, entt::entity e, bool explicitNormals,
                          const PlacedColliderVolumes* placed, bool rebuildPairSets) {
    // Must come first: it fills the potential colliders that the narrow phase below takes as const
    // input.
    ecs::TryInvokeOnEntity(
        registry, e,
        [&registry, e, placed, rebuildPairSets](const CBoundingVolume<TimeStep::Current>& volume,
                                                const CConservativePotentialColliders<T>& conservative,
                                                const CContactLayer& layer, const CIslandMemberInfo& member,
                                                CPotentialColliders<T>& potential) {
            contact::PreparePotentialColliders<T, S>(registry, e, volume, conservative, layer, member, potential,
                                                     placed, rebuildPairSets);
        });
    // Rewrites the active collisions from the potential colliders just prepared. The steps further
    // down only add to these records or complete them.
    ecs::TryInvokeOnEntity(registry, e,
                           [&registry, e](const CBoundingVolume<TimeStep::Current>& volume,
                                          const CContactSamples<TimeStep::Current>& samples,
                                          const CContactSamples<TimeStep::StageStart>* stageStartSamples,
                                          const CContactPartitions* partitions,
                                          const CPotentialColliders<T>& potential, CActiveCollisions<T, S>& active) {
                               DetectCollisionsWithPotentialColliders<T, S, false>(
                                   registry, e, volume, samples, stageStartSamples, partitions, potential, active);
                           });
    if constexpr (S == TimeStep::Current) {
        // The check sits between detection and the stage-start merge so that it compares the pair
        // set with what the narrow phase found, before placeholder records and re-added samples
        // are mixed in. It runs only when CPairSetCheck is in the registry context.
        if (registry.ctx().contains<CPairSetCheck>()) {
            ecs::TryInvokeOnEntity(
                registry, e,
                [&registry, e](const CBoundingVolume<TimeStep::Current>& volume,
                               const CConservativePotentialColliders<T>& conservative, const CContactLayer& layer,
                               const CIslandMemberInfo& member, const CPotentialColliders<T>& potential,
                               const CActiveCollisions<T, TimeStep::Current>& records) {
                    contact::CheckPairSet<T>(registry, e, volume, conservative, layer, member, potential, records);
                });
        }
        // Has to precede the normal setups below: the samples it appends need normals like the
        // detected ones, and they would be left without if the order were swapped.
        if (explicitNormals) {
            ecs::TryInvokeOnEntity(registry, e,
                                   [&registry, e](const CColliderInfo& info,
                                                  const CContactSamples<TimeStep::Current>& samples,
                                                  const CActiveCollisions<T, TimeStep::StageStart>& stageStart,
                                                  CActiveCollisions<T, TimeStep::Current>& current,
                                                  CContactCorrespondence<T>& correspondence) {
                                       AddStageStartCollisionDetection<T>(registry, e, info, samples, stageStart,
                                                                          current, correspondence);
                                   });
        }
        // Tetrahedral boundaries first, then triangle surfaces (shells and rods take theirs
        // elsewhere), then rigid bodies.
        ecs::TryInvokeOnEntity(
            registry, e,
            [explicitNormals](entt::exclude_t<TagShellActor, TagRodActor>, const CFemBoundaryDiscretization& fem,
                              const CFinalDisplacementRef<TimeStep::Current>& current,
                              const CFinalDisplacementRef<TimeStep::StageStart>& stageStart, const CRootTransform& root,
                              const CContactSamples<TimeStep::Current>&, CActiveCollisions<T, TimeStep::Current>& active) {
                deformable::SetupActiveCollisionNormals<T>(explicitNormals, fem, current, stageStart, root, active);
            });
        ecs::TryInvokeOnEntity(
            registry, e,
            [explicitNormals](entt::exclude_t<TagShellActor, TagRodActor>, const CFemSurfaceDiscretization& fem,
                              const CFinalDisplacementRef<TimeStep::Current>& current,
                              const CFinalDisplacementRef<TimeStep::StageStart>& stageStart, const CRootTransform& root,
                              const CContactSamples<TimeStep::Current>&, CActiveCollisions<T, TimeStep::Current>& active) {
                deformable::SetupActiveCollisionNormals<T>(explicitNormals, fem, current, stageStart, root, active);
            });
        // Rigid actors need no displacement, only the root transform, and this variant also takes
        // the registry.
        ecs::TryInvokeOnEntity(registry, e,
                               [&registry, explicitNormals](entt::get_t<TagRigidActor>,
                                                            const CContactSamples<TimeStep::Current>& samples,
                                                            const CRootTransform& root,
                                                            CActiveCollisions<T, TimeStep::Current>& active) {
                                   rigid::SetupActiveCollisionNormals<T>(registry, explicitNormals, samples, root,
                                                                         active);
                               });
    }
    // Signalled last, after the normals are set; any earlier and the waiting assembly could read
    // records that are still being written.
    if constexpr (T == ContactType::Async) {
        // The actor's asynchronous contact assembly waits for this.
        SignalAsyncContactDetected(registry, e);
    }
}

} // namespace

namespace {

// The list order: collider as unsigned, then partition.
bool KeyBefore(const ActiveCollision& a, const ActiveCollision& b) {
    // A strict order: two records with equal keys are before each other in neither direction. For
    // example (collider 3, partition 1) comes before (3, 2), and both come before (5, 0).
    // Comparing the integral values matches the order in which the merge below advances its
    // cursors.
    const uint32_t ca = entt::to_integral(a.collider);
    const uint32_t cb = entt::to_integral(b.collider);
    return ca != cb ? ca < cb : a.result.partitionIndex < b.result.partitionIndex;
}

} // namespace

// Works in two sweeps: the first collects the stage-start records of vanished partners, the second
// merges empty copies of them into the current list. Both lists must be sorted by KeyBefore. With
// stage start (3,0), (3,1), (7,0), where only (3,0) and (7,0) hold samples, and current (7,0),
// partner 3 is missing, so the result is (3,0), (3,1), (7,0) with the first two empty.
void AddMissingStageStartCollisions(const std::vector<ActiveCollision>& stageStart,
                                    std::vector<ActiveCollision>& current) {
    // Pointers into the stage-start list, which is const and not resized here, so they stay valid
    // through the merge.
    std::vector<const ActiveCollision*> remembered;
    size_t cursor = 0;
    for (size_t g = 0; g < stageStart.size();) {
        const entt::entity partner = stageStart[g].collider;
        const uint32_t key = entt::to_integral(partner);
        size_t end = g;
        bool anyContact = false;
        // Records of one partner are adjacent, so this gathers them into the group from g to end
        // and notes whether any of its partitions held a sample.
        while (end < stageStart.size() && stageStart[end].collider == partner) {
            anyContact = anyContact || !stageStart[end].result.sampleIndices.empty();
            ++end;
        }
        // The cursor never moves back, since partners arrive in ascending order; the whole sweep
        // is linear in the two lists.
        while (cursor < current.size() && entt::to_integral(current[cursor].collider) < key) {
            ++cursor;
        }
        // One current record of the partner, whatever its partition, is enough to count as
        // present. Partitions that are missing beside it are not added.
        const bool present = cursor < current.size() && current[cursor].collider == partner;
        // The group is taken whole, including partitions without samples, as soon as one of its
        // records had a contact. A partner that never touched at the stage start is skipped.
        if (!present && anyContact) {
            for (size_t k = g; k < end; ++k) {
                remembered.push_back(&stageStart[k]);
            }
        }
        g = end;
    }
    // The usual outcome: the current list is left exactly as it was, with no allocation for a
    // merged copy.
    if (remembered.empty()) {
        return;
    }
    std::vector<ActiveCollision> merged;
    // The final size is known exactly, so the list does not reallocate while it is being filled.
    merged.reserve(current.size() + remembered.size());
    size_t next = 0;
    for (ActiveCollision& record : current) {
        // Places each placeholder ahead of the first current record that sorts after it, which
        // keeps the merged list sorted for the matching done by the caller.
        while (next < remembered.size() && KeyBefore(*remembered[next], record)) {
            ActiveCollision& placeholder = merged.emplace_back();
            placeholder.collider = remembered[next]->collider;
            placeholder.result.partitionIndex = remembered[next]->result.partitionIndex;
            ++next;
        }
        merged.push_back(std::move(record));
    }
    // What remains sorts after the last current record. With an empty current list every
    // placeholder is added here.
    for (; next < remembered.size(); ++next) {
        ActiveCollision& placeholder = merged.emplace_back();
        placeholder.collider = remembered[next]->collider;
        placeholder.result.partitionIndex = remembered[next]->result.partitionIndex;
    }
    // Replaces the elements of the list, so references or pointers into it taken before the call
    // are no longer valid.
    current = std::move(merged);
}

// Walks the two sorted record lists side by side and, for each pair with the same collider and
// partition, appends the lost samples to the parallel arrays of the current record. Every append
// in the loop below must keep those arrays in step, because entry i of each describes the same
// contact. The actor needs a CRootTransform, as does each collider with missing samples, which
// also needs ContactParams.
template <ContactType T>
void AddStageStartCollisionDetection(const Registry& registry, entt::entity actor, const CColliderInfo& info,
                                     const CContactSamples<TimeStep::Current>& samples,
                                     const CActiveCollisions<T, TimeStep::StageStart>& stageStart,
                                     CActiveCollisions<T, TimeStep::Current>& current,
                                     CContactCorrespondence<T>& correspondence) {
    const TransformRT& actorFrame = registry.get<CRootTransform>(actor).worldFromLocal;
    // Comes before the loop, both because it may replace the list being iterated and because a
    // vanished partner needs a record to which its samples can be re-added.
    AddMissingStageStartCollisions(stageStart.value, current.value);
    const bool paddedThreshold = info.type == ColliderType::None || info.type == ColliderType::PointCloud;
    size_t cursor = 0;
    for (ActiveCollision& c : current.value) {
        // Skips stage-start records that have no current counterpart; after the call above these
        // are partitions of a partner that is still present, or partners that held no samples.
        while (cursor < stageStart.value.size() && KeyBefore(stageStart.value[cursor], c)) {
            ++cursor;
        }
        // A contact that is new since the stage start has nothing to carry over. The cursor stays
        // where it is, since the stage-start record there may still match a later current record.
        if (cursor >= stageStart.value.size() || stageStart.value[cursor].collider != c.collider ||
            stageStart.value[cursor].result.partitionIndex != c.result.partitionIndex) {
            continue;
        }
        const ContactDetectionResult& s = stageStart.value[cursor].result;
        ++cursor;
        ContactDetectionResult& r = c.result;
        const auto span = [](const DynamicArray<int>& a) { return Span<const int>(a.data(), a.size()); };
        // Without collider point indices on either side a contact is identified by its sample
        // alone; otherwise by sample and collider point together, since one sample may then touch
        // several points. A placeholder has no indices of its own, but those of the stage start
        // are enough to select the second form. The comparison is finished before the first
        // push_back below, which could move the arrays these spans view.
        const Span<const ContactCorrespondence::MissingSample> missing =
            s.colliderPointIndices.empty() && r.colliderPointIndices.empty()
                ? correspondence.GetMissingSamplesImpl(span(s.sampleIndices), span(r.sampleIndices))
                : correspondence.GetMissingSamplesImpl(span(s.sampleIndices), span(s.colliderPointIndices),
                                                       span(r.sampleIndices), span(r.colliderPointIndices));
        if (missing.empty()) {
            continue;
        }
        const bool mapped = registry.all_of<CSdfMapping<TimeStep::Current>>(c.collider);
        const TransformRT& partnerFrame = registry.get<CRootTransform>(c.collider).worldFromLocal;
        // Takes points from the actor's local frame to world space and from there into the
        // collider's local frame.
        const TransformRT relative = partnerFrame.Inverse() * actorFrame;
        // An unmapped collider is given one rotation for the whole record, a mapped one gets a
        // rotation per sample in the loop below. A record that already has samples is left alone
        // here. The test must precede the loop, which makes sampleIndices non-empty.
        if (r.sampleIndices.empty() && !mapped) {
            r.colliderRotations.push_back(RotationColumns(partnerFrame));
            if (!s.colliderRotations.empty()) {
                r.stageStartColliderRotations.push_back(s.colliderRotations[0]);
            }
        }
        const ContactParams& partnerParams = registry.get<ContactParams>(c.collider);
        // A lost sample is given exactly the distance at which contact begins for this pair. With
        // a default threshold of 0.010 and an extra padding of 0.002, an actor of type None or
        // PointCloud gets 0.012 and other types get 0.010.
        const float threshold = partnerParams.penaltyThresholdDefault +
                                (paddedThreshold ? partnerParams.penaltyThresholdExtraPadding : 0.0f);
        // Decided once, before samples are added. If the record has samples but no stage-start
        // distances, appending some would break the pairing by index: 4 detected samples and 1
        // re-added one would leave 1 distance for 5 samples. An empty record can start the arrays
        // from nothing.
        const bool stageStartInfo = !r.stageStartSdfInfo.distances.empty() || r.sampleIndices.empty();
        for (const ContactCorrespondence::MissingSample& m : missing) {
            // Position indexes the arrays of the stage-start record, while sample indexes the
            // actor's contact samples; the two must not be exchanged.
            const size_t at = static_cast<size_t>(m.position);
            const size_t sample = static_cast<size_t>(m.sample);
            r.sampleIndices.push_back(m.sample);
            // A rigid transform between the two root frames does not describe a deformed collider,
            // so a mapped one keeps the stage-start position.
            r.colliderPositions.push_back(mapped ? s.colliderPositions[at]
                                                 : relative.TransformPoint(samples.positions[sample]));
            r.sdfInfo.distances.push_back(threshold);
            r.sdfInfo.gradients.push_back(s.sdfInfo.gradients[at]);
            r.stageStartPositions.push_back(s.colliderPositions[at]);
            if (stageStartInfo) {
                r.stageStartSdfInfo.distances.push_back(s.sdfInfo.distances[at]);
                r.stageStartSdfInfo.gradients.push_back(s.sdfInfo.gradients[at]);
            }
            // The bounds check covers a stage-start record with fewer rotations than samples. Both
            // arrays receive the same stage-start rotation, so they grow together.
            if (mapped && at < s.colliderRotations.size()) {
                r.colliderRotations.push_back(s.colliderRotations[at]);
                r.stageStartColliderRotations.push_back(s.colliderRotations[at]);
            }
            if (!s.colliderPointIndices.empty()) {
                r.colliderPointIndices.push_back(s.colliderPointIndices[at]);
            }
        }
    }
}

// The template is defined in this source file and only declared in the header, so callers
// elsewhere link against these two instantiations. A further contact type would need its own.
template void AddStageStartCollisionDetection<ContactType::Async>(
    const Registry&, entt::entity, const CColliderInfo&, const CContactSamples<TimeStep::Current>&,
    const CActiveCollisions<ContactType::Async, TimeStep::StageStart>&,
    CActiveCollisions<ContactType::Async, TimeStep::Current>&, CContactCorrespondence<ContactType::Async>&);
template void AddStageStartCollisionDetection<ContactType::Sync>(
    const Registry&, entt::entity, const CColliderInfo&, const CContactSamples<TimeStep::Current>&,
    const CActiveCollisions<ContactType::Sync, TimeStep::StageStart>&,
    CActiveCollisions<ContactType::Sync, TimeStep::Current>&, CContactCorrespondence<ContactType::Sync>&);

// The soft actors', shells' and rods' bounding volumes and the soft actors' own maps at the pass's
// displacement and the point-cloud tables of the island's shells and rods, refilled from their
// current displacements (one task an actor and system), before any narrow phase reads them.
template <TimeStep S> void RefreshBoundsAndTables(Registry& registry, const CIslandDescendants& descendants) {
    // Islands made only of other actors, such as rigid ones, leave before any semaphore is set up.
    if (descendants.softActors.empty() && descendants.compoundActors.empty() && descendants.shellActors.empty() &&
        descendants.rodActors.empty()) {
        return;
    }
    // Without another worker every update runs here and nothing is counted.
    std::optional<TaskSemaphore> own;
    // All updates below share this semaphore. When it is the local one, it lives in this frame,
    // which is one more reason for the wait at the end.
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(ecs::detail::SchedulerWithOtherWorkers() != nullptr, own);
    if (!descendants.softActors.empty()) {
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "soft::UpdateBounds", &soft::UpdateBounds<S>, registry,
                                               Span<const entt::entity>(descendants.softActors));
    }
    // Skinned compounds: a tetrahedral skin is bounded like a soft body, a triangular one by its nodes.
    if (!descendants.compoundActors.empty()) {
        const Span<const entt::entity> compounds(descendants.compoundActors);
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "soft::UpdateBounds", &soft::UpdateBounds<S>, registry,
                                               compounds);
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "articulated::compound::UpdateBounds",
                                               &articulated::compound::UpdateBounds<S>, registry, compounds);
    }
    // A shell's box follows every Newton iterate too: a fast one would otherwise test its
    // candidates against the box of the step's start.
    if (!descendants.shellActors.empty()) {
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "shell::UpdateBounds", &shell::UpdateBounds<S>, registry,
                                               Span<const entt::entity>(descendants.shellActors));
    }
    // The maps are scheduled apart from the bounds, as a system of their own over the same actors.
    if (!descendants.softActors.empty()) {
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "soft::UpdateMap<kTimeStep>", &soft::UpdateMap<S>, registry,
                                               Span<const entt::entity>(descendants.softActors));
    }
    if (!descendants.rodActors.empty()) {
        const Span<const entt::entity> rods(descendants.rodActors);
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "rod::UpdateBoundsVisualMesh",
                                               &rod::UpdateBoundsVisualMesh<S>, registry, rods);
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "rod::UpdateBounds", &rod::UpdateBounds<S>, registry, rods);
    }
    // Shells and rods share one hash table update, so the same system is scheduled for both lists.
    for (const std::vector<entt::entity>* actors : {&descendants.shellActors, &descendants.rodActors}) {
        if (!actors->empty()) {
            ecs::detail::ScheduleInvokeForEachImpl(semaphore, "UpdateSpatialHashTable", &UpdateSpatialHashTable,
                                                   registry, Span<const entt::entity>(*actors));
        }
    }
    // Nothing may return before this: the narrow phase reads the boxes, maps and tables, and
    // running tasks still refer to the semaphore.
    semaphore.Wait();
}

// Everything up to the parallel loop runs on the calling thread and builds data that the loop only
// reads: the work list, the shared placements and the rebuild flags. Reordering these stages would
// let a worker see them half built.
template <TimeStep S>
void CollisionDetectionPipeline(Registry& registry, const CIslandDescendants& descendants) {
    // Rigid actors keep their bounding volumes in their own frames; deformable ones follow the
    // pass's displacement.
    RefreshBoundsAndTables<S>(registry, descendants);
    // Actors that sample a deformed surface move their samples to this pass's displacement (and
    // refit their sample trees) before any narrow phase reads them.
    UpdateDeformableContactSamples<S>(registry, descendants);

    // Stays false at the stage start, and also when the registry context holds no
    // CSimulationParams.
    bool explicitNormals = false;
    if constexpr (S == TimeStep::Current) {
        const auto* simulation = registry.ctx().find<CSimulationParams>();
        explicitNormals = simulation != nullptr && simulation->experimentalEval.explicitNormals;
    }
    // Each actor's detection writes only its own records: the actors with work are cut into
    // chunks across the workers. An actor's detection costs about as much as handing a task to a
    // worker, so a chunk takes several.
    constexpr uint8_t kAsync = 1;
    // The two constants are bits of one mask: an actor with work of both types has types 3, and 0
    // means it is not listed.
    constexpr uint8_t kSync = 2;
    // Four bytes of entity, one of flags and three of padding make 8 bytes, so 512 entries come to
    // the 4096 bytes of the arena's first block.
    struct ActorWork {
        entt::entity actor;
        uint8_t types;
    };
    // On an arena whose first block lies in this frame: a pass of an island of up to 512 actors
    // takes no memory. Sized once for every actor, as the arena asks.
    InlineFiloAllocator<4096> arena;
    DynamicArray<ActorWork> work(&arena);
    size_t dynamicListings = 0;
    for (const entt::entity e : descendants.actors) {
        if (!registry.all_of<TagUseContact>(e)) {
            continue;
        }
        uint8_t types = 0;
        // An actor without asynchronous work never reaches RunActorContactSteps for that type,
        // even if it is listed for synchronous work, so its waiting assembly has to be released
        // here.
        if (HasNoContactWork<ContactType::Async, S>(registry, e, explicitNormals)) {
            SignalAsyncContactDetected(registry, e);
        } else {
            types |= kAsync;
        }
        if (!HasNoContactWork<ContactType::Sync, S>(registry, e, explicitNormals)) {
            types |= kSync;
        }
        if (types != 0) {
            // Reserved on the first actor with work, so an idle island reserves nothing. The
            // capacity covers every actor, and the push_back below never has to grow the array.
            if (work.capacity() == 0) {
                work.Reserve(descendants.actors.size());
            }
            work.push_back({e, types});
            if ((types & kSync) != 0) {
                const auto* partners = registry.try_get<CConservativePotentialColliders<ContactType::Sync>>(e);
                if (partners != nullptr && contact::RefreshesEveryPass(registry, e, *partners)) {
                    dynamicListings += partners->value.size();
                }
            }
        }
    }
    // The actors list each other: their padded volumes are placed once for the pass rather than
    // once for every actor that lists them. Static colliders, listed by few, are placed where used.
    // The shared placements pay off only where an actor is listed by more than about two others
    // (a pile, not a stack); only the lists tested every pass count (the others take the step's).
    PlacedColliderVolumes placed;
    if constexpr (S == TimeStep::Current) {
        // With 10 working actors, 30 listings exceed 20 and the volumes are shared, while 20
        // listings do not and each is placed where it is used. A single working actor has nobody
        // to share with.
        if (work.size() > 1 && dynamicListings > 2 * work.size()) {
            std::vector<entt::entity> colliders;
            colliders.reserve(work.size());
            for (const ActorWork& w : work) {
                // Only actors with work that own all three components are collected; a collider
                // that is left out is not among the shared placements.
                if (registry.all_of<CBoundingVolume<TimeStep::Current>, ContactParams, CRootTransform>(w.actor)) {
                    colliders.push_back(w.actor);
                }
            }
            PlaceColliderVolumes(registry, Span<const entt::entity>(colliders), placed);
        }
    }
    // Null tells the potential collider step that this pass has no shared placements.
    const PlacedColliderVolumes* volumes = placed.volumes.empty() ? nullptr : &placed;
    contact::PairSetRebuilds rebuildPairSets;
    if constexpr (S == TimeStep::Current) {
        // Called once, before the workers start, and with all actors of the island rather than
        // just those with work. The stage-start pass keeps the default flags.
        rebuildPairSets = contact::StartPairSetPass(registry, Span<const entt::entity>(descendants.actors));
    }
    constexpr int kActorsPerChunk = 8;
    // With the actors spread over the workers, an actor's few colliders are not spread again: a
    // nested loop per actor would cost more in hand-offs than it shares out. An actor with samples
    // enough to split its point queries keeps its nested loops.
    const bool actorsSpread = int(work.size()) > kActorsPerChunk;
    ParallelForN("RunActorContactSteps", int(work.size()), kActorsPerChunk, [&](int i) {
        const ActorWork& w = work[size_t(i)];
        // An actor without contact samples counts as having few, since it has no point queries to
        // split.
        const auto fewSamples = [&registry, &w] {
            const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(w.actor);
            return samples == nullptr || samples->positions.size() < size_t(kPointQueryGrain);
        };
        // The guard holds to the end of this iteration and so covers both contact types of this
        // actor, but not the next actor in the chunk.
        const ScopedLocalSingleThreadedMode serial(actorsSpread && fewSamples());
        // The actor's contact records, last touched a whole pass of every other actor ago (or on
        // another worker), are requested before the refresh of its potential colliders: they have
        // arrived when the narrow phase clears and refills them (figures in bench/README.md).
        if ((w.types & kSync) != 0) {
            PrefetchRecords<ContactType::Sync, S>(registry, w.actor);
        }
        if ((w.types & kAsync) != 0) {
            PrefetchRecords<ContactType::Async, S>(registry, w.actor);
        }
        // The asynchronous type goes first, so its semaphore is signalled before the synchronous
        // detection begins and the waiting assembly can start sooner.
        if ((w.types & kAsync) != 0) {
            RunActorContactSteps<ContactType::Async, S>(registry, w.actor, explicitNormals, volumes,
                                                        rebuildPairSets.async);
        }
        if ((w.types & kSync) != 0) {
            RunActorContactSteps<ContactType::Sync, S>(registry, w.actor, explicitNormals, volumes,
                                                       rebuildPairSets.sync);
        }
    });
}

// Gathers the pointers once so that HasNoContactWork can be asked again without new lookups. They
// point into component storage and hold only until components of these types are added or removed.
// The stage-start lists are fetched regardless of explicit normals; whether they count is decided
// at the query.
ContactWorkComponents LookUpContactWorkComponents(const Registry& registry, entt::entity e) {
    using enum ContactType;
    ContactWorkComponents c;
    c.asyncPartners = registry.try_get<CConservativePotentialColliders<Async>>(e);
    c.syncPartners = registry.try_get<CConservativePotentialColliders<Sync>>(e);
    c.asyncPotential = registry.try_get<CPotentialColliders<Async>>(e);
    c.syncPotential = registry.try_get<CPotentialColliders<Sync>>(e);
    c.asyncRecords = registry.try_get<CActiveCollisions<Async, TimeStep::Current>>(e);
    c.syncRecords = registry.try_get<CActiveCollisions<Sync, TimeStep::Current>>(e);
    c.asyncStageStartRecords = registry.try_get<CActiveCollisions<Async, TimeStep::StageStart>>(e);
    c.syncStageStartRecords = registry.try_get<CActiveCollisions<Sync, TimeStep::StageStart>>(e);
    c.collidingJacobians = registry.try_get<CCollJacs<CollRole::Colliding>>(e);
    c.colliderJacobians = registry.try_get<CCollJacs<CollRole::Collider>>(e);
    return c;
}

// Reads the explicit-normals setting anew at each call, so looked-up components remain usable if
// it changes. An empty span yields true.
bool HasNoContactWork(const Registry& registry, Span<const ContactWorkComponents> actors) {
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const bool explicitNormals = simulation != nullptr && simulation->experimentalEval.explicitNormals;
    const auto empty = [](const auto* component) { return component == nullptr || component->value.empty(); };
    using enum ContactType;
    return std::all_of(actors.begin(), actors.end(), [&](const ContactWorkComponents& c) {
        // Jacobian entries count beside the lists and records: an actor whose contacts are gone
        // but whose Jacobians still hold entries has work left, because the assembly must clear
        // them.
        return NoContactWorkOf<Async, TimeStep::Current>(c.asyncPartners, c.asyncPotential, c.asyncRecords,
                                                         explicitNormals ? c.asyncStageStartRecords : nullptr) &&
               NoContactWorkOf<Sync, TimeStep::Current>(c.syncPartners, c.syncPotential, c.syncRecords,
                                                        explicitNormals ? c.syncStageStartRecords : nullptr) &&
               empty(c.collidingJacobians) && empty(c.colliderJacobians);
    });
}

// Looks up all actors first and then asks the span version, so both ways of asking share one rule.
// An island without actors has no work.
bool IslandHasNoContactWork(const Registry& registry, const CIslandDescendants& descendants) {
    std::vector<ContactWorkComponents> actors;
    actors.reserve(descendants.actors.size());
    for (const entt::entity e : descendants.actors) {
        actors.push_back(LookUpContactWorkComponents(registry, e));
    }
    return HasNoContactWork(registry, Span<const ContactWorkComponents>(actors));
}

void UpdateStageStartDataPipeline(Registry& registry, const CIslandDescendants& descendants) {
    for (const entt::entity e : descendants.softActors) {
        // UpdateMap is called directly here, not through the scheduled invocation that picks
        // entities by its filter arguments, so the same conditions are tested by hand: a soft
        // actor, and not one tagged TagRomActor.
        if (!registry.all_of<TagSoftActor>(e) || registry.all_of<TagRomActor>(e)) {
            continue;
        }
        const auto* displacement = registry.try_get<soft::SoftDisplacementStageStart>(e);
        auto* mapping = registry.try_get<CSdfMapping<TimeStep::StageStart>>(e);
        // An actor lacking either the stage-start displacement or the map is passed over without
        // effect.
        if (displacement != nullptr && mapping != nullptr) {
            soft::UpdateMap<TimeStep::StageStart>(soft::SoftFilter{}, soft::NotRom{}, *displacement, *mapping);
        }
    }
    // Runs after the loop and for the whole island, so the samples of deformable actors other than
    // soft ones are moved as well.
    UpdateDeformableContactSamples<TimeStep::StageStart>(registry, descendants);
}

// The two time steps for which the pipeline is built; the template body is visible only in this
// source file, so other callers depend on these.
template void CollisionDetectionPipeline<TimeStep::Current>(Registry&, const CIslandDescendants&);
template void CollisionDetectionPipeline<TimeStep::StageStart>(Registry&, const CIslandDescendants&);

} // namespace tarvo
