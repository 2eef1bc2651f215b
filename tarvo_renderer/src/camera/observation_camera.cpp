/*
 * Renders a scene through a camera of its own into an offscreen target and copies the pixels to
 * the CPU, for the same call or a later one. The scene view draws into _mainTarget or,
 * triple-buffered, into a ring slot's target; with lens distortion a second view redraws that
 * image into _distortionTarget, which read-back then uses. Changes of size, field of view, clip
 * planes or lens model end in UpdateProjection, so the matrices follow _config and _model. The
 * stored pose is kept apart from the camera's matrix because an attached camera takes it relative
 * to its object. Engine, scene and renderer are borrowed; the destructor still needs the engine.
 */
#include "tarvo_renderer/camera/observation_camera.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <backend/PixelBufferDescriptor.h>
#include <filament/Camera.h>
#include <filament/ColorGrading.h>
#include <filament/Engine.h>
#include <filament/IndexBuffer.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>
#include <filament/Renderer.h>
#include <filament/Scene.h>
#include <filament/SwapChain.h>
#include <filament/TextureSampler.h>
#include <filament/VertexBuffer.h>
#include <filament/View.h>
#include <filament/Viewport.h>
#include <math/vec2.h>
#include <utils/EntityManager.h>

#include "pose_matrix.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_renderer/materials.h"
#include "tarvo_renderer/scene/scene.h"

