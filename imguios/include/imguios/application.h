#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imguios/window.h"

struct ImFont;

namespace filament {
class Engine;
class Renderer;
class SwapChain;
class Texture;
class View;
} // namespace filament

namespace filagui {
class ImGuiHelper;
}

namespace ImGuios {

// Base of an immediate-mode desktop program: the main window, the UI context with its GLFW input
// back-end (key, text, button, pointer and wheel events queued so that frames take them in order,
// see InputQueue), named fonts, the framework theme and the frame loop calling the virtual hooks.
// The UI is drawn by Filament: once the application has an engine it calls AttachRenderer, which
// makes a swap chain over the window and an overlay view that filagui's ImGuiHelper fills each
// frame.
// Everything runs on the thread that constructed the object, except RequestStop.
class Application {
public:
    // Throws std::runtime_error("Main window cannot be null!") without a window.
    explicit Application(std::unique_ptr<Window> window);
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The frame loop: OnInitialize, then one frame per iteration until the window should close or
    // RequestStop was called, then OnShutdown.
    void Run();
    // Ends the loop before its next frame; safe from any thread.
    void RequestStop() { _running.store(false); }
    bool IsRunning() const { return _running.load(); }
    Window* GetWindow() const { return _window.get(); }
    float GetContentScale() const { return _contentScale; }

    // Registers a TrueType font kept in the program image (the atlas does not copy it) under its
    // normalised name (white space removed, lower case), with the icon font merged in.
    ImFont* AddFont(const std::string& name, const void* data, size_t size, float sizePixels);
    ImFont* GetFont(const std::string& name) const;
    static std::string NormalizeFontName(const std::string& name);

    // Presentation on the given engine and renderer (both owned by the caller, who must call
    // DetachRenderer before destroying them). Without a renderer no UI frame is built. The UI is
    // drawn opaque over the renderer's clear colour, which shows wherever no window covers it.
    void AttachRenderer(filament::Engine* engine, filament::Renderer* renderer);
    // Releases the swap chain, the overlay view and the UI helper, which takes the UI context with
    // it: the application cannot draw again afterwards.
    void DetachRenderer();
    bool HasRenderer() const { return _helper != nullptr; }
    filament::View* GetOverlayView() const { return _overlayView; }

    // Reads the next presented frame back from the swap chain (RGBA, 8 bits, first row at the
    // top) and hands it to the callback once the read has finished.
    using FrameCapture = std::function<void(int width, int height, std::vector<uint8_t> rgba)>;
    void RequestFrameCapture(FrameCapture capture) { _pendingCapture = std::move(capture); }

    // Each frame lasts at least this long (0, the default, draws as fast as the frame allows):
    // for trying input at low frame rates.
    void SetFramePeriod(double seconds) { _framePeriod = seconds; }

protected:
    virtual void OnInitialize() {}
    virtual void OnFrame() {}
    virtual void OnPostRender() {}
    virtual void OnPostPresent() {}
    virtual void OnShutdown() {}

private:
    void RunFrame();
    void PresentFrame(int framebufferWidth, int framebufferHeight);
    // The font atlas as a texture named by every draw command that uses it (see the source).
    void CreateFontTexture();

    float _contentScale = 1.0f;
    std::unique_ptr<Window> _window;
    std::map<std::string, ImFont*> _fonts;
    std::atomic<bool> _running{false};

    bool _glfwBackendInitialized = false;
    bool _ownsUiContext = false;
    filament::Engine* _engine = nullptr;
    filament::Renderer* _renderer = nullptr;
    filament::SwapChain* _swapChain = nullptr;
    filament::View* _overlayView = nullptr;
    std::unique_ptr<filagui::ImGuiHelper> _helper;
    filament::Texture* _fontTexture = nullptr;
    FrameCapture _pendingCapture;
    double _framePeriod = 0.0;
};

} // namespace ImGuios
