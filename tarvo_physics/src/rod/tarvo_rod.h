#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/time_step.h"

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_physics/tarvo_rod_params.h"

#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "deformable/tarvo_discretization.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace fem {
// The stencil element of a rod: three consecutive nodes of four dofs.
struct RodStencilElement {
    static constexpr int kNumNodes = 3;
};
} // namespace fem

class TriangularMesh;
class PolylineShape;
struct RodVisualMeshEmbeddingData;

// The components of a rod actor that other modules read, declared here with those members; the rod
// module's creation fills them and its registration completes them.

// The rod's polyline: views of the shape's rest node positions (in the rod's local frame) and of
// its segment connectivity (two node indices per element), and whether it closes on itself (then it
// has as many elements as nodes, else one fewer).
struct CPolylineMesh {
    CPolylineMesh() = default;
    CPolylineMesh(Span<const NdArray<float, 3>> nodePositions, Span<const int> connectivity, bool closedLoop)
        : nodes(nodePositions), flatConnectivity(connectivity), isClosedLoop(closedLoop) {
        TARVO_ASSERT(static_cast<int>(nodes.size()) >= 2);
        TARVO_ASSERT(!isClosedLoop || static_cast<int>(nodes.size()) >= 3);
        TARVO_ASSERT_MSG(static_cast<int>(flatConnectivity.size()) == 2 * NumElements(), "Invalid connectivity.");
    }

    int NumNodes() const { return static_cast<int>(nodes.size()); }
    int NumElements() const { return isClosedLoop ? NumNodes() : NumNodes() - 1; }

    Span<const NdArray<float, 3>> nodes;
    Span<const int> flatConnectivity;
    bool isClosedLoop = false;
};

// The rod's pose at one time step: four values per node (its displacement from the rest position,
// then the twist of the element that starts at the node, accumulated since the step began) and one
// frame axis per element. The Current and StageStart displacement buffers are allocated once, at
// creation: CFinalDisplacementRef views them, so every copy into them keeps the buffer.
template <TimeStep S> struct CRodPose : RodPoseContainer {
    using ReflectedComponent = CRodPose;
    CRodPose() = default;
    // 4 N zero displacements and E zero axes.
    CRodPose(int32_t nodeCount, bool isClosedLoop);
};

// The rod's reference frame axis of each element, viewing the shape's axes.
struct CReferenceElementFrameAxes {
    CReferenceElementFrameAxes() = default;
    explicit CReferenceElementFrameAxes(Span<const NdArray<float, 3>> referenceAxes) : axes(referenceAxes) {
        TARVO_ASSERT(!axes.empty());
    }
    Span<const NdArray<float, 3>> axes;
};

// The lumped mass of each node: half of each adjacent element's linear density times its length.
struct CNodalMasses {
    DynamicArray<float> values;
};
// The twist inertia of each element: the rotational inertia per length times its length.
struct CElementRotationalInertias {
    DynamicArray<float> values;
};
// The discrete curvature binormal of each node at rest (zero at the ends of an open rod).
struct CReferenceNodeCurvatureBinormal {
    DynamicArray<NdArray<float, 3>> values;
};
struct CRodMaterialParams {
    experimental::RodMaterialParams value;
};

// A rod's visual mesh, embedded along its polyline (shared with the shape).
struct CRodVisualMeshEmbedding {
    std::shared_ptr<const RodVisualMeshEmbeddingData> embedding;
};
// The skinning Jacobian of the visual mesh over the rod's 4 N dofs: compressed rows of three-float
// entries, one row per visual vertex (rowOffsets has one more entry), columns ascending within a
// row and made of whole node blocks.
struct CRodSkinningData {
    int32_t numColumns = 0;
    DynamicArray<int32_t> rowOffsets;
    DynamicArray<int32_t> columns;
    DynamicArray<NdArray<float, 3>> values;
};
// The deformed visual vertices, three floats each.
struct CRodDeformedVisualNodes {
    DynamicArray<float> values;
};
// The rod's contact samples come from its visual mesh instead of its segments.
struct TagUseVisualMeshContact {};

