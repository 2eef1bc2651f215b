#pragma once

// Contact Jacobians of rigid actors: how the contact points of a collision move with a rigid
// body's six increment dofs (translation increment, then world rotation vector), on the colliding
// side (the body's own samples, measured in the collider's frame) and on the collider side (other
// actors' points, measured in this body's frame).

#include <cstddef>
#include <cstdint>

#include "contact/tarvo_contact.h"
#include "tarvo_core/contact/dmap/dmap_impl.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_simulation.h"

namespace tarvo::dmap {

// A dense column-major matrix owned elsewhere that the consumer applies after a rigid block: an
// articulated link's map from its six rigid dofs to the articulated dofs.
struct AuxJacobianView {
    int32_t rows = 0;
    int32_t cols = 0;
    const float* data = nullptr;
    bool empty() const { return rows == 0 || cols == 0; }
};

// Both rigid bodies of a pair: one shared index list and one shared block per contact, whose
// values the closed-form pair kernels supply; only the dof list and the auxiliary matrix are set.
class DMapSyncRigid final : public DMapImpl {
public:
    DMapSyncRigid(int32_t dofOffset, AuxJacobianView jacAux, Span<int const> dofsAux);
    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;

private:
    size_t _slice = 0;
    int32_t _dofOffset = 0;
    AuxJacobianView _jacAux;
    Span<int const> _dofsAux;
};

// The body's own samples (root-frame positions) in the collider's frame: per listed sample the
// block [T | -T [r]x], T the to-collider Jacobian and r the lever arm from the centre of mass.
class DMapRTInput final : public DMapImpl {
public:
    DMapRTInput(const TransformRT* comPose, const TransformRT* rootTransform, int32_t dofOffset,
                Span<const NdArray<float, 3>> samplePositions, Span<const NdArray<Simd<float, 4>, 3>> toColliderJacs,
                AuxJacobianView jacAux, Span<int const> dofsAux);
    void ComputeJacobianBlocks(Span<int const> indsY, Span<ContactJac> outJacsY) override;

private:
    size_t _slice = 0;
    const TransformRT* _comPose = nullptr;
    const TransformRT* _rootTransform = nullptr;
    int32_t _dofOffset = 0;
    Span<const NdArray<float, 3>> _samplePositions;
    // Rows of T (three four-lane rows each): one for every sample or one for all.
    Span<const NdArray<Simd<float, 4>, 3>> _toColliderJacs;
    AuxJacobianView _jacAux;
    Span<int const> _dofsAux;
};

// Other actors' points (the query record's positions in this body's root frame) under this body's
// motion: per point the block [-R^T | [y - c]x R^T], R the body's rotation, c its centre of mass.
class DMapRTOutput final : public DMapImpl {
public:
    DMapRTOutput(const TransformRT* comPose, int32_t dofOffset, const Simd<float, 4>& centerOfMass,
                 AuxJacobianView jacAux, Span<int const> dofsAux, const ContactDetectionResult* query);
    // The index list is ignored: the points are the query record's.
    void ComputeJacobianBlocks(Span<int const> indsX, Span<ContactJac> outJacsY) override;

private:
    size_t _slice = 0;
    const TransformRT* _comPose = nullptr;
    int32_t _dofOffset = 0;
    Simd<float, 4> _centerOfMass{};
    AuxJacobianView _jacAux;
    Span<int const> _dofsAux;
    const ContactDetectionResult* _query = nullptr;
};

} // namespace tarvo::dmap

namespace tarvo::rigid {

// Fills the first record of every colliding-role entry of ContactType 2 (pairs of two rigid
// bodies get the shared layout of DMapSyncRigid) and compresses its indices; other entries are
// left as they were. Free bodies pass an empty auxiliary pair, articulated links their link
// Jacobian and its dof list.
void SetupCollidingJacobiansImpl(const TransformRT& comPose, const TransformRT& rootTransform,
                                 const CDofOffset& dofOffset, const CContactSamples<TimeStep::Current>& samples,
                                 CCollJacs<CollRole::Colliding>& jacs, dmap::AuxJacobianView jacAux,
                                 Span<int const> dofsAux);

// Fills the first record of every collider-role entry and compresses its indices.
void SetupColliderJacobiansImpl(const TransformRT& comPose, const CDofOffset& dofOffset,
                                const CRigidBodyInertia& inertia, CCollJacs<CollRole::Collider>& jacs,
                                dmap::AuxJacobianView jacAux, Span<int const> dofsAux);

} // namespace tarvo::rigid
