// Steps per second of a 100-box drop run live in the studio's simulation wrapper, beside the bare
// asynchronous scene stepping the same drop and Bullet's world stepping it in the same run.
//
// The drop: 100 cubes (edge 0.1 m, 1 kg) in a 10 x 10 grid of 0.2 m pitch, axis-aligned, their
// bottoms 0.5 m above the plane z = 0, falling under (0, 0, -9.81) and settling; a fixed step of
// 0.002 s, 1000 steps a run (they land after about 160 steps). One benchmark iteration is 50
// steps; the rate counter is steps per second.
//
// - Live wrapper: ordwin::studio::TarvoAsyncScene with the studio's default physics settings but
//   a fixed, unthrottled step, its ground plane "StudioGroundPlane", the cubes made in its
//   scene-created hook, the prefab editor's post-step pose exchange (PrefabPoseExchange), its own
//   debug-draw hand-over and step counter; meanwhile the benchmark thread plays the UI at 60
//   frames a second: it takes the freshest poses and applies them to a scene stage of the 100
//   cubes (when an X display gives the studio a renderer), takes the debug-draw buffer and updates
//   the step rate.
// - Bare asynchronous scene: tarvo::AsyncScene of the same context with the same gravity, solver
//   parameters, step, plane and cubes, and only a step counter; the benchmark thread polls it.
// - Bullet 3.24 (Debian's libbullet-dev, single precision): btDiscreteDynamicsWorld with the
//   peers' box settings (bullet/bullet_box_world.h), stepped on the benchmark thread.
//
//   build/release/bin/ordwin_studio_live_simulation_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_studio.h"
#include "bullet_box_world.h"
#include "rendering/scene_stage.h"
#include "simulation/pose_exchange.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_box_scene.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/utils/glb_writer.h"

