// The studio's render targets and rendering driver on an OpenGL engine (under the X server).

#include <gtest/gtest.h>

#include <filament/Engine.h>
#include <filament/Renderer.h>

#include <memory>
#include <vector>

#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/scene/scene.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {
namespace {

// Gives each test its own engine, driver and small scene. The log capture of the base class is set
// up first and torn down last, so it spans the whole life of the engine.
class StudioRenderingTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::OPENGL);
        ASSERT_NE(_engine, nullptr) << "these tests need an X display";
        _renderer = Renderer::Create(_engine, nullptr, 64, 64);
        tarvo_renderer::SceneViewSettings plain;
        // Post-processing would pass the colours through tone mapping. Without it a clear
        // component of 0 or 1 can be compared as exactly 0 or 255.
        plain.postProcessingEnabled = false;
        _scene = tarvo_renderer::Scene::Create(_engine, plain);
        _scene->SetViewport(kSize, kSize, 45.0f, 0.1f, 10.0f);
    }
    void TearDown() override {
        // The scene and the driver hold objects made by the engine, so they go before it. TearDown
        // also runs when the assertion in SetUp has failed, hence the null check on the engine.
        _scene.reset();
        _renderer.reset();
        if (_engine != nullptr) {
            filament::Engine::destroy(&_engine);
        }
        LogCaptureTest::TearDown();
    }

    // Returns four bytes per pixel, so indices 0 to 3 are the first pixel's red, green, blue and
    // alpha. A failed read is reported but does not stop the test.
    std::vector<uint8_t> Read(RenderTarget& target) {
        std::vector<uint8_t> bytes;
        tarvo::Error error;
        _renderer->ReadPixels(&target, bytes, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return bytes;
    }
    // A scene that draws only its visible sky of the colour.
    std::unique_ptr<tarvo_renderer::Scene> Sky(const filament::math::float4& color) {
        tarvo_renderer::SceneViewSettings plain;
        plain.postProcessingEnabled = false;
        auto scene = tarvo_renderer::Scene::Create(_engine, plain);
        scene->SetViewport(kSize, kSize, 45.0f, 0.1f, 10.0f);
        scene->CreateSkybox(color);
        scene->SetSkyboxVisible(true);
        return scene;
    }

    static constexpr int kSize = 16;
    filament::Engine* _engine = nullptr;
    std::unique_ptr<Renderer> _renderer;
    std::unique_ptr<tarvo_renderer::Scene> _scene;
};

TEST_F(StudioRenderingTest, EmptyTargetsHaveNothingToReadAndSameSizeResizesKeepTheTexture) {
    auto empty = RenderTarget::Create(_engine, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetTexture(), nullptr);
    EXPECT_EQ(empty->GetRenderTarget(), nullptr);
    // Marker bytes: both refused reads below must leave them alone, which shows that the vector is
    // not even resized.
    std::vector<uint8_t> bytes = {1, 2, 3};
    tarvo::Error error;
    _renderer->ReadPixels(empty.get(), bytes, error);
    EXPECT_STREQ(error.GetMessage(), "Cannot read pixels from an empty render target.");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
    // An error already held is kept and nothing is read.
    auto target = RenderTarget::Create(_engine, kSize, kSize);
    tarvo::Error held;
    TARVO_SET_ERROR(held, "earlier");
    _renderer->ReadPixels(target.get(), bytes, held);
    EXPECT_STREQ(held.GetMessage(), "earlier");
    EXPECT_EQ(bytes.size(), 3u);
    // Drawing into an empty target draws nothing and is no error.
    _renderer->Render(_scene.get(), empty.get(), true);

    filament::Texture* texture = target->GetTexture();
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(target->GetColorTexture(), texture);
    // The texture pointer is compared to tell a kept texture from a new one: the same size must
    // not rebuild it, since whoever holds the pointer would lose it.
    target->Resize(kSize, kSize);
    EXPECT_EQ(target->GetTexture(), texture);
    target->Resize(kSize, 2 * kSize);
    int width = 0;
    int height = 0;
    target->GetSize(width, height);
    EXPECT_EQ(width, kSize);
    EXPECT_EQ(height, 2 * kSize);
    EXPECT_NE(target->GetTexture(), nullptr);
    // One zero side is enough to drop the texture. The resize after it makes a texture again,
    // which the read below needs.
    target->Resize(kSize, 0);
    EXPECT_EQ(target->GetTexture(), nullptr);
    target->Resize(kSize, kSize);
    // A vector longer than the picture is cut to it.
    bytes.assign(10000, 7);
    tarvo::Error fine;
    _renderer->ReadPixels(target.get(), bytes, fine);
    EXPECT_TRUE(fine.IsOK());
    // 16 * 16 * 4 = 1024 bytes remain of the 10000.
    EXPECT_EQ(bytes.size(), static_cast<size_t>(kSize * kSize * 4));
}

