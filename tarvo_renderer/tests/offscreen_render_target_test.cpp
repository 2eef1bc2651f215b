// Off-screen render targets on the no-op back-end: sizes, rebuilding and release.

#include <gtest/gtest.h>

#include <filament/Texture.h>

#include "render_test_util.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {
namespace {

class OffscreenRenderTargetTest : public tarvo::testing::LogCaptureTest {
protected:
    // Lives in the fixture and therefore outlasts the targets, which are locals of the tests.
    NoopEngine _engine;
};

TEST_F(OffscreenRenderTargetTest, ResizeRebuildsOnlyForANewSize) {
    ASSERT_NE(_engine.get(), nullptr);
    auto target = OffscreenRenderTarget::Create(_engine.get(), 64, 32);
    int width = 0, height = 0;
    target->GetSize(width, height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    // The size counts as new as soon as one dimension differs, as 32 against 33 shows.
    EXPECT_FALSE(target->NeedResize(64, 32));
    EXPECT_TRUE(target->NeedResize(64, 33));
    ASSERT_NE(target->GetColorTexture(), nullptr);
    EXPECT_EQ(target->GetColorTexture()->getWidth(), 64u);
    EXPECT_EQ(target->GetColorTexture()->getFormat(), filament::Texture::InternalFormat::RGBA8);

    // Both pointers are kept so that the next call can be shown to leave the objects alone.
    filament::RenderTarget* renderTarget = target->GetRenderTarget();
    filament::Texture* color = target->GetColorTexture();
    // Asking for the present size must rebuild nothing; a rebuild would make pointers held by
    // callers stale.
    target->Resize(64, 32);
    EXPECT_EQ(target->GetRenderTarget(), renderTarget);
    EXPECT_EQ(target->GetColorTexture(), color);

    target->Resize(16, 8);
    EXPECT_EQ(target->GetColorTexture()->getWidth(), 16u);
    // The size is read from the texture itself, so it shows a real rebuild and not only new stored
    // numbers.
    EXPECT_EQ(target->GetColorTexture()->getHeight(), 8u);
    EXPECT_FALSE(target->NeedResize(16, 8));
}

TEST_F(OffscreenRenderTargetTest, DestroyResourcesEmptiesTheTargetUntilTheNextResize) {
    ASSERT_NE(_engine.get(), nullptr);
    auto target = OffscreenRenderTarget::Create(_engine.get(), 8, 8);
    target->DestroyResources();
    // Starting at -1 shows that GetSize writes the zeros itself.
    int width = -1, height = -1;
    target->GetSize(width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    // The old size was 8 by 8 too, but it is forgotten on release. That is what lets the Resize
    // below build again instead of returning early.
    EXPECT_TRUE(target->NeedResize(8, 8));
    // The getters give null after the release, so callers have to check for it.
    EXPECT_EQ(target->GetRenderTarget(), nullptr);
    EXPECT_EQ(target->GetColorTexture(), nullptr);
    target->Resize(8, 8);
    EXPECT_NE(target->GetRenderTarget(), nullptr);
}

TEST_F(OffscreenRenderTargetTest, CreationNeedsAnEngineAndAPositiveSize) {
    // The child process must print the assertion to stderr for the patterns to match.
    tarvo::testing::InstallStderrAssertHandler();
    filament::Engine* engine = _engine.get();
    EXPECT_DEATH(OffscreenRenderTarget::Create(nullptr, 8, 8), "engine != nullptr");
    EXPECT_DEATH(OffscreenRenderTarget::Create(engine, 0, 8), "width > 0 && height > 0");
    // Both dimensions have to be above zero; a negative height fails the same condition as a zero
    // width.
    EXPECT_DEATH(OffscreenRenderTarget::Create(engine, 8, -1), "width > 0 && height > 0");
}

} // namespace
} // namespace tarvo_renderer::testing
