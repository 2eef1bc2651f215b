#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <math/vec4.h>

#include "tarvo_core/utils/error.h"

namespace filament {
class Engine;
class Renderer;
class SwapChain;
class View;
} // namespace filament

namespace tarvo_renderer {
class Scene;
}

namespace ordwin::studio {

class RenderTarget;

// The optional extra passes of one Render call (the viewport's selection highlight): a view that
// draws the highlighted objects into its own target, and a view that composites them over the
// main image. Any of them may be null.
struct HighlightPasses {
    filament::View* highlightView = nullptr;
    RenderTarget* highlightTarget = nullptr;
    filament::View* compositeView = nullptr;
};

// The studio's one rendering driver: it draws render scenes into render targets, each in a
// Filament frame of its own on a headless swap chain, with the renderer it shares with the
// renderer facade (and so with the window's frame), holds the clear colour and reads pixels back.
// Filament here cannot report its clear options, so the driver keeps the ones it set; they are
// the shared renderer's, so the clear colour also clears the window. UI thread only.
class Renderer {
public:
    struct ClearOptions {
        filament::math::float4 color{0.0f, 0.0f, 0.0f, 1.0f};
        bool clear = true;
        bool discard = true;
    };

    // engine not null (assertion). renderer null makes one that the driver owns. The clear colour
    // starts at (0, 0, 0, 1) with clearing and discarding on.
    static std::unique_ptr<Renderer> Create(filament::Engine* engine, filament::Renderer* renderer, int width,
                                            int height);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    void SetClearColor(float red, float green, float blue, float alpha);
    filament::math::float4 GetClearColor() const { return _clearOptions.color; }
    const ClearOptions& GetClearOptions() const { return _clearOptions; }

    // A frame for several Render calls (none of the studio's callers uses it: each Render makes a
    // frame of its own). EndFrame ends the Filament frame only when BeginFrame's was accepted.
    bool BeginFrame();
    void EndFrame();
    bool IsInFrame() const { return _inFrame; }

    // Draws the scene's view into the target (pointing the view at it), then the passes. With
    // ownFrame outside a frame it begins and ends a frame of its own and draws nothing when Filament
    // refuses the frame; inside a frame it draws only when that frame was accepted; otherwise it
    // draws at once (the caller opened the frame). Scene and target must not be null (assertions);
    // an empty target draws nothing.
    // A clear colour given applies to this call only; flushAndWait waits for the GPU afterwards.
    void Render(tarvo_renderer::Scene* scene, RenderTarget* renderTarget, bool flushAndWait,
                const HighlightPasses* passes = nullptr,
                const std::optional<filament::math::float4>& clearColor = std::nullopt, bool ownFrame = true);

    // Reads the target's 8-bit RGBA pixels (top row first) into bytes, resized to width x height x
    // 4, and waits for them. Nothing when error already holds a failure; "Cannot read pixels from
    // an empty render target." (bytes untouched) for a target without pixels.
    void ReadPixels(RenderTarget* target, std::vector<uint8_t>& bytes, tarvo::Error& error);

    filament::Engine* GetEngine() const { return _engine; }
    filament::Renderer* GetFilamentRenderer() const { return _renderer; }
    // How many frames of its own Filament refused (each drew nothing).
    uint64_t GetRefusedFrameCount() const { return _refusedFrames; }

private:
    Renderer() = default;
    void ApplyClearOptions(const ClearOptions& options);
    void DrawPasses(tarvo_renderer::Scene* scene, RenderTarget* target, const HighlightPasses* passes);

    filament::Engine* _engine = nullptr;
    filament::SwapChain* _swapChain = nullptr;
    filament::Renderer* _renderer = nullptr;
    bool _ownsRenderer = false;
    bool _inFrame = false;
    bool _frameAccepted = false;
    ClearOptions _clearOptions;
    uint64_t _refusedFrames = 0;
};

} // namespace ordwin::studio
