// One asset thumbnail rendered and read back by the studio against the same scene rendered and
// read back with plain Filament calls.
//
// Model: a UV sphere of radius 0.5 m, 250 stacks x 400 slices (199,600 triangles), as a GLB file
// loaded by the studio as a render model asset.
// Ours: AssetManager::RenderAssetThumbnail into a 256 x 256 render target (staging the instance,
// aiming and framing the camera, the transparent clear colour, a frame of its own, flush and wait),
// then Renderer::ReadPixels. Plain: the same model's instance staged once in a scene with the
// thumbnail's lights and view settings, a view with the camera pose the thumbnail ended with,
// rendering into an RGBA8 / DEPTH32F target of 256 x 256 on a headless swap chain: beginFrame,
// render, readPixels, endFrame, flushAndWait and the wait for the pixels. One iteration is one
// picture. Needs an X display (Xvfb: scripts/test's or xvfb-run -a):
//   build/release/bin/ordwin_studio_thumbnail_bench --benchmark_enable_random_interleaving=true \
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <backend/PixelBufferDescriptor.h>
#include <filament/Camera.h>
#include <filament/ColorGrading.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>
#include <filament/Viewport.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

#include "app/app.h"
#include "bench_studio.h"
#include "assets/asset_manager.h"
#include "assets/render_model_asset.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/utils/glb_writer.h"

namespace {

constexpr int kSize = 256;
constexpr int kStacks = 250;
constexpr int kSlices = 400;

// The studio started without its frame loop.
using BenchStudio = ordwin::studio::bench::StartedStudio;

tarvo_renderer::MeshSection Sphere() {
    tarvo_renderer::MeshSection sphere;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i <= kStacks; ++i) {
        const double theta = pi * i / kStacks;
        for (int j = 0; j <= kSlices; ++j) {
            const double phi = 2.0 * pi * j / kSlices;
            sphere.positions.insert(sphere.positions.end(),
                                    {static_cast<float>(0.5 * std::sin(theta) * std::cos(phi)),
                                     static_cast<float>(0.5 * std::cos(theta)),
                                     static_cast<float>(0.5 * std::sin(theta) * std::sin(phi))});
        }
    }
    for (int i = 0; i < kStacks; ++i) {
        for (int j = 0; j < kSlices; ++j) {
            const int a = i * (kSlices + 1) + j;
            const int b = a + kSlices + 1;
            sphere.indices.insert(sphere.indices.end(), {a, a + 1, b, a + 1, b + 1, b});
        }
    }
    sphere.baseColor = {0.8f, 0.4f, 0.2f, 1.0f};
    return sphere;
}

struct Fixture {
    std::unique_ptr<BenchStudio> studio;
    ordwin::studio::Asset* asset = nullptr;
    std::filesystem::path folder;
};

Fixture& Shared() {
    static Fixture fixture = [] {
        Fixture made;
        made.folder = std::filesystem::temp_directory_path() / "ordwin_thumbnail_bench";
        std::filesystem::create_directories(made.folder);
        const std::filesystem::path file = made.folder / "sphere.glb";
        if (!tarvo_renderer::WriteGlbToFile(file.string().c_str(), {Sphere()})) {
            return made;
        }
        made.studio = ordwin::studio::bench::StartStudio();
        if (made.studio == nullptr) {
            return made;
        }
        made.asset = made.studio->GetAssetManager()->LoadAsset(tarvo::Path(file));
        return made;
    }();
    return fixture;
}

void SetPictureCounter(benchmark::State& state) {
    state.counters["pictures_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Thumbnail256_Studio(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.asset == nullptr) {
        state.SkipWithError("no X display or no model");
        return;
    }
    ordwin::studio::OrdwinStudio& studio = *fixture.studio;
    auto target = ordwin::studio::RenderTarget::Create(studio.GetEngine(), kSize, kSize);
    std::vector<uint8_t> pixels;
    for (auto _ : state) {
        studio.GetAssetManager()->RenderAssetThumbnail(fixture.asset, target.get(), *studio.GetStudioRenderer());
        tarvo::Error error;
        studio.GetStudioRenderer()->ReadPixels(target.get(), pixels, error);
        benchmark::DoNotOptimize(pixels.data());
    }
    SetPictureCounter(state);
}

