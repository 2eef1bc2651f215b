/*
 * Mixes the motion of soft parts into the skin of an articulated skeleton, and fills the contact
 * Jacobians that follow from that mix. InitBlendedActor sets everything up: it records the
 * members, builds one map per member from the shape's blending data, checks the collision samples,
 * and only then touches the members' active faces. From then on the pipelines read those maps and
 * blend in place, so the skeleton's own displacement or Jacobian must hold its unblended values
 * before a blend runs. Two index pairings hold it together: maps[i] belongs to memberEntities[i],
 * and the order of the contact partition strategies given at creation is the order in which
 * SetupEntry reads a partition's descriptors.
 */
#include "skinning/tarvo_blended.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_compound.h"
#include "contact/tarvo_contact_partition.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "actor/tarvo_discretization.h"
#include "deformable/tarvo_discretization_functions.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "articulated/tarvo_skinned_maps.h"
#include "system/tarvo_simulation.h"

namespace tarvo::blended {

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CBlendingData>(registry);
    ecs::RegisterComponent<CBlendedActiveNodes>(registry);
    ecs::RegisterComponent<CBlendedComposition>(registry);
}

// ---- stage pipelines

namespace {

// The source nodes member i blends: its active list with active skin nodes, else all.
Span<const int32_t> NodesOfMember(const CBlendingData& blending, const CBlendedActiveNodes* activeNodesBlended,
                                  size_t i, bool allNodes) {
    // Both lists hold source node numbers of member i, so callers can index targetOfSource and
    // sourceWeights with them directly. The returned span views the component's own vector and
    // lasts only as long as that vector is left unchanged.
    if (!allNodes && activeNodesBlended != nullptr) {
        const std::vector<int32_t>& nodes = activeNodesBlended->nodesPerMember[i];
        return Span<const int32_t>(nodes.data(), nodes.size());
    }
    const std::vector<int32_t>& nodes = blending.maps[i].activeSourceNodes;
    return Span<const int32_t>(nodes.data(), nodes.size());
}

// row = fma(w, member - row, row) over n floats: four columns at a time (a shape the compiler
// vectorises), then the tail; the same rounding on both.
void BlendRow(float w, const float* member, float* row, int64_t n) {
    // With n = 10 the blocks start at 0 and 4, and the tail handles 8 and 9. An n below 4 goes to
    // the tail alone.
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (int k = 0; k < 4; ++k) {
            // The fma rounds the product and the sum once, together. Row 2, member 6 and w 0.25
            // give 3; a weight of 0 leaves a finite row as it was when the member is finite too.
            row[j + k] = std::fma(w, member[j + k] - row[j + k], row[j + k]);
        }
    }
    for (; j < n; ++j) {
        row[j] = std::fma(w, member[j] - row[j], row[j]);
    }
}

} // namespace

namespace {

// A root transform other than the identity: the frame a member's world-minus-reference
// displacement is brought into before it is blended into the skin's root-frame one.
bool IsIdentity(const TransformRT& t) {
    // The comparison is exact. The quaternion with w = -1 is the same rotation but does not count
    // as identity here; such a root merely takes the longer path through the inverse.
    return t.translation[0] == 0.0f && t.translation[1] == 0.0f && t.translation[2] == 0.0f && t.rotation.x == 0.0f &&
           t.rotation.y == 0.0f && t.rotation.z == 0.0f && t.rotation.w == 1.0f;
}

} // namespace

