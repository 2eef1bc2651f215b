/*
 * Owns the Filament engine and what is built on it: one scene, a resource manager, an optional
 * on-screen presentation view and named off-screen observation cameras. Create() builds the engine
 * first and the destructor releases it last, after the objects that depend on it. Each render call
 * draws the presentation view first, then the requested cameras in the order given. View settings
 * are kept here as well as passed on, so that cameras created later start with the current ones.
 */
#include "tarvo_renderer/tarvo_renderer.h"

#include <filament/Camera.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <utils/EntityManager.h>

#include "camera/pose_matrix.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace tarvo_renderer {

std::unique_ptr<TarvoRenderer> TarvoRenderer::Create() { return Create(Config{}); }

std::unique_ptr<TarvoRenderer> TarvoRenderer::Create(const Config& config) {
    std::unique_ptr<TarvoRenderer> renderer(new TarvoRenderer());
    renderer->_observationCameras.max_load_factor(1.0f);
    // A backend of 0 means OpenGL here instead of Filament's own platform default. Other numbers
    // are cast straight to Filament's enum and must be valid values of it.
    const auto backend = config.backend == 0 ? filament::Engine::Backend::OPENGL
                                             : static_cast<filament::Engine::Backend>(config.backend);
    renderer->_engine = CreateFilamentEngine(backend, config.sharedContext);
    // The half-built renderer is destroyed on this return, and its destructor stops at the null
    // engine.
    if (renderer->_engine == nullptr) {
        return nullptr;
    }
    renderer->_renderer = renderer->_engine->createRenderer();
    TARVO_ASSERT(renderer->_renderer != nullptr);
    if (renderer->_renderer != nullptr) {
        filament::Renderer::ClearOptions clear;
        clear.clearColor = {0.0f, 0.0f, 0.0f, 1.0f};
        clear.clear = true;
        clear.discard = true;
        renderer->_renderer->setClearOptions(clear);
    }
    // Kept for observation cameras and presentation targets that are set up later.
    renderer->_viewSettings = config.viewSettings;
    renderer->_scene = Scene::Create(renderer->_engine, config.viewSettings);
    renderer->_resourceManager = ResourceManager::Create(renderer->_engine, nullptr);
    renderer->_pipelineMode = config.pipelineMode;
    return renderer;
}

TarvoRenderer::~TarvoRenderer() {
    if (_engine == nullptr) {
        return;
    }
    // Observation cameras hold raw pointers to the engine, the scene and the renderer, so they go
    // before those three. The presentation view refers to the scene and has to go before it too.
    _observationCameras.clear();
    DestroyPresentation();
    _scene.reset();
    _resourceManager.reset();
    if (_renderer != nullptr) {
        _engine->destroy(_renderer);
    }
    // Takes the pointer's address because Filament also sets it to null.
    filament::Engine::destroy(&_engine);
}

// Releases the view before the camera and scene-facing parts it uses, and resets each pointer, so
// it can be called repeatedly or with nothing set up.
void TarvoRenderer::DestroyPresentation() {
    if (_presentationView != nullptr) {
        _engine->destroy(_presentationView);
        _presentationView = nullptr;
    }
    if (_presentationCamera != nullptr) {
        _engine->destroyCameraComponent(_presentationCameraEntity);
        // Destroying the camera component leaves its entity alive, so the entity is released
        // separately.
        utils::EntityManager::get().destroy(_presentationCameraEntity);
        _presentationCamera = nullptr;
        _presentationCameraEntity = {};
    }
    if (_presentationSwapChain != nullptr) {
        _engine->destroy(_presentationSwapChain);
        _presentationSwapChain = nullptr;
    }
}

