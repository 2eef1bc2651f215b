// A lit scene drawn off screen and read back: a unit box on a shadow-catching ground under a sun.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <filament/Camera.h>
#include <filament/Color.h>
#include <filament/View.h>

#include "lit_scene_fixture.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::float2;
using filament::math::float3;
using filament::math::float4;
using filament::math::int4;


// Signed distance (pixels) from p to the convex polygon given counter-clockwise or clockwise;
// negative inside.
float SignedDistanceToConvexPolygon(const std::vector<float2>& polygon, const float2& p) {
    float outside = -1e30f;
    const size_t n = polygon.size();
    float area = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float2& a = polygon[i];
        const float2& b = polygon[(i + 1) % n];
        area += a.x * b.y - b.x * a.y;
    }
    for (size_t i = 0; i < n; ++i) {
        const float2& a = polygon[i];
        const float2& b = polygon[(i + 1) % n];
        const float2 edge = b - a;
        float2 normal(edge.y, -edge.x); // outward for a positive (shoelace) area; flipped below
        if (area < 0.0f) {
            normal = -normal;
        }
        normal = normal / std::sqrt(normal.x * normal.x + normal.y * normal.y);
        outside = std::max(outside, normal.x * (p.x - a.x) + normal.y * (p.y - a.y));
    }
    return outside;
}

// Convex hull (monotone chain) of points.
std::vector<float2> ConvexHull(std::vector<float2> points) {
    std::sort(points.begin(), points.end(), [](const float2& a, const float2& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    auto cross = [](const float2& o, const float2& a, const float2& b) {
        return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    };
    std::vector<float2> hull(2 * points.size());
    size_t k = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) {
            --k;
        }
        hull[k++] = points[i];
    }
    for (size_t i = points.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], points[i - 1]) <= 0) {
            --k;
        }
        hull[k++] = points[i - 1];
    }
    hull.resize(k - 1);
    return hull;
}

struct ViewCase {
    const char* name;
    bool postProcessing;
    ToneMapperSetting toneMapper;
    bool vignette;
    // The background as read back: the clear colour itself without post-processing, its sRGB
    // encoding after linear tone mapping; null when tone mapping changes it.
    bool backgroundIsClearColor;
    bool backgroundIsSrgbClearColor;
    // Bloom, ambient occlusion and multisampling off: the view grades colours in the same pass
    // as FXAA, the path that broke on drivers with framebuffer fetch.
    bool minimal = false;
};

class LitScenePixelTest : public LitSceneFixture, public ::testing::WithParamInterface<ViewCase> {
protected:
    void SetUp() override {
        LitSceneFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        SceneViewSettings settings;
        settings.postProcessingEnabled = GetParam().postProcessing;
        settings.toneMapper = GetParam().toneMapper;
        settings.vignetteEnabled = GetParam().vignette;
        if (GetParam().minimal) {
            settings.bloomEnabled = false;
            settings.ssaoEnabled = false;
            settings.msaaEnabled = false;
        }
        BuildScene(settings);
    }
};

class FilamentDefaultViewPixelTest : public LitSceneFixture {
protected:
    void SetUp() override {
        LitSceneFixture::SetUp();
        if (!HasFatalFailure()) {
            BuildScene(SceneViewSettings());
        }
    }
};

