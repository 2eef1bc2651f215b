// Debug drawing on the no-op back-end: its renderables, the basis helper and the arc's assertion.
// What it draws is checked in pixels (pixel/debug_draw_pixel_test.cpp).

#include <gtest/gtest.h>

#include <cmath>

#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>

#include "render_test_util.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::float3;

class DebugDrawTest : public tarvo::testing::LogCaptureTest {
protected:
    NoopEngine _engine;
};

TEST_F(DebugDrawTest, ThreeRenderablesThatNeverCastOrReceiveShadows) {
    ASSERT_NE(_engine.get(), nullptr);
    auto draw = DebugDraw::Create(_engine.get());
    auto& renderables = _engine->getRenderableManager();
    for (const utils::Entity entity : {draw->GetEntity(), draw->GetSolidEntity(), draw->GetOverlayEntity()}) {
        const auto instance = renderables.getInstance(entity);
        ASSERT_TRUE(instance);
        EXPECT_FALSE(renderables.isShadowCaster(instance));
        EXPECT_FALSE(renderables.isShadowReceiver(instance));
        EXPECT_EQ(renderables.getPrimitiveCount(instance), 1u);
    }
    EXPECT_NE(draw->GetEntity(), draw->GetSolidEntity());
    EXPECT_NE(draw->GetSolidEntity(), draw->GetOverlayEntity());
    // The overlay draws with its own instance of the solid layer's material.
    const auto solid = renderables.getMaterialInstanceAt(renderables.getInstance(draw->GetSolidEntity()), 0);
    const auto overlay = renderables.getMaterialInstanceAt(renderables.getInstance(draw->GetOverlayEntity()), 0);
    EXPECT_NE(solid, overlay);
    EXPECT_EQ(solid->getMaterial(), overlay->getMaterial());
}

TEST_F(DebugDrawTest, OrthonormalBasisIsRightHandedAndPicksItsHelperAxis) {
    struct Case {
        float3 direction;
        float3 expectedFirst; // NaN components: not checked
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {{0, 0, 1}, {0, -1, 0}},  // |n.z| >= 0.99: helper x, first = x cross z
        {{0, 0, -3}, {0, 1, 0}},  // scaled, pointing down
        {{1, 0, 0}, {0, 1, 0}},   // helper z: first = z cross x
        {{1, 2, 3}, {nan, nan, nan}},
    };
    for (const Case& c : cases) {
        float3 first, second;
        DebugDraw::BuildOrthonormalBasis(c.direction, first, second);
        const float3 n = normalize(c.direction);
        EXPECT_NEAR(length(first), 1.0f, 1e-6f);
        EXPECT_NEAR(length(second), 1.0f, 1e-6f);
        EXPECT_NEAR(dot(first, n), 0.0f, 1e-6f);
        EXPECT_NEAR(dot(second, n), 0.0f, 1e-6f);
        EXPECT_NEAR(dot(first, second), 0.0f, 1e-6f);
        const float3 handed = cross(first, second);
        EXPECT_NEAR(dot(handed, n), 1.0f, 1e-6f);
        if (!std::isnan(c.expectedFirst.x)) {
            EXPECT_NEAR(first.x, c.expectedFirst.x, 1e-6f);
            EXPECT_NEAR(first.y, c.expectedFirst.y, 1e-6f);
            EXPECT_NEAR(first.z, c.expectedFirst.z, 1e-6f);
        }
    }
}

TEST_F(DebugDrawTest, ArcNeedsAPositiveSegmentCount) {
    ASSERT_NE(_engine.get(), nullptr);
    auto draw = DebugDraw::Create(_engine.get());
    auto& reports = tarvo::testing::RecordAssertions();
    draw->DrawSolidArc({0, 0, 0}, {0, 1, 0}, {1, 0, 0}, 1.0f, 0.5f, 1.0f, {1, 0, 0, 1}, 0, false);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "segments > 0");
    EXPECT_EQ(reports[0].message, "DrawSolidArc requires a positive segment count.");
    // Nothing was drawn: committing and clearing an empty layer set is fine.
    draw->Commit(std::nullopt);
    draw->Clear();
}

} // namespace
} // namespace tarvo_renderer::testing
