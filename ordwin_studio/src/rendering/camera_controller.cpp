/*
 * Turns mouse, wheel and key input into a camera pose on the scene and plays timed moves between
 * poses. The pose is held as yaw, pitch, a rotation built from them, and a position; an orbit
 * target and distance tie that position to a point ahead. Drag methods change some of these
 * values, derive the others and then push the result with ApplyTransform. Update is the per-frame
 * entry: a running transition takes the whole frame, otherwise input is read and handed to Orbit,
 * Pan or Fly. MoveTo, RotateTo and OrbitTo only record start and end values and are ignored while
 * IsBusy; StepTransitions does the moving.
 */
#include "rendering/camera_controller.h"

#include <algorithm>
#include <cmath>

#include "imguios/imgui_compat.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

using filament::math::double3;
using filament::math::quat;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesToRadians = kPi / 180.0;
// Below this the slerp blends linearly instead of dividing by a vanishing sine.
constexpr double kEpsilon = 2.22e-15;
constexpr double kMinFlySpeed = 0.01;
constexpr double kMaxFlySpeed = 1000.0;
// Dolly step per wheel unit and the per-frame factors of the wheel (only its sign counts there).
// The factors are single precision, as the UI hands them over.
constexpr double kDollyStep = 0.1;
// Multiplied in for wheel up and divided out for wheel down, so one step each way restores the
// speed unless a limit was hit.
constexpr float kFlySpeedStep = 1.1f;
// A smaller view height shows less of the scene, so zooming in uses the factor below 1.
constexpr float kOrthoZoomIn = 0.9f;
constexpr float kOrthoZoomOut = 1.1f;
constexpr float kMinOrthoHeight = 0.1f;
constexpr float kMaxOrthoHeight = 1000.0f;
// Pan distance per pixel per degree of sensitivity.
constexpr double kPanScale = 0.025;

// In its own frame the camera looks down -Z, with +X to the right and +Y up.
double3 Forward(const quat& rotation) { return normalize(rotation * double3(0.0, 0.0, -1.0)); }
double3 Right(const quat& rotation) { return normalize(rotation * double3(1.0, 0.0, 0.0)); }
double3 Up(const quat& rotation) { return normalize(rotation * double3(0.0, 1.0, 0.0)); }

// The negated test also catches a NaN length, which a plain n <= 0 would let through to the
// division.
quat NormalizedOrIdentity(const quat& q) {
    const double n = std::sqrt(dot(q, q));
    if (!(n > 0.0)) {
        return quat(1.0, 0.0, 0.0, 0.0);
    }
    return q * (1.0 / n);
}

double3 Lerp(const double3& a, const double3& b, double s) { return a + (b - a) * s; }
double Lerp(double a, double b, double s) { return a + (b - a) * s; }

} // namespace

// Brings an angle into -pi to pi by whole turns; both ends stay as they are. 270 degrees becomes
// -90. One turn is removed per pass, so callers should stay near the range.
double WrapAngle(double angle) {
    while (angle > kPi) {
        angle -= 2.0 * kPi;
    }
    while (angle < -kPi) {
        angle += 2.0 * kPi;
    }
    return angle;
}

// Positive yaw turns the view left and positive pitch raises it: yaw 90 degrees with pitch 0 turns
// the view from -Z to -X. There is no roll term.
quat RotationFromYawPitch(double yaw, double pitch) {
    const double cy = std::cos(yaw * 0.5);
    const double sy = std::sin(yaw * 0.5);
    const double cp = std::cos(pitch * 0.5);
    const double sp = std::sin(pitch * 0.5);
    // w, x, y, z: yaw about world Y composed with pitch about the turned X axis.
    return NormalizedOrIdentity(quat(cy * cp, cy * sp, sy * cp, -sy * sp));
}

// Works from the view direction alone, so roll is lost and pitch comes back within 90 degrees of
// level. A camera pitched to 120 degrees at yaw 0 is reported as pitch 60 with yaw half a turn
// away.
std::pair<double, double> ExtractYawPitch(const quat& rotation) {
    const double3 f = Forward(rotation);
    // Rounding can push f.y slightly past 1, where asin would give NaN.
    const double pitch = std::asin(std::clamp(f.y, -1.0, 1.0));
    const double yaw = std::atan2(-f.x, -f.z);
    return {yaw, pitch};
}

