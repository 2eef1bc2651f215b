#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>

#include "tarvo_box_scene.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "mujoco_model.h"

// The whole derivative of one step of a rigid scene beside MuJoCo 2.2.2's mjd_transitionFD
// (centred differences, eps 1e-6; no actuators or sensors, so B, C and D are empty). Workloads:
// 1, 10 and 100 free 0.1 m cubes of 1 kg in the air on a 10 x 10 grid 0.2 m apart, without
// colliders (MuJoCo: contact disabled), h = 0.01; and the ten-box stack on the plane (exactly
// touching, settled for 50 steps of 0.002 s, friction 1) with h = 0.002.
//
// The scene: GetStepJacobian over the states after two more steps (n = 6 x bodies; J1 and J2 are
// n x n each), on the calling thread. MuJoCo: the (2 nv) x (2 nv) transition matrix A at the same
// point. Both timed in the same iteration; the benchmark's time is the scene's, the counters give
// both per call and their ratio ("tarvo_over_mujoco", below 1 when the scene is faster).
//
//   build/release/bin/tarvo_step_jacobian_vs_mujoco_bench --benchmark_min_time=0.5

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kHalf = 0.05f;
constexpr int kStackSettleSteps = 50;

struct Workload {
    int cubes;
    bool stack;
};

// Argument 0..2: 1, 10, 100 free cubes; 3: the stack.
Workload WorkloadOf(int64_t arg) {
    switch (arg) {
    case 0:
        return {1, false};
    case 1:
        return {10, false};
    case 2:
        return {100, false};
    default:
        return {10, true};
    }
}

std::vector<std::array<float, 3>> Centres(const Workload& w) {
    std::vector<std::array<float, 3>> centres;
    for (int b = 0; b < w.cubes; ++b) {
        if (w.stack) {
            centres.push_back({0.0f, 0.0f, kHalf + 0.1f * float(b)});
        } else {
            centres.push_back({0.2f * float(b % 10), 0.2f * float((b / 10) % 10), 1.0f});
        }
    }
    return centres;
}

double TimeStepOf(const Workload& w) {
    return w.stack ? 0.002 : 0.01;
}

std::string Xml(const Workload& w) {
    std::ostringstream xml;
    xml << std::setprecision(std::numeric_limits<float>::max_digits10);
    xml << "<mujoco><option timestep=\"" << TimeStepOf(w) << "\" gravity=\"0 0 -9.81\">";
    if (!w.stack) {
        xml << "<flag contact=\"disable\"/>";
    }
    xml << "</option><worldbody>";
    if (w.stack) {
        xml << "<geom type=\"plane\" size=\"0 0 1\" friction=\"1 0.005 0.0001\"/>";
    }
    for (const auto& c : Centres(w)) {
        xml << "<body pos=\"" << c[0] << ' ' << c[1] << ' ' << c[2] << "\"><freejoint/><geom type=\"box\" size=\""
            << kHalf << ' ' << kHalf << ' ' << kHalf << "\" density=\"1000\" friction=\"1 0.005 0.0001\"/></body>";
    }
    xml << "</worldbody></mujoco>";
    return xml.str();
}

void StepJacobianVsMujoco(benchmark::State& state) {
    const Workload w = WorkloadOf(state.range(0));
    const double h = TimeStepOf(w);

    tarvo::Context* context = tarvo::CreateContext(0);
    tarvo::Error error;
    tarvo::Scene* scene = nullptr;
    if (w.stack) {
        scene = CreateSceneOnGround(context, "stack", error);
    } else {
        scene = context->CreateScene("free");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        tarvo::SolverParams solver = scene->GetSolverParams();
        solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
        scene->SetSolverParams(solver, error);
    }
    const tarvo::ShapeHandle cube = CreateCubeShape(context, kHalf, error);
    for (const auto& c : Centres(w)) {
        tarvo::RigidActorParams params;
        params.shape = cube;
        params.mass = 1.0f;
        params.colliderType = w.stack ? tarvo::ColliderType::Box : tarvo::ColliderType::None;
        params.contact.coulombFrictionCoefficient = 1.0f;
        params.worldFromLocal.translation = {c[0], c[1], c[2]};
        scene->CreateRigidActor(params, error);
    }
    tarvo::diffsim::MakeSceneDifferentiable(scene, error);
    for (int k = 0; k < (w.stack ? kStackSettleSteps : 0); ++k) {
        scene->Step(h);
    }
    const tarvo::StateHandle earlier = scene->CaptureState(error);
    scene->Step(h);
    const tarvo::StateHandle start = scene->CaptureState(error);
    scene->Step(h);
    const tarvo::StateHandle end = scene->CaptureState(error);
    int64_t n = 0;
    scene->ForEachActor([&n](tarvo::Actor* actor) { n += actor->GetNumDofs(); });
    std::vector<float> J1(size_t(n * n));
    std::vector<float> J2(size_t(n * n));

    bench::MujocoModel mujoco(Xml(w), "tarvo_step_jacobian");
    if (!mujoco.Ok() || !error.IsOK()) {
        state.SkipWithError(!error.IsOK() ? error.GetMessage() : "MuJoCo refused the model");
        tarvo::DestroyContext(context);
        return;
    }
    for (int k = 0; k < (w.stack ? kStackSettleSteps : 0) + 2; ++k) {
        mj_step(mujoco.model, mujoco.data);
    }
    const int nv = mujoco.model->nv;
    std::vector<mjtNum> A(size_t(2 * nv) * size_t(2 * nv));

    double tarvoSeconds = 0.0;
    double mujocoSeconds = 0.0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        tarvo::diffsim::GetStepJacobian(scene, end, start, earlier, tarvo::Span<float>(J1.data(), J1.size()),
                                        tarvo::Span<float>(J2.data(), J2.size()), error);
        const Clock::time_point t1 = Clock::now();
        mjd_transitionFD(mujoco.model, mujoco.data, 1e-6, 1, A.data(), nullptr, nullptr, nullptr);
        const Clock::time_point t2 = Clock::now();
        benchmark::DoNotOptimize(J1.data());
        benchmark::DoNotOptimize(A.data());
        const double a = std::chrono::duration<double>(t1 - t0).count();
        tarvoSeconds += a;
        mujocoSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(a);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
    const double calls = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["dofs"] = double(n);
    state.counters["tarvo_ms"] = 1e3 * tarvoSeconds / calls;
    state.counters["mujoco_ms"] = 1e3 * mujocoSeconds / calls;
    state.counters["tarvo_over_mujoco"] = mujocoSeconds > 0.0 ? tarvoSeconds / mujocoSeconds : 0.0;
    tarvo::DestroyContext(context);
}

} // namespace

BENCHMARK(StepJacobianVsMujoco)
    ->ArgName("workload")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
