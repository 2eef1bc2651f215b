#pragma once

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "system/tarvo_constraint.h"
#include "system/tarvo_differentiable.h"
#include "system/tarvo_snle.h"

// Constraint assembly: one constraint's contribution to the nonlinear system of its compound.
// Every kind is a penalty on its residual C (m = 1 or 3 values) over the integration stage of
// step h: with stiffness k, damping d (c = d / h, the damping over the stage) and saturation s,
//   - s < 0:  E = 1/2 (k |C|^2 + c |C - C0|^2), force f = k C + c (C - C0), H = (k + c) J^T J;
//   - s > 0:  the elastic force grows with stiffness 2k from C = 0 and saturates at k s for
//             |C| >= s: E = psi + 1/2 c |C - C0|^2 with psi = k s r rho (1 - rho/3) below (r = |C|,
//             rho = r / s) and k s (r - s/3) beyond; f = k s sigma C + c (C - C0) with sigma =
//             (2 - rho) / s below and 1 / r beyond; the Hessian is the secant (k s sigma + c) J^T J
//             (the fitted form, the default) or the exact Jacobian of f (tangent stiffness along C),
// C0 being the residual at the stage start with the stage-start target, J the residual's
// derivative over the constraint's local degrees of freedom (Gauss-Newton: the second derivative
// of C is used only for a joint's range, whose C is the penetration of its contact ramp,
// EvalJointRangeContact, and whose Hessian adds k C C''). The gradient g = J^T f and the Hessian
// block go to the compound's system through the constraint's sparsity cache, directly or, for a
// constraint that joins an articulated link to an outside actor, through the links' Jacobians.
//
// The same energy is differentiated with respect to the current state (the forward Newton system),
// the stage-start state, the current target and the stage-start target. Assembly keeps no state:
// it only adds into the system and refreshes the constraint-force query. One compound's
// constraints are assembled one after another on one task, so nothing here takes a lock.
namespace tarvo {

// The penalty terms over the current state (R residual values, N local DOFs): the energy, the
// gradient over the N DOFs and the N x N Hessian block (row-major), each only when its pointer is
// not null. C0 is read for the energy and the gradient, J (R x N, row-major) for the gradient and
// the Hessian. fittedHessian chooses the secant Hessian of a saturated constraint. (R, N) = (1, 1),
// (3, 3), (3, 6), (3, 9), (3, 11) and (3, 12).
template <int R, int N>
void ComputeSaturatedSpringTerms(const CConstraintInfo& info, bool fittedHessian, const float* C, const float* C0,
                                 const float* J, double* energy, float* gradient, float* hessian, float h);

// The terms over the stage-start state: E = 1/2 (k |C|^2 + c |C - C0|^2), the gradient
// -c J0^T (C - C0) and the Hessian (k + c) J0^T J0, saturation left out. Same shapes.
template <int R, int N>
void ComputeStageStartSpringTerms(const float* C, const float* C0, const float* J0, double* energy, float* gradient,
                                  float* hessian, float k, float d, float h);

// The gradient over the current target, T^T f, T the R x W derivative of C with respect to the
// target (row-major) and f the force of the energy law. (R, W) = (1, 1), (3, 3) and (3, 6).
template <int R, int W>
void ComputeTargetForceGradient(const CConstraintInfo& info, const float* C, const float* C0, const float* T,
                                float* out, float h);

// The damping over the stage, d / h: 0 without damping and for a step that is not a positive
// finite number (the unbounded step of the inverse-kinematics solve, a stage step not yet set),
// never NaN or negative.
float DampingOverStep(float damping, float h);

// Adds a constraint's local terms into its compound's system: the energy to the objective, the
// gradient (N values) to the first residual at the cache's residualIndices, the Hessian block
// (N x N, row-major) to the values of the first derivative's sparse matrix at its valueIndices.
// Null terms are not added. A constraint with hasMixedLinks is carried through its DOF map M
// (N x C, C = residualIndices.size(): identity rows for an outside actor, rows of its rigid
// Jacobian for a link): M^T g and M^T H M. A Hessian for a system whose matrix is not sparse throws
// std::bad_variant_access, after the energy and the gradient were added. N = 1, 3, 6, 9, 11, 12.
template <int N>
void AddConstraintLocalTerms(const ConstraintGlobalSparsityCache& cache, const CConstraintInfo& info,
                             const ConstraintRegistry& registry, const double* energy, const float* gradient,
                             const float* hessian, CCompoundConstraintSnle& system);

// Assembles one constraint into its compound's system, differentiated with respect to G: the
// current state (also the constraint-force query, when one is registered and the pass assembles
// the residual), the stage-start state, or, for the tracking kinds marked
// TagConstraintWithDifferentiableInput (a constraint whose targets are inputs of differentiable
// simulation), the current or the stage-start target (gradient only).
// The system was sized and reset by the compound; this only adds. G = CurrentState,
// PreviousState (the stage start), TargetPose (the current target) and TargetVelocity (the
// stage-start target).
template <GradTarget G>
void AssembleConstraint(ConstraintRegistry& registry, entt::entity constraint, const AssemblyParams& params,
                        CCompoundConstraintSnle& system);

} // namespace tarvo
