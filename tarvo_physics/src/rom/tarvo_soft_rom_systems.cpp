/*
 * Runs a reduced-order soft actor through a time step by expressing its mesh displacement as basis
 * times amplitudes plus a shift, carried by a rigid transform about the mesh pivot. The pre-step
 * activates staged bases and saves the old state, and the first stage seeds the integrator's
 * slices from that saved state. At the start of each stage the displacement is split into a new
 * rigid transform and shift with zero amplitudes. Solver iterates then overwrite amplitudes and
 * rigid state, and each write is followed by a fresh displacement, Jacobian and reduced velocity.
 * After a stage the whole mesh is resolved and stored in the slices, from which the last stage
 * forms the final state.
 */
#include "rom/tarvo_soft_rom_systems.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "rom/tarvo_soft_rom_adaptivity.h"
#include "system/tarvo_scene_recorder.h"

namespace tarvo::rom {
namespace {

// The span points into the mesh's coordinate vector, so it must not be kept across a change to
// that vector.
Span<const NdArray<float, 3>> ReferencePositions(const CTetrahedralMesh& mesh) {
    const std::vector<NdArray<float, 3>>& coordinates = mesh.mesh->GetCoordinates();
    return Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
}

// The view shares the vector's storage and takes its length now, so make a new one after any
// resize.
RomVectorView VectorView(RomVector& v) {
    return RomVectorView(v.Data(), v.Rows());
}

template <typename Slice> RomVectorView SliceView(Slice& slice) {
    return RomVectorView(slice.value.Data(), slice.value.Rows());
}

// Adds the shift in the local frame, before any rigid transform. With a node list only the three
// entries of each listed node change: node 4 touches entries 12, 13 and 14. The listed nodes must
// exist in both vectors, while the whole-mesh path stops at the shorter one.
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
    // Both outputs are cleared over the whole mesh first, because with a node list the basis
    // product and the shift write only the listed rows. The rows of all other nodes then read zero
    // and not values left from an earlier iterate.
    RomVectorView u = SliceView(displacement);
    u.SetZero();
    if (jacobian != nullptr) {
        jacobian->SetZero();
    }
    const RomRowMatrix& B = basis.ActiveBasis();
    linear::details::ApplyBasis(nodes, ConstViewOf(B), RomConstVectorView(amplitudes.value.Data(), amplitudes.value.Rows()),
                                u);
    // The shift is defined in the same unrotated frame as B q, so it has to be added before the
    // rigid transform is applied below.
    AddShift(nodes, shift.value, u);
    const Span<const NdArray<float, 3>> X = ReferencePositions(mesh);
    // Without a Jacobian the displacement becomes positions X + u, which are moved by -c,
    // transformed, moved back by c, and reduced by X again. With pivot (1,0,0), a quarter turn
    // about z and no translation, an undeformed node at (2,0,0) goes to (1,0,0), (0,1,0) and
    // (1,1,0), giving u = (-1,1,0).
    if (jacobian == nullptr) {
        const rigid_transform::ScaledTransform pre =
            rigid_transform::ScaledTransform::Translation({-pivot.value[0], -pivot.value[1], -pivot.value[2]});
        const rigid_transform::ScaledTransform post = rigid_transform::ScaledTransform::Translation(pivot.value);
        const RomVectorView p = VectorView(positions.value);
        rigid_transform::details::ComputePositions(X, nodes, u, p);
        rigid_transform::details::TransformPositions(rigid.value, p, u, pre, post, nodes);
        rigid_transform::details::SubtractMeshCoordinates(X, nodes, u);
        return;
    }
    // With a Jacobian, one call transforms u and the basis columns together, so both belong to the
    // same rigid state. The basis itself is only read and the result goes to the Jacobian's own
    // storage, because B is needed unrotated for the next iterate.
    const RowMatrixView<const float> in = ConstViewOf(B);
    const RowMatrixView<float> out = ViewOf(*jacobian);
    rigid_transform::ApplyLocalFrameTransform(X, nodes, pivot.value, rigid.value, VectorView(positions.value), u, &in, &out,
                                              withRigidColumns);
}

} // namespace

