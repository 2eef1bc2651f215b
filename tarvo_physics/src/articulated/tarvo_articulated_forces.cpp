/*
 * Computes energy, gradient and Hessian of the viscous damping, dry friction, inertia and applied
 * forces acting in the joints of an articulated body. The templates in the first half evaluate one
 * joint, either a scalar coordinate or a full transform, and add onto the outputs whose pointers
 * are not null. The Assemble functions wrap them in two callbacks, one per kind of joint, and hand
 * these to AssembleJointTerms with the actor's output. Damping, friction and inertia measure
 * motion as the change from the stage-start pose over the stage step h, so h must not be zero.
 */
#include "articulated/tarvo_articulated_forces.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "kernels/tarvo_mat3_inverse.h"
#include "rigid/tarvo_rigid_assembly.h"

namespace tarvo {
namespace {

using Mat3 = NdArray<float, 3, 3>;
using Vec3 = NdArray<float, 3>;

// Below this speed a friction direction is not defined: the Hessian takes the secant form.
constexpr float kFrictionMinSpeed = 9.9999997e-10f;
// |theta|^2 from which the friction's rotation map is formed exactly rather than to first order.
constexpr float kExactRotationMapThreshold = 0.0003436999977566302f;

using vec3::Mul;
using vec3::RotationMatrix;
using vec3::Skew;
using vec3::Transpose;

// vee(M - M^T) with vee(A) = (A21, A02, A10).
Vec3 SkewVee(const Mat3& m) {
    // For a rotation by angle t about a unit axis this gives 2 sin(t) times the axis, which is why
    // the damping gradient halves it.
    return {m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1)};
}

// The friction potential per unit force level at speed s >= 0: its value, its slope (the force
// fraction), its curvature and the slope over the speed.
struct FrictionProfile {
    float phi = 0.0f;
    float slope = 0.0f;
    float curvature = 0.0f;
    // Kept apart from slope because it stays finite at rest when falloffVel is positive: it tends
    // to 2 / vs as s goes to 0. A force can then be formed as slopeOverSpeed * v without dividing
    // by the speed.
    float slopeOverSpeed = 0.0f;
};

// The slope climbs from 0 to 1 while s goes from 0 to vs, then decays towards e, so the force
// peaks at coulomb + stictionExtra and settles at coulomb. With coulomb 3 and stictionExtra 1, mu
// is 4 and e is 0.75: the force reaches 4 at vs and falls towards 3. The sum of the two must not
// be zero, since e divides by it; the friction assembly below leaves such joints out.
FrictionProfile EvaluateFriction(const ArticulatedJointFrictionParams& p, float s) {
    const float mu = p.coulomb + p.stictionExtra;
    const float e = p.coulomb / mu;
    const float vs = p.falloffVel;
    const float vst = p.stribeckVel;
    FrictionProfile f;
    if (s < vs) {
        const float t = s / vs;
        // phi is the integral of t (2 - t) over s. At s = vs it equals 2/3 vs, the constant the
        // other branch starts from, so the energy has no jump there.
        f.phi = s * t * (1.0f - t * 0.33333334f);
        f.slope = t * (2.0f - t);
        f.curvature = 2.0f * (1.0f - t) / vs;
        f.slopeOverSpeed = (2.0f - t) / vs;
        return f;
    }
    f.phi = (s - vs) * e + 0.6666667f * vs;
    if (vst > 0.0f) {
        const float z = (s - vs) / vst;
        const float g = std::exp(-z * z);
        // 0.88622695 is sqrt(pi) / 2, which makes this term the integral of the Gaussian part of
        // the slope from vs to s. Changing the slope alone would leave energy and gradient
        // inconsistent.
        f.phi += vst * (1.0f - e) * 0.88622695f * std::erf(z);
        f.slope = e + (1.0f - e) * g;
        // Zero or negative here, because the force drops as the speed grows. This is the range
        // where clamping under projection takes effect.
        f.curvature = -2.0f * z * (1.0f - e) * g / vst;
    } else {
        f.slope = e;
        f.curvature = 0.0f;
    }
    // Speed zero reaches this line only when falloffVel is not positive; the guard then yields no
    // force instead of a division by zero.
    f.slopeOverSpeed = s == 0.0f ? 0.0f : f.slope / s;
    return f;
}

// The Hessian factor along the motion: the secant where the direction is undefined or a fitted
// Hessian is asked for, else the curvature (clamped at zero under projection).
float FrictionStiffness(const FrictionProfile& f, float s, bool fittedHessian, bool projectPsd) {
    if (fittedHessian || s < kFrictionMinSpeed) {
        return f.slopeOverSpeed;
    }
    // With the clamp the factor cannot be negative, so a scalar friction term never lowers the
    // diagonal it is added to.
    return projectPsd ? std::max(f.curvature, 0.0f) : f.curvature;
}

// Gradient mu m v and Hessian (mu / h)(m I + (k - m) u u^T) of a friction on the 3-vector rate v.
void FrictionOnRate(const ArticulatedJointFrictionParams& p, bool fittedHessian, bool projectPsd, float h,
                    const Vec3& v, double* energy, Vec3& grad, Mat3& hess) {
    // The energy is h mu phi(|v|) with v the pose change over h. Differentiating by the pose
    // brings one factor 1 / h, which cancels h in the gradient; the second derivative brings
    // another, which leaves mu / h in the Hessian.
    const float mu = p.coulomb + p.stictionExtra;
    const float s = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const FrictionProfile f = EvaluateFriction(p, s);
    if (energy != nullptr) {
        *energy += double(h * mu * f.phi);
    }
    for (size_t i = 0; i < 3; ++i) {
        grad[i] = mu * f.slopeOverSpeed * v[i];
    }
    const float scale = mu / h;
    hess = Mat3{};
    for (int i = 0; i < 3; ++i) {
        hess(i, i) = scale * f.slopeOverSpeed;
    }
    // Across the motion the stiffness is the secant m, along it the curvature k. Without this
    // correction the matrix is m I, which has no direction and so needs none at rest.
    if (!fittedHessian && s > kFrictionMinSpeed) {
        const float k = projectPsd ? std::max(f.curvature, 0.0f) : f.curvature;
        // Dividing by s * s turns v v^T into u u^T with u the unit direction. For v = (2, 0, 0)
        // the correction lands on entry (0, 0) alone and replaces m by k there.
        const float rank = scale * (k - f.slopeOverSpeed) / (s * s);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                hess(i, j) += rank * v[size_t(i)] * v[size_t(j)];
            }
        }
    }
}