// Replaces any earlier target, including its camera: a pose or projection set before this call is
// lost and the defaults below apply. The size must be positive, since it is cast to unsigned and
// the height is a divisor.
void TarvoRenderer::SetPresentationTarget(void* nativeWindowHandle, int width, int height) {
    TARVO_ASSERT(nativeWindowHandle != nullptr);
    DestroyPresentation();
    _presentationSwapChain = _engine->createSwapChain(nativeWindowHandle, 0);
    _presentationCameraEntity = utils::EntityManager::get().create();
    _presentationCamera = _engine->createCamera(_presentationCameraEntity);
    // Default pose: looking at the origin with z up.
    _presentationCamera->lookAt({1.0, 1.0, 0.5}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0});
    _presentationView = _engine->createView();
    _presentationView->setScene(_scene->GetFilamentScene());
    _presentationView->setCamera(_presentationCamera);
    _presentationView->setViewport({0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
    // The float casts keep the fraction: 1280 by 720 gives about 1.78, where integer division
    // would give 1.
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    _presentationCamera->setProjection(60.0, aspect, 0.01f, 100.0, filament::Camera::Fov::VERTICAL);
    _scene->ApplyViewSettings(_viewSettings);
}

// Adapts the viewport and aspect ratio but reads the vertical field of view and the clipping
// distances back from the camera, so a custom projection survives. The swap chain stays the same.
// Without a target the call does nothing.
void TarvoRenderer::ResizePresentationTarget(int width, int height) {
    if (_presentationCamera == nullptr || _presentationView == nullptr) {
        return;
    }
    _presentationView->setViewport({0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
    const float aspect = static_cast<float>(width) / static_cast<float>(height);
    _presentationCamera->setProjection(_presentationCamera->getFieldOfViewInDegrees(filament::Camera::Fov::VERTICAL),
                                       aspect, _presentationCamera->getNear(), _presentationCamera->getCullingFar(),
                                       filament::Camera::Fov::VERTICAL);
}

// Has no effect before SetPresentationTarget() has created the camera; the pose is not remembered
// for later.
void TarvoRenderer::SetPresentationCameraTransform(const filament::math::double3& position,
                                                   const filament::math::quat& rotation) {
    if (_presentationCamera != nullptr) {
        _presentationCamera->setModelMatrix(filament::math::mat4f(detail::PoseMatrix(position, rotation)));
    }
}

void TarvoRenderer::SetPresentationCameraLookAt(const filament::math::double3& eye,
                                                const filament::math::double3& target,
                                                const filament::math::double3& up) {
    if (_presentationCamera != nullptr) {
        _presentationCamera->lookAt(eye, target, up);
    }
}

void TarvoRenderer::SetPresentationCameraProjection(float fovDegrees, float nearPlane, float farPlane) {
    if (_presentationCamera == nullptr || _presentationView == nullptr) {
        return;
    }
    // The aspect ratio comes from the current viewport, so it reflects the last resize.
    const filament::Viewport& viewport = _presentationView->getViewport();
    const float aspect = static_cast<float>(viewport.width) / static_cast<float>(viewport.height);
    _presentationCamera->setProjection(fovDegrees, aspect, nearPlane, farPlane, filament::Camera::Fov::VERTICAL);
}

ObservationCamera* TarvoRenderer::CreateObservationCamera(const std::string& name, int width, int height) {
    // A name in use yields null and leaves the existing camera as it was.
    if (_observationCameras.count(name) != 0) {
        return nullptr;
    }
    ObservationCamera::Config config;
    config.name = name;
    config.width = width;
    config.height = height;
    auto camera = std::make_unique<ObservationCamera>(_engine, _scene.get(), _renderer, config);
    camera->ApplyViewSettings(_viewSettings);
    // Taken before the move empties the unique_ptr. The caller gets a non-owning pointer that
    // lasts until the camera is destroyed by name or the renderer goes away; adding other cameras
    // does not move the object.
    ObservationCamera* result = camera.get();
    _observationCameras.emplace(name, std::move(camera));
    return result;
}

ObservationCamera* TarvoRenderer::GetObservationCamera(const std::string& name) const {
    const auto it = _observationCameras.find(name);
    return it != _observationCameras.end() ? it->second.get() : nullptr;
}

// The map is unordered, so the names come in no particular order.
std::vector<std::string> TarvoRenderer::GetObservationCameraNames() const {
    std::vector<std::string> names;
    names.reserve(_observationCameras.size());
    for (const auto& entry : _observationCameras) {
        names.push_back(entry.first);
    }
    return names;
}

// Invalidates pointers handed out for this camera; an unknown name is ignored.
void TarvoRenderer::DestroyObservationCamera(const std::string& name) { _observationCameras.erase(name); }

void TarvoRenderer::RenderPresentation() {
    // beginFrame() returns false when Filament wants the frame skipped, and endFrame() may only
    // follow a successful begin, so both drawing and ending sit inside this condition.
    if (_presentationSwapChain != nullptr && _presentationView != nullptr &&
        _renderer->beginFrame(_presentationSwapChain, 0)) {
        _renderer->render(_presentationView);
        _renderer->endFrame();
    }
}

void TarvoRenderer::Render(const std::vector<std::string>& cameraNames) {
    RenderPresentation();
    for (const std::string& name : cameraNames) {
        // Unknown names are skipped silently, and a name listed twice is rendered twice.
        if (ObservationCamera* camera = GetObservationCamera(name)) {
            camera->RenderFrame();
        }
    }
}

std::unordered_map<std::string, RenderResult>
TarvoRenderer::RenderAndReadback(const std::vector<std::string>& cameraNames) {
    RenderPresentation();
    std::unordered_map<std::string, RenderResult> results;
    for (const std::string& name : cameraNames) {
        if (ObservationCamera* camera = GetObservationCamera(name)) {
            // Each camera's readback is finished before the next one starts. Names without a
            // camera have no entry in the result, so look them up before use.
            results[name] = camera->RenderAndReadback(_pipelineMode);
        }
    }
    return results;
}

std::unordered_map<std::string, std::future<RenderResult>>
TarvoRenderer::RenderAndReadbackAsync(const std::vector<std::string>& cameraNames) {
    RenderPresentation();
    std::unordered_map<std::string, std::future<RenderResult>> futures;
    for (const std::string& name : cameraNames) {
        if (ObservationCamera* camera = GetObservationCamera(name)) {
            // A repeated name renders again and its new future replaces the earlier one.
            futures[name] = camera->RenderAndReadbackAsync();
        }
    }
    // One wait after the loop serves the whole batch, so the cameras' work is queued together
    // instead of stalling after each. With no matching camera there is nothing to wait for.
    if (!futures.empty()) {
        _engine->flushAndWait();
    }
    return futures;
}

void TarvoRenderer::SetViewSettings(const SceneViewSettings& settings) {
    // Stored first so that CreateObservationCamera() gives later cameras the same settings as the
    // existing ones updated below.
    _viewSettings = settings;
    _scene->ApplyViewSettings(settings);
    for (auto& entry : _observationCameras) {
        entry.second->ApplyViewSettings(settings);
    }
}

} // namespace tarvo_renderer