quat SlerpRotation(const quat& a, const quat& b, double s) {
    const double d = dot(a, b);
    quat r;
    if (1.0 - std::fabs(d) < kEpsilon) {
        // q and -q are the same rotation. Without the flip, a nearly opposite pair would cancel to
        // almost zero halfway through the blend.
        const quat from = d < 0.0 ? -a : a;
        r = from * (1.0 - s) + b * s;
    } else {
        // Dividing by both lengths gives the right cosine for inputs that are not quite unit
        // length; the clamp keeps the square root and acos in their domain.
        const double cosTheta = std::clamp(std::fabs(d) / (std::sqrt(dot(a, a)) * std::sqrt(dot(b, b))), -1.0, 1.0);
        const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
        if (sinTheta < kEpsilon) {
            r = a * (1.0 - s) + b * s;
        } else {
            const double theta = std::acos(cosTheta);
            // Heading for -b when the dot product is negative takes the shorter arc. With d =
            // -0.5, theta is 60 degrees, a turn of 120 rather than 240.
            const double sign = d < 0.0 ? -1.0 : 1.0;
            r = a * (std::sin((1.0 - s) * theta) / sinTheta) + b * (sign * std::sin(s * theta) / sinTheta);
        }
    }
    return NormalizedOrIdentity(r);
}

std::unique_ptr<CameraController> CameraController::Create(tarvo_renderer::Scene* scene) {
    return std::make_unique<CameraController>(scene);
}

// Adopts the scene's current camera, so scene must not be null. Going through yaw and pitch drops
// any roll, and the levelled pose is written back at once.
CameraController::CameraController(tarvo_renderer::Scene* scene) : _scene(scene) {
    _position = _scene->GetCameraPosition();
    std::tie(_yaw, _pitch) = ExtractYawPitch(_scene->GetCameraRotation());
    _rotation = RotationFromYawPitch(_yaw, _pitch);
    ApplyTransform();
    // The starting orbit radius is the camera's distance from the world origin. A camera at (0, 0,
    // 5) looking down -Z thus orbits the origin itself.
    _orbitDistance = length(_position);
    _orbitTarget = _position + _orbitDistance * Forward(_rotation);
}

void CameraController::SetFlySpeed(double speed) { _flySpeed = std::clamp(speed, kMinFlySpeed, kMaxFlySpeed); }

// A drag counts as busy too, so a requested transition cannot pull the camera from under the
// user's hand.
bool CameraController::IsBusy() const {
    return _dragging || _moveTransitionActive || _orthoTransitionActive || _rotateTransitionActive ||
           _orbitTransitionActive;
}

void CameraController::ApplyTransform() const { _scene->CameraSetTransform(_position, _rotation); }

// Needs target, distance and rotation to be up to date, so callers set those first and apply the
// transform afterwards.
void CameraController::PlaceOnOrbit() { _position = _orbitTarget - _orbitDistance * Forward(_rotation); }

