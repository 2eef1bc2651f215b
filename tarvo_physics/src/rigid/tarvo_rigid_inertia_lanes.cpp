/*
 * Computes a rigid body's inertia energy, gradient and Hessian in batches and stores them on each
 * body's stage inertia component. KeptInertiaLanes is called body by body: it filters, queues
 * pointers to the body's data, and on a full batch calls Finish, which runs the queue through
 * KeptRigidInertiaInLanes and writes the results back with the request and pose they belong to. A
 * part-filled queue stays pending until Finish is called, so a pass over bodies has to end with
 * that call, while the queued components are still in place. AddKeptInertiaTerms sums one body's
 * terms into the caller's accumulators.
 */
#include "rigid/tarvo_rigid_assembly.h"

#include <algorithm>
#include <cmath>

#include "rigid/tarvo_rigid.h"

// The inertia term of target 0 for the bodies whose stage-start terms are kept, eight bodies at a
// time in lanes, each lane taking the merit kernel's operations in its order.
namespace tarvo {

namespace {

using Lanes = Simd<float, 8>;
// Must equal the width of Lanes: the gather loop fills this many lanes, and the groups are cut to
// this size.
constexpr int kInertiaLanes = 8;

// Row-major 3 x 3 matrices of lanes.
struct LaneMat3 {
    Lanes m[9];
    Lanes& operator()(int i, int j) { return m[3 * i + j]; }
    const Lanes& operator()(int i, int j) const { return m[3 * i + j]; }
};

// The products below take the merit kernel's sums in its order, so that each lane's bits are its.
[[gnu::always_inline]] inline LaneMat3 MulLanes(const LaneMat3& a, const LaneMat3& b) {
    LaneMat3 c;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            c(r, k) = a(r, 0) * b(0, k) + a(r, 1) * b(1, k) + a(r, 2) * b(2, k);
        }
    }
    return c;
}

// a b^T.
[[gnu::always_inline]] inline LaneMat3 MulTransposedLanes(const LaneMat3& a, const LaneMat3& b) {
    LaneMat3 c;
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            c(r, k) = a(r, 0) * b(k, 0) + a(r, 1) * b(k, 1) + a(r, 2) * b(k, 2);
        }
    }
    return c;
}

[[gnu::always_inline]] inline Lanes TraceLanes(const LaneMat3& a) {
    return a(0, 0) + a(1, 1) + a(2, 2);
}

