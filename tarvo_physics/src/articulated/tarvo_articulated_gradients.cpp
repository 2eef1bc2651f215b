/*
 * Runs the chain-rule steps that carry an articulated actor's gradients back through a time step,
 * writing into gradient vectors the caller owns. Link gradients reach the joint dofs through one
 * helper that applies rows of the actor's Jacobian transposed, while the shift and the transport
 * hand the joint part to shared routines that know each joint's type. Each kernel takes its
 * components as arguments; its Try counterpart looks them up on an entity and calls it only when
 * they are present. Kernels return quietly when sizes do not fit, so true from a Try function
 * means the kernel was called, not that a gradient changed.
 */
#include "articulated/tarvo_articulated_gradients.h"

#include <algorithm>
#include <cstring>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/allocator.h"

#include "actor/tarvo_common_components.h"

namespace tarvo::articulated::compound {

namespace {

using Registry = entt::basic_registry<entt::entity>;

// The tree joints' types and dof layouts (the cycle joints that follow have no dofs).
struct TreeLayout {
    Span<const ArticulatedJointType> types;
    Span<const ArticulatedDofInfo> dofInfos;
};

// Cuts the tables to their shortest length, so one index is valid in both spans: 7 link parents
// beside 9 joint types give 7 entries. The spans borrow the shape's tables and must not outlive
// them; a null shape gives empty spans, which make loops over the joints do nothing.
TreeLayout TreeLayoutOf(const CArticulatedBodyShape& shape) {
    if (shape.shape == nullptr) {
        return {};
    }
    const ArticulatedBodyShape::Tables& tables = shape.shape->GetTables();
    const size_t n =
        std::min(tables.linkParents.size(), std::min(tables.jointTypes.size(), tables.jointDofInfos.size()));
    return {Span<const ArticulatedJointType>(tables.jointTypes.data(), n),
            Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), n)};
}

// y(0..n-1) += J^T x over J's rows [row, row + rows), J row by row with cols columns.
void AddTransposedRows(const JacobianMatrix& J, int32_t row, int32_t rows, const float* x, float* y, int32_t n) {
    const int32_t cols = int32_t(J.Cols());
    // Columns of J past n are not read, and entries of y past J's columns keep their value.
    const int32_t count = std::min(n, cols);
    if (count <= 0 || rows <= 0) {
        return;
    }
    // J's rows lie one after another, so the same memory read column-major with stride cols is
    // J^T, and no transposed copy is needed. With 10 columns, row 6 starts at value 60.
    details::ScaledMatVecAdd(y, details::ColMajorAccessor<const float>{J.Data() + size_t(row) * size_t(cols), cols}, x,
                             count, rows, 1.0f);
}

} // namespace

// Overwrites the state gradient rather than adding to it, so earlier contents are lost. With 8
// dofs and 2 links the derived gradient has 20 entries: the first 8 are copied, and J^T times the
// last 12 is added to them.
void ProjectDerivedStateGradient(entt::get_t<TagArticulatedActor>, const CArticulatedJacobian& jacobian,
                                 const CDiffContainerDerivedState& derived, CDiffContainerState& state) {
    const Vector<float>& d = derived.value;
    Vector<float>& s = state.value;
    const int32_t n = s.Rows();
    const int32_t copied = std::min(n, d.Rows());
    if (copied > 0) {
        std::memmove(s.Data(), d.Data(), sizeof(float) * size_t(copied));
    }
    // A derived gradient shorter than the state leaves nothing to read for the rest.
    std::fill(s.Data() + std::max(copied, 0), s.Data() + n, 0.0f);
    const JacobianMatrix& J = jacobian.value;
    const int32_t r = int32_t(J.Rows());
    // Without this check the start d.Rows() - r below would be negative and the read would begin
    // before the vector. The state then keeps just the copied part.
    if (r > d.Rows()) {
        return;
    }
    AddTransposedRows(J, 0, r, d.Data() + (d.Rows() - r), s.Data(), n);
}