namespace {

constexpr int kStepsPerIteration = 50;
constexpr int kIterations = 20;
constexpr double kStep = 0.002;
constexpr float kHalf = 0.05f;

float CellCentre(int i) { return (static_cast<float>(i) - 4.5f) * 0.2f; }
std::string CubeName(int i) { return "cube_" + std::to_string(i); }

void AddCubes(tarvo::Scene* scene) {
    tarvo::Error error;
    const tarvo::ShapeHandle cube = CreateCubeShape(scene->GetContext(), kHalf, error);
    for (int i = 0; i < 100; ++i) {
        tarvo::RigidActorParams params;
        params.name = CubeName(i);
        params.shape = cube;
        params.mass = 1.0f;
        params.contact.coulombFrictionCoefficient = 1.0f;
        params.worldFromLocal.translation = {CellCentre(i % 10), CellCentre(i / 10), 0.5f + kHalf};
        scene->CreateRigidActor(params, error);
    }
}

void SetStepsCounter(benchmark::State& state) {
    state.counters["steps_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kStepsPerIteration, benchmark::Counter::kIsRate);
}

struct Shared {
    tarvo::Context* context = nullptr;
    std::unique_ptr<ordwin::studio::bench::StartedStudio> studio;
    std::unique_ptr<tarvo_renderer::Scene> renderScene;
    std::unique_ptr<ordwin::studio::SceneStage> stage;
};

Shared& Fixture() {
    static Shared shared = [] {
        Shared made;
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio != nullptr) {
            made.context = made.studio->GetContext();
            const std::filesystem::path file =
                std::filesystem::temp_directory_path() / "ordwin_live_simulation_bench_cube.glb";
            tarvo_renderer::WriteGlbToFile(file.string().c_str(), {ordwin::studio::bench::CubeSection(kHalf)});
            made.renderScene = tarvo_renderer::Scene::Create(made.studio->GetEngine(), {});
            made.stage = std::make_unique<ordwin::studio::SceneStage>(made.studio.get(), "LiveBenchStage");
            made.stage->SetScene(made.renderScene.get());
            tarvo::prefab::ScenePrefab prefab;
            for (int i = 0; i < 100; ++i) {
                tarvo::prefab::RigidActorPrefab& rigid = prefab.actors.rigid.emplace_back();
                rigid.name = CubeName(i);
                rigid.renderModel = file.string();
            }
            made.stage->StagePrefab(prefab, "", ordwin::studio::StageDisplayMode::RenderWithCollisionFallback);
        } else {
            made.context = tarvo::CreateContext(-1);
        }
        return made;
    }();
    return shared;
}

void BM_BoxDrop100_LiveWrapper(benchmark::State& state) {
    Shared& shared = Fixture();
    ordwin::studio::TarvoAsyncScene live;
    live.Setup(shared.context, "live_bench");
    ordwin::studio::PhysicsSettings settings;
    settings.scene.useFixedTimeStep = true;
    settings.scene.fixedTimeStepSeconds = kStep;
    live.SetPhysicsSettings(settings);
    std::vector<tarvo::ActorHandle> actors;
    ordwin::studio::PrefabPoseExchange exchange;
    const tarvo::CoordinateSpaceConverter toRender =
        shared.studio != nullptr ? shared.studio->GetPhysicsToRenderConverter() : tarvo::CoordinateSpaceConverter();
    std::atomic<int> steps{0};
    live.OnSceneCreated([&](tarvo::Scene* scene) {
        AddCubes(scene);
        scene->ForEachActor([&](tarvo::Actor* actor) { actors.push_back(actor->GetHandle()); });
    });
    live.RegisterPostStepHook([&](tarvo::AsyncScene* scene) {
        return scene->RegisterPostStepCallback(
            "bench", [&](const tarvo::StepInfo& info) {
                exchange.Publish(info.scene, {actors.data(), actors.size()}, {}, toRender);
                ++steps;
            },
            100);
    });
    live.CreateScene("live_bench", true);
    live.Pause(false);
    ordwin::studio::bench::RunStepIterations(state, steps, kStepsPerIteration, [&] {
        if (const ordwin::studio::PrefabExchangeBuffer* frame = exchange.TakeFresh();
            frame != nullptr && shared.stage != nullptr) {
            shared.stage->ApplyWorldTransforms({frame->names.data(), frame->names.size()},
                                               {frame->transforms.data(), frame->transforms.size()}, toRender);
        }
        benchmark::DoNotOptimize(live.TakeDebugDrawBuffer().linePoints.size());
        live.UpdateStepRate();
    });
    live.DestroyTarvoScene();
    SetStepsCounter(state);
    state.counters["staged"] = shared.stage != nullptr ? 1.0 : 0.0;
}
BENCHMARK(BM_BoxDrop100_LiveWrapper)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoxDrop100_BareAsyncScene(benchmark::State& state) {
    Shared& shared = Fixture();
    tarvo::AsyncScene* async =
        ordwin::studio::bench::CreatePausedFixedStepScene(state, shared.context, "bare_bench", kStep);
    if (async == nullptr) {
        return;
    }
    async->QueueCommand([](tarvo::Scene* scene) {
        tarvo::Error setup;
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        scene->SetSolverParams(tarvo::SolverParams{}, setup);
        tarvo::RigidActorParams ground;
        ground.name = "ground";
        ground.shape = scene->GetContext()->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, setup);
        ground.isStatic = true;
        scene->CreateRigidActor(ground, setup);
        AddCubes(scene);
    });
    async->WaitForQueuedCommands();
    std::atomic<int> steps{0};
    async->RegisterPostStepCallback("bench", [&](const tarvo::StepInfo&) { ++steps; }, 100);
    async->Pause(false);
    ordwin::studio::bench::RunStepIterations(state, steps, kStepsPerIteration);
    shared.context->DestroyAsyncScene(async);
    SetStepsCounter(state);
}
BENCHMARK(BM_BoxDrop100_BareAsyncScene)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoxDrop100_Bullet(benchmark::State& state) {
    BulletBoxWorld world;
    for (int i = 0; i < 100; ++i) {
        world.AddCube(btTransform(btQuaternion::getIdentity(),
                                  btVector3(CellCentre(i % 10), CellCentre(i / 10), btScalar(0.5f + kHalf))),
                      true);
    }
    for (auto _ : state) {
        for (int s = 0; s < kStepsPerIteration; ++s) {
            world.Step(btScalar(kStep));
        }
    }
    SetStepsCounter(state);
}
BENCHMARK(BM_BoxDrop100_Bullet)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        Shared& shared = Fixture();
        shared.stage.reset();
        shared.renderScene.reset();
        if (shared.studio != nullptr) {
            shared.studio->Finish();
            shared.studio.reset();
        } else {
            tarvo::DestroyContext(shared.context);
        }
    });
}
