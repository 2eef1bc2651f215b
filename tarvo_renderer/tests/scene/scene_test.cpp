// Render scenes and scene objects on the no-op back-end: ownership, lights, sky, ground, layers,
// transforms and bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <filament/Camera.h>
#include <filament/LightManager.h>
#include <filament/RenderableManager.h>
#include <filament/Scene.h>
#include <filament/Skybox.h>
#include <filament/TransformManager.h>
#include <filament/View.h>
#include <math/mat4.h>
#include <utils/EntityManager.h>

#include "render_test_util.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_renderer/debug/debug_draw.h"
#include "tarvo_renderer/mesh/material_instance.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/scene/scene.h"
#include "utils/log_capture.h"

namespace tarvo_renderer::testing {
namespace {

using filament::math::float3;
using filament::math::float4;
using filament::math::mat4f;

// A unit cube centred at the given point (0.5 half extent).
std::vector<float> CubePositions(const float3& c) {
    // The three low bits of corner choose the signs: bit 0 for x, bit 1 for y, bit 2 for z. Corner
    // 5 (binary 101) is therefore +x, -y, +z. kCubeIndices relies on this numbering, so the two
    // must change together.
    std::vector<float> positions;
    for (int corner = 0; corner < 8; ++corner) {
        positions.push_back(c.x + ((corner & 1) ? 0.5f : -0.5f));
        positions.push_back(c.y + ((corner & 2) ? 0.5f : -0.5f));
        positions.push_back(c.z + ((corner & 4) ? 0.5f : -0.5f));
    }
    return positions;
}
// Three floats for each of the eight corners. 0.57735 is 1 / sqrt(3), so every corner shares one
// unit normal along (1, 1, 1); these tests check no shading, only that the normal count matches
// the positions.
const std::vector<float> kCubeNormals(24, 0.57735f);
// Four triangles: corners 0 to 3 span the side at z = -0.5 and corners 4 to 7 the side at z =
// +0.5. Together they use all eight corners, so bounds taken from the triangles still cover the
// whole cube.
const std::vector<int32_t> kCubeIndices = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5};

// The scene and everything in it is rebuilt for each test, so layer masks, counts and object lists
// start from the same state. Tests may also drop _scene themselves, since resetting it again in
// TearDown does nothing.
class SceneTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // A fatal failure here leaves SetUp and skips the test body, so nothing below dereferences
        // a null engine. TearDown still runs and then only resets empty pointers.
        ASSERT_NE(_engine.get(), nullptr);
        _resources = ResourceManager::Create(_engine.get(), nullptr);
        _material = _resources->CreateLitOpaqueMaterial({1, 1, 1}, 0.5f, 0.0f);
        _scene = Scene::Create(_engine.get(), SceneViewSettings());
    }
    void TearDown() override {
        // Reverse order of creation: the scene's meshes use the material, and the material was
        // made by the resource manager, so each goes while what it depends on still exists.
        _scene.reset();
        _material.reset();
        _resources.reset();
        LogCaptureTest::TearDown();
    }

    // All cubes of a test share _material. The caller owns the mesh until it is moved into
    // AddSceneObject; tests then keep working with the raw pointer returned from there.
    std::unique_ptr<Mesh> Cube(const float3& centre = float3(0.0f)) {
        const std::vector<float> positions = CubePositions(centre);
        return Mesh::CreateMesh(_engine.get(), positions, kCubeNormals, kCubeIndices, _material, false, true);
    }

    // Reads the mask from Filament's own renderable instead of asking the SceneObject, so a test
    // sees what the renderer would act on and not just a remembered flag.
    uint8_t LayerMask(const SceneObject& object) {
        auto& renderables = _engine->getRenderableManager();
        return renderables.getLayerMask(renderables.getInstance(object.GetRootEntity()));
    }

    // Declared first and therefore destroyed last: the members below hold objects created from
    // this engine.
    NoopEngine _engine;
    std::unique_ptr<ResourceManager> _resources;
    std::shared_ptr<MaterialInstance> _material;
    std::unique_ptr<Scene> _scene;
};

