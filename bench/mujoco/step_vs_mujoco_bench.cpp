#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// The fixed cost of one step: a scene without actors stepped by 0.01 s with 16 pre-step and 16
// post-step callbacks that each bump a counter, against MuJoCo's mj_step on an empty model with
// the same time step. Neither has anything to simulate, so both measure what a step costs before
// any body is touched: for the scene its callback calls, timings, time bookkeeping and statistics;
// for MuJoCo its pipeline stages over empty arrays. The scene is used through the public
// interface and the shared library, as an application uses it.
//
//   build/release/bin/tarvo_step_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

namespace {

constexpr int kCallbacksPerSet = 16;
constexpr double kTimeStep = 0.01;

struct EmptyScene {
    explicit EmptyScene(bool bindThread) : context(tarvo::CreateContext(-1)), scene(context->CreateScene("empty")) {
        for (int i = 0; i < kCallbacksPerSet; ++i) {
            scene->RegisterPreStepCallback("pre", [this](const tarvo::StepInfo&) { ++preCalls; }, i);
            scene->RegisterPostStepCallback("post", [this](const tarvo::StepInfo&) { ++postCalls; }, i);
        }
        if (bindThread) {
            context->BindThisThread();
            bound = true;
        }
    }
    ~EmptyScene() {
        if (bound) {
            context->UnbindThisThread();
        }
        tarvo::DestroyContext(context);
    }

    tarvo::Context* context;
    tarvo::Scene* scene;
    bool bound = false;
    int64_t preCalls = 0;
    int64_t postCalls = 0;
};

void StepScene(benchmark::State& state, bool bindThread) {
    EmptyScene empty(bindThread);
    for (auto _ : state) {
        empty.scene->Step(kTimeStep);
    }
    if (empty.preCalls != empty.postCalls || empty.preCalls < static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("the callbacks did not run once per step");
    }
    state.SetItemsProcessed(state.iterations());
}

// The application has bound its thread to the context's workers, as a stepping loop would.
void BM_TarvoStepEmptyScene16Callbacks(benchmark::State& state) {
    StepScene(state, true);
}
BENCHMARK(BM_TarvoStepEmptyScene16Callbacks);

// Every step binds the calling thread and lets it go again.
void BM_TarvoStepEmptyScene16CallbacksUnboundThread(benchmark::State& state) {
    StepScene(state, false);
}
BENCHMARK(BM_TarvoStepEmptyScene16CallbacksUnboundThread);

void BM_MujocoStepEmptyModel(benchmark::State& state) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvo_empty_model_" + std::to_string(::getpid()) + ".xml");
    std::ofstream(path) << "<mujoco><option timestep=\"0.01\"/><worldbody/></mujoco>";
    char message[1000] = "";
    mjModel* model = mj_loadXML(path.c_str(), nullptr, message, sizeof(message));
    std::filesystem::remove(path);
    if (model == nullptr) {
        state.SkipWithError(message);
        return;
    }
    mjData* data = mj_makeData(model);
    for (auto _ : state) {
        mj_step(model, data);
    }
    benchmark::DoNotOptimize(data->time);
    state.SetItemsProcessed(state.iterations());
    mj_deleteData(data);
    mj_deleteModel(model);
}
BENCHMARK(BM_MujocoStepEmptyModel);

} // namespace

BENCHMARK_MAIN();