template <TimeStep S>
void BlendDisplacement(MemberDisplacements<S> members, const CBlendedComposition& composition,
                       const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                       const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                       SkinnedDisplacement<S>& own, bool allNodes) {
    // activeNodes serves only this check. The nodes visited come from activeNodesBlended, and one
    // without the other would mean that the skin's restriction and the member lists were not made
    // together.
    TARVO_ASSERT_MSG((activeNodes == nullptr) == (activeNodesBlended == nullptr), "Inconsistent active nodes");
    float* o = own.Data();
    // The inverse is the same for every member and node, so it is worked out once, and not at all
    // for an absent or identity root.
    const bool turn = root != nullptr && !IsIdentity(root->worldFromLocal);
    const TransformRT rootInverse = turn ? root->worldFromLocal.Inverse() : TransformRT();
    // The shorter length bounds the loop because BuildMaps stops at its first failure and can
    // leave fewer maps than members.
    const size_t count = std::min(composition.memberEntities.size(), blending.maps.size());
    // Member order matters where two members share a skin node, since the later one blends over
    // the earlier result. From 0, a member at 4 and then one at 8, both with weight 0.5, give 2
    // and then 5; the other way round gives 4 and 4.
    for (size_t i = 0; i < count; ++i) {
        const entt::entity member = composition.memberEntities[i];
        const float* m = members.template get<SkinnedDisplacement<S>>(member).Data();
        // Reference positions are needed only to rebuild a world position for the root's inverse,
        // so they are not fetched otherwise.
        const float* x = turn ? members.template get<CArticulatedSkinningData>(member).referencePositions.Data() : nullptr;
        const BlendingMap& map = blending.maps[i];
        for (const int32_t u : NodesOfMember(blending, activeNodesBlended, i, allNodes)) {
            // Held in 64 bits so that the offset 3 * t below is not computed in 32-bit arithmetic.
            const int64_t t = map.targetOfSource[size_t(u)];
            const float w = map.sourceWeights[size_t(u)];
            float value[3] = {m[3 * int64_t(u)], m[3 * int64_t(u) + 1], m[3 * int64_t(u) + 2]};
            if (turn) {
                const float* r = x + 3 * int64_t(u);
                // Reference plus displacement is the posed world position, which the inverse takes
                // to the root frame. For a root moved by 5 along x, a node with reference x = 1
                // and displacement 5 stands at 6, maps back to 1 and yields 0: moving rigidly with
                // the root adds no displacement to the skin.
                const NdArray<float, 3> local = rootInverse.TransformPoint({r[0] + value[0], r[1] + value[1], r[2] + value[2]});
                for (int c = 0; c < 3; ++c) {
                    value[c] = local[c] - r[c];
                }
            }
            for (int c = 0; c < 3; ++c) {
                float& out = o[3 * t + c];
                // The output is also the base of the blend, so a second run on the same values
                // would blend again: from 0 towards 8 with weight 0.5 the first run gives 4 and
                // the second 6.
                out = std::fma(w, value[c] - out, out);
            }
        }
    }
}

// The template's body is in this source file, so other files can link only against the time steps
// instantiated here.
template void BlendDisplacement<TimeStep::StageStart>(MemberDisplacements<TimeStep::StageStart>,
                                                      const CBlendedComposition&, const CBlendingData&,
                                                      const CActiveUniqueNodes*, const CBlendedActiveNodes*,
                                                      const CRootTransform*, SkinnedDisplacement<TimeStep::StageStart>&,
                                                      bool);
template void BlendDisplacement<TimeStep::Current>(MemberDisplacements<TimeStep::Current>, const CBlendedComposition&,
                                                   const CBlendingData&, const CActiveUniqueNodes*,
                                                   const CBlendedActiveNodes*, const CRootTransform*,
                                                   SkinnedDisplacement<TimeStep::Current>&, bool);

void EntityPreStage(MemberDisplacements<TimeStep::StageStart> members, const CBlendedComposition& composition,
                    const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                    const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                    SkinnedDisplacement<TimeStep::StageStart>& own) {
    // The false restricts the blend to the active source nodes when the skin has such lists; skin
    // nodes outside them keep their unblended StageStart value.
    BlendDisplacement<TimeStep::StageStart>(members, composition, blending, activeNodes, activeNodesBlended, root, own,
                                            false);
}

void EntityUpdateDerivedState(MemberDisplacements<TimeStep::Current> members, const CBlendedComposition& composition,
                              const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                              const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                              SkinnedDisplacement<TimeStep::Current>& own) {
    // Same restriction as in EntityPreStage, here on the Current displacement.
    BlendDisplacement<TimeStep::Current>(members, composition, blending, activeNodes, activeNodesBlended, root, own,
                                         false);
}