// The stencil rows of a rod of nodeCount nodes, one per node: row i holds node i and the next two
// (wrapping around when closed; an open rod's last two rows stop at its last node), and the
// second graph gives, entry for entry, each node's slot (0, 1, 2) in its row. Slot b of a stencil
// element owns its dofs 4b to 4b + 3.
std::pair<OwningGraph, OwningGraph> GenerateRodConnectivityAndStencil(int nodeCount, bool isClosedLoop);

// One reference axis per polyline element (N - 1 for an open polyline of N nodes, N for a closed
// one), carried from element to element by parallel transport; a closed loop spreads the
// holonomy over its elements so that the frame closes. At least two nodes, elements of non-zero
// length.
std::vector<NdArray<float, 3>> GenerateDiscreteBishopFrame(Span<const NdArray<float, 3>> nodes, bool isClosedLoop);

// How the visual mesh of a rod follows the rod's element frames. Its leading part is the
// skinning it was computed from: each visual vertex has `weightsPerNode` influences, each naming a
// rod element, a weight and the vertex's fixed coordinates (along the tangent, along d1, along
// tangent x d1) relative to that element's midpoint. Created once per shape, then shared read-only.
struct RodVisualMeshEmbeddingData {
    int32_t weightsPerNode = 0;
    DynamicArray<int32_t> indices;
    DynamicArray<float> weights;
    DynamicArray<NdArray<float, 3>> localCoordinates;
    DynamicArray<float> inverseElementLengths;
};

// Binds every vertex of a rod's visual mesh to the elements its skinning names. `frameAxes` holds
// one axis per element (generate them first when the rod has none); the skinning's index and
// weight arrays are moved into the result.
std::shared_ptr<const RodVisualMeshEmbeddingData>
ComputeRodVisualMeshEmbedding(Span<const NdArray<float, 3>> nodes, Span<const NdArray<float, 3>> frameAxes,
                              const TriangularMesh& visualMesh, SkinningData&& skinning, bool isClosedLoop);

// Makes a rod actor of the entity, which has no components yet, from the parameters and a shape
// the caller resolved and validated. Failures go to error (the first message wins): the material
// checks leave the entity untouched, a later failure leaves it half built for the caller to
// destroy.
void InitRodActor(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                  const experimental::RodActorParams& params, std::shared_ptr<const PolylineShape> shape,
                  Error& error);

// The 4 x 4 block pattern {block rows, block row offsets, block columns} of a compressed-row
// pattern made of whole 4 x 4 blocks (rows and columns in aligned groups of four).
struct BlockSparsity4 {
    int32_t numBlockRows = 0;
    DynamicArray<int> blockRowOffsets;
    DynamicArray<int> blockColumns;
};
BlockSparsity4 MakeBlockSparsity4(int32_t numRows, Span<const int> rowOffsets, Span<const int> columns);

// The rod's Dirichlet conditions for the coming step: its prescribed node positions, brought into
// the rod's frame as displacements, and for an open rod the last node's twist held at zero.
void PreStepRodActorAsync(entt::basic_registry<entt::entity>& registry, entt::entity entity);