// The transpose of the inverse left Jacobian of SO(3) at theta: how a world-frame increment of
// the rotation moves its rotation vector, transposed.
Mat3 InverseLeftJacobianTransposed(const Vec3& theta, const Mat3& relative) {
    const float sq = theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2];
    const Mat3 cross = Skew(theta);
    Mat3 k;
    // The exact form inverts a matrix that vanishes as theta goes to zero, so small angles use I +
    // [theta]x / 2. The threshold is on the squared angle and corresponds to about 0.0185 rad, a
    // little over one degree.
    if (sq < kExactRotationMapThreshold) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                k(i, j) = (i == j ? 1.0f : 0.0f) + 0.5f * cross(i, j);
            }
        }
        return k;
    }
    Mat3 left;
    Mat3 right;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const float outer = theta[size_t(i)] * theta[size_t(j)];
            left(i, j) = outer - cross(i, j);
            right(i, j) = outer + relative(i, j) - (i == j ? 1.0f : 0.0f);
        }
    }
    return Mul(left, Transpose(CofactorInverse(right)));
}

} // namespace

// The potential (c / h) d^2 / 2 has the viscous force c d / h as its derivative. With c = 2, h =
// 0.01 and d = 0.005 the rate is 0.5, k is 200 and the gradient is 1. Differentiating by q0 flips
// the gradient's sign but leaves the Hessian as it is.
template <GradTarget G>
void AddSingleDofDamping(float q, float c, float q0, float h, double* energy, float* grad, float* hess) {
    if (energy == nullptr && grad == nullptr && hess == nullptr) {
        return;
    }
    const float k = c / h;
    const float d = q - q0;
    if (energy != nullptr) {
        *energy += double(0.5f * k * d * d);
    }
    if (grad != nullptr) {
        *grad += G == GradTarget::CurrentState ? k * d : -k * d;
    }
    if (hess != nullptr) {
        *hess += k;
    }
}

