#pragma once

// Blended actors: an articulated skeleton with a skin whose nodes blend the skeleton-driven motion
// with the motion of nodes of its soft skinned parts (the members). The skin's displacement and
// its Jacobian with respect to the skeleton carry the blend at every stage, and its contact
// samples move with the skeleton's dofs and, through blending, with the members' own dofs.
//
// A member's displacement is a world position less its reference, the skin's is kept in the
// skeleton's root frame: under a root transform other than the identity the blend brings the
// member's into the skin's frame first.

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/blending.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "ecs/tarvo_ecs_invoke.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "articulated/tarvo_articulated_skin.h"

namespace tarvo {

class Shape;

// On the skeleton: its members (soft skinned parts), by entity and by handle, in creation order.
struct CBlendedComposition {
    std::vector<entt::entity> memberEntities;
    std::vector<ActorHandle> memberHandles;
};

// On the skeleton with a skin: one blending map per member, in composition order.
struct CBlendingData {
    std::vector<BlendingMap> maps;
};

// On a skin with a restricted contact node set: per member, the source nodes whose skin node is an
// active node of the skin, in the order of the skin's list.
struct CBlendedActiveNodes {
    std::vector<std::vector<int32_t>> nodesPerMember;
};

} // namespace tarvo

namespace tarvo::blended {

using Registry = entt::basic_registry<entt::entity>;

// Registers CBlendingData, CBlendedActiveNodes and CBlendedComposition, in this order, without a
// reflection description.
void InitializeOnce(Registry& registry);

// ---- creation

// Makes the articulated actor `skeleton` a blended actor over the soft skinned parts `members`
// (asserted: an articulated actor, every handle a soft skinned part of this registry): its
// composition, TagBlendedActor and TagEnsureEntityInCompound. With a skin shape (params.skin must
// then be set) also the skin's boundary discretization, one blending map per member (matched by
// the part of its actor name after the last "/"), the active source nodes of a restricted skin,
// the faces of each member that its blended nodes need, the colliding skin partitioned by links
// and by member, and one blend of the current displacement. Failures go to error: "Blended skin
// shape carries no blending data.", "No blending data for this soft actor", the blending map's
// own ("Wrong node index", "Blending data names a soft actor node more than once.") and "A
// collision sample can't be governed by more than one soft actor"; after one the components made
// so far stay and no member is changed. Nothing when error holds a failure on entry.
void InitBlendedActor(Registry& registry, entt::entity skeleton, const ArticulatedActorParams& params,
                      Span<const ActorHandle> members, const std::shared_ptr<const Shape>& skinShape, Error& error);

// Activates, among the member's boundary elements, the first one (in element order) that touches
// each listed node, keeping the faces active before; then the active faces sorted without
// repeats, their derived lists, uniform weights and the member's CActiveUniqueNodes are set again.
// A listed node no element touches adds nothing.
template <typename BoundaryFaceT>
void ActivateBlendedFaces(Span<const int32_t> nodes, CActiveBoundaryFaces& faces, Registry& registry,
                          entt::entity member, Span<const BoundaryFaceT> elements);

// ---- stage pipelines

template <TimeStep S> using SkinnedDisplacement = CSkinnedDisplacement<S>;

// What a displacement blend reads of the members: their skinned-layer displacement of time step S
// and, under a root transform other than the identity, their reference positions.
template <TimeStep S>
using MemberDisplacements = ecs::PartialRegistryRead<SkinnedDisplacement<S> const, CArticulatedSkinningData const>;

// The blend of one actor's skinned-layer displacement of time step S with its members': for each
// member in order and each source node u of its list, the skin node t = targetOfSource[u] takes
// fma(w, member - own, own) per component. The lists are the active ones when the skin has active
// nodes (activeNodes and activeNodesBlended both set, asserted), else every blended node. A
// member's displacement is a world position less its reference; under a skin root transform other
// than the identity it is first brought into the skin's root frame (the member's posed position
// mapped by the root's inverse, less the member's reference), the frame the skin's own
// displacement is kept in. Without a root transform, or with the identity, it is taken as it is.
template <TimeStep S>
void BlendDisplacement(MemberDisplacements<S> members, const CBlendedComposition& composition,
                       const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                       const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                       SkinnedDisplacement<S>& own, bool allNodes);

void EntityPreStage(MemberDisplacements<TimeStep::StageStart> members, const CBlendedComposition& composition,
                    const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                    const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                    SkinnedDisplacement<TimeStep::StageStart>& own);
void EntityUpdateDerivedState(MemberDisplacements<TimeStep::Current> members, const CBlendedComposition& composition,
                              const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                              const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                              SkinnedDisplacement<TimeStep::Current>& own);
// Every blended node, whatever the active lists.
void EntityPostLastStage(MemberDisplacements<TimeStep::Current> members, const CBlendedComposition& composition,
                         const CBlendingData& blending, const CActiveUniqueNodes* activeNodes,
                         const CBlendedActiveNodes* activeNodesBlended, const CRootTransform* root,
                         SkinnedDisplacement<TimeStep::Current>& own);
// The rows of the skin Jacobian with respect to the skeleton, blended with the members' rows of
// their own skin Jacobians (same columns) like the displacements.
void EntityUpdateJacobian(ecs::PartialRegistryRead<CArticulatedSkinningData const> members,
                          const CBlendedComposition& composition, const CBlendingData& blending,
                          const CActiveUniqueNodes* activeNodes, const CBlendedActiveNodes* activeNodesBlended,
                          CArticulatedSkinningData& own);

// The island's pipelines over its blended actors; actors without a blending (no skin) are passed
// by. The three displacement ones run inline in span order; the Jacobian one runs one task an
// actor ("Compute blended Jacobian wrt skeleton") and returns when all are done.
void PreStagePipeline(Registry& registry, Span<const entt::entity> actors);
void UpdateDerivedStatePipeline(Registry& registry, Span<const entt::entity> actors);
void PostLastStagePipeline(Registry& registry, Span<const entt::entity> actors);
void UpdateJacobiansPipeline(Registry& registry, Span<const entt::entity> actors);

// ---- colliding contact Jacobians

// Block 1 of every sample set with samples: the skin Jacobian rows of the samples' face nodes at
// the partition's skeleton dofs, weighted at each sample and turned into its collider's frame.
// Block 0, for a partition of member m, the same samples over m's own dofs through blending and
// the bones' current rotations (3 x 3 identity blocks a node for a soft member, the reduced basis'
// rows for a reduced-order one); a partition without a member leaves block 0 as it was.
template <typename Disc>
void SetupCollidingJacobians(entt::get_t<TagBlendedActor>,
                             ecs::PartialRegistryRead<CDofOffset const, rom::CRomJacobian const> members,
                             const CBlendedComposition& composition, const CDofOffset& offset, const Disc& discretization,
                             const CBlendingData& blending, const CContactPartitions& partitions,
                             const CArticulatedSkinningData& skinning,
                             const CArticulatedLinkTransforms<TimeStep::Current>& links,
                             CCollJacs<CollRole::Colliding>& jacobians);

// Both set-ups over the island's blended actors, one task an actor a discretization kind
// ("blended::SetupCollidingJacobians<CFemBoundaryDiscretization>", "<CFemSurfaceDiscretization>");
// returns when all are done.
void SetupContactJacobians(Registry& registry, Span<const entt::entity> actors);

} // namespace tarvo::blended