namespace linear {
namespace details {

// Overwrites the displacement with B q rather than adding to it. The number of basis columns sets
// how many amplitudes are read, so the amplitude vector must be at least that long. With a node
// list, rows outside the list keep what they held, which is why Resolve clears them beforehand.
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
    for (int32_t k = 0; k < nodes.count; ++k) {
        const int64_t i = nodes.nodes[k];
        for (int d = 0; d < 3; ++d) {
            const float* row = basis.Row(3 * i + d);
            float sum = 0.0f;
            for (int32_t j = 0; j < r; ++j) {
                // The fused form rounds once per term instead of twice; replacing it with a plain
                // multiply and add can change the last bits of the displacement.
                sum = std::fma(row[j], q[j], sum);
            }
            u[3 * i + d] = sum;
        }
    }
}

} // namespace details

// Brings u and J to the current amplitudes and rigid state during the solve. When the actor has
// active nodes, only their rows are computed and the rest are zero, so u is not a full mesh
// displacement until ResolveDisplacement has run.
void ResolveDisplacementAndJacobian(RomFilter, FixRigidTransform fixed, const CRomLinearBasis& basis,
                                    const CRomModeAmplitudes& amplitudes, const CRomShiftVector& shift,
                                    soft::SoftDisplacement& displacement, CRomJacobian& jacobian,
                                    const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                                    const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                                    const CActiveUniqueNodes* activeNodes) {
    NodeSet nodes;
    if (activeNodes != nullptr) {
        nodes = NodeSet{activeNodes->nodes.data(), static_cast<int32_t>(activeNodes->nodes.size())};
    }
    RomRowMatrix& J = jacobian.GetDense();
    // Rigid columns are requested only when the rigid transform is itself an unknown; a fixed
    // actor's Jacobian has columns for the modes alone.
    Resolve(nodes, basis, amplitudes, shift, displacement, &J, !fixed, mesh, rigid, pivot, positions);
}

// Ignores the active nodes on purpose of its result: the default node set covers the whole mesh,
// since the stage velocity and the stored slices need every node.
void ResolveDisplacement(RomFilter, const CRomLinearBasis& basis, const CRomModeAmplitudes& amplitudes,
                         const CRomShiftVector& shift, soft::SoftDisplacement& displacement,
                         const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid,
                         const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                         const CActiveUniqueNodes*) {
    Resolve(NodeSet{}, basis, amplitudes, shift, displacement, nullptr, false, mesh, rigid, pivot, positions);
}

} // namespace linear

// Splits the stage-start displacement into a rigid part, fitted at the evaluation point, and a
// local shift holding the remainder. The displacement itself does not change, only its
// description. The rigid state must be set before the shift is computed, because the shift is
// taken back through that very transform.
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
    // The fit gives the place of the evaluation frame, whereas the rigid state rotates about the
    // pivot and stores only the movement beyond it. With the pivot at (1,0,0) and a fitted
    // translation of (3,0,0), the stored translation is (2,0,0).
    rigid.value.translation = {fitted.translation[0] - c[0], fitted.translation[1] - c[1], fitted.translation[2] - c[2]};
    if (!fixed) {
        TARVO_ASSERT_MSG(stageStartRigidState, "Missing CRigidState<TimeStep::StageStart>.");
        if (stageStartRigidState != nullptr) {
            // With free rigid unknowns the solver overwrites the current rigid state, so the
            // transform at the start of the stage is kept separately.
            stageStartRigidState->value = rigid.value;
        }
    }
    // The shift becomes the stage-start displacement taken back through the inverse rigid
    // transform about the pivot: X + s = c + R^T (X + u - c) - R^T t.
    RomVectorView s = VectorView(shift.value);
    const int32_t n = std::min(s.Rows(), stageStart.value.Rows());
    // The conversion to the local frame works in place, so the world displacement is first copied
    // into the shift; the positions component serves as scratch space.
    std::copy(stageStart.value.Data(), stageStart.value.Data() + n, s.Data());
    rigid_transform::WorldToLocalDisplacement(ReferencePositions(mesh), c, rigid.value, VectorView(positions.value), s);
    // With zero amplitudes the shift alone reproduces the stage start, so from here on the
    // amplitudes measure the change within the stage. UpdateCurrentRomVelocity relies on this when
    // it divides them by the step size.
    amplitudes.value.SetZero();
}

// ---- step pipelines