// Both rotations enter only through m = Ra Rb^T, so the term depends on the relative rotation and
// not on a choice of angles. The first three entries of the gradient and Hessian are translation,
// the last three rotation, and no coupling between them is added.
template <GradTarget G>
void AddRigidBodyDamping(const TransformRT& T, float c, const TransformRT& T0, float h, double* energy,
                         JointGradient* grad, JointHessian* hess) {
    if (energy == nullptr && grad == nullptr && hess == nullptr) {
        return;
    }
    // The energy is symmetric in the two transforms: the stage-start target swaps their roles.
    const TransformRT& a = G == GradTarget::CurrentState ? T : T0;
    const TransformRT& b = G == GradTarget::CurrentState ? T0 : T;
    const float k = c / h;
    const Vec3 dt{a.translation[0] - b.translation[0], a.translation[1] - b.translation[1],
                  a.translation[2] - b.translation[2]};
    const Mat3 m = Mul(RotationMatrix(a.rotation), Transpose(RotationMatrix(b.rotation)));
    // 3 - trace equals 2 (1 - cos t) for a relative angle t, close to t^2 for small angles, so the
    // rotational energy approaches k t^2 / 2 just as the translational one does.
    const float trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (energy != nullptr) {
        *energy +=
            double(0.5f * k * (dt[0] * dt[0] + dt[1] * dt[1] + dt[2] * dt[2])) + double(0.5f * k * (3.0f - trace));
    }
    if (grad != nullptr) {
        const Vec3 w = SkewVee(m);
        for (size_t i = 0; i < 3; ++i) {
            (*grad)[i] += k * dt[i];
            (*grad)[3 + i] += 0.5f * k * w[i];
        }
    }
    if (hess != nullptr) {
        for (int i = 0; i < 3; ++i) {
            (*hess)(i, i) += k;
            for (int j = 0; j < 3; ++j) {
                // The symmetric part of m keeps the Hessian block symmetric. At zero relative
                // rotation the trace is 3 and the block becomes k I, matching the translational
                // block.
                const float sym = 0.5f * (m(i, j) + m(j, i));
                (*hess)(3 + i, 3 + j) += 0.5f * k * ((i == j ? trace : 0.0f) - sym);
            }
        }
    }
}

// Penalises the gap between the step's mean rate and the reference rate vref. With m = 2, h =
// 0.01, q - q0 = 0.03 and vref = 1, the gap a is 2, the energy 4, the gradient 400 and the Hessian
// 20000. Targets other than the current state get the negated gradient, with vref held fixed.
template <GradTarget G>
void AddSingleDofInertia(float q, float m, float q0, float vref, float h, double* energy, float* grad, float* hess) {
    if (energy == nullptr && grad == nullptr && hess == nullptr) {
        return;
    }
    if (energy != nullptr || grad != nullptr) {
        const float a = (q - q0) * (1.0f / h) - vref;
        if (energy != nullptr) {
            *energy += double(0.5f * m * a * a);
        }
        if (grad != nullptr) {
            const float g = (m / h) * a;
            *grad += G == GradTarget::CurrentState ? g : -g;
        }
    }
    if (hess != nullptr) {
        *hess += m / (h * h);
    }
}

// The scalar counterpart of FrictionOnRate. The params must have a nonzero coulomb +
// stictionExtra, as EvaluateFriction divides by that sum.
template <GradTarget G>
void AddSingleDofFriction(bool fittedHessian, bool projectPsd, const ArticulatedJointFrictionParams& p, float h,
                          float q, float q0, double* energy, float* grad, float* hess) {
    if (energy == nullptr && grad == nullptr && hess == nullptr) {
        return;
    }
    const float mu = p.coulomb + p.stictionExtra;
    const float v = (q - q0) / h;
    const float s = std::fabs(v);
    const FrictionProfile f = EvaluateFriction(p, s);
    if (energy != nullptr) {
        *energy += double(h * mu * f.phi);
    }
    if (grad != nullptr) {
        // slopeOverSpeed * v carries the sign of v and is zero at rest, so no separate sign
        // function with a jump at zero is needed.
        const float g = mu * f.slopeOverSpeed * v;
        *grad += G == GradTarget::CurrentState ? g : -g;
    }
    if (hess != nullptr) {
        *hess += mu * FrictionStiffness(f, s, fittedHessian, projectPsd) / h;
    }
}

