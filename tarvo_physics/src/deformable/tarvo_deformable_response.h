#pragma once

// The asynchronous contact response of a deformable actor: every touching sample's penalty
// response against its collider, held fixed, brought into the actor's frame and summed per sample
// into the actor's CDeformablePointAsyncCollisionsResponse.

#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_response.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"

namespace tarvo::deformable {

// The settings of the evaluation from the actor's own collider type and kind and the scene's
// switches.
ContactEvalConfig MakeAsyncContactConfig(const AssemblyParams& params, const ExperimentalEvalParams& eval,
                                         ColliderType ownCollider, bool shellOrRod);

// Evaluates one collision's samples and adds them to the response: forces turned by M^T and force
// derivatives by M^T D M, M = Rc R the actor-to-collider rotation (R the root rotation, Rc the
// collision's only to-collider rotation). The collision must carry exactly one rotation (an
// assertion; an empty list skips it, a longer one takes its first). Queried actors keep the
// collider-frame forces in the record, as the contact queries read them.
void AddAsyncCollisionResponse(ActiveCollision& collision, const ContactParams& pairParams,
                               const ContactEvalConfig& config, float dt, const AssemblyParams& params,
                               const Quaternion& rootRotation, bool queryActiveContacts,
                               CollisionResponseResult& scratch, CDeformablePointAsyncCollisionsResponse& response);

// What the response reads of other entities: the pair contact parameters and the actor's kind.
using AsyncContactRead =
    ecs::PartialRegistryRead<const ContactParams, const CPointCloudColliderParams, const CColliderInfo,
                             const TagStaticActor, const TagShellActor, const TagRodActor, const CRootTransform,
                             const CContactOwnWeightPressure, const CContactLoadFromAbove, const CContactHandedDownLoad,
                             const CContactBodySize>;

// The response of all of the actor's Async collisions: Reset for the discretization's element
// count and samples per element, then every collision in list order. NodeDofs (3, or 4 for rods)
// is the kind's dofs per node. Callers call it for an actor with at least one collision and Clear
// the response otherwise.
//
// Given the actor's displacement vectors now and at the stage start (NodeDofs floats a node, the
// first three the position's; UpdateAsyncContactResponse gives them for soft bodies), friction
// against a static collider reads each sample's stage
// displacement summed from its nodes' displacement differences, sum_a N_a (u_a - u0_a): small
// numbers rounded at their own scale.
// The difference of the sample's two positions carries the rounding of points far from the origin
// (3e-8 m half a metre out), which a stick band of a few hundredths of a millimetre turns into
// friction-force noise above the Newton tolerance.
struct StageDisplacementViews {
    const float* now = nullptr;
    const float* stageStart = nullptr;
    int32_t count = 0;
};
template <typename Discretization, int NodeDofs>
void ComputeAsyncContactResponse(const AsyncContactRead& read, entt::entity actor, const ExperimentalEvalParams& eval,
                                 bool queryActiveContacts, const Discretization& discretization,
                                 const CColliderInfo& colliderInfo,
                                 CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions,
                                 const CTimeIntegratorState& integrator, const CRootTransform& root,
                                 const AssemblyParams& params, CDeformablePointAsyncCollisionsResponse& response,
                                 const StageDisplacementViews& stage = {});

// The caller of the kind's asynchronous contact assembly, once the actor's detection has signalled:
// the response of the actor's Async collisions at the current state (the scene's evaluation
// switches, the queried flag from TagQueryActiveContacts), or a cleared response without
// collisions. Returns whether a sample is touched, i.e. whether AssemblyActiveSubset of the
// response has elements; false also for an actor without the components.
template <typename Discretization, int NodeDofs>
bool UpdateAsyncContactResponse(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                                entt::entity actor);

} // namespace tarvo::deformable