TEST_F(SceneTest, NewSceneIsEmptyWithItsCameraLookingAtTheOrigin) {
    EXPECT_TRUE(_scene->GetSceneObjects().empty());
    // With no objects there is no lowest point to take, and the answer is 0 instead of some
    // extreme start value.
    EXPECT_EQ(_scene->ComputeGroundPlaneHeight(), 0.0f);
    EXPECT_FALSE(_scene->GetSkyboxVisible());
    EXPECT_EQ(_scene->GetFilamentScene()->getRenderableCount(), 0u);
    EXPECT_EQ(_scene->GetFilamentScene()->getLightCount(), 0u);
    EXPECT_EQ(_scene->GetDebugDraw(), nullptr);
    const float3 eye = _scene->GetCamera()->getPosition();
    EXPECT_NEAR(eye.x, 1.0f, 1e-6f);
    EXPECT_NEAR(eye.y, 0.5f, 1e-6f);
    EXPECT_NEAR(eye.z, 1.0f, 1e-6f);
    EXPECT_EQ(_scene->GetView()->getScene(), _scene->GetFilamentScene());
    EXPECT_EQ(&_scene->GetView()->getCamera(), _scene->GetCamera());
    EXPECT_NE(_scene->GetView()->getColorGrading(), nullptr);
}

TEST_F(SceneTest, LightsSkyAndGroundAreReplacedNotAdded) {
    // The second round is the real test: if any Create call added to the earlier one, the counts
    // below would be doubled, for instance two lights instead of one.
    for (int round = 0; round < 2; ++round) {
        _scene->CreateSunlight(100000.0f, {0, -1, 0});
        _scene->CreateSkybox({0.1f, 0.2f, 0.3f, 1.0f});
        _scene->CreateIndirectLight(30000.0f);
        _scene->CreateGroundPlane(-1.0f, {5, 0, 5});
    }
    filament::Scene* scene = _scene->GetFilamentScene();
    EXPECT_EQ(scene->getLightCount(), 1u);
    // This Filament counts every entity of the scene as a renderable: the ground and the sun.
    EXPECT_EQ(scene->getRenderableCount(), 2u);
    EXPECT_NE(scene->getSkybox(), nullptr);
    _scene->DestroyGroundPlane();
    // Repeated on purpose: with the ground already gone, the call must leave the sun alone, so the
    // count below stays at 1.
    _scene->DestroyGroundPlane();
    EXPECT_EQ(scene->getRenderableCount(), 1u);
}

TEST_F(SceneTest, SkyboxLayerMaskFollowsVisibilityAndTheViewSettings) {
    _scene->SetSkyboxVisible(true); // no skybox: nothing happens
    EXPECT_FALSE(_scene->GetSkyboxVisible());
    _scene->CreateSkybox({0, 0, 0, 1});
    // The pointer is fetched once and read after every switch, so the test also relies on
    // visibility changing the mask of the same skybox and not creating a new one.
    const filament::Skybox* skybox = _scene->GetFilamentScene()->getSkybox();
    _scene->SetSkyboxVisible(true);
    // 253 is binary 11111101: every layer except bit 1, the bit the highlight overlay uses on
    // objects. Showing the sky thus never puts it on the highlight layer.
    EXPECT_EQ(skybox->getLayerMask(), 253);
    EXPECT_TRUE(_scene->GetSkyboxVisible());
    _scene->SetSkyboxVisible(false);
    EXPECT_EQ(skybox->getLayerMask(), 0);
    EXPECT_FALSE(_scene->GetSkyboxVisible());
    SceneViewSettings settings;
    // Must be set by hand because the default is false. The sky was hidden just above, so the mask
    // returning to 253 can only come from applying the settings.
    settings.showSkybox = true;
    _scene->ApplyViewSettings(settings);
    EXPECT_EQ(skybox->getLayerMask(), 253);
}

// Bit 0 stands for visible and bit 1 for highlighted; masking with 0x3 ignores the other layers.
// The low bits run 01, 11, 10 and back to 01, so neither switch may overwrite the other's bit.
TEST_F(SceneTest, VisibilityAndHighlightAreSeparateLayerBits) {
    SceneObject* cube = _scene->AddSceneObject(Cube());
    EXPECT_EQ(LayerMask(*cube) & 0x3, 0x1); // Filament's default: visible on layer 0
    cube->SetHighlightOverlay(true);
    EXPECT_EQ(LayerMask(*cube) & 0x3, 0x3);
    // Hiding clears bit 0 only. The highlight survives, leaving 0x2, and GetVisible must answer
    // from bit 0 and not from the mask being non-zero.
    cube->SetVisible(false);
    EXPECT_EQ(LayerMask(*cube) & 0x3, 0x2);
    EXPECT_FALSE(cube->GetVisible());
    cube->SetHighlightOverlay(false);
    cube->SetVisible(true);
    EXPECT_EQ(LayerMask(*cube) & 0x3, 0x1);
    EXPECT_TRUE(cube->GetVisible());
}

