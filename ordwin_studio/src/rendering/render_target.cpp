/*
 * Create and Resize share one path: Resize decides whether to allocate, resize in place or drop
 * the off-screen target, and the getters answer null while none is held.
 */
#include "rendering/render_target.h"

#include "tarvo_core/utils/debug_inl.h"

namespace ordwin::studio {

std::unique_ptr<RenderTarget> RenderTarget::Create(filament::Engine* engine, int width, int height) {
    TARVO_ASSERT(engine != nullptr);
    std::unique_ptr<RenderTarget> target(new RenderTarget(engine));
    target->Resize(width, height);
    return target;
}

RenderTarget::~RenderTarget() {
    _target.reset();
    _width = 0;
    _height = 0;
}

void RenderTarget::Resize(int width, int height) {
    if (width == _width && height == _height) {
        return;
    }
    // The size is stored even when it means the empty target, so a repeated 0 x 0 request returns
    // early and GetSize reports what was asked for.
    _width = width;
    _height = height;
    if (width < 1 || height < 1) {
        _target.reset();
    } else if (_target != nullptr) {
        _target->Resize(width, height);
    } else {
        _target = tarvo_renderer::OffscreenRenderTarget::Create(_engine, width, height);
    }
}

filament::Texture* RenderTarget::GetColorTexture() const {
    return _target != nullptr ? _target->GetColorTexture() : nullptr;
}

filament::RenderTarget* RenderTarget::GetRenderTarget() const {
    return _target != nullptr ? _target->GetRenderTarget() : nullptr;
}

} // namespace ordwin::studio
