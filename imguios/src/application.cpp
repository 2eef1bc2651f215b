#include "imguios/application.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <filagui/ImGuiHelper.h>
#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/SwapChain.h>
#include <filament/Texture.h>
#include <filament/View.h>
#include <filament/Viewport.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "imguios/fonts.h"
#include "imguios/input_queue.h"
#include "imguios/theme.h"
#include "x11_press_times.h"

namespace ImGuios {

namespace {

// The merged icon range; the atlas keeps a pointer to it.
const ImWchar kIconRange[] = {static_cast<ImWchar>(kIconFirstCodePoint), static_cast<ImWchar>(kIconLastCodePoint), 0};
// The text glyphs: Latin-1, and the few signs beyond it that labels write (the em dash, infinity
// and less-than-or-equal), each of which the embedded text fonts carry.
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0x221E, 0x221E, 0x2264, 0x2264, 0};

// The main window's input events wait here until a frame takes them (one UI context, one main
// window); the back-end keeps the focus and the pointer's entering and leaving.
InputQueue g_input;
Window* g_inputWindow = nullptr;
// Where the taken events left the pointer, once one has moved it.
ImVec2 g_pointer;
bool g_pointerKnown = false;

void QueueKey(GLFWwindow*, int key, int, int action, int) {
    if (action == GLFW_PRESS || action == GLFW_RELEASE) {
        g_input.PushKey(key, action == GLFW_PRESS);
    }
}

void QueueKeyAndTellWindow(GLFWwindow* native, int key, int scancode, int action, int mods) {
    QueueKey(native, key, scancode, action, mods);
    if (g_inputWindow != nullptr && g_inputWindow->onKey) {
        g_inputWindow->onKey(g_inputWindow, key, scancode, action, mods);
    }
}

void QueueText(GLFWwindow*, unsigned int character) {
    g_input.PushText(character);
}

// A press is timed by when the X server saw it, where that is known: the window system reports
// presses only as a frame polls, which would judge a double click by the frames' times.
void QueueButton(GLFWwindow*, int button, int action, int) {
    const double sawPress = action == GLFW_PRESS ? TakeX11PressTime(button) : -1.0;
    g_input.PushButton(button, action == GLFW_PRESS, sawPress >= 0.0 ? sawPress : glfwGetTime());
}

void QueueMove(GLFWwindow*, double x, double y) {
    g_input.PushMove(static_cast<float>(x), static_cast<float>(y));
}

void QueueWheel(GLFWwindow*, double dx, double dy) {
    g_input.PushWheel(static_cast<float>(dx), static_cast<float>(dy));
}

void InstallInputCallbacks(Window& window) {
    g_input = InputQueue();
    g_inputWindow = &window;
    g_pointerKnown = false;
    GLFWwindow* native = window.GetNativeHandle();
    WatchX11ButtonPresses(native);
    glfwSetKeyCallback(native, QueueKeyAndTellWindow);
    glfwSetCharCallback(native, QueueText);
    glfwSetMouseButtonCallback(native, QueueButton);
    glfwSetCursorPosCallback(native, QueueMove);
    glfwSetScrollCallback(native, QueueWheel);
}

void RemoveInputCallbacks() {
    if (g_inputWindow != nullptr) {
        glfwSetCursorPosCallback(g_inputWindow->GetNativeHandle(), nullptr);
        StopWatchingX11ButtonPresses();
        g_inputWindow = nullptr;
    }
}

// The frame's share of the queued events, over what the back-end polled: buttons and the pointer
// as the taken events leave them (the pointer where the back-end found none stays unknown), a
// press's double-click time from when the presses came rather than when frames took them.
void ApplyInputFrame() {
    ImGuiIO& io = ImGui::GetIO();
    bool keysChanged = false;
    for (const InputQueue::Event& event : g_input.TakeFrame(io.WantTextInput)) {
        switch (event.kind) {
        case InputQueue::Kind::Key:
            io.KeysDown[event.code] = event.down;
            keysChanged = true;
            break;
        case InputQueue::Kind::Text:
            io.AddInputCharacter(static_cast<unsigned int>(event.code));
            break;
        case InputQueue::Kind::Button:
            if (event.down) {
                const double since = g_input.TakeSincePreviousPress(event, io.MouseDoubleClickTime);
                io.MouseClickedTime[event.code] = since >= 0.0 ? ImGui::GetTime() + io.DeltaTime - since : -FLT_MAX;
            }
            break;
        case InputQueue::Kind::Move:
            g_pointer = ImVec2(event.x, event.y);
            g_pointerKnown = true;
            break;
        case InputQueue::Kind::Wheel:
            io.MouseWheelH += event.x;
            io.MouseWheel += event.y;
            break;
        }
    }
    if (keysChanged) {
        io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
        io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
        io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
        io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
    }
    for (int button = 0; button < InputQueue::kButtonCount; ++button) {
        io.MouseDown[button] = g_input.IsButtonDown(button);
    }
    if (g_pointerKnown && ImGui::IsMousePosValid(&io.MousePos)) {
        io.MousePos = g_pointer;
    }
}

} // namespace

