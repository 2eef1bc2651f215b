#pragma once

#include <imgui.h>

#include <math/quat.h>
#include <math/vec2.h>
#include <math/vec3.h>

#include <memory>
#include <optional>
#include <utility>

namespace tarvo_renderer {
class Scene;
}

namespace ordwin::studio {

// Turns mouse and keyboard input into camera motion for one viewport's scene: an orbit camera
// (turn around a target, pan, dolly or orthographic zoom) combined with a fly camera (mouse look
// and W A S D Q E while the right button is held), plus the short animated moves the viewport asks
// for. The pose is kept in double precision and written to the scene on every change; the scene
// keeps the real camera and its projection mode. The rotation is always rebuilt from yaw (about
// world +Y) and pitch (about the camera's X), so the camera never rolls. UI thread only.
class CameraController {
public:
    // Adopts the scene's camera, dropping any roll. The scene is not owned and must outlive the
    // controller.
    static std::unique_ptr<CameraController> Create(tarvo_renderer::Scene* scene);
    explicit CameraController(tarvo_renderer::Scene* scene);

    // The per-frame step, called inside the viewport's window. inputActive: a press that began on
    // the viewport image is held and no control of the viewport took the mouse this frame.
    void Update(const ImGuiIO& io, bool inputActive);

    // Mouse deltas in pixels, sensitivity in degrees per pixel.
    void Orbit(double dx, double dy, double sensitivity);
    void Pan(double dx, double dy, double sensitivity);
    void Fly(bool w, bool a, bool s, bool d, bool q, bool e, bool fast, double dx, double dy, double deltaTime,
             double sensitivity, double flySpeed);
    void Walk(double dx, double dy, double sensitivity);

    // Animated moves, each refused while the controller is busy; durations in seconds (> 0).
    void MoveTo(std::optional<float> orthoHeight, const filament::math::double3& position, double duration);
    void RotateTo(double yawDegrees, double pitchDegrees, double duration);
    void OrbitTo(std::optional<float> orthoHeight, const filament::math::double3& target, double distance,
                 double yawDegrees, double pitchDegrees, double duration);

    void SetOrbitTarget(double x, double y, double z) { _orbitTarget = {x, y, z}; }
    filament::math::double3 GetOrbitTarget() const { return _orbitTarget; }
    double GetOrbitDistance() const { return _orbitDistance; }
    filament::math::double3 GetPosition() const { return _position; }
    filament::math::quat GetRotation() const { return _rotation; }
    double GetYaw() const { return _yaw; }
    double GetPitch() const { return _pitch; }
    double GetFlySpeed() const { return _flySpeed; }
    // Clamped to [0.01, 1000] metres per second.
    void SetFlySpeed(double speed);
    bool IsDragging() const { return _dragging; }
    // Dragging or animating.
    bool IsBusy() const;

    // A window of the pose as yaw, pitch, orbit target and distance, for debugging.
    void ShowDebugWindow();

    static constexpr double kMouseSensitivity = 0.15;

private:
    void ApplyTransform() const;
    void PlaceOnOrbit();
    void StepTransitions(double dt);
    // The shared parts of the starters: yaw and pitch targets with the timing, the zoom.
    void StartAngleTransition(double yawDegrees, double pitchDegrees, double duration);
    void StartOrthoTransition(std::optional<float> orthoHeight);

    tarvo_renderer::Scene* _scene = nullptr;
    double _flySpeed = 1.0;
    double _mouseSensitivity = kMouseSensitivity;
    filament::math::double3 _position{0.0};
    filament::math::quat _rotation{1.0, 0.0, 0.0, 0.0};
    filament::math::double3 _orbitTarget{0.0};
    double _orbitDistance = 1.0;
    double _yaw = 0.0;
    double _pitch = 0.0;
    filament::math::float2 _lastMousePos{0.0f};
    bool _dragging = false;
    double _transitionElapsed = 0.0;
    double _transitionDuration = 0.1;
    bool _moveTransitionActive = false;
    filament::math::double3 _transitionStartPosition{0.0};
    filament::math::double3 _transitionEndPosition{0.0};
    filament::math::quat _transitionStartRotation{1.0, 0.0, 0.0, 0.0};
    filament::math::quat _transitionEndRotation{1.0, 0.0, 0.0, 0.0};
    bool _orthoTransitionActive = false;
    float _orthoStartHeight = 0.0f;
    float _orthoEndHeight = 0.0f;
    bool _rotateTransitionActive = false;
    double _transitionStartYaw = 0.0;
    double _transitionEndYaw = 0.0;
    double _transitionStartPitch = 0.0;
    double _transitionEndPitch = 0.0;
    bool _orbitTransitionActive = false;
    double _transitionStartDistance = 0.0;
    double _transitionEndDistance = 0.0;
};

// Angles into [-pi, pi].
double WrapAngle(double angle);
// The camera rotation of yaw about world +Y then pitch about the camera's X (no roll); normalised.
filament::math::quat RotationFromYawPitch(double yaw, double pitch);
// Yaw and pitch of the rotation's viewing direction (its -Z axis).
std::pair<double, double> ExtractYawPitch(const filament::math::quat& rotation);
// Shortest-path spherical interpolation; near-equal rotations interpolate linearly. Normalised,
// the identity for a zero result.
filament::math::quat SlerpRotation(const filament::math::quat& a, const filament::math::quat& b, double s);

} // namespace ordwin::studio