void EntityPostLastStage(MemberDisplacements<TimeStep::Current> members, const CBlendedComposition& composition,
                         const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                         const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                         SkinnedDisplacement<TimeStep::Current>& own) {
    // The true bypasses the active lists, so skin nodes that the stage updates left out also
    // receive their members' motion.
    BlendDisplacement<TimeStep::Current>(members, composition, blending, activeNodes, activeNodesBlended, root, own,
                                         true);
}

void EntityUpdateJacobian(ecs::PartialRegistryRead<CArticulatedSkinningData const> members,
                          const CBlendedComposition& composition, const CBlendingData& blending,
                          const CActiveUniqueNodes* activeNodes, const CBlendedActiveNodes* activeNodesBlended,
                          CArticulatedSkinningData& own) {
    TARVO_ASSERT_MSG((activeNodes == nullptr) == (activeNodesBlended == nullptr), "Inconsistent active nodes");
    // Blended in place like the displacement: the skin's rows must already hold the
    // skeleton-driven Jacobian, and the members' rows are used as they stand at this moment.
    articulated::JacobianMatrix& S = own.positionsWrtDofs;
    const int64_t C = S.Cols();
    float* s = S.Data();
    const size_t count = std::min(composition.memberEntities.size(), blending.maps.size());
    for (size_t i = 0; i < count; ++i) {
        const articulated::JacobianMatrix& Si =
            members.get<CArticulatedSkinningData>(composition.memberEntities[i]).positionsWrtDofs;
        const int64_t Ci = Si.Cols();
        TARVO_ASSERT_MSG(Ci == C, "A member's skin Jacobian has other columns than the skin's");
        // Each matrix is stepped by its own column count while only the common width is blended,
        // so a row never runs over into the next one.
        const int64_t n = std::min(C, Ci);
        const float* si = Si.Data();
        const BlendingMap& map = blending.maps[i];
        for (const int32_t u : NodesOfMember(blending, activeNodesBlended, i, false)) {
            const int64_t t = map.targetOfSource[size_t(u)];
            const float w = map.sourceWeights[size_t(u)];
            for (int r = 0; r < 3; ++r) {
                // Rows are stored one after another, three per node. Node 2, component 1 is row 7,
                // which starts at float 70 in a matrix of 10 columns. The same weight applies to
                // all three components, as in BlendDisplacement.
                BlendRow(w, si + (3 * int64_t(u) + r) * Ci, s + (3 * t + r) * C, n);
            }
        }
    }
}

namespace {

// Runs on the calling thread, one actor after another. The policy is needed because the stage
// functions read the members' displacement and write the actor's own, which is the same component
// type on different entities.
template <typename Fn> void RunInline(Registry& registry, Span<const entt::entity> actors, Fn fn) {
    for (const entt::entity e : actors) {
        ecs::TryInvokeOnEntity<ecs::policy::AllowReadWriteSameComponent>(registry, e, fn);
    }
}

} // namespace

void PreStagePipeline(Registry& registry, Span<const entt::entity> actors) {
    RunInline(registry, actors, &EntityPreStage);
}

void UpdateDerivedStatePipeline(Registry& registry, Span<const entt::entity> actors) {
    RunInline(registry, actors, &EntityUpdateDerivedState);
}

void PostLastStagePipeline(Registry& registry, Span<const entt::entity> actors) {
    RunInline(registry, actors, &EntityPostLastStage);
}

void UpdateJacobiansPipeline(Registry& registry, Span<const entt::entity> actors) {
    // With no actors there is nothing to schedule or wait for.
    if (actors.empty()) {
        return;
    }
    TaskSemaphore semaphore(0);
    // Same policy as in RunInline: CArticulatedSkinningData is read from the members and written
    // on the skeleton.
    ecs::detail::ScheduleInvokeForEachImpl<ecs::policy::AllowReadWriteSameComponent>(
        semaphore, "Compute blended Jacobian wrt skeleton", &EntityUpdateJacobian, registry, actors);
    // The tasks signal a semaphore that lives on this stack frame, so the function must not return
    // before they are done.
    semaphore.Wait();
}

// ---- colliding contact Jacobians

