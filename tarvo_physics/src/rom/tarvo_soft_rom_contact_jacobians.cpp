/*
 * Computes contact Jacobians for reduced-order actors on either side of a contact and gives the
 * rigid transform as one value. On the colliding side, sample indices go through the element
 * interpolation and, if needed, the root rotation to DMapRom, which copies rows of the ROM
 * Jacobian into blocks. On the collider side, six rigid columns are computed from the current
 * rigid state, the mesh pivot and the root transform, then placed before the existing columns.
 */
#include "rom/tarvo_soft_rom_contact_jacobians.h"

#include <algorithm>
#include <variant>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "rom/tarvo_soft_rom_components.h"

namespace tarvo {

namespace dmap {

void DMapRom::ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
    if (outJacsY.size() <= _slice || indsX.empty() || _jacobian == nullptr) {
        return;
    }
    const rom::CRomJacobian::Dense& J = _jacobian->GetDense();
    const int32_t cols = J.Cols();
    ContactJac& jac = outJacsY[_slice];
    jac.Resize(true, false, cols, cols, int32_t(indsX.size()));
    for (size_t i = 0; i < indsX.size(); ++i) {
        const int node = indsX[i];
        float* out = jac.RowValues(int32_t(i));
        for (int d = 0; d < 3; ++d) {
            // J has three rows per node, stored row after row, so with 16 columns the y row of
            // node 2 is row 7 and starts at float 112.
            const float* row = J.Data() + int64_t(3 * node + d) * cols;
            for (int32_t c = 0; c < cols; ++c) {
                // The three components of one reduced dof lie next to each other in the block, so
                // column 4 fills out[12] to out[14].
                out[3 * c + d] = row[c];
            }
        }
    }
    // The rows of J span the same dofs whatever the node, so one index list is enough: an actor at
    // offset 20 with 3 columns gets 20, 21, 22.
    int* indices = jac.RowIndices(0);
    for (int32_t c = 0; c < cols; ++c) {
        indices[c] = _dofOffset + c;
    }
}

} // namespace dmap

namespace rom {

void SetupCollidingJacobians(entt::get_t<TagRomActor>, entt::exclude_t<TagSoftSkinnedActor>,
                             const CFemBoundaryDiscretization& boundary, const CRootTransform& root,
                             const CDofOffset& dofOffset, const CRomJacobian& jacobian,
                             CCollJacs<CollRole::Colliding>& jacobians) {
    const TransformRT& T = root.worldFromLocal;
    // The comparison is exact. A root that merely translates also takes the longer chain, which is
    // given the rotation alone, because a constant translation has no effect on derivatives.
    const bool identity = T.rotation == Quaternion::Identity() && T.translation[0] == 0.0f &&
                          T.translation[1] == 0.0f && T.translation[2] == 0.0f;
    // Visiting the variant fixes the element type at compile time, which the interpolation map
    // needs as its template argument.
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            // The reduced columns go to slice 0, which is why slice 0 is the one compressed below.
            dmap::DMapRom reduced(0, &jacobian, dofOffset.dofsOffset);
            dmap::DMapRTConst rotation(&T.rotation);
            const Span<E const> elements(fem.femElements.data(), fem.femElements.size());
            for (CollJacEntry& entry : jacobians.value) {
                if (entry._contactType != int32_t(ContactType::Sync) || entry._contact == nullptr || !entry._jac) {
                    continue;
                }
                const ContactDetectionResult& collision = *entry._contact;
                const auto& rotations = collision.colliderRotations;
                dmap::DMapQuad<E> quad(elements, Span<const dmap::RotationRows>(rotations.data(), rotations.size()));
                Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
                const Span<int const> samples(collision.sampleIndices.data(), collision.sampleIndices.size());
                if (identity) {
                    auto chain = dmap::MakeChain(quad, reduced);
                    chain.ComputeJacobianBlocks(samples, slices);
                } else {
                    auto inner = dmap::MakeChain(rotation, reduced);
                    auto chain = dmap::MakeChain(quad, inner);
                    chain.ComputeJacobianBlocks(samples, slices);
                }
                slices[0].CompressIndices();
            }
        },
        boundary.value);
}

template <TimeStep T>
std::optional<TransformRT> GetRigidTransform(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const auto* tag = registry.storage<TagRomActor>();
    const auto* states = registry.storage<CRigidState<T>>();
    if (tag == nullptr || !tag->contains(actor) || states == nullptr || !states->contains(actor)) {
        return std::nullopt;
    }
    const TransformRT& state = states->get(actor).value;
    const auto* pivots = registry.storage<CMeshPivot>();
    if (pivots == nullptr || !pivots->contains(actor)) {
        return state;
    }
    // Folds the rotation about the pivot c into a plain transform: R(x - c) + c + t equals Rx + (t
    // + c - Rc). For a quarter turn about z with c = (1, 0, 0) and t = 0, Rc is (0, 1, 0) and the
    // translation is (1, -1, 0), which leaves c in place.
    const NdArray<float, 3>& c = pivots->get(actor).value;
    const NdArray<float, 3> Rc = state.rotation.Rotate(c);
    return TransformRT{state.rotation,
                       {state.translation[0] + c[0] - Rc[0], state.translation[1] + c[1] - Rc[1],
                        state.translation[2] + c[2] - Rc[2]}};
}