TEST_F(SceneTest, RenderingSwitchesAndTheirAnswers) {
    SceneObject* cube = _scene->AddSceneObject(Cube());
    // The two arguments differ so that swapping cast and receive on the way to Filament, or in the
    // getters, would fail the checks below.
    cube->SetShadows(false, true);
    EXPECT_FALSE(cube->GetCastShadows());
    EXPECT_TRUE(cube->GetReceiveShadows());
    cube->SetCulling(false);
    EXPECT_FALSE(cube->GetCulling());
    // Filament keeps priorities from 0 to 7 with 4 as the default, so 6 is in range and cannot be
    // mistaken for an untouched value.
    cube->SetSortPriority(6);
    EXPECT_EQ(cube->GetSortPriority(), 6);
    cube->SetScreenSpaceContactShadows(true);
    EXPECT_TRUE(cube->GetScreenSpaceContactShadows());
}

TEST_F(SceneTest, ObjectsAreOwnedListedAndDestroyed) {
    std::vector<SceneObject*> notified;
    // Records each pointer the scene reports as destroyed, which lets the test tell a single
    // DestroySceneObject call from the bulk and null cases later on.
    _scene->onSceneObjectDestroyed = [&](SceneObject* object) { notified.push_back(object); };
    EXPECT_EQ(_scene->AddSceneObject(nullptr), nullptr);
    SceneObject* low = _scene->AddSceneObject(Cube({0, -2, 0}));
    SceneObject* high = _scene->AddSceneObject(Cube({0, 3, 0}));
    auto internal = Cube({0, -10, 0});
    // Set before the move, because the unique_ptr is empty once the scene has taken the mesh.
    internal->isInternal = true;
    SceneObject* hidden = _scene->AddSceneObject(std::move(internal));
    // Internal objects are left out of this list, yet the next check counts three renderables: the
    // flag hides an object from listing, not from drawing.
    EXPECT_EQ(_scene->GetSceneObjects(), (std::vector<SceneObject*>{low, high}));
    EXPECT_EQ(_scene->GetFilamentScene()->getRenderableCount(), 3u);
    // The internal cube is drawn but does not decide the ground's height.
    EXPECT_NEAR(_scene->ComputeGroundPlaneHeight(), -2.5f, 1e-6f);

    // Copied out first, since low dangles once the object is destroyed. Afterwards the pointer is
    // only compared by value, never followed.
    const utils::Entity lowEntity = low->GetRootEntity();
    _scene->DestroySceneObject(low);
    EXPECT_EQ(notified, (std::vector<SceneObject*>{low}));
    EXPECT_FALSE(utils::EntityManager::get().isAlive(lowEntity));
    EXPECT_FALSE(_scene->GetFilamentScene()->hasEntity(lowEntity));
    EXPECT_EQ(_scene->GetSceneObjects(), (std::vector<SceneObject*>{high}));
    // Only the cube centred at y = 3 is left to decide the height, and its bottom lies at 3 - 0.5
    // = 2.5.
    EXPECT_NEAR(_scene->ComputeGroundPlaneHeight(), 2.5f, 1e-6f);
    _scene->DestroySceneObject(nullptr);

    const utils::Entity hiddenEntity = hidden->GetRootEntity();
    _scene->DestroyAllSceneObjects();
    // Still just the one entry for low: neither the null call above nor DestroyAllSceneObjects
    // reports anything through the callback. Code that tracks objects by it must handle the bulk
    // case separately.
    EXPECT_EQ(notified.size(), 1u);
    EXPECT_TRUE(_scene->GetSceneObjects().empty());
    EXPECT_FALSE(utils::EntityManager::get().isAlive(hiddenEntity));
    EXPECT_EQ(_scene->GetFilamentScene()->getRenderableCount(), 0u);
}