Application::Application(std::unique_ptr<Window> window) {
    if (window == nullptr) {
        throw std::runtime_error("Main window cannot be null!");
    }
    _window = std::move(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    _ownsUiContext = true;
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The layout file is chosen by the application; the library's default would write into the
    // working folder.
    io.IniFilename = nullptr;
    ApplyTheme(kDefaultAccent);

    if (_window->IsCreated()) {
        _contentScale = _window->GetContentScale();
        ImGui_ImplGlfw_InitForOther(_window->GetNativeHandle(), true);
        // In place of the back-end's key, text, button and wheel callbacks, which hand events to
        // the UI as they come; the window's own key callback is still told at once.
        InstallInputCallbacks(*_window);
        _glfwBackendInitialized = true;
    }

    io.Fonts->Clear();
    const std::pair<const char*, EmbeddedFont> defaults[] = {
        {"Roboto Regular", RobotoRegular()},         {"Roboto Bold", RobotoBold()},
        {"Roboto Italic", RobotoItalic()},           {"Roboto Mono Regular", RobotoMonoRegular()},
        {"Roboto Mono Bold", RobotoMonoBold()},      {"Roboto Mono Italic", RobotoMonoItalic()},
    };
    for (const auto& [name, font] : defaults) {
        AddFont(name, font.data, font.size, 16.0f);
    }
    io.FontGlobalScale = 1.0f / _contentScale;
}

Application::~Application() {
    _running.store(false);
    DetachRenderer();
    if (_glfwBackendInitialized) {
        RemoveInputCallbacks();
        ImGui_ImplGlfw_Shutdown();
        _glfwBackendInitialized = false;
    }
    if (_ownsUiContext) {
        ImGui::DestroyContext();
        _ownsUiContext = false;
    }
    _window.reset();
    _fonts.clear();
}

std::string Application::NormalizeFontName(const std::string& name) {
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return key;
}

ImFont* Application::AddFont(const std::string& name, const void* data, size_t size, float sizePixels) {
    ImGuiIO& io = ImGui::GetIO();
    const float pixels = sizePixels * _contentScale;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    std::snprintf(config.Name, sizeof(config.Name), "%s", name.c_str());
    ImFont* font =
        io.Fonts->AddFontFromMemoryTTF(const_cast<void*>(data), static_cast<int>(size), pixels, &config, kTextRanges);
    _fonts[NormalizeFontName(name)] = font;

    const EmbeddedFont icons = IconFont();
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.PixelSnapH = true;
    merge.OversampleH = 1;
    merge.OversampleV = 1;
    merge.GlyphOffset = {0.0f, 0.0f};
    merge.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<void*>(icons.data), static_cast<int>(icons.size), pixels, &merge,
                                   kIconRange);
    return font;
}

ImFont* Application::GetFont(const std::string& name) const {
    const auto it = _fonts.find(NormalizeFontName(name));
    return it != _fonts.end() ? it->second : nullptr;
}

void Application::AttachRenderer(filament::Engine* engine, filament::Renderer* renderer) {
    DetachRenderer();
    if (engine == nullptr || renderer == nullptr || !_window->IsCreated() || !_ownsUiContext) {
        return;
    }
    _engine = engine;
    _renderer = renderer;
    _swapChain = engine->createSwapChain(_window->GetX11WindowHandle(), 0);
    _overlayView = engine->createView();
    // The helper builds the font atlas texture from the fonts registered so far and resets the
    // style to the library's dark colours: the theme in effect is put back.
    const ImGuiStyle style = ImGui::GetStyle();
    _helper = std::make_unique<filagui::ImGuiHelper>(engine, _overlayView, utils::Path(), ImGui::GetCurrentContext());
    ImGui::GetStyle() = style;
    CreateFontTexture();
    // filagui makes its view translucent, which this Filament clears to transparent black: the UI
    // is the window's only view, so it is drawn opaque over the renderer's clear colour instead.
    _overlayView->setBlendMode(filament::View::BlendMode::OPAQUE);
    // From here on the helper owns the UI context and destroys it with itself.
    _ownsUiContext = false;
}

