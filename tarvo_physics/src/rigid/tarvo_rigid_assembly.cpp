/*
 * Forms the objective, six-entry gradient and 6 by 6 Hessian that one rigid body adds to its
 * solver's step problem, translation in entries 0 to 2 and rotation in 3 to 5. EntityAssemble
 * turns the request into null or non-null output pointers, lets contact, gravity, inertia and
 * external forces add to local sums, then overwrites the actor's requested outputs. Inertia comes
 * from the chord merit, its variant on the rotation group, or Newton-Euler. Rotational terms that
 * depend only on the stage start are kept between evaluations and formed anew when their inputs
 * change. RegulariseStaticBlocks modifies assembled blocks in place, so it has to follow assembly.
 */
#include "rigid/tarvo_rigid_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "actor/tarvo_group.h"
#include "kernels/tarvo_mat3_inverse.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Mat3 = NdArray<float, 3, 3>;
using Vec3 = NdArray<float, 3>;

// 2^-23: the smallest eigenvalue a projected rotational block keeps.
constexpr float kMinEigenvalue = 1.1920929e-7f;

// The small 3x3 helpers below are always inlined: a call costs more than the arithmetic of most,
// and inlined ones let the compiler drop what a request does not use (the Hessian terms of a
// residual-only assembly).

[[gnu::always_inline]] inline Mat3 Zero3() {
    return Mat3{};
}

[[gnu::always_inline]] inline Mat3 Identity3() {
    Mat3 m{};
    m(0, 0) = m(1, 1) = m(2, 2) = 1.0f;
    return m;
}

// The vector index is the column and the lane is the row, so m(2, 0) is c[0][2]. The fourth lane
// is never read.
[[gnu::always_inline]] inline Mat3 FromColumns(const Matrix3Columns& c) {
    Mat3 m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m(i, j) = c[size_t(j)][size_t(i)];
        }
    }
    return m;
}

using vec3::Cross;
using vec3::Mul;
using vec3::Skew;

// vec3::Transpose, held inline: the unit's kernels call it often enough that the inliner's unit
// growth limit leaves it a call in the merit's kernel otherwise (6 % of a free body's step).
[[gnu::always_inline]] inline Mat3 Transpose(const Mat3& a) {
    return {a(0, 0), a(1, 0), a(2, 0), a(0, 1), a(1, 1), a(2, 1), a(0, 2), a(1, 2), a(2, 2)};
}

// sa * A + sb * B into a fresh matrix, so an argument may also be the target of the caller's
// assignment.
[[gnu::always_inline]] inline Mat3 Combine(const Mat3& a, float sa, const Mat3& b, float sb) {
    Mat3 m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            m(i, j) = sa * a(i, j) + sb * b(i, j);
        }
    }
    return m;
}

[[gnu::always_inline]] inline Mat3 Scale(const Mat3& a, float s) {
    return Combine(a, s, Zero3(), 0.0f);
}

[[gnu::always_inline]] inline float Trace(const Mat3& a) {
    return a(0, 0) + a(1, 1) + a(2, 2);
}

// vee(A) = (A21, A02, A10).
[[gnu::always_inline]] inline Vec3 Vee(const Mat3& a) {
    // Reads one entry of each off-diagonal pair, which is v itself for a skew matrix [v]. Callers
    // therefore pass A - A^T, or half of it, and never a general matrix.
    return {a(2, 1), a(0, 2), a(1, 0)};
}

[[gnu::always_inline]] inline float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// tr(A J B^T).
[[gnu::always_inline]] inline float InnerJ(const Mat3& a, const Mat3& j, const Mat3& b) {
    return Trace(Mul(Mul(a, j), Transpose(b)));
}

// The stage-start velocity gradient L = [omega] + S.
[[gnu::always_inline]] inline Mat3 VelocityGradient(const RigidBodyVel& velocity) {
    // vsym[0] holds the diagonal (xx, yy, zz) and vsym[1] the entries (xy, xz, yz); omega supplies
    // the skew part. With vsym zero and omega = (0, 0, 2), l(1, 0) is 2 and l(0, 1) is -2.
    const auto& w = velocity.omega;
    const auto& d = velocity.vsym[0];
    const auto& o = velocity.vsym[1];
    Mat3 l;
    l(0, 0) = d[0];
    l(1, 1) = d[1];
    l(2, 2) = d[2];
    l(0, 1) = o[0] - w[2];
    l(1, 0) = o[0] + w[2];
    l(0, 2) = o[1] + w[1];
    l(2, 0) = o[1] - w[1];
    l(1, 2) = o[2] - w[0];
    l(2, 1) = o[2] + w[0];
    return l;
}

// dv = (t1 - t0) / dt - v.
[[gnu::always_inline]] inline Vec3 VelocityError(const TransformRT& x1, const TransformRT& x0,
                                                 const RigidBodyVel& velocity, float dt) {
    // A body that moved 0.02 in a step of 0.01 has the mean velocity 2; against a stage-start
    // velocity of 1.5 its error is 0.5.
    Vec3 dv;
    for (size_t i = 0; i < 3; ++i) {
        dv[i] = (x1.translation[i] - x0.translation[i]) / dt - velocity.vcom[i];
    }
    return dv;
}

// Derivatives of 0.5 mass |dv|^2, where dv changes by 1 / dt per unit of current translation: mass
// 2 and dt 0.1 give 20 dv in the gradient and 200 on the diagonal. With sign -1 the diagonal is
// negative as well, because the block is then the mixed derivative with the current translation
// and not a second derivative in one variable.
[[gnu::always_inline]] inline void AddTranslational(float mass, float dt, const Vec3& dv, float sign,
                                                    RigidGradient* gradient, RigidHessian* hessian) {
    if (gradient != nullptr) {
        for (int i = 0; i < 3; ++i) {
            (*gradient)[size_t(i)] += sign * (mass / dt) * dv[size_t(i)];
        }
    }
    if (hessian != nullptr) {
        for (int i = 0; i < 3; ++i) {
            (*hessian)(i, i) += sign * mass / (dt * dt);
        }
    }
}

