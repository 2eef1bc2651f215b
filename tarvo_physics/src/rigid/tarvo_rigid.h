#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "actor/tarvo_common_components.h"
#include "kernels/tarvo_rotations.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "system/tarvo_scene_recorder.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

// Rigid actors: their components, and their pose and velocity through the island's vectors and
// the stages of every time-integration method.
//
// A dynamic rigid body owns 7 entries of its island's solution vector (centre-of-mass position
// x, y, z, then a rotation quaternion x, y, z, w) and 6 of its increment vector (translation,
// then a world-frame rotation vector composed on the left of the orientation). The quaternion of
// the solution is the rotation since the stage-start orientation (CRigidStageRotation), not the
// orientation itself: a solve at a small step size resolves rotations far below the rounding of an
// absolute float orientation. The stage systems
// run inside the island tasks, several entities of one island at once; each touches only its own
// entity's components and takes no lock.
namespace tarvo {

// A 3x3 matrix as three columns in the first three lanes of four-float vectors (fourth lane 0).
using Matrix3Columns = NdArray<Simd<float, 4>, 3>;

// Mass properties of a dynamic rigid actor in its body frame (the frame of its shape). Kept true
// by every writer: mass = volume * density; inertia = referenceInertia * density /
// referenceDensity; secondMoment = 0.5 trace(inertia) I - inertia. An actor without a shape has
// every field zero. Not reflected and not captured: a restored scene keeps the mass properties
// that are current when it is restored.
struct CRigidBodyInertia {
    CRigidBodyInertia() = default;
    // referenceInertia = inertiaTensor and referenceDensity = density; the rest follows.
    CRigidBodyInertia(const Simd<float, 4>& centerOfMass, float volume, const Matrix3Columns& inertiaTensor,
                      float density);

    // A new density: mass, inertia and secondMoment follow; volume, centerOfMass and the reference
    // values stay.
    void SetDensity(float newDensity);

