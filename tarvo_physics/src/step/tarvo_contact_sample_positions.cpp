/*
 * Moves the contact samples of deformable actors along with their displacement: each sample
 * becomes the rest position of a quadrature point plus the weighted displacements of its element's
 * nodes. UpdateDeformableContactSamples schedules the work by actor list and discretization, and
 * UpdateCollisionSamplePositions picks, for each actor, between a full rewrite and one limited to
 * its active faces. Both variants number the samples Q * element + q and write into the actor's
 * CContactSamples, after which its tree is refitted. The scheduling function waits for its tasks,
 * so the samples are ready when it returns.
 */
#include "deformable/tarvo_contact_sample_positions.h"

#include <cmath>
#include <optional>
#include <variant>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/debug_inl.h"

#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rod/tarvo_rod_skinning.h"
#include "system/tarvo_island_members.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// Where each element kind keeps its rest point and weight of quadrature point q.
template <int Q> const Vec3& RestPoint(const TraceElement<Q>& e, int q) { return e.quadraturePositions[size_t(q)]; }
template <int Q> float PointWeight(const TraceElement<Q>& e, int q) { return e.weights[size_t(q)]; }
// The two overloads for Pk elements cover first-order elements only. Another element kind needs
// its own RestPoint and PointWeight pair before SamplePosition and the update below can be
// instantiated with it.
template <int Q> const Vec3& RestPoint(const triangular::Pk2DElement<1, Q>& e, int q) {
    return e.quadraturePositions[size_t(q)];
}
template <int Q> float PointWeight(const triangular::Pk2DElement<1, Q>& e, int q) {
    return e.quadratureWeights[size_t(q)];
}
template <int Q> const Vec3& RestPoint(const segment::Pk1DElement<1, Q>& e, int q) {
    return e.quadraturePositions[size_t(q)];
}
template <int Q> float PointWeight(const segment::Pk1DElement<1, Q>& e, int q) {
    return e.quadratureWeights[size_t(q)];
}

// X_q + sum_a N_a(q) u(node_a), the nodes and weights those of the contact Jacobians' sample map.
template <typename E, int N> Vec3 SamplePosition(const E& element, int q, const float* u) {
    using Traits = dmap::QuadElementTraits<E>;
    // The sum starts from the rest point, so a zero displacement gives back the rest position
    // exactly. With two nodes of weight 0.25 and 0.75 moved by 4 and 8 along x, x grows by 1 + 6 =
    // 7.
    Vec3 p = RestPoint(element, q);
    for (int a = 0; a < Traits::kNodes; ++a) {
        const float w = Traits::Weight(element, q, a);
        // N is the distance between nodes in u, not the number of values used. With N = 4, node 5
        // starts at u[20], the loop below reads u[20] to u[22], and u[23] is passed over.
        const float* node = u + size_t(N) * size_t(Traits::Node(element, a));
        for (int d = 0; d < 3; ++d) {
            // The fused form rounds once a node, so a separate multiply and add, or another node
            // order, can change the last bits of a position.
            p[size_t(d)] = std::fma(w, node[d], p[size_t(d)]);
        }
    }
    return p;
}

} // namespace