// Fills only the rotational corner. Together with AddTranslational this leaves the two 3x3 blocks
// that would couple translation and rotation untouched, which AddProjectedInertiaBlock relies on.
[[gnu::always_inline]] inline void AddRotational(const Vec3& g, const Mat3& h, RigidGradient* gradient,
                                                 RigidHessian* hessian) {
    if (gradient != nullptr) {
        for (int i = 0; i < 3; ++i) {
            (*gradient)[size_t(3 + i)] += g[size_t(i)];
        }
    }
    if (hessian != nullptr) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                (*hessian)(3 + i, 3 + j) += h(i, j);
            }
        }
    }
}

// Q_s = R1 J ((I + s dt L) R0)^T / dt^2.
[[gnu::always_inline]] inline Mat3 PredictionCoupling(const Mat3& r1, const Mat3& j, const Mat3& w, const Mat3& r0,
                                                      float dt) {
    return Scale(Mul(Mul(r1, j), Transpose(Mul(w, r0))), 1.0f / (dt * dt));
}

// tr(Q) I - Q^T.
[[gnu::always_inline]] inline Mat3 TraceMinusTranspose(const Mat3& q) {
    return Combine(Identity3(), Trace(q), Transpose(q), -1.0f);
}

// Whether the kept terms were formed from this stage start, compared bit for bit.
bool SameStageStart(const RigidStageInertiaTerms& kept, const TransformRT& x0, const RigidBodyVel& velocity,
                    const Matrix3Columns& secondMoment) {
    // The step size is not compared because r0, l, jw and the prediction of the chord do not
    // contain it, and the translation is not because these terms are rotational only. Comparing
    // bits means 0 and -0 count as different, which costs one recomputation and never a wrong
    // reuse.
    return std::memcmp(&kept.rotation0, &x0.rotation, sizeof(Quaternion)) == 0 &&
           std::memcmp(&kept.omega, &velocity.omega, sizeof(velocity.omega)) == 0 &&
           std::memcmp(&kept.vsym, &velocity.vsym, sizeof(velocity.vsym)) == 0 &&
           std::memcmp(&kept.secondMoment, &secondMoment, sizeof(Matrix3Columns)) == 0;
}

// The turn on the group keeps terms formed for one step size; vsym does not enter them.
bool SameGroupStageStart(const RigidStageInertiaTerms& kept, const TransformRT& x0, const RigidBodyVel& velocity,
                         const Matrix3Columns& secondMoment, float dt) {
    // Here dt has to match too: the spin is solved for one step size and l is built from that
    // spin, so a stage of another length needs new terms even from the same start.
    return std::memcmp(&kept.rotation0, &x0.rotation, sizeof(Quaternion)) == 0 &&
           std::memcmp(&kept.omega, &velocity.omega, sizeof(velocity.omega)) == 0 &&
           std::memcmp(&kept.secondMoment, &secondMoment, sizeof(Matrix3Columns)) == 0 &&
           std::memcmp(&kept.dt, &dt, sizeof(float)) == 0;
}

// (exp(dt [s]) - I) / dt = (sin a / a) [s] + dt ((1 - cos a) / a^2) [s]^2 with a = dt |s|, both
// factors by their series where the cosine's rounding would swamp the second.
Mat3 GroupVelocityGradient(const Vec3& s, float dt) {
    // Makes I + dt L equal to the rotation exp(dt [s]), so the prediction (I + dt L) R0 stays a
    // rotation. For s = (0, 0, 1) and dt = 0.1 the factors are 0.998334 and 0.1 * 0.499583; [s]^2
    // has -1 at (0, 0), so 1 + dt L(0, 0) = 0.995004, the cosine of 0.1.
    const double a2 = double(dt) * double(dt) * double(Dot(s, s));
    double sine = 1.0 - a2 / 6.0;
    double versine = 0.5 - a2 / 24.0;
    // The limit is an angle of 0.001. Below it the first dropped series term, a^4 / 120 for the
    // sine factor, is under 1e-14, so the two branches meet without a jump a float could show.
    if (a2 >= 1e-6) {
        const double a = std::sqrt(a2);
        sine = std::sin(a) / a;
        versine = (1.0 - std::cos(a)) / a2;
    }
    const Mat3 k = Skew(s);
    return Combine(k, float(sine), Mul(k, k), float(double(dt) * versine));
}

// R(-a) v for the rotation vector a, by Rodrigues' formula.
Vec3 TurnBack(const Vec3& v, const Vec3& a) {
    const float angle = std::sqrt(Dot(a, a));
    // A zero vector has no axis to divide out. The negated test also sends a NaN angle this way,
    // and v comes back unchanged.
    if (!(angle > 0.0f)) {
        return v;
    }
    // The cross term is subtracted below because the turn is by -a: v = (1, 0, 0) with a a quarter
    // turn about z gives k x v = (0, 1, 0) and the result (0, -1, 0).
    const Vec3 k = {a[0] / angle, a[1] / angle, a[2] / angle};
    const float c = float(std::cos(double(angle)));
    const float sn = float(std::sin(double(angle)));
    const Vec3 kv = Cross(k, v);
    const float along = Dot(k, v) * (1.0f - c);
    return {v[0] * c - kv[0] * sn + k[0] * along, v[1] * c - kv[1] * sn + k[1] * along,
            v[2] * c - kv[2] * sn + k[2] * along};
}