namespace {

using JacobianView = dmap::SkinJacobianView;

// Puts the quadrature map outside whatever inner map it is given and evaluates the chain at the
// collision's samples. The slices view the entry's own blocks, so results land there directly; the
// block number given to each inner map selects the one it fills.
template <typename Inner, typename E>
void EvaluateChain(dmap::DMapQuad<E>& quad, Inner& inner, const ContactDetectionResult& collision, CollJacEntry& entry) {
    auto chain = dmap::MakeChain(quad, inner);
    Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
    chain.ComputeJacobianBlocks(Span<int const>(collision.sampleIndices.data(), collision.sampleIndices.size()), slices);
}

// Nests the maps from the inside out: member dofs, blending, skinning, and finally quadrature in
// EvaluateChain. Changing the nesting would feed a map the output of the wrong layer.
template <typename E, typename MemberMap>
void EvaluateMemberChain(dmap::DMapQuad<E>& quad, dmap::DMapSkinning<true>& skin, dmap::DMapBlending& blend,
                         MemberMap& member, const ContactDetectionResult& collision, CollJacEntry& entry) {
    auto blended = dmap::MakeChain(blend, member);
    auto skinned = dmap::MakeChain(skin, blended);
    EvaluateChain(quad, skinned, collision, entry);
}

// What the entries of one actor share. It holds pointers and views, not copies, so the data behind
// it must outlive the parallel loop in SetupCollidingJacobians; the tasks only read it.
struct SetupInputs {
    ecs::PartialRegistryRead<CDofOffset const, rom::CRomJacobian const> members;
    const CBlendedComposition* composition;
    int32_t skeletonOffset;
    const CBlendingData* blending;
    const CContactPartitions* partitions;
    const CArticulatedSkinningData* skinning;
    Span<const dmap::RotationRows> bones;
};

// Fills the blocks of one contact entry. The entry's partition decides which skeleton columns are
// used and whether a member's dofs take part as well.
template <typename E>
void SetupEntry(const FemDiscretization<E>& elements, const SetupInputs& in, CollJacEntry& entry) {
    const ContactDetectionResult& collision = *entry._contact;
    const ContactPartition& partition = in.partitions->partitions[size_t(collision.partitionIndex)];
    // Descriptor 0 holds the skeleton dof columns and descriptor 1 the member's number, in the
    // order of the strategies array in InitBlendedActor. Reordering that array without this code
    // would make std::get throw on the wrong alternative.
    const IndexGroupsDescriptor& columns = std::get<IndexGroupsDescriptor>(partition.descriptors.at(0));
    const int32_t m = std::get<IdDescriptor>(partition.descriptors.at(1)).id;
    const Span<int const> dofs(columns.indices.data(), columns.indices.size());
    const articulated::JacobianMatrix& S = in.skinning->positionsWrtDofs;
    const JacobianView jacobian(S.Data(), S.Rows(), S.Cols());
    const auto& rotations = collision.colliderRotations;
    // The quadrature map is built over all elements of the skin; the collision's sample indices
    // pick the ones evaluated.
    dmap::DMapQuad<E> quad(Span<E const>(elements.femElements.data(), elements.femElements.size()),
                           Span<const dmap::RotationRows>(rotations.data(), rotations.size()));
    // A negative id means that no member governs this partition, so only the skeleton's block 1 is
    // computed. Otherwise m indexes both memberEntities and maps, which relies on the two running
    // in parallel.
    if (m < 0) {
        dmap::DMapSkinning<false> skin(1, jacobian, dofs, in.skeletonOffset);
        EvaluateChain(quad, skin, collision, entry);
    } else {
        const entt::entity member = in.composition->memberEntities[size_t(m)];
        const int32_t memberOffset = in.members.get<CDofOffset>(member).dofsOffset;
        dmap::DMapBlending blend(&in.blending->maps[size_t(m)]);
        // Still writes the skeleton's block 1, but this variant also passes derivatives on to the
        // blending map beneath it, for which it needs the skinning data and the bone rotations.
        dmap::DMapSkinning<true> skin(1, jacobian, dofs, in.skeletonOffset, &in.skinning->skinningData, in.bones);
        // The presence of a reduced basis on the member decides the innermost map. Either way its
        // columns start at the member's own dof offset and go to block 0.
        if (const auto* basis = in.members.try_get<rom::CRomJacobian>(member)) {
            dmap::DMapRom own(0, basis, memberOffset);
            EvaluateMemberChain(quad, skin, blend, own, collision, entry);
        } else {
            dmap::DMapDeformable<3> own(memberOffset, 0);
            EvaluateMemberChain(quad, skin, blend, own, collision, entry);
        }
    }
    (*entry._jac)[0].CompressIndices();
    (*entry._jac)[1].CompressIndices();
}

} // namespace