namespace {

using Registry = entt::basic_registry<entt::entity>;
using DisplacementMetadata = DisplacementVectorMetadata<DisplacementLayer::Default>;
using VelocityMetadata = VelocityVectorMetadata<DisplacementLayer::Default>;

// Copies the common leading part and never resizes. A destination of 9 entries given a source of 6
// keeps its last 3 as they were.
template <typename Dst, typename Src> void CopyInto(Dst& destination, const Src& source) {
    const int32_t n = std::min(destination.Size(), source.Size());
    std::copy(source.Data(), source.Data() + n, destination.Data());
}

// The resolution of u and J at the current reduced state (every pass that moves the state ends
// with it).
constexpr auto kResolveWithJacobian =
    [](RomFilter filter, FixRigidTransform fixed, const CRomLinearBasis& basis, const CRomModeAmplitudes& amplitudes,
       const CRomShiftVector& shift, soft::SoftDisplacement& displacement, CRomJacobian& jacobian,
       const CTetrahedralMesh& mesh, const CRigidState<TimeStep::Current>& rigid, const CMeshPivot& pivot,
       CAuxiliaryPositionsForRomRigidTransform& positions, const CActiveUniqueNodes* activeNodes) {
        linear::ResolveDisplacementAndJacobian(filter, fixed, basis, amplitudes, shift, displacement, jacobian, mesh,
                                               rigid, pivot, positions, activeNodes);
    };

constexpr auto kUpdateRomVelocity = [](SoftOrRom filter, FixRigidTransform fixed, const CRomCommonProperties& properties,
                                       const CTimeIntegratorState& intState, const CRomModeAmplitudes& amplitudes,
                                       const CRigidState<TimeStep::Current>* rigid,
                                       const CRigidState<TimeStep::StageStart>* stageStartRigid,
                                       RomVelocityCurrent& velocity) {
    UpdateCurrentRomVelocity(filter, fixed, properties, intState, amplitudes, rigid, stageStartRigid, velocity);
};

// Cuts one actor's piece out of an island vector without copying. The end is summed in 64 bits so
// that a large offset cannot wrap around and pass the test. A piece from 10 with size 7 in a
// vector of 16 ends at 17, so it lies outside and, if the assertion lets execution go on, an empty
// segment is returned.
ConstSegment SegmentOf(ConstSegment vector, int32_t begin, int32_t size) {
    const bool inside = begin >= 0 && size >= 0 && int64_t(begin) + size <= vector.Rows();
    TARVO_ASSERT_MSG(inside, "The reduced-order segment [%i, %i) lies outside the island vector of %i entries.",
                     int(begin), int(int64_t(begin) + size), int(vector.Rows()));
    return inside ? ConstSegment(vector.Data() + begin, size) : ConstSegment(vector.Data(), 0);
}

// Applies setState to all actors before anything is derived from it, since the displacement, the
// Jacobian and the reduced velocity are all computed from the amplitudes it writes. A new way of
// setting the state should go through here so that none of the three is left stale.
template <typename SetState>
void PostNewStatePipeline(Registry& registry, Span<const entt::entity> actors, SetState&& setState) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor, setState);
    }
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor, kResolveWithJacobian);
    }
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor, kUpdateRomVelocity);
    }
}

} // namespace

// Swaps in a staged basis and rebuilds everything whose size follows the reduced dof count.
// Without a staged basis the existing pattern, Jacobian and system stay untouched.
void StageActiveBasis(RomFilter, CRomModeAmplitudes& amplitudes, CRomLinearBasis& basis,
                      CRomCommonProperties& properties, CActorDofInfo& dofInfo, CRomJacobian& jacobian,
                      CReducedSparsityPattern& pattern, CActorSnle& snle) {
    if (!ActivateStagedBasis(basis, properties, amplitudes, dofInfo)) {
        return;
    }
    // Read after the activation, which may change the count. With 100 nodes, free rigid motion and
    // 10 modes there are 6 + 10 = 16 dofs, giving a 16 by 16 pattern and a 300 by 16 Jacobian.
    const int32_t n = properties.numDofs;
    pattern.value = MakeDenseSparsityGraph(n, n);
    CRomJacobian::Dense dense;
    dense.Resize(properties.numFullDofs, n);
    dense.SetZero();
    // The Jacobian holds only zeros until the first resolve of the coming stage fills it, so it
    // must not be read before then.
    jacobian.value = std::move(dense);
    TARVO_ASSERT_MSG(snle.reducedDResidual.index() == 3, "Expected dense reduced dresidual.");
    UseDenseReducedSystem(snle, n);
}

