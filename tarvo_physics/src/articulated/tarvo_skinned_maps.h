#pragma once

// The distance maps of skinned and blended members: the derivative of one stage of the position
// pipeline from a member's dofs to the nodes of the skin that collides. Each is a plain value
// built for one sample set; it reads component data it neither owns nor changes.

#include <cstdint>
#include <vector>

#include "tarvo_core/contact/dmap/dmap_impl.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/blending.h"
#include "tarvo_core/utils/dskinning.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_core/utils/rotation_utils.h"
#include "tarvo_core/utils/span.h"

#include "rom/tarvo_soft_rom_contact_jacobians.h" // dmap::DMapRom, a reduced-order member's map
#include "rom/tarvo_soft_rom_jacobian.h"

namespace tarvo::dmap {

using SkinJacobianView = Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;

// One rotation a link: the link's current rotation times the bone's reference rotation, as three
// rows of four (the fourth 0), the product not normalised.
std::vector<RotationRows> BoneRotations(const std::vector<TransformRT>& links, const DSkinningTransform& transform);

// The skin Jacobian rows (3 a node, one column per skeleton dof) of the nodes indsX at the listed
// dof columns, one shared index list (column + dofOffset): the skeleton's own block of a skin.
void WriteSkinJacobianRows(const SkinJacobianView& jacobian, Span<int const> dofColumns, int32_t dofOffset,
                           Span<int const> indsX, ContactJac& out);

// Blended skin nodes as a function of the member nodes that drive them: a skin node's block is its
// member node's block times that node's weight, zero for a skin node without one.
class DMapBlending final : public DMapImpl {
public:
    explicit DMapBlending(const BlendingMap* blending) : _blending(blending) {}
    // The member node of every requested skin node, not de-duplicated; -1 positions for none.
    void GetInputDofs(Span<int const> indsY, InputDofs& remap) const override;
    void ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                         ContactJac& jacY) const override;

private:
    const BlendingMap* _blending = nullptr;
};

template <bool Blended> class DMapSkinning;

// Skinned nodes of a soft part or blended skin: its own block is the skin Jacobian's rows (the
// skeleton's dofs, slice `slice`); composed with an inner block (the member's dofs) a node's rows
// are A times the inner rows, A the weighted sum of its bones' rotations.
template <> class DMapSkinning<true> final : public DMapImpl {
public:
    DMapSkinning(int32_t slice, SkinJacobianView jacobian, Span<int const> dofs, int32_t dofOffset,
                 const SkinningData* skinning, Span<const RotationRows> bones)
        : _slice(slice), _jacobian(jacobian), _dofs(dofs), _dofOffset(dofOffset), _skinning(skinning), _bones(bones) {}

    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;
    void ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                         ContactJac& jacY) const override;

private:
    int32_t _slice = 0;
    SkinJacobianView _jacobian;
    Span<int const> _dofs;
    int32_t _dofOffset = 0;
    const SkinningData* _skinning = nullptr;
    Span<const RotationRows> _bones;
};

} // namespace tarvo::dmap
