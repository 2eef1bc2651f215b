#pragma once

// The visual mesh of a rod following the rod: the deformed visual vertices of any rod pose, the
// skinning Jacobian of the vertices over the rod's dofs (its sparsity fixed at creation, its values
// recomputed from the current pose), the skinning rows as a contact-Jacobian map, and the
// visual-node query fill of rods. Everything is in the rod's local frame.

#include <cstdint>

#include "tarvo_core/contact/dmap/dmap_impl.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "rod/tarvo_rod.h"
#include "actor/tarvo_query.h"

namespace tarvo::rod {

// p_v = sum over v's influences of w (O + xi A + eta d1 + zeta d2), with the influence element's
// current midpoint O, axial column A (its edge over its rest length), frame axis d1 of the pose and
// d2 = t x d1. out holds 3 floats per reference vertex; with no influences per vertex every
// position is zero.
void ComputeDeformedVisualNodes(Span<const NdArray<float, 3>> referenceVertices,
                                const RodVisualMeshEmbeddingData& embedding, const CPolylineMesh& polyline,
                                const RodPoseContainer& pose, Span<float> out);

// The skinning Jacobian's rows, values zero: per vertex the whole 4-dof blocks of both nodes of
// every element it is bound to, in ascending node order; 4 N columns.
void InitializeRodSkinningJacobian(const CVisualMesh& visual, const CRodVisualMeshEmbedding& embedding,
                                   const CPolylineMesh& polyline, CRodSkinningData& skinning);

// Every value of the skinning Jacobian for the current pose: the derivative of each deformed
// vertex with respect to its nodes' displacements (frame axes moved by first-order parallel
// transport) and the twist of its elements. The sparsity must come from
// InitializeRodSkinningJacobian.
void ResolveRodSkinningJacobian(const CVisualMesh& visual, const CRodVisualMeshEmbedding& embedding,
                                const CPolylineMesh& polyline, const CRodPose<TimeStep::Current>& pose,
                                CRodSkinningData& skinning);

// The actor's bounding volume from its deformed visual mesh: the box of the deformed vertices of
// the pose (the Current volume is written whatever the pose's step). A mesh without vertices
// leaves it alone.
template <TimeStep S>
void UpdateBoundsVisualMesh(entt::get_t<TagRodActor, TagUseVisualMeshContact>, const CVisualMesh& visual,
                            const CRodVisualMeshEmbedding& embedding, const CPolylineMesh& polyline,
                            const CRodPose<S>& pose, CRodDeformedVisualNodes& deformed,
                            CBoundingVolume<TimeStep::Current>& bounds);

// The contact samples of a rod whose contact goes through its tube: the deformed tube of the
// step's pose (kept in `deformed`), then every sample moved by the displacement of the tube's
// vertices from their rest positions.
template <TimeStep S>
void UpdateRodVisualMeshContactPositions(entt::get_t<TagRodActor, TagUseVisualMeshContact>, const CRodPose<S>& pose,
                                         const CRodVisualMeshEmbedding& embedding, const CVisualMesh& visual,
                                         const CPolylineMesh& polyline, const CFemSurfaceDiscretization& surface,
                                         CRodDeformedVisualNodes& deformed, CContactSamples<S>& samples);

// The colliding contact Jacobians of a rod whose contact samples lie on its visual mesh: per entry
// with samples, the skinning rows of the samples' vertices, turned by the root rotation into world
// axes, then weighted onto the samples and turned into the collider's frame; columns are global
// dofs (skinning column plus the actor's dof offset).
void SetupRodVisualMeshCollidingJacobians(entt::get_t<TagRodActor, TagUseVisualMeshContact>,
                                          const CFemSurfaceDiscretization& surface, const CRootTransform& root,
                                          const CDofOffset& offset, const CRodSkinningData& skinning,
                                          CCollJacs<CollRole::Colliding>& jacobians);

} // namespace tarvo::rod

namespace tarvo::dmap {

// The skinning Jacobian rows of a rod's visual vertices as the innermost map of a contact
// Jacobian chain: the blocks of the requested vertices, with global dof indices (column plus the
// actor's dof offset), padded to the longest requested row with zero blocks on the row's first
// index. Views the skinning data, which must outlive it.
class DMapSparseSkinning final : public DMapImpl {
public:
    DMapSparseSkinning(int32_t slice, int32_t dofOffset, const CRodSkinningData& skinning);
    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;

private:
    int32_t _slice = 0;
    int32_t _dofOffset = 0;
    int32_t _numColumns = 0;
    Span<const int32_t> _rowOffsets;
    Span<const int32_t> _columns;
    Span<const NdArray<float, 3>> _values;
};

} // namespace tarvo::dmap
