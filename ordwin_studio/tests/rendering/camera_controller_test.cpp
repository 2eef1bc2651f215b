// The camera controller without a display: a Filament engine on the no-op back-end gives the scene
// camera, a window-less UI context the input.

#include <gtest/gtest.h>

#include <imgui.h>

#include <cmath>
#include <functional>
#include <memory>

#include "headless_ui.h"
#include "rendering/camera_controller.h"
#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio::testing {
namespace {

using filament::math::double3;
using filament::math::quat;

constexpr double kPi = 3.14159265358979323846;

void ExpectNear(const double3& actual, const double3& expected, double tolerance, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

class CameraControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::NOOP);
        ASSERT_NE(_engine, nullptr);
        _scene = tarvo_renderer::Scene::Create(_engine, {});
        _scene->SetViewport(640, 480, 45.0f, 0.003f, 100.0f);
        _scene->CameraLookAt({2.0, 1.0, 2.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
        ImGuios::testing::CreateHeadlessContext(ImVec2(640.0f, 480.0f));
        _camera = CameraController::Create(_scene.get());
        // The UI knows which window is hovered only from the frame after it first appeared.
        Frame(false);
    }
    void TearDown() override {
        _camera.reset();
        ImGui::DestroyContext();
        _scene.reset();
        filament::Engine::destroy(&_engine);
    }

    // One UI frame over a window that fills the display, with the given input.
    void Frame(bool inputActive, float wheel = 0.0f, float deltaTime = 1.0f / 60.0f) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = _mouse;
        io.MouseWheel = wheel;
        io.DeltaTime = deltaTime;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(640.0f, 480.0f));
        ImGui::Begin("Viewport", nullptr, ImGuiWindowFlags_NoDecoration);
        _camera->Update(io, inputActive);
        ImGui::End();
        ImGui::Render();
    }
    // Presses the middle button (a pan drag) and keeps it held.
    void StartDrag() {
        ImGui::GetIO().MouseDown[2] = false;
        Frame(true);
        ImGui::GetIO().MouseDown[2] = true;
        Frame(true);
        ASSERT_TRUE(_camera->IsDragging());
    }

    filament::Engine* _engine = nullptr;
    std::unique_ptr<tarvo_renderer::Scene> _scene;
    std::unique_ptr<CameraController> _camera;
    ImVec2 _mouse{320.0f, 240.0f};
};

TEST_F(CameraControllerTest, FlySpeedClampsToItsRange) {
    const struct {
        double requested;
        double expected;
    } cases[] = {{0.0, 0.01}, {-3.0, 0.01}, {5000.0, 1000.0}, {2.5, 2.5}, {0.01, 0.01}, {1000.0, 1000.0}};
    for (const auto& c : cases) {
        _camera->SetFlySpeed(c.requested);
        EXPECT_DOUBLE_EQ(_camera->GetFlySpeed(), c.expected) << c.requested;
    }
}

// During a drag only the wheel's sign counts, once per frame, and the camera does not dolly.
TEST_F(CameraControllerTest, WheelDuringDragScalesFlySpeedPerFrame) {
    StartDrag();
    const double3 before = _scene->GetCameraPosition();
    double expected = 1.0;
    for (int frame = 0; frame < 10; ++frame) {
        Frame(true, frame % 2 == 0 ? 3.0f : 0.25f);
        expected *= static_cast<double>(1.1f);
    }
    EXPECT_DOUBLE_EQ(_camera->GetFlySpeed(), expected);
    EXPECT_NEAR(_camera->GetFlySpeed(), std::pow(1.1, 10), 1e-5);
    ExpectNear(_scene->GetCameraPosition(), before, 1e-6, "no dolly while dragging");
    for (int frame = 0; frame < 10; ++frame) {
        Frame(true, -1.0f);
    }
    EXPECT_NEAR(_camera->GetFlySpeed(), 1.0, 1e-6);
    // Releasing every button ends the drag, even without input focus.
    ImGui::GetIO().MouseDown[2] = false;
    Frame(false);
    EXPECT_FALSE(_camera->IsDragging());
}

