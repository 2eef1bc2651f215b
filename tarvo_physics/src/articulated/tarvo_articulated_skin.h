#pragma once

// Skins of articulated actors: a tetrahedral or triangular mesh whose nodes follow the actor's
// links by linear blend skinning. Its set-up (the mesh and skinning state, the boundary
// discretization of its contact samples, its contact components), the skinned displacements and
// their derivatives with respect to the bones and the reduced dofs, and the colliding contact
// Jacobians of its samples.
//
// Frames: the skin's reference positions are in the actor's root frame (the skin mesh as given),
// the link transforms are world poses. The skinned-layer displacement is kept in the root frame,
// as every contact actor's samples are (they are placed with the actor's root transform); the
// derivatives of the skinned positions are in world axes, which is what the colliding Jacobians
// turn into each collider's frame.

#include <cstdint>
#include <memory>
#include <optional>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_skinning.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_partition.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "actor/tarvo_discretization.h"

namespace tarvo {

class Shape;

// The skinned layer of a skin's displacement.
template <TimeStep S> using CSkinnedDisplacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Skinned>, S>;

// Gives the skin entity its mesh components (unless it has them already), the skinned-layer
// displacement slices (Current and StageStart, three zeros a node) with the final-displacement
// references to them, and its CArticulatedSkinningData against the skeleton's links. Fails with
// "Mesh not available" (a shape that is neither a tetrahedral nor a triangular mesh), "Skinning
// data not available", "Skinning data does not match the skin mesh's node count." (the weights
// are not weightsPerNode per mesh node, or the index and weight counts differ), "Not a compound
// actor" and the skinning transform's own failures. Nothing when error holds a failure.
void InitSkinnedMesh(entt::basic_registry<entt::entity>& registry, entt::entity skin, entt::entity skeleton,
                     const std::shared_ptr<const Shape>& shape, Error& error);

// The skin's boundary faces (tetrahedral skin, over one linear element per tetrahedron) or surface
// triangles with the element type's quadrature, and with a subsampling density below 1 the kept
// faces (and, for a tetrahedral skin, their nodes). Returns the contact sample count (all faces
// times the quadrature points); 0 on a failure: "Boundary subsampling density must be between 0
// and 1.", "Invalid boundary subsampling strategy.".
int32_t InitDiscretizationSkinMesh(entt::basic_registry<entt::entity>& registry, entt::entity skin,
                                   const Shape& shape, const std::optional<BoundarySubsamplingParams>& subsampling,
                                   ActorBoundaryElementType elementType, Error& error);

// The skin's contact parameters, skinned contact block and tag, bounding volumes, contact
// components for sampleCount samples, step bounds and its contact partitions against the skeleton.
void InitCollidingSkinMesh(entt::basic_registry<entt::entity>& registry, entt::entity skin, entt::entity skeleton,
                           const Shape& shape, Span<const ContactPartitionStrategy> strategies,
                           const ContactParams& contact, int32_t sampleCount);

// out (S rows x J columns, row-major) = S J for a compressed-row S; out is reshaped through its own
// allocator when its shape differs. Rows are split over the workers ("SparseMatrixProduct", about
// 50000 multiply-adds a chunk); an empty row gives zeros, an S without rows leaves out's values.
articulated::JacobianMatrix& MultiplySparseDense(
    articulated::JacobianMatrix& out, const SparseMatrix<float, int, int, DynamicArray>& S,
    const Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>& J);

// On the skeleton: per soft part (in creation order) the index of the link it is attached to.
struct CSoftAttachmentLinks : NoCopy {
    DynamicArray<int32_t> softAttachLinks;
};

} // namespace tarvo