// Makes the current state the previous one for the step about to begin. The displacement and rigid
// state also stay in place as current, while the velocities are cleared. The reduced velocity is
// optional, but its current and previous components must come as a pair.
void EntityIncrementStep(RomFilter, const soft::SoftDisplacement& current, soft::SoftDisplacementPrevious& previous,
                         soft::SoftVelocity& velocity, soft::SoftVelocityPrevious& previousVelocity,
                         const CRigidState<TimeStep::Current>& rigid, CRigidState<TimeStep::Previous>& previousRigid,
                         RomVelocityCurrent* romVelocity, RomVelocityPrevious* previousRomVelocity) {
    TARVO_ASSERT_MSG((romVelocity != nullptr) == (previousRomVelocity != nullptr),
                     "Either both or none of the ROM velocity slices should be provided.");
    previousRigid.value = rigid.value;
    CopyInto(previous, current);
    CopyInto(previousVelocity, velocity);
    // Must follow the copy into the previous velocity, or the integrator would start the step from
    // zero velocity.
    velocity.value.SetZero();
    if (romVelocity != nullptr && previousRomVelocity != nullptr) {
        const int32_t n = std::min(romVelocity->value.Rows(), previousRomVelocity->value.Rows());
        std::copy(romVelocity->value.Data(), romVelocity->value.Data() + n, previousRomVelocity->value.Data());
        romVelocity->value.SetZero();
    }
}

void PreStepPipeline(Registry& registry) {
    // Basis adaptation and the neural projection stage their bases; then the staged basis becomes
    // the active one.
    ecs::InvokeForEach(registry, &UpdateContactForceInformedBasis);
    ecs::InvokeForEach(registry, &ProjectNeuralAffineRom);
    // Mode counts are noted before activation because StageActiveBasis overwrites them and reports
    // nothing back. A basis replaced by one with the same number of modes therefore does not
    // trigger a new island layout.
    std::vector<std::pair<entt::entity, int32_t>> modesBefore;
    for (const entt::entity e : registry.view<TagRomActor, CRomCommonProperties>()) {
        modesBefore.emplace_back(e, registry.get<CRomCommonProperties>(e).numModes);
    }
    ecs::InvokeForEach(registry, &StageActiveBasis);
    // An actor whose mode count changed has other unknowns: the islands lay their vectors out
    // again (the new tag changes the registry's structure, which the island pre-step checks).
    for (const auto& [e, modes] : modesBefore) {
        // The loop runs over the saved list and not over a registry view, so adding the tag cannot
        // disturb the iteration. An actor that already carries the tag is accepted too.
        if (registry.get<CRomCommonProperties>(e).numModes != modes) {
            registry.emplace_or_replace<TagGlobalDofsChanged>(e);
        }
    }
    ecs::InvokeForEach(registry, &EntityIncrementStep);
}

// Seeds the integrator's displacement and velocity slices from the previous-step vectors, so
// EntityIncrementStep must have filled those first.
void EntityPreFirstStage(RomFilter, const CTimeIntegratorState& intState,
                         const soft::SoftDisplacementPrevious& previous, const soft::SoftVelocityPrevious& previousVelocity,
                         CIntegrationDisplacementSlices& displacements, soft::SoftVelocitySlices& velocities) {
    integration::PrepareFirstStageSlices<DisplacementMetadata>(intState, displacements, previous);
    integration::PrepareFirstStageSlices<VelocityMetadata>(intState, velocities, previousVelocity);
}

