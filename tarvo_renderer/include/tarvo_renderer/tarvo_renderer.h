#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <math/quat.h>
#include <math/vec3.h>
#include <utils/Entity.h>

#include "tarvo_renderer/camera/observation_camera.h"
#include "tarvo_renderer/export.h"
#include "tarvo_renderer/scene/view_settings.h"

namespace filament {
class Camera;
class Engine;
class Renderer;
class SwapChain;
class View;
} // namespace filament

namespace tarvo_renderer {

class ResourceManager;
class Scene;

// The rendering library's top object, one per application: it owns the Filament engine and
// renderer, the render scene, the resource manager, named observation cameras and, when asked, a
// presentation target (a swap chain over a native window with its own camera and view). Used
// only from the thread that created it.
class TARVO_RENDERER_API TarvoRenderer {
public:
    struct Config {
        PipelineMode pipelineMode = PipelineMode::Synchronous;
        SceneViewSettings viewSettings;
        // Filament's back-end number: 1 OpenGL, 2 Vulkan, 3 Metal, 4 no-op; 0 picks this
        // platform's back-end, OpenGL.
        uint8_t backend = 0;
        // A GL context of the caller sharing objects with the engine's.
        void* sharedContext = nullptr;
        // Kept for callers that set them; this Filament builds its engine with fixed sizes and
        // has no feature levels, so they are not applied.
        uint8_t featureLevel = 1;
        uint32_t commandBufferSizeMB = 64;
        uint32_t driverHandleArenaSizeMB = 32;
    };

    static std::unique_ptr<TarvoRenderer> Create();
    // Null when the engine cannot be built (on OpenGL, also when no X display can be opened).
    static std::unique_ptr<TarvoRenderer> Create(const Config& config);
    ~TarvoRenderer();
    TarvoRenderer(const TarvoRenderer&) = delete;
    TarvoRenderer& operator=(const TarvoRenderer&) = delete;

    filament::Engine* GetEngine() const { return _engine; }
    filament::Renderer* GetRenderer() const { return _renderer; }
    ResourceManager* GetResourceManager() const { return _resourceManager.get(); }
    Scene* GetScene() const { return _scene.get(); }
    PipelineMode GetPipelineMode() const { return _pipelineMode; }

    // Presentation target. Each call replaces swap chain, camera and view; the setters below do
    // nothing until there is one.
    void SetPresentationTarget(void* nativeWindow, int width, int height);
    void ResizePresentationTarget(int width, int height);
    void SetPresentationViewport(int width, int height) { ResizePresentationTarget(width, height); }
    void SetPresentationCameraTransform(const filament::math::double3& position, const filament::math::quat& rotation);
    void SetPresentationCameraLookAt(const filament::math::double3& eye, const filament::math::double3& target,
                                     const filament::math::double3& up);
    void SetPresentationCameraProjection(float fovDegrees, float nearPlane, float farPlane);
    filament::View* GetPresentationView() const { return _presentationView; }

    // Null when the name is taken. The camera lives until DestroyObservationCamera or the facade's
    // destruction.
    ObservationCamera* CreateObservationCamera(const std::string& name, int width, int height);
    ObservationCamera* GetObservationCamera(const std::string& name) const;
    std::vector<std::string> GetObservationCameraNames() const;
    void DestroyObservationCamera(const std::string& name);

    // Each draws the presentation target first, then the named cameras in list order; names that
    // are not registered are skipped. A name listed twice renders twice and keeps the last result.
    void Render(const std::vector<std::string>& cameraNames);
    std::unordered_map<std::string, RenderResult> RenderAndReadback(const std::vector<std::string>& cameraNames);
    // Issues every camera's work, then flushes the engine once; the futures are then ready.
    std::unordered_map<std::string, std::future<RenderResult>>
    RenderAndReadbackAsync(const std::vector<std::string>& cameraNames);

    void SetPipelineMode(PipelineMode mode) { _pipelineMode = mode; }
    // To the scene's view (and through it the presentation view's options) and every camera.
    void SetViewSettings(const SceneViewSettings& settings);

private:
    TarvoRenderer() = default;
    void DestroyPresentation();
    void RenderPresentation();

    filament::Engine* _engine = nullptr;
    filament::Renderer* _renderer = nullptr;
    filament::SwapChain* _presentationSwapChain = nullptr;
    std::unique_ptr<Scene> _scene;
    std::unique_ptr<ResourceManager> _resourceManager;
    std::unordered_map<std::string, std::unique_ptr<ObservationCamera>> _observationCameras;
    PipelineMode _pipelineMode = PipelineMode::Synchronous;
    SceneViewSettings _viewSettings;
    utils::Entity _presentationCameraEntity;
    filament::Camera* _presentationCamera = nullptr;
    filament::View* _presentationView = nullptr;
};

} // namespace tarvo_renderer
