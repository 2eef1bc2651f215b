#pragma once

// The transmission operations of articulated actors: adding linear transmissions and spatial
// tendons to an actor's CTransmissions, attaching and replacing their actuators, their state
// variables, and the displacement queries; and the assembly of their terms in the step.
//
// Every operation validates completely before it changes anything: a refused add appends nothing
// and a refused attach keeps the previous actuator.

#include <cstdint>

#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_transmission_params.h"

#include "articulated/tarvo_articulated_body.h"

namespace tarvo {
struct CActorSnle;
struct CTimeIntegratorState;
} // namespace tarvo

namespace tarvo::transmission {

using Registry = entt::basic_registry<entt::entity>;

int32_t AddLinearTransmission(Registry& registry, entt::entity actor, const experimental::LinearTransmissionParams& params,
                              Error& error);
int32_t AddSpatialTendon(Registry& registry, entt::entity actor, const experimental::SpatialTendonParams& params,
                         Error& error);
void AttachDisplacementControlActuator(Registry& registry, entt::entity actor, int32_t index,
                                       const experimental::DisplacementControlActuatorParams& params, Error& error);
void AttachForceControlActuator(Registry& registry, entt::entity actor, int32_t index,
                                const experimental::ForceControlActuatorParams& params, Error& error);
void AttachMcKibbenActuator(Registry& registry, entt::entity actor, int32_t index,
                            const experimental::McKibbenActuatorParams& params, Error& error);
void SetTransmissionActuatorStateVariables(Registry& registry, entt::entity actor, int32_t index,
                                           Span<const float> values, Error& error);
void GetTransmissionActuatorStateVariables(const Registry& registry, entt::entity actor, int32_t index,
                                           Span<float> out, Error& error);
int32_t GetNumTransmissionActuatorStateVariables(const Registry& registry, entt::entity actor, int32_t index,
                                                 Error& error);
// At the current reduced pose (link transforms computed from it, not the stored ones).
float GetTransmissionDisplacement(const Registry& registry, entt::entity actor, int32_t index, Error& error);
// With the stored current link transforms and Jacobian; out holds one entry per actor dof.
void GetTransmissionDisplacementJacobian(const Registry& registry, entt::entity actor, int32_t index,
                                         Span<float> out, Error& error);

// Adds every transmission's actuator terms, in index order, to the actor's reduced objective,
// residual and dense derivative. Nothing for an actor without transmissions.
void AssembleTransmissionForces(const AssemblyParams& params, const Registry& registry, entt::entity actor,
                                const CTimeIntegratorState& intState, CActorSnle& out);

} // namespace tarvo::transmission