// The merit's energy, gradient and Hessian for target G, its prediction the chord's or (OnGroup,
// target 0 only) the turn on the group's.
template <GradTarget G, bool OnGroup>
void MeritInertia(float mass, const Matrix3Columns& secondMoment, float dt, const TransformRT& x1,
                  const TransformRT& x0, const RigidBodyVel& velocity, double* energy, RigidGradient* gradient,
                  RigidHessian* hessian, const Quaternion* relative, RigidStageInertiaTerms* stageTerms) {
    // The group form has no derivatives with respect to the stage start, so it compiles for target
    // 0 alone.
    static_assert(int(G) >= 0 && int(G) <= 2 && (!OnGroup || G == GradTarget::CurrentState));
    if (energy == nullptr && gradient == nullptr && hessian == nullptr) {
        return;
    }
    const Mat3 j = FromColumns(secondMoment);
    // Only target 0 keeps them: the other targets move the stage start itself. The turn on the
    // group always forms them, its own where the caller keeps none.
    RigidStageInertiaTerms own;
    // Stays null for targets 1 and 2, which makes the code below form r0, l and jw locally on each
    // call.
    RigidStageInertiaTerms* kept = G == GradTarget::CurrentState ? stageTerms : nullptr;
    if constexpr (OnGroup) {
        kept = stageTerms != nullptr ? stageTerms : &own;
        // Both forms can share one store, and their l differs for the same stage start. The
        // onGroup flag keeps either from reading terms the other wrote.
        if (!(kept->valid && kept->onGroup && SameGroupStageStart(*kept, x0, velocity, secondMoment, dt))) {
            kept->rotation0 = x0.rotation;
            kept->omega = velocity.omega;
            kept->vsym = velocity.vsym;
            kept->secondMoment = secondMoment;
            kept->dt = dt;
            kept->r0 = QuaternionToRotationMatrix(x0.rotation);
            kept->jw = Mul(Mul(kept->r0, j), Transpose(kept->r0));
            // The order matters: the spin is solved from jw, which needs r0, and l is then built
            // from the spin rather than from omega.
            kept->spin = MomentumKeepingSpin(kept->jw, velocity.omega, dt);
            kept->l = GroupVelocityGradient(kept->spin, dt);
            kept->valid = true;
            // The prediction energy belongs to the old l and r0, so it is marked stale here and
            // formed again only when an energy is asked for.
            kept->hasPrediction = false;
            kept->onGroup = true;
        }
    } else if (kept != nullptr && !(kept->valid && !kept->onGroup && SameStageStart(*kept, x0, velocity, secondMoment))) {
        kept->rotation0 = x0.rotation;
        kept->omega = velocity.omega;
        kept->vsym = velocity.vsym;
        kept->secondMoment = secondMoment;
        kept->r0 = QuaternionToRotationMatrix(x0.rotation);
        kept->l = VelocityGradient(velocity);
        kept->jw = Mul(Mul(kept->r0, j), Transpose(kept->r0));
        kept->valid = true;
        kept->hasPrediction = false;
        // The chord leaves spin and dt in the store as they were. Clearing this flag stops
        // PredictedSpinOf from handing out a spin that belongs to an earlier group stage.
        kept->onGroup = false;
    }
    const Mat3 r0 = kept != nullptr ? kept->r0 : QuaternionToRotationMatrix(x0.rotation);
    const Mat3 l = kept != nullptr ? kept->l : VelocityGradient(velocity);
    const Mat3 jw = kept != nullptr ? kept->jw : Mul(Mul(r0, j), Transpose(r0));
    const Vec3 dv = VelocityError(x1, x0, velocity, dt);
    // D = R1 R0^T - I and Jw = R0 J R0^T: R1 - R0 = D R0 and R1 J R0^T = (I + D) Jw.
    const Mat3 d = rigid::RotationMinusIdentity(
        relative != nullptr ? *relative : rigid::RelativeRotation(x1.rotation, x0.rotation));
    // Both the energy and the target 0 gradient are built on this product. It scales with the turn
    // since the stage start, so a small turn is not lost beside entries of the size of Jw.
    const Mat3 dJw = Mul(d, jw);

    if (energy != nullptr) {
        const float translational = 0.5f * mass * Dot(dv, dv);
        // |D R0|_J^2 = tr(D Jw D^T) and <D R0, L R0>_J = tr(D Jw L^T).
        const float deviation = Trace(Mul(dJw, Transpose(d))) / (2.0f * dt * dt);
        const float coupling = Trace(Mul(dJw, Transpose(l))) / dt;
        // Half the squared length of L R0 in the metric J. It does not depend on the current pose,
        // which is why one value serves all evaluations from the same stage start.
        const auto predict = [&] {
            const Mat3 lr0 = Mul(l, r0);
            return 0.5f * InnerJ(lr0, j, lr0);
        };
        if (kept != nullptr && !kept->hasPrediction) {
            kept->prediction = predict();
            kept->hasPrediction = true;
        }
        const float prediction = kept != nullptr ? kept->prediction : predict();
        *energy += double(translational);
        *energy += double(deviation);
        *energy -= double(coupling);
        *energy -= double(prediction);
    }
    // An energy-only request, such as a trial of a step length, ends here and skips the matrix
    // products below.
    if (gradient == nullptr && hessian == nullptr) {
        return;
    }
    const Mat3 identity = Identity3();
    if constexpr (G == GradTarget::CurrentState) {
        AddTranslational(mass, dt, dv, 1.0f, gradient, hessian);
        // Q dt^2 = (I + D) Jw (I + dt L)^T = Jw + X with X = D Jw + dt Jw L^T + dt D Jw L^T; Jw is
        // symmetric, so the gradient vee(Q - Q^T) comes from X alone.
        const Mat3 jwLt = Mul(jw, Transpose(l));
        const Mat3 dJwLt = Mul(dJw, Transpose(l));
        Mat3 x;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                x(a, b) = dJw(a, b) + dt * jwLt(a, b) + dt * dJwLt(a, b);
            }
        }
        const float inverseDt2 = 1.0f / (dt * dt);
        // X is small beside Jw for a small turn. Antisymmetrising the full Q would cancel two
        // large equal entries and leave mostly rounding, so Jw joins only in q, for the Hessian.
        const Vec3 g = Vee(Scale(Combine(x, 1.0f, Transpose(x), -1.0f), inverseDt2));
        const Mat3 q = Scale(Combine(jw, 1.0f, x, 1.0f), inverseDt2);
        const Mat3 h = Combine(Combine(identity, Trace(q), q, -0.5f), 1.0f, Transpose(q), -0.5f);
        AddRotational(g, h, gradient, hessian);
    } else if constexpr (G == GradTarget::PreviousState) {
        const Mat3 r1 = QuaternionToRotationMatrix(x1.rotation);
        AddTranslational(mass, dt, dv, -1.0f, gradient, hessian);
        const Mat3 w = Combine(identity, 1.0f, l, dt);
        const Mat3 q = PredictionCoupling(r1, j, w, r0, dt);
        // Couples the current rotation to L R0 alone. It carries no 1 / dt^2 of its own: L enters
        // here once and again in vm, so both parts of g have the scale J / dt^2.
        const Mat3 m = Mul(Mul(Mul(r1, j), Transpose(r0)), Transpose(l));
        const Vec3 vq = Mul(Transpose(w), Vee(Combine(q, 1.0f, Transpose(q), -1.0f)));
        const Vec3 vm = Mul(Transpose(l), Vee(Combine(m, 1.0f, Transpose(m), -1.0f)));
        const Vec3 g = {-vq[0] + 2.0f * vm[0], -vq[1] + 2.0f * vm[1], -vq[2] + 2.0f * vm[2]};
        // Unlike the block of target 0 this one is not symmetrised.
        const Mat3 h = Combine(Mul(TraceMinusTranspose(q), w), -1.0f, Mul(TraceMinusTranspose(m), l), 2.0f);
        AddRotational(g, h, gradient, hessian);
    } else {
        const Mat3 r1 = QuaternionToRotationMatrix(x1.rotation);
        AddTranslational(mass, dt, dv, -1.0f, gradient, hessian);
        // The step enters with the opposite sign to target 1, and there is no separate term in M.
        const Mat3 w = Combine(identity, 1.0f, l, -dt);
        const Mat3 q = PredictionCoupling(r1, j, w, r0, dt);
        const Vec3 vq = Mul(Transpose(w), Vee(Combine(q, 1.0f, Transpose(q), -1.0f)));
        const Vec3 g = {-vq[0], -vq[1], -vq[2]};
        const Mat3 h = Scale(Mul(TraceMinusTranspose(q), w), -1.0f);
        AddRotational(g, h, gradient, hessian);
    }
}

} // namespace