namespace tarvo_renderer {

namespace {

using filament::math::double3;
using filament::math::float2;
using filament::math::mat4;
using filament::math::mat4f;
using filament::math::quat;

filament::Viewport FullViewport(int width, int height) {
    return {0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

// Sizes the buffer in full before a read-back gets its address. Widening to size_t before
// multiplying matters for large images: 30000 x 30000 x 4 is 3.6 billion bytes, more than an int
// holds.
RenderResult ZeroFilledResult(int width, int height) {
    RenderResult result;
    result.width = width;
    result.height = height;
    result.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    return result;
}

// Describes tightly packed rows of four bytes per pixel. The descriptor refers to the vector's
// memory without owning it, so the vector must neither be resized nor destroyed until the callback
// has run.
filament::backend::PixelBufferDescriptor RgbaDescriptor(std::vector<uint8_t>& pixels,
                                                        filament::backend::BufferDescriptor::Callback callback,
                                                        void* user) {
    return filament::backend::PixelBufferDescriptor(pixels.data(), pixels.size(),
                                                    filament::backend::PixelDataFormat::RGBA,
                                                    filament::backend::PixelDataType::UBYTE, 1, 0, 0, 0, callback,
                                                    user);
}

// The user pointer must be a std::promise<void> that is still alive and not yet fulfilled; a
// second set_value on the same promise throws.
void FulfilVoidPromise(void*, size_t, void* user) { static_cast<std::promise<void>*>(user)->set_value(); }

// What an asynchronous read-back owns until Filament hands the pixels over.
struct AsyncReadback {
    RenderResult result;
    std::promise<RenderResult> promise;
};

// Takes back ownership of the record that ReadPixelsAsync released to Filament. Moving the result
// hands the filled pixel buffer to the future without copying it, and the future's shared state
// outlives the deleted promise.
void FulfilAsyncReadback(void*, size_t, void* user) {
    auto* readback = static_cast<AsyncReadback*>(user);
    readback->promise.set_value(std::move(readback->result));
    delete readback;
}

// Decides whether the second pass exists at all. k4, k5 and k6 count here too, so a model with
// nothing but those set still gets the pass.
bool HasDistortion(const OpenCVCameraModel& m) {
    // A NaN compares unequal to zero and so counts as set.
    return m.k1 != 0.0f || m.k2 != 0.0f || m.k3 != 0.0f || m.k4 != 0.0f || m.k5 != 0.0f || m.k6 != 0.0f ||
           m.p1 != 0.0f || m.p2 != 0.0f;
}

// The full-screen triangle of the distortion pass: position (x, y) then uv (u, v).
constexpr float kFullScreenVertices[] = {-1.0f, -1.0f, 0.0f, 0.0f, 3.0f, -1.0f, 2.0f, 0.0f, -1.0f, 3.0f, 0.0f, 2.0f};
constexpr uint16_t kFullScreenIndices[] = {0, 1, 2};

} // namespace

// The camera starts at (0, -1, 0.5) looking at the origin with Z up. UpdateProjection comes last
// because it needs both the camera component and the configured size.
ObservationCamera::ObservationCamera(filament::Engine* engine, Scene* scene, filament::Renderer* renderer,
                                     const Config& config)
    : _engine(engine), _scene(scene), _renderer(renderer), _config(config) {
    TARVO_ASSERT(engine != nullptr);
    TARVO_ASSERT(scene != nullptr);
    _cameraEntity = utils::EntityManager::get().create();
    _camera = engine->createCamera(_cameraEntity);
    _camera->lookAt({0.0, -1.0, 0.5}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0});

    _view = engine->createView();
    _view->setScene(scene->GetFilamentScene());
    _view->setCamera(_camera);
    _view->setPostProcessingEnabled(true);
    _view->setShadowingEnabled(true);
    _view->setShadowType(filament::View::ShadowType::PCF);

    _mainTarget = OffscreenRenderTarget::Create(engine, _config.width, _config.height);
    _view->setRenderTarget(_mainTarget->GetRenderTarget());
    _view->setViewport(FullViewport(_config.width, _config.height));
    // A headless swap chain of the image's size: beginFrame needs one, although the views draw
    // into render targets and not into it.
    _swapChain = engine->createSwapChain(static_cast<uint32_t>(_config.width), static_cast<uint32_t>(_config.height), 0);
    UpdateProjection();
}

ObservationCamera::~ObservationCamera() {
    // A read-back still in flight writes into a slot's buffer: let it land first.
    for (ReadbackSlot& slot : _slots) {
        if (slot.pending) {
            // One flush covers every slot, hence the break. Without it the engine could write into
            // pixel buffers and fulfil promises that are destroyed along with this object.
            _engine->flushAndWait();
            break;
        }
    }
    // The pass goes before _mainTarget because its material instance samples that target's colour
    // texture, and _view goes before the target it draws into.
    DestroyDistortionPass();
    if (_colorGrading != nullptr) {
        _engine->destroy(_colorGrading);
    }
    _engine->destroy(_view);
    _mainTarget.reset();
    _engine->destroy(_swapChain);
    _engine->destroyCameraComponent(_cameraEntity);
    utils::EntityManager::get().destroy(_cameraEntity);
    for (ReadbackSlot& slot : _slots) {
        slot.target.reset();
    }
}

mat4f ObservationCamera::StoredPoseMatrix() const { return mat4f(detail::PoseMatrix(_storedPosition, _storedRotation)); }

// While attached, only the stored pose changes; the next RenderFrame combines it with the object's
// transform. Setting the matrix here would show the offset as if it were a world pose.
void ObservationCamera::SetTransform(const double3& position, const quat& rotation) {
    _storedPosition = position;
    _storedRotation = rotation;
    if (_attachedObjectName.empty()) {
        _camera->setModelMatrix(StoredPoseMatrix());
    }
}

// Up is fixed to +Z, so eye and target must differ in x or y for the view to have a sideways axis.
// The rotation is read back from the camera, so that a later Detach restores the same pose.
void ObservationCamera::LookAt(const double3& eye, const double3& target) {
    _camera->lookAt(eye, target, {0.0, 0.0, 1.0});
    _storedPosition = eye;
    _storedRotation = mat4(_camera->getModelMatrix()).toQuaternion();
}

// Column 3 of the model matrix is the translation. For an attached camera this is the world
// position as of the last rendered frame, not the stored offset.
double3 ObservationCamera::GetPosition() const { return double3(_camera->getModelMatrix()[3].xyz); }

quat ObservationCamera::GetRotation() const { return mat4(_camera->getModelMatrix()).toQuaternion(); }

// Resizing replaces what the views and the sampler refer to, so each is pointed at its target
// again. The ring slots are left alone and catch up when RenderAndReadback next uses them. The
// intrinsics in _model are in pixels and are not rescaled, so a caller that wants the same field
// of view must set a matching model.
void ObservationCamera::SetResolution(int width, int height) {
    _config.width = width;
    _config.height = height;
    _mainTarget->Resize(width, height);
    _view->setRenderTarget(_mainTarget->GetRenderTarget());
    _engine->destroy(_swapChain);
    _swapChain = _engine->createSwapChain(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0);
    _view->setViewport(FullViewport(width, height));
    if (_distortionView != nullptr) {
        _distortionTarget->Resize(width, height);
        _distortionView->setRenderTarget(_distortionTarget->GetRenderTarget());
        _distortionView->setViewport(FullViewport(width, height));
        if (_distortionMaterialInstance != nullptr) {
            _distortionMaterialInstance->setParameter(
                "imageSize", float2(static_cast<float>(width), static_cast<float>(height)));
            _distortionMaterialInstance->setParameter("sourceTexture", _mainTarget->GetColorTexture(),
                                                      filament::TextureSampler(
                                                          filament::TextureSampler::MinFilter::LINEAR,
                                                          filament::TextureSampler::MagFilter::LINEAR));
        }
    }
    UpdateProjection();
}

void ObservationCamera::SetFov(float fovDegrees) {
    _config.fovDegrees = fovDegrees;
    UpdateProjection();
}

void ObservationCamera::SetClipPlanes(float nearPlane, float farPlane) {
    _config.nearPlane = nearPlane;
    _config.farPlane = farPlane;
    UpdateProjection();
}

// The colour grading slot is passed by reference: the call replaces its content, and the
// destructor frees the last one. The distortion view is not touched and keeps its post-processing
// off.
void ObservationCamera::ApplyViewSettings(const SceneViewSettings& settings) {
    ApplyViewSettingsToView(_engine, _view, _colorGrading, settings);
}

void ObservationCamera::SetCameraModel(const OpenCVCameraModel& model) {
    _model = model;
    if (HasDistortion(model)) {
        // Built anew for every distorted model, even when a pass exists, since this is where the
        // coefficients are written to the material instance.
        SetupDistortionPass();
    } else {
        DestroyDistortionPass();
    }
    UpdateProjection();
}

void ObservationCamera::UpdateProjection() {
    const double w = _config.width;
    const double h = _config.height;
    const double n = _config.nearPlane;
    const double f = _config.farPlane;
    mat4 culling;
    // Both focal lengths must be positive for the pinhole to apply; a model with either at zero or
    // below falls back to the vertical field of view in _config.
    if (_model.fx > 0.0f && _model.fy > 0.0f) {
        // OpenCV's pinhole in clip space; Filament's matrices are indexed [column][row].
        culling = mat4(0.0);
        culling[0][0] = 2.0 * _model.fx / w;
        culling[1][1] = 2.0 * _model.fy / h;
        // The principal point shifts the image centre. With w = 640 and cx = 480 the entry is
        // -0.5; a point on the axis at depth d has z = -d, so clip x is 0.5d, and dividing by w =
        // d gives 0.5, which is pixel (0.5 + 1) / 2 * 640 = 480. The y entry has the opposite sign
        // because rows count downwards.
        culling[2][0] = 1.0 - 2.0 * _model.cx / w;
        culling[2][1] = 2.0 * _model.cy / h - 1.0;
        // With the next two entries this maps z = -n to -1 and z = -f to +1 after the division by
        // w = -z, so n and f must differ.
        culling[2][2] = -(f + n) / (f - n);
        culling[3][2] = -2.0 * f * n / (f - n);
        culling[2][3] = -1.0;
    } else {
        const float aspect = static_cast<float>(_config.width) / static_cast<float>(_config.height);
        culling = mat4::perspective(static_cast<double>(_config.fovDegrees), aspect, n, f, mat4::Fov::VERTICAL);
    }
    // Rendering mirrors clip-space x and y, a half turn of the image: OpenCV's image rows run
    // downwards and the read-back delivers the top row first.
    mat4 rendering = culling;
    // Negates the x and y rows and leaves depth and w as they are. Flipping two axes keeps the
    // triangles' winding, so front faces stay front faces; flipping one would reverse it.
    for (int column = 0; column < 4; ++column) {
        rendering[column][0] = -rendering[column][0];
        rendering[column][1] = -rendering[column][1];
    }
    // Filament takes separate matrices for drawing and for culling; the second stays unmirrored.
    _camera->setCustomProjection(rendering, culling, n, f);
}

// Records just the name. The object is looked up at each frame, so it may be created later or
// replaced by another of that name.
void ObservationCamera::AttachToObject(const std::string& objectName) { _attachedObjectName = objectName; }

void ObservationCamera::Detach() {
    _attachedObjectName.clear();
    SetTransform(_storedPosition, _storedRotation);
}

// The first object with the name wins. The stored pose is applied in the object's space: an
// unrotated object at (2, 0, 0) and an offset of (0, 0, 1) put the camera at (2, 0, 1). Without a
// match the stored pose serves as the world pose.
void ObservationCamera::UpdateAttachedTransform() {
    const mat4f pose = StoredPoseMatrix();
    for (const SceneObject* object : _scene->GetSceneObjects()) {
        if (object->GetName() == _attachedObjectName) {
            _camera->setModelMatrix(object->GetWorldTransform() * pose);
            return;
        }
    }
    _camera->setModelMatrix(pose);
}

// Needs _mainTarget, whose colour texture it samples. Any earlier pass is destroyed first so that
// none of its engine objects leak.
void ObservationCamera::SetupDistortionPass() {
    if (_model.k4 != 0.0f || _model.k5 != 0.0f || _model.k6 != 0.0f) {
        std::printf("[tarvo_renderer] WARNING: k4/k5/k6 distortion coefficients are set but NOT supported by the "
                    "shader. They will be ignored.\n");
    }
    DestroyDistortionPass();
    _distortionTarget = OffscreenRenderTarget::Create(_engine, _config.width, _config.height);

    _distortionMaterial = TARVO_RENDERER_BUILD_MATERIAL(*_engine, DISTORTION);
    _distortionMaterialInstance = _distortionMaterial->createInstance();
    filament::MaterialInstance* mi = _distortionMaterialInstance;
    mi->setParameter("fx", _model.fx);
    mi->setParameter("fy", _model.fy);
    mi->setParameter("cx", _model.cx);
    mi->setParameter("cy", _model.cy);
    mi->setParameter("k1", _model.k1);
    mi->setParameter("k2", _model.k2);
    mi->setParameter("k3", _model.k3);
    mi->setParameter("p1", _model.p1);
    mi->setParameter("p2", _model.p2);
    mi->setParameter("imageSize", float2(static_cast<float>(_config.width), static_cast<float>(_config.height)));
    filament::TextureSampler sampler(filament::TextureSampler::MinFilter::LINEAR,
                                     filament::TextureSampler::MagFilter::LINEAR,
                                     filament::TextureSampler::WrapMode::CLAMP_TO_EDGE);
    mi->setParameter("sourceTexture", _mainTarget->GetColorTexture(), sampler);

    using Attribute = filament::VertexAttribute;
    using AttributeType = filament::VertexBuffer::AttributeType;
    // One interleaved buffer: each vertex is 16 bytes, two position floats followed by two uv
    // floats at offset 8.
    _fullScreenVertexBuffer = filament::VertexBuffer::Builder()
                                  .vertexCount(3)
                                  .bufferCount(1)
                                  .attribute(Attribute::POSITION, 0, AttributeType::FLOAT2, 0, 16)
                                  .attribute(Attribute::UV0, 0, AttributeType::FLOAT2, 8, 16)
                                  .build(*_engine);
    // No release callback is given, which is fine because the array has static storage and is
    // still there when the engine uploads it.
    _fullScreenVertexBuffer->setBufferAt(
        *_engine, 0, filament::VertexBuffer::BufferDescriptor(kFullScreenVertices, sizeof(kFullScreenVertices)));
    _fullScreenIndexBuffer = filament::IndexBuffer::Builder()
                                 .indexCount(3)
                                 .bufferType(filament::IndexBuffer::IndexType::USHORT)
                                 .build(*_engine);
    _fullScreenIndexBuffer->setBuffer(
        *_engine, filament::IndexBuffer::BufferDescriptor(kFullScreenIndices, sizeof(kFullScreenIndices)));

    _fullScreenEntity = utils::EntityManager::get().create();
    filament::RenderableManager::Builder(1)
        .geometry(0, filament::RenderableManager::PrimitiveType::TRIANGLES, _fullScreenVertexBuffer,
                  _fullScreenIndexBuffer, 0, 3)
        .material(0, mi)
        .culling(false)
        .castShadows(false)
        .receiveShadows(false)
        .boundingBox({{-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f}})
        .build(*_engine, _fullScreenEntity);

    _distortionScene = _engine->createScene();
    _distortionScene->addEntity(_fullScreenEntity);
    _distortionCameraEntity = utils::EntityManager::get().create();
    _distortionCamera = _engine->createCamera(_distortionCameraEntity);
    _distortionCamera->setProjection(filament::Camera::Projection::ORTHO, -1.0, 1.0, -1.0, 1.0, 0.0, 1.0);

    _distortionView = _engine->createView();
    _distortionView->setScene(_distortionScene);
    _distortionView->setCamera(_distortionCamera);
    _distortionView->setRenderTarget(_distortionTarget->GetRenderTarget());
    _distortionView->setViewport(FullViewport(_config.width, _config.height));
    // The source image has already been through _view's post-processing; a second round here would
    // tone-map it again.
    _distortionView->setPostProcessingEnabled(false);
    _distortionView->setShadowingEnabled(false);
}

// Users go before what they use: the view before its camera and scene, the renderable before its
// buffers and material instance, the instance before its material. Each step checks its own handle
// and clears it, so calling this without a pass, or twice, does nothing more.
void ObservationCamera::DestroyDistortionPass() {
    if (_distortionView != nullptr) {
        _engine->destroy(_distortionView);
        _distortionView = nullptr;
    }
    if (_distortionCamera != nullptr) {
        _engine->destroyCameraComponent(_distortionCameraEntity);
        utils::EntityManager::get().destroy(_distortionCameraEntity);
        _distortionCamera = nullptr;
        _distortionCameraEntity = {};
    }
    if (_distortionScene != nullptr) {
        _engine->destroy(_distortionScene);
        _distortionScene = nullptr;
    }
    if (!_fullScreenEntity.isNull()) {
        _engine->destroy(_fullScreenEntity);
        utils::EntityManager::get().destroy(_fullScreenEntity);
        _fullScreenEntity = {};
    }
    if (_fullScreenIndexBuffer != nullptr) {
        _engine->destroy(_fullScreenIndexBuffer);
        _fullScreenIndexBuffer = nullptr;
    }
    if (_fullScreenVertexBuffer != nullptr) {
        _engine->destroy(_fullScreenVertexBuffer);
        _fullScreenVertexBuffer = nullptr;
    }
    if (_distortionMaterialInstance != nullptr) {
        _engine->destroy(_distortionMaterialInstance);
        _distortionMaterialInstance = nullptr;
    }
    if (_distortionMaterial != nullptr) {
        _engine->destroy(_distortionMaterial);
        _distortionMaterial = nullptr;
    }
    _distortionTarget.reset();
}

void ObservationCamera::RenderFrame() {
    if (!_attachedObjectName.empty()) {
        UpdateAttachedTransform();
    }
    if (_renderer->beginFrame(_swapChain, 0)) {
        _renderer->render(_view);
        // Must follow the scene view within the frame, because it samples the image that view has
        // just drawn.
        if (_distortionView != nullptr) {
            _renderer->render(_distortionView);
        }
        _renderer->endFrame();
    }
}

// _distortionTarget exists exactly as long as the pass does, so its presence tells which image is
// the final one.
filament::RenderTarget* ObservationCamera::ReadbackSource(const OffscreenRenderTarget& undistorted) const {
    return _distortionTarget != nullptr ? _distortionTarget->GetRenderTarget() : undistorted.GetRenderTarget();
}

RenderResult ObservationCamera::ReadPixels() {
    RenderResult result = ZeroFilledResult(_config.width, _config.height);
    std::promise<void> done;
    std::future<void> ready = done.get_future();
    _renderer->readPixels(ReadbackSource(*_mainTarget), 0, 0, static_cast<uint32_t>(result.width),
                          static_cast<uint32_t>(result.height), RgbaDescriptor(result.pixels, FulfilVoidPromise, &done));
    // The engine holds the addresses of two locals, result.pixels and done, so the function may
    // not return before the callback has run.
    _engine->flushAndWait();
    ready.wait();
    return result;
}

std::future<RenderResult> ObservationCamera::ReadPixelsAsync() {
    // The record lives on the heap because the read-back outlasts this call; the callback deletes
    // it. Nothing is flushed here, so the caller has to flush the engine before blocking on the
    // future.
    auto* readback = new AsyncReadback{ZeroFilledResult(_config.width, _config.height), {}};
    std::future<RenderResult> future = readback->promise.get_future();
    const uint32_t w = static_cast<uint32_t>(readback->result.width);
    const uint32_t h = static_cast<uint32_t>(readback->result.height);
    _renderer->readPixels(ReadbackSource(*_mainTarget), 0, 0, w, h,
                          RgbaDescriptor(readback->result.pixels, FulfilAsyncReadback, readback));
    return future;
}

std::future<RenderResult> ObservationCamera::RenderAndReadbackAsync() {
    RenderFrame();
    return ReadPixelsAsync();
}

// Moves the scene view's output and the distortion pass's input together; changing one alone would
// make the pass sample an image other than the one just drawn.
void ObservationCamera::PointRenderingAt(const OffscreenRenderTarget& target) {
    _view->setRenderTarget(target.GetRenderTarget());
    if (_distortionMaterialInstance != nullptr) {
        _distortionMaterialInstance->setParameter(
            "sourceTexture", target.GetColorTexture(),
            filament::TextureSampler(filament::TextureSampler::MinFilter::LINEAR,
                                     filament::TextureSampler::MagFilter::LINEAR,
                                     filament::TextureSampler::WrapMode::CLAMP_TO_EDGE));
    }
}

RenderResult ObservationCamera::RenderAndReadback(PipelineMode mode) {
    switch (mode) {
    case PipelineMode::Synchronous:
        RenderFrame();
        return ReadPixels();
    case PipelineMode::DoubleBuffered: {
        // Returns the frame of the call before, so the first call gives an empty result. A change
        // of resolution shows up in the returned size one call late.
        RenderResult previous = std::exchange(_previousResult, RenderResult{});
        RenderFrame();
        _previousResult = ReadPixels();
        return previous;
    }
    case PipelineMode::TripleBuffered: {
        // Each slot is harvested just before it is reused, three calls after it was filled: calls
        // 1 to 3 return empty results, and call 4 returns the frame of call 1.
        ReadbackSlot& slot = _slots[static_cast<size_t>(_ringIndex)];
        RenderResult out;
        if (slot.pending) {
            slot.future.wait();
            out = std::move(slot.result);
            slot.result = RenderResult{};
            slot.pending = false;
        }
        if (slot.target == nullptr) {
            slot.target = OffscreenRenderTarget::Create(_engine, _config.width, _config.height);
        } else if (slot.target->NeedResize(_config.width, _config.height)) {
            slot.target->Resize(_config.width, _config.height);
        }
        PointRenderingAt(*slot.target);
        RenderFrame();
        slot.result.width = _config.width;
        slot.result.height = _config.height;
        slot.result.channels = 4;
        slot.result.pixels.resize(static_cast<size_t>(_config.width) * static_cast<size_t>(_config.height) * 4);
        // A promise can be fulfilled only once, so every round needs a new one, with its future
        // taken again.
        slot.promise = std::promise<void>();
        slot.future = slot.promise.get_future();
        _renderer->readPixels(ReadbackSource(*slot.target), 0, 0, static_cast<uint32_t>(_config.width),
                              static_cast<uint32_t>(_config.height),
                              RgbaDescriptor(slot.result.pixels, FulfilVoidPromise, &slot.promise));
        _engine->flushAndWait();
        slot.pending = true;
        _ringIndex = (_ringIndex + 1) % 3;
        // Later calls in another mode, and plain RenderFrame calls, expect the view to draw into
        // _mainTarget.
        PointRenderingAt(*_mainTarget);
        return out;
    }
    }
    return RenderResult{};
}

} // namespace tarvo_renderer
