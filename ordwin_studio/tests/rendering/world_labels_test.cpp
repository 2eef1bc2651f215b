// World labels: where a label lands over the image, which labels are left out, and what is drawn.

#include <gtest/gtest.h>

#include <imgui.h>

#include <memory>
#include <vector>

#include "headless_ui.h"
#include "rendering/world_labels.h"
#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/scene/scene.h"

namespace ordwin::studio::testing {
namespace {

using filament::math::mat4;

// clip = (x, y, z, -z): a camera at the origin looking down -Z with a 90 degree field of view.
mat4 SimplePerspective() {
    mat4 m;
    m[2][3] = -1.0;
    m[3][3] = 0.0;
    return m;
}

WorldLabel At(float x, float y, float z, filament::math::float2 offset = {0.0f, 0.0f}) {
    std::vector<WorldLabel> labels;
    AddWorldLabel(labels, "ab", {x, y, z}, {0.25f, 0.5f, 1.0f, 1.0f}, offset);
    return labels.front();
}

TEST(WorldLabelsTest, ProjectsOntoTheHandComputedPoint) {
    // (0.5, -0.25, -2): w = 2, half-scaled ndc (0.125, -0.0625); image at (10, 20) of 200 x 100;
    // text 40 x 12 centred; offset 18 points up.
    const auto at = ProjectWorldLabel(At(0.5f, -0.25f, -2.0f, {0.0f, -18.0f}), SimplePerspective(), ImVec2(10.0f, 20.0f),
                                      ImVec2(200.0f, 100.0f), ImVec2(40.0f, 12.0f));
    ASSERT_TRUE(at.has_value());
    EXPECT_FLOAT_EQ(at->x, 10.0f + 200.0f * 0.625f - 20.0f);
    EXPECT_FLOAT_EQ(at->y, 20.0f + 100.0f * 0.5625f - 6.0f - 18.0f);
    // Far outside the image: still placed (the window clips it).
    EXPECT_TRUE(ProjectWorldLabel(At(100.0f, 0.0f, -1.0f), SimplePerspective(), ImVec2(0.0f, 0.0f),
                                  ImVec2(200.0f, 100.0f), ImVec2(0.0f, 0.0f))
                    .has_value());
}

TEST(WorldLabelsTest, AnchorsInOrBehindTheCameraPlaneAreLeftOut) {
    const auto project = [](const WorldLabel& label) {
        return ProjectWorldLabel(label, SimplePerspective(), ImVec2(0.0f, 0.0f), ImVec2(200.0f, 100.0f),
                                 ImVec2(10.0f, 10.0f));
    };
    EXPECT_FALSE(project(At(0.0f, 0.0f, 0.0f)).has_value()) << "w = 0";
    EXPECT_FALSE(project(At(1.0f, 0.0f, 0.0f)).has_value()) << "w = 0 off the axis";
    EXPECT_FALSE(project(At(0.0f, 0.0f, 3.0f)).has_value()) << "behind";
    EXPECT_TRUE(project(At(0.0f, 0.0f, -0.001f)).has_value()) << "just in front";
}

// With the scene camera's own matrices a point straight ahead lands on the image centre.
TEST(WorldLabelsTest, SceneCameraMatricesCentreAPointAhead) {
    filament::Engine* engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::NOOP);
    ASSERT_NE(engine, nullptr);
    {
        auto scene = tarvo_renderer::Scene::Create(engine, {});
        scene->SetViewport(320, 240, 45.0f, 0.003f, 100.0f);
        scene->CameraLookAt({3.0, 2.0, 1.0}, {0.5, 0.5, 0.5}, {0.0, 1.0, 0.0});
        const mat4 viewProjection = scene->GetCameraProjectionMatrix() * scene->GetCameraViewMatrix();
        const auto at = ProjectWorldLabel(At(0.5f, 0.5f, 0.5f), viewProjection, ImVec2(5.0f, 7.0f),
                                          ImVec2(320.0f, 240.0f), ImVec2(30.0f, 10.0f));
        ASSERT_TRUE(at.has_value());
        EXPECT_NEAR(at->x, 5.0f + 160.0f - 15.0f, 1e-3f);
        EXPECT_NEAR(at->y, 7.0f + 120.0f - 5.0f, 1e-3f);
        // Up in the world is up on the screen (smaller y).
        const auto above = ProjectWorldLabel(At(0.5f, 0.8f, 0.5f), viewProjection, ImVec2(5.0f, 7.0f),
                                             ImVec2(320.0f, 240.0f), ImVec2(30.0f, 10.0f));
        ASSERT_TRUE(above.has_value());
        EXPECT_LT(above->y, at->y);
    }
    filament::Engine::destroy(&engine);
}

class WorldLabelsDrawTest : public ImGuios::testing::HeadlessUiTest {};

// Each drawn label is its text twice, the shadow first; left-out labels add nothing.
TEST_F(WorldLabelsDrawTest, DrawsShadowThenTextAndSkipsHiddenLabels) {
    std::vector<WorldLabel> labels;
    AddWorldLabel(labels, "ab", {0.0f, 0.0f, -2.0f}, {1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f});
    AddWorldLabel(labels, "ab", {0.0f, 0.0f, 2.0f}, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f});
    AddWorldLabel(labels, "ab", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f});
    const ImVector<ImDrawVert> drawn = Frame(ImVec2(-100.0f, -100.0f), false, [&] {
        DrawWorldLabels(labels, mat4(), SimplePerspective(), ImVec2(0.0f, 0.0f), ImVec2(400.0f, 300.0f));
    });
    // Two glyphs of four vertices, twice.
    ASSERT_EQ(drawn.Size, 16);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(drawn[i].col, 0xA0000000u) << i;
        EXPECT_EQ(drawn[i + 8].col, ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.0f, 0.0f, 1.0f))) << i;
    }
    // The text sits around the image centre, the shadow one point down and right of it.
    EXPECT_NEAR(drawn[0].pos.x - drawn[8].pos.x, 1.0f, 1e-4f);
    EXPECT_NEAR(drawn[0].pos.y - drawn[8].pos.y, 1.0f, 1e-4f);
    EXPECT_NEAR(drawn[8].pos.x, 200.0f, 12.0f);
    EXPECT_NEAR(drawn[8].pos.y, 150.0f, 12.0f);

    ClearWorldLabels(labels);
    EXPECT_TRUE(labels.empty());
    ClearWorldLabels(labels);
    const ImVector<ImDrawVert> none = Frame(ImVec2(-100.0f, -100.0f), false, [&] {
        DrawWorldLabels(labels, mat4(), SimplePerspective(), ImVec2(0.0f, 0.0f), ImVec2(400.0f, 300.0f));
    });
    EXPECT_EQ(none.Size, 0);
}

} // namespace
} // namespace ordwin::studio::testing