// The public chord form: the group variant is chosen by its own function below, so a caller cannot
// ask for it with a target it does not support.
template <GradTarget G>
void AddRigidBodyInertiaFromMerit(float mass, const Matrix3Columns& secondMoment, float dt, const TransformRT& x1,
                                  const TransformRT& x0, const RigidBodyVel& velocity, double* energy,
                                  RigidGradient* gradient, RigidHessian* hessian, const Quaternion* relative,
                                  RigidStageInertiaTerms* stageTerms) {
    MeritInertia<G, false>(mass, secondMoment, dt, x1, x0, velocity, energy, gradient, hessian, relative, stageTerms);
}

// The template body lives in this source file, so these three instantiations are what other units
// can link against. A changed parameter list has to be repeated here and in InertiaKernel, whose
// table takes the addresses.
template void AddRigidBodyInertiaFromMerit<GradTarget::CurrentState>(float, const Matrix3Columns&, float,
                                                                     const TransformRT&, const TransformRT&,
                                                                     const RigidBodyVel&, double*, RigidGradient*,
                                                                     RigidHessian*, const Quaternion*,
                                                                     RigidStageInertiaTerms*);
template void AddRigidBodyInertiaFromMerit<GradTarget::PreviousState>(float, const Matrix3Columns&, float,
                                                                      const TransformRT&, const TransformRT&,
                                                                      const RigidBodyVel&, double*, RigidGradient*,
                                                                      RigidHessian*, const Quaternion*,
                                                                      RigidStageInertiaTerms*);
template void AddRigidBodyInertiaFromMerit<GradTarget::DerivedState>(float, const Matrix3Columns&, float,
                                                                     const TransformRT&, const TransformRT&,
                                                                     const RigidBodyVel&, double*, RigidGradient*,
                                                                     RigidHessian*, const Quaternion*,
                                                                     RigidStageInertiaTerms*);