// The template body lives in this source file, so other source files can link against just the
// time steps instantiated here.
template std::optional<TransformRT> GetRigidTransform<TimeStep::Current>(const entt::basic_registry<entt::entity>&,
                                                                         entt::entity);
template std::optional<TransformRT> GetRigidTransform<TimeStep::StageStart>(const entt::basic_registry<entt::entity>&,
                                                                            entt::entity);
template std::optional<TransformRT> GetRigidTransform<TimeStep::Previous>(const entt::basic_registry<entt::entity>&,
                                                                          entt::entity);

void AddRigidContactJacobians(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                              ContactDetectionResult& outContact) {
    const auto* tag = registry.storage<TagRomActor>();
    const auto* states = registry.storage<CRigidState<TimeStep::Current>>();
    if (tag == nullptr || !tag->contains(actor) || states == nullptr || !states->contains(actor)) {
        return;
    }
    // Columns match the unknowns: an actor whose rigid transform is held fixed has none.
    if (const auto* fixed = registry.storage<TagRomActorFixRigidTransformInSolve>();
        fixed != nullptr && fixed->contains(actor)) {
        return;
    }
    const auto* roots = registry.storage<CRootTransform>();
    const TransformRT root = roots != nullptr && roots->contains(actor) ? roots->get(actor).worldFromLocal : TransformRT{};
    const TransformRT& state = states->get(actor).value;
    NdArray<float, 3> c{};
    if (const auto* pivots = registry.storage<CMeshPivot>(); pivots != nullptr && pivots->contains(actor)) {
        c = pivots->get(actor).value;
    }
    // The actor rotates about this point, the pivot moved by the translation, expressed in the
    // root's local frame.
    const NdArray<float, 3> o{state.translation[0] + c[0], state.translation[1] + c[1], state.translation[2] + c[2]};
    const int32_t n = outContact.numColliderDofs;
    outContact.numColliderDofs = n + 6;
    TARVO_ASSERT_MSG(ColliderJacDofs::kMaxDofs >= outContact.numColliderDofs,
                     "ColliderJacDofs::kMaxDoFs is not sufficiently large");
    if (outContact.numColliderDofs > ColliderJacDofs::kMaxDofs) {
        return;
    }
    // Columns are stored in groups of three: column 7 is blocks[2][1].
    const auto column = [](ColliderJacDofs& jac, int j) -> Simd<float, 4>& {
        return jac.blocks[j / 3][size_t(j % 3)];
    };
    const size_t contacts = std::min(outContact.colliderJacDofs.size(), outContact.colliderPositions.size());
    for (size_t k = 0; k < contacts; ++k) {
        ColliderJacDofs& jac = outContact.colliderJacDofs[k];
        for (int j = 0; j < n + 6; ++j) {
            jac.dofs[j] = j;
        }
        // Going from the last column down keeps the sources intact. With 8 columns, 7 moves to 13
        // and 6 to 12 before 0 lands on 6; an ascending loop would overwrite column 6 first.
        for (int j = n - 1; j >= 0; --j) {
            column(jac, j + 6) = column(jac, j);
        }
        const NdArray<float, 3>& x = outContact.colliderPositions[k];
        // The arm r is taken in the root's local frame because the rigid state and the pivot are
        // given there; the root rotation then turns the columns to world axes.
        const NdArray<float, 3> y = root.Inverse().TransformPoint(x);
        const NdArray<float, 3> r{y[0] - o[0], y[1] - o[1], y[2] - o[2]};
        for (int axis = 0; axis < 3; ++axis) {
            NdArray<float, 3> e{};
            e[size_t(axis)] = 1.0f;
            const NdArray<float, 3> t = root.rotation.Rotate(e);
            // e x r
            const NdArray<float, 3> cross = vec3::Cross(e, r);
            const NdArray<float, 3> w = root.rotation.Rotate(cross);
            // For the z axis and r = (1, 0, 0) the cross product is (0, 1, 0): a small turn about
            // z moves the contact along y. The fourth lane stays zero.
            column(jac, axis) = Simd<float, 4>{{t[0], t[1], t[2], 0.0f}};
            column(jac, 3 + axis) = Simd<float, 4>{{w[0], w[1], w[2], 0.0f}};
        }
    }
}

} // namespace rom
} // namespace tarvo