// The full variant rewrites every sample and empties the compact active lists; the active variant
// rewrites only the samples of the listed faces and fills those lists. Samples of faces that are
// not listed keep the position and weight of an earlier call. The displacement must hold N values
// for every node the elements refer to, because it is read through a plain pointer.
template <bool kUpdateOnlyActiveFaces, typename Discretization, int N, TimeStep S>
void UpdateCollisionSamplePositionsImpl(Span<const float> displacement, const Discretization& discretization,
                                        const CActiveBoundaryFaces* activeBoundaryFaces, CContactSamples<S>& samples) {
    TARVO_ASSERT_MSG(!kUpdateOnlyActiveFaces || activeBoundaryFaces,
                     "Cannot update active faces without CActiveBoundaryFaces component.");
    // Keeps the null pointer from being dereferenced below should the assertion let execution go
    // on.
    if (kUpdateOnlyActiveFaces && activeBoundaryFaces == nullptr) {
        return;
    }
    // The alternative held by the variant fixes the element type, and with it Q and the
    // interpolation, at compile time; the loops are instantiated once for each alternative.
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            constexpr int Q = dmap::QuadElementTraits<E>::kPoints;
            // Samples laid out otherwise than one a quadrature point (a stand-in of a test, or a
            // kind that places its own) are left to their owner rather than written past.
            const size_t numSamples = size_t(Q) * fem.femElements.size();
            // Ten elements of three points need exactly 30 positions and 30 weights. This return
            // leaves only the visitor, so the tree at the end is still refitted, over whatever
            // positions the owner has put there.
            if (samples.positions.size() != numSamples || samples.weights.size() != numSamples) {
                return;
            }
            const float* u = displacement.data();
            // The chunk is counted in elements but sized in samples: Q = 3 gives 200 elements and
            // Q = 6 gives 100, both 600 samples.
            const int minChunk = 600 / Q;
            if constexpr (!kUpdateOnlyActiveFaces) {
                // Entries from an earlier active-only update would otherwise remain beside the
                // newly written full set and describe old positions.
                samples.activePositions.clear();
                samples.activeIndices.clear();
                // Element e writes only the slots Q * e to Q * e + Q - 1, so workers never meet in
                // a slot and need no lock.
                ParallelForN("CalcCollisionSample", int(fem.femElements.size()), minChunk, [&](int e) {
                    const E& element = fem.femElements[size_t(e)];
                    for (int q = 0; q < Q; ++q) {
                        const size_t s = size_t(Q) * size_t(e) + size_t(q);
                        samples.positions[s] = SamplePosition<E, N>(element, q, u);
                        samples.weights[s] = PointWeight(element, q);
                    }
                });
            } else {
                const DynamicArray<int32_t>& faces = activeBoundaryFaces->_activeFaces;
                const size_t m = faces.size();
                // Both lists get their final size before the loop, because the workers store by
                // index and a growing array would move under them. Without active faces both end
                // up empty and no sample is touched.
                samples.activePositions.resize(size_t(Q) * m);
                samples.activeIndices.resize(size_t(Q) * m);
                // The workers write to the slots of the face itself as well as to those of its
                // place in the list, so a face must be listed only once; otherwise two workers
                // could write the same sample.
                ParallelForN("CalcCollisionSample", int(m), minChunk, [&](int j) {
                    const int32_t a = faces[size_t(j)];
                    // The scale is looked up by face number, not by place in the active list, so
                    // _weights has to reach up to the highest active face.
                    const float scale = activeBoundaryFaces->_weights[size_t(a)];
                    const E& element = fem.femElements[size_t(a)];
                    for (int q = 0; q < Q; ++q) {
                        // s is the place among all samples and k the place in the compact lists.
                        // With Q = 3 and active faces 4 and 9, point 2 of the second face has s =
                        // 3 * 9 + 2 = 29 and k = 3 * 1 + 2 = 5, so activeIndices[5] is 29.
                        const size_t s = size_t(Q) * size_t(a) + size_t(q);
                        const size_t k = size_t(Q) * size_t(j) + size_t(q);
                        const Vec3 p = SamplePosition<E, N>(element, q, u);
                        samples.positions[s] = p;
                        // The product starts from the element's own weight and not from the stored
                        // one, so repeated updates do not pile up the scale.
                        samples.weights[s] = scale * PointWeight(element, q);
                        samples.activePositions[k] = p;
                        samples.activeIndices[k] = int32_t(s);
                    }
                });
            }
        },
        discretization.value);
    // The tree rereads the positions it was built over.
    if (samples.bsh.has_value() && samples.bsh->tree != nullptr) {
        // This has to follow the visit, or the tree would be fitted to the positions of the
        // previous update.
        samples.bsh->tree->Refit();
    }
}

// The update of one actor. A null activeBoundaryFaces means that the actor has no active set and
// gets the full rewrite; an empty set is different, as it selects the active variant and moves
// nothing. The run-time choice becomes a template argument here, which keeps the test out of the
// loops.
template <typename Discretization, TimeStep S, int N>
void UpdateCollisionSamplePositions(entt::get_t<TagUseContact>, const CFinalDisplacementRef<S>& displacement,
                                    const Discretization& discretization,
                                    const CActiveBoundaryFaces* activeBoundaryFaces, CContactSamples<S>& samples) {
    const Span<const float> u(displacement.data, size_t(displacement.count));
    if (activeBoundaryFaces != nullptr) {
        UpdateCollisionSamplePositionsImpl<true, Discretization, N, S>(u, discretization, activeBoundaryFaces, samples);
    } else {
        UpdateCollisionSamplePositionsImpl<false, Discretization, N, S>(u, discretization, nullptr, samples);
    }
}