template <typename Disc>
void SetupCollidingJacobians(entt::get_t<TagBlendedActor>,
                             ecs::PartialRegistryRead<CDofOffset const, rom::CRomJacobian const> members,
                             const CBlendedComposition& composition, const CDofOffset& offset, const Disc& discretization,
                             const CBlendingData& blending, const CContactPartitions& partitions,
                             const CArticulatedSkinningData& skinning,
                             const CArticulatedLinkTransforms<TimeStep::Current>& links,
                             CCollJacs<CollRole::Colliding>& jacobians) {
    // Declared before the array that allocates from it, so it is destroyed after that array.
    InlineFiloAllocator<2048> arena;
    DynamicArray<CollJacEntry*> entries(&arena);
    AppendEntriesToFill(jacobians, entries);
    // Leaves before the bone rotations are computed when no entry needs filling.
    if (entries.empty()) {
        return;
    }
    // The inputs keep only a span of this vector, so it has to stay alive and unresized until the
    // loop below has finished.
    const std::vector<dmap::RotationRows> bones = dmap::BoneRotations(links.value, skinning.skinningTransform);
    const SetupInputs inputs{members,   &composition, offset.dofsOffset, &blending,
                             &partitions, &skinning,  Span<const dmap::RotationRows>(bones.data(), bones.size())};
    // The element type is resolved once, outside the loop, so every entry of the actor runs the
    // same typed code. The loop body captures locals by reference and therefore depends on
    // ParallelForRange returning only after the whole range is done.
    std::visit(
        [&](const auto& fem) {
            ParallelForRange("SetupCollidingJacobianSoftSkinned", 0, int(entries.size()), 1, INT_MAX,
                             [&](int first, int end) {
                                 for (int i = first; i < end; ++i) {
                                     SetupEntry(fem, inputs, *entries[size_t(i)]);
                                 }
                             });
        },
        discretization.value);
}

// The argument list must match the definition above exactly; a change to that signature has to be
// repeated here or the instantiation no longer compiles.
#define TARVO_BLENDED_SETUP(Disc)                                                                                      \
    template void SetupCollidingJacobians<Disc>(                                                                       \
        entt::get_t<TagBlendedActor>, ecs::PartialRegistryRead<CDofOffset const, rom::CRomJacobian const>,            \
        const CBlendedComposition&, const CDofOffset&, const Disc&, const CBlendingData&, const CContactPartitions&,   \
        const CArticulatedSkinningData&, const CArticulatedLinkTransforms<TimeStep::Current>&,                         \
        CCollJacs<CollRole::Colliding>&);
TARVO_BLENDED_SETUP(CFemBoundaryDiscretization)
TARVO_BLENDED_SETUP(CFemSurfaceDiscretization)
#undef TARVO_BLENDED_SETUP

void SetupContactJacobians(Registry& registry, Span<const entt::entity> actors) {
    if (actors.empty()) {
        return;
    }
    TaskSemaphore semaphore(0);
    using ecs::detail::ScheduleInvokeForEachImpl;
    // The discretization component in the function's signature selects the actors, so each pass
    // handles those that carry its kind. Both passes share one semaphore and the single wait below
    // covers them.
    ScheduleInvokeForEachImpl(semaphore, "blended::SetupCollidingJacobians<CFemBoundaryDiscretization>",
                              &SetupCollidingJacobians<CFemBoundaryDiscretization>, registry, actors);
    ScheduleInvokeForEachImpl(semaphore, "blended::SetupCollidingJacobians<CFemSurfaceDiscretization>",
                              &SetupCollidingJacobians<CFemSurfaceDiscretization>, registry, actors);
    semaphore.Wait();
}