namespace rod {

// The unit tangent of element e of the rod displaced by u (four values per node): its edge over
// (length + FLT_MIN), so a zero-length element gives the zero vector.
NdArray<float, 3> ComputeRodElementTangent(Span<const NdArray<float, 3>> positions,
                                           const ConstDenseVectorViewOf<float>& displacements, int element);

// The pose reached from (displacements, frameAxes) by the increment delta: displacements and twist
// entries add; each axis is carried by the minimal rotation from its old tangent to its new one,
// then turned about the new tangent by its element's twist increment. The outputs must not
// overlap the inputs.
void ApplyLieDeltaToPose(Span<const NdArray<float, 3>> positions, const ConstDenseVectorViewOf<float>& displacements,
                         Span<const NdArray<float, 3>> frameAxes, const ConstDenseVectorViewOf<float>& delta,
                         DenseVectorViewOf<float> outDisplacements, Span<NdArray<float, 3>> outFrameAxes);

// output = base + sum over k in [first, end) of weights[k] (items[k] - base) for the displacements
// and twists; each axis is base's, carried to output's element tangent and turned by the change of
// the element's twist. Never adds axes.
void CombineRodPoses(Span<const NdArray<float, 3>> positions, const RodPoseContainer& base,
                     const RodPoseContainer* items, int32_t numItems, const Matrix<float, -1, 1>& weights,
                     int32_t first, int32_t end, RodPoseContainer& output);

// The step-start pose (history pushed), the stage-start pose and the step's final pose.
void PrepareFirstStagePose(Span<const NdArray<float, 3>> positions, const CTimeIntegratorState& intState,
                           CIntegrationRodPoses& poses, const CRodPose<TimeStep::Previous>& previous);
void PrepareStagePose(Span<const NdArray<float, 3>> positions, const CTimeIntegratorState& intState,
                      const CIntegrationRodPoses& poses, CRodPose<TimeStep::StageStart>& stageStart);
void FinishStepPose(Span<const NdArray<float, 3>> positions, const CTimeIntegratorState& intState,
                    const CIntegrationRodPoses& poses, CRodPose<TimeStep::Current>& current);

using RodVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;
using RodPreviousVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Previous>;
using RodStageStartVelocity =
    CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::StageStart>;
using RodVelocityBundle = CIntegrationVelocitySlices<DisplacementLayer::Default>;

// At the start of every step: twists restart from zero (the history keeps its differences to the
// newest pose), the previous pose and velocity take the current ones, the current velocity is zero.
void EntityIncrementStep(CRodPose<TimeStep::Current>& current, RodVelocity& velocity,
                         RodPreviousVelocity& previousVelocity, CRodPose<TimeStep::Previous>& previous,
                         CIntegrationRodPoses& poses);
// Before the first stage, before every stage, after the last stage.
void EntityPreFirstStage(const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                         const RodPreviousVelocity& previousVelocity, RodVelocityBundle& velocities,
                         const CRodPose<TimeStep::Previous>& previous, CIntegrationRodPoses& poses);
void EntityPreStage(const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                    RodVelocityBundle& velocities, RodStageStartVelocity& stageStartVelocity,
                    CIntegrationRodPoses& poses, CRodPose<TimeStep::StageStart>& stageStart);
void EntityPostLastStage(const CTimeIntegratorState& intState, const CPolylineMesh& polyline,
                         CRodPose<TimeStep::Current>& current, RodVelocity& velocity, RodVelocityBundle& velocities,
                         CIntegrationRodPoses& poses);
// After every stage: the stage velocity, the reset of a diverged stage, the stage's pose and
// velocity into the bundles.
void EntityPostStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const CRodPose<TimeStep::StageStart>& stageStart, CRodPose<TimeStep::Current>& current,
                     RodVelocity& velocity, RodVelocityBundle& velocities, CIntegrationRodPoses& poses,
                     const CReferenceElementFrameAxes& referenceAxes);

// The pose's share of the island's solution vector: the displacements, then three floats per axis.
void EntityGetSolution(DenseVectorViewOf<float> slice, const CRodPose<TimeStep::Current>& current);
void EntitySetSolution(ConstDenseVectorViewOf<float> slice, CRodPose<TimeStep::Current>& current);
// The pose from the whole island solution x, or from the point x plus the increment dx.
void EntityPostNewSolution(ConstDenseVectorViewOf<float> x, const CDofOffset& offset, const CActorDofInfo& info,
                           CRodPose<TimeStep::Current>& current);
void EntityPostNewIncrement(ConstDenseVectorViewOf<float> x, ConstDenseVectorViewOf<float> dx,
                            const CDofOffset& offset, const CActorDofInfo& info, const CPolylineMesh& polyline,
                            CRodPose<TimeStep::Current>& current);

// The sum of the nodal masses.
float GetActorMass(const entt::basic_registry<entt::entity>& registry, entt::entity actor);