TEST_F(StudioRenderingTest, AClearColourForOneRenderLeavesTheDriversOptionsAsTheyWere) {
    _renderer->SetClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    auto target = RenderTarget::Create(_engine, kSize, kSize);
    // Red applies to this call only, against the blue set on the driver. The second render below
    // passes no colour and must come out blue, so the override has not been stored.
    _renderer->Render(_scene.get(), target.get(), true, nullptr, filament::math::float4{1.0f, 0.0f, 0.0f, 1.0f});
    std::vector<uint8_t> pixels = Read(*target);
    EXPECT_EQ(pixels[0], 255);
    EXPECT_EQ(pixels[2], 0);
    EXPECT_EQ(_renderer->GetClearColor(), (filament::math::float4{0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(_renderer->GetClearOptions().clear);
    EXPECT_TRUE(_renderer->GetClearOptions().discard);
    _renderer->Render(_scene.get(), target.get(), true);
    pixels = Read(*target);
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[2], 255);
    EXPECT_EQ(pixels[3], 255);
}

TEST_F(StudioRenderingTest, PassesDrawTheHighlightOnTransparentBlackAndTheCompositeOverTheImage) {
    auto target = RenderTarget::Create(_engine, kSize, kSize);
    auto highlight = RenderTarget::Create(_engine, kSize, kSize);
    _renderer->SetClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    // The highlight target starts blue.
    _renderer->Render(_scene.get(), highlight.get(), true);
    // The blue start matters twice: it shows that the composite-only render leaves this target
    // alone, and that the later highlight pass really clears it.
    ASSERT_EQ(Read(*highlight)[2], 255);

    auto composite = Sky({0.0f, 1.0f, 0.0f, 1.0f});
    auto marked = Sky({0.0f, 0.0f, 0.0f, 0.0f});
    // With its sky hidden this view draws nothing, so what ends up in the highlight target is the
    // clear colour alone.
    marked->SetSkyboxVisible(false);
    // Without a highlight view only the composite runs, over the main image.
    HighlightPasses compositeOnly;
    compositeOnly.compositeView = composite->GetView();
    _renderer->Render(_scene.get(), target.get(), true, &compositeOnly);
    // The composite's opaque green sky covers the blue main image, so green at 255 with blue at 0
    // shows that it ran last.
    std::vector<uint8_t> pixels = Read(*target);
    EXPECT_EQ(pixels[1], 255);
    EXPECT_EQ(pixels[2], 0);
    EXPECT_EQ(Read(*highlight)[2], 255);

    HighlightPasses all;
    all.highlightView = marked->GetView();
    all.highlightTarget = highlight.get();
    all.compositeView = composite->GetView();
    _renderer->Render(_scene.get(), target.get(), true, &all);
    const std::vector<uint8_t> cleared = Read(*highlight);
    // The bytes are added as int and cannot wrap, so the sum is zero only if all four are, alpha
    // included.
    EXPECT_EQ(cleared[0] + cleared[1] + cleared[2] + cleared[3], 0);
    EXPECT_EQ(_renderer->GetClearColor(), (filament::math::float4{0.0f, 0.0f, 1.0f, 1.0f}));
}

TEST_F(StudioRenderingTest, AFrameOpenedByTheCallerHoldsSeveralRenders) {
    auto first = RenderTarget::Create(_engine, kSize, kSize);
    auto second = RenderTarget::Create(_engine, kSize, kSize);
    _renderer->SetClearColor(1.0f, 1.0f, 0.0f, 1.0f);
    // Filament may skip a frame while the GPU is behind: EndFrame after a refusal ends nothing.
    bool accepted = false;
    // A refused frame is tried again, up to 100 times, and the assertion after the loop stops the
    // test if none was accepted.
    for (int attempt = 0; attempt < 100 && !accepted; ++attempt) {
        accepted = _renderer->BeginFrame();
        if (!accepted) {
            _renderer->EndFrame();
        }
    }
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(_renderer->IsInFrame());
    // Inside the frame, ownFrame makes no frame of its own.
    _renderer->Render(_scene.get(), first.get(), false, nullptr, std::nullopt, true);
    _renderer->Render(_scene.get(), second.get(), false, nullptr, std::nullopt, false);
    _renderer->EndFrame();
    EXPECT_FALSE(_renderer->IsInFrame());
    // Waits until the GPU has finished both renders before their pixels are read. Yellow has full
    // green, so one byte per target is enough to tell that it was drawn.
    _engine->flushAndWait();
    EXPECT_EQ(Read(*first)[1], 255);
    EXPECT_EQ(Read(*second)[1], 255);
    // Stays at zero even if the loop above met refusals, so those of a caller's own BeginFrame are
    // not part of this count.
    EXPECT_EQ(_renderer->GetRefusedFrameCount(), 0u);
}

} // namespace
} // namespace ordwin::studio::testing
