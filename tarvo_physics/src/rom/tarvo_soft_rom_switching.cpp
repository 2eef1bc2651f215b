/*
 * Moves a soft actor between its reduced-order and full-order systems while the simulation runs,
 * and re-chooses the boundary faces a reduced actor samples. TagRomActor is the state both parts
 * share: it decides which switch direction is tested and which actors SwapActiveElements visits. A
 * switch changes the dof sizes, the reduced solver system and the convergence weights together. An
 * actor's active-element components wait in CSampleMeshCaching during full order, so that the way
 * back can restore them. The current step's collisions feed both parts, as sample counts for the
 * contact-based switch and as distances for the face choice.
 */
#include "rom/tarvo_soft_rom_switching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "deformable/tarvo_discretization_functions.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::rom {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Adds up the samples of each collision without merging them, so a sample reported by two
// collisions counts twice: collisions with 3 and 5 samples give 8. An actor without the component
// gives 0.
template <ContactType T> int64_t CountSamples(const Registry& registry, entt::entity actor) {
    int64_t count = 0;
    if (const auto* collisions = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor)) {
        for (const ActiveCollision& collision : collisions->value) {
            count += int64_t(collision.result.sampleIndices.size());
        }
    }
    return count;
}

// Only lowers the flag and keeps the component; both switches call it after they have changed the
// dof sizes.
void ClearConvergenceWeights(Registry& registry, entt::entity actor) {
    if (auto* weights = registry.try_get<CActorConvergenceWeights>(actor)) {
        weights->isValid = false;
    }
}

// Needs the mesh, dof-info and solver components to be present, as they are fetched without a
// check. Pose and dof sizes are equal here, three per node, so 1000 nodes give 3000 of each.
void SwitchToFullOrder(Registry& registry, entt::entity actor) {
    registry.remove<TagRomActor>(actor);
    const int32_t fullDofs = 3 * registry.get<CTetrahedralMesh>(actor).mesh->GetNumNodes();
    auto& dofInfo = registry.get<CActorDofInfo>(actor);
    dofInfo.dofsSize = fullDofs;
    dofInfo.poseSize = fullDofs;
    auto& snle = registry.get<CActorSnle>(actor);
    // The reduced buffers and preconditioner are dropped along with the flag, so nothing sized for
    // the reduced dofs outlives the switch.
    snle.reducedResidual.Resize(0);
    snle.reducedDResidual = DResidualMatrix{};
    snle.reducedPreconditioner.reset();
    snle.reducedPreconditionerHint.reset();
    snle.useReduced = false;
    ClearConvergenceWeights(registry, actor);
    // The three active-element components exist together or not at all. With none of them there is
    // no sample mesh to put away, and the switch is already complete.
    const bool any = registry.any_of<CActiveVolumeElements, CActiveBoundaryFaces, CActiveUniqueNodes>(actor);
    if (!any) {
        return;
    }
    TARVO_ASSERT((registry.all_of<CActiveVolumeElements, CActiveBoundaryFaces, CActiveUniqueNodes>(actor)));
    auto* cache = registry.try_get<CSampleMeshCaching>(actor);
    if (cache == nullptr || !registry.all_of<CActiveVolumeElements, CActiveBoundaryFaces, CActiveUniqueNodes>(actor)) {
        return;
    }
    // The contents are moved into the cache before the components are removed, since removal would
    // destroy them. The mass update must come after the removal, when the actor no longer carries
    // a sampled subset.
    cache->activeVolumeElements = std::make_unique<CActiveVolumeElements>(std::move(registry.get<CActiveVolumeElements>(actor)));
    cache->activeBoundaryFaces = std::make_unique<CActiveBoundaryFaces>(std::move(registry.get<CActiveBoundaryFaces>(actor)));
    cache->activeUniqueNodes = std::make_unique<CActiveUniqueNodes>(std::move(registry.get<CActiveUniqueNodes>(actor)));
    registry.remove<CActiveVolumeElements, CActiveBoundaryFaces, CActiveUniqueNodes>(actor);
    // The whole mesh's mass.
    soft::UpdateSoftMass(registry, actor);
}