// Prepares a stage in three passes whose order matters: the stage-start vectors are formed from
// the slices, the solution is recentered on them, and the displacement and Jacobian are resolved
// from the recentered state.
void PreStagePipeline(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](RomFilter, const CTimeIntegratorState& intState,
                                  const CIntegrationDisplacementSlices& displacements,
                                  soft::SoftDisplacementStageStart& stageStart, const soft::SoftVelocitySlices& velocities,
                                  soft::SoftVelocityStageStart& stageStartVelocity) {
                                   integration::PrepareStageSlices<DisplacementMetadata>(intState, displacements,
                                                                                         stageStart);
                                   integration::PrepareStageSlices<VelocityMetadata>(intState, velocities,
                                                                                     stageStartVelocity);
                               });
    }
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](RomFilter, FixRigidTransform fixed, CRomModeAmplitudes& amplitudes,
                                  CRomShiftVector& shift, CRigidState<TimeStep::Current>& rigid,
                                  const soft::SoftDisplacementStageStart& stageStart, const CLocal2GlobalMap& map,
                                  const soft::EvalPoint& evalPoint, const CTetrahedralMesh& mesh,
                                  const CMeshPivot& pivot, CAuxiliaryPositionsForRomRigidTransform& positions,
                                  CRigidState<TimeStep::StageStart>* stageStartRigid) {
                                   RecenterSolutionUsingRigidTransformEval(fixed, amplitudes, shift, rigid, stageStart,
                                                                           map, evalPoint, mesh, pivot, positions,
                                                                           stageStartRigid);
                               });
    }
    // The amplitudes are zero here, so this gives back the stage-start displacement at the
    // resolved nodes, up to rounding, and a Jacobian that matches the newly fitted rigid state.
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor, kResolveWithJacobian);
    }
}

// Reads a pose segment: translation, quaternion as x, y, z, w, then the amplitudes. A free actor
// with 17 entries has 7 for the rigid state and 10 amplitudes. For a fixed actor all entries are
// amplitudes and the rigid state is left alone. The quaternion is stored as given, without
// normalizing.
void EntitySetSolution(ConstSegment segment, SoftOrRom, FixRigidTransform fixed, CRomModeAmplitudes& amplitudes,
                       CRigidState<TimeStep::Current>& rigid) {
    const float* x = segment.Data();
    int32_t first = 0;
    if (!fixed) {
        TARVO_ASSERT(segment.Rows() >= 7);
        if (segment.Rows() < 7) {
            return;
        }
        rigid.value.translation = {x[0], x[1], x[2]};
        rigid.value.rotation = {x[3], x[4], x[5], x[6]};
        first = 7;
    }
    const int32_t m = segment.Rows() - first;
    if (amplitudes.value.Rows() != m) {
        amplitudes.value.Resize(m);
    }
    std::copy(x + first, x + first + m, amplitudes.value.Data());
}

// Sets the state to x plus dx, where a rotation takes four entries in x but three in dx. With 10
// modes x has 17 entries and dx has 16, so x[7] pairs with dx[6]. The result depends on x and not
// on the state now held, so trying several increments from one x does not accumulate them.
void EntitySetIncrement(ConstSegment xSegment, ConstSegment dxSegment, SoftOrRom, FixRigidTransform fixed,
                        CRomModeAmplitudes& amplitudes, CRigidState<TimeStep::Current>& rigid) {
    const float* x = xSegment.Data();
    const float* dx = dxSegment.Data();
    int32_t first = 0;
    int32_t firstIncrement = 0;
    if (!fixed) {
        TARVO_ASSERT(xSegment.Rows() >= 7 && dxSegment.Rows() >= 6);
        if (xSegment.Rows() < 7 || dxSegment.Rows() < 6) {
            return;
        }
        // The three rotation entries form a vector whose direction is the axis and whose length is
        // the angle. For (0, 0, 1.5708) the half angle is 0.7854 and dq is about (0, 0, 0.7071,
        // 0.7071), a quarter turn about z.
        const float w[3] = {dx[3], dx[4], dx[5]};
        const float theta = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        Quaternion dq;
        if (theta > 1e-9f) {
            const double half = 0.5 * double(theta);
            const float sine = float(std::sin(half));
            dq = {sine * w[0] / theta, sine * w[1] / theta, sine * w[2] / theta, float(std::cos(half))};
        } else {
            // Near zero the axis cannot be found by dividing by theta, so the limit
            // sin(theta/2)/theta = 1/2 is used. A zero increment gives exactly the identity.
            dq = {0.5f * w[0], 0.5f * w[1], 0.5f * w[2], 1.0f};
        }
        // The increment stands on the left of the old rotation; quaternion products do not
        // commute, so swapping the factors would apply the turn in a different frame.
        const Quaternion q = dq * Quaternion{x[3], x[4], x[5], x[6]};
        // Normalizing keeps rounding, and the not quite unit small-angle form, from building up
        // over iterations. The tiny term prevents a division by zero and is lost in rounding for
        // ordinary norms.
        const float norm = q.Norm() + 1.1754944e-38f;
        rigid.value.rotation = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
        rigid.value.translation = {x[0] + dx[0], x[1] + dx[1], x[2] + dx[2]};
        first = 7;
        firstIncrement = 6;
    }
    const int32_t m = xSegment.Rows() - first;
    if (amplitudes.value.Rows() != m) {
        amplitudes.value.Resize(m);
    }
    // Amplitudes that dx does not reach keep their value from x. With 10 amplitudes and only 8
    // increments left after the rigid entries, the last two are copied unchanged.
    const int32_t withIncrement = std::min(m, dxSegment.Rows() - firstIncrement);
    float* q = amplitudes.value.Data();
    for (int32_t i = 0; i < m; ++i) {
        q[i] = x[first + i] + (i < withIncrement ? dx[firstIncrement + i] : 0.0f);
    }
}

