#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <btBulletDynamicsCommon.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "bullet_dynamics_world.h"
#include "mujoco_chain_model.h"

// The peers' seven-joint arm (and a 100-link chain of the same links) swinging under gravity for
// 5 s at h = 0.002 s, from every joint angle at 0.5 rad and at rest: a fixed base at (0, 0, 1),
// links 0.3 m long along their local x, 1 kg with the centre of mass at (0.15, 0, 0) and the
// principal inertia of a solid cylinder (0.0002, 0.0076, 0.0076), hinges about z, y, z, ... at the
// link origins; no damping, friction, limits, actuation or contact.
//
// - The scene: seven rigid links without colliders in maximal coordinates, each hinge two pivots
//   0.1 m apart on its axis (two RigidSphericalJoint constraints, the base's two
//   RigidPivotPosition constraints), stiffness 1e7 unless the argument k says otherwise, the
//   default solver (Backward Euler, Newton per step), on 0 workers (the stepping thread alone) or
//   16.
// - Bullet 3.24 f32 `arm_hinge`: the same links as btRigidBody with btHingeConstraint, sequential
//   impulse with 10 iterations, links never colliding.
// - MuJoCo 2.2.2 `arm`: the chain in reduced coordinates, semi-implicit Euler.
// The timed steps are the 5 s scenario (2500 steps) repeated, each repetition built untimed.
//
// Counters, from a fresh run untimed: the tip of the last link at 0.2 s ("tip_x/y/z"; the reduced
// coordinate runs give (0.29464, 1.16967, -0.22522) for seven links), the total energy change
// over 5 s ("dE_J"), the largest gap of a hinge's pivots at 5 s ("gap_mm"; 0 in reduced
// coordinates) and, for the scene, the most Newton iterations of the last step ("newton_iters").
//
//   build/release/bin/tarvo_arm_vs_bullet_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr double kStep = 0.002;
constexpr int kScenarioSteps = 2500;
constexpr int kTipSteps = 100;
constexpr double kGravity = 9.81;
constexpr double kLength = 0.3;
constexpr double kAngle = 0.5;
constexpr double kInertia[3] = {0.0002, 0.0076, 0.0076};
// Half the distance between a hinge's two pivots.
constexpr double kHalfPivotSpan = 0.05;

using Vec = std::array<double, 3>;
using Quat = std::array<double, 4>; // x, y, z, w