// Without a drag the wheel dollies in perspective and zooms only the height in orthographic mode.
TEST_F(CameraControllerTest, WheelWithoutDragDolliesOrZooms) {
    const double3 start = _scene->GetCameraPosition();
    const double3 target = _camera->GetOrbitTarget();
    const double3 forward = normalize(target - start);
    Frame(false, 2.0f);
    ExpectNear(_scene->GetCameraPosition(), start + forward * 0.2, 1e-5, "dolly along the view");
    ExpectNear(_camera->GetOrbitTarget(), target, 1e-9, "the target stays");
    EXPECT_NEAR(_camera->GetOrbitDistance(), length(target - start) - 0.2, 1e-5);

    _scene->SetCameraMode(tarvo_renderer::CameraMode::Orthographic);
    _scene->SetOrthographicHeight(0.105f);
    const double3 pose = _scene->GetCameraPosition();
    Frame(false, 5.0f);
    EXPECT_FLOAT_EQ(_scene->GetOrthographicHeight(), 0.1f) << "never below 0.1";
    _scene->SetOrthographicHeight(2.0f);
    Frame(false, -0.5f);
    EXPECT_FLOAT_EQ(_scene->GetOrthographicHeight(), 2.0f * 1.1f);
    _scene->SetOrthographicHeight(950.0f);
    Frame(false, -1.0f);
    EXPECT_FLOAT_EQ(_scene->GetOrthographicHeight(), 1000.0f) << "never above 1000";
    ExpectNear(_scene->GetCameraPosition(), pose, 1e-9, "zoom leaves the pose");
}

// A frame whose elapsed time jumps past the duration ends on the end values and frees the camera.
TEST_F(CameraControllerTest, LateFrameEndsTransitionsOnTheirEndValues) {
    const double3 end{0.5, -1.25, 3.0};
    _camera->MoveTo(4.0f, end, 0.2);
    EXPECT_TRUE(_camera->IsBusy());
    Frame(false, 0.0f, 0.05f);
    EXPECT_TRUE(_camera->IsBusy());
    Frame(false, 0.0f, 1.0f);
    EXPECT_FALSE(_camera->IsBusy());
    ExpectNear(_scene->GetCameraPosition(), end, 1e-6, "move ends at its position");
    EXPECT_FLOAT_EQ(_scene->GetOrthographicHeight(), 4.0f);

    const double3 target{1.0, 0.0, -1.0};
    _camera->OrbitTo(std::nullopt, target, 3.0, 90.0, -30.0, 0.2);
    Frame(false, 0.0f, 5.0f);
    EXPECT_FALSE(_camera->IsBusy());
    ExpectNear(_camera->GetOrbitTarget(), target, 1e-12, "orbit target");
    EXPECT_DOUBLE_EQ(_camera->GetOrbitDistance(), 3.0);
    EXPECT_NEAR(_camera->GetYaw(), kPi / 2.0, 1e-12);
    EXPECT_NEAR(_camera->GetPitch(), -kPi / 6.0, 1e-12);
    // Looking from yaw 90 degrees (towards -X) at pitch -30 from 3 metres away.
    ExpectNear(_scene->GetCameraPosition(), target + 3.0 * double3(std::cos(kPi / 6.0), std::sin(kPi / 6.0), 0.0), 1e-5,
               "orbit placement");
}

// Starters are refused, not queued, while a transition or a drag runs; input waits for the end.
TEST_F(CameraControllerTest, StartersAreRefusedWhileBusy) {
    const double3 first{1.0, 2.0, 3.0};
    _camera->MoveTo(std::nullopt, first, 0.2);
    _camera->MoveTo(std::nullopt, {9.0, 9.0, 9.0}, 0.2);
    _camera->OrbitTo(std::nullopt, {5.0, 5.0, 5.0}, 1.0, 10.0, 10.0, 0.2);
    _camera->RotateTo(45.0, 0.0, 0.2);
    ImGui::GetIO().MouseDown[2] = true;
    Frame(true, 0.0f, 0.1);
    EXPECT_FALSE(_camera->IsDragging()) << "no drag starts during a transition";
    ImGui::GetIO().MouseDown[2] = false;
    Frame(true, 0.0f, 0.2);
    ExpectNear(_scene->GetCameraPosition(), first, 1e-6, "only the first move ran");

    StartDrag();
    const double3 during = _scene->GetCameraPosition();
    _camera->MoveTo(std::nullopt, {7.0, 0.0, 0.0}, 0.2);
    ImGui::GetIO().MouseDown[2] = false;
    Frame(false, 0.0f, 1.0f);
    EXPECT_FALSE(_camera->IsBusy());
    ExpectNear(_scene->GetCameraPosition(), during, 1e-6, "the move asked during the drag was dropped");
}