// The reverse of SwitchToFullOrder. Dof and pose sizes come from separate properties here, because
// a reduced pose may have a different number of entries than there are dofs.
void SwitchToReducedOrder(Registry& registry, entt::entity actor) {
    registry.emplace_or_replace<TagRomActor>(actor);
    const auto& properties = registry.get<CRomCommonProperties>(actor);
    auto& dofInfo = registry.get<CActorDofInfo>(actor);
    dofInfo.dofsSize = properties.numDofs;
    dofInfo.poseSize = properties.numPoseEntries;
    UseDenseReducedSystem(registry.get<CActorSnle>(actor), properties.numDofs);
    ClearConvergenceWeights(registry, actor);
    auto* cache = registry.try_get<CSampleMeshCaching>(actor);
    // A restore needs all three cached parts. If one is missing, the actor still becomes reduced,
    // but its active elements and mass stay as they are.
    if (cache == nullptr || !cache->activeVolumeElements || !cache->activeBoundaryFaces || !cache->activeUniqueNodes) {
        return;
    }
    // The cache pointers stay set but now hold moved-from objects; the next switch to full order
    // replaces them with fresh ones.
    registry.emplace_or_replace<CActiveVolumeElements>(actor, std::move(*cache->activeVolumeElements));
    registry.emplace_or_replace<CActiveBoundaryFaces>(actor, std::move(*cache->activeBoundaryFaces));
    registry.emplace_or_replace<CActiveUniqueNodes>(actor, std::move(*cache->activeUniqueNodes));
    // The mass of the restored active volume elements.
    soft::UpdateSoftMass(registry, actor);
}

// The alternative held in the parameters picks the criterion: index 1 compares contact counts,
// index 0 waits for a fixed step number.
bool ShouldSwitch(const CRomFomSwitchingParams& params, const Registry& registry, entt::entity actor,
                  SwitchDirection direction) {
    if (params.value.index() == 1) {
        return ShouldSwitchOnContactCount(std::get<1>(params.value), registry, actor, direction);
    }
    const auto& testOnly = std::get<0>(params.value);
    const uint64_t step = registry.ctx().get<CSceneStepCounter>().value;
    const int64_t target =
        direction == SwitchDirection::ToFullOrder ? testOnly.switchToFomStep : testOnly.switchToRomStep;
    // A negative target turns that direction off, and it is tested before the cast because -1
    // would become a huge unsigned step. The match is exact: a target of 50 fires at step 50 and
    // not at 51.
    return target >= 0 && step == uint64_t(target);
}

} // namespace

int64_t CountActiveContactSamples(const Registry& registry, entt::entity actor) {
    return CountSamples<ContactType::Async>(registry, actor) + CountSamples<ContactType::Sync>(registry, actor);
}

// The two directions are exact complements, so one count never asks for both. With a threshold of
// 10, a count of 10 asks for full order and 9 for reduced order; a threshold of 0 always asks for
// full order.
bool ShouldSwitchOnContactCount(const experimental::RomFomSwitchingContactInformedParams& params,
                                const Registry& registry, entt::entity actor, SwitchDirection direction) {
    const int64_t count = CountActiveContactSamples(registry, actor);
    switch (direction) {
    case SwitchDirection::ToFullOrder:
        return count >= params.contactCountThreshold;
    case SwitchDirection::ToReducedOrder:
        return count < params.contactCountThreshold;
    }
    TARVO_ASSERT_MSG(false, "Unexpected switch direction.");
    return false;
}

// Tests only the direction that leads away from the present state, so an actor switches at most
// once per call.
void RomFomSwitchingPipeline(Registry& registry, entt::entity actor, const CRomFomSwitchingParams& params) {
    if (registry.all_of<TagRomActor>(actor)) {
        if (ShouldSwitch(params, registry, actor, SwitchDirection::ToFullOrder)) {
            SwitchToFullOrder(registry, actor);
        }
    } else if (ShouldSwitch(params, registry, actor, SwitchDirection::ToReducedOrder)) {
        SwitchToReducedOrder(registry, actor);
    }
}

