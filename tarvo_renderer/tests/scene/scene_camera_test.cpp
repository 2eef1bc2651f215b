#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <filament/Camera.h>

#include "render_test_util.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/mesh/tarvo_model_geometry.h"
#include "tarvo_renderer/mesh/wireframe_mesh.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/utils/mesh_section.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "utils/log_capture.h"

namespace tarvo_renderer {
namespace {

using filament::math::double3;
using filament::math::float3;

class SceneCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(_engine.get(), nullptr);
        _resources = ResourceManager::Create(_engine.get(), nullptr);
        _scene = Scene::Create(_engine.get(), SceneViewSettings());
    }
    void TearDown() override {
        _scene.reset();
        _resources.reset();
    }
    // A box of the given centre and half extents in render space.
    SceneObject* AddBox(const float3& center, const float3& half) {
        tarvo::ModelData model;
        model.box = tarvo::Box{{center.x, center.y, center.z}, {half.x, half.y, half.z}, {}};
        std::vector<float> positions, normals;
        std::vector<int32_t> indices;
        const tarvo::CoordinateSpaceConverter identity;
        EXPECT_TRUE(BuildTarvoModelGeometry(model, &identity, positions, normals, indices));
        return _scene->AddSceneObject(Mesh::CreateMesh(_engine.get(), positions, normals, indices,
                                                       _resources->CreateLitOpaqueMaterial({1.0f, 1.0f, 1.0f}, 0.5f, 0.0f),
                                                       false, true));
    }

    // The pick at the pixel of a point of the plane z = 0 seen from (0, 0, 5) through a 100 x 100
    // viewport of 45 degrees, delivered at once.
    PickResult PickPlanePoint(float wx, float wy) {
        const auto pixel = [](float w) {
            return 50.0f + 50.0f * w / (5.0f * std::tan(22.5f * static_cast<float>(M_PI) / 180.0f));
        };
        PickResult out;
        _scene->PickSceneObjectWithPosition(pixel(wx), pixel(wy), [&out](const PickResult& r) { out = r; });
        _scene->DeliverPendingPicks();
        return out;
    }

    testing::NoopEngine _engine;
    std::unique_ptr<ResourceManager> _resources;
    std::unique_ptr<Scene> _scene;
};

