#pragma once

// Soft skinned bodies: tetrahedral soft bodies (the soft parts) whose nodes follow an articulated
// skeleton through linear blend skinning while their own finite-element dynamics act on top. A
// part's unknowns are its unposed displacement u (in the skeleton's rest pose); its posed
// displacement d = skin(X + u) - X follows from the skeleton's current link transforms. The posed
// terms (gravity, inertia, stress at the posed positions) couple the part's dofs with the
// skeleton's through the two skinning Jacobians: Js = dx/du (the part's own dofs) and
// Jq = dx/dq (the skeleton's).

#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/variant_jacobian.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "rom/tarvo_soft_rom_jacobian.h"
#include "articulated/tarvo_articulated_skin.h"

namespace tarvo {

// On a soft part: the skeleton it rides on, by entity and by the handle it was created with.
struct CSkinnedComposition {
    entt::entity articulatedEntity = entt::entity(0);
    ActorHandle articulatedHandle{};
};

// On a soft part: the unposed node positions X + u (3 floats a node) that the last posed update
// skinned; nodes outside an active node list keep what an earlier update wrote.
struct CNodePositions : NoCopy {
    Matrix<float, -1, 1> positions;
};

// On a soft part with a posed term: dx/du, one 3 x 3 block a node for a full part, dense over the
// reduced coordinates for a reduced-order one (the form is fixed at creation).
struct CSoftSkinnedJacobianDynamic : VariantJacobian {
    using VariantJacobian::VariantJacobian;
};

// On a soft part with a posed term: the derivative of the unposed positions with respect to the
// nodal dofs, identity blocks (3n x 3), set at creation.
struct CSoftSkinnedJacobianRest : NoCopy {
    VariantJacobian::MatrixBlockDiag value;
};

// On a soft part with a posed term: scratch of the body assembly, sized at creation and never
// cleared. dynamicBlock = H Js (reduced-order parts only, else 0 x 0); skeletonBlock = H Jq.
struct CSoftSkinnedAssemblyScratchMemory : NoCopy {
    Matrix<float, -1, -1, krylov::Direction::RowMajor> dynamicBlock;
    Matrix<float, -1, -1, krylov::Direction::RowMajor> skeletonBlock;
};

} // namespace tarvo