// Call within the viewport's ImGui window, since the hover test refers to the current window.
// inputActive only gates the start of a drag; one already running continues without it.
void CameraController::Update(const ImGuiIO& io, bool inputActive) {
    const double dt = io.DeltaTime;
    const ImVec2 mouse = ImGui::GetMousePos();
    if (_moveTransitionActive || _orthoTransitionActive || _rotateTransitionActive || _orbitTransitionActive) {
        StepTransitions(dt);
        // Kept current during a transition so that the first drag afterwards does not see the
        // pointer's whole travel as one jump.
        _lastMousePos = {mouse.x, mouse.y};
        return;
    }

    const bool left = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    const bool right = ImGui::IsMouseDown(ImGuiMouseButton_Right);
    const bool middle = ImGui::IsMouseDown(ImGuiMouseButton_Middle);
    const bool alt = io.KeyAlt;
    const float wheel = io.MouseWheel;
    const bool orthographic = _scene->GetCameraMode() == tarvo_renderer::CameraMode::Orthographic;

    if (inputActive) {
        // Alt + left starts an orbit without a click event: holding both is enough.
        const bool orbitStart = alt && left && !right && !_dragging;
        const bool clicked = ImGui::IsMouseClicked(ImGuiMouseButton_Right, false) ||
                             ImGui::IsMouseClicked(ImGuiMouseButton_Middle, false);
        if (orbitStart || clicked) {
            _dragging = true;
            // Someone else (a focus, the debug window) may have moved the camera since.
            _position = _scene->GetCameraPosition();
            const quat sceneRotation = _scene->GetCameraRotation();
            // The absolute value treats q and -q as equal. When the scene still matches, the
            // stored yaw and pitch are kept, because extracting them again could not return a
            // pitch beyond 90 degrees.
            if (std::fabs(std::fabs(dot(sceneRotation, _rotation)) - 1.0) >= 1e-5) {
                _rotation = sceneRotation;
                std::tie(_yaw, _pitch) = ExtractYawPitch(_rotation);
            }
            // The target stays put, so the radius has to follow the position just read.
            _orbitDistance = length(_position - _orbitTarget);
        }
    }
    // Releasing every button ends a drag wherever the pointer is.
    if (!left && !right && !middle) {
        _dragging = false;
    }
    // Chosen anew each frame from the held buttons, so one drag can pass from pan to fly without a
    // new click. Releasing Alt stops the orbit but not the drag.
    const bool fly = _dragging && right;
    const bool pan = _dragging && middle;
    const bool orbit = _dragging && left && !right && alt;
    const double dx = mouse.x - _lastMousePos.x;
    const double dy = mouse.y - _lastMousePos.y;

    if (wheel != 0.0f) {
        // During a drag the wheel sets the fly speed, for example 10 to 11 for one step up;
        // otherwise it zooms the hovered window.
        if (_dragging) {
            _flySpeed = std::clamp(_flySpeed * (wheel > 0.0f ? kFlySpeedStep : 1.0f / kFlySpeedStep), kMinFlySpeed,
                                   kMaxFlySpeed);
        } else if (ImGui::IsWindowHovered()) {
            // Moving an orthographic camera along its view does not change the apparent size, so
            // the view height is scaled instead: 2.0 becomes 1.8 when zooming in.
            if (orthographic) {
                const float height = _scene->GetOrthographicHeight() * (wheel > 0.0f ? kOrthoZoomIn : kOrthoZoomOut);
                _scene->SetOrthographicHeight(std::clamp(height, kMinOrthoHeight, kMaxOrthoHeight));
            } else {
                // The target stays where it is, even when the camera passes it.
                _position += Forward(_rotation) * (static_cast<double>(wheel) * kDollyStep);
                _orbitDistance = length(_orbitTarget - _position);
                ApplyTransform();
            }
        }
    }

    if (_dragging) {
        const auto flyStep = [&] {
            if (fly) {
                using ImGuios::IsKeyDown;
                Fly(IsKeyDown(ImGuios::KeyW), IsKeyDown(ImGuios::KeyA), IsKeyDown(ImGuios::KeyS),
                    IsKeyDown(ImGuios::KeyD), IsKeyDown(ImGuios::KeyQ), IsKeyDown(ImGuios::KeyE),
                    IsKeyDown(ImGuios::KeyLeftShift), dx, dy, dt, _mouseSensitivity, _flySpeed);
            }
        };
        // Fly and orbit exclude each other through the right button. Pan can join either, and each
        // step works on the pose the one before it left.
        if (orthographic) {
            if (orbit) {
                Orbit(dx, dy, _mouseSensitivity);
            }
            if (pan) {
                Pan(dx, dy, _mouseSensitivity);
            }
            flyStep();
        } else {
            flyStep();
            if (pan) {
                Pan(dx, dy, _mouseSensitivity);
            }
            if (orbit) {
                Orbit(dx, dy, _mouseSensitivity);
            }
        }
    }
    _lastMousePos = {mouse.x, mouse.y};
}

void CameraController::StepTransitions(double dt) {
    _transitionElapsed += dt;
    const double t = std::clamp(_transitionElapsed / _transitionDuration, 0.0, 1.0);
    // Smoothstep eases in and out: a quarter of the time covers about 0.16 of the way, half the
    // time exactly half.
    const double s = t * t * (3.0 - 2.0 * t);
    const bool finished = _transitionElapsed >= _transitionDuration;
    // Runs beside a move or orbit on the same clock, hence outside the chain below.
    if (_orthoTransitionActive) {
        _scene->SetOrthographicHeight(_orthoStartHeight + (_orthoEndHeight - _orthoStartHeight) * static_cast<float>(s));
        if (finished) {
            _orthoTransitionActive = false;
        }
    }
    // A late frame lands exactly on the end values.
    const double at = finished ? 1.0 : s;
    if (_orbitTransitionActive) {
        _orbitTarget = Lerp(_transitionStartPosition, _transitionEndPosition, at);
        _orbitDistance = Lerp(_transitionStartDistance, _transitionEndDistance, at);
        // Wrapped only after blending, because the end angle may lie beyond half a turn.
        _yaw = WrapAngle(Lerp(_transitionStartYaw, _transitionEndYaw, at));
        _pitch = WrapAngle(Lerp(_transitionStartPitch, _transitionEndPitch, at));
        _rotation = RotationFromYawPitch(_yaw, _pitch);
        PlaceOnOrbit();
        ApplyTransform();
        _orbitTransitionActive = !finished;
    } else if (_moveTransitionActive) {
        _position = Lerp(_transitionStartPosition, _transitionEndPosition, at);
        _rotation = SlerpRotation(_transitionStartRotation, _transitionEndRotation, at);
        // Keeps yaw and pitch in step with the blended rotation, so the next drag continues from
        // the view shown.
        std::tie(_yaw, _pitch) = ExtractYawPitch(_rotation);
        _orbitDistance = length(_position - _orbitTarget);
        ApplyTransform();
        _moveTransitionActive = !finished;
    } else if (_rotateTransitionActive) {
        _yaw = WrapAngle(Lerp(_transitionStartYaw, _transitionEndYaw, at));
        _pitch = WrapAngle(Lerp(_transitionStartPitch, _transitionEndPitch, at));
        _rotation = RotationFromYawPitch(_yaw, _pitch);
        // The turn is about the orbit target, so the position swings round with the angles.
        PlaceOnOrbit();
        ApplyTransform();
        _rotateTransitionActive = !finished;
    }
}