// Rewrites the gradient in place, so a second call would shift it again. The joint part and the
// link blocks occupy separate ranges and do not depend on each other's results.
void ShiftDerivedStateGradient(
    ecs::PartialRegistryRead<const CRigidState<TimeStep::Current>, const CRigidState<TimeStep::Previous>> links,
    entt::get_t<TagArticulatedActor>, const CArticulatedProps& props, const CArticulatedBodyShape& shape,
    const CArticulatedJointPoseInfo& poseInfo, const CGroupMembers& members,
    const CArticulatedReducedPose<TimeStep::Current>& current,
    const CArticulatedReducedPose<TimeStep::Previous>& previous, CDiffContainerDerivedState& derived) {
    Vector<float>& g = derived.value;
    const int32_t numDofs = props.numDofs;
    if (numDofs > g.Rows()) {
        return;
    }
    const TreeLayout layout = TreeLayoutOf(shape);
    const size_t joints = std::min(layout.types.size(), poseInfo.value.size());
    // Poses of different lengths cannot be paired value by value; the joint part then stays as it
    // was, while the link blocks below are still handled.
    if (numDofs > 0 && current.value.Rows() == previous.value.Rows()) {
        ChainArticulatedGradientDDeltaDOld(Span<const ArticulatedJointType>(layout.types.data(), joints),
                                           Span<const ArticulatedDofInfo>(layout.dofInfos.data(), joints),
                                           Span<const ArticulatedPoseInfo>(poseInfo.value.data(), joints),
                                           ConstPoseVector(current.value.Data(), current.value.Rows()),
                                           ConstPoseVector(previous.value.Data(), previous.value.Rows()),
                                           PoseVector(g.Data(), numDofs));
    }
    for (size_t i = 0; i < members.actors.size(); ++i) {
        // Six entries per member after the joint dofs: with 8 dofs, member 2 owns entries 20 to
        // 25. The order of the members therefore has to match the order in which the gradient was
        // laid out.
        const int32_t b = numDofs + 6 * int32_t(i);
        // Later members lie further on, so once one block does not fit, none after it can.
        if (b + 6 > g.Rows()) {
            break;
        }
        const auto* now = links.try_get<const CRigidState<TimeStep::Current>>(members.actors[i]);
        const auto* before = links.try_get<const CRigidState<TimeStep::Previous>>(members.actors[i]);
        float* block = g.Data() + b;
        // Minus the identity is the derivative of current minus previous position with respect to
        // the previous one.
        for (int k = 0; k < 3; ++k) {
            block[k] = -block[k];
        }
        if (now == nullptr || before == nullptr) {
            continue;
        }
        // -Rrel^T r with Rrel = Rcur Rprev^T: into the current frame, out of the previous one.
        const NdArray<float, 3> r{block[3], block[4], block[5]};
        // The conjugate is the inverse only for unit quaternions. With equal rotations t is r, and
        // the block is just negated. With the current frame turned 90 degrees about z from an
        // identity previous one, r = (1, 0, 0) becomes (0, -1, 0), and the block ends as (0, 1,
        // 0).
        const NdArray<float, 3> t = before->value.rotation.Rotate(now->value.rotation.Conjugate().Rotate(r));
        for (size_t k = 0; k < 3; ++k) {
            block[3 + k] = -t[k];
        }
    }
}

void TransportGradient(ConstDenseVectorViewOf<float> in, DenseVectorViewOf<float> out, entt::get_t<TagArticulatedActor>,
                       const CArticulatedBodyShape& shape, const CDofOffset& offset, const CActorDofInfo& dofInfo) {
    const int32_t o = offset.dofsOffset;
    const int32_t n = dofInfo.dofsSize;
    // Both vectors must hold the actor's whole slice: offset 12 with 8 dofs needs at least 20 rows
    // in each. Otherwise the gradient is left untouched.
    if (o < 0 || n <= 0 || o + n > in.Rows() || o + n > out.Rows()) {
        return;
    }
    // The joints' dof offsets count from the actor's first dof, which is why both vectors are
    // passed on from o.
    const TreeLayout layout = TreeLayoutOf(shape);
    // The slice as a one-row Jacobian over the dofs: its columns are multiplied by Jl(in) on the
    // right, which is Jl(in)^T applied to the gradient.
    TransportInputOfLieJacobian(layout.types, layout.dofInfos, ConstPoseVector(in.Data() + o, n),
                                JacobianView(out.Data() + o, 1, n));
}

template <GradTarget G>
void ProjectContactForceAdjoints(ecs::PartialRegistryRead<const CDofOffset, const CDiffContactGrad<G>> links,
                                 entt::get_t<TagArticulatedActor>, const CGroupMembers& members,
                                 const CArticulatedJacobian& jacobian, CDiffContactGrad<G>& actor) {
    const JacobianMatrix& J = jacobian.value;
    const int32_t n = actor.value.Rows();
    // An actor adjoint without rows has nowhere to accumulate, so the links are not visited.
    if (n == 0) {
        return;
    }
    for (const entt::entity link : members.actors) {
        const auto* adjoint = links.template try_get<const CDiffContactGrad<G>>(link);
        const auto* offset = links.template try_get<const CDofOffset>(link);
        // The link's dof offset doubles as its first row in J: offset 12 selects rows 12 to 17. A
        // link without a full six-value adjoint, or whose rows fall outside J, is skipped and the
        // others still contribute.
        if (adjoint == nullptr || offset == nullptr || adjoint->value.Rows() < 6 || offset->dofsOffset < 0 ||
            offset->dofsOffset + 6 > J.Rows()) {
            continue;
        }
        AddTransposedRows(J, offset->dofsOffset, 6, adjoint->value.Data(), actor.value.Data(), n);
    }
}