// Finds the spin s whose turn over dt keeps the angular momentum of the last stage, by fixed-point
// iteration, and returns omega when it cannot. For spin about a principal axis the momentum is
// parallel to the spin, TurnBack leaves it alone, and apart from rounding s equals omega. The
// result turns the body by at most about 3 radians.
Vec3 MomentumKeepingSpin(const Mat3& jw, const Simd<float, 4>& omega, float dt) {
    constexpr int kIterations = 8;
    // Past it the stage end's logarithm would read the turn the other way round.
    constexpr float kLargestTurn = 3.0f;
    const Vec3 w = {omega[0], omega[1], omega[2]};
    // K0 = tr(Jw) I - Jw, the inertia tensor in world axes at the stage start.
    const Mat3 k = Combine(Identity3(), Trace(jw), jw, -1.0f);
    // Compared below with the cube of the mean diagonal, so the test does not depend on the body's
    // mass or size. K = diag(1, 1, 1e-7) has det 1e-7 against a limit of about 3e-7 and counts as
    // singular; diag(5, 4, 3) has 60 against 6.4e-5 and is solved.
    const float det = k(0, 0) * (k(1, 1) * k(2, 2) - k(1, 2) * k(2, 1)) -
                      k(0, 1) * (k(1, 0) * k(2, 2) - k(1, 2) * k(2, 0)) +
                      k(0, 2) * (k(1, 0) * k(2, 1) - k(1, 1) * k(2, 0));
    const float scale = Trace(k) / 3.0f;
    const float turn2 = dt * dt * Dot(w, w);
    // Both the first guess of the iteration and the answer when the block below is skipped.
    Vec3 s = w;
    // A still body, a thin rod's or a point's singular inertia: the spin as it is.
    if (turn2 > 0.0f && det > 1e-6f * scale * scale * scale) {
        // omega is the last stage's turn over its step, and it held the momentum at that turn's
        // midpoint exp(-dt [omega] / 2) R0: exp(-dt [omega] / 2) K0 omega. The new turn holds it
        // at its own midpoint, K0 s = exp(-dt [s] / 2) of that, since K(E R0) = E K0 E^T and
        // E^T s = s.
        const float half = 0.5f * dt;
        const Vec3 momentum = TurnBack(Mul(k, w), {half * w[0], half * w[1], half * w[2]});
        // Formed only after the determinant test, since it divides by that determinant.
        const Mat3 inverse = CofactorInverse(k);
        bool settled = false;
        // Stops early once an iteration reproduces s bit for bit, as more of them would change
        // nothing.
        for (int i = 0; i < kIterations && !settled; ++i) {
            const Vec3 next = Mul(inverse, TurnBack(momentum, {half * s[0], half * s[1], half * s[2]}));
            settled = std::memcmp(&next, &s, sizeof(Vec3)) == 0;
            s = next;
        }
        // One further evaluation measures how far s still is from a fixed point. It serves only as
        // a measure: an accepted s is the last iterate, not this value.
        const Vec3 last = Mul(inverse, TurnBack(momentum, {half * s[0], half * s[1], half * s[2]}));
        const Vec3 change = {last[0] - s[0], last[1] - s[1], last[2] - s[2]};
        // A turn so fast and so lopsided that the fixed point runs away keeps the spin it had.
        if (!settled && Dot(change, change) > 1e-8f * Dot(w, w)) {
            // The limit on the squared change is 1e-8, a relative change of 1e-4: with |omega| =
            // 10 a last change above 0.001 rejects the iterate.
            s = w;
        }
    }
    // Applies to the fallback spin as well. With dt = 0.1 and |s| = 40 the turn is 4, so s is
    // scaled by 0.75 to length 30 and turns by 3, which stays below pi.
    const float turn = dt * std::sqrt(Dot(s, s));
    if (turn > kLargestTurn) {
        s = {s[0] * (kLargestTurn / turn), s[1] * (kLargestTurn / turn), s[2] * (kLargestTurn / turn)};
    }
    return s;
}

// Takes the unconverted stage-start velocity: omega is here a turn's logarithm over the step, not
// the sine that the chord kernels expect from ChordVelocityOf.
void AddRigidBodyInertiaOnGroup(float mass, const Matrix3Columns& secondMoment, float dt, const TransformRT& x1,
                                const TransformRT& x0, const RigidBodyVel& velocity, double* energy,
                                RigidGradient* gradient, RigidHessian* hessian, const Quaternion* relative,
                                RigidStageInertiaTerms* stageTerms) {
    MeritInertia<GradTarget::CurrentState, true>(mass, secondMoment, dt, x1, x0, velocity, energy, gradient, hessian,
                                                 relative, stageTerms);
}

// Hands the stage end the spin its inertia term was built on. The kept terms must come from the
// group form and match this start rotation, omega and dt bit for bit; otherwise it returns false
// and leaves `spin` as it was.
bool PredictedSpinOf(const RigidStageInertiaTerms& terms, const TransformRT& x0, const RigidBodyVel& v0, float dt,
                     Vec3& spin) {
    if (!(terms.valid && terms.onGroup && std::memcmp(&terms.rotation0, &x0.rotation, sizeof(Quaternion)) == 0 &&
          std::memcmp(&terms.omega, &v0.omega, sizeof(v0.omega)) == 0 &&
          std::memcmp(&terms.dt, &dt, sizeof(float)) == 0)) {
        return false;
    }
    spin = terms.spin;
    return true;
}