// Angles change by sensitivity degrees per pixel: 100 pixels to the right at 0.2 lower the yaw by
// 20 degrees. Target and distance hold, and the position follows from them.
void CameraController::Orbit(double dx, double dy, double sensitivity) {
    _yaw = WrapAngle(_yaw - sensitivity * dx * kDegreesToRadians);
    // No pitch limit beyond the wrap: the camera may turn over the top.
    _pitch = WrapAngle(_pitch - sensitivity * dy * kDegreesToRadians);
    _rotation = RotationFromYawPitch(_yaw, _pitch);
    PlaceOnOrbit();
    ApplyTransform();
}

void CameraController::Pan(double dx, double dy, double sensitivity) {
    // Independent of distance and zoom, so the scene follows the pointer at a fixed rate.
    const double k = sensitivity * kPanScale;
    // The camera moves against the pointer, which makes the scene move with it. At sensitivity
    // 0.2, 100 pixels shift it by 0.5 units; the target is then carried along at the same
    // distance.
    _position = _position - Right(_rotation) * (dx * k) + Up(_rotation) * (dy * k);
    ApplyTransform();
    _orbitTarget = _position + _orbitDistance * Forward(_rotation);
}

// Turns the view in place, then moves. At speed 10 a 0.016 s frame covers 0.16 units per held
// direction, or 0.64 with fast; opposite keys cancel.
void CameraController::Fly(bool w, bool a, bool s, bool d, bool q, bool e, bool fast, double dx, double dy,
                           double deltaTime, double sensitivity, double flySpeed) {
    _yaw = WrapAngle(_yaw - sensitivity * dx * kDegreesToRadians);
    _pitch = WrapAngle(_pitch - sensitivity * dy * kDegreesToRadians);
    _rotation = RotationFromYawPitch(_yaw, _pitch);
    const double step = deltaTime * flySpeed * (fast ? 4.0 : 1.0);
    const auto key = [](bool held) { return held ? 1.0 : 0.0; };
    _position += step * ((key(w) - key(s)) * Forward(_rotation) + (key(d) - key(a)) * Right(_rotation));
    // Q and E move along world Y, whatever the pitch.
    _position.y += step * (key(e) - key(q));
    ApplyTransform();
    _orbitTarget = _position + _orbitDistance * Forward(_rotation);
}

// Horizontal motion turns, vertical motion walks over the ground plane: pointer up goes forward.
// Height and pitch stay unchanged.
void CameraController::Walk(double dx, double dy, double sensitivity) {
    _yaw = WrapAngle(_yaw - sensitivity * dx * kDegreesToRadians);
    _rotation = RotationFromYawPitch(_yaw, _pitch);
    const double3 forward = Forward(_rotation);
    double hx = forward.x;
    double hz = forward.z;
    const double h = std::sqrt(hx * hx + hz * hz);
    // Normalising the heading makes the pace independent of pitch. Looking straight up or down
    // leaves no usable heading, and the tiny remainder then hardly moves the camera.
    if (h > 1e-5) {
        hx /= h;
        hz /= h;
    }
    _position.x -= kPanScale * sensitivity * dy * hx;
    _position.z -= kPanScale * sensitivity * dy * hz;
    ApplyTransform();
    _orbitTarget = _position + _orbitDistance * Forward(_rotation);
}

