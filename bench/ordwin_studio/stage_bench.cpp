// One frame of simulated poses handed to a scene stage of 1000 staged actors, against setting the
// same 1000 poses on the same scene objects through Filament's TransformManager directly.
//
// Scene: a prefab of 1000 rigid actors, each with the render model of a unit cube (GLB), staged
// once by SceneStage::StagePrefab into a render scene of the studio.
// Ours: SceneStage::ApplyWorldTransforms with 1000 physics-space transforms (the frame's poses, a
// fresh set each iteration) and the studio's physics-to-render converter: each record's world and
// offset composed, carried into render space and set on its object.
// Plain: for the same objects' root entities and the same transforms, the render-space matrix
// (axis change x translation x rotation x axis change back, built with Filament's math) set with
// TransformManager::setTransform. Neither renders: only the per-frame placement is measured.
// Needs an X display (the studio's renderer is OpenGL; Xvfb: scripts/test's or xvfb-run -a):
//   build/release/bin/ordwin_studio_stage_bench --benchmark_enable_random_interleaving=true \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <filament/Engine.h>
#include <filament/TransformManager.h>
#include <math/mat4.h>
#include <math/quat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/app.h"
#include "bench_studio.h"
#include "assets/asset_manager.h"
#include "rendering/scene_stage.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace {

constexpr int kActors = 1000;
constexpr int kFrames = 64;

using BenchStudio = ordwin::studio::bench::StartedStudio;

struct Fixture {
    std::unique_ptr<BenchStudio> studio;
    std::unique_ptr<tarvo_renderer::Scene> scene;
    std::unique_ptr<ordwin::studio::SceneStage> stage;
    // kFrames sets of kActors poses, physics space.
    std::vector<std::vector<tarvo::TransformRT>> frames;
};

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture made;
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ordwin_stage_bench";
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / "cube.glb";
        if (!tarvo_renderer::WriteGlbToFile(file.string().c_str(), {ordwin::studio::bench::CubeSection(0.5f)})) {
            return made;
        }
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio == nullptr) {
            return made;
        }
        made.scene = tarvo_renderer::Scene::Create(made.studio->GetEngine(), tarvo_renderer::SceneViewSettings{});
        made.stage = std::make_unique<ordwin::studio::SceneStage>(made.studio.get(), "BenchStage");
        made.stage->SetScene(made.scene.get());
        tarvo::prefab::ScenePrefab prefab;
        for (int i = 0; i < kActors; ++i) {
            tarvo::prefab::RigidActorPrefab& rigid = prefab.actors.rigid.emplace_back();
            rigid.name = "cube_" + std::to_string(i);
            rigid.renderModel = file.string();
        }
        made.stage->StagePrefab(prefab, "", ordwin::studio::StageDisplayMode::RenderWithCollisionFallback);
        made.frames.resize(kFrames);
        for (int f = 0; f < kFrames; ++f) {
            for (int i = 0; i < kActors; ++i) {
                const float angle = 0.01f * static_cast<float>(f * kActors + i);
                made.frames[f].push_back({{0.0f, 0.0f, std::sin(angle / 2), std::cos(angle / 2)},
                                          {0.01f * i, 0.02f * f, std::cos(angle)}});
            }
        }
        return made;
    }();
    return fixture;
}

bool Ready(benchmark::State& state, Fixture& fixture) {
    if (fixture.stage == nullptr || fixture.stage->GetStagedActorCount() != kActors ||
        fixture.stage->GetStagedActors()[0].renderObject == nullptr) {
        state.SkipWithError("no X display or nothing staged");
        return false;
    }
    return true;
}

void SetActorCounter(benchmark::State& state) {
    state.counters["actors_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kActors, benchmark::Counter::kIsRate);
}

void BM_ApplyWorldTransforms1000_Stage(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (!Ready(state, fixture)) {
        return;
    }
    const tarvo::CoordinateSpaceConverter& toRender = fixture.studio->GetPhysicsToRenderConverter();
    size_t frame = 0;
    for (auto _ : state) {
        fixture.stage->ApplyWorldTransforms(tarvo::Span<const tarvo::TransformRT>(fixture.frames[frame]), toRender);
        frame = (frame + 1) % kFrames;
    }
    SetActorCounter(state);
}

void BM_ApplyWorldTransforms1000_PlainFilament(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (!Ready(state, fixture)) {
        return;
    }
    const tarvo::CoordinateSpaceConverter& toRender = fixture.studio->GetPhysicsToRenderConverter();
    filament::math::mat4f toTarget;
    filament::math::mat4f toSource;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            toTarget[c][r] = toRender.GetToTarget()(r, c);
            toSource[c][r] = toRender.GetToSource()(r, c);
        }
    }
    std::vector<utils::Entity> entities;
    for (const ordwin::studio::StagedActor& actor : fixture.stage->GetStagedActors()) {
        entities.push_back(actor.renderObject->GetRootEntity());
    }
    filament::TransformManager& transforms = fixture.studio->GetEngine()->getTransformManager();
    size_t frame = 0;
    for (auto _ : state) {
        const std::vector<tarvo::TransformRT>& poses = fixture.frames[frame];
        for (size_t i = 0; i < entities.size(); ++i) {
            const tarvo::TransformRT& pose = poses[i];
            const filament::math::quatf q(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z);
            const filament::math::mat4f physics =
                filament::math::mat4f::translation(
                    filament::math::float3{pose.translation[0], pose.translation[1], pose.translation[2]}) *
                filament::math::mat4f(q);
            transforms.setTransform(transforms.getInstance(entities[i]), toTarget * physics * toSource);
        }
        frame = (frame + 1) % kFrames;
    }
    SetActorCounter(state);
}

BENCHMARK(BM_ApplyWorldTransforms1000_Stage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyWorldTransforms1000_PlainFilament)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        // The stage and its scene go before the studio that owns their engine.
        Fixture& fixture = Shared();
        fixture.stage.reset();
        fixture.scene.reset();
        if (fixture.studio != nullptr) {
            fixture.studio->Finish();
            fixture.studio.reset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::temp_directory_path() / "ordwin_stage_bench", ignored);
    });
}