TEST_F(SceneTest, DestroyingTheSceneRemovesEveryEntity) {
    _scene->CreateSunlight(100000.0f, {0, -1, 0});
    _scene->CreateSkybox({0, 0, 0, 1});
    _scene->CreateIndirectLight(1000.0f);
    _scene->CreateGroundPlane(0.0f, {2, 0, 2});
    DebugDraw* draw = _scene->CreateDebugDraw();
    // A second call hands back the existing debug draw, so pointers held from the first one stay
    // valid.
    EXPECT_EQ(_scene->CreateDebugDraw(), draw);
    EXPECT_EQ(_scene->GetDebugDraw(), draw);
    draw->DrawLine({0, 0, 0}, {1, 1, 1}, {1, 0, 0, 1});
    draw->DrawSolidSphere({0, 0, 0}, 1.0f, {0, 1, 0, 1}, 8, 12, false);
    draw->Commit(float3(0, 0, 5));
    // An instance must go before its mesh: the scene destroys the last added first.
    Mesh* mesh = static_cast<Mesh*>(_scene->AddSceneObject(Cube()));
    SceneObject* instance = _scene->AddSceneObject(mesh->GetInstance());

    // Everything the scene put into its Filament scene, gathered through the scene's own lists.
    std::vector<utils::Entity> entities = {draw->GetEntity(), draw->GetSolidEntity(), draw->GetOverlayEntity(),
                                           instance->GetRootEntity(), mesh->GetRootEntity()};
    filament::Scene* filamentScene = _scene->GetFilamentScene();
    // Ground, 3 debug layers, mesh, instance and the sun (this Filament counts every entity).
    EXPECT_EQ(filamentScene->getRenderableCount(), 7u);
    EXPECT_EQ(filamentScene->getLightCount(), 1u);
    const filament::Camera* camera = _scene->GetCamera();
    EXPECT_NE(camera, nullptr);

    // The entities were copied out beforehand because draw, mesh and instance all dangle from here
    // on. The engine outlives the scene, so its managers can still be asked about them.
    _scene.reset();
    auto& entityManager = utils::EntityManager::get();
    auto& renderables = _engine->getRenderableManager();
    auto& transforms = _engine->getTransformManager();
    for (const utils::Entity entity : entities) {
        EXPECT_FALSE(entityManager.isAlive(entity));
        EXPECT_FALSE(renderables.hasComponent(entity));
        EXPECT_FALSE(transforms.hasComponent(entity));
    }
    // The sun's entity is not in the list above, so the engine-wide light count stands in for it:
    // any light left behind would make this non-zero.
    EXPECT_EQ(_engine->getLightManager().getComponentCount(), 0u);
}

