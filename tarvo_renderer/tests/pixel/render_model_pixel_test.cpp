// Models loaded from GLB files drawn through their pooled instances.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <filament/Camera.h>
#include <filament/View.h>

#include "pixel_test_util.h"
#include "red_cube.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/utils/glb_writer.h"

namespace tarvo_renderer::testing {
namespace {

// Side of the square target in pixels. The camera's aspect ratio of 1.0 and each Project call
// depend on it: a different size passed to Project would sample the wrong pixel.
constexpr int kModelSize = 128;
const filament::math::float4 kBackground{0.0f, 0.0f, 0.0f, 1.0f};

// The bool parameter picks the loading path, false for synchronous and true for asynchronous;
// everything else in the fixture is the same for both.
class RenderModelPixelTest : public PixelTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PixelTest::SetUp();
        // The ASSERT in PixelTest::SetUp returns only from that function, so without this check
        // the lines below would go on with a null engine.
        if (HasFatalFailure()) {
            return;
        }
        // mkdtemp writes the chosen name over the XXXXXX, so the pattern has to be a writable
        // array, and _folder may be set only after the call.
        char pattern[] = "/tmp/tarvo_render_model_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _folder = pattern;
        SceneViewSettings settings;
        settings.postProcessingEnabled = false;
        _resources = ResourceManager::Create(Engine(), nullptr);
        _scene = Scene::Create(Engine(), settings);
        _target = OffscreenRenderTarget::Create(Engine(), kModelSize, kModelSize);
        SetClearColor(kBackground);
        // The vector is negative in x, y and z, the same way the camera looks from (2, 1.5, 3)
        // towards the origin.
        _scene->CreateSunlight(80000.0f, normalize(filament::math::float3{-0.3f, -1.0f, -0.5f}));
        _scene->CreateIndirectLight(20000.0f);
        filament::Camera* camera = _scene->GetCamera();
        camera->setProjection(45.0, 1.0, 0.1, 50.0);
        camera->lookAt({2.0, 1.5, 3.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    }
    // Runs even after a failed SetUp, when the pointers may be null and the folder empty. The
    // scene goes before the resource manager whose model instances it shows, and all three objects
    // go before PixelTest::TearDown destroys the engine they were made with. The error code
    // overload keeps a failed clean-up from throwing.
    void TearDown() override {
        _scene.reset();
        _target.reset();
        _resources.reset();
        std::error_code ec;
        std::filesystem::remove_all(_folder, ec);
        PixelTest::TearDown();
    }

    std::filesystem::path _folder;
    std::unique_ptr<ResourceManager> _resources;
    std::unique_ptr<Scene> _scene;
    std::unique_ptr<OffscreenRenderTarget> _target;
};

// The cube's projected centre shows its red base colour lit; beyond its silhouette the background
// stays; a second instance moved aside shares the model and draws there too.
TEST_P(RenderModelPixelTest, LoadedGlbDrawsThroughItsInstances) {
    const bool async = GetParam();
    const std::string file = (_folder / "cube.glb").string();
    ASSERT_TRUE(WriteGlbToFile(file.c_str(), {RedCube()}));
    RenderModel* model = _resources->LoadGltf(tarvo::Path(file), async);
    ASSERT_NE(model, nullptr);
    // The asynchronous run pumps and then waits before it takes an instance; from there on both
    // runs meet the same checks.
    if (async) {
        _resources->PumpAsyncLoad();
        _resources->WaitAsyncLoad();
    }

    SceneObject* first = _scene->AddSceneObject(model->GetInstance());
    ASSERT_NE(first, nullptr);
    const Image one = Render(_scene->GetView(), *_target, 3);
    SavePng(one, async ? "render_model_async.png" : "render_model.png");
    // The camera looks at the origin, so this lands in the middle of the picture, about pixel (64,
    // 64).
    const filament::math::float2 centre = Project(*_scene->GetCamera(), {0.0f, 0.0f, 0.0f}, kModelSize, kModelSize);
    const filament::math::int4 inside = one.At(centre);
    EXPECT_GT(inside.x, 60);
    // The base colour has 18 times as much red as green or blue (0.9 against 0.05). Asking for
    // just 3 times leaves room for lighting and output encoding.
    EXPECT_GT(inside.x, 3 * inside.y);
    EXPECT_GT(inside.x, 3 * inside.z);
    // Two units to the side of the cube (beyond its half-diagonal) is background.
    const filament::math::float2 aside = Project(*_scene->GetCamera(), {0.0f, 0.0f, -2.0f}, kModelSize, kModelSize);
    // The point projects to about column 95, row 45. The limit is on the sum of three channels, so
    // each may be off black by one step.
    EXPECT_LE(Brightness(one.At(aside)), 3);

    SceneObject* second = _scene->AddSceneObject(model->GetInstance());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetInstanceable(), model);
    EXPECT_EQ(model->GetInstanceCount(), 2);
    // Moves the second cube's centre to the very point that was just checked as background, so the
    // same pixel must now turn red.
    second->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -2.0f}, nullptr);
    const Image two = Render(_scene->GetView(), *_target, 3);
    const filament::math::int4 moved = two.At(aside);
    EXPECT_GT(moved.x, 60);
    EXPECT_GT(moved.x, 3 * moved.y);
    // The sum of the channel differences stays small only if the second instance leaves the first
    // one's place and material alone.
    EXPECT_LE(ColorDistance(two.At(centre), inside), 12);
}