    float volume = 0.0f;
    // The inertia tensor about the centre of mass, body axes, at referenceDensity.
    Matrix3Columns referenceInertia{};
    float referenceDensity = 0.0f;
    Simd<float, 4> centerOfMass{};
    float density = 0.0f;
    float mass = 0.0f;
    // The mass-weighted second moment about the centre of mass.
    Matrix3Columns secondMoment{};
    // The inertia tensor about the centre of mass, body axes, at density.
    Matrix3Columns inertia{};
};

// A rigid body's velocity at one time step.
template <TimeStep S> struct CRigidVel : RigidBodyVelContainer {
    using ReflectedComponent = CRigidVel;
    static const char* CheckRestoredValue(const CRigidVel& velocity) {
        return IsRestorableVelocity(velocity.value) ? nullptr : kRestoredVelocityProblem;
    }
};

// The boundary settings a rigid actor (static or dynamic) was created with, which the scene
// exporter writes back. Not reflected, not captured.
struct CRigidExportParams {
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q3;
    std::optional<BoundarySubsamplingParams> boundarySubsampling;
};

// The rotation from a rigid body's stage-start orientation to its current one, as the island's
// solution holds it. Near the identity its vector part keeps its relative precision, which the
// difference of two absolute float orientations loses to rounding as the step shrinks: the inertia
// term and the stage's velocity are formed from it. `current` and `stageStart` are the absolute
// rotations it was made for; once either changes elsewhere (a setter, a restore, the next stage) it
// no longer matches them and the rotation is formed anew from the absolute ones. Not captured.
struct CRigidStageRotation {
    Quaternion relative;
    Quaternion current;
    Quaternion stageStart;
};

namespace rigid {

using Registry = entt::basic_registry<entt::entity>;
using SolutionView = DenseVectorViewOf<float>;
using ConstSolutionView = ConstDenseVectorViewOf<float>;

// Registers, in this order, CRigidBodyInertia, CRigidVel<Current>, CRigidVel<Previous>,
// CRigidVel<StageStart>, CIntegrationRigidVels, CContactImpacts (rigid/tarvo_rigid_impacts.h) and
// CRigidExportParams; the inertia and the export parameters without a description. Once per
// registry.
void InitializeOnce(Registry& registry);

// ---- rotation primitives (single precision unless said; their one home is kernels/tarvo_rotations.h)

using rotations::ExpRotation;
using rotations::LogRelativeRotation;
using rotations::NormalizeQuaternion;
using rotations::RelativeRotation;
using rotations::RotationVector;
// The rotation from stageStart to current: the held one when it was made for these two rotations
// (compared bit for bit), else RelativeRotation(current, stageStart). `held` may be null.
Quaternion StageRotation(const CRigidStageRotation* held, const Quaternion& current, const Quaternion& stageStart);
// R(q) - I for a unit quaternion q, from its vector part v and scalar w: 2 w [v] + 2 [v]^2, with no
// difference of numbers near 1.
NdArray<float, 3, 3> RotationMinusIdentity(const Quaternion& q);
// Whether the scene's rigid bodies turn on the rotation group (the experimental setting
// rotationOnGroup of its CSimulationParams; false without one).
bool TurnsOnGroup(const Registry& registry);
// The turn of a stage below which its spin is read as its sine (ComputeVelocityAtStageEnd) and
// the chord kernels read a spin as it is (ChordVelocityOf): there the two differ by less than
// a^2 / 6 < 5e-8, a float's rounding.
inline constexpr float kLeastLoggedTurn = 5e-4f;
// The rotation vector of a turn (any length, either sign), without the made-up axis of a turn too
// small to have one: a still body's turn reads as its own small vector part doubled.
NdArray<float, 3> SpinOfTurn(const Quaternion& turn);

// The multistep and multistage combination of poses: t = tb + sum c_k (t_k - tb) and q =
// normalise(exp(sum c_k log(q_k conj(qb))) qb) over k in [k0, k1), which indexes both poses and
// coefficients. An empty range gives (tb, normalise(qb)).
TransformRT CombineRigidStates(const TransformRT& base, Span<const TransformRTContainer> poses,
                               const float* coefficients, int32_t k0, int32_t k1);
// The same for velocities, over all 16 floats of the block; isVSymDirty becomes false.
RigidBodyVel CombineRigidVels(const RigidBodyVel& base, Span<const RigidBodyVelContainer> velocities,
                              const float* coefficients, int32_t k0, int32_t k1);

// Pushes `element` at the front of the bundle's history (newest first), which then holds at most
// numSteps entries. The history must hold at least numSteps - 1 entries; a shorter one is reported
// ("Insufficient previous steps for the time integrator.") and, if the report returns, left as it
// was. Returns whether the push happened. For poses and velocities.
template <typename T>
bool PushStepHistory(IntegrationBundle<T>& integration, const T& element, const TimeIntegratorState& intState);

// ---- root transform and centre-of-mass state: the root rotation is the state's rotation, the
// root translation the state's translation minus the rotated centre of mass c.

void RigidStateToRootTransform(const Simd<float, 4>& c, const TransformRT& state, TransformRT& root);
// The inverse: the centre-of-mass frame (R, t + R c) of a root transform (R, t).
TransformRT RootTransformToRigidState(const Simd<float, 4>& c, const TransformRT& root);
// Stores root as the current root transform and derives the current state from it.
void SetRootTransform(const TransformRT& root, const CRigidBodyInertia& inertia, CRootTransform& rootTransform,
                      CRigidState<TimeStep::Current>& state);
void ComputeRootTransformCurrent(const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Current>& state,
                                 CRootTransform& rootTransform);
void ComputeRootTransformAtStageStart(const CRigidBodyInertia& inertia,
                                      const CRigidState<TimeStep::StageStart>& state, CRootTransform& rootTransform);

// ---- the island's vectors

// Writes the 7 solution floats into the actor's slice: the translation and the rotation since the
// stage start (StageRotation).
void EntityGetSolution(SolutionView slice, const CRigidState<TimeStep::Current>& state,
                       const CRigidState<TimeStep::StageStart>& stageStart, const CRigidStageRotation* stageRotation);
// Takes the 7 floats of the actor's slice as they are (no normalisation): the translation, and the
// orientation as the slice's rotation composed with the stage-start orientation, which
// `stageRotation` (may be null) then holds.
void EntitySetSolution(ConstSolutionView slice, const CRigidState<TimeStep::StageStart>& stageStart,
                       CRigidState<TimeStep::Current>& state, CRigidStageRotation* stageRotation);
// The state from the solution vector, unchanged; the current root transform follows.
void EntityPostNewSolution(ConstSolutionView solution, const CDofOffset& offset, const CRigidBodyInertia& inertia,
                           const CRigidState<TimeStep::StageStart>& stageStart, CRigidState<TimeStep::Current>& state,
                           CRigidStageRotation* stageRotation, CRootTransform& rootTransform);
// The state from the solution advanced by the increment (translation added, rotation composed on
// the left, normalised), the prescribed entries of the Dirichlet conditions re-imposed; the current
// root transform follows.
void EntityPostNewIncrement(ConstSolutionView solution, ConstSolutionView increment, const CDofOffset& offset,
                            const CRigidBodyInertia& inertia, const CDirichletBC<float>& dirichlet,
                            const CRigidState<TimeStep::StageStart>& stageStart, CRigidState<TimeStep::Current>& state,
                            CRigidStageRotation* stageRotation, CRootTransform& rootTransform);
// The increment that carries the body on at its stage-start velocities for the stage's step
// size: h vcom and h omega into the actor's six increment entries. Returns whether it moves by
// more than its pose's float resolution; a body that does not predicts zeros.
bool EntityPredictIncrement(SolutionView increment, const CDofOffset& offset, const CTimeIntegratorState& intState,
                            const CRigidState<TimeStep::StageStart>& stageStart,
                            const CRigidVel<TimeStep::StageStart>& stageStartVel);

// ---- velocities through the step

void ComputeVelocityAtStepStart(const CTimeIntegratorState& intState, const CRigidVel<TimeStep::Previous>& previous,
                                CIntegrationRigidVels& integration);
void ComputeVelocityAtStageStart(const CTimeIntegratorState& intState, const CIntegrationRigidVels& integration,
                                 CRigidVel<TimeStep::StageStart>& stageStart);
// The velocity that moves the stage-start pose into the current pose in the stage's step size,
// which must be positive (+inf gives zero velocities); the rotation between them is
// StageRotation(stageRotation, ...), `stageRotation` may be null. "omega" is the turn's logarithm
// over the step (its sine below kLeastLoggedTurn), or with `sine` the sine throughout, as a
// differentiable body's chord kernels read it. With `predictedSpin`, the spin s the stage's
// inertia predicted the turn by (exp(h [s]) R0), the spin is s plus the logarithm of the turn off
// that prediction over h.
void ComputeVelocityAtStageEnd(const CTimeIntegratorState& intState,
                               const CRigidState<TimeStep::StageStart>& stageStart,
                               const CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& velocity,
                               const CRigidStageRotation* stageRotation = nullptr, bool sine = false,
                               const NdArray<float, 3>* predictedSpin = nullptr);
void ComputeVelocityAtTimeStepEnd(const CTimeIntegratorState& intState, const CIntegrationRigidVels& integration,
                                  CRigidVel<TimeStep::Current>& current);

// ---- stage systems, for TagRigidActor without TagArticulatedLinkActor

// Current to previous; the current velocity becomes zero.
void EntityIncrementStep(const CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                         CRigidState<TimeStep::Previous>& previous, CRigidVel<TimeStep::Previous>& previousVel);
// Sizes the stage stores, pushes the previous pose and velocity into the histories and forms the
// step start.
void EntityPreFirstStage(const CTimeIntegratorState& intState, const CRigidState<TimeStep::Previous>& previous,
                         const CRigidVel<TimeStep::Previous>& previousVel, CIntegrationRigidStates& states,
                         CIntegrationRigidVels& vels);
// The stage-start pose (and its root transform) and velocity; the rotation since the stage start
// is formed anew.
void EntityPreStage(const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                    const CIntegrationRigidStates& states, const CIntegrationRigidVels& vels,
                    CRigidState<TimeStep::StageStart>& stageStart, CRigidVel<TimeStep::StageStart>& stageStartVel,
                    CRootTransform& rootTransform, const CRigidState<TimeStep::Current>& current,
                    CRigidStageRotation& stageRotation);
// The stage-end velocity, the previous pose with zero velocity after a diverged stage, and the
// stage's results into the stage stores.
void EntityPostStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Previous>& previous,
                     const CRigidState<TimeStep::StageStart>& stageStart, CRootTransform& rootTransform,
                     CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                     CIntegrationRigidStates& states, CIntegrationRigidVels& vels,
                     const CRigidStageRotation* stageRotation = nullptr, bool sine = false,
                     const NdArray<float, 3>* predictedSpin = nullptr);
// A one-step method's only stage (Backward Euler's) as EntityPreFirstStage and EntityPreStage, then
// EntityPostStage and EntityPostLastStage form it, without the step start and the stage stores:
// they live within a step, and the stage starts at the previous pose and velocity and ends the
// step where it ends. The histories, which outlive the step, are pushed. The integrator state
// must be that one stage's (a one-step method, one stage, final weight exactly 1).
void EntityPreOnlyStage(const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                        const CRigidState<TimeStep::Previous>& previous,
                        const CRigidVel<TimeStep::Previous>& previousVel, CIntegrationRigidStates& states,
                        CIntegrationRigidVels& vels, CRigidState<TimeStep::StageStart>& stageStart,
                        CRigidVel<TimeStep::StageStart>& stageStartVel, CRootTransform& rootTransform,
                        const CRigidState<TimeStep::Current>& current, CRigidStageRotation& stageRotation);
// The stage-end velocity, and the previous pose at rest after a diverged stage.
void EntityPostOnlyStage(const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                         const CRigidBodyInertia& inertia, const CRigidState<TimeStep::Previous>& previous,
                         const CRigidState<TimeStep::StageStart>& stageStart, CRootTransform& rootTransform,
                         CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                         const CRigidStageRotation* stageRotation = nullptr, bool sine = false,
                         const NdArray<float, 3>* predictedSpin = nullptr);
// After a stage that ended Diverged for a contact it could not hold on its side (its pose the
// previous one): the body at its previous velocity rather than at rest, in the stage store too.
void KeepVelocityOfPassingStage(const CTimeIntegratorState& intState, const CRigidVel<TimeStep::Previous>& previousVel,
                                CRigidVel<TimeStep::Current>& currentVel, CIntegrationRigidVels& vels);
// The end-of-step pose (and root transform) and velocity from the stages.
void EntityPostLastStage(const CRigidBodyInertia& inertia, const CTimeIntegratorState& intState,
                         const CIntegrationRigidStates& states, const CIntegrationRigidVels& vels,
                         CRigidState<TimeStep::Current>& current, CRigidVel<TimeStep::Current>& currentVel,
                         CRootTransform& rootTransform);

// ---- other entry points

// While isVSymDirty is set: vsym from omega and the scene's step size, and the flag cleared.
void UpdateVSym(ecs::CtxGlobal<const CSceneTime> time, CRigidVel<TimeStep::Current>& velocity);
// The symmetric velocity matrix as nine floats, row by row: (xx, xy, xz, xy, yy, yz, xz, yz, zz).
std::array<float, 9> VSymByRows(const RigidBodyVel& velocity);
// "translationCom", "rotationCom", "vcom", "omega" and "vsym" (nine floats, row by row).
void RecordState(const CRigidState<TimeStep::Current>& state, const CRigidVel<TimeStep::Current>& velocity,
                 CRecordingData& data);
// Carries a gradient across the rotation parametrisation: the three rotational entries of g at
// the actor's increment offset are multiplied by the transposed left Jacobian of the rotation
// exponential at x's rotation entries.
void TransportGradient(ConstSolutionView x, SolutionView g, const CDofOffset& offset);

} // namespace rigid

// For an actor with TagRigidActor and CDirichletBC<float>: the step's Dirichlet lists become copies
// of its CDofPositionsBC, or empty (buffers kept) without one. Other entities are left alone.
void PreStepRigidActorAsync(entt::basic_registry<entt::entity>& registry, entt::entity entity);

} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CRigidVel<tarvo::TimeStep::Current>)
SR_DeclareTypeInfo(, tarvo::CRigidVel<tarvo::TimeStep::Previous>)
SR_DeclareTypeInfo(, tarvo::CRigidVel<tarvo::TimeStep::StageStart>)
