#pragma once

#include <cstdint>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_contact.h"
#include "system/tarvo_diff_components.h"
#include "system/tarvo_snle.h"

// What a dynamic rigid body adds to its island's system at every assembly: an energy, a residual of
// six entries (translation of the centre of mass, then a world-frame rotation vector applied on the
// left) and a dense 6x6 Hessian block, from its contacts, gravity, the inertia of the integration
// stage and its external wrench.
namespace tarvo {

struct TagQueryActiveContacts;

using RigidGradient = NdArray<float, 6>;
// Entry (a, b) is row a, column b.
using RigidHessian = NdArray<float, 6, 6>;

// The inertia term of one stage, from the merit energy
//   E = 0.5 m |dv|^2 + |R1 - R0|_J^2 / (2 dt^2) - <R1 - R0, L R0>_J / dt - 0.5 |L R0|_J^2
// with dv = (t1 - t0) / dt - v, L = [omega] + vsym and <A, B>_J = tr(A J B^T), J the second moment.
// Target 0 gives the exact gradient and Hessian with respect to the current pose x1; targets 1 and
// 2 differentiate with respect to the stage-start pose and velocity (their blocks are in general
// not symmetric). Outputs are added to; null ones are skipped, and with all three null nothing is
// read. dt must be finite and non-zero.
//
// `relative` is the rotation from x0 to x1 (R1 R0^T), as the island's solution holds it; null forms
// it from the two orientations. Target 0 works from it and R0 alone: R1 - R0 = (R(relative) - I) R0
// and the symmetric part of R1 J R0^T, which carries no gradient, is never formed, so nothing
// subtracts numbers of the size of J / dt^2 to find a gradient of the size of J omega / dt.
//
// `stageTerms`, when given, keeps the terms of target 0 that depend on the stage start alone (R0,
// L, R0 J R0^T and the prediction energy) for the next assembly of the same stage: they are used
// again while the stage-start rotation, velocity and second moment they were formed from hold.
struct RigidStageInertiaTerms {
    Quaternion rotation0;
    Simd<float, 4> omega{};
    NdArray<Simd<float, 4>, 2> vsym{};
    Matrix3Columns secondMoment{};
    float dt = 0.0f;
    NdArray<float, 3, 3> r0{};
    NdArray<float, 3, 3> l{};
    NdArray<float, 3, 3> jw{};
    float prediction = 0.0f;
    bool valid = false;
    bool hasPrediction = false;
    // Whether l is the turn on the rotation group (AddRigidBodyInertiaOnGroup) or the chord's, and
    // the spin that turn is made by.
    bool onGroup = false;
    NdArray<float, 3> spin{};
};

// The spin of the turn on the group that `terms` were formed with, when they were formed from this
// stage start (pose x0, velocity v0, step dt), for the stage end to read its spin from
// (rigid::ComputeVelocityAtStageEnd); false otherwise.
bool PredictedSpinOf(const RigidStageInertiaTerms& terms, const TransformRT& x0, const RigidBodyVel& v0, float dt,
                     NdArray<float, 3>& spin);

template <GradTarget G>
void AddRigidBodyInertiaFromMerit(float mass, const Matrix3Columns& secondMoment, float dt, const TransformRT& x1,
                                  const TransformRT& x0, const RigidBodyVel& velocity, double* energy,
                                  RigidGradient* gradient, RigidHessian* hessian,
                                  const Quaternion* relative = nullptr, RigidStageInertiaTerms* stageTerms = nullptr);

// The inertia of a stage for gradient target 0 with the body turned on the rotation group: the
// merit energy above with the predicted rotation exp(dt [s]) R0 in place of the chord (I + dt L) R0,
// so the same energy, gradient and Hessian with L = (exp(dt [s]) - I) / dt. s is the spin that
// keeps the world angular momentum of a free body that turns at a constant spin over the stage,
// K(P) s = K(R0) omega with P = exp(dt [s]) R0 and K the inertia tensor in world axes; s = omega for
// a spin about a principal axis and for a body with equal moments. A free body ends the stage at P,
// and the stage-end spin, the logarithm of its rotation over dt (rigid::ComputeVelocityAtStageEnd),
// is s; contact, gravity and joints move it off P as Backward Euler moves it off its prediction.
// vsym is not read. Arguments as AddRigidBodyInertiaFromMerit.
void AddRigidBodyInertiaOnGroup(float mass, const Matrix3Columns& secondMoment, float dt, const TransformRT& x1,
                                const TransformRT& x0, const RigidBodyVel& velocity, double* energy,
                                RigidGradient* gradient, RigidHessian* hessian, const Quaternion* relative = nullptr,
                                RigidStageInertiaTerms* stageTerms = nullptr);

// The spin s of AddRigidBodyInertiaOnGroup, for the world second moment jw = R0 J R0^T (a fixed
// point from omega; omega itself where the inertia is singular or the iteration does not settle),
// its turn dt |s| held to at most 3 rad, short of the half turn past which the stage end's
// logarithm would read the spin backwards.
NdArray<float, 3> MomentumKeepingSpin(const NdArray<float, 3, 3>& jw, const Simd<float, 4>& omega, float dt);

// The velocity the chord kernels (AddRigidBodyInertiaFromMerit, AddRigidBodyInertiaNewtonEuler)
// read of a spin w held as the logarithm of the stage's rotation: w sin(dt |w|) / (dt |w|), the
// axial vector of the skew part of exp(dt [w]), which with the stage end's vsym forms
// (R1 R0^T - I) / dt again. vcom and vsym are kept.
RigidBodyVel ChordVelocityOf(const RigidBodyVel& velocity, float dt);

// The Newton-Euler inertia with the inertia tensor K about the centre of mass (body axes): the
// residual is the inertial force and the gyroscopic torque of the stage, not the derivative of the
// energy, which serves only as a merit value. The same for every gradient target; vsym is not read.
// `relative` as above.
void AddRigidBodyInertiaNewtonEuler(float mass, const Matrix3Columns& inertia, float dt, const TransformRT& x1,
                                    const TransformRT& x0, const RigidBodyVel& velocity, double* energy,
                                    RigidGradient* gradient, RigidHessian* hessian,
                                    const Quaternion* relative = nullptr);

// The work of a constant wrench: forces[i] acts on DOF dofs[i] (0-2 force, 3-5 torque), adding
// -F . t1 - tau . vee(0.5 (R1 R0^T - R0 R1^T)) to the energy and -F, -tau to the gradient. Nothing
// goes to the Hessian. Entries past the shorter list and indices outside 0-5 are ignored.
// `relative` as above.
void AddRigidBodyExternalForces(const TransformRT& x1, const TransformRT& x0, Span<const int32_t> dofs,
                                Span<const float> forces, double* energy, RigidGradient* gradient,
                                const Quaternion* relative = nullptr);

// A rotational Hessian block that passes Sylvester's test is added as it is; any other is made
// symmetric from its upper triangle and added with its eigenvalues raised to at least 2^-23.
// The translational block is added unchanged; the cross blocks are not read.
void AddProjectedInertiaBlock(const RigidHessian& block, RigidHessian& hessian);

// A dynamic rigid body's stage-start inertia terms, kept between the assemblies of a stage by the
// body's own assembly. Not captured: it is formed anew whenever it no longer matches.
struct CRigidStageInertia {
    RigidStageInertiaTerms terms;
};

namespace rigid {

// The rigid body's block for one assembly request, in the order contact, gravity, inertia,
// external wrench:
// - targets 3 and 4 only empty a non-empty residual;
// - contact (TagUseContact, targets 0 and 1, collisions present): AssembleContactResponse at the
//   current or stage-start pose, with the scene's experimental evaluation settings;
// - gravity (TagUseGravity, target 0): energy -m g . t1, gradient -m g;
// - inertia (TagUseInertia, targets 0-2, finite dt): the merit kernel of the target, or the
//   Newton-Euler kernel with TagUseNewtonEulerInertia; with projectPsd the rotational block is
//   projected (AddProjectedInertiaBlock);
// - external wrench (target 0).
// The energy is replaced, the residual resized to 6 and overwritten, the dense derivative (which
// must be the block's alternative) shaped 6x6 and overwritten, each only when requested.
void EntityAssemble(
    const AssemblyParams& params, entt::entity entity, CActorSnle& outActorSnle, entt::get_t<TagRigidActor>,
    ecs::OptionalTag<TagUseGravity> useGravity, ecs::OptionalTag<TagUseInertia> useInertia,
    ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEulerInertia, ecs::CtxGlobal<const CSceneGravity> gravity,
    const CTimeIntegratorState& intState, const CRigidState<TimeStep::Current>& current,
    const CRigidState<TimeStep::StageStart>& stageStart, const CRigidVel<TimeStep::StageStart>& stageStartVel,
    const CRigidBodyInertia& inertia, const CExternalForces& externalForces, ecs::OptionalTag<TagUseContact> useContact,
    ecs::OptionalTag<TagQueryActiveContacts> queryActiveContacts, ecs::OptionalTag<TagArticulatedLinkActor> link,
    ContactRead contactRead, ecs::CtxGlobal<const CSimulationParams> simulation, const CColliderInfo* colliderInfo,
    const CContactSamples<TimeStep::Current>* samples,
    CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, const CRigidStageRotation* stageRotation,
    CRigidStageInertia* stageInertia, const CDiffStateGrad* differentiable = nullptr);

// Under a stage step of infinite length (a static solve) no inertia holds the bodies, and a
// target that leaves a degree of freedom free makes the island singular. Each rigid body's block
// in the solve then gets 1e-6 times the largest diagonal entry that its degrees of freedom carry
// in the island (its own block plus its compound's constraint block) added to its diagonal. Run
// after the island's bodies and constraints have assembled their derivatives; finite steps and
// blocks outside the solve are left alone.
void RegulariseStaticBlocks(Registry& registry, Span<const entt::entity> rigidActors);
// The same over rigid actors whose step state and system were looked up before (an island's step
// bindings), null where an actor has none.
struct StaticBlockCandidate {
    entt::entity entity = entt::null;
    const CTimeIntegratorState* intState = nullptr;
    CActorSnle* snle = nullptr;
};
StaticBlockCandidate StaticBlockCandidateOf(Registry& registry, entt::entity entity);
void RegulariseStaticBlocks(Registry& registry, Span<const StaticBlockCandidate> candidates);

} // namespace rigid
} // namespace tarvo
