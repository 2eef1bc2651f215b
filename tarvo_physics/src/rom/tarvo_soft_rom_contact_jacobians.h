#pragma once

// The contact Jacobians of reduced-order soft actors. As the colliding side, their boundary
// samples' Jacobians run from the samples through the element nodes to the reduced dofs (the rows
// of the ROM Jacobian of those nodes); as a collider with a solved rigid transform, every contact
// gains the six rigid columns in front of the columns already there.

#include <optional>

#include "tarvo_core/contact/dmap/dmap_impl.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace dmap {

// Nodal dofs to reduced dofs: for each input node, the three rows of J of that node as one dense
// block over the actor's reduced dofs (dof offset + 0 .. cols - 1, one index list for all).
class DMapRom final : public DMapImpl {
public:
    DMapRom(int32_t slice, const rom::CRomJacobian* jacobian, int32_t dofOffset)
        : _slice(size_t(slice)), _jacobian(jacobian), _dofOffset(dofOffset) {}

    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;

private:
    size_t _slice = 0;
    const rom::CRomJacobian* _jacobian = nullptr;
    int32_t _dofOffset = 0;
};

} // namespace dmap

namespace rom {

// The Sync entries of a reduced-order actor that is not soft-skinned: sample interpolation, the
// root rotation when the root transform is not the identity, then the ROM map; slice 1 is never
// written. Entries of other kinds are left alone.
void SetupCollidingJacobians(entt::get_t<TagRomActor>, entt::exclude_t<TagSoftSkinnedActor>,
                             const CFemBoundaryDiscretization& boundary, const CRootTransform& root,
                             const CDofOffset& dofOffset, const CRomJacobian& jacobian,
                             CCollJacs<CollRole::Colliding>& jacobians);

// The actor's rigid transform at T as one transform (rotation about the pivot, then the
// translation); nothing without TagRomActor or CRigidState<T>. The root transform is not applied.
template <TimeStep T>
std::optional<TransformRT> GetRigidTransform(const entt::basic_registry<entt::entity>& registry, entt::entity actor);

// Puts the six rigid columns (translation along, then rotation about the actor's axes through
// t + c, both in world axes) in front of every contact's columns and numbers the dof indices
// 0 .. ndofs + 5. Only actors whose rigid transform is solved get them: with the transform held
// fixed the actor has no rigid unknowns, and the result is left as it is.
void AddRigidContactJacobians(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                              ContactDetectionResult& outContact);

} // namespace rom
} // namespace tarvo