// Writes the state in the layout EntitySetSolution reads, so the two must change together. A free
// actor's segment with fewer than 7 entries is left unwritten, and amplitudes beyond the end of
// the segment are dropped.
void EntityGetSolution(Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> segment,
                       FixRigidTransform fixed, const CRomModeAmplitudes& amplitudes,
                       const CRigidState<TimeStep::Current>& rigid) {
    float* x = segment.Data();
    int32_t first = 0;
    if (!fixed) {
        if (segment.Rows() < 7) {
            return;
        }
        const TransformRT& T = rigid.value;
        const float values[7] = {T.translation[0], T.translation[1], T.translation[2], T.rotation.x,
                                 T.rotation.y,     T.rotation.z,     T.rotation.w};
        std::copy(values, values + 7, x);
        first = 7;
    }
    const int32_t m = std::min(segment.Rows() - first, amplitudes.value.Rows());
    std::copy(amplitudes.value.Data(), amplitudes.value.Data() + m, x + first);
}

void UpdateCurrentRomVelocity(SoftOrRom, FixRigidTransform fixed, const CRomCommonProperties&,
                              const CTimeIntegratorState& intState, const CRomModeAmplitudes& amplitudes,
                              const CRigidState<TimeStep::Current>*, const CRigidState<TimeStep::StageStart>*,
                              RomVelocityCurrent& velocity) {
    // ROM velocities exist only in the amplitudes: an actor with rigid unknowns has none.
    TARVO_ASSERT(fixed);
    if (!fixed) {
        return;
    }
    const int32_t n = std::min(velocity.value.Rows(), amplitudes.value.Rows());
    std::copy(amplitudes.value.Data(), amplitudes.value.Data() + n, velocity.value.Data());
    // Amplitudes start each stage at zero, so dividing by the stage step gives their mean rate
    // over the stage: 0.02 over a step of 0.01 is 2. The step size must not be zero.
    const float inverseStep = 1.0f / intState.stageStepSize;
    for (int32_t i = 0; i < velocity.value.Rows(); ++i) {
        velocity.value[i] *= inverseStep;
    }
}

// Takes a complete island solution and gives each actor the piece at its pose offset, then
// refreshes what depends on it.
void PostNewSolutionPipeline(Registry& registry, Span<const entt::entity> actors, ConstSegment solution) {
    if (actors.empty()) {
        return;
    }
    PostNewStatePipeline(registry, actors,
                         [&](SoftOrRom filter, FixRigidTransform fixed, const CDofOffset& offset,
                             const CRomCommonProperties& properties, CRomModeAmplitudes& amplitudes,
                             CRigidState<TimeStep::Current>& rigid) {
                             EntitySetSolution(SegmentOf(solution, offset.poseOffset, properties.numPoseEntries),
                                               filter, fixed, amplitudes, rigid);
                         });
}