namespace tarvo::articulated::compound {

using Registry = entt::basic_registry<entt::entity>;

// One bone per member link in member order: the link's current pose as its initial world pose,
// and that pose relative to the first member's root transform as its reference frame; scale 1.
// Fails with "Not a compound actor" (no member list), returning empty parameters.
SkinningParams CreateSkinningParams(const Registry& registry, entt::entity skeleton, bool allowUnusedBones,
                                    Error& error);

// The skinned displacement of time step S: each node's skinned position under the link transforms
// of S, in the root frame, less its reference position. AllNodes false skins only the active
// nodes when the skin has a CActiveUniqueNodes (the others keep their values); true skins every
// node.
template <TimeStep S, bool AllNodes>
void ResolveSkinning(const CArticulatedLinkTransforms<S>& links, const CRootTransform& root,
                     const CArticulatedSkinningData& skinning, const CActiveUniqueNodes* active,
                     CSkinnedDisplacement<S>& displacement);

// positionsWrtBones at the given bones and node positions (the active nodes only, with a list).
void ResolveSkinningJacobianDBones(Span<const TransformRT> bones, const Matrix<float, -1, 1>& positions,
                                   ArticulatedSkinningData& skinning, const CActiveUniqueNodes* active);

// positionsWrtBones at the current link transforms, then positionsWrtDofs = positionsWrtBones x the
// actor's Jacobian (only the active nodes' rows with a list).
void ResolveSkinningJacobianDJoints(const CArticulatedLinkTransforms<TimeStep::Current>& links,
                                    const CArticulatedJacobian& jacobian, const CActiveUniqueNodes* active,
                                    CArticulatedSkinningData& skinning);

// The given actors' current skinned displacements (active nodes only), serially.
void UpdateDerivedStatePipeline(Registry& registry, Span<const entt::entity> actors);
// The skin Jacobians of the given actors at the current link transforms, serially.
void UpdateSkinJacobians(Registry& registry, Span<const entt::entity> actors);
// The skins' displacements after a step: every node at the current link transforms.
void ResolveSkinsAfterStep(Registry& registry, Span<const entt::entity> actors);
// The skins' stage-start displacements at the stage-start link transforms.
void ResolveSkinsAtStageStart(Registry& registry, Span<const entt::entity> actors);

// The bounding volume of a triangular skin: the box of its nodes at the displacement of S (an Obb
// with identity axes); both instances write the current volume.
template <TimeStep S>
void UpdateBounds(entt::get_t<TagCompoundActor>, const CTriangularMesh& mesh, const CFinalDisplacementRef<S>& displacement,
                  CBoundingVolume<TimeStep::Current>& volume);

// Slice 0 of one entry: per sample of its record, the skin Jacobian rows of the sample's element
// nodes at the partition's dof columns, weighted at the sample's point and turned into the
// collider's frame, with the one shared index row column + dof offset; then compressed. Slice 1
// is left as it was.
template <typename E>
void SetupSkinJacData(const FemDiscretization<E>& elements, const CContactPartitions& partitions,
                      const CArticulatedSkinningData& skinning, const CDofOffset& offset, CollJacEntry& entry);
// The entries spread over the workers, one at least a task.
template <typename E>
void SetupSkinCollidingJacobians(const FemDiscretization<E>& elements, DynamicArray<CollJacEntry*>& entries,
                                 const CContactPartitions& partitions, const CArticulatedSkinningData& skinning,
                                 const CDofOffset& offset);
// The entries with samples of an articulated (not blended) skin, by its element type.
template <typename Discretization>
void SetupCollidingJacobians(entt::get_t<TagArticulatedActor>, entt::exclude_t<TagBlendedActor>,
                             const Discretization& discretization, const CDofOffset& offset,
                             const CArticulatedSkinningData& skinning, const CContactPartitions& partitions,
                             CCollJacs<CollRole::Colliding>& jacobians);

// The two set-ups over the island's compound actors, one task an actor; returns when all are done.
void SetupSkinContactJacobians(Registry& registry, Span<const entt::entity> compounds);

} // namespace tarvo::articulated::compound

namespace tarvo::dmap {

template <bool Blended> class DMapSkinning;

// The inner map of an articulated skin: the blocks of the requested skin nodes are their rows of
// the skin Jacobian at the listed dof columns, with one shared index row (column + dof offset).
template <> class DMapSkinning<false> final : public DMapImpl {
public:
    using JacobianView = Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;

    DMapSkinning(int32_t slice, JacobianView skinningJacobian, Span<int const> dofColumns, int32_t dofOffset)
        : _slice(size_t(slice)), _skinningJacobian(skinningJacobian), _dofColumns(dofColumns), _dofOffset(dofOffset) {}

    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;

private:
    size_t _slice = 0;
    JacobianView _skinningJacobian;
    Span<int const> _dofColumns;
    int32_t _dofOffset = 0;
};

} // namespace tarvo::dmap
