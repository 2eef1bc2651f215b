#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <BulletDynamics/Featherstone/btMultiBody.h>
#include <BulletDynamics/Featherstone/btMultiBodyConstraintSolver.h>
#include <BulletDynamics/Featherstone/btMultiBodyDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>
#include <mujoco/mujoco.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "../tarvo_physics/phase_shares.h"
#include "mujoco_chain_model.h"
#include "tarvo_seven_joint_arm.h"
#include "mujoco_held_arm.h"
#include "mujoco_model.h"

// The seven-joint arm of the peers' workload 1d: a fixed base at (0, 0, 1), link i 0.3 m long
// along its local +x with joint i at its start, axes z, y, z, y, z, y, z in the link frame, every
// link 1 kg with its centre of mass at (0.15, 0, 0) and principal inertia (0.0002, 0.0076,
// 0.0076); all joints at 0.5 rad and at rest, gravity (0, 0, -9.81), h = 0.002 s. No damping,
// friction, limits or contact.
//
// - The scene: the public interface, each link a 0.3 x 0.04 x 0.04 m box without a collider and
//   with the workload's mass properties, the default solver settings (BackwardEuler), on 0 or 16
//   workers, with 1 arm or 64 arms (each its own island).
// - MuJoCo 2.2.2: hinge joints, explicit inertials, contact disabled, semi-implicit Euler.
// - Bullet 3.24 btMultiBody (arm_mb): seven revolute links on a fixed base, no damping, the
//   gyroscopic term on, in a btMultiBodyDynamicsWorld with btMultiBodyConstraintSolver.
// The timed loop runs the workload's 2500-step scenario again and again, each run from a fresh
// arm made untimed. Counters: "newton_iters" (the most Newton iterations of any island's stage in
// the last timed step) and "tip_mm", the distance of link 6's tip at t = 0.2 s from the exact
// (0.29411, 1.17159, -0.22259), in mm. BM_TarvoArm also gives the step's phase shares
// ("share_prestep", "share_assembly", "share_solve", ...: phase_shares.h) over 100 untimed steps.
//
// The held arm: the same arm kept at its start pose against gravity. Ours by a pose controller of
// joint tracking stiffness 1e4 and damping 1e2 whose target is reset to the 0.5 rad pose; MuJoCo's
// by position actuators of kp 1e4 on hinges of damping 1e2 (models/held_arm7.xml), ctrl 0.5.
// "hold_mrad" is the largest joint error at the end of a 2500-step scenario, in mrad, and
// "newton_iters_mean" (also of the one free arm) the mean over a scenario of each step's most
// Newton iterations; "assemblies_full" and "assemblies_residual" the islands' assembly passes an arm's
// step takes over a scenario, with the derivative and without it (the residual alone); compare
// BM_TarvoHeldArm with BM_MujocoHeldArm and with BM_TarvoArm/arms:1/workers:0 (the same arm
// without a controller).
//
//   build/release/bin/tarvo_arm_vs_peers_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr double kStep = 0.002;
constexpr int kScenarioSteps = 2500;
constexpr int kTipSteps = 100;
constexpr double kExactTip[3] = {0.29411, 1.17159, -0.22259};