// The two island vectors need separate offsets, because each free rigid rotation makes x one entry
// longer than dx. If two free actors with 10 modes are packed from zero, the second begins at 17
// in x but at 16 in dx.
void PostNewIncrementPipeline(Registry& registry, Span<const entt::entity> actors, ConstSegment x, ConstSegment dx) {
    if (actors.empty()) {
        return;
    }
    PostNewStatePipeline(registry, actors,
                         [&](SoftOrRom filter, FixRigidTransform fixed, const CDofOffset& offset,
                             const CRomCommonProperties& properties, CRomModeAmplitudes& amplitudes,
                             CRigidState<TimeStep::Current>& rigid) {
                             EntitySetIncrement(SegmentOf(x, offset.poseOffset, properties.numPoseEntries),
                                                SegmentOf(dx, offset.dofsOffset, properties.numDofs), filter, fixed,
                                                amplitudes, rigid);
                         });
}

// Closes a stage. The solve may have resolved only the active nodes and left zeros elsewhere, so
// the whole mesh is resolved first; otherwise the velocity differences and stored slices would be
// wrong at the inactive nodes.
void PostStagePipeline(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor, &linear::ResolveDisplacement);
    }
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](RomFilter, const CTimeIntegratorState& intState,
                                  CIntegrationDisplacementSlices& displacements,
                                  const soft::SoftDisplacementStageStart& stageStart, const soft::SoftDisplacement& current,
                                  soft::SoftVelocity& velocity, soft::SoftVelocitySlices& velocities) {
                                   const int32_t n = current.Size();
                                   if (velocity.Size() != n) {
                                       velocity.value.Resize(n);
                                   }
                                   const float inverseStep = 1.0f / intState.stageStepSize;
                                   const int32_t m = std::min(n, stageStart.Size());
                                   for (int32_t i = 0; i < m; ++i) {
                                       // The nodal velocity is the displacement change over the
                                       // stage divided by its step: from 0.01 to 0.03 in a step of
                                       // 0.01 gives 2.
                                       velocity.Data()[i] = (current.Data()[i] - stageStart.Data()[i]) * inverseStep;
                                   }
                                   // A negative stage index counts as stage 0, and an index beyond
                                   // the stored slices skips the store.
                                   const size_t k = size_t(std::max(intState.stageIndex, 0));
                                   if (k < displacements.stages.size()) {
                                       CopyInto(displacements.stages[k], current);
                                   }
                                   if (k < velocities.stages.size()) {
                                       CopyInto(velocities.stages[k], velocity);
                                   }
                               });
    }
}

// Overwrites the current displacement and velocity with what the integrator forms from the stage
// slices, so PostStagePipeline must have stored every stage first.
void EntityPostLastStage(RomFilter, const CTimeIntegratorState& intState,
                         const CIntegrationDisplacementSlices& displacements, soft::SoftDisplacement& current,
                         const soft::SoftVelocitySlices& velocities, soft::SoftVelocity& velocity) {
    integration::FinalizeLastStageSlices<DisplacementMetadata>(intState, displacements, current);
    integration::FinalizeLastStageSlices<VelocityMetadata>(intState, velocities, velocity);
}

// Records the reduced state for actors that have recording data. The amplitudes are relative to
// the shift of the latest stage, which is not recorded here, so they do not give the mesh
// displacement by themselves. Actors with no amplitudes get no amplitude dataset but still record
// their rigid transform.
void RecordingPipeline(Registry& registry, Span<const entt::entity> actors) {
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](RomFilter, const CRomModeAmplitudes& amplitudes, CRecordingData& data) {
                                   const int32_t m = amplitudes.value.Rows();
                                   if (m > 0) {
                                       RecordDataset("romAmplitudes", Span<const int32_t>(&m, 1),
                                                     Span<const float>(amplitudes.value.Data(), size_t(m)), data);
                                   }
                               });
    }
    for (const entt::entity actor : actors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [](RomFilter, const CRigidState<TimeStep::Current>& rigid, CRecordingData& data) {
                                   const TransformRT& T = rigid.value;
                                   // Same order as in the solution vector: translation, then the
                                   // quaternion with w last.
                                   const float values[7] = {T.translation[0], T.translation[1], T.translation[2],
                                                            T.rotation.x,     T.rotation.y,     T.rotation.z,
                                                            T.rotation.w};
                                   const int32_t seven = 7;
                                   RecordDataset("romRigidTransform", Span<const int32_t>(&seven, 1),
                                                 Span<const float>(values, 7), data);
                               });
    }
}

} // namespace tarvo::rom