Quat Multiply(const Quat& a, const Quat& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

Vec Rotate(const Quat& q, const Vec& v) {
    const Vec u = {q[0], q[1], q[2]};
    const Vec c = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const Vec cc = {u[1] * c[2] - u[2] * c[1], u[2] * c[0] - u[0] * c[2], u[0] * c[1] - u[1] * c[0]};
    return {v[0] + 2.0 * (q[3] * c[0] + cc[0]), v[1] + 2.0 * (q[3] * c[1] + cc[1]), v[2] + 2.0 * (q[3] * c[2] + cc[2])};
}

Quat Conjugate(const Quat& q) {
    return {-q[0], -q[1], -q[2], q[3]};
}

Vec Axis(int joint) {
    return joint % 2 == 0 ? Vec{0.0, 0.0, 1.0} : Vec{0.0, 1.0, 0.0};
}

Vec Scaled(const Vec& v, double s) {
    return {v[0] * s, v[1] * s, v[2] * s};
}

Vec Plus(const Vec& a, const Vec& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

double Distance(const Vec& a, const Vec& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The links' frames at t = 0 (origin at the joint, x along the link).
struct Frame {
    Quat rotation;
    Vec origin;
};

std::vector<Frame> StartFrames(int links) {
    std::vector<Frame> frames;
    Frame f{{0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 1.0}};
    for (int i = 0; i < links; ++i) {
        if (i > 0) {
            f.origin = Plus(f.origin, Rotate(f.rotation, {kLength, 0.0, 0.0}));
        }
        const Vec a = Axis(i);
        const double s = std::sin(0.5 * kAngle);
        f.rotation = Multiply(f.rotation, {a[0] * s, a[1] * s, a[2] * s, std::cos(0.5 * kAngle)});
        frames.push_back(f);
    }
    return frames;
}

// Kinetic plus potential energy of links with the given centre-of-mass frames and velocities.
double TotalEnergy(const std::vector<Quat>& rotations, const std::vector<Vec>& centres, const std::vector<Vec>& velocities,
              const std::vector<Vec>& spins) {
    double energy = 0.0;
    for (size_t i = 0; i < rotations.size(); ++i) {
        const Vec& v = velocities[i];
        const Vec w = Rotate(Conjugate(rotations[i]), spins[i]);
        energy += 0.5 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        energy += 0.5 * (kInertia[0] * w[0] * w[0] + kInertia[1] * w[1] * w[1] + kInertia[2] * w[2] * w[2]);
        energy += kGravity * centres[i][2];
    }
    return energy;
}

struct Checks {
    Vec tip{};
    double energyChange = 0.0;
    double gap = 0.0;
};

// ---- the scene

class TarvoArm {
public:
    TarvoArm(int links, int workers, float stiffness)
        : _context(tarvo::CreateContext(workers)), _scene(_context->CreateScene("arm")) {
        _scene->SetGravity({0.0f, 0.0f, float(-kGravity)});
        tarvo::Error error;
        // A thin box along the link; its mass properties are given, not computed from it.
        const float h = 0.02f;
        std::vector<float> corners;
        for (int c = 0; c < 8; ++c) {
            corners.push_back((c & 1) != 0 ? float(kLength) : 0.0f);
            corners.push_back((c & 2) != 0 ? h : -h);
            corners.push_back((c & 4) != 0 ? h : -h);
        }
        const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                            2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
        const tarvo::ShapeHandle shape =
            _context->CreateTriMeshShape(tarvo::Span<const float>(corners.data(), corners.size()),
                                         tarvo::Span<const int>(triangles.data(), triangles.size()), error);
        const std::vector<Frame> frames = StartFrames(links);
        for (const Frame& f : frames) {
            tarvo::RigidActorParams params;
            params.shape = shape;
            params.colliderType = tarvo::ColliderType::None;
            params.mass = 1.0f;
            params.centerOfMass = tarvo::NdArray<float, 3>{float(kLength / 2.0), 0.0f, 0.0f};
            params.momentOfInertia =
                tarvo::NdArray<float, 6>{float(kInertia[0]), 0.0f, 0.0f, float(kInertia[1]), 0.0f, float(kInertia[2])};
            params.worldFromLocal.rotation = {float(f.rotation[0]), float(f.rotation[1]), float(f.rotation[2]),
                                              float(f.rotation[3])};
            params.worldFromLocal.translation = {float(f.origin[0]), float(f.origin[1]), float(f.origin[2])};
            _links.push_back(_scene->CreateRigidActor(params, error));
        }
        for (int i = 0; i < links && error.IsOK(); ++i) {
            const Vec a = Axis(i);
            for (const double side : {-kHalfPivotSpan, kHalfPivotSpan}) {
                const Vec along = Scaled(a, side);
                if (i == 0) {
                    tarvo::RigidPivotPositionConstraintParams pivot;
                    pivot.stiffness = stiffness;
                    pivot.localPosition = Float3(along);
                    pivot.targetPosition = Float3(Plus(frames[0].origin, Rotate(frames[0].rotation, along)));
                    pivot.actor = _links[0]->GetHandle();
                    _pivots.push_back(_scene->CreateRigidPivotPositionConstraint(pivot, error));
                } else {
                    tarvo::RigidSphericalJointConstraintParams pivot;
                    pivot.stiffness = stiffness;
                    pivot.localPosA = Float3(Plus({kLength, 0.0, 0.0}, along));
                    pivot.localPosB = Float3(along);
                    pivot.actorA = _links[size_t(i) - 1]->GetHandle();
                    pivot.actorB = _links[size_t(i)]->GetHandle();
                    _pivots.push_back(_scene->CreateRigidSphericalJointConstraint(pivot, error));
                }
            }
        }
        _ok = error.IsOK();
        if (!_ok) {
            std::fprintf(stderr, "scene: %s\n", error.GetMessage());
        }
    }
    ~TarvoArm() { tarvo::DestroyContext(_context); }
    TarvoArm(const TarvoArm&) = delete;
    TarvoArm& operator=(const TarvoArm&) = delete;

    bool Ok() const { return _ok; }
    void Step() { _scene->Step(kStep); }
    int NewtonIterations() const { return _scene->GetSolverStats().maxNewtonIterations; }

    Vec Tip() {
        tarvo::Error error;
        const tarvo::TransformRT t = _links.back()->GetCenterOfMassTransform(error);
        return Plus(Vec{t.translation[0], t.translation[1], t.translation[2]},
                    Rotate(QuatOf(t.rotation), {kLength / 2.0, 0.0, 0.0}));
    }

    double Energy() {
        std::vector<Quat> rotations;
        std::vector<Vec> centres, velocities, spins;
        tarvo::Error error;
        for (tarvo::Actor* link : _links) {
            const tarvo::TransformRT t = link->GetCenterOfMassTransform(error);
            rotations.push_back(QuatOf(t.rotation));
            centres.push_back({t.translation[0], t.translation[1], t.translation[2]});
            velocities.push_back(VecOf(link->GetLinearVelocity(error)));
            spins.push_back(VecOf(link->GetAngularVelocity(error)));
        }
        return TotalEnergy(rotations, centres, velocities, spins);
    }

    // The largest distance between the two points a pivot holds together.
    double Gap() const {
        double gap = 0.0;
        for (const tarvo::Constraint* pivot : _pivots) {
            const tarvo::DynamicArray<float> r = pivot->EvaluateConstraint();
            double squared = 0.0;
            for (const float v : r) {
                squared += double(v) * double(v);
            }
            gap = std::max(gap, std::sqrt(squared));
        }
        return gap;
    }

private:
    static tarvo::NdArray<float, 3> Float3(const Vec& v) { return {float(v[0]), float(v[1]), float(v[2])}; }
    static Vec VecOf(const tarvo::NdArray<float, 3>& v) { return {v[0], v[1], v[2]}; }
    static Quat QuatOf(const tarvo::Quaternion& q) { return {q.x, q.y, q.z, q.w}; }

    tarvo::Context* _context;
    tarvo::Scene* _scene;
    std::vector<tarvo::Actor*> _links;
    std::vector<tarvo::Constraint*> _pivots;
    bool _ok = false;
};

// ---- Bullet: rigid bodies and hinges

class BulletArm {
public:
    BulletArm(int links, int /*workers*/, float /*stiffness*/) {
        _world.setGravity(btVector3(0.0f, 0.0f, btScalar(-kGravity)));
        _world.getSolverInfo().m_numIterations = 10;
        const std::vector<Frame> frames = StartFrames(links);
        const btVector3 inertia{btScalar(kInertia[0]), btScalar(kInertia[1]), btScalar(kInertia[2])};
        for (const Frame& f : frames) {
            // Bullet's body frame is the centre-of-mass frame.
            const Vec centre = Plus(f.origin, Rotate(f.rotation, {kLength / 2.0, 0.0, 0.0}));
            const btTransform start(btQuaternion(btScalar(f.rotation[0]), btScalar(f.rotation[1]),
                                                 btScalar(f.rotation[2]), btScalar(f.rotation[3])),
                                    btVector3(btScalar(centre[0]), btScalar(centre[1]), btScalar(centre[2])));
            btRigidBody::btRigidBodyConstructionInfo info(1.0f, nullptr, &_shape, inertia);
            info.m_startWorldTransform = start;
            auto body = std::make_unique<btRigidBody>(info);
            body->setActivationState(DISABLE_DEACTIVATION);
            // A mask of 0: no link meets another in the broad phase.
            _world.addRigidBody(body.get(), 1, 0);
            _bodies.push_back(std::move(body));
        }
        const btVector3 startOfLink(btScalar(-kLength / 2.0), 0.0f, 0.0f);
        const btVector3 endOfLink(btScalar(kLength / 2.0), 0.0f, 0.0f);
        for (int i = 0; i < links; ++i) {
            const Vec a = Axis(i);
            const btVector3 axis{btScalar(a[0]), btScalar(a[1]), btScalar(a[2])};
            std::unique_ptr<btHingeConstraint> hinge;
            if (i == 0) {
                hinge = std::make_unique<btHingeConstraint>(*_bodies[0], startOfLink, axis);
            } else {
                hinge = std::make_unique<btHingeConstraint>(*_bodies[size_t(i) - 1], *_bodies[size_t(i)], endOfLink,
                                                            startOfLink, axis, axis);
            }
            _world.addConstraint(hinge.get(), true);
            _hinges.push_back(std::move(hinge));
        }
    }
    ~BulletArm() {
        for (auto& hinge : _hinges) {
            _world.removeConstraint(hinge.get());
        }
        for (auto& body : _bodies) {
            _world.removeRigidBody(body.get());
        }
    }
    BulletArm(const BulletArm&) = delete;
    BulletArm& operator=(const BulletArm&) = delete;

    bool Ok() const { return true; }
    void Step() { _world.stepSimulation(btScalar(kStep), 1, btScalar(kStep)); }
    int NewtonIterations() const { return 0; }

    Vec Tip() const {
        const btTransform& t = _bodies.back()->getCenterOfMassTransform();
        const btVector3 tip = t * btVector3(btScalar(kLength / 2.0), 0.0f, 0.0f);
        return {tip.x(), tip.y(), tip.z()};
    }

    double Energy() const {
        std::vector<Quat> rotations;
        std::vector<Vec> centres, velocities, spins;
        for (const auto& body : _bodies) {
            const btTransform& t = body->getCenterOfMassTransform();
            const btQuaternion q = t.getRotation();
            rotations.push_back({q.x(), q.y(), q.z(), q.w()});
            centres.push_back({t.getOrigin().x(), t.getOrigin().y(), t.getOrigin().z()});
            const btVector3& v = body->getLinearVelocity();
            const btVector3& w = body->getAngularVelocity();
            velocities.push_back({v.x(), v.y(), v.z()});
            spins.push_back({w.x(), w.y(), w.z()});
        }
        return TotalEnergy(rotations, centres, velocities, spins);
    }

    // The largest distance between a hinge's pivot seen from its two bodies.
    double Gap() const {
        double gap = 0.0;
        for (const auto& hinge : _hinges) {
            const btVector3 a = hinge->getRigidBodyA().getCenterOfMassTransform() * hinge->getFrameOffsetA().getOrigin();
            const btVector3 b = hinge->getRigidBodyB().getCenterOfMassTransform() * hinge->getFrameOffsetB().getOrigin();
            gap = std::max(gap, Distance({a.x(), a.y(), a.z()}, {b.x(), b.y(), b.z()}));
        }
        return gap;
    }

private:
    BulletDynamicsWorld _parts;
    btDiscreteDynamicsWorld& _world = _parts.world;
    btEmptyShape _shape;
    std::vector<std::unique_ptr<btRigidBody>> _bodies;
    std::vector<std::unique_ptr<btHingeConstraint>> _hinges;
};

// ---- MuJoCo: the chain in reduced coordinates

class MujocoArm {
public:
    MujocoArm(int links, int /*workers*/, float /*stiffness*/) {
        char message[1000] = "";
        _model = bench::LoadChainModel(links, message, sizeof(message));
        if (_model == nullptr || _model->nbody != links + 1) {
            std::fprintf(stderr, "MuJoCo: %s\n", message);
            return;
        }
        _model->opt.enableflags |= mjENBL_ENERGY;
        _data = mj_makeData(_model);
        for (int j = 0; j < _model->nq; ++j) {
            _data->qpos[j] = kAngle;
        }
        mj_forward(_model, _data);
    }
    ~MujocoArm() {
        if (_data != nullptr) {
            mj_deleteData(_data);
        }
        if (_model != nullptr) {
            mj_deleteModel(_model);
        }
    }
    MujocoArm(const MujocoArm&) = delete;
    MujocoArm& operator=(const MujocoArm&) = delete;

    bool Ok() const { return _data != nullptr; }
    void Step() { mj_step(_model, _data); }
    int NewtonIterations() const { return 0; }

    // mj_step leaves the positions of the step's start in xpos: brought up to date first.
    Vec Tip() {
        mj_kinematics(_model, _data);
        const int b = _model->nbody - 1;
        const mjtNum* x = _data->xpos + 3 * b;
        const mjtNum* m = _data->xmat + 9 * b;
        return {x[0] + kLength * m[0], x[1] + kLength * m[3], x[2] + kLength * m[6]};
    }

    // MuJoCo's own potential and kinetic energy, brought up to date for the current state.
    double Energy() {
        mj_forward(_model, _data);
        return _data->energy[0] + _data->energy[1];
    }
    double Gap() const { return 0.0; }

private:
    mjModel* _model = nullptr;
    mjData* _data = nullptr;
};

template <typename Arm> Checks Measure(int links, int workers, float stiffness) {
    Checks checks;
    Arm arm(links, workers, stiffness);
    const double start = arm.Energy();
    for (int i = 0; i < kScenarioSteps; ++i) {
        arm.Step();
        if (i + 1 == kTipSteps) {
            checks.tip = arm.Tip();
        }
    }
    checks.energyChange = arm.Energy() - start;
    checks.gap = arm.Gap();
    return checks;
}

// Arguments: links, workers (the scene's; the peers have none), log10 of the pivots' stiffness
// (the scene's).
template <typename Arm> void StepArm(benchmark::State& state) {
    const int links = int(state.range(0));
    const int workers = int(state.range(1));
    const float stiffness = std::pow(10.0f, float(state.range(2)));
    auto arm = std::make_unique<Arm>(links, workers, stiffness);
    if (!arm->Ok()) {
        state.SkipWithError("the arm could not be built");
        return;
    }
    int stepsInScenario = 0;
    for (auto _ : state) {
        if (stepsInScenario == kScenarioSteps) {
            state.PauseTiming();
            arm.reset();
            arm = std::make_unique<Arm>(links, workers, stiffness);
            stepsInScenario = 0;
            state.ResumeTiming();
        }
        arm->Step();
        ++stepsInScenario;
    }
    state.counters["newton_iters"] = arm->NewtonIterations();
    arm.reset();
    const Checks checks = Measure<Arm>(links, workers, stiffness);
    state.counters["tip_x"] = checks.tip[0];
    state.counters["tip_y"] = checks.tip[1];
    state.counters["tip_z"] = checks.tip[2];
    state.counters["dE_J"] = checks.energyChange;
    state.counters["gap_mm"] = 1000.0 * checks.gap;
}

void BM_TarvoArm(benchmark::State& state) {
    StepArm<TarvoArm>(state);
}
BENCHMARK(BM_TarvoArm)
    ->ArgNames({"links", "workers", "log10k"})
    ->Args({7, 0, 7})
    ->Args({7, 16, 7})
    ->Args({100, 0, 7})
    ->Args({7, 0, 5})
    ->Args({7, 0, 6})
    ->Args({7, 0, 8})
    ->Args({7, 0, 9})
    ->Unit(benchmark::kMicrosecond);

void BM_BulletArm(benchmark::State& state) {
    StepArm<BulletArm>(state);
}
BENCHMARK(BM_BulletArm)
    ->ArgNames({"links", "workers", "log10k"})
    ->Args({7, 0, 7})
    ->Args({100, 0, 7})
    ->Unit(benchmark::kMicrosecond);

void BM_MujocoArm(benchmark::State& state) {
    StepArm<MujocoArm>(state);
}
BENCHMARK(BM_MujocoArm)
    ->ArgNames({"links", "workers", "log10k"})
    ->Args({7, 0, 7})
    ->Args({100, 0, 7})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
