// One viewport frame at 1280 x 720 against the same scene drawn by plain Filament calls.
//
// Scene: a prefab of 1000 rigid actors, each the render model of a 0.2 m cube (GLB) on a 40 x 25
// grid, staged by SceneStage::StagePrefab into a viewport's render scene; the ground grid shown;
// 10 actors selected.
// Ours: Viewport::Render with the studio renderer: the grid's cylinders and the frame's debug
// geometry built and uploaded, the stage's highlight requests and copies updated, the main view,
// the highlight view and the composite view drawn into their targets, flushed and waited for.
// Plain: the same scene's view and a highlight view of the same camera (only the highlight layer,
// no post-processing or shadows, 4x MSAA) rendered by the Filament renderer into two render
// targets of their own in one frame on a headless swap chain, flushed and waited for.
// Needs an X display (the studio's renderer is OpenGL; Xvfb: scripts/test's or xvfb-run -a):
//   build/release/bin/ordwin_studio_viewport_bench --benchmark_enable_random_interleaving=true \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>
#include <filament/Viewport.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench_studio.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/scene_stage.h"
#include "rendering/viewport.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/mesh_section.h"

namespace {

constexpr int kActors = 1000;
constexpr int kSelected = 10;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

using BenchStudio = ordwin::studio::bench::StartedStudio;

struct Fixture {
    std::unique_ptr<BenchStudio> studio;
    std::unique_ptr<ordwin::studio::Viewport> viewport;
    std::unique_ptr<ordwin::studio::SceneStage> stage;
};

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture made;
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ordwin_viewport_bench";
        std::filesystem::create_directories(folder);
        const std::filesystem::path file = folder / "cube.glb";
        if (!tarvo_renderer::WriteGlbToFile(file.string().c_str(), {ordwin::studio::bench::CubeSection(0.1f)})) {
            return made;
        }
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio == nullptr) {
            return made;
        }
        made.viewport = ordwin::studio::Viewport::Create(made.studio.get(), tarvo_renderer::SceneViewSettings{});
        made.viewport->GetRenderTarget()->Resize(kWidth, kHeight);
        made.viewport->GetScene()->SetViewport(kWidth, kHeight, 45.0f, 0.003f, 100.0f);
        made.stage = std::make_unique<ordwin::studio::SceneStage>(made.studio.get(), "BenchStage");
        made.stage->SetScene(made.viewport->GetScene());
        made.viewport->SetStage(made.stage.get());
        tarvo::prefab::ScenePrefab prefab;
        for (int i = 0; i < kActors; ++i) {
            tarvo::prefab::RigidActorPrefab& rigid = prefab.actors.rigid.emplace_back();
            rigid.name = "cube_" + std::to_string(i);
            rigid.renderModel = file.string();
            rigid.translation = {0.3f * static_cast<float>(i % 40) - 6.0f, 0.3f * static_cast<float>(i / 40) - 3.75f,
                                 0.1f};
        }
        made.stage->StagePrefab(prefab, "", ordwin::studio::StageDisplayMode::RenderWithCollisionFallback);
        std::vector<tarvo_renderer::SceneObject*> selection;
        for (int i = 0; i < kSelected && i < made.stage->GetStagedActorCount(); ++i) {
            selection.push_back(made.stage->GetStagedActors()[static_cast<size_t>(i) * 97].primaryObject);
        }
        made.viewport->SetSelection(selection, false);
        made.viewport->FocusCameraOnAll(filament::math::float3{1.0f, 1.0f, 0.5f});
        return made;
    }();
    return fixture;
}

bool Ready(benchmark::State& state, Fixture& fixture) {
    if (fixture.stage == nullptr || fixture.stage->GetStagedActorCount() != kActors ||
        fixture.viewport->GetSelection().size() != kSelected) {
        state.SkipWithError("no X display or nothing staged");
        return false;
    }
    return true;
}

void BM_ViewportFrame1000Boxes_Viewport(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (!Ready(state, fixture)) {
        return;
    }
    ordwin::studio::Renderer& renderer = *fixture.studio->GetStudioRenderer();
    for (auto _ : state) {
        fixture.viewport->Render(renderer);
    }
}

void BM_ViewportFrame1000Boxes_PlainFilament(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (!Ready(state, fixture)) {
        return;
    }
    // The highlight copies stay as the viewport's last frame left them.
    fixture.viewport->Render(*fixture.studio->GetStudioRenderer());
    filament::Engine* engine = fixture.studio->GetEngine();
    filament::Renderer* renderer = fixture.studio->GetStudioRenderer()->GetFilamentRenderer();
    filament::SwapChain* swapChain = engine->createSwapChain(kWidth, kHeight, 0);
    tarvo_renderer::Scene* scene = fixture.viewport->GetScene();
    auto mainTarget = ordwin::studio::RenderTarget::Create(engine, kWidth, kHeight);
    auto highlightTarget = ordwin::studio::RenderTarget::Create(engine, kWidth, kHeight);
    filament::View* mainView = scene->GetView();
    filament::View* highlightView = engine->createView();
    highlightView->setScene(scene->GetFilamentScene());
    highlightView->setCamera(scene->GetCamera());
    highlightView->setVisibleLayers(0xFF, tarvo_renderer::kHighlightOverlayLayer);
    highlightView->setPostProcessingEnabled(false);
    highlightView->setShadowingEnabled(false);
    highlightView->setSampleCount(4);
    highlightView->setViewport({0, 0, kWidth, kHeight});
    highlightView->setRenderTarget(highlightTarget->GetRenderTarget());
    for (auto _ : state) {
        mainView->setRenderTarget(mainTarget->GetRenderTarget());
        if (renderer->beginFrame(swapChain, 0)) {
            renderer->render(mainView);
            renderer->render(highlightView);
            renderer->endFrame();
        }
        engine->flushAndWait();
    }
    engine->destroy(highlightView);
    mainView->setRenderTarget(fixture.viewport->GetRenderTarget()->GetRenderTarget());
    highlightTarget.reset();
    mainTarget.reset();
    engine->destroy(swapChain);
}

BENCHMARK(BM_ViewportFrame1000Boxes_Viewport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ViewportFrame1000Boxes_PlainFilament)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        Fixture& fixture = Shared();
        fixture.viewport.reset();
        fixture.stage.reset();
        if (fixture.studio != nullptr) {
            fixture.studio->Finish();
        }
        fixture.studio.reset();
    });
}
