// Read-back of a 640 x 480 observation camera through the renderer facade against the same frame
// rendered and read back with plain Filament calls.
//
// Scene (shared: one engine, one Filament scene): 100 lit boxes of edge 0.2 m in a 10 x 10 grid, one sun, clear colour black. Both views: post-processing, shadows, MSAA and
// ambient occlusion off, 60 degree vertical field of view, near 0.01, far 100, the same pose.
//
// Ours: TarvoRenderer::RenderAndReadback({"cam"}) in each pipeline mode (Synchronous,
// DoubleBuffered, TripleBuffered). Plain: a view rendering into a render target of an RGBA8 colour
// and a DEPTH32F texture, a 640 x 480 headless swap chain, beginFrame / render / endFrame, then
// Renderer::readPixels into a buffer of 640 x 480 x 4 bytes and Engine::flushAndWait: the work of
// one synchronous read-back. One iteration is one frame; frames_per_second is the counter.
// Needs an X display (Xvfb: scripts/test's or xvfb-run -a).
//   build/release/bin/tarvo_readback_bench --benchmark_enable_random_interleaving=true \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <backend/PixelBufferDescriptor.h>
#include <filament/Camera.h>
#include <filament/ColorGrading.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <utils/EntityManager.h>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/tarvo_renderer.h"

namespace {

using tarvo_renderer::PipelineMode;
using tarvo_renderer::TarvoRenderer;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

tarvo_renderer::SceneViewSettings PlainViewSettings() {
    tarvo_renderer::SceneViewSettings settings;
    settings.postProcessingEnabled = false;
    settings.shadowsEnabled = false;
    settings.msaaEnabled = false;
    settings.ssaoEnabled = false;
    return settings;
}

// The facade with the scene and the camera "cam", made once for the program.
TarvoRenderer* SharedFacade() {
    static std::unique_ptr<TarvoRenderer> facade = [] {
        TarvoRenderer::Config config;
        config.viewSettings = PlainViewSettings();
        std::unique_ptr<TarvoRenderer> made = TarvoRenderer::Create(config);
        if (made == nullptr) {
            return made;
        }
        tarvo_renderer::Scene* scene = made->GetScene();
        tarvo::ModelData box;
        box.box = tarvo::Box{{0.0f, 0.0f, 0.0f}, {0.1f, 0.1f, 0.1f}, {}};
        std::vector<float> positions, normals;
        std::vector<int32_t> indices;
        tarvo_renderer::BuildTarvoModelGeometry(box, nullptr, positions, normals, indices);
        auto material = made->GetResourceManager()->CreateLitOpaqueMaterial({0.8f, 0.5f, 0.3f}, 0.5f, 0.0f);
        for (int i = 0; i < 100; ++i) {
            auto mesh = tarvo_renderer::Mesh::CreateMesh(made->GetEngine(), positions, normals, indices, material,
                                                         false, true);
            tarvo_renderer::SceneObject* object = scene->AddSceneObject(std::move(mesh));
            object->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 0.0f, 1.0f},
                                      {0.3f * (i % 10 - 4.5f), 0.0f, 0.3f * (i / 10 - 4.5f)}, nullptr);
        }
        scene->CreateSunlight(110000.0f, normalize(filament::math::float3{-0.5f, -1.0f, 0.4f}));
        tarvo_renderer::ObservationCamera* camera = made->CreateObservationCamera("cam", kWidth, kHeight);
        camera->SetTransform({0.0, 4.0, 5.0}, filament::math::quat::fromAxisAngle(
                                                  filament::math::double3(1.0, 0.0, 0.0), -0.7));
        return made;
    }();
    return facade.get();
}

void SetFrameCounter(benchmark::State& state) {
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Readback640x480_Tarvo(benchmark::State& state) {
    TarvoRenderer* facade = SharedFacade();
    if (facade == nullptr) {
        state.SkipWithError("no X display");
        return;
    }
    facade->SetPipelineMode(static_cast<PipelineMode>(state.range(0)));
    const std::vector<std::string> names{"cam"};
    // Fill the pipeline so that every timed call hands out an image.
    for (int i = 0; i < 3; ++i) {
        facade->RenderAndReadback(names);
    }
    for (auto _ : state) {
        auto results = facade->RenderAndReadback(names);
        benchmark::DoNotOptimize(results);
    }
    SetFrameCounter(state);
}

void BM_Readback640x480_PlainFilament(benchmark::State& state) {
    TarvoRenderer* facade = SharedFacade();
    if (facade == nullptr) {
        state.SkipWithError("no X display");
        return;
    }
    filament::Engine* engine = facade->GetEngine();
    filament::Renderer* renderer = engine->createRenderer();
    filament::Renderer::ClearOptions clear;
    clear.clearColor = {0.0f, 0.0f, 0.0f, 1.0f};
    clear.clear = true;
    renderer->setClearOptions(clear);
    filament::SwapChain* swapChain = engine->createSwapChain(kWidth, kHeight, 0);
    auto target = tarvo_renderer::OffscreenRenderTarget::Create(engine, kWidth, kHeight);
    filament::View* view = engine->createView();
    filament::ColorGrading* grading = nullptr;
    tarvo_renderer::ApplyViewSettingsToView(engine, view, grading, PlainViewSettings());
    view->setScene(facade->GetScene()->GetFilamentScene());
    // The same camera (pose and projection) as ours: only the path differs.
    view->setCamera(facade->GetObservationCamera("cam")->GetCamera());
    view->setRenderTarget(target->GetRenderTarget());
    view->setViewport({0, 0, kWidth, kHeight});
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        if (renderer->beginFrame(swapChain, 0)) {
            renderer->render(view);
            renderer->endFrame();
        }
        renderer->readPixels(target->GetRenderTarget(), 0, 0, kWidth, kHeight,
                             filament::backend::PixelBufferDescriptor(pixels.data(), pixels.size(),
                                                                      filament::backend::PixelDataFormat::RGBA,
                                                                      filament::backend::PixelDataType::UBYTE));
        engine->flushAndWait();
        benchmark::DoNotOptimize(pixels.data());
    }
    SetFrameCounter(state);
    engine->destroy(view);
    if (grading != nullptr) {
        engine->destroy(grading);
    }
    target.reset();
    engine->destroy(swapChain);
    engine->destroy(renderer);
}

BENCHMARK(BM_Readback640x480_Tarvo)
    ->ArgName("mode")
    ->Arg(static_cast<int>(PipelineMode::Synchronous))
    ->Arg(static_cast<int>(PipelineMode::DoubleBuffered))
    ->Arg(static_cast<int>(PipelineMode::TripleBuffered))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_Readback640x480_PlainFilament)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace
