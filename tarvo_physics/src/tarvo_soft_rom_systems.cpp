/*
 * Both displacement entry points go through Resolve, which builds the local displacement from
 * basis and shift in the displacement slice, then carries it to the world frame by way of the
 * auxiliary positions, with or without a Jacobian. Recentring runs the same position steps with
 * the inverse rigid transform, so both must keep the same pivot convention. It rewrites the rigid
 * state, shift and amplitudes together, and a later resolution needs all three from the same
 * recentring. The auxiliary positions are shared working storage and reflect whichever call ran
 * last.
 */
#include "tarvo_soft_rom_systems.h"

#include <algorithm>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::rom {
namespace {

Span<const NdArray<float, 3>> ReferencePositions(const CTetrahedralMesh& mesh) {
    const std::vector<NdArray<float, 3>>& coordinates = mesh.mesh->GetCoordinates();
    return Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
}

RomVectorView VectorView(RomVector& v) {
    return RomVectorView(v.Data(), v.Rows());
}

template <typename Slice> RomVectorView SliceView(Slice& slice) {
    return RomVectorView(slice.value.Data(), slice.value.Rows());
}

// Adds on top of what ApplyBasis wrote, so a listed node must appear once: with B q = 1 and s = 2,
// a node listed twice would end at 5 instead of 3.
void AddShift(NodeSet nodes, const RomVector& shift, RomVectorView displacement) {
    float* u = displacement.Data();
    const float* s = shift.Data();
    if (nodes.All()) {
        const int32_t n = std::min(displacement.Rows(), shift.Rows());
        for (int32_t i = 0; i < n; ++i) {
            u[i] += s[i];
        }
        return;
    }
    for (int32_t k = 0; k < nodes.count; ++k) {
        // The index is 64-bit so that 3 * i + d is computed without 32-bit overflow; node 4 owns
        // entries 12, 13 and 14.
        const int64_t i = nodes.nodes[k];
        for (int d = 0; d < 3; ++d) {
            u[3 * i + d] += s[3 * i + d];
        }
    }
}

// u = B q + s, world frame about the pivot, over the node set, with the Jacobian when asked.
void Resolve(NodeSet nodes, const CRomLinearBasis& basis, const CRomModeAmplitudes& amplitudes,
             const CRomShiftVector& shift, soft::SoftDisplacement& displacement, RomRowMatrix* jacobian,
             bool withRigidColumns, const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
             const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions) {
    RomVectorView u = SliceView(displacement);
    // ApplyBasis assigns only the listed nodes' entries, and nothing at all for a basis without
    // rows, so this clears what an earlier resolution left elsewhere.
    u.SetZero();
    if (jacobian != nullptr) {
        jacobian->SetZero();
    }
    const RomRowMatrix& B = basis.ActiveBasis();
    linear::details::ApplyBasis(nodes, ConstViewOf(B), RomConstVectorView(amplitudes.value.Data(), amplitudes.value.Rows()),
                                u);
    AddShift(nodes, shift.value, u);
    const Span<const NdArray<float, 3>> X = ReferencePositions(mesh);
    if (jacobian == nullptr) {
        // Moving the pivot to the origin and back makes the rotation turn about the pivot rather
        // than about the mesh origin.
        const rigid_transform::ScaledTransform pre =
            rigid_transform::ScaledTransform::Translation({-pivot.value[0], -pivot.value[1], -pivot.value[2]});
        const rigid_transform::ScaledTransform post = rigid_transform::ScaledTransform::Translation(pivot.value);
        const RomVectorView p = VectorView(positions.value);
        // The positions must be taken while u still holds the local displacement, because the next
        // call overwrites u with world positions and the last one turns those into displacements.
        rigid_transform::details::ComputePositions(X, nodes, u, p);
        rigid_transform::details::TransformPositions(rigid.value, p, u, pre, post, nodes);
        rigid_transform::details::SubtractMeshCoordinates(X, nodes, u);
        return;
    }
    const RowMatrixView<const float> in = ConstViewOf(B);
    const RowMatrixView<float> out = ViewOf(*jacobian);
    // On entry u is still the local B q + s, and the basis goes in as the local-frame columns from
    // which the Jacobian is formed.
    rigid_transform::ApplyLocalFrameTransform(X, nodes, pivot.value, rigid.value, VectorView(positions.value), u, &in, &out,
                                              withRigidColumns);
}

} // namespace