// Shortens omega from angle / dt to sin(angle) / dt, the size that the skew part of R1 R0^T gives.
// With dt = 0.1 and omega = (0, 0, 10) the angle is 1 and the result is (0, 0, 8.41471). The other
// members are copied unchanged.
RigidBodyVel ChordVelocityOf(const RigidBodyVel& velocity, float dt) {
    RigidBodyVel chord = velocity;
    const auto& w = velocity.omega;
    const double a2 = double(dt) * double(dt) * double(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // Below it the stage end read the sine itself.
    const double least = double(rigid::kLeastLoggedTurn);
    // Also avoids dividing zero by zero for a body at rest, and returns a NaN spin as it came.
    if (!(a2 >= least * least)) {
        return chord;
    }
    const double factor = std::sin(std::sqrt(a2)) / std::sqrt(a2);
    for (size_t i = 0; i < 3; ++i) {
        chord.omega[i] = float(double(w[i]) * factor);
    }
    return chord;
}

// Measures the spin change with the world inertia at the current rotation instead of using the
// second moment. As w1 is a sine over dt, the given omega has to be one too, which EntityAssemble
// ensures with ChordVelocityOf where scenes turn on the group.
void AddRigidBodyInertiaNewtonEuler(float mass, const Matrix3Columns& inertia, float dt, const TransformRT& x1,
                                    const TransformRT& x0, const RigidBodyVel& velocity, double* energy,
                                    RigidGradient* gradient, RigidHessian* hessian, const Quaternion* relative) {
    if (energy == nullptr && gradient == nullptr && hessian == nullptr) {
        return;
    }
    const Mat3 r1 = QuaternionToRotationMatrix(x1.rotation);
    const Mat3 inertiaWorld = Mul(Mul(r1, FromColumns(inertia)), Transpose(r1));
    // The skew part of R1 R0^T is that of R1 R0^T - I.
    const Mat3 d = rigid::RotationMinusIdentity(relative != nullptr ? *relative
                                                                   : rigid::RelativeRotation(x1.rotation, x0.rotation));
    // The rotation axis times the sine of the angle: a turn of 0.1 about z gives 0.0998334, and
    // over dt = 0.01 a spin of 9.98334 rather than 10.
    const Vec3 skew = Vee(Combine(d, 0.5f, Transpose(d), -0.5f));
    const Vec3 w1 = {skew[0] / dt, skew[1] / dt, skew[2] / dt};
    const Vec3 dw = {w1[0] - velocity.omega[0], w1[1] - velocity.omega[1], w1[2] - velocity.omega[2]};
    const Vec3 dv = VelocityError(x1, x0, velocity, dt);
    const Vec3 iDw = Mul(inertiaWorld, dw);
    if (energy != nullptr) {
        *energy += double(0.5f * mass * Dot(dv, dv));
        *energy += double(0.5f * Dot(dw, iDw));
    }
    AddTranslational(mass, dt, dv, 1.0f, gradient, hessian);
    const Vec3 gyroscopic = Cross(w1, Mul(inertiaWorld, w1));
    const Vec3 g = {iDw[0] / dt + gyroscopic[0], iDw[1] / dt + gyroscopic[1], iDw[2] / dt + gyroscopic[2]};
    // The block is the world inertia over dt^2 alone. The gyroscopic term enters the gradient
    // only, so the block stays symmetric.
    AddRotational(g, Scale(inertiaWorld, 1.0f / (dt * dt)), gradient, hessian);
}

// Gathers the loads into one wrench, force in 0 to 2 and torque in 3 to 5, then adds a linear
// potential. Repeated entries sum up and others outside 0 to 5 are ignored: dofs {0, 0, 7} with
// forces {1, 2, 5} give a force of 3 along x. There is no Hessian term.
void AddRigidBodyExternalForces(const TransformRT& x1, const TransformRT& x0, Span<const int32_t> dofs,
                                Span<const float> forces, double* energy, RigidGradient* gradient,
                                const Quaternion* relative) {
    float wrench[6] = {};
    // With lists of different length the surplus entries of the longer one are ignored.
    const size_t count = std::min(dofs.size(), forces.size());
    for (size_t i = 0; i < count; ++i) {
        if (dofs[i] >= 0 && dofs[i] < 6) {
            wrench[dofs[i]] += forces[i];
        }
    }
    if (energy != nullptr) {
        const Mat3 d = rigid::RotationMinusIdentity(
            relative != nullptr ? *relative : rigid::RelativeRotation(x1.rotation, x0.rotation));
        const Vec3 rotation = Vee(Combine(d, 0.5f, Transpose(d), -0.5f));
        const Vec3 force = {wrench[0], wrench[1], wrench[2]};
        const Vec3 torque = {wrench[3], wrench[4], wrench[5]};
        const Vec3 t1 = {x1.translation[0], x1.translation[1], x1.translation[2]};
        *energy -= double(Dot(force, t1));
        *energy -= double(Dot(torque, rotation));
    }
    if (gradient != nullptr) {
        for (size_t i = 0; i < 6; ++i) {
            (*gradient)[i] -= wrench[i];
        }
    }
}

// Adds the translational block as it is and the rotational block with its eigenvalues raised to at
// least kMinEigenvalue. The coupling blocks of `block` are not read, so it must be an inertia
// block, where they are zero.
void AddProjectedInertiaBlock(const RigidHessian& block, RigidHessian& hessian) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            hessian(i, j) += block(i, j);
        }
    }
    const auto a = [&](int i, int j) { return block(3 + i, 3 + j); };
    const float minor2 = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
    const float det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                      a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                      a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
    // Positive leading minors prove a symmetric matrix positive definite, so the common case is
    // added unchanged and avoids the eigen solve. For diag(2, 3, -1) the minors are 2, 6 and -6,
    // so it goes on below and becomes diag(2, 3, 1.19e-7).
    if (a(0, 0) > 0.0f && minor2 > 0.0f && det > 0.0f) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                hessian(3 + i, 3 + j) += a(i, j);
            }
        }
        return;
    }
    Simd<float, 4> vectors[3];
    Simd<float, 4> lambda = ComputeSymmetricEigen3x3(Simd<float, 4>{a(0, 0), a(1, 1), a(2, 2), 0.0f},
                                                     Simd<float, 4>{a(0, 1), a(0, 2), a(1, 2), 0.0f}, vectors);
    for (size_t k = 0; k < 3; ++k) {
        lambda[k] = std::max(lambda[k], kMinEigenvalue);
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (size_t k = 0; k < 3; ++k) {
                // Rebuilds the matrix as the sum of lambda v v^T, with vectors[k] the eigenvector
                // of lambda[k]. The eigenvectors keep their directions; only the clamped values
                // differ.
                sum += vectors[k][size_t(i)] * lambda[k] * vectors[k][size_t(j)];
            }
            hessian(3 + i, 3 + j) += sum;
        }
    }
}