// ---- creation

template <typename BoundaryFaceT>
void ActivateBlendedFaces(Span<const int32_t> nodes, CActiveBoundaryFaces& faces, Registry& registry,
                          entt::entity member, Span<const BoundaryFaceT> elements) {
    using Traits = dmap::QuadElementTraits<BoundaryFaceT>;
    // A set, so a node listed twice counts once, and erasing it marks the node as served.
    std::unordered_set<int32_t> pending(nodes.begin(), nodes.end());
    std::vector<int32_t> active;
    // Each pending node adds at most one entry, so this bound covers the new and the old faces
    // without regrowth.
    active.reserve(nodes.size() + faces._activeFaces.size());
    for (size_t i = 0; i < elements.size() && !pending.empty(); ++i) {
        for (int a = 0; a < Traits::kNodes; ++a) {
            // The erase succeeds only for the first element that reaches a node. With elements
            // (0,1,2) and (1,2,3) and nodes 2 and 3, element 0 takes node 2 and element 1 takes
            // node 3. For nodes 1 and 2, element 0 is pushed twice.
            if (pending.erase(Traits::Node(elements[i], a)) > 0) {
                active.push_back(int32_t(i));
            }
        }
    }
    active.insert(active.end(), faces._activeFaces.begin(), faces._activeFaces.end());
    // Sorting has to come first because unique removes only neighbouring repeats, both those
    // pushed above and those shared with the faces already active.
    std::sort(active.begin(), active.end());
    active.erase(std::unique(active.begin(), active.end()), active.end());
    // The stored faces must have been set up with as many quadrature points as this element type
    // has.
    TARVO_ASSERT(faces._numQuadPerFace == BoundaryFaceT::kNumQuadPoints);
    faces.SetActiveFaces<BoundaryFaceT>(elements, Span<const int32_t>(active.data(), active.size()), Span<const float>());
    // Must follow SetActiveFaces, since the unique nodes are derived from the updated faces. A
    // member without active volume elements contributes an empty set, leaving the faces as the
    // only source.
    const auto* volume = registry.try_get<CActiveVolumeElements>(member);
    registry.emplace_or_replace<CActiveUniqueNodes>(
        member, CreateActiveUniqueNodes(volume != nullptr ? *volume : CActiveVolumeElements{}, faces));
}

#define TARVO_ACTIVATE_FACES(Q)                                                                                        \
    template void ActivateBlendedFaces<TraceElement<Q>>(Span<const int32_t>, CActiveBoundaryFaces&, Registry&,         \
                                                        entt::entity, Span<const TraceElement<Q>>);
TARVO_ACTIVATE_FACES(1)
TARVO_ACTIVATE_FACES(3)
TARVO_ACTIVATE_FACES(6)
TARVO_ACTIVATE_FACES(7)
TARVO_ACTIVATE_FACES(12)
TARVO_ACTIVATE_FACES(16)
#undef TARVO_ACTIVATE_FACES

