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

#include <cstdint>
#include <vector>

namespace tarvo {

// What a pair's residual-only pass keeps for a derivative asked for next at the same state: the
// lanes each contact's force derivative is formed from, with the bits of every input they were
// computed from (the pass's settings and the record's fields). A derivative-only pass whose inputs
// have the same bits forms the derivative from them instead of evaluating the response again. The
// solver asks for the residual and then for the derivative at the same poses of a stage, the
// resting stack for a fifth of its pair evaluations.
struct RigidPairKeptLanes {
    bool valid = false;
    std::vector<uint32_t> key;
    // The lanes of each batch of eight contacts, from the first 32-byte boundary on.
    std::vector<float> lanes;
};

// The contacts [range.begin, range.end) of the pair of rigid bodies a (colliding) and b (collider)
// whose records are ja and jb, evaluated with the pair's parameters and options at stage step dt
// and weighted by weights[sample index] (and the record's own weights when it has them): adds
// their energy to *energy (when not null), their gradient (when it has rows) and, when the
// operator stores values, their blocks, at `slots` when they are the pattern's. With G the
// previous state it is the derivative with respect to the stage-start states. `forces`, when not
// null, indexes the pair's contacts and takes each contact's weighted force over the range.
// `kept`, when not null, is the pair's own (its range is the whole pair, evaluated by no other
// pass at the same time): a residual-only pass refills it, a derivative-only one uses it when its
// inputs are those it was filled at.
template <GradTarget G>
void EvaluateRigidPairContacts(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                               Interval<int> range, const ContactDetectionResult& detection,
                               const ContactParams& params, const ContactEvalConfig& config, float dt,
                               Span<const float> weights, const ContactJac& ja, const ContactJac& jb,
                               Allocator* allocator, double* energy, const ContactGradientView& gradient,
                               MatrixViewVariant& hessian, const RigidPairSlots* slots, NdArray<float, 3>* forces,
                               RigidPairKeptLanes* kept = nullptr);

} // namespace tarvo
