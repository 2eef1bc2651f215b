// The renderer facade and its observation cameras on the no-op back-end: the camera registry,
// projections from intrinsics, the distortion pass, poses and attachment, read-back shapes.
// What the pictures look like is checked under X (pixel/observation_camera_pixel_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <filament/Camera.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <math/mat4.h>

#include "tarvo_renderer/camera/observation_camera.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/tarvo_renderer.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::double3;
using filament::math::mat4;
using filament::math::quat;

// An absolute bound for each matrix element. The pose checks at the end use a looser 1e-5 instead.
constexpr double kTolerance = 1e-6;

// Gives each test its own renderer on the no-op back-end, so the camera registry starts empty and
// a name taken in one test is free in the next.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TarvoRenderer::Config config;
        config.backend = static_cast<uint8_t>(filament::Engine::Backend::NOOP);
        _renderer = TarvoRenderer::Create(config);
        // A fatal failure in SetUp keeps the test body from running, so the tests use _renderer
        // without checking it again.
        ASSERT_NE(_renderer, nullptr);
    }

    // Registers the camera under the fixed name "cam", so a test can call this only once: the
    // registry refuses a taken name and returns null. The check is EXPECT_NE because the ASSERT
    // macros need a function that returns void.
    ObservationCamera* Camera(int width = 64, int height = 48) {
        ObservationCamera* camera = _renderer->CreateObservationCamera("cam", width, height);
        EXPECT_NE(camera, nullptr);
        return camera;
    }

    std::unique_ptr<TarvoRenderer> _renderer;
};

// Filament matrices are indexed column first: actual[3][2] is row 2 of the last column. The
// expected matrices built by hand below use the same order.
void ExpectMatrixNear(const mat4& actual, const mat4& expected) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(actual[c][r], expected[c][r], kTolerance) << "column " << c << " row " << r;
        }
    }
}