// S names both the displacement that is read and the samples that are written, so a call for one
// time step leaves the samples of the other alone.
template <TimeStep S> void UpdateDeformableContactSamples(Registry& registry, const CIslandDescendants& descendants) {
    if (descendants.softActors.empty() && descendants.compoundActors.empty() && descendants.shellActors.empty() &&
        descendants.rodActors.empty()) {
        return;
    }
    // Without another worker every update runs here and nothing is counted.
    std::optional<TaskSemaphore> own;
    // The semaphore may be the one held in own, which dies with this frame, so no path may return
    // between the first scheduled task and the wait at the end.
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(ecs::detail::SchedulerWithOtherWorkers() != nullptr, own);
    const auto list = [](const std::vector<entt::entity>& actors) { return Span<const entt::entity>(actors); };
    // Skinned compounds sample their skin's boundary faces or surface triangles.
    if (!descendants.compoundActors.empty()) {
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "UpdateCollisionSamplePositions<CFemBoundaryDiscretization>",
                                               &UpdateCollisionSamplePositions<CFemBoundaryDiscretization, S, 3>,
                                               registry, list(descendants.compoundActors));
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "UpdateCollisionSamplePositions<CFemSurfaceDiscretization>",
                                               &UpdateCollisionSamplePositions<CFemSurfaceDiscretization, S, 3>,
                                               registry, list(descendants.compoundActors));
    }
    if (!descendants.softActors.empty()) {
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "UpdateCollisionSamplePositions<CFemBoundaryDiscretization>",
                                               &UpdateCollisionSamplePositions<CFemBoundaryDiscretization, S, 3>,
                                               registry, list(descendants.softActors));
    }
    if (!descendants.shellActors.empty()) {
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "UpdateCollisionSamplePositions<CFemSurfaceDiscretization>",
                                               &UpdateCollisionSamplePositions<CFemSurfaceDiscretization, S, 3>,
                                               registry, list(descendants.shellActors));
    }
    if (!descendants.rodActors.empty()) {
        // Rods whose contact surface is their tube move its samples with the tube.
        constexpr const char* kTubeSamples = S == TimeStep::StageStart
                                                 ? "rod::UpdateRodVisualMeshContactPositions<TimeStep::StageStart>"
                                                 : "rod::UpdateRodVisualMeshContactPositions<TimeStep::Current>";
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, kTubeSamples, &rod::UpdateRodVisualMeshContactPositions<S>,
                                               registry, list(descendants.rodActors));
        // Rod nodes hold four values, hence the 4 here against 3 for the other kinds. With 3, each
        // node after the first would be read from the wrong place.
        ecs::detail::ScheduleInvokeForEachImpl(semaphore, "UpdateCollisionSamplePositions<CFemSegmentDiscretization>",
                                               &UpdateCollisionSamplePositions<CFemSegmentDiscretization, S, 4>,
                                               registry, list(descendants.rodActors));
    }
    // Only past this point may the caller read the samples, since the tasks scheduled above may
    // still be writing them until then.
    semaphore.Wait();
}

// The template bodies are in this source file, so other translation units can link only to the
// combinations instantiated here. N has to agree with the stride that
// UpdateDeformableContactSamples passes for the same discretization.
#define TARVO_SAMPLE_POSITIONS(DISC, N)                                                                              \
    template void UpdateCollisionSamplePositionsImpl<false, DISC, N, TimeStep::Current>(                           \
        Span<const float>, const DISC&, const CActiveBoundaryFaces*, CContactSamples<TimeStep::Current>&);          \
    template void UpdateCollisionSamplePositionsImpl<true, DISC, N, TimeStep::Current>(                            \
        Span<const float>, const DISC&, const CActiveBoundaryFaces*, CContactSamples<TimeStep::Current>&);          \
    template void UpdateCollisionSamplePositionsImpl<false, DISC, N, TimeStep::StageStart>(                        \
        Span<const float>, const DISC&, const CActiveBoundaryFaces*, CContactSamples<TimeStep::StageStart>&);       \
    template void UpdateCollisionSamplePositionsImpl<true, DISC, N, TimeStep::StageStart>(                         \
        Span<const float>, const DISC&, const CActiveBoundaryFaces*, CContactSamples<TimeStep::StageStart>&);       \
    template void UpdateCollisionSamplePositions<DISC, TimeStep::Current, N>(                                      \
        entt::get_t<TagUseContact>, const CFinalDisplacementRef<TimeStep::Current>&, const DISC&,                   \
        const CActiveBoundaryFaces*, CContactSamples<TimeStep::Current>&);                                          \
    template void UpdateCollisionSamplePositions<DISC, TimeStep::StageStart, N>(                                   \
        entt::get_t<TagUseContact>, const CFinalDisplacementRef<TimeStep::StageStart>&, const DISC&,                \
        const CActiveBoundaryFaces*, CContactSamples<TimeStep::StageStart>&);

TARVO_SAMPLE_POSITIONS(CFemBoundaryDiscretization, 3)
TARVO_SAMPLE_POSITIONS(CFemSurfaceDiscretization, 3)
TARVO_SAMPLE_POSITIONS(CFemSegmentDiscretization, 4)
#undef TARVO_SAMPLE_POSITIONS

template void UpdateDeformableContactSamples<TimeStep::Current>(Registry&, const CIslandDescendants&);
template void UpdateDeformableContactSamples<TimeStep::StageStart>(Registry&, const CIslandDescendants&);

} // namespace tarvo
