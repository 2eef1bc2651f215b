#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <math/mat4.h>
#include <math/quat.h>
#include <math/vec3.h>
#include <utils/Entity.h>

#include "tarvo_renderer/export.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/scene/view_settings.h"

namespace filament {
class Camera;
class ColorGrading;
class IndexBuffer;
class Material;
class MaterialInstance;
class Renderer;
class Scene;
class SwapChain;
class VertexBuffer;
class View;
} // namespace filament

namespace tarvo_renderer {

class Scene;

// How RenderAndReadback hands out images: at once, one call late (the previous call's image), or
// three calls late through a ring of three frames in flight.
enum class PipelineMode : uint8_t {
    Synchronous = 0,
    DoubleBuffered = 1,
    TripleBuffered = 2,
};

// Pinhole intrinsics in pixels and OpenCV's radial (k1..k6) and tangential (p1, p2) distortion.
// k4..k6 are accepted but not applied by the distortion pass.
struct OpenCVCameraModel {
    float fx = 0.0f;
    float fy = 0.0f;
    float cx = 0.0f;
    float cy = 0.0f;
    float k1 = 0.0f;
    float k2 = 0.0f;
    float k3 = 0.0f;
    float k4 = 0.0f;
    float k5 = 0.0f;
    float k6 = 0.0f;
    float p1 = 0.0f;
    float p2 = 0.0f;
};

// An 8-bit RGBA image read back from a camera, rows of exactly width * 4 bytes, top row first.
// Empty: no pixels and a size of 0 x 0.
struct RenderResult {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    int channels = 4;
};

// A simulated sensor camera: renders the render scene from its own pose into off-screen textures
// and reads the pixels back. The projection is a vertical field of view, or OpenCV intrinsics when
// fx and fy are positive; a non-zero distortion coefficient adds a full-screen pass that resamples
// the rendered image through OpenCV's forward lens model. A camera may follow a named scene object.
// Used only on the thread that drives the engine; futures may be waited on from any thread.
class TARVO_RENDERER_API ObservationCamera {
public:
    struct Config {
        std::string name;
        int width = 640;
        int height = 480;
        float fovDegrees = 60.0f;
        float nearPlane = 0.01f;
        float farPlane = 100.0f;
    };

    // engine and scene not null (assertions); renderer is the one that draws the frames.
    ObservationCamera(filament::Engine* engine, Scene* scene, filament::Renderer* renderer, const Config& config);
    ~ObservationCamera();
    ObservationCamera(const ObservationCamera&) = delete;
    ObservationCamera& operator=(const ObservationCamera&) = delete;

    // Stores the pose. Unattached, the camera moves there at once (a zero quaternion means no
    // rotation); attached, the pose is an offset from the object applied at the next render.
    void SetTransform(const filament::math::double3& position, const filament::math::quat& rotation);
    // Points the camera at the target with Z up at once, and stores the resulting pose.
    void LookAt(const filament::math::double3& eye, const filament::math::double3& target);
    filament::math::double3 GetPosition() const;
    filament::math::quat GetRotation() const;

    void SetResolution(int width, int height);
    void SetFov(float fovDegrees);
    void SetClipPlanes(float nearPlane, float farPlane);
    void SetCameraModel(const OpenCVCameraModel& model);
    const OpenCVCameraModel& GetCameraModel() const { return _model; }
    void ApplyViewSettings(const SceneViewSettings& settings);

    // Follows the first scene object of that name (re-resolved at every render; without such an
    // object the stored pose is a world pose). Detach places the camera at the stored world pose.
    void AttachToObject(const std::string& objectName);
    void Detach();

    const Config& GetConfig() const { return _config; }
    filament::Camera* GetCamera() const { return _camera; }
    filament::View* GetView() const { return _view; }
    bool HasDistortionPass() const { return _distortionView != nullptr; }

    // Draws one frame (skipped when the renderer declines to begin one).
    void RenderFrame();
    // Reads the current image back, waiting for it.
    RenderResult ReadPixels();
    // Issues the read-back; the future is ready once the engine has been flushed.
    std::future<RenderResult> ReadPixelsAsync();
    RenderResult RenderAndReadback(PipelineMode mode);
    std::future<RenderResult> RenderAndReadbackAsync();

    void SetupDistortionPass();
    void DestroyDistortionPass();
    void UpdateProjection();
    void UpdateAttachedTransform();

private:
    struct ReadbackSlot {
        std::unique_ptr<OffscreenRenderTarget> target;
        RenderResult result;
        std::promise<void> promise;
        std::future<void> future;
        bool pending = false;
    };

    // The render target the read-back reads: the distortion target when there is a pass.
    filament::RenderTarget* ReadbackSource(const OffscreenRenderTarget& undistorted) const;
    void PointRenderingAt(const OffscreenRenderTarget& target);
    filament::math::mat4f StoredPoseMatrix() const;

    filament::Engine* _engine = nullptr;
    Scene* _scene = nullptr;
    filament::Renderer* _renderer = nullptr;
    Config _config;
    filament::SwapChain* _swapChain = nullptr;
    utils::Entity _cameraEntity;
    filament::Camera* _camera = nullptr;
    filament::View* _view = nullptr;
    std::unique_ptr<OffscreenRenderTarget> _mainTarget;
    std::string _attachedObjectName;
    filament::math::double3 _storedPosition{0.0};
    // A half turn about z until a pose is given (Filament's quaternion takes w first).
    filament::math::quat _storedRotation{0.0, 0.0, 0.0, 1.0};
    filament::ColorGrading* _colorGrading = nullptr;
    OpenCVCameraModel _model;

    std::unique_ptr<OffscreenRenderTarget> _distortionTarget;
    filament::Scene* _distortionScene = nullptr;
    filament::View* _distortionView = nullptr;
    utils::Entity _distortionCameraEntity;
    filament::Camera* _distortionCamera = nullptr;
    filament::Material* _distortionMaterial = nullptr;
    filament::MaterialInstance* _distortionMaterialInstance = nullptr;
    utils::Entity _fullScreenEntity;
    filament::VertexBuffer* _fullScreenVertexBuffer = nullptr;
    filament::IndexBuffer* _fullScreenIndexBuffer = nullptr;

    RenderResult _previousResult;
    std::array<ReadbackSlot, 3> _slots;
    int _ringIndex = 0;
};

} // namespace tarvo_renderer
