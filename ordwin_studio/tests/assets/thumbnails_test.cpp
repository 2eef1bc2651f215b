// Asset thumbnails in the running studio: one a frame in key order, none while the primary button
// is held, kept past the frame that drew them, a transparent background, and the PNG export.

#include <gtest/gtest.h>

#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/cad_model_asset.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio::testing {
namespace {

class ThumbnailTest : public AssetStudioTest {};

TEST_F(ThumbnailTest, OneThumbnailAFrameInKeyOrderAndNoneWhileThePrimaryButtonIsHeld) {
    // Loaded in another order than their keys sort.
    const std::vector<std::string> loadOrder = {"e.obj", "b.obj", "D.obj", "a.obj", "c.obj"};
    for (const std::string& name : loadOrder) {
        WriteObjCube(_workspace / name);
    }
    TestStudio studio;
    studio.framesToRun = 12;
    std::vector<std::string> rendered; // the names with a thumbnail after each frame, joined
    constexpr int kLoadFrame = 1;
    studio.beforeFrame = [&](TestStudio&) {
        // Held over two frames, after the first thumbnail.
        ImGui::GetIO().MouseDown[0] = studio.frames == kLoadFrame + 2 || studio.frames == kLoadFrame + 3;
    };
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == kLoadFrame) {
            for (const std::string& name : loadOrder) {
                ASSERT_NE(s.GetAssetManager()->LoadAsset(Workspace(name)), nullptr) << name;
            }
            return;
        }
        if (s.frames > kLoadFrame) {
            std::string names;
            s.GetAssetManager()->ForEachAsset([&](Asset* asset, const tarvo::Path&) {
                if (asset->HasThumbnail()) {
                    names += asset->GetName();
                    EXPECT_NE(asset->GetThumbnailTexture(), nullptr);
                    EXPECT_FALSE(asset->IsThumbnailDirty());
                }
            });
            rendered.push_back(names);
        }
    };
    studio.Run();
    ASSERT_GE(rendered.size(), 9u);
    rendered.resize(9);
    EXPECT_EQ(rendered, (std::vector<std::string>{"a", "a", "a", "ab", "abc", "abcD", "abcDe", "abcDe", "abcDe"}));
}

// The UI builds its draw commands from the frame's images only after the frame's own code: an
// asset unloaded after its thumbnail was drawn keeps the texture until the next frame begins.
TEST_F(ThumbnailTest, AThumbnailDrawnThisFrameOutlivesItsAssetUntilTheNextFrame) {
    WriteRedCubeGlb(_workspace / "red.glb");
    TestStudio studio;
    studio.framesToRun = 30;
    std::vector<size_t> retired; // right after the unload, then after each later frame's start
    studio.onFrame = [&](TestStudio& s) {
        AssetManager* manager = s.GetAssetManager();
        if (s.frames == 1) {
            ASSERT_NE(manager->LoadAsset(Workspace("red.glb")), nullptr);
            return;
        }
        if (!retired.empty()) {
            retired.push_back(manager->GetRetiredThumbnailCount());
            if (retired.size() == 3) {
                s.RequestStop();
            }
            return;
        }
        Asset* cube = manager->FindAsset(Workspace("red.glb"), true);
        if (cube == nullptr || cube->GetThumbnailTexture() == nullptr) {
            return;
        }
        ImGui::Begin("Thumbnail");
        ImGui::Image(static_cast<ImTextureID>(cube->GetThumbnailTexture()), ImVec2(64, 64));
        ImGui::End();
        ASSERT_TRUE(manager->UnloadAsset(Workspace("red.glb")));
        retired.push_back(manager->GetRetiredThumbnailCount());
    };
    studio.Run();
    EXPECT_EQ(retired, (std::vector<size_t>{1, 0, 0}));
}

TEST_F(ThumbnailTest, ARedCubeOnATransparentBackgroundAndTheClearColourKept) {
    WriteRedCubeGlb(_workspace / "red.glb");
    TestStudio studio;
    studio.Start();
    Asset* cube = studio.GetAssetManager()->LoadAsset(Workspace("red.glb"));
    ASSERT_NE(cube, nullptr);
    Renderer& renderer = *studio.GetStudioRenderer();
    renderer.SetClearColor(0.2f, 0.3f, 0.4f, 1.0f);
    auto target = RenderTarget::Create(studio.GetEngine(), 256, 256);
    studio.GetAssetManager()->RenderAssetThumbnail(cube, target.get(), renderer);
    EXPECT_EQ(renderer.GetClearColor(), (filament::math::float4{0.2f, 0.3f, 0.4f, 1.0f}));
    EXPECT_TRUE(studio.GetAssetManager()->GetThumbnailScene()->GetSceneObjects().empty());
    ExpectRedCentreOnTransparentCorners(renderer, target.get());

    // The export writes a square PNG of the size asked for; refusals write nothing.
    const tarvo::Path png = Workspace("red.png");
    tarvo::Error exportError;
    studio.ExportThumbnail(cube, 64, png, exportError);
    ASSERT_TRUE(exportError.IsOK()) << exportError.GetMessage();
    EXPECT_TRUE(std::filesystem::exists(png.AsFilesystemPath()));
    std::ofstream(_workspace / "part.step") << "";
    Asset* empty = studio.GetAssetManager()->LoadAsset(Workspace("part.step"));
    ASSERT_NE(empty, nullptr);
    const struct {
        Asset* asset;
        int size;
        const char* message;
    } refusals[] = {
        {empty, 64, "Asset does not render a thumbnail."},
        {cube, 0, "Thumbnail export size must be positive."},
        {empty, -1, "Asset does not render a thumbnail."},
    };
    for (const auto& refusal : refusals) {
        tarvo::Error refused;
        studio.ExportThumbnail(refusal.asset, refusal.size, Workspace("refused.png"), refused);
        EXPECT_STREQ(refused.GetMessage(), refusal.message);
    }
    tarvo::Error held;
    TARVO_SET_ERROR(held, "earlier");
    studio.ExportThumbnail(cube, 64, Workspace("refused.png"), held);
    EXPECT_STREQ(held.GetMessage(), "earlier");
    EXPECT_FALSE(std::filesystem::exists(_workspace / "refused.png"));
    // The target lives on the studio's engine, which shut-down destroys.
    target.reset();
    studio.Finish();
}

} // namespace
} // namespace ordwin::studio::testing
