#pragma once

#include <memory>

#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
class RenderTarget;
class Texture;
} // namespace filament

namespace tarvo_renderer {

// What a Filament view needs to render into a texture that can be sampled and read back: an RGBA8
// colour texture, a DEPTH32F depth texture and the render target joining them, all of one size on
// one engine. Renderer::readPixels reads the colour texture through the render target (rows come
// top row first on this platform's OpenGL back-end).
class TARVO_RENDERER_API OffscreenRenderTarget {
public:
    // engine not null and both sizes at least 1 (assertions).
    static std::unique_ptr<OffscreenRenderTarget> Create(filament::Engine* engine, int width, int height);
    ~OffscreenRenderTarget();
    OffscreenRenderTarget(const OffscreenRenderTarget&) = delete;
    OffscreenRenderTarget& operator=(const OffscreenRenderTarget&) = delete;

    // Rebuilds everything at the new size (nothing when the size is the current one). The render
    // target object changes, so a view rendering into it must be given the new one.
    void Resize(int width, int height);
    bool NeedResize(int width, int height) const { return width != _width || height != _height; }
    void GetSize(int& width, int& height) const {
        width = _width;
        height = _height;
    }
    // Destroys the textures and the target; the size becomes 0 x 0.
    void DestroyResources();

    filament::Texture* GetColorTexture() const { return _colorTexture; }
    filament::RenderTarget* GetRenderTarget() const { return _renderTarget; }

private:
    explicit OffscreenRenderTarget(filament::Engine* engine) : _engine(engine) {}

    filament::Engine* _engine = nullptr;
    filament::Texture* _colorTexture = nullptr;
    filament::Texture* _depthTexture = nullptr;
    filament::RenderTarget* _renderTarget = nullptr;
    int _width = 0;
    int _height = 0;
};

} // namespace tarvo_renderer
