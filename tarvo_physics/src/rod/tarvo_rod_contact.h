#pragma once

// The contact terms of a rod touching the world through its segments: the contact response of
// every touching Gauss point of the segments, integrated over each segment with the point's weight
// (the Gauss weight times the segment's length) and spread onto the segment's two nodes by the
// linear shape functions, then added to the rod's 4 x 4-block system. Contact acts on the node
// positions only: twist entries receive nothing.

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "deformable/tarvo_deformable_response.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rod/tarvo_rod.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::rod {

template <int Q> using SegmentElement = segment::Pk1DElement<1, Q>;
template <int Q> using SegmentContactOp = typename details::NoDispElOpFn<SegmentElement<Q>, 4, 8>::Type;

// The segment operation over eight segments a call: per Gauss point q with a response slot,
// energy += w e, gradient of node a += -w N_a f and Hessian block (a, b) += -w N_a N_b D on the
// position dofs, w = the point's weight times the segment's scale (1 with an empty scale span).
// Returns whether any lane had a response. Views the elements and the response, which must outlive
// it.
template <int Q>
SegmentContactOp<Q> MakeBatchedSegmentContactOp(Span<const SegmentElement<Q>> elements,
                                                const CDeformablePointAsyncCollisionsResponse& response,
                                                Span<const float> scales);

// Integrates a filled response over its active segments into the rod's objective, residual and
// (with assembleDResidual, which needs the 4 x 4-block matrix) Hessian. A response without an
// active sample adds nothing.
void AssembleSegmentContactResponse(const AssemblyParams& params, const CFemSegmentDiscretization& segments,
                                    const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                                    const CDeformablePointAsyncCollisionsResponse& response, CActorSnle& snle);

// The rod's contact system for one assembly of its island: without collision records the
// response is emptied and the block left alone; otherwise the response of every touching sample,
// then its integration over the segments. Rods whose contact goes through their visual mesh are
// assembled by the skinned-contact assembly instead.
void AssembleAsyncContact(const AssemblyParams& params, entt::entity actor, entt::get_t<TagRodActor, TagUseContact>,
                          entt::exclude_t<TagUseVisualMeshContact>, ecs::OptionalTag<TagQueryActiveContacts> query,
                          ecs::CtxGlobal<const CSimulationParams> simulation, const CTimeIntegratorState& integrator,
                          deformable::AsyncContactRead read, const CFemSegmentDiscretization& segments,
                          const CContactLocal2GlobalMap& map, const CContactNodalBasedStructure& structure,
                          const CColliderInfo& colliderInfo,
                          CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions,
                          const CRootTransform& root, CDeformablePointAsyncCollisionsResponse& response,
                          CActorSnle& snle);

// The actor's box from its nodes: the box of the rest nodes plus the first three of each node's
// four displacement entries, grown by the point-cloud radius when the rod has one. Rods whose
// contact surface is their tube take their box from the tube instead.
template <TimeStep S>
void UpdateBounds(entt::get_t<TagRodActor>, entt::exclude_t<CFemSurfaceDiscretization>, const CPolylineMesh& polyline,
                  const CFinalDisplacementRef<S>& displacement, const CPointCloudColliderParams* pointCloud,
                  CBoundingVolume<TimeStep::Current>& volume);

} // namespace tarvo::rod