// filagui keeps one material instance per draw primitive from frame to frame and sets its texture
// only for a command that names one: the text and shapes drawn (with no texture named) at the
// place of an image of an earlier frame would sample that image, and a label beside a thumbnail
// went blank. The atlas gets a texture of its own, which every such command names; it is built
// from the atlas as filagui builds its own (RGBA8, one level).
void Application::CreateFontTexture() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return;
    }
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    auto* copy = new uint8_t[size];
    std::memcpy(copy, pixels, size);
    _fontTexture = filament::Texture::Builder()
                       .width(static_cast<uint32_t>(width))
                       .height(static_cast<uint32_t>(height))
                       .levels(1)
                       .format(filament::Texture::InternalFormat::RGBA8)
                       .sampler(filament::Texture::Sampler::SAMPLER_2D)
                       .build(*_engine);
    _fontTexture->setImage(*_engine, 0,
                           filament::Texture::PixelBufferDescriptor(
                               copy, size, filament::Texture::Format::RGBA, filament::Texture::Type::UBYTE,
                               [](void* buffer, size_t, void*) { delete[] static_cast<uint8_t*>(buffer); }));
    atlas->TexID = _fontTexture;
}

void Application::DetachRenderer() {
    if (_engine == nullptr) {
        return;
    }
    if (_helper != nullptr) {
        if (_glfwBackendInitialized) {
            RemoveInputCallbacks();
            ImGui_ImplGlfw_Shutdown();
            _glfwBackendInitialized = false;
        }
        // The font atlas texture's upload reads the atlas's pixels, which the helper frees with
        // the UI context: a loop that never drew a frame still has that upload queued.
        _engine->flushAndWait();
        _helper.reset();
    }
    if (_fontTexture != nullptr) {
        _engine->destroy(_fontTexture);
        _fontTexture = nullptr;
    }
    _engine->destroy(_overlayView);
    _engine->destroy(_swapChain);
    _overlayView = nullptr;
    _swapChain = nullptr;
    _engine->flushAndWait();
    _engine = nullptr;
    _renderer = nullptr;
    _pendingCapture = nullptr;
}

void Application::Run() {
    _running.store(true);
    OnInitialize();
    while (_running.load() && !_window->ShouldClose()) {
        RunFrame();
    }
    OnShutdown();
    _running.store(false);
}

void Application::RunFrame() {
    const auto frameStart = std::chrono::steady_clock::now();
    glfwPollEvents();
    int framebufferWidth = 0;
    int framebufferHeight = 0;
    glfwGetFramebufferSize(_window->GetNativeHandle(), &framebufferWidth, &framebufferHeight);
    if (_helper == nullptr || framebufferWidth <= 0 || framebufferHeight <= 0) {
        // Nothing to draw into (no renderer yet, or a minimised window): wait for events instead
        // of spinning.
        glfwWaitEventsTimeout(0.01);
        return;
    }
    int windowWidth = 0;
    int windowHeight = 0;
    glfwGetWindowSize(_window->GetNativeHandle(), &windowWidth, &windowHeight);
    ImGui_ImplGlfw_NewFrame();
    ApplyInputFrame();
    _helper->setDisplaySize(windowWidth, windowHeight,
                            static_cast<float>(framebufferWidth) / static_cast<float>(std::max(windowWidth, 1)),
                            static_cast<float>(framebufferHeight) / static_cast<float>(std::max(windowHeight, 1)));
    _overlayView->setViewport(
        {0, 0, static_cast<uint32_t>(framebufferWidth), static_cast<uint32_t>(framebufferHeight)});
    _helper->render(ImGui::GetIO().DeltaTime, [this](filament::Engine*, filament::View*) { OnFrame(); });
    OnPostRender();
    PresentFrame(framebufferWidth, framebufferHeight);
    OnPostPresent();
    if (_framePeriod > 0.0) {
        std::this_thread::sleep_until(frameStart + std::chrono::duration<double>(_framePeriod));
    }
}

void Application::PresentFrame(int framebufferWidth, int framebufferHeight) {
    if (!_renderer->beginFrame(_swapChain, 0)) {
        // A skipped frame still queued the UI's new renderables and the old ones' destruction:
        // handed to the driver now, they cannot pile up over many skipped frames until the
        // engine's handle arena runs out (this Filament has no flush without the wait). The wait
        // also paces a loop that the GPU cannot keep up with.
        _engine->flushAndWait();
        return;
    }
    _renderer->render(_overlayView);
    if (!_pendingCapture) {
        _renderer->endFrame();
        return;
    }
    const auto width = static_cast<uint32_t>(framebufferWidth);
    const auto height = static_cast<uint32_t>(framebufferHeight);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    std::promise<void> done;
    std::future<void> ready = done.get_future();
    filament::backend::PixelBufferDescriptor descriptor(
        pixels.data(), pixels.size(), filament::backend::PixelDataFormat::RGBA, filament::backend::PixelDataType::UBYTE,
        [](void*, size_t, void* user) { static_cast<std::promise<void>*>(user)->set_value(); }, &done);
    _renderer->readPixels(0, 0, width, height, std::move(descriptor));
    _renderer->endFrame();
    _engine->flushAndWait();
    ready.wait();
    FrameCapture capture = std::move(_pendingCapture);
    _pendingCapture = nullptr;
    capture(static_cast<int>(width), static_cast<int>(height), std::move(pixels));
}

} // namespace ImGuios