void RomFomSwitchingPipeline(Registry& registry) {
    // Going through the const registry yields null when no such component was ever stored, instead
    // of creating an empty storage.
    const auto* storage = std::as_const(registry).storage<CRomFomSwitchingParams>();
    if (storage == nullptr) {
        return;
    }
    // Switching adds and removes other components only; this storage stays as it is.
    for (size_t i = storage->size(); i-- > 0;) {
        const entt::entity actor = storage->data()[i];
        RomFomSwitchingPipeline(registry, actor, registry.get<CRomFomSwitchingParams>(actor));
    }
}

// ---- dynamic sample mesh

void UpdateDynamicSampleMesh(const CRomCommonProperties& properties, const DynamicSampleMeshStrategy& strategy,
                             const CTetrahedralMesh& mesh, CActiveVolumeElements& volume, CActiveBoundaryFaces& faces,
                             CActiveUniqueNodes& nodes, CFemBoundaryDiscretization& boundary,
                             const soft::SoftDisplacement& displacement, const CRootTransform& root,
                             const CSceneTime& time,
                             const CActiveCollisions<ContactType::Async, TimeStep::Current>& asyncCollisions,
                             const CActiveCollisions<ContactType::Sync, TimeStep::Current>& syncCollisions,
                             const CRequiresFarSdfEvaluation& far, hyper::CDynamicSampleMeshBshManager& manager) {
    using Face = TraceElement<1>;
    if (boundary.value.index() != 0) {
        TARVO_LOG_WARNING("Dynamic BSH Hyper-Reduction: FEM boundary discretization is not P1Q1_1. This is "
                          "incompatible with dynamic BSH-based hyper-reduction. Please pass P1Q1 as the desired "
                          "boundary element to SoftActorParams upon actor creation. Dynamic BSH Hyper-Reduction is "
                          "disabled.");
        return;
    }
    const std::vector<Face>& elements = std::get<0>(boundary.value).femElements;
    // F counts all boundary faces, not just the active ones, and the arrays below are indexed by
    // face.
    const int32_t F = int32_t(elements.size());
    // Per face, the smallest signed distance any collision of the step measured at it.
    std::vector<float> distances(size_t(F), std::numeric_limits<float>::infinity());
    // With one quadrature point per face, a sample index serves directly as a face index. A face
    // measured at 0.02 and -0.01 keeps -0.01, and an unmeasured face stays at infinity.
    const auto gather = [&](const auto& collisions) {
        for (const ActiveCollision& collision : collisions.value) {
            const ContactDetectionResult& result = collision.result;
            const size_t n = std::min(result.sampleIndices.size(), result.sdfInfo.distances.size());
            for (size_t j = 0; j < n; ++j) {
                const int face = result.sampleIndices[j];
                if (face >= 0 && face < F) {
                    distances[size_t(face)] = std::min(distances[size_t(face)], result.sdfInfo.distances[j]);
                }
            }
        }
    };
    gather(asyncCollisions);
    gather(syncCollisions);
    // The faces' world centres.
    const std::vector<NdArray<float, 3>>& X = mesh.mesh->GetCoordinates();
    const std::vector<NdArray<int, 3>>& triangles = mesh.mesh->GetBoundaryFacesConnectivity();
    const float* u = displacement.Data();
    const TransformRT& worldFromLocal = root.worldFromLocal;
    std::vector<NdArray<float, 3>> centres(size_t(F), NdArray<float, 3>{});
    for (int32_t f = 0; f < F && f < int32_t(triangles.size()); ++f) {
        NdArray<float, 3> sum{};
        for (int k = 0; k < 3; ++k) {
            const int node = triangles[size_t(f)][k];
            const NdArray<float, 3>& p = X[size_t(node)];
            // Displacements are in the actor's local frame, so they are added before the root
            // transform. They are packed three per node: node 4 reads entries 12 to 14.
            const NdArray<float, 3> w =
                worldFromLocal.TransformPoint({p[0] + u[3 * node], p[1] + u[3 * node + 1], p[2] + u[3 * node + 2]});
            for (int d = 0; d < 3; ++d) {
                sum[d] += w[d];
            }
        }
        centres[size_t(f)] = {sum[0] / 3.0f, sum[1] / 3.0f, sum[2] / 3.0f};
    }
    const double now = time._deltaSeconds + time._totalSeconds;
    // These are the faces chosen earlier, so the manager must read them before SetActiveFaces
    // replaces them below.
    const DynamicArray<int32_t>& recorded = faces._activeFaces;
    manager.manager.Update(Span<const NdArray<float, 3>>(centres.data(), centres.size()),
                           Span<const int>(recorded.data(), recorded.size()),
                           Span<const float>(distances.data(), distances.size()), now, manager.boundGrowthRate,
                           far.farDistance);
    // The density is a fraction of all faces, rounded down: 0.25 of 1001 faces allows 250.
    const int maxFaces = int(std::floor(strategy.params.maxSubsamplingDensity * float(F)));
    manager.manager.ComputeActiveBoundaryFaces(maxFaces, strategy.params.activityDistance);
    TARVO_ASSERT(faces._numQuadPerFace == Face::kNumQuadPoints);
    if (faces._numQuadPerFace != Face::kNumQuadPoints) {
        return;
    }
    // Copies: the manager's lists are read while the faces are replaced.
    const DynamicArray<int32_t> chosen = manager.manager.GetActiveBoundaryFaces();
    const DynamicArray<float> weights = manager.manager.GetActiveBoundaryFaceWeights();
    faces.SetActiveFaces(Span<const Face>(elements.data(), elements.size()),
                         Span<const int32_t>(chosen.data(), chosen.size()),
                         Span<const float>(weights.data(), weights.size()));
    // The node list is derived from the volume elements and the faces, so it is rebuilt after the
    // faces change; otherwise it would still describe the former selection. The volume elements
    // are not changed here.
    nodes = CreateActiveUniqueNodes(volume, faces);
    // Each active node supplies three dofs, so 20 nodes give 60 and would warn for 64 reduced
    // dofs. The new selection is kept either way.
    if (3 * int64_t(nodes.nodes.size()) < properties.numDofs) {
        TARVO_LOG_WARNING("Underdetermined ROM problem after mesh swapping: Number of active node DoFs < ROM DoFs.");
    }
}

// The lambda's parameters name the components the update works on, including the tag, which
// carries no value. Scene time is read from the registry context because it belongs to the scene
// and not to an actor.
void SwapActiveElements(Registry& registry, entt::entity actor) {
    ecs::TryInvokeOnEntity(
        registry, actor,
        [&registry](entt::get_t<TagRomActor>, const CRomCommonProperties& properties,
                    const DynamicSampleMeshStrategy& strategy, const CTetrahedralMesh& mesh,
                    CActiveVolumeElements& volume, CActiveBoundaryFaces& faces, CActiveUniqueNodes& nodes,
                    CFemBoundaryDiscretization& boundary, const soft::SoftDisplacement& displacement,
                    const CRootTransform& root,
                    const CActiveCollisions<ContactType::Async, TimeStep::Current>& asyncCollisions,
                    const CActiveCollisions<ContactType::Sync, TimeStep::Current>& syncCollisions,
                    const CRequiresFarSdfEvaluation& far, hyper::CDynamicSampleMeshBshManager& manager) {
            UpdateDynamicSampleMesh(properties, strategy, mesh, volume, faces, nodes, boundary, displacement, root,
                                    registry.ctx().get<CSceneTime>(), asyncCollisions, syncCollisions, far, manager);
        });
}

void SwapActiveElements(Registry& registry) {
    const auto* storage = std::as_const(registry).storage<TagRomActor>();
    if (storage == nullptr) {
        return;
    }
    // The update replaces the contents of existing components and leaves the tag alone, so the
    // storage being walked does not change.
    for (size_t i = storage->size(); i-- > 0;) {
        SwapActiveElements(registry, storage->data()[i]);
    }
}

} // namespace tarvo::rom