TEST_F(CameraControllerTest, YawPitchRoundTripAndSlerp) {
    const struct {
        double yaw;
        double pitch;
    } cases[] = {{0.0, 0.0}, {0.7, -0.3}, {-2.5, 1.2}, {3.1, -1.5}, {-0.01, 0.01}, {1.9, 0.8}};
    for (const auto& c : cases) {
        const quat rotation = RotationFromYawPitch(c.yaw, c.pitch);
        EXPECT_NEAR(length(rotation), 1.0, 1e-12);
        const auto [yaw, pitch] = ExtractYawPitch(rotation);
        EXPECT_NEAR(yaw, c.yaw, 1e-9) << c.yaw << " " << c.pitch;
        EXPECT_NEAR(pitch, c.pitch, 1e-9) << c.yaw << " " << c.pitch;
    }
    const quat a = RotationFromYawPitch(0.0, 0.0);
    const quat b = RotationFromYawPitch(kPi / 2.0, 0.0);
    const auto halfway = [](const quat& q) { return ExtractYawPitch(q).first; };
    EXPECT_NEAR(halfway(SlerpRotation(a, b, 0.5)), kPi / 4.0, 1e-9);
    EXPECT_NEAR(halfway(SlerpRotation(a, -b, 0.5)), kPi / 4.0, 1e-9) << "the shortest way for the negated end";
    EXPECT_NEAR(std::fabs(dot(SlerpRotation(a, b, 0.0), a)), 1.0, 1e-12);
    EXPECT_NEAR(std::fabs(dot(SlerpRotation(a, b, 1.0), b)), 1.0, 1e-12);
    EXPECT_NEAR(std::fabs(dot(SlerpRotation(b, b, 0.3), b)), 1.0, 1e-12) << "equal ends";
    const quat zero = SlerpRotation(quat(0.0, 0.0, 0.0, 0.0), quat(0.0, 0.0, 0.0, 0.0), 0.5);
    EXPECT_EQ(zero.w, 1.0) << "a zero result becomes the identity";
    EXPECT_NEAR(WrapAngle(3.5 * kPi), -0.5 * kPi, 1e-12);
    EXPECT_NEAR(WrapAngle(-3.5 * kPi), 0.5 * kPi, 1e-12);
}

// Pan moves 0.15 * 0.025 = 0.00375 units per pixel at any distance; the pointer drags the scene.
TEST_F(CameraControllerTest, PanMovesAFixedDistancePerPixel) {
    const quat rotation = _camera->GetRotation();
    const double3 right = normalize(rotation * double3(1.0, 0.0, 0.0));
    const double3 up = normalize(rotation * double3(0.0, 1.0, 0.0));
    const double3 start = _camera->GetPosition();
    const double3 target = _camera->GetOrbitTarget();
    _camera->Pan(100.0, 40.0, CameraController::kMouseSensitivity);
    const double3 moved = -right * 0.375 + up * 0.15;
    ExpectNear(_camera->GetPosition() - start, moved, 1e-9, "camera");
    ExpectNear(_camera->GetOrbitTarget() - target, moved, 1e-9, "target follows");
    ExpectNear(_scene->GetCameraPosition(), _camera->GetPosition(), 1e-5, "written to the scene");

    // The same through a middle-button drag of 80 pixels to the right.
    const double3 before = _camera->GetPosition();
    StartDrag();
    _mouse.x += 80.0f;
    Frame(true);
    ExpectNear(_camera->GetPosition() - before, -right * 0.3, 1e-6, "dragged pan");
}

// An orbit keeps the distance to the target and may pass over the pole.
TEST_F(CameraControllerTest, OrbitKeepsDistanceAndPassesThePole) {
    const double3 target = _camera->GetOrbitTarget();
    const double distance = _camera->GetOrbitDistance();
    _camera->Orbit(0.0, 800.0, CameraController::kMouseSensitivity);  // 120 degrees down
    EXPECT_NEAR(length(_camera->GetPosition() - target), distance, 1e-9);
    EXPECT_LT(_camera->GetPitch(), -kPi / 2.0);
    const double3 up = normalize(_camera->GetRotation() * double3(0.0, 1.0, 0.0));
    EXPECT_LT(up.y, 0.0) << "upside down beyond the pole";
}

} // namespace
} // namespace ordwin::studio::testing
