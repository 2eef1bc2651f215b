#pragma once

#include <variant>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "shape/tarvo_shape.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

// The terms that act on a robot's joint coordinates directly, beside those of its links: joint
// damping, armature inertia, joint friction and external generalised forces. Each is an
// incremental potential of the implicit stage: for the current iterate it adds an energy, its
// gradient and its Hessian to the actor's reduced block (energy in `objective`, the reduced
// residual, and the reduced derivative, dense or in tree form: each term stays inside its joint's
// block). Nothing here clears the block.
//
// Free and Spherical joints are treated as rigid-body joints (a 6-vector gradient and a 6x6
// Hessian from the joint transform, translation then world-frame rotation increment
// R -> exp([w]x) R); Prismatic and Revolute joints as one scalar from their pose value; Hard,
// Cycle and Invalid joints add nothing.
//
// Every kernel has gradient target 0 (derivatives with respect to the current value) and 1 (the
// same energy differentiated with respect to the stage-start value); the single-DOF inertia also
// has 2. Null outputs are skipped; a kernel with all three outputs null returns at once. Kernels
// divide by h without guards: callers pass a finite positive stage step.
namespace tarvo {

using JointGradient = NdArray<float, 6>;
// Entry (a, b) is row a, column b.
using JointHessian = NdArray<float, 6, 6>;

// Damping c (q - q0) / h on a scalar joint: energy 0.5 k d^2, k = c / h, d = q - q0.
template <GradTarget G>
void AddSingleDofDamping(float q, float c, float q0, float h, double* energy, float* grad, float* hess);

// Damping of a rigid-body joint: energy 0.5 k |t - t0|^2 + 0.25 k |R - R0|_F^2, k = c / h.
template <GradTarget G>
void AddRigidBodyDamping(const TransformRT& T, float c, const TransformRT& T0, float h, double* energy,
                         JointGradient* grad, JointHessian* hess);

// Armature inertia m of a scalar joint: energy 0.5 m a^2, a = (q - q0) / h - vref. Targets 0, 1, 2.
template <GradTarget G>
void AddSingleDofInertia(float q, float m, float q0, float vref, float h, double* energy, float* grad, float* hess);

// Regularised Coulomb-Stribeck friction on the joint's speed over the stage (p.coulomb +
// p.stictionExtra is the peak force). With fittedHessian the Hessian is the secant mu phi'(s) / s,
// never negative; otherwise the exact second derivative, clamped at 0 by projectPsd.
template <GradTarget G>
void AddSingleDofFriction(bool fittedHessian, bool projectPsd, const ArticulatedJointFrictionParams& p, float h,
                          float q, float q0, double* energy, float* grad, float* hess);
template <GradTarget G>
void AddRigidBodyFriction(bool fittedHessian, bool projectPsd, const ArticulatedJointFrictionParams& p, float h,
                          const TransformRT& T, const TransformRT& T0, double* energy, JointGradient* grad,
                          JointHessian* hess);

namespace articulated::compound {

// The per-joint driver the joint terms share. For every requested output it hands the term a
// zeroed scratch (null for outputs not requested); a term returns false when the joint adds
// nothing, and only a true return scatters the scratch into the reduced residual and the dense
// reduced Hessian (single-DOF joints at their DOF; rigid joints their translation block, Free only,
// and their rotation block; the cross blocks are left out). The energy is summed over the joints
// in double and added to the block once. A block whose reduced derivative is not dense throws
// std::bad_variant_access when a Hessian is written.
template <typename RigidTerm, typename SingleDofTerm>
void AssembleJointTerms(const AssemblyParams& params, Span<const ArticulatedJointType> types,
                        Span<const ArticulatedDofInfo> dofInfos, RigidTerm&& rigidTerm, SingleDofTerm&& singleDofTerm,
                        CActorSnle& out) {
    const bool wantE = params.assembleObjective;
    const bool wantG = params.assembleResidual;
    const bool wantH = params.assembleDResidual;
    if (!wantE && !wantG && !wantH) {
        return;
    }
    double energy = 0.0;
    double* energyOut = wantE ? &energy : nullptr;
    JointGradient rigidGrad;
    JointHessian rigidHess;
    float scalarGrad = 0.0f;
    float scalarHess = 0.0f;
    for (size_t j = 0; j < types.size(); ++j) {
        const ArticulatedJointType type = types[j];
        const int32_t o = dofInfos[j].offset;
        if (type == ArticulatedJointType::Prismatic || type == ArticulatedJointType::Revolute) {
            scalarGrad = 0.0f;
            scalarHess = 0.0f;
            if (!singleDofTerm(int(j), energyOut, wantG ? &scalarGrad : nullptr, wantH ? &scalarHess : nullptr)) {
                continue;
            }
            if (wantG) {
                out.reducedResidual[o] += scalarGrad;
            }
            if (wantH) {
                AddToReduced(out.reducedDResidual, o, o, scalarHess);
            }
        } else if (type == ArticulatedJointType::Free || type == ArticulatedJointType::Spherical) {
            if (wantG) {
                rigidGrad = JointGradient{};
            }
            if (wantH) {
                rigidHess = JointHessian{};
            }
            if (!rigidTerm(int(j), energyOut, wantG ? &rigidGrad : nullptr, wantH ? &rigidHess : nullptr)) {
                continue;
            }
            const bool free = type == ArticulatedJointType::Free;
            const int32_t t = dofInfos[j].linearSize;
            if (wantG) {
                for (int32_t k = 0; k < 3; ++k) {
                    if (free) {
                        out.reducedResidual[o + k] += rigidGrad[size_t(k)];
                    }
                    out.reducedResidual[o + t + k] += rigidGrad[size_t(3 + k)];
                }
            }
            if (wantH) {
                for (int32_t a = 0; a < 3; ++a) {
                    for (int32_t b = 0; b < 3; ++b) {
                        if (free) {
                            AddToReduced(out.reducedDResidual, o + a, o + b, rigidHess(a, b));
                        }
                        AddToReduced(out.reducedDResidual, o + t + a, o + t + b, rigidHess(3 + a, 3 + b));
                    }
                }
            }
        }
    }
    if (wantE) {
        out.objective += energy;
    }
}

// Joint damping with each joint's `viscous` coefficient; a joint with none adds nothing. Target 0
// takes the current-state kernels, every other target the stage-start ones.
void AssembleDampingForces(const AssemblyParams& params, const CArticulatedBodyShape& shape,
                           const CArticulatedJointPoseInfo& poseInfo, const CArticulatedJointFrictionParams& friction,
                           const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                           const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                           const CArticulatedReducedPose<TimeStep::Current>& pose,
                           const CArticulatedReducedPose<TimeStep::StageStart>& stageStartPose,
                           const CTimeIntegratorState& intState, CActorSnle& out);

// Joint friction where `coulomb` + `stictionExtra` is not zero; targets as for damping.
void AssembleFrictionForces(const AssemblyParams& params, const CArticulatedBodyShape& shape,
                            const CArticulatedJointPoseInfo& poseInfo, const CArticulatedJointFrictionParams& friction,
                            const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                            const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                            const CArticulatedReducedPose<TimeStep::Current>& pose,
                            const CArticulatedReducedPose<TimeStep::StageStart>& stageStartPose,
                            const CTimeIntegratorState& intState, CActorSnle& out);

// Armature inertia B per joint (0 adds nothing), for targets 0 to 2. Rigid joints use the rigid
// body's inertia kernels with mass B (Newton-Euler with rotational inertia B, else the merit form
// with second moment B / 2); with projectPsd their rotational block is made positive definite
// (eigenvalues at least 2^-23) unless it already passes Sylvester's test. Scalar joints take their
// reference velocity from the stage-start joint velocity along the joint axis (angular for
// Revolute, linear for Prismatic). With `onGroup` the rigid joints' target 0 turns on the rotation
// group (AddRigidBodyInertiaOnGroup) and the chord kernels read the spin as its sine.
void AssembleInertiaForces(const AssemblyParams& params, ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEuler,
                           const CArticulatedBodyShape& shape, const CArticulatedJointPoseInfo& poseInfo,
                           const CArticulatedInertiaParams& inertia,
                           const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                           const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                           const CArticulatedJointVels<TimeStep::StageStart>& stageStartVels,
                           const CArticulatedReducedPose<TimeStep::Current>& pose,
                           const CArticulatedReducedPose<TimeStep::StageStart>& stageStartPose,
                           const CTimeIntegratorState& intState, CActorSnle& out, bool onGroup = false);

// Generalised forces on the reduced DOFs (a later entry for the same DOF replaces an earlier one):
// the work -f . q of a linear potential, so no Hessian. Every DOF index must be a valid reduced
// DOF of the actor.
void AssembleExternalForces(const AssemblyParams& params, const CArticulatedProps& props,
                            const CArticulatedBodyShape& shape, const CArticulatedJointPoseInfo& poseInfo,
                            const CExternalForces& externalForces,
                            const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                            const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                            const CArticulatedReducedPose<TimeStep::Current>& pose, CActorSnle& out);

} // namespace articulated::compound
} // namespace tarvo
