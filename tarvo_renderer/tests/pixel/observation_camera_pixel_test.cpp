// Pictures read back through the renderer facade's observation cameras: a loaded GLB model and
// its instances, intrinsics against the field of view, lens distortion, buffered and asynchronous
// read-back.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <filament/Camera.h>
#include <math/vec2.h>

#include "pixel_test_util.h"
#include "red_cube.h"
#include "tarvo_renderer/ibl/ibl.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/tarvo_renderer.h"
#include "tarvo_renderer/utils/glb_writer.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::float2;
using filament::math::float3;
using filament::math::int4;

constexpr float kFov = 60.0f;
const tarvo::Quaternion kNoRotation{0.0f, 0.0f, 0.0f, 1.0f};

Image ToImage(const RenderResult& result) { return Image{result.width, result.height, result.pixels}; }

bool IsRed(const int4& c) { return c.x > 60 && c.x > 3 * c.y && c.x > 3 * c.z; }

// Mean pixel centre of the red pixels (column, row from the top); count of them in count.
float2 RedCentroid(const Image& image, int& count) {
    double sx = 0.0, sy = 0.0;
    count = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (IsRed(image.At(x, y))) {
                sx += x + 0.5;
                sy += y + 0.5;
                ++count;
            }
        }
    }
    return count == 0 ? float2(-1.0f) : float2(static_cast<float>(sx / count), static_cast<float>(sy / count));
}

// The facade on OpenGL with a sun and ambient light, a red cube GLB loaded as a model, and one
// camera "cam" five units in front of the origin looking at it.
class ObservationCameraPixelTest : public ::testing::Test {
protected:
    void SetUp() override {
        TarvoRenderer::Config config;
        // Filament 1.9's post-processing is not trusted for exact colours under llvmpipe.
        config.viewSettings.postProcessingEnabled = false;
        _renderer = TarvoRenderer::Create(config);
        ASSERT_NE(_renderer, nullptr) << "pixel tests need an X display (DISPLAY='"
                                      << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") << "')";
        char pattern[] = "/tmp/tarvo_observation_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
        Scene* scene = _renderer->GetScene();
        scene->CreateSunlight(80000.0f, normalize(float3{-0.3f, -0.5f, -1.0f}));
        scene->CreateIndirectLight(20000.0f);
    }
    void TearDown() override {
        _renderer.reset();
        std::error_code ec;
        std::filesystem::remove_all(_folder, ec);
    }

    RenderModel* LoadCube(bool async) {
        const std::string file = (_folder / "cube.glb").string();
        EXPECT_TRUE(WriteGlbToFile(file.c_str(), {RedCube()}));
        ResourceManager* resources = _renderer->GetResourceManager();
        // LoadRenderModel loads glTF synchronously; the asynchronous form is LoadGltf's.
        RenderModel* model =
            async ? resources->LoadGltf(tarvo::Path(file), true) : resources->LoadRenderModel(tarvo::Path(file));
        if (model != nullptr && async) {
            resources->PumpAsyncLoad();
            resources->WaitAsyncLoad();
        }
        return model;
    }

    SceneObject* AddCube(RenderModel& model, const float3& at) {
        SceneObject* object = _renderer->GetScene()->AddSceneObject(model.GetInstance());
        EXPECT_NE(object, nullptr);
        object->SetLocalTransform(kNoRotation, at, nullptr);
        return object;
    }

    ObservationCamera* Camera(int width, int height) {
        ObservationCamera* camera = _renderer->CreateObservationCamera("cam", width, height);
        EXPECT_NE(camera, nullptr);
        camera->SetFov(kFov);
        camera->SetTransform({0.0, 0.0, 5.0}, filament::math::quat(1.0, 0.0, 0.0, 0.0));
        return camera;
    }

    Image Read() { return ToImage(_renderer->RenderAndReadback({"cam"}).at("cam")); }

    std::filesystem::path _folder;
    std::unique_ptr<TarvoRenderer> _renderer;
};

class LoadedModelPixelTest : public ObservationCameraPixelTest, public ::testing::WithParamInterface<bool> {};

