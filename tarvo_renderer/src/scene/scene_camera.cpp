// The scene's camera: projection and viewport, placement, framing, and rays through pixels.

#include <cmath>

#include <filament/Camera.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <math/mat3.h>
#include <math/mat4.h>
#include <math/quat.h>

#include "tarvo_renderer/scene/scene.h"
#include "../camera/pose_matrix.h"

namespace tarvo_renderer {

using filament::math::double3;
using filament::math::double4;
using filament::math::float3;
using filament::math::mat3;
using filament::math::mat4;
using filament::math::mat4f;
using filament::math::quat;

// Rebuilds the projection from the stored fields. The viewport height must be non-zero, as it
// divides the aspect ratio.
void Scene::ApplyProjection() {
    const float aspect = static_cast<float>(_viewportWidth) / static_cast<float>(_viewportHeight);
    if (_cameraMode == CameraMode::Perspective) {
        _camera->setProjection(_fieldOfView, aspect, _near, _far, filament::Camera::Fov::VERTICAL);
    } else {
        // The stored height is the full visible height, and width follows the aspect ratio. An 800
        // by 400 viewport with height 4 gives h = 2 and w = 4, so 8 by 4 units are visible.
        const double h = _orthographicHeight / 2.0f;
        const double w = aspect * h;
        _camera->setProjection(filament::Camera::Projection::ORTHO, -w, w, -h, h, _near, _far);
    }
}

// The values are kept as well as applied, because later changes of camera mode or orthographic
// height recompute the projection from them.
void Scene::SetViewport(int32_t width, int32_t height, float fieldOfView, float nearPlane, float farPlane) {
    _viewportWidth = width;
    _viewportHeight = height;
    _fieldOfView = fieldOfView;
    _near = nearPlane;
    _far = farPlane;
    _view->setViewport(filament::Viewport(0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
    ApplyProjection();
}

void Scene::SetCameraMode(CameraMode mode) {
    if (mode == _cameraMode) {
        return;
    }
    _cameraMode = mode;
    ApplyProjection();
}

// In perspective mode the height is only stored, and takes effect when SetCameraMode switches to
// orthographic.
void Scene::SetOrthographicHeight(float height) {
    _orthographicHeight = height;
    if (_cameraMode == CameraMode::Orthographic) {
        ApplyProjection();
    }
}

void Scene::CameraLookAt(const double3& eye, const double3& center, const double3& up) {
    _camera->lookAt(eye, center, up);
}

void Scene::CameraSetTransform(const double3& position, const quat& rotation) {
    _camera->setModelMatrix(mat4f(detail::PoseMatrix(position, rotation)));
}

// The culling matrix keeps the finite far plane, whereas Filament's rendering projection may move
// it to infinity.
mat4 Scene::GetCameraProjectionMatrix() const { return _camera->getCullingProjectionMatrix(); }
mat4 Scene::GetCameraViewMatrix() const { return mat4(_camera->getViewMatrix()); }
mat4 Scene::GetCameraModelMatrix() const { return mat4(_camera->getModelMatrix()); }
double3 Scene::GetCameraPosition() const { return double3(_camera->getModelMatrix()[3].xyz); }
quat Scene::GetCameraRotation() const { return GetCameraModelMatrix().toQuaternion(); }

// Finds an eye position that keeps the current viewing direction and fits the sphere in the
// vertical field of view. The camera itself is not moved, and the outputs are untouched when it
// returns false.
bool Scene::GetCameraFocusOnSphere(const float3& center, float radius, double3& eye, double3& target) const {
    if (radius <= 0.0f) {
        return false;
    }
    const double half = _fieldOfView * M_PI / 180.0 * 0.5;
    // The sine places the frustum's edges tangent to the sphere. With a 60 degree field of view
    // and radius 1, the half angle is 30 degrees and the distance is 2.
    const double distance = radius / std::sin(half);
    const mat4 model(_camera->getModelMatrix());
    // The camera looks along its local -Z axis.
    const double3 forward = normalize(model.upperLeft() * double3(0.0, 0.0, -1.0));
    eye = double3(center) - distance * forward;
    target = double3(center);
    return true;
}

// Frames the sphere around the box, whose radius is the half diagonal. Half extents (1, 2, 2) give
// radius 3, and an orthoHeight of 2 * 1.2 * 2 = 4.8, which is the largest side plus a 20 percent
// margin. A box of zero size is refused.
bool Scene::GetCameraFocusOnBox(const filament::Box& box, double3& eye, double3& target, float& orthoHeight) const {
    const float3 h = box.halfExtent;
    if (h.x * h.x + h.y * h.y + h.z * h.z == 0.0f) {
        return false;
    }
    if (!GetCameraFocusOnSphere(box.center, length(h), eye, target)) {
        return false;
    }
    orthoHeight = 2.0f * 1.2f * std::max(h.x, std::max(h.y, h.z));
    return true;
}

bool Scene::GetCameraFocusOnSceneObject(const SceneObject* object, double3& eye, double3& target,
                                        float& orthoHeight) const {
    return object != nullptr && GetCameraFocusOnBox(object->GetAABB(), eye, target, orthoHeight);
}

bool Scene::GetListedObjectsBounds(filament::Box& box) const {
    if (_listedObjects.empty()) {
        return false;
    }
    // Starting from a real box keeps the origin from being pulled into the union.
    const filament::Box first = _listedObjects.front()->GetAABB();
    float3 lo = first.getMin(), hi = first.getMax();
    for (size_t i = 1; i < _listedObjects.size(); ++i) {
        const filament::Box next = _listedObjects[i]->GetAABB();
        lo = min(lo, next.getMin());
        hi = max(hi, next.getMax());
    }
    box.set(lo, hi);
    return true;
}

bool Scene::GetCameraFocusOnAllSceneObjects(double3& eye, double3& target, float& orthoHeight) const {
    filament::Box all;
    return GetListedObjectsBounds(all) && GetCameraFocusOnBox(all, eye, target, orthoHeight);
}

void Scene::FocusCameraOnSceneObject(const SceneObject* object, const double3& up) {
    double3 eye, target;
    float orthoHeight = 0.0f;
    if (GetCameraFocusOnSceneObject(object, eye, target, orthoHeight)) {
        // The up vector must not be parallel to the viewing direction, or lookAt cannot derive a
        // sideways axis.
        _camera->lookAt(eye, target, up);
    }
}

// Returns a world-space origin on the near plane and a unit direction. Pixel y counts upwards from
// the bottom edge; in an 800 by 600 viewport, (400, 300) maps to (0, 0), the centre.
std::pair<float3, float3> Scene::ScreenPixelToWorldRay(float x, float y) const {
    const filament::Viewport& viewport = _view->getViewport();
    const double ndcX = 2.0 * x / viewport.width - 1.0;
    const double ndcY = 2.0 * y / viewport.height - 1.0;
    // The finite far plane matters here: with an infinite one, the far point would have w near
    // zero and the division below would break down.
    const mat4 worldFromClip = inverse(_camera->getCullingProjectionMatrix() * mat4(_camera->getViewMatrix()));
    const double4 nearPoint = worldFromClip * double4(ndcX, ndcY, -1.0, 1.0);
    const double4 farPoint = worldFromClip * double4(ndcX, ndcY, 1.0, 1.0);
    const double3 origin = nearPoint.xyz / nearPoint.w;
    const double3 end = farPoint.xyz / farPoint.w;
    // Subtracting in double before narrowing to float preserves the direction when the coordinates
    // are large.
    return {float3(origin), normalize(float3(end - origin))};
}

} // namespace tarvo_renderer
