#pragma once

#include <memory>

#include "tarvo_renderer/offscreen_render_target.h"

namespace filament {
class Engine;
class RenderTarget;
class Texture;
} // namespace filament

namespace ordwin::studio {

// An off-screen colour target that the studio renders scenes into and that the UI shows as an
// image: an RGBA8 colour texture with a DEPTH32F depth texture, joined by a Filament render target.
// The colour texture is also the UI's texture id (the UI draws Filament textures). A size below 1
// on either axis is the empty target: no textures and no render target. UI thread only.
class RenderTarget {
public:
    // engine not null (assertion); never null.
    static std::unique_ptr<RenderTarget> Create(filament::Engine* engine, int width, int height);
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    // Rebuilds the textures and the render target at the new size; nothing when the size is the
    // current one. A rebuild changes the texture: users take GetTexture again afterwards.
    void Resize(int width, int height);
    void GetSize(int& width, int& height) const {
        width = _width;
        height = _height;
    }
    // The texture the UI draws (ImGui::Image), null for the empty target.
    filament::Texture* GetTexture() const { return GetColorTexture(); }
    filament::Texture* GetColorTexture() const;
    filament::RenderTarget* GetRenderTarget() const;

private:
    explicit RenderTarget(filament::Engine* engine) : _engine(engine) {}

    filament::Engine* _engine = nullptr;
    std::unique_ptr<tarvo_renderer::OffscreenRenderTarget> _target;
    int _width = 0;
    int _height = 0;
};

} // namespace ordwin::studio