// Translation and rotation are treated as two separate frictions, each with its own speed and the
// full force level. The rotational rate is the rotation vector of the relative rotation over h;
// its derivatives are then mapped to world-frame increments, the coordinates the joint gradient
// uses.
template <GradTarget G>
void AddRigidBodyFriction(bool fittedHessian, bool projectPsd, const ArticulatedJointFrictionParams& p, float h,
                          const TransformRT& T, const TransformRT& T0, double* energy, JointGradient* grad,
                          JointHessian* hess) {
    if (energy == nullptr && grad == nullptr && hess == nullptr) {
        return;
    }
    const float invH = 1.0f / h;
    const Vec3 v{(T.translation[0] - T0.translation[0]) * invH, (T.translation[1] - T0.translation[1]) * invH,
                 (T.translation[2] - T0.translation[2]) * invH};
    Vec3 gt;
    Mat3 ht;
    FrictionOnRate(p, fittedHessian, projectPsd, h, v, energy, gt, ht);

    const Mat3 relative = Mul(RotationMatrix(T.rotation), Transpose(RotationMatrix(T0.rotation)));
    const Simd<float, 4> rv = InvRodrigues(ToRotationRows(relative));
    const Vec3 theta{rv[0], rv[1], rv[2]};
    const Vec3 w{theta[0] * invH, theta[1] * invH, theta[2] * invH};
    Vec3 gw;
    Mat3 hw;
    FrictionOnRate(p, fittedHessian, projectPsd, h, w, energy, gw, hw);

    // Rates are per unit h of the pose change: the pose derivatives carry one 1/h more.
    Mat3 k = InverseLeftJacobianTransposed(theta, relative);
    if (G != GradTarget::CurrentState) {
        // An increment of the stage-start rotation acts on the other side of the relative
        // rotation, so the map is turned by that rotation's transpose. The opposite direction of
        // the effect is carried by sign below.
        k = Mul(Transpose(relative), k);
    }
    const float sign = G == GradTarget::CurrentState ? 1.0f : -1.0f;
    if (grad != nullptr) {
        const Vec3 gr = Mul(k, gw);
        for (size_t i = 0; i < 3; ++i) {
            (*grad)[i] += sign * gt[i];
            (*grad)[3 + i] += sign * gr[i];
        }
    }
    if (hess != nullptr) {
        // The product k hw k^T keeps a positive semidefinite hw positive semidefinite. The sign is
        // absent because it would enter twice, and the variation of k itself is not part of this
        // Hessian.
        const Mat3 hr = Mul(Mul(k, hw), Transpose(k));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                (*hess)(i, j) += ht(i, j);
                (*hess)(3 + i, 3 + j) += hr(i, j);
            }
        }
    }
}

// The template bodies live in this source file, so other translation units can link only to the
// instances listed here. A new target needs its own line.
template void AddSingleDofDamping<GradTarget::CurrentState>(float, float, float, float, double*, float*, float*);
template void AddSingleDofDamping<GradTarget::PreviousState>(float, float, float, float, double*, float*, float*);
template void AddRigidBodyDamping<GradTarget::CurrentState>(const TransformRT&, float, const TransformRT&, float,
                                                            double*, JointGradient*, JointHessian*);
template void AddRigidBodyDamping<GradTarget::PreviousState>(const TransformRT&, float, const TransformRT&, float,
                                                             double*, JointGradient*, JointHessian*);
template void AddSingleDofInertia<GradTarget::CurrentState>(float, float, float, float, float, double*, float*, float*);
template void AddSingleDofInertia<GradTarget::PreviousState>(float, float, float, float, float, double*, float*,
                                                             float*);
// Inertia is the only one of these terms instantiated for the derived state: AssembleInertiaForces
// dispatches on it, while damping and friction go through WithRateTarget, which folds it into the
// previous state.
template void AddSingleDofInertia<GradTarget::DerivedState>(float, float, float, float, float, double*, float*, float*);
template void AddSingleDofFriction<GradTarget::CurrentState>(bool, bool, const ArticulatedJointFrictionParams&, float,
                                                             float, float, double*, float*, float*);
template void AddSingleDofFriction<GradTarget::PreviousState>(bool, bool, const ArticulatedJointFrictionParams&, float,
                                                              float, float, double*, float*, float*);