namespace {

// "robot/arm/hand" gives "hand", a name without a slash is returned whole, and one ending in a
// slash gives an empty view. The result points into the name passed in.
std::string_view LastSegment(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The maps, one per member in order; stops at the first failure.
void BuildMaps(const Registry& registry, const CBlendedComposition& composition, const BlendingDataMap& source,
               CBlendingData& data, Error& error) {
    // Pushing one map per member in this order is what makes maps[i] belong to memberEntities[i].
    // Members whose names end in the same segment use the same blending entry.
    for (const entt::entity member : composition.memberEntities) {
        const std::string_view key = LastSegment(registry.get<CActorInfo>(member).name);
        const auto found = source.entries.find(DynamicString(key.data(), key.size()));
        if (found == source.entries.end()) {
            TARVO_SET_ERROR(error, "No blending data for this soft actor");
            return;
        }
        // A member with no mesh component, or with a null mesh, is treated as having 0 nodes.
        const auto* mesh = registry.try_get<CSimplicialMesh>(member);
        const int32_t sourceNodes = mesh != nullptr && mesh->mesh != nullptr ? mesh->mesh->GetNumNodes() : 0;
        const BlendingDataMap::Entry& entry = found->second;
        // The map is appended before error is looked at, so after a failure here the list still
        // ends with the failed map.
        data.maps.push_back(MakeBlendingMap(Span<const int32_t>(entry.indices.data(), entry.indices.size()),
                                            Span<const float>(entry.weights.data(), entry.weights.size()), sourceNodes,
                                            error));
        if (!error.IsOK()) {
            return;
        }
    }
}

// A sample whose face nodes are blended from two members cannot be given to one member's map.
void CheckOneMemberPerSample(const Registry& registry, entt::entity skin, const CBlendingData& data, Error& error) {
    // With fewer than two maps no sample can have two governing members.
    if (data.maps.size() < 2) {
        return;
    }
    for (const NdArray<int, 3>& sample : GetCollisionSampleNodes(registry, skin)) {
        int32_t governing = -1;
        for (const int node : sample) {
            for (size_t s = 0; s < data.maps.size(); ++s) {
                const std::vector<int32_t>& sources = data.maps[s].sourceOfTarget;
                // This map does not blend the node: it is negative, beyond the map's range, or has
                // no source. Samples mixing blended and unblended nodes are therefore accepted.
                if (node < 0 || size_t(node) >= sources.size() || sources[size_t(node)] < 0) {
                    continue;
                }
                // If map 0 blends nodes 4 and 5 and map 1 blends node 6, the sample (4, 5, 6) sets
                // governing to 0 and then meets 1, which is the error. A single node found in two
                // maps fails in the same way.
                if (governing >= 0 && governing != int32_t(s)) {
                    TARVO_SET_ERROR(error, "A collision sample can't be governed by more than one soft actor");
                    return;
                }
                governing = int32_t(s);
            }
        }
    }
}

// Extends each member's active faces so that the nodes the skin blends from are among its active
// ones. It indexes maps by member and so requires that BuildMaps has succeeded for all of them.
void ActivateMemberFaces(Registry& registry, const CBlendedComposition& composition, const CBlendingData& data,
                         const CBlendedActiveNodes* activeNodes) {
    for (size_t i = 0; i < composition.memberEntities.size(); ++i) {
        const entt::entity member = composition.memberEntities[i];
        auto* faces = registry.try_get<CActiveBoundaryFaces>(member);
        if (faces == nullptr) {
            continue;
        }
        // Taken as a copy, because the filtering below must not shorten the lists that the blends
        // use.
        std::vector<int32_t> nodes =
            activeNodes != nullptr ? activeNodes->nodesPerMember[i] : data.maps[i].activeSourceNodes;
        TARVO_ASSERT_MSG(faces->_interiorMesh != nullptr, "An interior mesh was not provided.");
        // Nodes that are already active need no further face. Even when none remain, the call
        // below still sets the member's face lists and unique nodes again.
        const std::unordered_set<int32_t> covered(faces->_activeNodes.begin(), faces->_activeNodes.end());
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](int32_t v) { return covered.count(v) > 0; }),
                    nodes.end());
        std::visit(
            [&](const auto& fem) {
                using E = typename std::decay_t<decltype(fem)>::ElementType;
                ActivateBlendedFaces<E>(Span<const int32_t>(nodes.data(), nodes.size()), *faces, registry, member,
                                        Span<const E>(fem.femElements.data(), fem.femElements.size()));
            },
            registry.get<CFemBoundaryDiscretization>(member).value);
    }
}

} // namespace