// The convergence weights of a rod: four per node (positions, then the twist; 0 for the last twist
// of an open rod).
// Corrects the rigid motions of a Newton direction d (the solution of D d = r over the rod's own
// DOFs, r its residual) of a free rod: no contact, no held DOF but an open rod's last twist,
// nothing else in its island. The stiffness of a centimetre rod is some 1e6 times its inertia
// over a step, and its single-precision Hessian and factor carry that much more rounding than
// the inertia can outweigh in the six rigid motions (they tilt a falling rod, whose stretch then
// holds its fall). Those motions are what the elastic terms cannot resist, so the inertia alone
// gives them: d gains Z y with (Z^T C Z) y = Z^T (r - C d), C the inertia and mass-damping
// diagonal of the stage, Z the translations and the turns about the mass centre (a turn also
// turns each element's twist by its component along the element). Returns whether it applied.
bool CorrectFreeRigidModes(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                           const float* residual, float* direction, int32_t numDofs);

void ComputeRodConvergenceWeights(const entt::basic_registry<entt::entity>& registry, entt::entity actor, float g,
                                  Matrix<float, -1, 1>& out);

// ---- body assembly

using RodLanes = BatchTypes<8>::Real;
using RodLaneDofs = NdArray<RodLanes, 12>;
using RodLaneHessian = NdArray<RodLanes, 144>;
using RodBodyOp = std::function<bool(const NdArray<int, 8>&, Span<const int>, const RodLaneDofs&,
                                     BatchTypes<8>::Double*, RodLaneDofs*, RodLaneHessian*, bool)>;

// The rod's body operation over eight stencils a call: inertia, mass damping and gravity of each
// stencil's first node, stretching of its first edge, bending and twisting at its middle node.
RodBodyOp MakeBatchedBodyOp(Span<const NdArray<float, 3>> restPositions, bool useGravity, Span<const float> nodalMasses,
                            Span<const float> elementRotationalInertias, Span<const NdArray<float, 3>> frameAxes,
                            Span<const NdArray<float, 3>> referenceFrameAxes,
                            const experimental::RodMaterialParams& material, NdArray<float, 3> gravity,
                            Span<const float> stageStartDisplacements, Span<const float> stageStartVelocities,
                            Span<const NdArray<float, 3>> stageStartFrameAxes, float stageStep);

// The gravity -m g . u of each lane's first node (energy and gradient).
bool AddGravityTerm(Span<const float> nodalMasses, const RodLaneDofs& dofs, const NdArray<int, 8>& stencils,
                    Span<const int> dofMap, BatchTypes<8>::Double* energy, RodLaneDofs* gradient, float gx, float gy,
                    float gz);
// The lumped quadratic (m |x - target|^2 + J (theta - target)^2) scale / 2 of each lane's first node.
bool AddInertiaTerm(Span<const float> nodalMasses, Span<const float> elementRotationalInertias,
                    const RodLaneDofs& dofs, const NdArray<RodLanes, 4>& target, const NdArray<int, 8>& stencils,
                    float scale, Span<const int> dofMap, BatchTypes<8>::Double* energy, RodLaneDofs* gradient,
                    RodLaneHessian* hessian);

// Runs the operation over every stencil of the rod into the block's objective, residual and (with
// assemDRes) its 4 x 4 block-sparse Hessian.
void DispatchBodyAssembly(const CLocal2GlobalMap& map, const CNodalBasedStructure& structure, const RodBodyOp& op,
                          const ConstDenseVectorViewOf<float>& displacements, double* objective,
                          DenseVectorViewOf<float> residual, DResidualMatrix& hessian, const AssemblyParams& params);

// The rod's body terms for one assembly of its island: the requested parts of its block are
// cleared, the body operation assembled into them, and the external forces added.
void AssembleBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry, entt::entity actor);

// Registers the rod components with a new scene registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

// The discrete curvature binormal of every node, 2 (t0 x t1) / (1 + t0 . t1) over the node's
// Voronoi length (half its two edges), t0 and t1 the unit tangents of the edges before and after
// it: its length is 2 tan of half the turning angle per unit length. Zero at both ends of an open
// polyline and beside a zero-length edge. out holds one entry per position.
void ComputeRodNodeCurvatureBinormals(Span<const NdArray<float, 3>> positions, bool isClosedLoop,
                                      Span<NdArray<float, 3>> out);

} // namespace rod
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CRodPose<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CRodPose<tarvo::TimeStep::StageStart>)
SR_DeclareTypeInfo(, tarvo::CRodPose<tarvo::TimeStep::Previous>)
