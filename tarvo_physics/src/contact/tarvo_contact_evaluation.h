#pragma once

// Carries the per-contact energies, forces and force derivatives of one contact pair's response
// onto the degrees of freedom of an island's system through the pair's contact Jacobian records.

#include <cstdint>

#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/span.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_gradient.h"
#include "contact/tarvo_contact_hessian_blocks.h"
#include "contact/tarvo_contact_response.h"
#include "kernels/tarvo_float4_lanes.h"

namespace tarvo {

// The values an operator stores: the value count of the sparse forms, rows x cols of the dense one.
int64_t StoredValueCount(const MatrixViewVariant& hessian);

// How many entries the Hessian batch that starts at entry `begin` of a range ending at `end` takes:
// the consecutive entries, at most kMaxContactBatch, whose index lists equal those of `begin` in
// every record (a record without indices or with one shared list always agrees). At least one
// when begin < end.
int32_t ContactBatchLength(Span<const ContactJac* const> jacs, int begin, int end);

// Adds, over the entries [range.begin, range.end) of a pair's detection result with weights
// w_k = weights[sample index of entry k]:
//   - to *energy (when not null) the sum of w_k E_k, in double precision;
//   - to the gradient (when it has rows) J_k^T (-w_k F_k) for every record;
//   - to the operator (when it stores values) J_k^T (-w_k K_k) J'_k for every ordered pair of
//     records, one record with itself included, K_k taken as symmetric.
// General mode takes any number of records, checked first ("Contact Jacobian must exist", "Index
// groups not initialized"). The rigid-pair mode takes exactly A's and B's records of two rigid
// bodies and forms the bodies' 6-dof terms in closed form from their current states (B's for the
// frame the contact points and forces are in), using the records only for their list-0 groups and
// bases. With stageStart the rigid-pair mode takes the bodies' stage-start states and the contacts'
// stage-start points instead (the derivative with respect to the stage-start state). Slots kept with
// the operator's pattern for the pair (FindRigidPairSlots) spare the rigid-pair mode its search of
// the pattern. It only adds; calls that share outputs must not overlap.
void AssembleCollisionResponseRange(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                                    Interval<int> range, const ContactDetectionResult& detection,
                                    const CollisionResponseResult& response, Span<const float> weights,
                                    Span<const ContactJac* const> jacs, Allocator* allocator, double* energy,
                                    const ContactGradientView& gradient, MatrixViewVariant& hessian, bool rigidPair,
                                    bool stageStart = false, const RigidPairSlots* slots = nullptr);

// What a rigid pair's 6-dof terms are made from, summed over its contacts k in contact order in B's
// frame, with F'_k = -w_k F_k, K'_k = -w_k K_k and X_k the cross-product matrix of contact k's lever
// about B's centre of mass: the force sum F'_k, the torque sum X_k F'_k, and S0 = sum K'_k,
// S1 = sum X_k K'_k, S2 = sum (X_k K'_k) X_k (3 x 3, row by row). Each in lanes of four whose last
// lane carries nothing. Left uninitialised by default: whoever forms the sums sets every entry
// (RigidPairSums{} is all zeros).
struct RigidPairSums {
    Float4Lanes force;
    Float4Lanes torque;
    Float4Lanes s0[3];
    Float4Lanes s1[3];
    Float4Lanes s2[3];
};

// The rigid pair's gradient (when it has rows) and, with wantHessian, its four 6 x 6 blocks from
// its sums, added as the rigid-pair mode of AssembleCollisionResponseRange adds them. A placement,
// when given, must be that of the records' current groups: the sides' starts are then read from it
// instead of from the groups, and the blocks go to its slots when it has them.
void AddRigidPairTerms(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                       const RigidPairSums& sums, const ContactJac& ja, const ContactJac& jb, Allocator* allocator,
                       const ContactGradientView& gradient, MatrixViewVariant& hessian, bool wantHessian,
                       bool stageStart, const RigidPairPlacement* placement);

// The contact points a rigid pair's levers are taken at: the stage-start ones for the stage-start
// derivative when the record has them, else the current ones.
const DynamicArray<NdArray<float, 3>>& RigidPairLeverPoints(const ContactDetectionResult& detection, bool stageStart);

} // namespace tarvo