// Up to eight bodies; lanes past count repeat the first body and are not written.
void KeptInertiaLaneGroup(const KeptInertiaInput* bodies, int count, KeptInertiaTerms* out) {
    Lanes mass, dt, qx, qy, qz, qw;
    Lanes dv[3];
    LaneMat3 jw, l;
    for (int lane = 0; lane < kInertiaLanes; ++lane) {
        // With count = 3, lanes 3 to 7 copy body 0, so the divisions by dt below work on real
        // values in every lane. This reads bodies[0], so count must be at least 1.
        const KeptInertiaInput& b = bodies[lane < count ? lane : 0];
        const size_t at = size_t(lane);
        mass[at] = b.mass;
        dt[at] = b.dt;
        qx[at] = b.relative.x;
        qy[at] = b.relative.y;
        qz[at] = b.relative.z;
        qw[at] = b.relative.w;
        for (size_t i = 0; i < 3; ++i) {
            // Mean velocity over the stage less the velocity it started with, so a body that
            // coasts gives zero. Moving 0.02 in dt = 0.01 from a start velocity of 1.5 gives 2 -
            // 1.5 = 0.5.
            dv[i][at] = (b.x1->translation[i] - b.x0->translation[i]) / b.dt - b.velocity->vcom[i];
        }
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                jw(i, j)[at] = b.kept->jw(i, j);
                l(i, j)[at] = b.kept->l(i, j);
            }
        }
    }
    // D = R1 R0^T - I (rigid::RotationMinusIdentity).
    LaneMat3 d;
    // Written straight from the unit quaternion, so that a small rotation does not lose its digits
    // in a subtraction from 1. A quarter turn about z (qz = qw = 0.7071) gives -1 at (0, 0), (1,
    // 1) and (0, 1), 1 at (1, 0) and 0 elsewhere.
    d(0, 0) = -2.0f * (qy * qy + qz * qz);
    d(1, 1) = -2.0f * (qx * qx + qz * qz);
    d(2, 2) = -2.0f * (qx * qx + qy * qy);
    d(0, 1) = 2.0f * (qx * qy - qw * qz);
    d(1, 0) = 2.0f * (qx * qy + qw * qz);
    d(0, 2) = 2.0f * (qx * qz + qw * qy);
    d(2, 0) = 2.0f * (qx * qz - qw * qy);
    d(1, 2) = 2.0f * (qy * qz - qw * qx);
    d(2, 1) = 2.0f * (qy * qz + qw * qx);
    const LaneMat3 dJw = MulLanes(d, jw);
    const Lanes translational = 0.5f * mass * (dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
    const Lanes deviation = TraceLanes(MulTransposedLanes(dJw, d)) / (2.0f * dt * dt);
    const Lanes coupling = TraceLanes(MulTransposedLanes(dJw, l)) / dt;
    const Lanes massOverDt = 1.0f * (mass / dt);
    const Lanes translationalHessian = 1.0f * mass / (dt * dt);
    const LaneMat3 jwLt = MulTransposedLanes(jw, l);
    const LaneMat3 dJwLt = MulTransposedLanes(dJw, l);
    LaneMat3 x;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            // With R = I + D this is X = D Jw + dt R Jw L^T. Its skew part gives the rotational
            // gradient, and its sum with Jw the rotational Hessian.
            x(a, b) = dJw(a, b) + dt * jwLt(a, b) + dt * dJwLt(a, b);
        }
    }
    const Lanes inverseDt2 = Lanes::Splat(1.0f) / (dt * dt);
    // vee of (X - X^T) / dt^2, each entry scaled as the kernel's Scale does (plus 0 * 0).
    const auto skew = [&](int i, int j) { return inverseDt2 * (1.0f * x(i, j) + -1.0f * x(j, i)) + 0.0f * 0.0f; };
    // The index pairs pick the x, y and z components of the axial vector. Swapping a pair flips
    // the sign of that component of the gradient.
    const Lanes g[3] = {skew(2, 1), skew(0, 2), skew(1, 0)};
    LaneMat3 q;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            q(a, b) = inverseDt2 * (1.0f * jw(a, b) + 1.0f * x(a, b)) + 0.0f * 0.0f;
        }
    }
    const Lanes traceQ = TraceLanes(q);
    LaneMat3 h;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            const float identity = a == b ? 1.0f : 0.0f;
            // H = tr(Q) I - (Q + Q^T) / 2, built in two steps to keep the order of rounding. Q =
            // diag(1, 2, 3) gives H = diag(5, 4, 3).
            h(a, b) = 1.0f * (traceQ * identity + -0.5f * q(a, b)) + -0.5f * q(b, a);
        }
    }
    for (int lane = 0; lane < count; ++lane) {
        const size_t at = size_t(lane);
        KeptInertiaTerms& t = out[lane];
        t.translational = translational[at];
        t.deviation = deviation[at];
        t.coupling = coupling[at];
        for (size_t i = 0; i < 3; ++i) {
            // The derivative of 0.5 m |dv|^2 by the end position: dv changes by 1 / dt per unit
            // moved, which leaves m dv / dt.
            t.gradient[i] = massOverDt[at] * dv[i][at];
            t.gradient[3 + i] = g[i][at];
        }
        t.translationalHessian = translationalHessian[at];
        for (int i = 0; i < 9; ++i) {
            t.rotationalHessian[i] = h.m[i][at];
        }
    }
}

} // namespace

// Cuts the bodies into groups of eight and a rest: 19 bodies run as 8, 8 and 3. The entry out[i]
// belongs to bodies[i], so out needs room for bodies.size() entries; an empty span writes nothing.
void KeptRigidInertiaInLanes(Span<const KeptInertiaInput> bodies, KeptInertiaTerms* out) {
    for (size_t first = 0; first < bodies.size(); first += kInertiaLanes) {
        const int count = int(std::min(bodies.size() - first, size_t(kInertiaLanes)));
        KeptInertiaLaneGroup(bodies.data() + first, count, out + first);
    }
}