void CameraController::StartAngleTransition(double yawDegrees, double pitchDegrees, double duration) {
    // The shortest way round.
    _transitionStartYaw = _yaw;
    // From yaw 170 to -170 degrees the difference of -340 wraps to 20, so the end is stored as 190
    // and the blend crosses 180 instead of going back through 0.
    _transitionEndYaw = _yaw + WrapAngle(yawDegrees * kDegreesToRadians - _yaw);
    _transitionStartPitch = _pitch;
    _transitionEndPitch = _pitch + WrapAngle(pitchDegrees * kDegreesToRadians - _pitch);
    _transitionDuration = duration;
    _transitionElapsed = 0.0;
}

// Sets no duration or elapsed time of its own; the caller has to reset that shared clock. Without
// a height the zoom is left alone.
void CameraController::StartOrthoTransition(std::optional<float> orthoHeight) {
    if (orthoHeight) {
        _orthoStartHeight = _scene->GetOrthographicHeight();
        _orthoEndHeight = *orthoHeight;
        _orthoTransitionActive = true;
    }
}

// Slides the camera to position with its view direction unchanged. A call while busy is dropped,
// not queued.
void CameraController::MoveTo(std::optional<float> orthoHeight, const double3& position, double duration) {
    if (IsBusy()) {
        return;
    }
    // Starts from the scene's pose rather than the stored one, so a camera moved elsewhere does
    // not jump on the first step.
    _transitionStartPosition = _scene->GetCameraPosition();
    _transitionEndPosition = position;
    _transitionStartRotation = _scene->GetCameraRotation();
    _transitionEndRotation = _transitionStartRotation;
    _transitionDuration = duration;
    _transitionElapsed = 0.0;
    _moveTransitionActive = true;
    StartOrthoTransition(orthoHeight);
}

void CameraController::RotateTo(double yawDegrees, double pitchDegrees, double duration) {
    if (IsBusy()) {
        return;
    }
    StartAngleTransition(yawDegrees, pitchDegrees, duration);
    _rotateTransitionActive = true;
}

// Blends target, radius and angles together; the camera position is derived from them at each
// step, so it follows an arc rather than a straight line.
void CameraController::OrbitTo(std::optional<float> orthoHeight, const double3& target, double distance,
                               double yawDegrees, double pitchDegrees, double duration) {
    if (IsBusy()) {
        return;
    }
    // For an orbit these two fields hold the target's path, not the camera's as in MoveTo.
    _transitionStartPosition = _orbitTarget;
    _transitionEndPosition = target;
    _transitionStartDistance = _orbitDistance;
    _transitionEndDistance = distance;
    StartAngleTransition(yawDegrees, pitchDegrees, duration);
    _orbitTransitionActive = true;
    StartOrthoTransition(orthoHeight);
}

void CameraController::ShowDebugWindow() {
    ImGui::Begin("Camera Debug");
    bool changed = false;
    changed |= ImGui::DragScalarN("Position", ImGuiDataType_Double, &_position.x, 3, 1.0f);
    // Passes the address of x and edits four values from there, relying on the quaternion's
    // components lying side by side with x first.
    changed |= ImGui::DragScalarN("Rotation", ImGuiDataType_Double, &_rotation.x, 4, 1.0f);
    // Edited as copies in degrees and written back only on a change, so merely showing the window
    // does not disturb the stored radians.
    double yawDegrees = _yaw / kDegreesToRadians;
    double pitchDegrees = _pitch / kDegreesToRadians;
    if (ImGui::DragScalar("Yaw", ImGuiDataType_Double, &yawDegrees, 1.0f)) {
        _yaw = yawDegrees * kDegreesToRadians;
        changed = true;
    }
    if (ImGui::DragScalar("Pitch", ImGuiDataType_Double, &pitchDegrees, 1.0f)) {
        _pitch = pitchDegrees * kDegreesToRadians;
        changed = true;
    }
    changed |= ImGui::DragScalarN("Orbit Position", ImGuiDataType_Double, &_orbitTarget.x, 3, 1.0f);
    changed |= ImGui::DragScalar("Orbit Distance", ImGuiDataType_Double, &_orbitDistance, 1.0f);
    if (changed) {
        // The pose always follows yaw, pitch and the orbit: edits of position or rotation are replaced.
        _rotation = RotationFromYawPitch(_yaw, _pitch);
        PlaceOnOrbit();
        ApplyTransform();
    }
    ImGui::End();
}

} // namespace ordwin::studio
