#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_rod_params.h"

#include "rod/tarvo_rod.h"

// The rod actor: its creation, the per-step and per-stage systems that carry its pose through the
// island solve, and the body terms it assembles into its block.

namespace tarvo {

template <typename T> struct CDirichletBC;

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
// After every stage: the stage velocity, the stage start's pose and velocity after a diverged
// stage, the stage's pose and velocity into the bundles.
void EntityPostStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const CRodPose<TimeStep::StageStart>& stageStart, const RodStageStartVelocity& stageStartVelocity,
                     CRodPose<TimeStep::Current>& current, RodVelocity& velocity, RodVelocityBundle& velocities,
                     CIntegrationRodPoses& poses);

// The pose's share of the island's solution vector: the displacements, then three floats per axis.
void EntityGetSolution(DenseVectorViewOf<float> slice, const CRodPose<TimeStep::Current>& current);
void EntitySetSolution(ConstDenseVectorViewOf<float> slice, CRodPose<TimeStep::Current>& current);
// The node positions u + du with each segment turned, not stretched, by the part of its change
// across it: segment i, e, becomes (|e| + t.de) (e + de) / |e + de| with t = e / |e|, so its length
// changes by the linear part the Newton step solved for, to first order the same update. A linear
// step that turns a stiff segment by an angle a lengthens it by |e| a^2 / 2, which its axial
// stiffness answers with a force far above the residual; the line search then cuts the whole step
// (a rope whipping through the bottom of its swing ran to the iteration cap). The nodes follow
// each other from the anchor node, which moves by its own du; a free rod (kFreeAnchor) keeps the
// mass-weighted mean of the linear update (masses, one per node; unweighted when too short).
// Writes the three position entries of each of the numNodes nodes of out (four floats a node
// like u and du); out may be neither u nor du.
constexpr int kFreeAnchor = -1;
constexpr int kNoAnchor = -2;
void TurnSegmentsAlongIncrement(Span<const NdArray<float, 3>> rest, const float* u, const float* du, int numNodes,
                                int anchor, Span<const float> masses, float* out);

// Removes from the increment dx (four floats a node, positions first) of a rod at pose u the
// stretching of its segments, t . (dx_{i+1} - dx_i) for each segment's unit tangent t, by the
// mass-weighted least change: impulses along the segments, none moving the anchor (kFreeAnchor:
// every node moves, and the momentum of dx is kept). Applied to the turned update, the result
// keeps every segment's length. False, dx unchanged, for fewer than two nodes, masses too short,
// an anchor outside the rod or a system that does not solve.
bool RemoveSegmentStretch(Span<const NdArray<float, 3>> rest, const float* u, int numNodes, int anchor,
                          Span<const float> masses, float* dx);

// The anchor of a rod's turned update: the one node whose three positions are held, kFreeAnchor
// when none is held, kNoAnchor (the linear update) when positions of more than one node, or only
// some of a node's, are held: a chain from one of them would move the others.
int PositionIncrementAnchor(const CDirichletBC<float>* dirichlet);

// The pose from the whole island solution x, or from the point x plus the increment dx (positions
// turned as TurnSegmentsAlongIncrement says, on open rods with an anchor).
void EntityPostNewSolution(ConstDenseVectorViewOf<float> x, const CDofOffset& offset, const CActorDofInfo& info,
                           CRodPose<TimeStep::Current>& current);