void BM_Thumbnail256_PlainFilament(benchmark::State& state) {
    Fixture& fixture = Shared();
    if (fixture.asset == nullptr) {
        state.SkipWithError("no X display or no model");
        return;
    }
    ordwin::studio::OrdwinStudio& studio = *fixture.studio;
    filament::Engine* engine = studio.GetEngine();
    // The thumbnail's camera pose for this model: one thumbnail render leaves it on the scene.
    auto probe = ordwin::studio::RenderTarget::Create(engine, kSize, kSize);
    tarvo_renderer::Scene* thumbnails = studio.GetAssetManager()->GetThumbnailScene();
    studio.GetAssetManager()->RenderAssetThumbnail(fixture.asset, probe.get(), *studio.GetStudioRenderer());

    // The same lights and instance, staged once (untimed).
    tarvo_renderer::SceneViewSettings settings;
    settings.msaaEnabled = true;
    settings.msaaSampleCount = 4;
    settings.bloomStrength = 0.05f;
    settings.toneMapper = tarvo_renderer::ToneMapperSetting::Filmic;
    auto scene = tarvo_renderer::Scene::Create(engine, settings);
    scene->CreateSunlight(100000.0f, {0.6f, -1.0f, 0.8f});
    scene->CreateIndirectLight(30000.0f);
    scene->SetIbl(studio.GetDefaultIbl());
    scene->SetSkyboxVisible(false);
    scene->AddSceneObject(static_cast<ordwin::studio::RenderModelAsset*>(fixture.asset)->CreateSceneObject());

    filament::Renderer* renderer = engine->createRenderer();
    filament::Renderer::ClearOptions clear;
    clear.clearColor = {0.0f, 0.0f, 0.0f, 0.0f};
    clear.clear = true;
    renderer->setClearOptions(clear);
    filament::SwapChain* swapChain =
        engine->createSwapChain(kSize, kSize, filament::SwapChain::CONFIG_TRANSPARENT);
    auto target = tarvo_renderer::OffscreenRenderTarget::Create(engine, kSize, kSize);
    filament::View* view = engine->createView();
    filament::ColorGrading* grading = nullptr;
    tarvo_renderer::ApplyViewSettingsToView(engine, view, grading, settings);
    view->setDithering(filament::View::Dithering::NONE);
    view->setScene(scene->GetFilamentScene());
    filament::Camera* camera = scene->GetCamera();
    camera->setModelMatrix(filament::math::mat4f(thumbnails->GetCameraModelMatrix()));
    camera->setProjection(45.0, 1.0, 0.003, 100.0, filament::Camera::Fov::VERTICAL);
    view->setCamera(camera);
    view->setRenderTarget(target->GetRenderTarget());
    view->setViewport({0, 0, kSize, kSize});
    std::vector<uint8_t> pixels(static_cast<size_t>(kSize) * kSize * 4);
    for (auto _ : state) {
        std::promise<void> done;
        std::future<void> ready = done.get_future();
        if (renderer->beginFrame(swapChain, 0)) {
            renderer->render(view);
            renderer->readPixels(
                target->GetRenderTarget(), 0, 0, kSize, kSize,
                filament::backend::PixelBufferDescriptor(
                    pixels.data(), pixels.size(), filament::backend::PixelDataFormat::RGBA,
                    filament::backend::PixelDataType::UBYTE,
                    [](void*, size_t, void* user) { static_cast<std::promise<void>*>(user)->set_value(); }, &done));
            renderer->endFrame();
        } else {
            done.set_value();
        }
        engine->flushAndWait();
        ready.wait();
        benchmark::DoNotOptimize(pixels.data());
    }
    SetPictureCounter(state);
    engine->destroy(view);
    if (grading != nullptr) {
        engine->destroy(grading);
    }
    target.reset();
    engine->destroy(swapChain);
    engine->destroy(renderer);
    scene.reset();
    probe.reset();
    engine->flushAndWait();
}

BENCHMARK(BM_Thumbnail256_Studio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Thumbnail256_PlainFilament)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    return ordwin::studio::bench::RunBenchmarks(argc, argv, [] {
        // The studio and its engine go before static destruction tears the process down.
        Fixture& fixture = Shared();
        if (fixture.studio != nullptr) {
            fixture.studio->Finish();
            fixture.studio.reset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(fixture.folder, ignored);
    });
}
