/*
 * Covers three separate steps for deformable actors: lumping a mass matrix, attaching the contact
 * components, and turning world-space pins into prescribed local displacements. The functions do
 * not call one another and pass their results on through components. The pre-step rebuilds the
 * Dirichlet condition from the targets, the root transform and the rest mesh, so a moved root or
 * target reaches the condition only when it runs again.
 */
#include "deformable/tarvo_deformable.h"

#include "tarvo_core/geometry/simplicial_mesh.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace deformable {

void ComputeLumpedMassMatrix(const CFullSparsityPattern& graph, const CMassMatrix& massMatrix,
                             CLumpedMassMatrix& lumped) {
    TARVO_ASSERT_MSG(isize(massMatrix.values) == graph.value.NumTargets(),
                     "Mass matrix values size must match the number of non-zeros in the sparsity pattern.");
    const auto& offsets = graph.value.offsets;
    // There is one more offset than rows. An empty list is handled apart because 0 - 1 would wrap
    // to a huge unsigned count.
    const size_t rows = offsets.empty() ? 0 : offsets.size() - 1;
    lumped.values.Resize(rows);
    const float* values = massMatrix.values.data();
    for (size_t r = 0; r < rows; ++r) {
        const int begin = offsets[r];
        const int end = offsets[r + 1];
        // Four partial sums, so that the row vectorises; the rounding differs from a plain sum
        // only in the last bits.
        float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int k = begin;
        // A row stored at [3, 13) takes two groups, at k = 3 and 7, and leaves entries 11 and 12
        // to the tail loop. An empty row sums to 0.
        for (; k + 4 <= end; k += 4) {
            for (int lane = 0; lane < 4; ++lane) {
                partial[lane] += values[k + lane];
            }
        }
        float sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
        for (; k < end; ++k) {
            sum += values[k];
        }
        lumped.values[r] = sum;
    }
}

void EmplaceContactComponents(entt::basic_registry<entt::entity>& registry, entt::entity actor, int sampleCount) {
    using enum ContactType;
    // Clamped apart from the assertion, so where assertions do not stop the program a negative
    // count still gives an actor without samples.
    const int32_t n = sampleCount < 0 ? 0 : sampleCount;
    TARVO_ASSERT_MSG(sampleCount >= 0, "Negative contact sample count");
    registry.emplace<TagUseContact>(actor);
    registry.emplace<CConservativePotentialColliders<Async>>(actor);
    registry.emplace<CConservativePotentialColliders<Sync>>(actor);
    registry.emplace<CPotentialColliders<Async>>(actor);
    registry.emplace<CPotentialColliders<Sync>>(actor);
    registry.emplace<CContactSamples<TimeStep::Current>>(actor, n);
    registry.emplace<CContactSamples<TimeStep::StageStart>>(actor, n);
    registry.emplace<CContactCorrespondence<Async>>(actor, n);
    registry.emplace<CContactCorrespondence<Sync>>(actor, n);
    registry.emplace<CActiveCollisions<Async, TimeStep::Current>>(actor);
    registry.emplace<CActiveCollisions<Async, TimeStep::StageStart>>(actor);
    registry.emplace<CActiveCollisions<Sync, TimeStep::Current>>(actor);
    registry.emplace<CActiveCollisions<Sync, TimeStep::StageStart>>(actor);
    registry.emplace<CCollJacs<CollRole::Colliding>>(actor);
}

} // namespace deformable

void PreStepDeformableActorAsync(entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    const auto* root = registry.try_get<CRootTransform>(actor);
    const auto* mesh = registry.try_get<CSimplicialMesh>(actor);
    // Returns before anything is cleared, so an entity lacking one of these keeps its condition as
    // it was.
    if (dirichlet == nullptr || root == nullptr || mesh == nullptr || mesh->mesh == nullptr) {
        return;
    }
    // Cleared before the targets are looked up: an actor whose CDofPositionsBC was removed loses
    // its pins instead of keeping the previous ones.
    dirichlet->dofIndices.Resize(0);
    dirichlet->poseIndices.Resize(0);
    dirichlet->poseValues.Resize(0);
    dirichlet->colValueIndices.Resize(0);
    const auto* inWorldBC = registry.try_get<CDofPositionsBC>(actor);
    if (inWorldBC == nullptr) {
        return;
    }
    TARVO_ASSERT_MSG(isize(inWorldBC->poseIndices) % 3 == 0, "Expected 3 DOFs per node");
    TARVO_ASSERT(isize(inWorldBC->poseValues) == isize(inWorldBC->poseIndices));
    TARVO_ASSERT(isize(inWorldBC->dofIndices) == isize(inWorldBC->poseIndices));
    TARVO_ASSERT(isize(inWorldBC->matrixEntryIndices) % 3 == 0);
    // A condition the handler let through is left empty rather than read past its lists.
    if (inWorldBC->poseIndices.size() % 3 != 0 || inWorldBC->poseValues.size() != inWorldBC->poseIndices.size() ||
        inWorldBC->dofIndices.size() != inWorldBC->poseIndices.size()) {
        return;
    }
    // Has to precede the loop, which writes poseValues by index without resizing and so relies on
    // it being as long as the target list.
    boundary_conditions::CopyIndicesToDirichlet(*inWorldBC, *dirichlet);

    const TransformRT& worldFromLocal = root->worldFromLocal;
    // The conjugate is the inverse rotation only for a unit quaternion.
    const Quaternion toLocal = worldFromLocal.rotation.Conjugate();
    const std::vector<NdArray<float, 3>>& rest = mesh->mesh->GetCoordinates();
    // Views the nodes as one run of floats, matching poseIndices, which count floats rather than
    // nodes: node n starts at 3n.
    const float* restFlat = rest.empty() ? nullptr : rest[0].data();
    const int64_t restValues = 3 * isize(rest);
    for (size_t i = 0; i + 2 < inWorldBC->poseValues.size(); i += 3) {
        // Only the first index of each triple is read; y and z are taken from the next two floats,
        // so a triple must name one node's components in order.
        const int32_t first = inWorldBC->poseIndices[i];
        // Widened to 64 bits so that adding 3 cannot overflow. A mesh of 4 nodes has 12 floats,
        // making 9 the last start that fits.
        const bool inside = first >= 0 && int64_t(first) + 3 <= restValues;
        TARVO_ASSERT_MSG(inside, "Pinned node position index %i is outside the mesh.", int(first));
        if (!inside) {
            continue;
        }
        // The translation comes off before the rotation is undone, the reverse of how
        // worldFromLocal applies them. With a root at (1, 0, 0) turned 90 degrees about z, target
        // (1, 2, 0) becomes (0, 2, 0), then (2, 0, 0) locally; a rest position of (1.5, 0, 0)
        // leaves the displacement (0.5, 0, 0).
        const NdArray<float, 3> p{inWorldBC->poseValues[i] - worldFromLocal.translation[0],
                                  inWorldBC->poseValues[i + 1] - worldFromLocal.translation[1],
                                  inWorldBC->poseValues[i + 2] - worldFromLocal.translation[2]};
        const NdArray<float, 3> local = toLocal.Rotate(p);
        for (int k = 0; k < 3; ++k) {
            dirichlet->poseValues[i + size_t(k)] = local[k] - restFlat[first + k];
        }
    }
}

} // namespace tarvo