// Adds to what the accumulators hold, and a null pointer skips that part. The coupling and the
// prediction enter the energy with a minus sign. Translation takes the first three indices and
// rotation the last three; the term has no block between them, so the rest of the Hessian is left
// as it is.
void AddKeptInertiaTerms(const KeptInertiaTerms& terms, float prediction, double* energy, RigidGradient* gradient,
                         RigidHessian* hessian) {
    if (energy != nullptr) {
        *energy += double(terms.translational);
        *energy += double(terms.deviation);
        *energy -= double(terms.coupling);
        *energy -= double(prediction);
    }
    if (gradient != nullptr) {
        for (size_t i = 0; i < 6; ++i) {
            (*gradient)[i] += terms.gradient[i];
        }
    }
    if (hessian != nullptr) {
        for (int i = 0; i < 3; ++i) {
            (*hessian)(i, i) += terms.translationalHessian;
        }
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                (*hessian)(3 + i, 3 + j) += terms.rotationalHessian[3 * i + j];
            }
        }
    }
}

namespace rigid {

void KeptInertiaLanes::operator()(
    const AssemblyParams& params, entt::entity /*entity*/, CActorSnle& /*outActorSnle*/, entt::get_t<TagRigidActor>,
    ecs::OptionalTag<TagUseGravity> /*useGravity*/, ecs::OptionalTag<TagUseInertia> useInertia,
    ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEulerInertia, ecs::CtxGlobal<const CSceneGravity> /*gravity*/,
    const CTimeIntegratorState& intState, const CRigidState<TimeStep::Current>& current,
    const CRigidState<TimeStep::StageStart>& stageStart, const CRigidVel<TimeStep::StageStart>& stageStartVel,
    const CRigidBodyInertia& inertia, const CExternalForces& /*externalForces*/,
    ecs::OptionalTag<TagUseContact> /*useContact*/, ecs::OptionalTag<TagQueryActiveContacts> /*queryActiveContacts*/,
    ContactRead /*contactRead*/, ecs::CtxGlobal<const CSimulationParams> /*simulation*/,
    const CColliderInfo* /*colliderInfo*/, const CContactSamples<TimeStep::Current>* /*samples*/,
    CActiveCollisions<ContactType::Async, TimeStep::Current>* /*collisions*/, const CRigidStageRotation* stageRotation,
    CRigidStageInertia* stageInertia) {
    const uint8_t request = AssemblyRequest(params);
    const float dt = intState.stageStepSize;
    if (params.gradTarget != GradTarget::CurrentState || request == 0 || !useInertia || useNewtonEulerInertia ||
        stageInertia == nullptr || !std::isfinite(dt)) {
        return;
    }
    // Bodies whose kept terms would be formed again, or whose prediction energy is still to be
    // found, go through the merit kernel alone.
    const RigidStageInertiaTerms& kept = stageInertia->terms;
    // The kept terms depend on the stage's start state and second moment, so they count only while
    // these still match. The prediction matters only when bit 0 of the request is set.
    if (!kept.valid || !KeptStageTermsHold(kept, stageStart.value, stageStartVel.value, inertia.secondMoment) ||
        ((request & 1) != 0 && !kept.hasPrediction)) {
        return;
    }
    KeptInertiaInput& input = _inputs[_count];
    input.mass = inertia.mass;
    input.dt = dt;
    // The states are queued by address and read again in Finish, so they must neither move nor
    // change until then.
    input.x1 = &current.value;
    input.x0 = &stageStart.value;
    input.velocity = &stageStartVel.value;
    input.relative = StageRotation(stageRotation, current.value.rotation, stageStart.value.rotation);
    input.kept = &kept;
    _owners[_count] = stageInertia;
    _requests[_count] = request;
    if (++_count == kLanes) {
        Finish();
    }
}

void KeptInertiaLanes::Finish() {
    // A pass of lanes costs about what two bodies cost alone: fewer go through the merit kernel.
    constexpr int kFewestInLanes = 3;
    // A queue of one or two bodies is dropped without marking lanesReady on its owners; the count
    // is still reset, so the next batch starts at slot 0.
    if (_count < kFewestInLanes) {
        _count = 0;
        return;
    }
    KeptInertiaTerms terms[kLanes];
    KeptRigidInertiaInLanes(Span<const KeptInertiaInput>(_inputs, size_t(_count)), terms);
    for (int i = 0; i < _count; ++i) {
        CRigidStageInertia& owner = *_owners[i];
        owner.lanes = terms[i];
        owner.lanesReady = true;
        owner.lanesRequest = _requests[i];
        // The pose is copied by value, so it still tells which pose the terms were computed for
        // after the body has moved on.
        owner.lanesPose = *_inputs[i].x1;
    }
    _count = 0;
}

} // namespace rigid
} // namespace tarvo