double TipMillimetres(const double tip[3]) {
    const double d[3] = {tip[0] - kExactTip[0], tip[1] - kExactTip[1], tip[2] - kExactTip[2]};
    return 1000.0 * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

class TarvoArms {
public:
    // With tendons, every arm carries two spatial tendons, each pulled by a force-control actuator.
    // Held, every arm carries a pose controller that holds the start pose.
    TarvoArms(int arms, int workers, bool tendons = false, bool held = false)
        : _context(tarvo::CreateContext(workers)), _scene(_context->CreateScene("arm")) {
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        tarvo::Error error;
        const tarvo::ArticulatedActorParams params = bench::TarvoSevenJointArm(_context, error);
        const std::vector<float> joints(7, 0.5f);
        for (int a = 0; a < arms; ++a) {
            tarvo::Actor* arm = _scene->CreateArticulatedActor(params, error);
            if (arm != nullptr) {
                arm->SetArticulatedPoseFromJoints(tarvo::Span<const float>(joints.data(), joints.size()), error);
                if (tendons) {
                    AddTendons(arm, error);
                }
                if (held) {
                    tarvo::PoseControllerParams gains;
                    gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
                    arm->AddPoseController(gains, error);
                    arm->ResetTargetPose(tarvo::Span<const float>(joints.data(), joints.size()), error);
                }
                _arms.push_back(arm);
            }
        }
        _ok = error.IsOK() && int(_arms.size()) == arms;
    }
    ~TarvoArms() { tarvo::DestroyContext(_context); }

    bool Ok() const { return _ok; }
    void Step() { _scene->Step(float(kStep)); }
    void ReportPhaseShares(benchmark::State& state, int steps) { bench::ReportPhaseShares(state, _scene, kStep, steps); }

    // A tendon from the base link to the elbow and one along the forearm, 2 N each.
    static void AddTendons(tarvo::Actor* arm, tarvo::Error& error) {
        using tarvo::RoutingElement;
        using tarvo::RoutingElementType;
        const RoutingElement routes[2][2] = {
            {{RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.02f}, 0.0f},
             {RoutingElementType::Waypoint, 3, {0.1f, 0.0f, 0.02f}, 0.0f}},
            {{RoutingElementType::Waypoint, 3, {0.2f, 0.02f, 0.0f}, 0.0f},
             {RoutingElementType::Waypoint, 6, {0.2f, 0.02f, 0.0f}, 0.0f}},
        };
        for (const auto& route : routes) {
            tarvo::experimental::SpatialTendonParams tendon;
            tendon.routingElements.push_back(route[0]);
            tendon.routingElements.push_back(route[1]);
            const int index = tarvo::experimental::AddSpatialTendon(arm, tendon, error);
            tarvo::experimental::AttachForceControlActuator(arm, index, {2.0f, false}, error);
        }
    }
    int NewtonIterations() const { return _scene->GetSolverStats().maxNewtonIterations; }
    tarvo::SolverStats Stats() const { return _scene->GetSolverStats(); }
    // The first arm's largest joint distance from the held 0.5 rad pose.
    double HoldError() {
        tarvo::Error error;
        std::vector<float> pose(7);
        _arms[0]->GetArticulatedPose(tarvo::Span<float>(pose.data(), pose.size()), error);
        double largest = 0.0;
        for (const float q : pose) {
            largest = std::max(largest, std::fabs(double(q) - 0.5));
        }
        return largest;
    }
    void Tip(double out[3]) {
        tarvo::Error error;
        std::vector<tarvo::TransformRT> links(7);
        _arms[0]->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(links.data(), links.size()), error);
        const tarvo::NdArray<float, 3> p = links[6].rotation.Rotate(tarvo::NdArray<float, 3>{0.3f, 0.0f, 0.0f});
        for (int k = 0; k < 3; ++k) {
            out[k] = double(p[k]) + double(links[6].translation[k]);
        }
    }

private:
    tarvo::Context* _context;
    tarvo::Scene* _scene;
    std::vector<tarvo::Actor*> _arms;
    bool _ok = false;
};

class MujocoArm {
public:
    MujocoArm() : _mujoco(LoadArm()) {
        if (!_mujoco.Ok()) {
            return;
        }
        for (int i = 0; i < 7; ++i) {
            _mujoco.data->qpos[i] = 0.5;
        }
        mj_forward(_mujoco.model, _mujoco.data);
    }
    bool Ok() const { return _mujoco.Ok(); }
    void Step() { mj_step(_mujoco.model, _mujoco.data); }
    void Tip(double out[3]) {
        mj_kinematics(_mujoco.model, _mujoco.data);
        const double* R = _mujoco.data->xmat + 9 * 7;
        const double* x = _mujoco.data->xpos + 3 * 7;
        for (int k = 0; k < 3; ++k) {
            out[k] = x[k] + R[3 * k] * 0.3;
        }
    }

private:
    static mjModel* LoadArm() {
        char message[1000] = "";
        return bench::LoadChainModel(7, message, sizeof(message));
    }

    bench::MujocoModel _mujoco;
};

