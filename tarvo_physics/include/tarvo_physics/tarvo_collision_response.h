#pragma once

// The response of one contact pair carried onto the degrees of freedom of a system through the
// pair's contact Jacobian records. For tools that assemble contact terms of their own from the
// engine's detection and response records; the engine's island assembly does this itself.

#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/export.h"

namespace tarvo {

struct ContactDetectionResult;
struct CollisionResponseResult;

// Adds, over every detected contact k of the pair with weight w_k = weights[sample index of k],
// w_k E_k to *energy (when not null), J_k^T (-w_k F_k) to the gradient (when it has rows) and the
// Gauss-Newton blocks J_k^T (-w_k K_k) J'_k of every ordered pair of records to the operator (when
// it stores values). With rigidPair the two records are the colliding and the collider rigid
// body's, and their terms are formed in closed form from the bodies' current states. Only adds.
TARVO_PHYSICS_API void AssembleCollisionResponse(
    const entt::basic_registry<entt::entity>& registry, entt::entity colliding, entt::entity collider,
    const ContactDetectionResult& detection, const CollisionResponseResult& response, Span<const float> weights,
    Span<const ContactJac* const> jacs, Allocator* allocator, double* energy,
    Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> gradient, MatrixViewVariant hessian,
    bool rigidPair);

} // namespace tarvo
