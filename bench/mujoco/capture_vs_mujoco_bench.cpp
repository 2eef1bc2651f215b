#include <algorithm>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "tarvo_physics/tarvo_context.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "ecs/tarvo_capture.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

// Capture and restore of the state of a 1000-body scene, the core of reset-heavy loops (learning,
// the studio's reset, the debugger's restore), beside MuJoCo's mj_copyData on the 1000-cube pile
// model. The scene's bodies are entities with the components a dynamic rigid body carries (states
// and velocities of each time step, integration bundles with one previous step, root transform,
// step bounds, convergence status and weights, external forces), since the rigid actor's creation
// is not in this build yet. Capture goes into a kept buffer (as a scene's capture-and-release
// cycle does); restore is measured with the whole-image check before writing (what every restore
// does), with the writing pass alone, and the check alone.
//
// mj_copyData copies a whole mjData: MuJoCo's state and every derived and workspace array the
// model sizes. MuJoCo's own state alone (time, qpos, qvel, act, qacc_warmstart, ctrl) copied into a
// buffer and back is the like-for-like figure for what a capture holds, measured beside it.
//
//   build/release/bin/tarvo_capture_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

namespace {

constexpr int kNumBodies = 1000;

using Registry = entt::basic_registry<entt::entity>;

struct CaptureScene {
    CaptureScene() : context(tarvo::CreateContext(1)) {
        scene = static_cast<tarvo::SceneImpl*>(context->CreateScene("bodies"));
        Registry& registry = scene->GetRegistry();
        for (int i = 0; i < kNumBodies; ++i) {
            const entt::entity e = registry.create();
            auto& pose = registry.emplace<tarvo::CRigidState<tarvo::TimeStep::Current>>(e);
            pose.value.translation[0] = 0.2f * float(i % 10);
            pose.value.translation[1] = 0.2f * float((i / 10) % 10);
            pose.value.translation[2] = 0.1f + 0.2f * float(i / 100);
            registry.emplace<tarvo::CRigidState<tarvo::TimeStep::Previous>>(e);
            registry.emplace<tarvo::CRigidState<tarvo::TimeStep::StageStart>>(e);
            registry.emplace<tarvo::CRigidVel<tarvo::TimeStep::Current>>(e);
            registry.emplace<tarvo::CRigidVel<tarvo::TimeStep::Previous>>(e);
            registry.emplace<tarvo::CRigidVel<tarvo::TimeStep::StageStart>>(e);
            registry.emplace<tarvo::CIntegrationRigidStates>(e).prevSteps.emplace_back(pose);
            registry.emplace<tarvo::CIntegrationRigidVels>(e).prevSteps.emplace_back();
            registry.emplace<tarvo::CRootTransform>(e);
            registry.emplace<tarvo::CConservativeStepBounds>(e);
            registry.emplace<tarvo::CConvergenceStatus>(e);
            // Resizing leaves the weights unset; a restore refuses weights that are not finite.
            auto& weights = registry.emplace<tarvo::CActorConvergenceWeights>(e).values;
            weights.Resize(6);
            std::fill(weights.Data(), weights.Data() + weights.Rows(), 1.0f);
            registry.emplace<tarvo::CExternalForces>(e);
        }
        tarvo::Error error;
        scene->CaptureStateToBytes(image, error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "capture failed: %s\n", error.GetMessage());
            std::abort();
        }
    }
    ~CaptureScene() { tarvo::DestroyContext(context); }

    tarvo::Context* context;
    tarvo::SceneImpl* scene = nullptr;
    tarvo::DynamicArray<uint8_t> image;
};

CaptureScene& Scene() {
    static CaptureScene scene;
    return scene;
}

// The peers' 1000-cube pile: cubes of edge 0.1 m and density 1000 on a free joint each, in a
// 10 x 10 x 10 grid of 0.2 m pitch above a ground plane, MuJoCo 2.2.2's default sizes. (The
// orientations are left at identity: the state has the same size either way.)
struct MujocoPile {
    MujocoPile() {
        std::ostringstream xml;
        xml << "<mujoco><option timestep=\"0.002\"/><worldbody><geom type=\"plane\" size=\"0 0 1\"/>";
        for (int k = 0; k < 10; ++k) {
            for (int j = 0; j < 10; ++j) {
                for (int i = 0; i < 10; ++i) {
                    xml << "<body pos=\"" << (i - 4.5) * 0.2 << ' ' << (j - 4.5) * 0.2 << ' ' << 0.1 + 0.2 * k
                        << "\"><freejoint/><geom type=\"box\" size=\"0.05 0.05 0.05\" density=\"1000\"/></body>";
                }
            }
        }
        xml << "</worldbody></mujoco>";
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tarvo_pile_model_" + std::to_string(::getpid()) + ".xml");
        std::ofstream(path) << xml.str();
        char message[1000] = "";
        model = mj_loadXML(path.c_str(), nullptr, message, sizeof(message));
        std::filesystem::remove(path);
        if (model == nullptr) {
            std::fprintf(stderr, "MuJoCo model failed: %s\n", message);
            std::abort();
        }
        source = mj_makeData(model);
        destination = mj_makeData(model);
        mj_forward(model, source);
        stateBytes = sizeof(double) * (1 + model->nq + 2 * model->nv + model->na + model->nu);
        state.resize(stateBytes);
    }
    ~MujocoPile() {
        mj_deleteData(destination);
        mj_deleteData(source);
        mj_deleteModel(model);
    }