// The template's body is visible in this source file alone, so callers elsewhere can link against
// these two targets only; another one needs its own instantiation here and for the Try function
// below.
template void ProjectContactForceAdjoints<GradTarget::CurrentState>(
    ecs::PartialRegistryRead<const CDofOffset, const CDiffContactGrad<GradTarget::CurrentState>>,
    entt::get_t<TagArticulatedActor>, const CGroupMembers&, const CArticulatedJacobian&,
    CDiffContactGrad<GradTarget::CurrentState>&);
template void ProjectContactForceAdjoints<GradTarget::PreviousState>(
    ecs::PartialRegistryRead<const CDofOffset, const CDiffContactGrad<GradTarget::PreviousState>>,
    entt::get_t<TagArticulatedActor>, const CGroupMembers&, const CArticulatedJacobian&,
    CDiffContactGrad<GradTarget::PreviousState>&);

bool TryProjectDerivedStateGradient(Registry& registry, entt::entity entity) {
    const auto* jacobian = registry.try_get<CArticulatedJacobian>(entity);
    const auto* derived = registry.try_get<CDiffContainerDerivedState>(entity);
    auto* state = registry.try_get<CDiffContainerState>(entity);
    if (!registry.all_of<TagArticulatedActor>(entity) || jacobian == nullptr || derived == nullptr ||
        state == nullptr) {
        return false;
    }
    ProjectDerivedStateGradient(entt::get<TagArticulatedActor>, *jacobian, *derived, *state);
    return true;
}

bool TryShiftDerivedStateGradient(Registry& registry, entt::entity entity) {
    const auto* props = registry.try_get<CArticulatedProps>(entity);
    const auto* shape = registry.try_get<CArticulatedBodyShape>(entity);
    const auto* poseInfo = registry.try_get<CArticulatedJointPoseInfo>(entity);
    const auto* members = registry.try_get<CGroupMembers>(entity);
    const auto* current = registry.try_get<CArticulatedReducedPose<TimeStep::Current>>(entity);
    const auto* previous = registry.try_get<CArticulatedReducedPose<TimeStep::Previous>>(entity);
    auto* derived = registry.try_get<CDiffContainerDerivedState>(entity);
    if (!registry.all_of<TagArticulatedActor>(entity) || props == nullptr || shape == nullptr || poseInfo == nullptr ||
        members == nullptr || current == nullptr || previous == nullptr || derived == nullptr) {
        return false;
    }
    // The link states belong to other entities, so the kernel gets a read view of those two
    // component types besides the actor's own components.
    ShiftDerivedStateGradient(
        ecs::PartialRegistryRead<const CRigidState<TimeStep::Current>, const CRigidState<TimeStep::Previous>>(registry),
        entt::get<TagArticulatedActor>, *props, *shape, *poseInfo, *members, *current, *previous, *derived);
    return true;
}

// Only the actor's own components decide the result: links lacking an adjoint are passed over
// inside the kernel, and the call still returns true.
template <GradTarget G> bool TryProjectContactForceAdjoints(Registry& registry, entt::entity entity) {
    const auto* members = registry.try_get<CGroupMembers>(entity);
    const auto* jacobian = registry.try_get<CArticulatedJacobian>(entity);
    auto* actor = registry.try_get<CDiffContactGrad<G>>(entity);
    if (!registry.all_of<TagArticulatedActor>(entity) || members == nullptr || jacobian == nullptr ||
        actor == nullptr) {
        return false;
    }
    ProjectContactForceAdjoints<G>(ecs::PartialRegistryRead<const CDofOffset, const CDiffContactGrad<G>>(registry),
                                   entt::get<TagArticulatedActor>, *members, *jacobian, *actor);
    return true;
}

template bool TryProjectContactForceAdjoints<GradTarget::CurrentState>(Registry&, entt::entity);
template bool TryProjectContactForceAdjoints<GradTarget::PreviousState>(Registry&, entt::entity);

// Takes the island's full vectors, not the actor's slice, since the kernel applies the dof offset
// itself. The registry is only read; the result goes through the out view.
bool TryTransportGradient(const Registry& registry, entt::entity entity, ConstDenseVectorViewOf<float> in,
                          DenseVectorViewOf<float> out) {
    const auto* shape = registry.try_get<CArticulatedBodyShape>(entity);
    const auto* offset = registry.try_get<CDofOffset>(entity);
    const auto* dofInfo = registry.try_get<CActorDofInfo>(entity);
    if (!registry.all_of<TagArticulatedActor>(entity) || shape == nullptr || offset == nullptr || dofInfo == nullptr) {
        return false;
    }
    TransportGradient(in, out, entt::get<TagArticulatedActor>, *shape, *offset, *dofInfo);
    return true;
}

} // namespace tarvo::articulated::compound