// The loader keeps the material instances of the model it loaded last: an instance of an earlier
// model made after another model loaded still draws in its own colour, as its first one does.
TEST_P(RenderModelPixelTest, AnEarlierModelsNewInstanceDrawsAfterAnotherModelLoaded) {
    const bool async = GetParam();
    // Returns a value, so it can't use ASSERT, which needs a void function; callers check the
    // pointer for null. Only the base colour differs between the models, as the geometry is
    // RedCube's.
    const auto load = [&](const char* name, const std::array<float, 4>& colour) {
        MeshSection cube = RedCube();
        cube.baseColor = colour;
        const std::string file = (_folder / name).string();
        EXPECT_TRUE(WriteGlbToFile(file.c_str(), {cube}));
        RenderModel* model = _resources->LoadGltf(tarvo::Path(file), async);
        if (async) {
            _resources->PumpAsyncLoad();
            _resources->WaitAsyncLoad();
        }
        return model;
    };
    RenderModel* red = load("red.glb", {0.9f, 0.05f, 0.05f, 1.0f});
    ASSERT_NE(red, nullptr);
    ASSERT_NE(_scene->AddSceneObject(red->GetInstance()), nullptr);
    // Has to come after the first red instance and before the second: this order is what the test
    // is about.
    RenderModel* green = load("green.glb", {0.05f, 0.9f, 0.05f, 1.0f});
    ASSERT_NE(green, nullptr);
    SceneObject* greenCube = _scene->AddSceneObject(green->GetInstance());
    ASSERT_NE(greenCube, nullptr);
    // The green cube's centre projects to about column 153, past the right edge of the 128-pixel
    // picture, and the part still in view lies to the right of both sampled red points.
    greenCube->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, {2.0f, 0.0f, 0.0f}, nullptr);
    SceneObject* secondRed = _scene->AddSceneObject(red->GetInstance());
    ASSERT_NE(secondRed, nullptr);
    secondRed->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -2.0f}, nullptr);

    const Image image = Render(_scene->GetView(), *_target, 3);
    SavePng(image, async ? "render_model_two_models_async.png" : "render_model_two_models.png");
    const filament::math::int4 first = image.At(Project(*_scene->GetCamera(), {0.0f, 0.0f, 0.0f}, kModelSize, kModelSize));
    const filament::math::int4 second =
        image.At(Project(*_scene->GetCamera(), {0.0f, 0.0f, -2.0f}, kModelSize, kModelSize));
    EXPECT_GT(first.x, 60);
    EXPECT_GT(first.x, 3 * first.y);
    // If the instance were missing, the black background would show here and red would be 0.
    EXPECT_GT(second.x, 60) << "the second red instance is drawn";
    EXPECT_GT(second.x, 3 * second.y);
    // Allows more than the 12 of the test above, which compares one spot in two pictures; here two
    // cubes at different places are compared.
    EXPECT_LE(ColorDistance(second, first), 24) << "in the colour of the first";
}

// The generator gives each test a readable suffix, sync or async, in place of an index.
INSTANTIATE_TEST_SUITE_P(SyncAndAsync, RenderModelPixelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "async" : "sync"; });

} // namespace
} // namespace tarvo_renderer::testing