TEST_P(LitScenePixelTest, BoxOnGroundUnderSun) {
    const Image image = Render(_scene->GetView(), *_target, 3);
    SavePng(image, std::string("lit_box_") + GetParam().name + ".png");

    // The background keeps the clear colour: as given without post-processing, sRGB-encoded by
    // the colour grading, in every case blue over green over red and the same across the top row
    // (away from the vignette's corners).
    const int4 background = image.At(kSize / 2, 2);
    float3 expected(-1.0f);
    if (GetParam().backgroundIsClearColor) {
        expected = kClearColor.xyz * 255.0f;
    } else if (GetParam().backgroundIsSrgbClearColor) {
        expected = filament::Color::toSRGB<filament::ACCURATE>(kClearColor.xyz) * 255.0f;
    }
    if (expected.x >= 0.0f) {
        EXPECT_NEAR(background.x, expected.x, 3);
        EXPECT_NEAR(background.y, expected.y, 3);
        EXPECT_NEAR(background.z, expected.z, 3);
    }
    EXPECT_GT(background.z, background.y);
    EXPECT_GT(background.y, background.x);
    EXPECT_GT(background.x, 20);
    if (!GetParam().vignette) {
        EXPECT_LE(ColorDistance(image.At(2, 2), background), 3);
        EXPECT_LE(ColorDistance(image.At(kSize - 3, kSize - 3), background), 3);
    }

    // The silhouette: every pixel more than 2 px inside the projected box differs from the
    // background; every pixel more than 2 px outside is background or background darkened by the
    // shadow (the same hue, never brighter, never the box's colour).
    std::vector<float2> corners;
    for (int c = 0; c < 8; ++c) {
        corners.push_back(ProjectPoint({(c & 1) ? 0.5f : -0.5f, (c & 2) ? 1.0f : 0.0f, (c & 4) ? 0.5f : -0.5f}));
    }
    const std::vector<float2> hull = ConvexHull(corners);
    int inside = 0, wrongInside = 0, wrongOutside = 0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const float d = SignedDistanceToConvexPolygon(hull, {x + 0.5f, y + 0.5f});
            const int4 pixel = image.At(x, y);
            if (d < -2.0f) {
                ++inside;
                wrongInside += ColorDistance(pixel, background) <= 6 || pixel.x <= pixel.z ? 1 : 0;
            } else if (d > 2.0f) {
                // Shadowed ground scales the background: no channel grows (the vignette varies
                // the background itself, so there only the hue is checked), and it never turns
                // the box's red-brown.
                const bool notBrighter = GetParam().vignette || (pixel.x <= background.x + 3 &&
                                                                 pixel.y <= background.y + 3 &&
                                                                 pixel.z <= background.z + 3);
                const bool background_or_shade = notBrighter && pixel.x <= pixel.z;
                wrongOutside += background_or_shade ? 0 : 1;
            }
        }
    }
    EXPECT_GT(inside, 1000);
    EXPECT_EQ(wrongInside, 0);
    EXPECT_EQ(wrongOutside, 0);

    // The top face faces the sun; the +z face (towards the camera) is turned away from it.
    const float2 top = ProjectPoint({0.0f, 1.0f, 0.0f});
    const float2 front = ProjectPoint({0.0f, 0.5f, 0.5f});
    const int4 topColor = image.At(top);
    const int4 frontColor = image.At(front);
    EXPECT_GT(Brightness(topColor), Brightness(frontColor) + 30) << "top " << topColor.x << "," << topColor.y << ","
                                                                   << topColor.z << " front " << frontColor.x << ","
                                                                   << frontColor.y << "," << frontColor.z;
    // The box is red-brown wherever it is lit.
    EXPECT_GT(topColor.x, topColor.z);

    // Ground in the box's shadow (beside it, towards +x) is darker than open ground.
    const float2 shaded = ProjectPoint({1.0f, 0.0f, 0.0f});
    const float2 open = ProjectPoint({-1.5f, 0.0f, 2.0f});
    const int4 shadedColor = image.At(shaded);
    const int4 openColor = image.At(open);
    if (!GetParam().vignette) {
        EXPECT_LE(ColorDistance(openColor, background), 6);
    }
    EXPECT_LT(Brightness(shadedColor) + 60, Brightness(openColor));
}

INSTANTIATE_TEST_SUITE_P(
    Views, LitScenePixelTest,
    ::testing::Values(ViewCase{"plain", false, ToneMapperSetting::Filmic, true, true, false},
                      ViewCase{"post_processing_linear", true, ToneMapperSetting::Linear, false, false, true},
                      // The default settings: Filmic tone mapping, vignette, bloom, ambient occlusion.
                      ViewCase{"post_processing_default", true, ToneMapperSetting::Filmic, true, false, false},
                      ViewCase{"post_processing_aces", true, ToneMapperSetting::ACES, false, false, false},
                      ViewCase{"post_processing_minimal", true, ToneMapperSetting::Linear, false, false, true, true}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

// Filament's own default view options (post-processing with FXAA and dithering, no bloom or
// ambient occlusion): the path that came out as saturated stripes on black while the driver offered
// framebuffer fetch. The picture must be the scene: a uniform bluish background and a lit red-brown box.
TEST_F(FilamentDefaultViewPixelTest, DrawsTheScene) {
    filament::View* view = Engine()->createView();
    view->setScene(_scene->GetFilamentScene());
    view->setCamera(_scene->GetCamera());
    const Image image = Render(view, *_target, 3);
    Engine()->destroy(view);
    SavePng(image, "lit_box_filament_default_view.png");

    const int4 background = image.At(kSize / 2, 2);
    EXPECT_LE(ColorDistance(image.At(2, 2), background), 3);
    EXPECT_LE(ColorDistance(image.At(kSize - 3, kSize - 3), background), 3);
    EXPECT_GT(background.z, background.y);
    EXPECT_GT(background.y, background.x);
    EXPECT_GT(background.x, 20);
    const float2 top = ProjectPoint({0.0f, 1.0f, 0.0f});
    const int4 topColor = image.At(top);
    EXPECT_GT(topColor.x, topColor.y + 40);
    EXPECT_GT(topColor.y, topColor.z);
}

} // namespace
} // namespace tarvo_renderer::testing