// At 90 degrees a unit sphere is framed from 1 / sin(45 degrees) along the view direction.
TEST_F(SceneCameraTest, FramingASphereKeepsTheViewDirection) {
    _scene->SetViewport(640, 480, 90.0f, 0.01f, 100.0f);
    _scene->CameraLookAt({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    double3 eye(-7.0), target(-7.0);
    EXPECT_FALSE(_scene->GetCameraFocusOnSphere({1.0f, 2.0f, 3.0f}, 0.0f, eye, target));
    EXPECT_EQ(eye, double3(-7.0));
    ASSERT_TRUE(_scene->GetCameraFocusOnSphere({1.0f, 2.0f, 3.0f}, 1.0f, eye, target));
    EXPECT_NEAR(eye.x, 1.0, 1e-6);
    EXPECT_NEAR(eye.y, 2.0, 1e-6);
    EXPECT_NEAR(eye.z, 3.0 + 1.4142135, 1e-5);
    EXPECT_EQ(target, double3(1.0, 2.0, 3.0));
}

TEST_F(SceneCameraTest, FramingObjectsUsesTheirWorldBoxes) {
    _scene->SetViewport(512, 512, 60.0f, 0.01f, 100.0f);
    double3 eye, target;
    float orthoHeight = -1.0f;
    EXPECT_FALSE(_scene->GetCameraFocusOnAllSceneObjects(eye, target, orthoHeight));
    EXPECT_FALSE(_scene->GetCameraFocusOnSceneObject(nullptr, eye, target, orthoHeight));
    EXPECT_EQ(orthoHeight, -1.0f);

    SceneObject* box = AddBox({2.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.25f});
    double3 oneEye, oneTarget, allEye, allTarget;
    float oneHeight = 0.0f, allHeight = 0.0f;
    ASSERT_TRUE(_scene->GetCameraFocusOnSceneObject(box, oneEye, oneTarget, oneHeight));
    ASSERT_TRUE(_scene->GetCameraFocusOnAllSceneObjects(allEye, allTarget, allHeight));
    EXPECT_EQ(oneEye, allEye);
    EXPECT_EQ(oneTarget, allTarget);
    EXPECT_FLOAT_EQ(oneHeight, 2.4f);
    EXPECT_EQ(allHeight, oneHeight);
    const double distance = length(oneEye - oneTarget);
    EXPECT_NEAR(distance, std::sqrt(1.0 + 0.25 + 0.0625) / std::sin(M_PI / 6.0), 1e-4);

    // A second box far away widens the framed box to cover both.
    AddBox({-2.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f});
    ASSERT_TRUE(_scene->GetCameraFocusOnAllSceneObjects(allEye, allTarget, allHeight));
    EXPECT_NEAR(allTarget.x, 0.25, 1e-5);
    EXPECT_FLOAT_EQ(allHeight, 2.0f * 1.2f * 2.75f);

    _scene->FocusCameraOnSceneObject(box, {0.0, 1.0, 0.0});
    const double3 position = _scene->GetCameraPosition();
    EXPECT_NEAR(position.x, oneEye.x, 1e-4);
    EXPECT_NEAR(position.z, oneEye.z, 1e-4);
}

TEST_F(SceneCameraTest, ProjectionFollowsModeAndHeight) {
    _scene->SetViewport(400, 200, 45.0f, 0.1f, 50.0f);
    const auto perspective = _scene->GetCameraProjectionMatrix();
    _scene->SetOrthographicHeight(4.0f); // stored only in perspective mode
    EXPECT_EQ(_scene->GetCameraProjectionMatrix(), perspective);
    _scene->SetCameraMode(CameraMode::Orthographic);
    EXPECT_EQ(_scene->GetCameraMode(), CameraMode::Orthographic);
    // Orthographic: x in [-4, 4] (aspect 2 x half height 2), y in [-2, 2].
    EXPECT_NEAR(_scene->GetCameraProjectionMatrix()[0][0], 1.0 / 4.0, 1e-6);
    EXPECT_NEAR(_scene->GetCameraProjectionMatrix()[1][1], 1.0 / 2.0, 1e-6);
    _scene->SetCameraMode(CameraMode::Perspective);
    EXPECT_EQ(_scene->GetCameraProjectionMatrix(), perspective);
}

// The ray through the viewport's centre runs along the view direction from the near plane; a
// corner pixel's ray leans out by half the field of view.
TEST_F(SceneCameraTest, PixelRaysLeaveTheCameraThroughThePixel) {
    _scene->SetViewport(200, 200, 90.0f, 0.5f, 100.0f);
    _scene->CameraSetTransform({1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 0.0});
    EXPECT_NEAR(_scene->GetCameraPosition().z, 3.0, 1e-6);
    const auto [origin, direction] = _scene->ScreenPixelToWorldRay(100.0f, 100.0f);
    EXPECT_NEAR(origin.x, 1.0f, 1e-4f);
    EXPECT_NEAR(origin.y, 2.0f, 1e-4f);
    EXPECT_NEAR(origin.z, 2.5f, 1e-4f);
    EXPECT_NEAR(direction.z, -1.0f, 1e-5f);
    const auto [cornerOrigin, cornerDirection] = _scene->ScreenPixelToWorldRay(200.0f, 200.0f);
    // Top right at 90 degrees vertical (and horizontal, square viewport): direction (1, 1, -1).
    EXPECT_NEAR(cornerDirection.x, 1.0f / std::sqrt(3.0f), 1e-4f);
    EXPECT_NEAR(cornerDirection.y, 1.0f / std::sqrt(3.0f), 1e-4f);
    EXPECT_NEAR(cornerOrigin.x, 1.5f, 1e-4f);
}

// Picks are answered when the scene's owner delivers them: a pick at the centre of a box returns
// it with the point of its front face; one that misses every object but hits the ground returns
// no object with the ground point; geometry of an internal object reports its pick target.
TEST_F(SceneCameraTest, PicksHitTheNearestGeometryWhenDelivered) {
    _scene->SetViewport(100, 100, 45.0f, 0.01f, 100.0f);
    _scene->CameraLookAt({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    SceneObject* box = AddBox({0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f});
    _scene->CreateGroundPlane(-1.0f, {5.0f, 0.0f, 5.0f});

    std::vector<PickResult> results;
    auto record = [&results](const PickResult& result) { results.push_back(result); };
    _scene->PickSceneObjectWithPosition(50.0f, 50.0f, record);
    _scene->PickSceneObjectWithPosition(50.0f, 2.0f, record);
    _scene->PickSceneObjectWithPosition(50.0f, 98.0f, record); // above the box, into the sky
    EXPECT_TRUE(results.empty());
    _scene->DeliverPendingPicks();
    ASSERT_EQ(results.size(), 3u);

    // One pixel spans 2 x 4.5 x tan(22.5 degrees) / 100 = 0.037 at the box's front face.
    EXPECT_EQ(results[0].sceneObject, box);
    ASSERT_TRUE(results[0].hasWorldPosition);
    EXPECT_NEAR(results[0].worldPosition.x, 0.0f, 0.037f);
    EXPECT_NEAR(results[0].worldPosition.y, 0.0f, 0.037f);
    EXPECT_NEAR(results[0].worldPosition.z, 0.5f, 1e-3f);

    EXPECT_EQ(results[1].sceneObject, nullptr);
    ASSERT_TRUE(results[1].hasWorldPosition);
    EXPECT_NEAR(results[1].worldPosition.y, -1.0f, 1e-3f);

    EXPECT_EQ(results[2].sceneObject, nullptr);
    EXPECT_FALSE(results[2].hasWorldPosition);

    // A marker in front of the box that stands in for it.
    SceneObject* marker = AddBox({0.0f, 0.0f, 1.5f}, {0.2f, 0.2f, 0.2f});
    marker->isInternal = true;
    marker->pickTarget = box;
    SceneObject* picked = nullptr;
    _scene->PickSceneObject(50.0f, 50.0f, [&picked](SceneObject* object) { picked = object; });
    _scene->DeliverPendingPicks();
    EXPECT_EQ(picked, box);
    EXPECT_EQ(_scene->ResolvePickedRenderable(utils::Entity()), nullptr);
}

// Meshes and wireframe meshes are picked by their triangles, not their boxes: a triangle filling
// half of its box is missed in the other half. Instances share the triangles under their own
// transforms, and a dynamic mesh's update moves what is picked.
TEST_F(SceneCameraTest, MeshPicksHitTrianglesNotTheirBoxes) {
    _scene->SetViewport(100, 100, 45.0f, 0.01f, 100.0f);
    _scene->CameraLookAt({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    // The lower-left half of the square [-1, 1]^2 at z = 0.
    const std::vector<float> lowerLeft = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
    const std::vector<float> normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    const std::vector<int32_t> indices = {0, 1, 2, 0, 1, 7}; // the second names no vertex: dropped
    using Updater = std::function<bool(SceneObject*, const std::vector<float>&)>;
    struct Kind {
        const char* name;
        std::unique_ptr<SceneObject> object;
        Updater update;
    };
    Kind kinds[2] = {
        {"Mesh",
         Mesh::CreateMesh(_engine.get(), lowerLeft, normals, indices,
                          _resources->CreateLitOpaqueMaterial({1.0f, 1.0f, 1.0f}, 0.5f, 0.0f), true, true),
         [&normals](SceneObject* o, const std::vector<float>& p) { return static_cast<Mesh*>(o)->Update(p, normals); }},
        {"WireframeMesh",
         WireframeMesh::CreateWireframeMesh(_engine.get(), lowerLeft, normals, indices,
                                            _resources->CreateWireframeMaterial({1, 1, 1, 1}, 1.0f, 0.0f),
                                            _resources->CreateLitOpaqueMaterial({1.0f, 1.0f, 1.0f}, 0.5f, 0.0f),
                                            true, false, true),
         [&normals](SceneObject* o, const std::vector<float>& p) {
             return static_cast<WireframeMesh*>(o)->Update(p, normals);
         }},
    };
    for (Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        _scene->DestroyAllSceneObjects();
        SceneObject* mesh = _scene->AddSceneObject(std::move(kind.object));
        ASSERT_NE(mesh, nullptr);

        const PickResult inside = PickPlanePoint(-0.5f, -0.5f);
        EXPECT_EQ(inside.sceneObject, mesh);
        ASSERT_TRUE(inside.hasWorldPosition);
        EXPECT_NEAR(inside.worldPosition.x, -0.5f, 1e-3f);
        EXPECT_NEAR(inside.worldPosition.y, -0.5f, 1e-3f);
        EXPECT_NEAR(inside.worldPosition.z, 0.0f, 1e-4f);
        const PickResult outside = PickPlanePoint(0.5f, 0.5f);
        EXPECT_EQ(outside.sceneObject, nullptr);
        EXPECT_FALSE(outside.hasWorldPosition);

        // An instance turned half about z, behind the mesh, covers the upper-right half.
        SceneObject* instance = _scene->AddSceneObject(mesh->GetInstanceable()->GetInstance());
        instance->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -0.5f}, nullptr);
        const PickResult behind = PickPlanePoint(0.5f, 0.5f);
        EXPECT_EQ(behind.sceneObject, instance);
        EXPECT_NEAR(behind.worldPosition.z, -0.5f, 1e-4f);
        EXPECT_EQ(PickPlanePoint(-0.5f, -0.5f).sceneObject, mesh);

        // The vertices move to the upper-right half, in front: the shared triangles follow for
        // the mesh and its instance alike.
        ASSERT_TRUE(kind.update(mesh, {1, 1, 0.5f, -1, 1, 0.5f, 1, -1, 0.5f}));
        const PickResult front = PickPlanePoint(0.5f, 0.5f);
        EXPECT_EQ(front.sceneObject, mesh);
        EXPECT_NEAR(front.worldPosition.z, 0.5f, 1e-4f);
        EXPECT_EQ(PickPlanePoint(-0.5f, -0.5f).sceneObject, instance);
    }
}

// Render models built from mesh sections keep their triangles for every instance; UpdateGeometry
// replaces them.
TEST_F(SceneCameraTest, SectionModelPicksHitTrianglesNotTheirBoxes) {
    _scene->SetViewport(100, 100, 45.0f, 0.01f, 100.0f);
    _scene->CameraLookAt({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    MeshSection lowerLeft;
    lowerLeft.positions = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
    lowerLeft.indices = {0, 1, 2};
    RenderModel* model = _resources->LoadModelFromMeshSections(tarvo::Path("/virtual/half.glb"), {lowerLeft},
                                                               RenderModelFormat::Gltf);
    ASSERT_NE(model, nullptr);
    SceneObject* first = _scene->AddSceneObject(model->GetInstance());
    SceneObject* second = _scene->AddSceneObject(model->GetInstance());
    second->SetLocalTransform(tarvo::Quaternion{0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -0.5f}, nullptr);

    const PickResult inside = PickPlanePoint(-0.5f, -0.5f);
    EXPECT_EQ(inside.sceneObject, first);
    EXPECT_NEAR(inside.worldPosition.z, 0.0f, 1e-4f);
    // The first instance's box covers (0.5, 0.5) but its triangle does not: the turned second one
    // behind it is hit.
    const PickResult behind = PickPlanePoint(0.5f, 0.5f);
    EXPECT_EQ(behind.sceneObject, second);
    EXPECT_NEAR(behind.worldPosition.z, -0.5f, 1e-4f);

    // The whole square for every instance, half a unit nearer.
    const std::vector<float> square = {-1, -1, 0.5f, 1, -1, 0.5f, 1, 1, 0.5f, -1, 1, 0.5f};
    model->UpdateGeometry(square, {}, std::vector<int>{0, 1, 2, 0, 2, 3});
    const PickResult updated = PickPlanePoint(0.5f, 0.5f);
    EXPECT_EQ(updated.sceneObject, first);
    EXPECT_NEAR(updated.worldPosition.z, 0.5f, 1e-4f);
}

// Debug-draw solids stop a pick in front of what they hide, reporting no object; once cleared,
// the object behind is picked again.
TEST_F(SceneCameraTest, DebugDrawSolidsStopPicks) {
    _scene->SetViewport(100, 100, 45.0f, 0.01f, 100.0f);
    _scene->CameraLookAt({0.0, 0.0, 5.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0});
    SceneObject* box = AddBox({0.0f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5f});
    DebugDraw* debug = _scene->CreateDebugDraw();
    filament::Box solid;
    solid.set(float3(-0.2f, -0.2f, 0.8f), float3(0.2f, 0.2f, 1.2f));
    debug->DrawSolidAxisAlignedBox(solid, {1, 0, 0, 1}, false);
    debug->Commit(std::nullopt);

    const PickResult hidden = PickPlanePoint(0.0f, 0.0f);
    EXPECT_EQ(hidden.sceneObject, nullptr);
    ASSERT_TRUE(hidden.hasWorldPosition);
    EXPECT_NEAR(hidden.worldPosition.z, 1.2f, 1e-4f);
    // Beside the solid the box is hit.
    EXPECT_EQ(PickPlanePoint(0.35f, 0.0f).sceneObject, box);

    debug->Clear();
    const PickResult cleared = PickPlanePoint(0.0f, 0.0f);
    EXPECT_EQ(cleared.sceneObject, box);
    EXPECT_NEAR(cleared.worldPosition.z, 0.5f, 1e-4f);
}

TEST_F(SceneCameraTest, PendingPicksDieWithTheScene) {
    _scene->SetViewport(100, 100, 45.0f, 0.01f, 100.0f);
    int calls = 0;
    _scene->PickSceneObject(50.0f, 50.0f, [&calls](SceneObject*) { ++calls; });
    _scene.reset();
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace tarvo_renderer