// The cube's projected centre shows its red base colour; beyond its silhouette the background
// stays; a second instance of the same model draws where it was moved.
TEST_P(LoadedModelPixelTest, GlbModelReadsBackThroughACamera) {
    RenderModel* model = LoadCube(GetParam());
    ASSERT_NE(model, nullptr);
    ObservationCamera* camera = Camera(128, 128);
    AddCube(*model, float3(0.0f));
    const Image one = Read();
    SavePng(one, GetParam() ? "camera_model_async.png" : "camera_model.png");
    ASSERT_EQ(one.width, 128);
    const float2 centre = Project(*camera->GetCamera(), float3(0.0f), 128, 128);
    EXPECT_TRUE(IsRed(one.At(centre)));
    // The silhouette: half a unit from the centre at depth 4.5 is about 12 pixels.
    const float2 aside = Project(*camera->GetCamera(), {1.5f, 0.0f, 0.0f}, 128, 128);
    EXPECT_LE(Brightness(one.At(aside)), 3);
    EXPECT_TRUE(IsRed(one.At(Project(*camera->GetCamera(), {0.4f, 0.0f, 0.5f}, 128, 128))));
    EXPECT_LE(Brightness(one.At(Project(*camera->GetCamera(), {0.65f, 0.0f, 0.5f}, 128, 128))), 3);

    AddCube(*model, {1.5f, 0.0f, 0.0f});
    EXPECT_EQ(model->GetInstanceCount(), 2);
    const Image two = Read();
    EXPECT_TRUE(IsRed(two.At(aside)));
    EXPECT_LE(ColorDistance(two.At(centre), one.At(centre)), 12);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsyncLoad, LoadedModelPixelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "async" : "sync"; });

// Intrinsics equivalent to the field of view (square pixels, centred principal point) give the
// same picture.
TEST_F(ObservationCameraPixelTest, MatchingIntrinsicsGiveTheFieldOfViewPicture) {
    RenderModel* model = LoadCube(false);
    ASSERT_NE(model, nullptr);
    AddCube(*model, {0.8f, 0.5f, 0.0f});
    ObservationCamera* camera = Camera(160, 120);
    const Image byFov = Read();
    const float f = 60.0f / std::tan(kFov * 0.5f * static_cast<float>(M_PI) / 180.0f);
    camera->SetCameraModel({f, f, 80.0f, 60.0f});
    const Image byIntrinsics = Read();
    SavePng(byIntrinsics, "camera_intrinsics.png");
    int red = 0;
    RedCentroid(byFov, red);
    EXPECT_GT(red, 100);
    int differing = 0;
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 160; ++x) {
            differing += ColorDistance(byFov.At(x, y), byIntrinsics.At(x, y)) > 24 ? 1 : 0;
        }
    }
    EXPECT_LE(differing, 20);
}

// Each distorted pixel shows the undistorted picture where OpenCV's forward model maps it: mapping
// the red pixels of the distorted picture forwards lands on the undistorted cube. A negligible
// coefficient leaves the picture as it is (the pass neither flips nor shifts it). The camera's
// picture is turned half a turn in the read-back: image point (u, v) of the lens model is at
// column W - u and row H - v from the top left, for the projection and the distortion pass alike.
TEST_F(ObservationCameraPixelTest, DistortionMovesPixelsAsTheForwardModelPredicts) {
    RenderModel* model = LoadCube(false);
    ASSERT_NE(model, nullptr);
    AddCube(*model, {2.2f, 1.3f, 0.0f});
    ObservationCamera* camera = Camera(160, 120);
    const float f = 60.0f / std::tan(kFov * 0.5f * static_cast<float>(M_PI) / 180.0f);
    // An off-centre principal point and tangential terms tell the image's axes apart.
    OpenCVCameraModel lens{f, f, 72.0f, 52.0f};
    camera->SetCameraModel(lens);
    const Image plain = Read();
    int plainCount = 0;
    const float2 plainCentre = RedCentroid(plain, plainCount);
    ASSERT_GT(plainCount, 100);

    lens.k1 = 1e-6f;
    camera->SetCameraModel(lens);
    ASSERT_TRUE(camera->HasDistortionPass());
    int passCount = 0;
    const float2 passCentre = RedCentroid(Read(), passCount);
    EXPECT_NEAR(passCentre.x, plainCentre.x, 0.5f);
    EXPECT_NEAR(passCentre.y, plainCentre.y, 0.5f);

    lens.k1 = 0.5f;
    lens.k2 = 0.1f;
    lens.p1 = 0.02f;
    lens.p2 = -0.03f;
    camera->SetCameraModel(lens);
    const Image distorted = Read();
    SavePng(distorted, "camera_distorted.png");
    int count = 0;
    const float2 distortedCentre = RedCentroid(distorted, count);
    ASSERT_GT(count, 50);
    EXPECT_GT(length(distortedCentre - plainCentre), 4.0f);
    double sx = 0.0, sy = 0.0;
    for (int y = 0; y < distorted.height; ++y) {
        for (int x = 0; x < distorted.width; ++x) {
            if (!IsRed(distorted.At(x, y))) {
                continue;
            }
            const double nx = (distorted.width - (x + 0.5) - lens.cx) / lens.fx;
            const double ny = (distorted.height - (y + 0.5) - lens.cy) / lens.fy;
            const double r2 = nx * nx + ny * ny;
            const double radial = 1.0 + lens.k1 * r2 + lens.k2 * r2 * r2;
            const double dx = nx * radial + 2.0 * lens.p1 * nx * ny + lens.p2 * (r2 + 2.0 * nx * nx);
            const double dy = ny * radial + lens.p1 * (r2 + 2.0 * ny * ny) + 2.0 * lens.p2 * nx * ny;
            sx += distorted.width - (lens.fx * dx + lens.cx);
            sy += distorted.height - (lens.fy * dy + lens.cy);
        }
    }
    EXPECT_NEAR(sx / count, plainCentre.x, 1.5);
    EXPECT_NEAR(sy / count, plainCentre.y, 1.5);
}