TEST_F(FacadeTest, CameraRegistryKeysExactNamesAndSkipsUnknownOnes) {
    ObservationCamera* front = _renderer->CreateObservationCamera("front", 32, 24);
    ASSERT_NE(front, nullptr);
    // The refused duplicate asks for 8 x 8. The first camera must stay registered and keep its
    // width of 32, so a refusal may not resize or replace it.
    EXPECT_EQ(_renderer->CreateObservationCamera("front", 8, 8), nullptr);
    EXPECT_EQ(_renderer->GetObservationCamera("front"), front);
    EXPECT_EQ(front->GetConfig().width, 32);
    // Names differ by letter case, so "Front" is a second camera, and its 8 x 8 size tells the two
    // apart in the asynchronous results.
    ASSERT_NE(_renderer->CreateObservationCamera("Front", 8, 8), nullptr);
    EXPECT_EQ(_renderer->GetObservationCameraNames().size(), 2u);

    // A name listed twice renders twice and gives one entry; unknown names give none.
    const auto results = _renderer->RenderAndReadback({"front", "front", "missing"});
    ASSERT_EQ(results.size(), 1u);
    const RenderResult& image = results.at("front");
    EXPECT_EQ(image.width, 32);
    EXPECT_EQ(image.height, 24);
    EXPECT_EQ(image.channels, 4);
    EXPECT_EQ(image.pixels.size(), 32u * 24u * 4u);

    // Every future is fulfilled by the one flush at the end of the call.
    auto futures = _renderer->RenderAndReadbackAsync({"Front", "missing", "front"});
    ASSERT_EQ(futures.size(), 2u);
    for (auto& entry : futures) {
        // A wait of zero seconds only polls. It passes if the future was already fulfilled when
        // the call returned, without any further rendering to drive it.
        ASSERT_EQ(entry.second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << entry.first;
        // 32 * 24 * 4 = 3072 bytes for "front" and 8 * 8 * 4 = 256 for "Front", so swapped results
        // would show.
        EXPECT_EQ(entry.second.get().pixels.size(), entry.first == "front" ? 32u * 24u * 4u : 8u * 8u * 4u);
    }

    // An empty render list and an unknown name to destroy must both be harmless. The registry
    // check after them shows that only "front" was removed.
    _renderer->Render({});
    _renderer->DestroyObservationCamera("missing");
    _renderer->DestroyObservationCamera("front");
    EXPECT_EQ(_renderer->GetObservationCamera("front"), nullptr);
    EXPECT_EQ(_renderer->GetObservationCameraNames(), std::vector<std::string>{"Front"});
}

// Without a target each setter has no view or camera to act on, so these calls just have to
// return, and none of them may create a view. "cam" is not registered in this test either, so
// Render gets an unknown name.
TEST_F(FacadeTest, PresentationSettersWaitForATarget) {
    _renderer->ResizePresentationTarget(100, 50);
    _renderer->SetPresentationCameraProjection(45.0f, 0.1f, 10.0f);
    _renderer->SetPresentationCameraLookAt({1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
    _renderer->SetPresentationCameraTransform({1.0, 2.0, 3.0}, quat(1.0, 0.0, 0.0, 0.0));
    _renderer->Render({"cam"});
    EXPECT_EQ(_renderer->GetPresentationView(), nullptr);
}

// The no-op back-end takes any window handle, which lets the presentation target's own state be
// checked without a window system.
TEST_F(FacadeTest, PresentationTargetOwnsItsViewAndCamera) {
    void* window = reinterpret_cast<void*>(uintptr_t{0x1});
    _renderer->SetPresentationTarget(window, 64, 48);
    filament::View* view = _renderer->GetPresentationView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getViewport().width, 64u);
    EXPECT_EQ(view->getViewport().height, 48u);
    const filament::Camera& camera = view->getCamera();
    // The target starts with a vertical field of view of 60 degrees and a near plane at 0.01,
    // before any projection setter is called.
    EXPECT_NEAR(camera.getFieldOfViewInDegrees(filament::Camera::Fov::VERTICAL), 60.0, 1e-3);
    EXPECT_NEAR(camera.getNear(), 0.01, 1e-6);
    // Aspect 4 : 3: the horizontal scale is the vertical one over the aspect.
    const mat4 p = camera.getProjectionMatrix();
    // With 60 degrees p[1][1] is 1 / tan(30 degrees) = 1.732, and p[0][0] is 1.732 * 48 / 64 =
    // 1.299. Multiplying by 64 / 48 brings the two together.
    EXPECT_NEAR(p[0][0] * 64.0 / 48.0, p[1][1], 1e-4);

    // Resizing keeps the view, so the pointer taken above stays in use. The aspect becomes 100 /
    // 50 = 2, while the vertical field of view has to stay at 60 degrees.
    _renderer->ResizePresentationTarget(100, 50);
    EXPECT_EQ(view->getViewport().width, 100u);
    EXPECT_NEAR(view->getCamera().getProjectionMatrix()[0][0] * 2.0, view->getCamera().getProjectionMatrix()[1][1],
                1e-4);
    EXPECT_NEAR(view->getCamera().getFieldOfViewInDegrees(filament::Camera::Fov::VERTICAL), 60.0, 1e-3);
    _renderer->SetPresentationCameraProjection(30.0f, 0.1f, 10.0f);
    EXPECT_NEAR(view->getCamera().getFieldOfViewInDegrees(filament::Camera::Fov::VERTICAL), 30.0, 1e-3);
    // A quaternion of four zeros has no direction and cannot be normalized. The position must
    // still arrive as given, and the next frame must still render.
    _renderer->SetPresentationCameraTransform({1.0, 2.0, 3.0}, quat(0.0, 0.0, 0.0, 0.0));
    EXPECT_NEAR(view->getCamera().getPosition().z, 3.0, 1e-6);
    _renderer->Render({});

    // A second target replaces view and camera, which start over.
    _renderer->SetPresentationTarget(window, 32, 32);
    // The view is fetched again because the earlier pointer belongs to the replaced target and
    // must not be used from here on.
    filament::View* replaced = _renderer->GetPresentationView();
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->getViewport().width, 32u);
    EXPECT_NEAR(replaced->getCamera().getFieldOfViewInDegrees(filament::Camera::Fov::VERTICAL), 60.0, 1e-3);
    EXPECT_NEAR(replaced->getCamera().getPosition().x, 1.0, 1e-6);
    // The z check is the telling one: the transform set above also had x = 1, but its z was 3. The
    // field of view likewise has to return from 30 to 60 degrees.
    EXPECT_NEAR(replaced->getCamera().getPosition().z, 0.5, 1e-6);
}

TEST_F(FacadeTest, OpenGLWithoutADisplayGivesNoRenderer) {
    const char* display = std::getenv("DISPLAY");
    // Copies the value before unsetenv, since the string getenv returned may not outlive a change
    // of the environment. Afterwards the pointer only tells whether the variable was set at all.
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    const auto none = TarvoRenderer::Create();
    // The environment belongs to the whole process, so DISPLAY is put back for later tests. A
    // variable that was unset stays unset rather than becoming empty.
    if (display != nullptr) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
    EXPECT_EQ(none, nullptr);
}

// Intrinsics replace the field of view only when both focal lengths are positive. The rendering
// projection is the culling one with clip-space x and y mirrored.
TEST_F(FacadeTest, ProjectionComesFromIntrinsicsOrTheFieldOfView) {
    ObservationCamera* camera = Camera(64, 48);
    // These planes are never passed to the camera, so they have to equal its own defaults for the
    // matrices to match.
    const double n = 0.01, f = 100.0;
    const mat4 fov = mat4::perspective(60.0, static_cast<double>(64.0f / 48.0f), n, f, mat4::Fov::VERTICAL);
    struct Case {
        const char* name;
        OpenCVCameraModel model;
        bool fromFov;
    };
    // One camera runs through all the cases, so each model must fully replace the one before it.
    // In the second case fy is 40 but fx is 0: the field of view is used and the principal point
    // is ignored.
    const Case cases[] = {
        {"all zero", {}, true},
        {"fx zero with a principal point", {0.0f, 40.0f, 10.0f, 20.0f}, true},
        {"centred, focal = half size", {32.0f, 24.0f, 32.0f, 24.0f}, false},
        {"off-centre", {50.0f, 60.0f, 20.0f, 30.0f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera->SetCameraModel(c.model);
        mat4 expected = fov;
        if (!c.fromFov) {
            expected = mat4(0.0);
            // For the off-centre case the scales are 2 * 50 / 64 = 1.5625 and 2 * 60 / 48 = 2.5.
            expected[0][0] = 2.0 * c.model.fx / 64.0;
            expected[1][1] = 2.0 * c.model.fy / 48.0;
            // The two offsets have opposite signs because image rows run downwards while
            // clip-space y runs upwards. Off-centre gives 1 - 40 / 64 = 0.375 and 60 / 48 - 1 =
            // 0.25. After the division by w = -z, the optical axis lands at (-0.375, -0.25): left
            // of the centre and below it, as pixel (20, 30) is in a 64 x 48 image.
            expected[2][0] = 1.0 - 2.0 * c.model.cx / 64.0;
            expected[2][1] = 2.0 * c.model.cy / 48.0 - 1.0;
            expected[2][2] = -(f + n) / (f - n);
            expected[3][2] = -2.0 * f * n / (f - n);
            expected[2][3] = -1.0;
        }
        const mat4 culling = camera->GetCamera()->getCullingProjectionMatrix();
        ExpectMatrixNear(culling, expected);
        mat4 mirrored = expected;
        // Negates the x and y rows in each column and leaves z and w alone. Flipping both axes
        // amounts to a half turn of the picture, so triangle winding is unchanged.
        for (int column = 0; column < 4; ++column) {
            mirrored[column][0] = -mirrored[column][0];
            mirrored[column][1] = -mirrored[column][1];
        }
        ExpectMatrixNear(camera->GetCamera()->getProjectionMatrix(), mirrored);
    }
    // Checks plain numbers as well, so that a mistake shared with the formulas above would show: 2
    // * 32 / 64 = 1 and 1 - 2 * 32 / 64 = 0.
    camera->SetCameraModel({32.0f, 24.0f, 32.0f, 24.0f});
    const mat4 centred = camera->GetCamera()->getCullingProjectionMatrix();
    EXPECT_NEAR(centred[0][0], 1.0, kTolerance);
    EXPECT_NEAR(centred[1][1], 1.0, kTolerance);
    EXPECT_NEAR(centred[2][0], 0.0, kTolerance);
    EXPECT_NEAR(centred[2][1], 0.0, kTolerance);
}

TEST_F(FacadeTest, DistortionPassExistsWhileACoefficientIsSet) {
    ObservationCamera* camera = Camera();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        OpenCVCameraModel model;
        bool pass;
        bool warns;
    };
    // Coefficients are given by position after fx, fy, cx and cy: k1 is the fifth value, k5 the
    // ninth and p2 the twelfth. The cases share one camera and switch the pass on, off, on and off
    // again. NaN must count as set, which a test for values above zero would miss. k5 alone still
    // creates the pass, but with the warning.
    const Case cases[] = {
        {"k1", {30, 30, 32, 24, 0.1f}, true, false},
        {"none", {30, 30, 32, 24}, false, false},
        {"p2", {30, 30, 32, 24, 0, 0, 0, 0, 0, 0, 0, 0.01f}, true, false},
        {"NaN k2", {30, 30, 32, 24, 0, nan}, true, false},
        {"k5 only", {30, 30, 32, 24, 0, 0, 0, 0, 0.2f}, true, true},
        {"all zero again", {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        // Output is captured around this call alone, so the warning has to come from setting the
        // model and not from rendering.
        camera->SetCameraModel(c.model);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(camera->HasDistortionPass(), c.pass);
        EXPECT_EQ(printed.find("k4/k5/k6 distortion coefficients are set but NOT supported") != std::string::npos,
                  c.warns);
        // The read-back reads whichever target is current, at the camera's size.
        EXPECT_EQ(camera->RenderAndReadback(PipelineMode::Synchronous).pixels.size(), 64u * 48u * 4u);
    }
    // The last case left the camera without a pass, so k1 is set again to check that a resize
    // keeps the pass and gives it the new size.
    camera->SetCameraModel({30, 30, 32, 24, 0.1f});
    camera->SetResolution(20, 10);
    EXPECT_TRUE(camera->HasDistortionPass());
    const RenderResult resized = camera->RenderAndReadback(PipelineMode::Synchronous);
    EXPECT_EQ(resized.width, 20);
    EXPECT_EQ(resized.height, 10);
    EXPECT_EQ(resized.pixels.size(), 20u * 10u * 4u);
}

// Buffered modes hand out images late: one call, or three through the ring; the first calls are
// empty. An unknown mode gives an empty result.
TEST_F(FacadeTest, BufferedModesHandOutImagesLate) {
    ObservationCamera* camera = Camera(16, 8);
    const struct {
        PipelineMode mode;
        int emptyCalls;
    } cases[] = {{PipelineMode::Synchronous, 0}, {PipelineMode::DoubleBuffered, 1}, {PipelineMode::TripleBuffered, 3}};
    // The modes take turns on one camera. Each change must start with empty calls again and not
    // hand out an image left from the mode before.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Two calls beyond the empty ones show that images keep coming: 2, 3 and 5 calls for the
        // three modes.
        for (int call = 0; call < c.emptyCalls + 2; ++call) {
            const RenderResult result = camera->RenderAndReadback(c.mode);
            const bool empty = call < c.emptyCalls;
            EXPECT_EQ(result.pixels.empty(), empty) << "call " << call;
            // An empty result has width 0 but still reports 4 channels.
            EXPECT_EQ(result.width, empty ? 0 : 16);
            EXPECT_EQ(result.channels, 4);
        }
    }
    EXPECT_TRUE(camera->RenderAndReadback(static_cast<PipelineMode>(7)).pixels.empty());
}

// Compares the camera's current world pose. For unit quaternions the absolute dot product is the
// cosine of half the angle between the rotations, so a tolerance of 1e-5 lets through about half a
// degree.
void ExpectPose(const ObservationCamera& camera, const double3& position, const quat& rotation) {
    const double3 p = camera.GetPosition();
    EXPECT_NEAR(p.x, position.x, 1e-5);
    EXPECT_NEAR(p.y, position.y, 1e-5);
    EXPECT_NEAR(p.z, position.z, 1e-5);
    const quat q = camera.GetRotation();
    // q and -q are one rotation.
    EXPECT_NEAR(std::abs(dot(q, rotation)), 1.0, 1e-5);
}

TEST_F(FacadeTest, AttachedCameraFollowsItsObjectAtRenderTime) {
    ObservationCamera* camera = Camera();
    // A new camera detached goes to the origin, turned half about z.
    camera->Detach();
    ExpectPose(*camera, {0.0, 0.0, 0.0}, quat(0.0, 0.0, 0.0, 1.0));

    const quat quarterTurnY = quat::fromAxisAngle(double3(0.0, 1.0, 0.0), M_PI / 2.0);
    camera->SetTransform({1.0, 2.0, 3.0}, quarterTurnY);
    ExpectPose(*camera, {1.0, 2.0, 3.0}, quarterTurnY);

    // Attached to a name no object has: the stored pose stays a world pose.
    camera->AttachToObject("robot");
    // While a name is attached, SetTransform only stores the pose. GetPosition and GetRotation
    // keep the old one until RenderFrame resolves the attachment.
    camera->SetTransform({0.0, 1.0, 0.0}, quat(1.0, 0.0, 0.0, 0.0));
    ExpectPose(*camera, {1.0, 2.0, 3.0}, quarterTurnY);
    camera->RenderFrame();
    ExpectPose(*camera, {0.0, 1.0, 0.0}, quat(1.0, 0.0, 0.0, 0.0));

    // Once an object has the name, the pose is an offset from it.
    auto resources = _renderer->GetResourceManager();
    const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<float> normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    const std::vector<int32_t> indices = {0, 1, 2};
    auto mesh = Mesh::CreateMesh(_renderer->GetEngine(), positions, normals, indices,
                                 resources->CreateLitOpaqueMaterial({1, 1, 1}, 0.5f, 0.0f), false, true);
    mesh->SetName("robot");
    SceneObject* robot = _renderer->GetScene()->AddSceneObject(std::move(mesh));
    // This quaternion takes w last, unlike filament's quat, so it is the identity. Read the other
    // way it would be a half turn about z and would put the offset at y = -1.
    robot->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 0.0f, 1.0f}, {5.0f, 0.0f, 0.0f}, nullptr);
    // AttachToObject is not called again: the name is looked up at render time, so an object added
    // later is found. The position is (5, 0, 0) + (0, 1, 0) = (5, 1, 0).
    camera->RenderFrame();
    ExpectPose(*camera, {5.0, 1.0, 0.0}, quat(1.0, 0.0, 0.0, 0.0));

    // Detach puts the camera at the stored pose in world space.
    camera->Detach();
    ExpectPose(*camera, {0.0, 1.0, 0.0}, quat(1.0, 0.0, 0.0, 0.0));
    // LookAt also writes the stored pose. Set in world space while detached, it becomes the offset
    // after attaching: (5, 0, 0) + (0, -3, 0).
    camera->LookAt({0.0, -3.0, 0.0}, {0.0, 0.0, 0.0});
    camera->AttachToObject("robot");
    camera->RenderFrame();
    EXPECT_NEAR(camera->GetPosition().x, 5.0, 1e-5);
    EXPECT_NEAR(camera->GetPosition().y, -3.0, 1e-5);
}

} // namespace
} // namespace tarvo_renderer::testing
