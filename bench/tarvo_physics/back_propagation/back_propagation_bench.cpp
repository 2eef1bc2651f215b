// One step of a rigid scene run backwards beside the same step run forwards, in one program:
// "Forward" restores the state before the step (untimed) and steps; "Backward" runs
// diffsim::PrepareBackPropagate and diffsim::BackPropagate of that step with the loss gradient of
// every cube's centre of mass seeded (the seed and the reset of the gradients untimed). Both take
// the same captured pair of states, so they solve the same step.
//
// Workloads (first argument): 0 = 100 free cubes of 0.1 m and 1 kg without contact, placed as the
// peers' free-body layout (free_bodies_layout.h), an island each; 1 = the ten-box stack settled for
// 200 steps; 2 = the pile of 250 cubes (5 x 5 x 10) after 200 steps, one island of 1500 dofs whose
// adjoint preconditioner is the sparse factor of its assembled derivative. Steps of 0.01 s for the
// free cubes, 0.002 s for the boxes (box_stack_pile.h). Second argument: worker threads (0 or 16).
//
// ArmBackPropagate: the seven-joint arm (tarvo_seven_joint_arm.h) alone or 64 of them, see there.
//
// Counters: "dofs" (the scene's degrees of freedom); Backward only: "maxIterations" (the adjoint
// solve's most iterations over the islands), "backPropagate_ms" and "solve_ms" (the statistics'
// totalTime and solveTime of the last BackPropagate: the rest of the step's time is the preparation)
// and "vsStep": the timed backward over the forward step of the same pair of states, timed by hand
// in every iteration (outside the benchmark's time), so that both come from one stretch of the run.
//
// "BackPropagateContactForces" times diffsim::BackPropagate alone (preparation and seeds untimed) on
// the ten-box stack whose boxes report their contact forces, every centre of mass seeded, without
// (first argument 0) and with (1) a loss on every box's world contact force as well; second
// argument: worker threads. The difference is what carrying the force adjoints back costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

#include "box_stack_pile.h"
#include "free_bodies_layout.h"
#include "tarvo_seven_joint_arm.h"
#ifdef TARVO_BENCH_HAS_MUJOCO
#include "mujoco_chain_model.h"
#endif

namespace {

constexpr int kSettleSteps = 200;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Workload {
    tarvo::Context* context = nullptr;
    tarvo::Scene* scene = nullptr;
    std::vector<tarvo::Actor*> bodies;
    double step = 0.0;
    tarvo::StateHandle before{};
    tarvo::StateHandle after{};

    Workload() = default;
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;
    ~Workload() {
        if (context != nullptr) {
            tarvo::DestroyContext(context);
        }
    }
};

bool Build(int kind, int workers, Workload& w, tarvo::Error& error, bool reportForces = false) {
    w.context = tarvo::CreateContext(workers);
    if (kind == 0) {
        w.scene = w.context->CreateScene("free cubes");
        w.scene->SetGravity({0.0f, 0.0f, -9.81f});
        tarvo::SolverParams solver = w.scene->GetSolverParams();
        solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
        w.scene->SetSolverParams(solver, error);
        const tarvo::ShapeHandle cube = CreateCubeShape(w.context, 0.05f, error);
        for (const bench::Start& s : bench::Layout(100)) {
            tarvo::RigidActorParams params;
            params.shape = cube;
            params.mass = 1.0f;
            params.colliderType = tarvo::ColliderType::None;
            params.worldFromLocal.rotation = {s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3]};
            params.worldFromLocal.translation = {s.position[0], s.position[1], s.position[2]};
            w.bodies.push_back(w.scene->CreateRigidActor(params, error));
        }
        w.step = 0.01;
    } else {
        w.scene = CreateSceneOnGround(w.context, "boxes", error);
        const tarvo::ShapeHandle cube = CreateCubeShape(w.context, kBoxHalf, error);
        for (const BoxState& p : BoxWorkload(kind == 1 ? 0 : 5)) {
            tarvo::Actor* box = w.scene->CreateRigidActor(BoxActorParams(cube, p, false, -1.0f), error);
            if (box != nullptr && reportForces) {
                box->RegisterQuery(tarvo::QueryType::TotalContactForce, error);
            }
            w.bodies.push_back(box);
        }
        w.step = kBoxTimeStep;
    }
    tarvo::diffsim::MakeSceneDifferentiable(w.scene, error);
    if (!error.IsOK()) {
        return false;
    }
    const int settle = kind == 0 ? 1 : kSettleSteps;
    for (int k = 0; k < settle; ++k) {
        w.scene->Step(w.step);
    }
    w.before = w.scene->CaptureState(error);
    w.scene->Step(w.step);
    w.after = w.scene->CaptureState(error);
    return error.IsOK();
}

void Forward(benchmark::State& state) {
    Workload w;
    tarvo::Error error;
    if (!Build(int(state.range(0)), int(state.range(1)), w, error)) {
        state.SkipWithError(error.GetMessage());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        w.scene->RestoreState(w.before, false, error);
        state.ResumeTiming();
        w.scene->Step(w.step);
    }
    state.counters["dofs"] = 6.0 * double(w.bodies.size());
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
}