    void SaveState(const mjData* data) {
        double* out = reinterpret_cast<double*>(state.data());
        *out++ = data->time;
        std::memcpy(out, data->qpos, sizeof(double) * model->nq);
        out += model->nq;
        std::memcpy(out, data->qvel, sizeof(double) * model->nv);
        out += model->nv;
        std::memcpy(out, data->act, sizeof(double) * model->na);
        out += model->na;
        std::memcpy(out, data->qacc_warmstart, sizeof(double) * model->nv);
        out += model->nv;
        std::memcpy(out, data->ctrl, sizeof(double) * model->nu);
    }
    void LoadState(mjData* data) const {
        const double* in = reinterpret_cast<const double*>(state.data());
        data->time = *in++;
        std::memcpy(data->qpos, in, sizeof(double) * model->nq);
        in += model->nq;
        std::memcpy(data->qvel, in, sizeof(double) * model->nv);
        in += model->nv;
        std::memcpy(data->act, in, sizeof(double) * model->na);
        in += model->na;
        std::memcpy(data->qacc_warmstart, in, sizeof(double) * model->nv);
        in += model->nv;
        std::memcpy(data->ctrl, in, sizeof(double) * model->nu);
    }

    mjModel* model = nullptr;
    mjData* source = nullptr;
    mjData* destination = nullptr;
    size_t stateBytes = 0;
    std::vector<uint8_t> state;
};

MujocoPile& Pile() {
    static MujocoPile pile;
    return pile;
}

void BM_TarvoCapture1000Bodies(benchmark::State& state) {
    CaptureScene& s = Scene();
    tarvo::DynamicArray<uint8_t> bytes;
    bytes.Reserve(s.image.size());
    tarvo::Error error;
    for (auto _ : state) {
        bytes.Resize(0);
        s.scene->CaptureStateToBytes(bytes, error);
        benchmark::DoNotOptimize(bytes.data());
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size()));
}
BENCHMARK(BM_TarvoCapture1000Bodies);

// The scene's own capture-and-release cycle: the kept image reuses the released one's memory.
void BM_TarvoCaptureRelease1000Bodies(benchmark::State& state) {
    CaptureScene& s = Scene();
    tarvo::Error error;
    for (auto _ : state) {
        s.scene->ReleaseState(s.scene->CaptureState(error));
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size()));
}
BENCHMARK(BM_TarvoCaptureRelease1000Bodies);

void BM_TarvoRestore1000Bodies(benchmark::State& state) {
    CaptureScene& s = Scene();
    tarvo::Error error;
    for (auto _ : state) {
        s.scene->RestoreStateFromBytes(tarvo::Span<const uint8_t>(s.image.data(), s.image.size()), error);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size()));
}
BENCHMARK(BM_TarvoRestore1000Bodies);

void RunPass(benchmark::State& state, bool apply) {
    CaptureScene& s = Scene();
    tarvo::Error error;
    const tarvo::Span<const uint8_t> image(s.image.data(), s.image.size());
    for (auto _ : state) {
        if (apply) {
            tarvo::capture::details::ApplyImage(s.scene->GetRegistry(), image, {}, error);
        } else {
            tarvo::capture::details::CheckImage(s.scene->GetRegistry(), image, {}, error);
        }
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.image.size()));
}

void BM_TarvoRestoreWithoutCheck1000Bodies(benchmark::State& state) {
    RunPass(state, true);
}
BENCHMARK(BM_TarvoRestoreWithoutCheck1000Bodies);

void BM_TarvoRestoreCheckOnly1000Bodies(benchmark::State& state) {
    RunPass(state, false);
}
BENCHMARK(BM_TarvoRestoreCheckOnly1000Bodies);

void BM_MujocoCopyData1000Cubes(benchmark::State& state) {
    MujocoPile& pile = Pile();
    for (auto _ : state) {
        mj_copyData(pile.destination, pile.model, pile.source);
        benchmark::DoNotOptimize(pile.destination->time);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pile.model->nbuffer));
    state.counters["state_bytes"] = double(pile.stateBytes);
    state.counters["buffer_bytes"] = double(pile.model->nbuffer);
}
BENCHMARK(BM_MujocoCopyData1000Cubes);

void BM_MujocoStateSave1000Cubes(benchmark::State& state) {
    MujocoPile& pile = Pile();
    for (auto _ : state) {
        pile.SaveState(pile.source);
        benchmark::DoNotOptimize(pile.state.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pile.stateBytes));
}
BENCHMARK(BM_MujocoStateSave1000Cubes);

void BM_MujocoStateLoad1000Cubes(benchmark::State& state) {
    MujocoPile& pile = Pile();
    pile.SaveState(pile.source);
    for (auto _ : state) {
        pile.LoadState(pile.destination);
        benchmark::DoNotOptimize(pile.destination->time);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pile.stateBytes));
}
BENCHMARK(BM_MujocoStateLoad1000Cubes);

} // namespace

BENCHMARK_MAIN();
