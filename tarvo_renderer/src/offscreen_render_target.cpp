/*
 * Keeps a colour texture, a depth texture and the Filament render target that binds them at one
 * common size. Create leaves the allocation to Resize, which frees the old set before it builds
 * the next, and the destructor uses the same cleanup.
 */
#include "tarvo_renderer/offscreen_render_target.h"

#include <filament/Engine.h>
#include <filament/RenderTarget.h>
#include <filament/Texture.h>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo_renderer {

std::unique_ptr<OffscreenRenderTarget> OffscreenRenderTarget::Create(filament::Engine* engine, int width,
                                                                     int height) {
    TARVO_ASSERT(engine != nullptr);
    TARVO_ASSERT(width > 0 && height > 0);
    std::unique_ptr<OffscreenRenderTarget> target(new OffscreenRenderTarget(engine));
    target->Resize(width, height);
    return target;
}

OffscreenRenderTarget::~OffscreenRenderTarget() { DestroyResources(); }

// An unchanged size keeps the existing objects; any other size replaces all three, so pointers
// taken from them earlier are no longer valid.
void OffscreenRenderTarget::Resize(int width, int height) {
    if (width == _width && height == _height) {
        return;
    }
    // This also zeroes _width and _height, so the new size has to be stored after it.
    DestroyResources();
    _width = width;
    _height = height;
    // Filament 1.9 has no blit-source usage; its readPixels reads a colour attachment as it is.
    _colorTexture = filament::Texture::Builder()
                        .width(static_cast<uint32_t>(width))
                        .height(static_cast<uint32_t>(height))
                        .levels(1)
                        .usage(filament::Texture::Usage::COLOR_ATTACHMENT | filament::Texture::Usage::SAMPLEABLE)
                        .format(filament::Texture::InternalFormat::RGBA8)
                        .build(*_engine);
    _depthTexture = filament::Texture::Builder()
                        .width(static_cast<uint32_t>(width))
                        .height(static_cast<uint32_t>(height))
                        .levels(1)
                        .usage(filament::Texture::Usage::DEPTH_ATTACHMENT)
                        .format(filament::Texture::InternalFormat::DEPTH32F)
                        .build(*_engine);
    _renderTarget = filament::RenderTarget::Builder()
                        .texture(filament::RenderTarget::AttachmentPoint::COLOR, _colorTexture)
                        .texture(filament::RenderTarget::AttachmentPoint::DEPTH, _depthTexture)
                        .build(*_engine);
}

void OffscreenRenderTarget::DestroyResources() {
    // The render target refers to both textures, so it goes before them.
    if (_renderTarget != nullptr) {
        _engine->destroy(_renderTarget);
    }
    if (_colorTexture != nullptr) {
        _engine->destroy(_colorTexture);
    }
    if (_depthTexture != nullptr) {
        _engine->destroy(_depthTexture);
    }
    // Cleared pointers let this run twice without a double destroy, and the zero size keeps the
    // next Resize to a positive size from returning early.
    _renderTarget = nullptr;
    _colorTexture = nullptr;
    _depthTexture = nullptr;
    _width = 0;
    _height = 0;
}

} // namespace tarvo_renderer
