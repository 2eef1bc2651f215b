#pragma once

// A contact pair of two rigid bodies in one pass over its contacts: eight at a time in lanes, each
// contact's distance, penalty ramp, friction, force and force derivative, weighted and turned into
// the force, torque and stiffness sums of the pair, which then become the pair's gradient and its
// four 6 x 6 blocks at the pair's slots. Nothing goes through per-contact response arrays. Every
// contact is computed with the operations of the per-contact response and the sums are taken in
// contact order, so the results are those of the response followed by the rigid-pair assembly, bit
// for bit.

#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/span.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_gradient.h"
#include "contact/tarvo_contact_hessian_blocks.h"
#include "contact/tarvo_contact_response.h"

namespace tarvo {

// The contacts [range.begin, range.end) of the pair of rigid bodies a (colliding) and b (collider)
// whose records are ja and jb, evaluated with the pair's parameters and options at stage step dt
// and weighted by weights[sample index] (and the record's own weights when it has them): adds
// their energy to *energy (when not null), their gradient (when it has rows) and, when the
// operator stores values, their blocks, at the placement's slots when it has them (placement as
// AddRigidPairTerms takes it). With G the previous state it is the derivative with respect to the
// stage-start states. `forces`, when not null, indexes the pair's contacts and takes each
// contact's weighted force over the range.
template <GradTarget G>
void EvaluateRigidPairContacts(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                               Interval<int> range, const ContactDetectionResult& detection,
                               const ContactParams& params, const ContactEvalConfig& config, float dt,
                               Span<const float> weights, const ContactJac& ja, const ContactJac& jb,
                               Allocator* allocator, double* energy, const ContactGradientView& gradient,
                               MatrixViewVariant& hessian, const RigidPairPlacement* placement,
                               NdArray<float, 3>* forces);

// The sums of a rigid body's contacts with a collider whose motion the solve does not change, in
// the collider's frame: the force and the torque about `centre` (the body's centre in that frame)
// and the stiffness sums D, D [r], -(D [r])^T and [r] D [r] of the blocks (row-major), each taken
// over the record's contacts in contact order, weighted by weights[sample index] (and the record's
// own weights). The same pass as a pair's: the response of eight contacts at a time in lanes, with
// the per-contact sums' operations, so the bits are those of the response followed by the sums.
struct RigidColliderSums {
    float force[3] = {};
    float torque[3] = {};
    float att[9] = {};
    float atr[9] = {};
    float art[9] = {};
    float arr[9] = {};
};

// Adds the contacts' energy to *energy (when not null, contact by contact); the force sums with
// wantGradient, the stiffness sums with wantHessian. `forces`, when not null, takes each contact's
// force before its sample weight (with the record's own).
template <GradTarget G>
void SumRigidColliderContacts(const ContactDetectionResult& detection, const ContactParams& params,
                              const ContactEvalConfig& config, float dt, Span<const float> weights,
                              const NdArray<float, 3>& centre, double* energy, bool wantGradient, bool wantHessian,
                              RigidColliderSums& sums, NdArray<float, 3>* forces);

} // namespace tarvo