namespace tarvo::skinned {

using Registry = entt::basic_registry<entt::entity>;

constexpr int32_t kNumDofsPerNode = 3;
// Positions of the soft part and of the skeleton in the lists of CSkinnedInteractionSnle.
constexpr size_t kSoftIdx = 0;
constexpr size_t kArticulatedIdx = 1;

template <TimeStep S>
using SkinnedVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Skinned>, S>;
using SkinnedVelocitySlices = CIntegrationVelocitySlices<DisplacementLayer::Skinned>;

// Registers CSkinnedComposition, CNodePositions, CSoftSkinnedAssemblyScratchMemory,
// CSoftSkinnedJacobianDynamic, CSoftSkinnedJacobianRest and CSoftAttachmentLinks, in this order,
// none with a reflection description.
void InitializeOnce(Registry& registry);

// Makes the soft actor `part` a soft part of the skeleton `skeleton`: checks the energy terms
// (the part's own gravity is refused, a term cannot be both posed and unposed), binds its nodes
// to the skeleton's links (InitSkinnedMesh), with `withContact` makes its own boundary its
// colliding skin, and with a posed term gives it the posed block, the coupling block, both
// Jacobians and the assembly scratch. Ends with one posed update of every node. Failures go to
// error; nothing is undone. Nothing when error holds a failure on entry.
void InitSkinnedActor(Registry& registry, entt::entity part, const SoftSkinnedActorParams& params, bool withContact,
                      ActorHandle skeleton, Error& error);

// The posed displacement of time step S at the skeleton's link transforms of S: P = X + u(S) and
// d(S) = skin(P) - X. HonourActiveNodes with a non-empty CActiveUniqueNodes list updates the
// listed nodes only; a present but empty list updates every node, as the Jacobians do.
template <TimeStep S, bool HonourActiveNodes>
void UpdatePosedDisplacement(const Registry& registry, const CSkinnedComposition& composition,
                             const CArticulatedSkinningData& skinning,
                             const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, S>& unposed,
                             CSkinnedDisplacement<S>& posed, CNodePositions& positions,
                             const CActiveUniqueNodes* active);

// ---- stage systems of the posed velocity, on every soft part with posed inertia

using PartFilter = entt::get_t<TagSoftSkinnedActor>;

// Scene pre-step: the current posed velocity becomes the previous one; the current one is zeroed.
void EntityIncrementStep(PartFilter, SkinnedVelocity<TimeStep::Current>& current,
                         SkinnedVelocity<TimeStep::Previous>& previous);
// Before a step's first stage: the stage slices and the history from the previous velocity.
void EntityPreFirstStage(PartFilter, const CTimeIntegratorState& intState,
                         const SkinnedVelocity<TimeStep::Previous>& previous, SkinnedVelocitySlices& slices);
// After each stage: a diverged stage zeroes the current posed displacement and velocity; the
// velocity is the stage's slice.
void EntityPostStage(PartFilter, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     CSkinnedDisplacement<TimeStep::Current>& current, SkinnedVelocity<TimeStep::Current>& velocity,
                     SkinnedVelocitySlices& slices);

// ---- the island's pipelines over its soft parts, in span order on the calling thread

// Before every stage: the posed displacement at the stage-start link transforms (active nodes
// only), then the stage-start posed velocity.
void PreStagePipeline(Registry& registry, Span<const entt::entity> parts);
// Before an assembly at the current state: the current posed displacement (active nodes only),
// then the current posed velocity (d(Current) - d(StageStart)) / h.
void UpdateDerivedStatePipeline(Registry& registry, Span<const entt::entity> parts);
// After the last stage: every node's posed displacement, then the end-of-step posed velocity.
void PostLastStagePipeline(Registry& registry, Span<const entt::entity> parts);
// The skin Jacobian S = dx/dq of every part ("Compute soft skinned Jacobian wrt skeleton", one
// task a part), then, once all are done, the dynamic Jacobian D = dx/du ("Compute soft skinned
// Jacobian wrt soft"); returns when both groups are done.
void UpdateJacobiansPipeline(Registry& registry, Span<const entt::entity> parts);

// ---- colliding contact Jacobians

// The colliding-side blocks of every sample set of the part's entries: block 0 over the part's own
// dofs (through the bones' current rotations), block 1 over the skeleton dofs of the set's
// partition. An entry list without samples changes nothing.
void SetupCollidingJacobians(const Registry& registry, const CSkinnedComposition& composition, const CDofOffset& offset,
                             const CContactPartitions& partitions, const CFemBoundaryDiscretization& boundary,
                             const CArticulatedSkinningData& skinning, const rom::CRomJacobian* basis,
                             CCollJacs<CollRole::Colliding>& jacobians);
// The set-ups of the island's parts, one task a part ("skinned::SetupCollidingJacobians");
// returns when all are done.
void SetupContactJacobians(Registry& registry, Span<const entt::entity> parts);

// ---- body assembly of the posed terms

// On a soft part with a posed term: its turn to add into its skeleton's Hessian. The parts of one
// skeleton add in the order of the island's list, each after the one before it, so the sum does
// not depend on which task finishes first.
struct CSkinnedHessianTurn {
    TaskSemaphore added{0};
    entt::entity previous = entt::null;
    bool raised = false;
};

// Before the island's body assembly tasks start (they run EntityAssembleBody): with a Hessian
// request, every listed part with a posed block gets its turn behind the previous one of its
// skeleton.
void PrepareHessianTurns(Registry& registry, Span<const entt::entity> parts, const AssemblyParams& params);

// The posed terms of one part, evaluated at the posed positions into CSoftSkinnedUnposedSnle and
// carried over by the Jacobians: the coupling block's energy, gradients Js^T r and Jq^T r and
// off-diagonal blocks Js^T H Jq and its transpose; Js^T H Js into the part's own block (added to
// its unposed terms once `soft` is done, else written); Jq^T H Jq added into the skeleton's dense
// block once `articulated` is done and the part's turn has come. Nothing for a part without a
// posed term (and no check runs then). Returns after every task it started.
void EntityAssembleBody(const AssemblyParams& params, const TaskSemaphore& soft, const TaskSemaphore& articulated,
                        Registry& registry, entt::entity part);

// The dense Jacobian of a reduced-order body from its node blocks: result rows 3v .. 3v + 2 =
// B_v (blocks' rows 3v .. 3v + 2) times the reduced basis' rows 3v .. 3v + 2, for the listed
// nodes (every node when the list is empty); other rows keep their values. Asserted: 3 rows a
// node in blocks and result, and one result column per reduced coordinate. Nodes are split over
// the workers. A valueless basis throws std::bad_variant_access.
template <int N>
void MultiplyJacobians(const Matrix<const float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>& blocks,
                       const rom::CRomJacobian& romJacobian,
                       Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result,
                       Span<const int> nodes);
template <>
void MultiplyJacobians<3>(const Matrix<const float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>& blocks,
                          const rom::CRomJacobian& romJacobian,
                          Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result,
                          Span<const int> nodes);

} // namespace tarvo::skinned
