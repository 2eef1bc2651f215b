// Debug drawing seen in pixels: lines and solids where they project, the overlay over the scene,
// Clear, and layers that outgrow their first buffers.

#include <gtest/gtest.h>

#include "lit_scene_fixture.h"
#include "tarvo_renderer/debug/debug_draw.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::float3;
using filament::math::float4;
using filament::math::int4;

const int4 kRed{255, 0, 0, 255};
const int4 kYellow{255, 255, 0, 255};

class DebugDrawPixelTest : public LitSceneFixture {
protected:
    void SetUp() override {
        LitSceneFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Without post-processing the unlit line colours reach the picture unchanged.
        SceneViewSettings settings;
        settings.postProcessingEnabled = false;
        BuildScene(settings);
        _draw = _scene->CreateDebugDraw();
    }

    Image Frame(const char* name) {
        _draw->Commit(float3(3.0f, 2.5f, 4.0f));
        Image image = Render(_scene->GetView(), *_target, 2);
        SavePng(image, name);
        return image;
    }

    DebugDraw* _draw = nullptr;
    // In front of the box (towards the camera) and left of it.
    const float3 kLineFrom{-1.5f, 0.3f, 1.5f};
    const float3 kLineTo{1.5f, 0.3f, 1.5f};
    const float3 kLineMiddle{0.0f, 0.3f, 1.5f};
    const float3 kSphereCentre{-1.3f, 0.4f, 0.6f};
    // Straight behind the box's centre as the camera sees it.
    const float3 kBehindBox{-0.9f, -0.1f, -1.2f};
};

TEST_F(DebugDrawPixelTest, LinesSolidsOverlayAndClear) {
    const Image plain = Frame("debug_draw_none.png");
    const int4 boxCentre = plain.At(ProjectPoint({0.0f, 0.5f, 0.0f}));

    _draw->DrawLine(kLineFrom, kLineTo, {1, 0, 0, 1});
    _draw->DrawSolidSphere(kSphereCentre, 0.3f, {0, 1, 0, 1}, 12, 16, false);
    // A solid behind the box is hidden by it.
    _draw->DrawSolidSphere(kBehindBox, 0.25f, {1, 0, 1, 1}, 12, 16, false);
    const Image drawn = Frame("debug_draw_line_sphere.png");
    EXPECT_LE(ColorDistance(drawn.Nearest(ProjectPoint(kLineMiddle), kRed), kRed), 30);
    const int4 sphere = drawn.At(ProjectPoint(kSphereCentre));
    EXPECT_GT(sphere.y, sphere.x + 30);
    EXPECT_GT(sphere.y, sphere.z + 30);
    EXPECT_LE(ColorDistance(drawn.At(ProjectPoint({0.0f, 0.5f, 0.0f})), boxCentre), 6);

    // Drawn after the Commit: not shown until the next one.
    _draw->DrawSolidSphere(kBehindBox, 0.25f, {0, 0, 1, 1}, 12, 16, true);
    const Image stale = Render(_scene->GetView(), *_target, 2);
    EXPECT_LE(ColorDistance(stale.At(ProjectPoint({0.0f, 0.5f, 0.0f})), boxCentre), 6);
    // The overlay draws over the box in front of it.
    const Image overlay = Frame("debug_draw_overlay.png");
    const int4 covered = overlay.At(ProjectPoint(kBehindBox));
    EXPECT_GT(covered.z, covered.x + 30);
    EXPECT_GT(covered.z, covered.y + 30);

    _draw->Clear();
    const Image cleared = Frame("debug_draw_cleared.png");
    for (const float3& p : {kLineMiddle, kSphereCentre, kBehindBox}) {
        EXPECT_LE(ColorDistance(cleared.At(ProjectPoint(p)), plain.At(ProjectPoint(p))), 6);
    }
}

TEST_F(DebugDrawPixelTest, MoreThan65536VerticesRegrowTheBuffers) {
    // 40000 lines (80000 vertices and indices) behind the camera, then one in view.
    for (int i = 0; i < 40000; ++i) {
        _draw->DrawLine({30.0f, 30.0f, 30.0f}, {30.0f, 30.1f, 30.0f}, {1, 0, 0, 1});
    }
    _draw->DrawLine({-1.5f, 0.8f, 1.5f}, {1.5f, 0.8f, 1.5f}, {1, 1, 0, 1});
    const Image image = Frame("debug_draw_many_lines.png");
    EXPECT_LE(ColorDistance(image.Nearest(ProjectPoint({0.0f, 0.8f, 1.5f}), kYellow), kYellow), 30);

    // Fewer afterwards: the grown buffers serve them.
    _draw->Clear();
    _draw->DrawLine(kLineFrom, kLineTo, {1, 0, 0, 1});
    const Image fewer = Frame("debug_draw_fewer_lines.png");
    EXPECT_LE(ColorDistance(fewer.Nearest(ProjectPoint(kLineMiddle), kRed), kRed), 30);
    EXPECT_GT(ColorDistance(fewer.Nearest(ProjectPoint({0.0f, 0.8f, 1.5f}), kYellow), kYellow), 100);
}

} // namespace
} // namespace tarvo_renderer::testing