TEST_F(SceneTest, LocalTransformComposesTranslationRotationScaleThroughTheConverter) {
    const tarvo::CoordinateSpaceConverter engineToRender(tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0},
                                                         tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0});
    // The exact inverse of engineToRender, needed to bring expected points back into the space the
    // matrix works in.
    const tarvo::CoordinateSpaceConverter renderToEngine(tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FUR, 1.0},
                                                         tarvo::CoordinateSpace{tarvo::CoordinateSpaceAxes::FLU, 1.0});
    SceneObject* cube = _scene->AddSceneObject(Cube());
    // 90 degrees about z, given at twice unit length (only its direction counts).
    const float h = std::sqrt(0.5f);
    const tarvo::Quaternion rotation{0.0f, 0.0f, 2.0f * h, 2.0f * h};
    const float3 translation(1.0f, 2.0f, 3.0f);
    const float3 scale(2.0f, 1.0f, 0.5f);
    // The arguments come as rotation, translation, scale, but they are applied to a point as
    // scale, then rotation, then translation.
    cube->SetLocalTransform(rotation, translation, scale, &engineToRender);
    const mat4f m = cube->GetLocalTransform();

    // Expected: go into the converter's target space, scale, rotate 90 degrees about z
    // ((x, y, z) -> (-y, x, z)), translate, and come back, all with the landed converter.
    for (const tarvo::NdArray<float, 3>& p : {tarvo::NdArray<float, 3>{1, 0, 0}, tarvo::NdArray<float, 3>{0.3f, -2, 5}}) {
        // The expected value is worked out step by step without matrices. A converted point (1, 0,
        // 0) scales to (2, 0, 0), turns to (0, 2, 0) and moves to (1, 4, 3). Rotating before
        // scaling would give (1, 3, 3), so the uneven scale exposes a wrong order.
        const tarvo::NdArray<float, 3> q = engineToRender.TransformPoint(p);
        const tarvo::NdArray<float, 3> scaled{q[0] * scale.x, q[1] * scale.y, q[2] * scale.z};
        const tarvo::NdArray<float, 3> rotated{-scaled[1], scaled[0], scaled[2]};
        const tarvo::NdArray<float, 3> moved{rotated[0] + translation.x, rotated[1] + translation.y,
                                             rotated[2] + translation.z};
        const tarvo::NdArray<float, 3> expected = renderToEngine.TransformPoint(moved);
        const float4 actual = m * float4(p[0], p[1], p[2], 1.0f);
        EXPECT_NEAR(actual.x, expected[0], 1e-5f);
        EXPECT_NEAR(actual.y, expected[1], 1e-5f);
        EXPECT_NEAR(actual.z, expected[2], 1e-5f);
    }

    // The forms without a scale keep it; a zero quaternion is no rotation; no converter sets
    // the composition itself.
    cube->SetLocalTransform(tarvo::Quaternion{0, 0, 0, 0}, float3(0.0f), nullptr);
    const mat4f kept = cube->GetLocalTransform();
    // With no rotation the diagonal holds the scale alone: 2, 1, 0.5, exactly as passed to the
    // earlier call. Column 3 is the translation, now zero.
    EXPECT_EQ(kept[0][0], 2.0f);
    EXPECT_EQ(kept[1][1], 1.0f);
    EXPECT_EQ(kept[2][2], 0.5f);
    EXPECT_EQ(kept[3], float4(0, 0, 0, 1));
    tarvo::TransformRT moved;
    moved.translation = {4.0f, 5.0f, 6.0f};
    // The rotation of moved is left at its default, which must act as no rotation. The explicit
    // scale of 1 replaces the kept one, leaving a pure translation.
    cube->SetLocalTransform(moved, float3(1.0f), nullptr);
    EXPECT_EQ(cube->GetLocalTransform(), mat4f::translation(float3(4, 5, 6)));
}

TEST_F(SceneTest, ParentingAndBounds) {
    SceneObject* parent = _scene->AddSceneObject(Cube());
    SceneObject* child = _scene->AddSceneObject(Cube({1, 0, 0}));
    parent->SetLocalTransform(tarvo::Quaternion{0, 0, 0, 1}, float3(10, 0, 0), nullptr);
    child->SetLocalTransform(tarvo::Quaternion{0, 0, 0, 1}, float3(0, 5, 0), nullptr);
    child->SetParent(*parent);
    // SetParent resets the child's transform to identity, so it sits exactly on its parent even
    // though it was placed at (0, 5, 0) before.
    EXPECT_EQ(child->GetLocalTransform(), mat4f());
    EXPECT_EQ(child->GetWorldTransform(), parent->GetWorldTransform());
    // Puts the child's own placement back, now relative to the parent: (10, 0, 0) plus (0, 5, 0)
    // gives the world position below. After SetParent this call is needed to restore an offset.
    child->ApplyLocalTransform(nullptr);
    EXPECT_EQ(child->GetWorldTransform(), mat4f::translation(float3(10, 5, 0)));

    // Rotated 90 degrees about y: the cube centred at (1, 0, 0) in the object's own frame keeps
    // that centre there, while its world box follows the placement.
    const float h = std::sqrt(0.5f);
    SceneObject* turned = _scene->AddSceneObject(Cube({1, 0, 0}));
    turned->SetLocalTransform(tarvo::Quaternion{0, h, 0, h}, float3(0, 0, 0), nullptr);
    const auto centre = turned->GetLocalBoundsCenter();
    ASSERT_TRUE(centre.has_value());
    EXPECT_NEAR(centre->x, 1.0f, 1e-5f);
    EXPECT_NEAR(centre->z, 0.0f, 1e-5f);
    const filament::Box world = turned->GetAABB();
    EXPECT_NEAR(world.center.x, 0.0f, 1e-5f);
    // A quarter turn about y carries +x to -z, so the centre (1, 0, 0) lands at (0, 0, -1). The
    // turned cube still lines up with the axes, which keeps its half extent at 0.5.
    EXPECT_NEAR(world.center.z, -1.0f, 1e-5f);
    EXPECT_NEAR(world.halfExtent.x, 0.5f, 1e-5f);
}

} // namespace
} // namespace tarvo_renderer::testing