void Backward(benchmark::State& state) {
    Workload w;
    tarvo::Error error;
    if (!Build(int(state.range(0)), int(state.range(1)), w, error)) {
        state.SkipWithError(error.GetMessage());
        return;
    }
    const std::array<float, 7> seed = {0.3f, -0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    tarvo::diffsim::BackPropagationSceneStats stats;
    Clock::duration backward{};
    Clock::duration forward{};
    for (auto _ : state) {
        state.PauseTiming();
        tarvo::diffsim::ResetBackPropagation(w.scene, error);
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        tarvo::diffsim::PrepareBackPropagate(w.scene, w.after, w.before, error);
        const Clock::time_point t1 = Clock::now();
        state.PauseTiming();
        for (tarvo::Actor* body : w.bodies) {
            tarvo::diffsim::GetCenterOfMassTransformBackward(body, tarvo::Span<const float>(seed.data(), 7), error);
        }
        state.ResumeTiming();
        const Clock::time_point t2 = Clock::now();
        tarvo::diffsim::BackPropagate(w.scene, error);
        backward += (t1 - t0) + (Clock::now() - t2);
        state.PauseTiming();
        stats = tarvo::diffsim::GetBackPropagationSceneStats(w.scene, error);
        w.scene->RestoreState(w.before, false, error);
        const Clock::time_point t3 = Clock::now();
        w.scene->Step(w.step);
        forward += Clock::now() - t3;
        state.ResumeTiming();
    }
    state.counters["dofs"] = 6.0 * double(w.bodies.size());
    state.counters["maxIterations"] = stats.maxIterations;
    state.counters["backPropagate_ms"] = 1e3 * stats.totalTime;
    state.counters["solve_ms"] = 1e3 * stats.solveTime;
    state.counters["vsStep"] = forward.count() > 0 ? Seconds(backward) / Seconds(forward) : 0.0;
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
}

void BackPropagateContactForces(benchmark::State& state) {
    Workload w;
    tarvo::Error error;
    if (!Build(1, int(state.range(1)), w, error, true)) {
        state.SkipWithError(error.GetMessage());
        return;
    }
    const bool forceLoss = state.range(0) != 0;
    const std::array<float, 7> seed = {0.3f, -0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const std::array<float, 3> forceSeed = {0.1f, -0.2f, 1.0f};
    tarvo::diffsim::BackPropagationSceneStats stats;
    for (auto _ : state) {
        state.PauseTiming();
        tarvo::diffsim::ResetBackPropagation(w.scene, error);
        tarvo::diffsim::PrepareBackPropagate(w.scene, w.after, w.before, error);
        for (tarvo::Actor* body : w.bodies) {
            tarvo::diffsim::GetCenterOfMassTransformBackward(body, tarvo::Span<const float>(seed.data(), 7), error);
            if (forceLoss) {
                tarvo::diffsim::GetContactForceWorldBackward(body, tarvo::Span<const float>(forceSeed.data(), 3),
                                                             error);
            }
        }
        state.ResumeTiming();
        tarvo::diffsim::BackPropagate(w.scene, error);
        stats = tarvo::diffsim::GetBackPropagationSceneStats(w.scene, error);
    }
    state.counters["dofs"] = 6.0 * double(w.bodies.size());
    state.counters["maxIterations"] = stats.maxIterations;
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
}

void Arguments(benchmark::internal::Benchmark* b) {
    for (const int kind : {0, 1, 2}) {
        for (const int workers : {0, 16}) {
            b->Args({kind, workers});
        }
    }
    b->ArgNames({"workload", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Forward)->Apply(Arguments);
BENCHMARK(Backward)->Apply(Arguments);
BENCHMARK(BackPropagateContactForces)
    ->ArgsProduct({{0, 1}, {0, 16}})
    ->ArgNames({"forceLoss", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- robots

// `count` seven-joint arms 3 m apart (an island each), joints posed off their rest, one step of
// the arm's 0.002 s from the posed state.
struct Arms {
    tarvo::Context* context = nullptr;
    tarvo::Scene* scene = nullptr;
    std::vector<tarvo::Actor*> arms;
    std::vector<tarvo::Actor*> tips;
    tarvo::StateHandle before{};
    tarvo::StateHandle after{};
    static constexpr double kStep = 0.002;

    Arms() = default;
    Arms(const Arms&) = delete;
    Arms& operator=(const Arms&) = delete;
    ~Arms() {
        if (context != nullptr) {
            tarvo::DestroyContext(context);
        }
    }

    bool Build(int count, int workers, tarvo::Error& error) {
        context = tarvo::CreateContext(workers);
        scene = context->CreateScene("arms");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        tarvo::SolverParams solver = scene->GetSolverParams();
        solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
        scene->SetSolverParams(solver, error);
        const std::array<float, 7> pose = {0.3f, -0.4f, 0.2f, 0.5f, -0.1f, 0.3f, 0.2f};
        for (int i = 0; i < count; ++i) {
            tarvo::ArticulatedActorParams params = bench::TarvoSevenJointArm(context, error);
            params.worldFromRoot.translation = {3.0f * float(i % 8), 3.0f * float(i / 8), 1.0f};
            tarvo::Actor* arm = scene->CreateArticulatedActor(params, error);
            if (!error.IsOK()) {
                return false;
            }
            arms.push_back(arm);
        }
        tarvo::diffsim::MakeSceneDifferentiable(scene, error);
        for (tarvo::Actor* arm : arms) {
            arm->SetArticulatedPoseFromJoints(tarvo::Span<const float>(pose.data(), pose.size()), error);
            const tarvo::Span<const tarvo::ActorHandle> links = arm->GetNestedLinkActors(error);
            if (!error.IsOK() || links.size() == 0) {
                return false;
            }
            tips.push_back(scene->GetActor(links[links.size() - 1]));
        }
        scene->Step(kStep);
        before = scene->CaptureState(error);
        scene->Step(kStep);
        after = scene->CaptureState(error);
        return error.IsOK();
    }

    double TimeStep(tarvo::Error& error) {
        scene->RestoreState(before, false, error);
        const Clock::time_point t0 = Clock::now();
        scene->Step(kStep);
        return Seconds(Clock::now() - t0);
    }

    // The backward pass of the step with every tip's centre of mass seeded (the seed untimed).
    double TimeBackPropagate(tarvo::Error& error) {
        const std::array<float, 7> seed = {0.3f, -0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        tarvo::diffsim::ResetBackPropagation(scene, error);
        const Clock::time_point t0 = Clock::now();
        tarvo::diffsim::PrepareBackPropagate(scene, after, before, error);
        const Clock::duration prepare = Clock::now() - t0;
        for (tarvo::Actor* tip : tips) {
            tarvo::diffsim::GetCenterOfMassTransformBackward(tip, tarvo::Span<const float>(seed.data(), 7), error);
        }
        const Clock::time_point t1 = Clock::now();
        tarvo::diffsim::BackPropagate(scene, error);
        return Seconds(prepare + (Clock::now() - t1));
    }
};

#ifdef TARVO_BENCH_HAS_MUJOCO
// MuJoCo's centred finite-difference transition Jacobians of one step of the same arm, from the
// posed state: the cost of getting every gradient of a step by differences.
struct MujocoArm {
    mjModel* model = nullptr;
    mjData* data = nullptr;
    std::vector<mjtNum> A, B;

    bool Build() {
        char message[1000] = "";
        model = bench::LoadChainModel(7, message, sizeof(message));
        if (model == nullptr) {
            return false;
        }
        data = mj_makeData(model);
        const std::array<double, 7> pose = {0.3, -0.4, 0.2, 0.5, -0.1, 0.3, 0.2};
        for (int i = 0; i < 7; ++i) {
            data->qpos[i] = pose[size_t(i)];
        }
        mj_step(model, data);
        const size_t n = size_t(2 * model->nv + model->na);
        A.resize(n * n);
        B.resize(n * size_t(std::max(model->nu, 1)));
        return true;
    }
    ~MujocoArm() {
        if (data != nullptr) {
            mj_deleteData(data);
        }
        if (model != nullptr) {
            mj_deleteModel(model);
        }
    }

    double TimeTransitionFD() {
        const Clock::time_point t0 = Clock::now();
        mjd_transitionFD(model, data, 1e-6, 1, A.data(), model->nu > 0 ? B.data() : nullptr, nullptr, nullptr);
        return Seconds(Clock::now() - t0);
    }
};
#endif

// One arm (0) or 64 arms in their own islands (1), on the given workers: the backward pass timed
// by hand beside the forward step of the same pair of states in every iteration, and for one arm
// MuJoCo's centred differences too. Counters: "vsStep" (backward over forward), "vsMujocoFD"
// (backward over mjd_transitionFD), "dofs".
void ArmBackPropagate(benchmark::State& state) {
    Arms arms;
    tarvo::Error error;
    const int count = state.range(0) == 0 ? 1 : 64;
    if (!arms.Build(count, int(state.range(1)), error)) {
        state.SkipWithError(error.GetMessage());
        return;
    }
#ifdef TARVO_BENCH_HAS_MUJOCO
    MujocoArm mujoco;
    const bool withMujoco = count == 1 && mujoco.Build();
#endif
    double backward = 0.0;
    double forward = 0.0;
    double differences = 0.0;
    for (auto _ : state) {
        const double b = arms.TimeBackPropagate(error);
        state.SetIterationTime(b);
        backward += b;
        forward += arms.TimeStep(error);
#ifdef TARVO_BENCH_HAS_MUJOCO
        if (withMujoco) {
            differences += mujoco.TimeTransitionFD();
        }
#endif
    }
    state.counters["dofs"] = 7.0 * double(count);
    state.counters["vsStep"] = forward > 0.0 ? backward / forward : 0.0;
    if (differences > 0.0) {
        state.counters["vsMujocoFD"] = backward / differences;
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
}

BENCHMARK(ArmBackPropagate)
    ->Args({0, 0})
    ->Args({0, 16})
    ->Args({1, 16})
    ->ArgNames({"arms64", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