// The held arm of models/held_arm7.xml, its actuators' targets at the start pose.
class BulletArm {
public:
    BulletArm()
        : _dispatcher(&_configuration), _world(&_dispatcher, &_broadphase, &_solver, &_configuration) {
        _world.setGravity(btVector3(0, 0, -9.81));
        _body = std::make_unique<btMultiBody>(7, btScalar(0), btVector3(0, 0, 0), true, false);
        _body->setBaseWorldTransform(btTransform(btQuaternion::getIdentity(), btVector3(0, 0, 1)));
        for (int i = 0; i < 7; ++i) {
            const btVector3 axis = i % 2 == 0 ? btVector3(0, 0, 1) : btVector3(0, 1, 0);
            const btVector3 fromParentCom = i == 0 ? btVector3(0, 0, 0) : btVector3(0.15, 0, 0);
            _body->setupRevolute(i, 1.0, btVector3(0.0002, 0.0076, 0.0076), i - 1, btQuaternion::getIdentity(), axis,
                                 fromParentCom, btVector3(0.15, 0, 0), true);
        }
        _body->finalizeMultiDof();
        _body->setLinearDamping(0);
        _body->setAngularDamping(0);
        _body->setUseGyroTerm(true);
        _body->setMaxCoordinateVelocity(1e6);
        for (int i = 0; i < 7; ++i) {
            _body->setJointPos(i, 0.5);
        }
        _world.addMultiBody(_body.get());
    }
    ~BulletArm() { _world.removeMultiBody(_body.get()); }
    void Step() { _world.stepSimulation(btScalar(kStep), 0, btScalar(kStep)); }
    void Tip(double out[3]) {
        btAlignedObjectArray<btQuaternion> rotations;
        btAlignedObjectArray<btVector3> offsets;
        _body->forwardKinematics(rotations, offsets);
        // Link frames sit at the centre of mass: the tip is 0.15 m further along the local x.
        const btTransform com = _body->getLink(6).m_cachedWorldTransform;
        const btVector3 tip = com * btVector3(0.15, 0, 0);
        for (int k = 0; k < 3; ++k) {
            out[k] = tip[k];
        }
    }

private:
    btDefaultCollisionConfiguration _configuration;
    btCollisionDispatcher _dispatcher;
    btDbvtBroadphase _broadphase;
    btMultiBodyConstraintSolver _solver;
    btMultiBodyDynamicsWorld _world;
    std::unique_ptr<btMultiBody> _body;
};

template <typename Arm, typename Make> double TipAfterFirstSteps(Make make) {
    auto arm = make();
    for (int i = 0; i < kTipSteps; ++i) {
        arm->Step();
    }
    double tip[3];
    arm->Tip(tip);
    return TipMillimetres(tip);
}

// The timed scenarios, each arm made afresh untimed.
template <typename Make> void RunScenarios(benchmark::State& state, Make make) {
    auto arm = make();
    int step = 0;
    for (auto _ : state) {
        if (step == kScenarioSteps) {
            state.PauseTiming();
            arm.reset();
            arm = make();
            step = 0;
            state.ResumeTiming();
        }
        arm->Step();
        ++step;
    }
}

template <typename Make> void Run(benchmark::State& state, Make make) {
    const double tipMm = TipAfterFirstSteps<void>(make);
    RunScenarios(state, make);
    state.counters["tip_mm"] = tipMm;
}

// Over one scenario of `arms` arms: the mean of each step's most Newton iterations of any island's
// stage, and of an arm's assembly passes a step with the derivative and without it.
struct ScenarioCounts {
    double newtonIterations = 0.0;
    double fullAssemblies = 0.0;
    double residualAssemblies = 0.0;
};

ScenarioCounts CountScenario(TarvoArms& scenario, int arms) {
    ScenarioCounts counts;
    for (int i = 0; i < kScenarioSteps; ++i) {
        scenario.Step();
        const tarvo::SolverStats stats = scenario.Stats();
        counts.newtonIterations += stats.maxNewtonIterations;
        counts.fullAssemblies += double(stats.derivativeAssemblies);
        counts.residualAssemblies += double(stats.residualAssemblies);
    }
    counts.newtonIterations /= kScenarioSteps;
    counts.fullAssemblies /= double(kScenarioSteps) * arms;
    counts.residualAssemblies /= double(kScenarioSteps) * arms;
    return counts;
}