namespace rigid {
namespace {

// The dense alternative of an actor's derivative, under the name its assertion reports.
template <typename T> using Matrix = ::tarvo::Matrix<T, -1, -1>;

using InertiaKernel = void (*)(float, const Matrix3Columns&, float, const TransformRT&, const TransformRT&,
                               const RigidBodyVel&, double*, RigidGradient*, RigidHessian*, const Quaternion*,
                               RigidStageInertiaTerms*);

// Indexed by the gradient target.
constexpr InertiaKernel kMeritKernels[3] = {AddRigidBodyInertiaFromMerit<GradTarget::CurrentState>,
                                            AddRigidBodyInertiaFromMerit<GradTarget::PreviousState>,
                                            AddRigidBodyInertiaFromMerit<GradTarget::DerivedState>};

} // namespace

// Adds up the body's terms for one gradient target: contact for targets 0 and 1, inertia for 0 to
// 2, gravity and external forces for 0 only, as they depend on the current pose alone. All sums
// are local until the end, so the actor's outputs receive complete values or are not touched.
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
    CRigidStageInertia* stageInertia, const CDiffStateGrad* differentiable) {
    const int32_t target = int32_t(params.gradTarget);
    // This function has no terms for these two targets. An emptied residual tells that apart from
    // a residual of six zeros; the objective and the Hessian stay as they were.
    if (target == 3 || target == 4) {
        if (outActorSnle.fullResidual.Rows() != 0) {
            outActorSnle.fullResidual.Resize(0);
        }
        return;
    }
    double energy = 0.0;
    RigidGradient gradient{};
    RigidHessian hessian{};
    RigidHessian inertiaScratch{};
    double* energyOut = params.assembleObjective ? &energy : nullptr;
    RigidGradient* gradientOut = params.assembleResidual ? &gradient : nullptr;
    RigidHessian* hessianOut = params.assembleDResidual ? &hessian : nullptr;
    const TransformRT& x1 = current.value;
    const TransformRT& x0 = stageStart.value;
    // Formed once and shared by inertia and external forces, so their energies and gradients refer
    // to the same turn, bit for bit.
    const Quaternion relative = StageRotation(stageRotation, x1.rotation, x0.rotation);

    if (collisions != nullptr && useContact && !collisions->value.empty() && target <= 1) {
        // A robot's link keeps the whole band, as its joint-space terms do (LinkTerms).
        const StageStartMotion motion = MotionOf(stageStart, stageStartVel);
        AssembleRigidContact(params, entity, queryActiveContacts, contactRead, simulation.Get(), colliderInfo, samples,
                             target == 0 ? static_cast<const TransformRTContainer&>(current) : stageStart, collisions,
                             intState.stageStepSize, energyOut, gradientOut, hessianOut, link ? nullptr : &motion);
    }

    // The potential is linear in the current translation and acts at the centre of mass, so there
    // is no torque and no Hessian term. Mass 2 under (0, 0, -9.8) gives f = -19.6 along z, which
    // adds 19.6 to gradient[2].
    if (useGravity && target == 0 && (energyOut != nullptr || gradientOut != nullptr)) {
        const Simd<float, 4>& g = gravity->value;
        const float f[3] = {inertia.mass * g[0], inertia.mass * g[1], inertia.mass * g[2]};
        if (energyOut != nullptr) {
            energy -= double(f[0] * x1.translation[0] + f[1] * x1.translation[1] + f[2] * x1.translation[2]);
        }
        if (gradientOut != nullptr) {
            for (size_t i = 0; i < 3; ++i) {
                gradient[i] -= f[i];
            }
        }
    }

    const float dt = intState.stageStepSize;
    // An infinite step marks a static solve. Inertia would vanish there, while products such as dt
    // * L would turn into infinities or NaN, so the term is left out and RegulariseStaticBlocks
    // later supplies a small diagonal.
    if (useInertia && target <= 2 && std::isfinite(dt)) {
        // A separate scratch block lets the projection see inertia alone. Writing straight into
        // hessian would mix in the contact terms already added there and change them too.
        const bool project = hessianOut != nullptr && params.projectPsd;
        RigidHessian* destination = project ? &inertiaScratch : hessianOut;
        RigidStageInertiaTerms* kept = stageInertia != nullptr ? &stageInertia->terms : nullptr;
        // The back-propagation differentiates the chord's energy with respect to the stage start
        // and the pose before it: a differentiable body keeps the chord in every target, and its
        // stage end reads its spin as the chord's sine (EntityPostStage).
        const bool onGroup = differentiable == nullptr && simulation->experimentalEval.rotationOnGroup;
        const RigidBodyVel chord = onGroup ? ChordVelocityOf(stageStartVel.value, dt) : stageStartVel.value;
        if (useNewtonEulerInertia) {
            AddRigidBodyInertiaNewtonEuler(inertia.mass, inertia.inertia, dt, x1, x0, chord, energyOut, gradientOut,
                                           destination, &relative);
        } else if (target == 0 && onGroup) {
            AddRigidBodyInertiaOnGroup(inertia.mass, inertia.secondMoment, dt, x1, x0, stageStartVel.value, energyOut,
                                       gradientOut, destination, &relative, kept);
        } else {
            // Passing `kept` for any target is harmless, because the kernel uses the store for
            // target 0 only.
            kMeritKernels[target](inertia.mass, inertia.secondMoment, dt, x1, x0, chord, energyOut, gradientOut,
                                  destination, &relative, kept);
        }
        if (project) {
            AddProjectedInertiaBlock(inertiaScratch, hessian);
        }
    }

    if (!externalForces.dofs.empty() && target == 0) {
        AddRigidBodyExternalForces(x1, x0, Span<const int32_t>(externalForces.dofs.data(), externalForces.dofs.size()),
                                   Span<const float>(externalForces.forces.data(), externalForces.forces.size()),
                                   energyOut, gradientOut, &relative);
    }

    // Only what was requested is written, and it replaces the old value instead of adding to it. A
    // residual-only pass therefore keeps the objective and Hessian of an earlier one.
    if (energyOut != nullptr) {
        outActorSnle.objective = energy;
    }
    if (gradientOut != nullptr) {
        outActorSnle.fullResidual.Resize(6);
        for (int32_t i = 0; i < 6; ++i) {
            outActorSnle.fullResidual[i] = gradient[size_t(i)];
        }
    }
    if (hessianOut != nullptr) {
        const bool dense = std::holds_alternative<Matrix<real>>(outActorSnle.fullDResidual);
        TARVO_ASSERT_MSG(std::holds_alternative<Matrix<real>>(outActorSnle.fullDResidual), "Expected dense storage.");
        if (!dense) {
            // Reached only if the failed assertion returns; without it std::get would throw on the
            // other storage type.
            return;
        }
        auto& actorDRes = std::get<Matrix<real>>(outActorSnle.fullDResidual);
        const int64_t actorCount = int64_t(actorDRes.Rows()) * actorDRes.Cols();
        const int64_t localCount = int64_t(sizeof(RigidHessian) / sizeof(float));
        TARVO_ASSERT(actorCount == localCount && actorCount == 6 * 6);
        actorDRes.Resize(6, 6);
        for (int a = 0; a < 6; ++a) {
            for (int b = 0; b < 6; ++b) {
                actorDRes(a, b) = hessian(a, b);
            }
        }
    }
}