void EntityPostNewIncrement(ConstDenseVectorViewOf<float> x, ConstDenseVectorViewOf<float> dx,
                            const CDofOffset& offset, const CActorDofInfo& info, const CPolylineMesh& polyline,
                            const CDirichletBC<float>* dirichlet, const CNodalMasses* masses,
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

// What the rod's body pass last evaluated, batch by batch: the terms of each batch of eight
// stencils (energy, gradient and Hessian, all three from one evaluation) and the pose they were
// evaluated at. A pass takes a batch's terms from here when none of its stencils' nodes moved, so
// that each stencil's state is evaluated once per point the solver visits: the Hessian asked for
// alone at the point whose residual was just assembled, a trial back at a point already seen, a
// line search's trial where part of the rod did not move. The stored terms hold for one set of
// pass settings (stage step, Hessian form, gravity, material) and stage-start values; a change to
// either evaluates every stencil again, and a Hessian asked with the other PSD flag its batch.
struct CRodStencilResults {
    static constexpr int kSettings = 14;

    // The terms of one batch, lane by lane, and its stencils.
    struct Batch {
        static constexpr uint8_t kEnergy = 1;
        static constexpr uint8_t kGradient = 2;
        static constexpr uint8_t kHessian = 4;

        NdArray<int, 8> stencils{};
        // The terms evaluated at the current pose.
        uint8_t held = 0;
        // The PSD flag the Hessian was formed with.
        bool project = false;
        BatchTypes<8>::Double energy{};
        NdArray<BatchTypes<8>::Real, 12> gradient{};
        NdArray<BatchTypes<8>::Real, 144> hessian{};
    };

    std::array<uint32_t, kSettings> settings{};
    // The pose and stage-start values the terms were evaluated with.
    std::vector<float> displacements;
    std::vector<NdArray<float, 3>> frameAxes;
    std::vector<float> stageStart;
    // Per stencil: its terms are stored and none of its nodes moved since.
    std::vector<uint8_t> current;
    // Per stencil: the batch that starts with it (null for none yet).
    std::vector<std::unique_ptr<Batch>> batches;
    // Times each stencil's state was evaluated, for the tests and the benchmarks.
    std::vector<uint32_t> evaluations;
    // The assembler's first writes over the rod's stencils: the pass writes its outputs over.
    DynamicArray<uint8_t> firstWrites;

    // Before a pass: marks the stencils whose nodes moved (or all, when the settings or the
    // stage-start values changed) and takes the pose as the new reference. The stencil dof table
    // holds twelve dofs per stencil, node k's first at entry 4 k; a node's frame axis is its
    // edge's.
    void Prepare(const std::array<uint32_t, kSettings>& passSettings, Span<const int> stencilDofs,
                 Span<const float> poseDisplacements, Span<const NdArray<float, 3>> poseFrameAxes,
                 Span<const float> stageStartDisplacements, Span<const float> stageStartVelocities,
                 Span<const NdArray<float, 3>> stageStartFrameAxes);
};

// The rod's body operation over eight stencils a call: inertia, mass damping and gravity of each
// stencil's first node, stretching of its first edge, bending and twisting at its middle node
// (with their exact Hessian when exactBendingHessian, else the Gauss-Newton form). With results
// (prepared for the pass), a batch whose stencils are all current takes the terms it holds from
// there; the terms asked for that it does not hold are evaluated and stored (those of a batch
// whose stencils moved all again); the outputs are then written over, not added into.
RodBodyOp MakeBatchedBodyOp(Span<const NdArray<float, 3>> restPositions, bool useGravity, Span<const float> nodalMasses,
                            Span<const float> elementRotationalInertias, Span<const NdArray<float, 3>> frameAxes,
                            Span<const NdArray<float, 3>> referenceFrameAxes,
                            const experimental::RodMaterialParams& material, NdArray<float, 3> gravity,
                            Span<const float> stageStartDisplacements, Span<const float> stageStartVelocities,
                            Span<const NdArray<float, 3>> stageStartFrameAxes, float stageStep,
                            bool exactBendingHessian = false, CRodStencilResults* results = nullptr);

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
// assemDRes) its 4 x 4 block-sparse Hessian: added into them, or written over them with the
// structure's first writes (ComputeFirstWrites). hessianWrittenOver: the operation writes each
// batch's lane Hessian whole (it keeps stencil results), which the assembler then does not clear.
void DispatchBodyAssembly(const CLocal2GlobalMap& map, const CNodalBasedStructure& structure, const RodBodyOp& op,
                          const ConstDenseVectorViewOf<float>& displacements, double* objective,
                          DenseVectorViewOf<float> residual, DResidualMatrix& hessian, const AssemblyParams& params,
                          const uint8_t* firstWrites = nullptr, bool hessianWrittenOver = false);

// The rod's body terms for one assembly of its island: the requested parts of its block written
// over by the body operation (cleared first when the rod keeps no stencil results), and the
// external forces added.
void AssembleBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry, entt::entity actor);

// Registers the rod components with a new scene registry.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace rod
} // namespace tarvo