void ReportAssemblies(benchmark::State& state, const ScenarioCounts& counts) {
    state.counters["assemblies_full"] = counts.fullAssemblies;
    state.counters["assemblies_residual"] = counts.residualAssemblies;
}

void BM_TarvoArm(benchmark::State& state) {
    const int arms = int(state.range(0));
    const int workers = int(state.range(1));
    const auto make = [arms, workers] { return std::make_unique<TarvoArms>(arms, workers); };
    if (!make()->Ok()) {
        state.SkipWithError("the arm could not be made");
        return;
    }
    int iterations = 0;
    TarvoArms probe(arms, workers);
    probe.Step();
    iterations = probe.NewtonIterations();
    probe.ReportPhaseShares(state, 100);
    TarvoArms scenario(arms, workers);
    const ScenarioCounts counts = CountScenario(scenario, arms);
    if (arms == 1) {
        state.counters["newton_iters_mean"] = counts.newtonIterations;
    }
    ReportAssemblies(state, counts);
    Run(state, make);
    state.counters["newton_iters"] = iterations;
    state.counters["arm_steps"] = benchmark::Counter(double(state.iterations()) * arms, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarvoArm)->ArgNames({"arms", "workers"})->Args({1, 0})->Args({1, 16})->Args({64, 0})->Args({64, 16})
    ->Unit(benchmark::kMicrosecond);

// The same arm with two tendons and their force actuators, to compare with BM_TarvoArm/1/0.
void BM_TarvoArmWithTendons(benchmark::State& state) {
    const auto make = [] { return std::make_unique<TarvoArms>(1, 0, true); };
    if (!make()->Ok()) {
        state.SkipWithError("the arm could not be made");
        return;
    }
    TarvoArms scenario(1, 0, true);
    ReportAssemblies(state, CountScenario(scenario, 1));
    Run(state, make);
}
BENCHMARK(BM_TarvoArmWithTendons)->Unit(benchmark::kMicrosecond);

// The largest joint error of a held arm at the end of one scenario.
template <typename Make> double HoldMilliradians(Make make) {
    auto arm = make();
    for (int i = 0; i < kScenarioSteps; ++i) {
        arm->Step();
    }
    return 1000.0 * arm->HoldError();
}

void BM_TarvoHeldArm(benchmark::State& state) {
    const auto make = [] { return std::make_unique<TarvoArms>(1, 0, false, true); };
    if (!make()->Ok()) {
        state.SkipWithError("the held arm could not be made");
        return;
    }
    TarvoArms probe(1, 0, false, true);
    const ScenarioCounts counts = CountScenario(probe, 1);
    const double holdMrad = HoldMilliradians(make);
    RunScenarios(state, make);
    state.counters["newton_iters_mean"] = counts.newtonIterations;
    ReportAssemblies(state, counts);
    state.counters["hold_mrad"] = holdMrad;
    state.counters["arm_steps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarvoHeldArm)->Unit(benchmark::kMicrosecond);

void BM_MujocoHeldArm(benchmark::State& state) {
    const auto make = [] { return std::make_unique<bench::MujocoHeldArm>(TARVO_HELD_ARM_MJCF); };
    if (!make()->Ok()) {
        state.SkipWithError("MuJoCo could not load the held arm");
        return;
    }
    const double holdMrad = HoldMilliradians(make);
    RunScenarios(state, make);
    state.counters["hold_mrad"] = holdMrad;
    state.counters["arm_steps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MujocoHeldArm)->Unit(benchmark::kMicrosecond);

void BM_MujocoArm(benchmark::State& state) {
    const auto make = [] { return std::make_unique<MujocoArm>(); };
    if (!make()->Ok()) {
        state.SkipWithError("MuJoCo could not load the arm");
        return;
    }
    Run(state, make);
    state.counters["arm_steps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MujocoArm)->Unit(benchmark::kMicrosecond);

void BM_BulletMultiBodyArm(benchmark::State& state) {
    Run(state, [] { return std::make_unique<BulletArm>(); });
    state.counters["arm_steps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulletMultiBodyArm)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