namespace {

// The diagonal entry of global row `row` in a compound's constraint matrix; 0 when absent.
float ConstraintDiagonal(const OwningSparseMatrix& matrix, int32_t row) {
    if (row < 0 || row >= matrix.Rows()) {
        return 0.0f;
    }
    // Walks the stored entries of one compressed row, from _ptr[row] up to _ptr[row + 1]. With
    // _ptr = {0, 2, 3} and _idx = {0, 2, 1}, row 1 looks at entry 2 alone and finds its diagonal
    // there.
    for (int k = matrix._ptr[size_t(row)]; k < matrix._ptr[size_t(row) + 1]; ++k) {
        if (matrix._idx[size_t(k)] == row) {
            return matrix._v[size_t(k)];
        }
    }
    return 0.0f;
}

} // namespace

namespace {

// Adds about a millionth of the largest diagonal entry to the six diagonal entries of a body in a
// static solve. Without inertia a direction that nothing holds has zero stiffness, and the shift
// keeps it from making the matrix singular. The scale follows the body's own stiffness: a largest
// entry of 2e6 adds about 2.
void RegulariseStaticBlock(Registry& registry, const StaticBlockCandidate& candidate) {
    constexpr float kRegularisation = 9.99999997e-7f;
    const entt::entity entity = candidate.entity;
    const CTimeIntegratorState* intState = candidate.intState;
    CActorSnle* snle = candidate.snle;
    // A finite step size means that the inertia term could already fill the block, so only an
    // infinite one, or a NaN, goes on. Actors outside the solver are skipped.
    if (intState == nullptr || snle == nullptr || std::isfinite(intState->stageStepSize) || !snle->useInSolver) {
        return;
    }
    auto* block = std::get_if<Matrix<real>>(&snle->fullDResidual);
    if (block == nullptr || block->Rows() != 6 || block->Cols() != 6) {
        return;
    }
    float diagonal[6];
    for (int i = 0; i < 6; ++i) {
        diagonal[i] = (*block)(i, i);
    }
    const auto* member = registry.try_get<CGroupMemberInfo>(entity);
    const auto* offset = registry.try_get<CDofOffset>(entity);
    const auto* constraints =
        member != nullptr && registry.valid(member->group) ? registry.try_get<CCompoundConstraintSnle>(member->group)
                                                           : nullptr;
    // The constraint matrix is indexed directly with the body's global offset, which holds only
    // when its block starts at row 0 and column 0.
    if (offset != nullptr && constraints != nullptr && constraints->useInSolver &&
        !constraints->dresiduals.empty() && constraints->dresiduals.front().rOffset == 0 &&
        constraints->dresiduals.front().cOffset == 0) {
        if (const auto* matrix = std::get_if<OwningSparseMatrix>(&constraints->dresiduals.front().matrix)) {
            // The constraint's entries count for the scale only and are not written to the block.
            // A body without stiffness of its own, held by a constraint of 5e5, thus still gets
            // about 0.5.
            for (int i = 0; i < 6; ++i) {
                diagonal[i] += ConstraintDiagonal(*matrix, offset->dofsOffset + i);
            }
        }
    }
    // Starting from zero keeps the shift from being negative. If no diagonal entry is positive,
    // nothing is added.
    float largest = 0.0f;
    for (const float d : diagonal) {
        largest = std::max(largest, d);
    }
    for (int i = 0; i < 6; ++i) {
        (*block)(i, i) += kRegularisation * largest;
    }
}

} // namespace

// Either pointer is null when the entity lacks the component, and RegulariseStaticBlock then skips
// it. They point into the registry's storage, so a candidate must be used before either component
// is removed.
StaticBlockCandidate StaticBlockCandidateOf(Registry& registry, entt::entity entity) {
    return {entity, registry.try_get<CTimeIntegratorState>(entity), registry.try_get<CActorSnle>(entity)};
}

// Looks the components up for each entity. The shift is added in place, so a second call on the
// same assembly would add it twice, and a call before EntityAssemble would be overwritten by it.
void RegulariseStaticBlocks(Registry& registry, Span<const entt::entity> rigidActors) {
    for (const entt::entity entity : rigidActors) {
        RegulariseStaticBlock(registry, StaticBlockCandidateOf(registry, entity));
    }
}

// The same for candidates gathered beforehand, which spares the two lookups per body. The group
// and constraint lookups still happen here.
void RegulariseStaticBlocks(Registry& registry, Span<const StaticBlockCandidate> candidates) {
    for (const StaticBlockCandidate& candidate : candidates) {
        RegulariseStaticBlock(registry, candidate);
    }
}

} // namespace rigid
} // namespace tarvo
