#pragma once

#include <memory>
#include <vector>

#include <filament/Camera.h>

#include "pixel_test_util.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/offscreen_render_target.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"

namespace tarvo_renderer::testing {

constexpr int kSize = 256;
// Linear clear colour of the pictures.
const filament::math::float4 kClearColor{0.2f, 0.3f, 0.5f, 1.0f};

// The scene: a unit box on the ground under the sun, seen from above one corner.
class LitSceneFixture : public PixelTest {
protected:
    void BuildScene(const SceneViewSettings& settings) {
        _resources = ResourceManager::Create(Engine(), nullptr);
        _scene = Scene::Create(Engine(), settings);
        _target = OffscreenRenderTarget::Create(Engine(), kSize, kSize);
        SetClearColor(kClearColor);

        // A unit box standing on the ground, in the engine's space (Z up), drawn in the renderer's
        // space (Y up) through the default conversion.
        tarvo::ModelData model;
        model.box = tarvo::Box{{0.0f, 0.0f, 0.5f}, {0.5f, 0.5f, 0.5f}, {}};
        std::vector<float> positions, normals;
        std::vector<int32_t> indices;
        ASSERT_TRUE(BuildTarvoModelGeometry(model, nullptr, positions, normals, indices));
        _scene->AddSceneObject(Mesh::CreateMesh(Engine(), positions, normals, indices,
                                                _resources->CreateLitOpaqueMaterial({0.8f, 0.25f, 0.1f}, 0.6f, 0.0f),
                                                false, true));
        _scene->CreateSunlight(60000.0f, normalize(kSunDirection));
        _scene->CreateIndirectLight(8000.0f);
        _scene->CreateGroundPlane(0.0f, {5.0f, 0.0f, 5.0f});

        filament::Camera* camera = _scene->GetCamera();
        camera->setProjection(40.0, 1.0, 0.1, 50.0);
        camera->lookAt({3.0, 2.5, 4.0}, {0.0, 0.4, 0.0}, {0.0, 1.0, 0.0});
    }

    void TearDown() override {
        _scene.reset();
        _target.reset();
        _resources.reset();
        PixelTest::TearDown();
    }

    filament::math::float2 ProjectPoint(const filament::math::float3& p) const { return Project(*_scene->GetCamera(), p, kSize, kSize); }

    // The sun shines down, towards +x and a little towards +z (the camera's side), so the box's
    // shadow falls on visible ground and its +x and +z faces are in shade.
    const filament::math::float3 kSunDirection{0.6f, -1.0f, 0.3f};
    std::unique_ptr<ResourceManager> _resources;
    std::unique_ptr<Scene> _scene;
    std::unique_ptr<OffscreenRenderTarget> _target;
};

} // namespace tarvo_renderer::testing