namespace linear {
namespace details {

void ApplyBasis(NodeSet nodes, RowMatrixView<const float> basis, RomConstVectorView amplitudes,
                RomVectorView displacement) {
    const float* q = amplitudes.Data();
    float* u = displacement.Data();
    const int32_t r = basis.cols;
    if (nodes.All()) {
        if (basis.rows > 0) {
            tarvo::details::DenseMatVec8(u, tarvo::details::RowMajorAccessor<const float>{basis.data, basis.rowStride}, q,
                                         basis.rows, r);
        }
        return;
    }
    // Plain assignment makes this independent of the old contents of u, and with no amplitudes the
    // listed entries become zero. Node indices are not range-checked, so their three rows must
    // exist in both basis and displacement.
    for (int32_t k = 0; k < nodes.count; ++k) {
        const int64_t i = nodes.nodes[k];
        for (int d = 0; d < 3; ++d) {
            const float* row = basis.Row(3 * i + d);
            float sum = 0.0f;
            for (int32_t j = 0; j < r; ++j) {
                sum = std::fma(row[j], q[j], sum);
            }
            u[3 * i + d] = sum;
        }
    }
}

} // namespace details

void ResolveDisplacementAndJacobian(RomFilter, FixRigidTransform fixed, const CRomLinearBasis& basis,
                                    const CRomModeAmplitudes& amplitudes, const CRomShiftVector& shift,
                                    soft::SoftDisplacement& displacement, CRomJacobian& jacobian,
                                    const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                                    const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                                    const CActiveUniqueNodes* activeNodes) {
    // Left at its default, the set stands for every node.
    NodeSet nodes;
    if (activeNodes != nullptr) {
        nodes = NodeSet{activeNodes->nodes.data(), static_cast<int32_t>(activeNodes->nodes.size())};
    }
    RomRowMatrix& J = jacobian.GetDense();
    Resolve(nodes, basis, amplitudes, shift, displacement, &J, !fixed, mesh, rigid, pivot, positions);
}

void ResolveDisplacement(RomFilter, const CRomLinearBasis& basis, const CRomModeAmplitudes& amplitudes,
                         const CRomShiftVector& shift, soft::SoftDisplacement& displacement,
                         const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                         const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                         const CActiveUniqueNodes*) {
    // The null Jacobian selects the positions path in Resolve, which returns before the
    // rigid-column flag is read.
    Resolve(NodeSet{}, basis, amplitudes, shift, displacement, nullptr, false, mesh, rigid, pivot, positions);
}

} // namespace linear

void RecenterSolutionUsingRigidTransformEval(FixRigidTransform fixed, CRomModeAmplitudes& amplitudes,
                                             CRomShiftVector& shift, CRigidState<TimeStep::Current>& rigid,
                                             const soft::SoftDisplacementStageStart& stageStart,
                                             const CLocal2GlobalMap& map, const soft::EvalPoint& evalPoint,
                                             const CTetrahedralMesh& mesh, const CMeshPivot& pivot,
                                             CAuxiliaryPositionsForRomRigidTransform& positions,
                                             CRigidState<TimeStep::StageStart>* stageStartRigidState) {
    const NdArray<float, 3>& c = pivot.value;
    TransformRT fitted;
    soft::ComputeTransformAtEvalPoint(ConstDenseVectorViewOf<float>(stageStart.value.Data(), stageStart.value.Rows()),
                                      map, evalPoint, fitted);
    rigid.value.rotation = fitted.rotation;
    // The rigid state is stored relative to the pivot, which Resolve adds back. With a fitted
    // translation of 5 and c = 2, t becomes 3, and the pivot maps to (2 - 2) + 3 + 2 = 5.
    rigid.value.translation = {fitted.translation[0] - c[0], fitted.translation[1] - c[1], fitted.translation[2] - c[2]};
    if (!fixed) {
        TARVO_ASSERT_MSG(stageStartRigidState, "Missing CRigidState<TimeStep::StageStart>.");
        // The copy comes after the pivot has been subtracted, so both rigid states share one
        // convention. The pointer may be null when the rigid transform is fixed, as it is not used
        // then.
        if (stageStartRigidState != nullptr) {
            stageStartRigidState->value = rigid.value;
        }
    }
    // The shift becomes the stage-start displacement taken back through the inverse rigid
    // transform about the pivot: X + s = c + R^T (X + u - c) - R^T t.
    RomVectorView s = VectorView(shift.value);
    const int32_t n = std::min(s.Rows(), stageStart.value.Rows());
    // The shift doubles as the working vector, which leaves the stage-start displacement itself
    // unchanged.
    std::copy(stageStart.value.Data(), stageStart.value.Data() + n, s.Data());
    const Span<const NdArray<float, 3>> X = ReferencePositions(mesh);
    const RomVectorView p = VectorView(positions.value);
    rigid_transform::details::ComputePositions(X, NodeSet{}, s, p);
    // Without rotation, take c = 2, t = 3, X = 1 and u = 4: the world position 5 becomes 5 - 2 - 3
    // + 2 = 2, so s = 1. Resolving with zero amplitudes gives (1 + 1 - 2) + 3 + 2 - 1 = 4 again.
    rigid_transform::details::TransformPositions(rigid.value.Inverse(), p, s,
                                                 rigid_transform::ScaledTransform::Translation({-c[0], -c[1], -c[2]}),
                                                 rigid_transform::ScaledTransform::Translation(c), NodeSet{});
    rigid_transform::details::SubtractMeshCoordinates(X, NodeSet{}, s);
    // The shift now carries the whole local shape, so amplitudes left over from before would add
    // their B q a second time.
    amplitudes.value.SetZero();
}

} // namespace tarvo::rom
