// A wireframe mesh seen in pixels: its edges in the wire colour over its filled surface.

#include <gtest/gtest.h>

#include <vector>

#include <filament/Camera.h>

#include "pixel_test_util.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::float2;
using filament::math::float3;
using filament::math::int4;

class WireframePixelTest : public PixelTest {};

TEST_F(WireframePixelTest, EdgesInTheWireColourOverTheFill) {
    constexpr int kSize = 128;
    SceneViewSettings settings;
    settings.postProcessingEnabled = false;
    auto resources = ResourceManager::Create(Engine(), nullptr);
    auto scene = Scene::Create(Engine(), settings);
    auto target = OffscreenRenderTarget::Create(Engine(), kSize, kSize);
    SetClearColor({0.0f, 0.0f, 0.5f, 1.0f});
    scene->CreateIndirectLight(30000.0f);

    // A square of two triangles facing the camera, split along its diagonal (0,0)-(1,1).
    const std::vector<float> positions = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const std::vector<float> normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const std::vector<int32_t> indices = {0, 1, 2, 0, 2, 3};
    auto wire = resources->CreateWireframeMaterial({0, 1, 0, 1}, 2.0f, 0.0005f);
    auto fill = resources->CreateLitOpaqueMaterial({0.8f, 0.8f, 0.8f}, 0.8f, 0.0f);
    WireframeMesh* mesh = static_cast<WireframeMesh*>(scene->AddSceneObject(
        WireframeMesh::CreateWireframeMesh(Engine(), positions, normals, indices, wire, fill, true, false, false)));
    filament::Camera* camera = scene->GetCamera();
    camera->setProjection(60.0, 1.0, 0.1, 20.0);
    camera->lookAt({0.0, 0.0, 3.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});

    Image image = Render(scene->GetView(), *target, 2);
    SavePng(image, "wireframe.png");
    auto project = [&](const float3& p) { return Project(*camera, p, kSize, kSize); };
    const int4 green{0, 255, 0, 255};
    // On the diagonal and on the outer edges: the wire colour.
    for (const float3& edgePoint : {float3(0, 0, 0), float3(0.3f, 0.3f, 0), float3(0, -1, 0), float3(1, 0.4f, 0)}) {
        const int4 pixel = image.Nearest(project(edgePoint), green, 2);
        EXPECT_GT(pixel.y, 200) << edgePoint.x << "," << edgePoint.y;
        EXPECT_LT(pixel.x + pixel.z, 120) << edgePoint.x << "," << edgePoint.y;
    }
    // Inside the triangles: the grey fill, not the wire and not the background.
    for (const float3& inner : {float3(0.4f, -0.5f, 0), float3(-0.5f, 0.4f, 0)}) {
        const int4 pixel = image.At(project(inner));
        EXPECT_NEAR(pixel.x, pixel.y, 10) << inner.x << "," << inner.y;
        EXPECT_GT(pixel.x, 40) << inner.x << "," << inner.y;
    }

    // Recolouring shows on the next frame.
    mesh->SetColor({1, 0, 0, 1});
    image = Render(scene->GetView(), *target, 2);
    const int4 red{255, 0, 0, 255};
    const int4 pixel = image.Nearest(project({0, 0, 0}), red, 2);
    EXPECT_GT(pixel.x, 200);
    EXPECT_LT(pixel.y, 60);
    scene.reset();
    wire.reset();
    fill.reset();
}

} // namespace
} // namespace tarvo_renderer::testing
