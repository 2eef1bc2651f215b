/*
 * Draws scene views into off-screen targets inside Filament frames and copies finished pixels back
 * to memory. Render opens a frame around DrawPasses unless BeginFrame has already been called, and
 * the two frame flags decide whether drawing is allowed. The clear options go through
 * ApplyClearOptions, whose stored copy lets a single call or pass change the colour and put the
 * old one back.
 */
#include "rendering/renderer.h"

#include <backend/PixelBufferDescriptor.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/View.h>

#include <future>

#include "rendering/render_target.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio {

std::unique_ptr<Renderer> Renderer::Create(filament::Engine* engine, filament::Renderer* renderer, int width,
                                           int height) {
    TARVO_ASSERT(engine != nullptr);
    std::unique_ptr<Renderer> self(new Renderer());
    self->_engine = engine;
    self->_swapChain = engine->createSwapChain(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                               filament::SwapChain::CONFIG_TRANSPARENT);
    // A renderer passed in stays the caller's: _ownsRenderer remains false and the destructor
    // leaves it alone. The swap chain is made here in both cases, so it is destroyed in both.
    if (renderer != nullptr) {
        self->_renderer = renderer;
    } else {
        self->_renderer = engine->createRenderer();
        self->_ownsRenderer = true;
    }
    self->ApplyClearOptions(ClearOptions{});
    return self;
}

Renderer::~Renderer() {
    if (_engine == nullptr) {
        return;
    }
    if (_ownsRenderer) {
        _engine->destroy(_renderer);
    }
    _engine->destroy(_swapChain);
}

void Renderer::ApplyClearOptions(const ClearOptions& options) {
    _clearOptions = options;
    filament::Renderer::ClearOptions filamentOptions;
    filamentOptions.clearColor = options.color;
    filamentOptions.clear = options.clear;
    filamentOptions.discard = options.discard;
    _renderer->setClearOptions(filamentOptions);
}

void Renderer::SetClearColor(float red, float green, float blue, float alpha) {
    ApplyClearOptions({{red, green, blue, alpha}, true, true});
}

bool Renderer::BeginFrame() {
    // Set before Filament answers, so a refused frame still counts as open: Render then sees
    // _inFrame true and _frameAccepted false, opens no frame of its own and draws nothing until
    // EndFrame.
    _inFrame = true;
    _frameAccepted = _renderer->beginFrame(_swapChain, 0);
    return _frameAccepted;
}

void Renderer::EndFrame() {
    // Filament expects endFrame only after a beginFrame that returned true; the flags are reset
    // either way.
    if (_frameAccepted) {
        _renderer->endFrame();
    }
    _inFrame = false;
    _frameAccepted = false;
}

void Renderer::DrawPasses(tarvo_renderer::Scene* scene, RenderTarget* target, const HighlightPasses* passes) {
    // An empty target has nothing to draw into (the view would draw into the headless swap chain).
    if (target->GetRenderTarget() == nullptr) {
        return;
    }
    filament::View* view = scene->GetView();
    if (view->getRenderTarget() != target->GetRenderTarget()) {
        view->setRenderTarget(target->GetRenderTarget());
    }
    _renderer->render(view);
    if (passes == nullptr) {
        return;
    }
    if (passes->highlightView != nullptr && passes->highlightTarget != nullptr) {
        // The highlight target is cleared to transparent black, so pixels that no highlighted
        // object covers keep alpha 0. The previous options return before the composite pass.
        const ClearOptions kept = _clearOptions;
        ApplyClearOptions({{0.0f, 0.0f, 0.0f, 0.0f}, true, kept.discard});
        passes->highlightView->setRenderTarget(passes->highlightTarget->GetRenderTarget());
        _renderer->render(passes->highlightView);
        ApplyClearOptions(kept);
    }
    if (passes->compositeView != nullptr) {
        passes->compositeView->setRenderTarget(target->GetRenderTarget());
        _renderer->render(passes->compositeView);
    }
}

void Renderer::Render(tarvo_renderer::Scene* scene, RenderTarget* renderTarget, bool flushAndWait,
                      const HighlightPasses* passes, const std::optional<filament::math::float4>& clearColor,
                      bool ownFrame) {
    // A null scene or target is a caller's fault on every path, not only inside a frame.
    TARVO_ASSERT(scene != nullptr);
    TARVO_ASSERT(renderTarget != nullptr);
    // A copy, not a reference, because ApplyClearOptions overwrites _clearOptions. Clearing is
    // forced on for a given colour, which would otherwise have no effect.
    const ClearOptions saved = _clearOptions;
    if (clearColor.has_value()) {
        ApplyClearOptions({*clearColor, true, saved.discard});
    }
    if (ownFrame && !_inFrame) {
        if (_renderer->beginFrame(_swapChain, 0)) {
            DrawPasses(scene, renderTarget, passes);
            _renderer->endFrame();
        } else {
            ++_refusedFrames;
        }
    } else if (!_inFrame || _frameAccepted) {
        DrawPasses(scene, renderTarget, passes);
    }
    if (clearColor.has_value()) {
        ApplyClearOptions(saved);
    }
    if (flushAndWait) {
        _engine->flushAndWait();
    }
}

void Renderer::ReadPixels(RenderTarget* target, std::vector<uint8_t>& bytes, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    int width = 0;
    int height = 0;
    if (target != nullptr) {
        target->GetSize(width, height);
    }
    if (target == nullptr || width < 1 || height < 1 || target->GetRenderTarget() == nullptr) {
        TARVO_SET_ERROR(error, "Cannot read pixels from an empty render target.");
        return;
    }
    // Four bytes a pixel: a 64 x 32 target needs 8192. The descriptor points into this buffer, so
    // bytes must not be resized until the callback has run.
    bytes.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // The promise lives on this stack frame and the callback receives its address, so the function
    // must not return before the wait below has finished.
    std::promise<void> done;
    std::future<void> ready = done.get_future();
    filament::backend::PixelBufferDescriptor descriptor(
        bytes.data(), bytes.size(), filament::backend::PixelDataFormat::RGBA, filament::backend::PixelDataType::UBYTE,
        1, 0, 0, 0, [](void*, size_t, void* user) { static_cast<std::promise<void>*>(user)->set_value(); }, &done);
    _renderer->readPixels(target->GetRenderTarget(), 0, 0, static_cast<uint32_t>(width),
                          static_cast<uint32_t>(height), std::move(descriptor));
    _engine->flushAndWait();
    ready.wait();
}

} // namespace ordwin::studio