template void AddRigidBodyFriction<GradTarget::CurrentState>(bool, bool, const ArticulatedJointFrictionParams&, float,
                                                             const TransformRT&, const TransformRT&, double*,
                                                             JointGradient*, JointHessian*);
template void AddRigidBodyFriction<GradTarget::PreviousState>(bool, bool, const ArticulatedJointFrictionParams&, float,
                                                              const TransformRT&, const TransformRT&, double*,
                                                              JointGradient*, JointHessian*);

namespace articulated::compound {
namespace {

// A view into the shape's tables without a copy, to be used only while the shape keeps them
// unchanged.
Span<const ArticulatedJointType> JointTypes(const CArticulatedBodyShape& shape) {
    return Span<const ArticulatedJointType>(shape.shape->GetTables().jointTypes.data(),
                                            shape.shape->GetTables().jointTypes.size());
}

Span<const ArticulatedDofInfo> DofInfos(const CArticulatedBodyShape& shape) {
    return Span<const ArticulatedDofInfo>(shape.shape->GetTables().jointDofInfos.data(),
                                          shape.shape->GetTables().jointDofInfos.size());
}

// Damping and friction differentiate with respect to the current state for target 0 and to the
// stage-start state for every other target.
template <typename Run> void WithRateTarget(GradTarget target, const Run& run) {
    if (target == GradTarget::CurrentState) {
        run.template operator()<GradTarget::CurrentState>();
    } else {
        run.template operator()<GradTarget::PreviousState>();
    }
}

// Reads a single scalar at the joint's offset, so it suits joints with one coordinate; the
// callbacks for transforms read the joint transforms instead.
float PoseValue(const ArticulatedPose& pose, const CArticulatedJointPoseInfo& poseInfo, int joint) {
    return pose.value[poseInfo.value[size_t(joint)].offset];
}

} // namespace

void AssembleDampingForces(const AssemblyParams& params, const CArticulatedBodyShape& shape,
                           const CArticulatedJointPoseInfo& poseInfo, const CArticulatedJointFrictionParams& friction,
                           const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                           const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                           const CArticulatedReducedPose<TimeStep::Current>& pose,
                           const CArticulatedReducedPose<TimeStep::StageStart>& stageStartPose,
                           const CTimeIntegratorState& intState, CActorSnle& out) {
    const float h = intState.stageStepSize;
    // Both callbacks follow the same contract in all the Assemble functions: return false with the
    // outputs untouched when the joint contributes nothing, true after adding its term.
    const auto run = [&]<GradTarget G>() {
        const auto rigid = [&](int j, double* e, JointGradient* g, JointHessian* H) {
            const float c = friction.value[size_t(j)].viscous;
            if (c == 0.0f) {
                return false;
            }
            AddRigidBodyDamping<G>(transforms.value[size_t(j)], c, stageStartTransforms.value[size_t(j)], h, e, g, H);
            return true;
        };
        const auto single = [&](int j, double* e, float* g, float* H) {
            const float c = friction.value[size_t(j)].viscous;
            if (c == 0.0f) {
                return false;
            }
            AddSingleDofDamping<G>(PoseValue(pose, poseInfo, j), c, PoseValue(stageStartPose, poseInfo, j), h, e, g, H);
            return true;
        };
        AssembleJointTerms(params, JointTypes(shape), DofInfos(shape), rigid, single, out);
    };
    WithRateTarget(params.gradTarget, run);
}

void AssembleFrictionForces(const AssemblyParams& params, const CArticulatedBodyShape& shape,
                            const CArticulatedJointPoseInfo& poseInfo, const CArticulatedJointFrictionParams& friction,
                            const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                            const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                            const CArticulatedReducedPose<TimeStep::Current>& pose,
                            const CArticulatedReducedPose<TimeStep::StageStart>& stageStartPose,
                            const CTimeIntegratorState& intState, CActorSnle& out) {
    const float h = intState.stageStepSize;
    const bool fitted = params.saturationHessian.jointFriction;
    const bool project = params.projectPsd;
    const auto run = [&]<GradTarget G>() {
        const auto rigid = [&](int j, double* e, JointGradient* g, JointHessian* H) {
            const ArticulatedJointFrictionParams& p = friction.value[size_t(j)];
            // More than a shortcut: with both levels zero, EvaluateFriction would compute 0 / 0.
            if (p.coulomb + p.stictionExtra == 0.0f) {
                return false;
            }
            AddRigidBodyFriction<G>(fitted, project, p, h, transforms.value[size_t(j)],
                                    stageStartTransforms.value[size_t(j)], e, g, H);
            return true;
        };
        const auto single = [&](int j, double* e, float* g, float* H) {
            const ArticulatedJointFrictionParams& p = friction.value[size_t(j)];
            if (p.coulomb + p.stictionExtra == 0.0f) {
                return false;
            }
            AddSingleDofFriction<G>(fitted, project, p, h, PoseValue(pose, poseInfo, j),
                                    PoseValue(stageStartPose, poseInfo, j), e, g, H);
            return true;
        };
        AssembleJointTerms(params, JointTypes(shape), DofInfos(shape), rigid, single, out);
    };
    WithRateTarget(params.gradTarget, run);
}

void AssembleInertiaForces(const AssemblyParams& params, ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEuler,
                           const CArticulatedBodyShape& shape, const CArticulatedJointPoseInfo& poseInfo,
                           const CArticulatedInertiaParams& inertia,
                           const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                           const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                           const CArticulatedJointVels<TimeStep::StageStart>& stageStartVels,
                           const CArticulatedReducedPose<TimeStep::Current>& pose,
                           const CArticulatedReducedPose<TimeStep::StageStart>& stageStartPose,
                           const CTimeIntegratorState& intState, CActorSnle& out, bool onGroup) {
    const float h = intState.stageStepSize;
    const bool newtonEuler = useNewtonEuler;
    const bool project = params.projectPsd;
    const auto& axes = shape.shape->GetTables().jointAxes;
    const auto run = [&]<GradTarget G>() {
        const auto rigid = [&](int j, double* e, JointGradient* g, JointHessian* H) {
            const float b = inertia.value[size_t(j)];
            if (b == 0.0f) {
                return false;
            }
            const float rotational = newtonEuler ? b : 0.5f * b;
            const Matrix3Columns moment{Simd<float, 4>{rotational, 0.0f, 0.0f, 0.0f},
                                        Simd<float, 4>{0.0f, rotational, 0.0f, 0.0f},
                                        Simd<float, 4>{0.0f, 0.0f, rotational, 0.0f}};
            const TransformRT& x1 = transforms.value[size_t(j)];
            const TransformRT& x0 = stageStartTransforms.value[size_t(j)];
            const RigidBodyVel& vel = stageStartVels.value[size_t(j)].value;
            // On the group, the stage-start velocity is converted with the step size before use as
            // the reference. The branch for AddRigidBodyInertiaOnGroup is the exception and
            // receives the unconverted velocity, so the two must not be swapped.
            const RigidBodyVel chord = onGroup ? ChordVelocityOf(vel, h) : vel;
            // The order of the tests matters: the Newton-Euler tag wins over onGroup, and the
            // on-group form serves only the current state. Other targets fall through to the merit
            // form.
            if (newtonEuler) {
                AddRigidBodyInertiaNewtonEuler(b, moment, h, x1, x0, chord, e, g, H);
            } else if (G == GradTarget::CurrentState && onGroup) {
                AddRigidBodyInertiaOnGroup(b, moment, h, x1, x0, vel, e, g, H);
            } else {
                AddRigidBodyInertiaFromMerit<G>(b, moment, h, x1, x0, chord, e, g, H);
            }
            if (H != nullptr && project) {
                // The block is copied and cleared first because the projected version is added
                // back; without the clearing, the raw block would be counted as well. The whole of
                // *H is projected, including anything it held on entry.
                const JointHessian block = *H;
                *H = JointHessian{};
                AddProjectedInertiaBlock(block, *H);
            }
            return true;
        };
        const auto single = [&](int j, double* e, float* g, float* H) {
            const float b = inertia.value[size_t(j)];
            if (b == 0.0f) {
                return false;
            }
            const RigidBodyVel& vel = stageStartVels.value[size_t(j)].value;
            const Simd<float, 4>& along =
                shape.shape->GetTables().jointTypes[size_t(j)] == ArticulatedJointType::Revolute ? vel.omega : vel.vcom;
            const NdArray<float, 3>& axis = axes[size_t(j)];
            const float vref = axis[0] * along[0] + axis[1] * along[1] + axis[2] * along[2];
            AddSingleDofInertia<G>(PoseValue(pose, poseInfo, j), b, PoseValue(stageStartPose, poseInfo, j), vref, h, e,
                                   g, H);
            return true;
        };
        AssembleJointTerms(params, JointTypes(shape), DofInfos(shape), rigid, single, out);
    };
    switch (params.gradTarget) {
    case GradTarget::PreviousState:
        run.template operator()<GradTarget::PreviousState>();
        break;
    case GradTarget::DerivedState:
        run.template operator()<GradTarget::DerivedState>();
        break;
    // The current state lands here, as does any target without a case of its own.
    default:
        run.template operator()<GradTarget::CurrentState>();
        break;
    }
}

void AssembleExternalForces(const AssemblyParams& params, const CArticulatedProps& props,
                            const CArticulatedBodyShape& shape, const CArticulatedJointPoseInfo& poseInfo,
                            const CExternalForces& externalForces,
                            const CArticulatedJointTransforms<TimeStep::Current>& transforms,
                            const CArticulatedJointTransforms<TimeStep::StageStart>& stageStartTransforms,
                            const CArticulatedReducedPose<TimeStep::Current>& pose, CActorSnle& out) {
    // Declared before the vector that allocates from it, so that it is destroyed after it.
    InlineFiloAllocator<1024> arena;
    std::vector<float, StlAllocator<float>> f(size_t(props.numDofs), 0.0f, StlAllocator<float>(&arena));
    // Entries without a partner in the other list are ignored. The indices are used as they are,
    // so each must lie in [0, numDofs). If a dof is listed twice the later force replaces the
    // earlier one; unlisted dofs keep zero.
    const size_t count = std::min(externalForces.dofs.size(), externalForces.forces.size());
    for (size_t i = 0; i < count; ++i) {
        f[size_t(externalForces.dofs[i])] = externalForces.forces[i];
    }
    // The work of a constant force is linear in the pose: there is no Hessian to add.
    AssemblyParams linear = params;
    // The change is made on a copy, since params belongs to the caller. Both callbacks below
    // ignore their Hessian pointer and rely on this flag being off.
    linear.assembleDResidual = false;
    const auto& dofInfos = shape.shape->GetTables().jointDofInfos;
    const auto& types = shape.shape->GetTables().jointTypes;
    const auto rigid = [&](int j, double* e, JointGradient* g, JointHessian*) {
        const ArticulatedDofInfo& info = dofInfos[size_t(j)];
        const bool free = types[size_t(j)] == ArticulatedJointType::Free;
        float wrench[6] = {};
        bool any = false;
        for (int k = 0; k < 3; ++k) {
            // Only a free joint has linear dofs to read; for other joints these entries stay zero
            // and just the angular part is loaded. For a free joint with offset 6 and linearSize
            // 3, the force comes from dofs 6 to 8 and the torque from 9 to 11.
            wrench[k] = free ? f[size_t(info.offset + k)] : 0.0f;
            wrench[3 + k] = f[size_t(info.offset + info.linearSize + k)];
        }
        for (const float x : wrench) {
            any = any || x != 0.0f;
        }
        if (!any) {
            return false;
        }
        static constexpr int32_t kWrenchDofs[6] = {0, 1, 2, 3, 4, 5};
        AddRigidBodyExternalForces(transforms.value[size_t(j)], stageStartTransforms.value[size_t(j)],
                                   Span<const int32_t>(kWrenchDofs, 6), Span<const float>(wrench, 6), e, g);
        return true;
    };
    const auto single = [&](int j, double* e, float* g, float*) {
        // The force is found by the joint's dof offset, but the coordinate it works on by its pose
        // offset. These are two separate numberings and must not be interchanged.
        const float x = f[size_t(dofInfos[size_t(j)].offset)];
        if (x == 0.0f) {
            return false;
        }
        if (e != nullptr) {
            *e -= double(x * PoseValue(pose, poseInfo, j));
        }
        if (g != nullptr) {
            *g -= x;
        }
        return true;
    };
    AssembleJointTerms(linear, JointTypes(shape), DofInfos(shape), rigid, single, out);
}

} // namespace articulated::compound
} // namespace tarvo