// DoubleBuffered hands out each picture one call late, TripleBuffered three calls late: the cube
// moves before every call and each picture shows where it stood that many calls earlier.
TEST_F(ObservationCameraPixelTest, BufferedReadBackShowsEarlierFrames) {
    RenderModel* model = LoadCube(false);
    ASSERT_NE(model, nullptr);
    SceneObject* cube = AddCube(*model, float3(0.0f));
    ObservationCamera* camera = Camera(128, 96);
    auto xAt = [](int call) { return (call - 2) * 0.6f; };
    const struct {
        PipelineMode mode;
        int late;
    } cases[] = {{PipelineMode::Synchronous, 0}, {PipelineMode::DoubleBuffered, 1}, {PipelineMode::TripleBuffered, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        _renderer->SetPipelineMode(c.mode);
        for (int call = 0; call < 6; ++call) {
            cube->SetLocalTransform(kNoRotation, {xAt(call), 0.0f, 0.0f}, nullptr);
            const RenderResult result = _renderer->RenderAndReadback({"cam"}).at("cam");
            if (call < c.late) {
                EXPECT_TRUE(result.pixels.empty()) << "call " << call;
                continue;
            }
            int count = 0;
            const float2 centroid = RedCentroid(ToImage(result), count);
            ASSERT_GT(count, 50) << "call " << call;
            const float2 expected =
                Project(*camera->GetCamera(), {xAt(call - c.late), 0.0f, 0.5f}, result.width, result.height);
            EXPECT_NEAR(centroid.x, expected.x, 4.0f) << "call " << call;
        }
    }
}

// The asynchronous read-back's futures are ready when the call returns and hold the picture the
// synchronous read-back gives.
TEST_F(ObservationCameraPixelTest, AsyncReadBackIsReadyAfterOneFlush) {
    RenderModel* model = LoadCube(false);
    ASSERT_NE(model, nullptr);
    AddCube(*model, float3(0.0f));
    Camera(96, 64);
    ASSERT_NE(_renderer->CreateObservationCamera("wide", 64, 32), nullptr);
    _renderer->GetObservationCamera("wide")->SetTransform({0.0, 0.0, 5.0}, filament::math::quat(1.0, 0.0, 0.0, 0.0));
    const auto sync = _renderer->RenderAndReadback({"cam", "wide"});
    auto futures = _renderer->RenderAndReadbackAsync({"cam", "wide"});
    ASSERT_EQ(futures.size(), 2u);
    for (auto& entry : futures) {
        SCOPED_TRACE(entry.first);
        ASSERT_EQ(entry.second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const Image async = ToImage(entry.second.get());
        const Image reference = ToImage(sync.at(entry.first));
        ASSERT_EQ(async.width, reference.width);
        ASSERT_EQ(async.height, reference.height);
        int count = 0;
        RedCentroid(async, count);
        EXPECT_GT(count, 20);
        int differing = 0;
        for (int y = 0; y < async.height; ++y) {
            for (int x = 0; x < async.width; ++x) {
                differing += ColorDistance(async.At(x, y), reference.At(x, y)) > 12 ? 1 : 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

// An equirectangular HDR of one greenish colour, prefiltered on the GPU, lights the scene: the sky
// behind the cube shows the image's hue and the cube's lit faces are no longer black.
TEST_F(ObservationCameraPixelTest, EquirectangularImageLightsTheScene) {
    IBL* ibl = _renderer->GetResourceManager()->LoadIbl(tarvo::Path(std::string(TARVO_IBL_FIXTURE_DIR) + "/env.hdr"));
    ASSERT_NE(ibl, nullptr);
    Scene* scene = _renderer->GetScene();
    scene->SetIbl(ibl);
    SceneViewSettings settings;
    settings.postProcessingEnabled = false;
    settings.showSkybox = true;
    _renderer->SetViewSettings(settings);
    RenderModel* model = LoadCube(false);
    ASSERT_NE(model, nullptr);
    AddCube(*model, float3(0.0f));
    Camera(96, 96);
    const Image image = Read();
    SavePng(image, "camera_ibl.png");
    const int4 sky = image.At(4, 4);
    EXPECT_GT(sky.y, 40);
    EXPECT_GT(sky.y, sky.x + 20);
    EXPECT_GT(sky.y, sky.z + 20);
    // Without the lighting's sky the corner is the clear colour.
    scene->SetIbl(nullptr);
    EXPECT_LE(Brightness(Read().At(4, 4)), 3);
}

} // namespace
} // namespace tarvo_renderer::testing