void InitBlendedActor(Registry& registry, entt::entity skeleton, const ArticulatedActorParams& params,
                      Span<const ActorHandle> members, const std::shared_ptr<const Shape>& skinShape, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(registry.all_of<TagArticulatedActor const>(skeleton), "Not an articulated actor.");
    // emplace requires that the entity does not have the component yet, so a skeleton can go
    // through this function only once.
    auto& composition = registry.emplace<CBlendedComposition>(skeleton);
    composition.memberEntities.reserve(members.size());
    composition.memberHandles.reserve(members.size());
    for (const ActorHandle handle : members) {
        // Handle lookups report to their own Error and are asserted, so a bad handle never shows
        // up in the caller's error.
        Error lookup;
        const entt::entity entity = GetEntity(registry, handle, lookup);
        TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
        TARVO_ASSERT_MSG(registry.all_of<TagSoftSkinnedActor const>(entity), "Not a soft skinned actor.");
        composition.memberEntities.push_back(entity);
        composition.memberHandles.push_back(handle);
    }
    registry.emplace<TagBlendedActor>(skeleton);
    registry.emplace<TagEnsureEntityInCompound>(skeleton);
    if (skinShape != nullptr) {
        // A second owner keeps the shape alive through the whole block, whatever happens to the
        // caller's pointer.
        const std::shared_ptr<const Shape> held = skinShape;
        TARVO_ASSERT_MSG(params.skin.has_value(), "A blended skin needs the skeleton's skin parameters.");
        // Comes first because the sample check and the active node lookup below read what this
        // creates on the skeleton; the returned value is handed on to InitCollidingSkinMesh.
        const int32_t samples = InitDiscretizationSkinMesh(registry, skeleton, *held, params.skin->boundarySubsampling,
                                                           params.skin->boundaryElementType, error);
        if (error.IsOK()) {
            auto& data = registry.emplace<CBlendingData>(skeleton);
            data.maps.reserve(members.size());
            const std::shared_ptr<const BlendingDataMap>& source = held->GetMeshBlending();
            if (source == nullptr) {
                TARVO_SET_ERROR(error, "Blended skin shape carries no blending data.");
            } else {
                BuildMaps(registry, composition, *source, data, error);
            }
        }
        if (error.IsOK()) {
            // Runs before any member is modified, so a rejected skin leaves the members' active
            // faces as they were.
            CheckOneMemberPerSample(registry, skeleton, registry.get<CBlendingData>(skeleton), error);
        }
        if (error.IsOK()) {
            const CBlendedActiveNodes* activeNodes = nullptr;
            if (const auto* active = registry.try_get<CActiveUniqueNodes>(skeleton)) {
                const std::vector<int32_t> skinNodes(active->nodes.begin(), active->nodes.end());
                // Created exactly when the skeleton has CActiveUniqueNodes, which is the pairing
                // that the blend functions assert.
                auto& blendedNodes = registry.emplace<CBlendedActiveNodes>(skeleton);
                const CBlendingData& data = registry.get<CBlendingData>(skeleton);
                blendedNodes.nodesPerMember.reserve(data.maps.size());
                for (const BlendingMap& map : data.maps) {
                    std::vector<int32_t>& list = blendedNodes.nodesPerMember.emplace_back();
                    for (const int32_t t : skinNodes) {
                        // Translates skin nodes to this member's nodes and drops those it does not
                        // blend. Skin nodes 2, 5, 7 with sources 10, -1, 4 give the list 10, 4.
                        const int32_t u = t >= 0 && size_t(t) < map.sourceOfTarget.size() ? map.sourceOfTarget[size_t(t)]
                                                                                           : -1;
                        if (u >= 0) {
                            list.push_back(u);
                        }
                    }
                }
                activeNodes = &blendedNodes;
            }
            // A null activeNodes means an unrestricted skin, and every blended node of each member
            // is then considered.
            ActivateMemberFaces(registry, composition, registry.get<CBlendingData>(skeleton), activeNodes);
            // The order is fixed by SetupEntry, which reads descriptor 0 as skeleton columns and
            // descriptor 1 as the member id.
            const ContactPartitionStrategy strategies[] = {ContactPartitionStrategy::ArticulatedSkinning,
                                                           ContactPartitionStrategy::Blending};
            InitCollidingSkinMesh(registry, skeleton, skeleton, *held, Span<const ContactPartitionStrategy>(strategies),
                                  params.skin->contact, samples);
        }
    }
    if (error.IsOK()) {
        // One blend over all nodes gives the new skin a displacement that already includes its
        // members. A skeleton created without a skin shape has no CBlendingData, so nothing runs
        // for it.
        ecs::TryInvokeOnEntity<ecs::policy::AllowReadWriteSameComponent>(registry, skeleton, &EntityPostLastStage);
    }
}

} // namespace tarvo::blended
