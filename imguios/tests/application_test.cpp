#include <gtest/gtest.h>

#include <imgui.h>

#include <filament/Engine.h>
#include <filament/Renderer.h>
#include <filament/Texture.h>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imguios/application.h"
#include "imguios/theme.h"
#include "x11_send.h"

namespace {

std::unique_ptr<ImGuios::Window> MakeWindow() {
    return std::make_unique<ImGuios::Window>(320, 240, "imguios test", ImGuios::WindowFlags_None);
}

// Counts the hooks; optionally stops in OnInitialize or after a number of frames.
class CountingApp : public ImGuios::Application {
public:
    explicit CountingApp(std::unique_ptr<ImGuios::Window> window) : Application(std::move(window)) {}
    int initializeCalls = 0;
    int frames = 0;
    int shutdownCalls = 0;
    bool stopInInitialize = false;

protected:
    void OnInitialize() override {
        ++initializeCalls;
        if (stopInInitialize) {
            RequestStop();
        }
    }
    void OnFrame() override { ++frames; }
    void OnShutdown() override { ++shutdownCalls; }
};

TEST(Window, WithoutDisplayGlfwInitialisationThrows) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "the framework's tests need an X display";
    const std::string saved = display;
    unsetenv("DISPLAY");
    testing::internal::CaptureStderr();
    try {
        ImGuios::Window window(64, 64, "no display", ImGuios::WindowFlags_None);
        ADD_FAILURE() << "a window was made without a display";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to initialize GLFW!");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_NE(err.find("GLFW Error "), std::string::npos) << err;
    EXPECT_EQ(ImGuios::Window::GetLiveWindowCount(), 0);
}

TEST(Window, GlfwLivesAsLongAsTheLastWindow) {
    auto first = MakeWindow();
    auto second = MakeWindow();
    EXPECT_TRUE(first->IsCreated());
    EXPECT_EQ(ImGuios::Window::GetLiveWindowCount(), 2);
    first.reset();
    EXPECT_EQ(ImGuios::Window::GetLiveWindowCount(), 1);
    // GLFW still works for the remaining window.
    EXPECT_FALSE(second->ShouldClose());
    second->RequestClose();
    EXPECT_TRUE(second->ShouldClose());
    second.reset();
    EXPECT_EQ(ImGuios::Window::GetLiveWindowCount(), 0);
}

TEST(Application, RefusesAMissingWindow) {
    try {
        CountingApp app(nullptr);
        ADD_FAILURE() << "constructed without a window";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Main window cannot be null!");
    }
}

TEST(Application, FontLookupIgnoresCaseAndSpaces) {
    CountingApp app(MakeWindow());
    ImFont* bold = app.GetFont("Roboto Bold");
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(app.GetFont("ROBOTO  BOLD"), bold);
    EXPECT_EQ(app.GetFont("robotobold"), bold);
    EXPECT_NE(app.GetFont("Roboto Regular"), bold);
    EXPECT_EQ(app.GetFont("Roboto Black"), nullptr);
    // The first font added is the UI's default one.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], app.GetFont("Roboto Regular"));
}

TEST(Application, StopInInitializeRunsNoFrameButShutsDownOnce) {
    CountingApp app(MakeWindow());
    app.stopInInitialize = true;
    app.Run();
    EXPECT_EQ(app.initializeCalls, 1);
    EXPECT_EQ(app.frames, 0);
    EXPECT_EQ(app.shutdownCalls, 1);
    EXPECT_FALSE(app.IsRunning());
}

TEST(Application, ClosedWindowEndsTheLoop) {
    CountingApp app(MakeWindow());
    app.GetWindow()->RequestClose();
    app.Run();
    EXPECT_EQ(app.frames, 0);
    EXPECT_EQ(app.shutdownCalls, 1);
}

// Draws one themed window over the top-left quarter on a frame cleared green and reads it back.
class DrawingApp : public ImGuios::Application {
public:
    DrawingApp() : Application(std::make_unique<ImGuios::Window>(200, 160, "draw", ImGuios::WindowFlags_None)) {}
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    int frames = 0;
    // The frame read back, after which the loop stops.
    int captureFrame = 3;

protected:
    void OnInitialize() override {
        _engine = filament::Engine::create(filament::Engine::Backend::OPENGL);
        _renderer = _engine->createRenderer();
        filament::Renderer::ClearOptions clear;
        clear.clearColor = {0.0f, 0.5f, 0.0f, 1.0f};
        clear.clear = true;
        clear.discard = true;
        _renderer->setClearOptions(clear);
        AttachRenderer(_engine, _renderer);
    }
    // What a frame draws; the frame counter already counts it.
    virtual void Draw() {
        ImGui::SetNextWindowPos({0.0f, 0.0f});
        ImGui::SetNextWindowSize({100.0f, 80.0f});
        ImGui::Begin("Quarter", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
    }
    void OnFrame() override {
        ++frames;
        Draw();
        if (frames == captureFrame) {
            RequestFrameCapture([this](int w, int h, std::vector<uint8_t> rgba) {
                width = w;
                height = h;
                pixels = std::move(rgba);
                RequestStop();
            });
        }
    }
    void OnShutdown() override {
        DetachRenderer();
        _engine->destroy(_renderer);
        filament::Engine::destroy(&_engine);
    }

    filament::Engine* _engine = nullptr;
    filament::Renderer* _renderer = nullptr;
};

// Stopped before its first frame, the application still releases the UI with its font texture's
// upload finished (the upload reads the font atlas, which goes with the UI context).
class StoppedDrawingApp : public DrawingApp {
protected:
    void OnInitialize() override {
        DrawingApp::OnInitialize();
        RequestStop();
    }
};

TEST(Application, DetachingBeforeTheFirstFrameWaitsForTheFontUpload) {
    StoppedDrawingApp app;
    app.Run();
    EXPECT_EQ(app.frames, 0);
    EXPECT_FALSE(app.HasRenderer());
}

TEST(Application, DrawsTheUiThroughFilamentWithTheFirstRowAtTheTop) {
    DrawingApp app;
    app.Run();
    ASSERT_EQ(app.width, 200);
    ASSERT_EQ(app.height, 160);
    ASSERT_EQ(app.pixels.size(), 200u * 160u * 4u);
    auto pixel = [&](int x, int y) { return &app.pixels[(static_cast<size_t>(y) * 200 + x) * 4]; };
    // Inside the window: the framework theme's window background (0.19, 0.18, 0.2).
    const uint8_t* inside = pixel(50, 40);
    EXPECT_NEAR(inside[0], 48, 3);
    EXPECT_NEAR(inside[1], 46, 3);
    EXPECT_NEAR(inside[2], 51, 3);
    // Below and right of it: the clear colour, which the UI's view does not hide.
    const uint8_t* outside = pixel(150, 130);
    EXPECT_LE(outside[0], 2);
    EXPECT_NEAR(outside[1], 128, 2);
    EXPECT_LE(outside[2], 2);
}

// The first frames show a red image at a place; the later ones a white rectangle there, clipped
// to a rectangle of its own so that it is the frame's second draw command as the image was.
class ImageThenShapeApp : public DrawingApp {
public:
    ImageThenShapeApp() { captureFrame = 4; }

protected:
    void OnInitialize() override {
        DrawingApp::OnInitialize();
        filament::Engine* engine = _engine;
        _red = filament::Texture::Builder()
                   .width(1)
                   .height(1)
                   .levels(1)
                   .format(filament::Texture::InternalFormat::RGBA8)
                   .build(*engine);
        static const uint8_t kRed[4] = {255, 0, 0, 255};
        _red->setImage(*engine, 0,
                       filament::Texture::PixelBufferDescriptor(kRed, 4, filament::Texture::Format::RGBA,
                                                                filament::Texture::Type::UBYTE));
    }
    void Draw() override {
        ImGui::SetNextWindowPos({0.0f, 0.0f});
        ImGui::SetNextWindowSize({200.0f, 160.0f});
        ImGui::Begin("Place", nullptr, ImGuiWindowFlags_NoDecoration);
        if (frames <= 2) {
            ImGui::Image(_red, ImVec2(100.0f, 100.0f));
        } else {
            ImDrawList* list = ImGui::GetWindowDrawList();
            list->PushClipRect(ImVec2(10.0f, 10.0f), ImVec2(90.0f, 90.0f));
            list->AddRectFilled(ImVec2(0.0f, 0.0f), ImVec2(100.0f, 100.0f), IM_COL32_WHITE);
            list->PopClipRect();
        }
        ImGui::End();
    }
    void OnShutdown() override {
        _engine->destroy(_red);
        DrawingApp::OnShutdown();
    }

private:
    filament::Texture* _red = nullptr;
};

// filagui keeps a primitive's texture between frames unless a command names one: shapes and text
// name the font atlas, so they never sample an image shown at their place before.
TEST(Application, ShapesDrawnWhereAnImageWasDoNotSampleIt) {
    ImageThenShapeApp app;
    app.Run();
    ASSERT_EQ(app.pixels.size(), 200u * 160u * 4u);
    const uint8_t* pixel = &app.pixels[(static_cast<size_t>(50) * 200 + 50) * 4];
    EXPECT_GE(pixel[0], 250);
    EXPECT_GE(pixel[1], 250) << "the rectangle sampled the red image";
    EXPECT_GE(pixel[2], 250);
}

// Two clicks of the left button, each sent in a frame of its own three slow frames apart, stamped
// with X server times the gap apart: whether the UI sees a double click follows the gap, not the
// 0.6 s between the frames that took the presses.
class TwoClicksApp : public DrawingApp {
public:
    explicit TwoClicksApp(unsigned long gapMilliseconds) : _gap(gapMilliseconds) {
        captureFrame = 10;
        SetFramePeriod(0.2);
    }
    int clicks = 0;
    bool doubleClicked = false;
    bool sent = true;

protected:
    void Draw() override {
        constexpr unsigned long kFirst = 5000000;
        const auto click = [this](unsigned long at) {
            void* window = GetWindow()->GetX11WindowHandle();
            sent = imguios_testing::SendLeftButton(window, true, at) &&
                   imguios_testing::SendLeftButton(window, false, at + 20) && sent;
        };
        if (frames == 3) {
            click(kFirst);
        } else if (frames == 6) {
            click(kFirst + _gap);
        }
        clicks += ImGui::IsMouseClicked(0) ? 1 : 0;
        doubleClicked = doubleClicked || ImGui::IsMouseDoubleClicked(0);
    }

private:
    unsigned long _gap;
};

TEST(Application, ADoubleClickIsTimedByWhenTheServerSawItsPressesNotByTheFramesThatTookThem) {
    for (const auto& [gap, doubleClick] : {std::pair{80ul, true}, std::pair{600ul, false}}) {
        SCOPED_TRACE(gap);
        TwoClicksApp app(gap);
        app.Run();
        ASSERT_TRUE(app.sent) << "no X display to send the clicks through";
        EXPECT_EQ(app.clicks, 2);
        EXPECT_EQ(app.doubleClicked, doubleClick);
    }
}

} // namespace

namespace {

// filagui carries the process's one Dear ImGui; a second copy linked from the static library would
// have its own context and draw nothing.
TEST(Application, UsesFilaguisImGui) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ImGui::NewFrame), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libfilament_filagui"), std::string::npos) << info.dli_fname;
}

} // namespace
