// The scene stage: objects kept or rebuilt by the reuse test, visibility by display mode, world
// transforms by position and by name, placement of scaled and mirrored composites, highlights, soft
// actors, the prefab walk of CollectPrefabActors, and the prefab thumbnail.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/tarvo_prefab_asset.h"
#include "ordwin_robotics/bot_prefab.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/scene_stage.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;
using tarvo::prefab::RigidActorPrefab;
using tarvo::prefab::ScenePrefab;

constexpr float kPi = 3.14159265358979f;

// Builds an (x, y, z, w) quaternion from an axis and an angle in radians. The axis has to be of
// unit length, or the result is not a unit quaternion. A quarter turn about z, AboutAxis(0, 0, 1,
// kPi / 2), gives about (0, 0, 0.7071, 0.7071).
tarvo::Quaternion AboutAxis(float x, float y, float z, float angle) {
    const float s = std::sin(angle / 2.0f);
    return {x * s, y * s, z * s, std::cos(angle / 2.0f)};
}

// Equal rotations up to the sign of the quaternion.
void ExpectSameRotation(const tarvo::Quaternion& actual, const tarvo::Quaternion& expected) {
    // q and -q describe the same turn, so only the size of the dot product counts. For unit
    // quaternions it is the cosine of half the angle between the two rotations, so 1e-5 lets
    // through a difference of about 0.009 radians. A result of the right direction but twice the
    // length gives 2 and fails.
    const float dot = actual.x * expected.x + actual.y * expected.y + actual.z * expected.z + actual.w * expected.w;
    EXPECT_NEAR(std::fabs(dot), 1.0f, 1e-5f) << actual.x << " " << actual.y << " " << actual.z << " " << actual.w;
}

// Sets only the name and the two model paths. Position, rotation and scale keep their defaults, so
// a test that needs a pose sets it on the pushed actor afterwards.
RigidActorPrefab Rigid(const std::string& name, const std::string& shape, const std::string& renderModel) {
    RigidActorPrefab rigid;
    rigid.name = name;
    rigid.shape = shape;
    rigid.renderModel = renderModel;
    return rigid;
}

// Fixture for tests that need a started studio. The model files are written into the workspace
// first, then a stage is bound to the asset manager's thumbnail scene, so a test can compare what
// the stage records with what the scene really holds.
class SceneStageTest : public StartedStudioTest {
protected:
    void SetUp() override {
        // The base class goes first, since the lines below already use its workspace folder,
        // manager and studio.
        StartedStudioTest::SetUp();
        WriteRedCubeGlb(_workspace / "red.glb");
        WriteObjCube(_workspace / "box.obj");
        WriteEngineModel(_workspace / "box.tarvo.h5", false);
        WriteEngineModel(_workspace / "tet.tarvo.h5", true);
        // The scene belongs to the asset manager and is shared with thumbnail rendering, so
        // objects left in it are seen by whatever uses it next.
        _scene = _manager->GetThumbnailScene();
        _stage = std::make_unique<SceneStage>(_studio.get(), "TestStage");
        _stage->SetScene(_scene);
    }
    void TearDown() override {
        // The stage was built on the raw studio pointer and the manager's scene, so it is
        // destroyed before the base class runs its own teardown.
        _stage.reset();
        StartedStudioTest::TearDown();
    }
    std::string At(const std::string& relative) const { return (_workspace / relative).string(); }
    // Two rigid actors: one with both models, one with only a collision model.
    ScenePrefab TwoActors() const {
        ScenePrefab prefab;
        prefab.actors.rigid.push_back(Rigid("a", At("box.tarvo.h5"), At("red.glb")));
        prefab.actors.rigid.push_back(Rigid("b", At("box.tarvo.h5"), ""));
        return prefab;
    }
    // Gives two slots for each staged actor, the render object at 2 * i and the collision object
    // at 2 * i + 1. Nulls are kept so the positions hold, and comparing two such lists shows
    // whether the very same objects are still staged.
    std::vector<tarvo_renderer::SceneObject*> Objects() const {
        std::vector<tarvo_renderer::SceneObject*> objects;
        for (const StagedActor& actor : _stage->GetStagedActors()) {
            objects.push_back(actor.renderObject);
            objects.push_back(actor.collisionObject);
        }
        return objects;
    }
    const tarvo::CoordinateSpaceConverter& ToRender() const { return _studio->GetPhysicsToRenderConverter(); }

    // Borrowed from the asset manager, never deleted here.
    tarvo_renderer::Scene* _scene = nullptr;
    std::unique_ptr<SceneStage> _stage;
};

// The result of StagePrefab tells the two paths apart: true when the contents were built anew,
// false when the existing objects were kept and only updated.
TEST_F(SceneStageTest, RestagingKeepsTheObjectsAndAChangedNameOrModelRebuildsThemAll) {
    ASSERT_NE(_stage->GetStagingScene(), nullptr);
    ScenePrefab prefab = TwoActors();
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    ASSERT_EQ(_stage->GetStagedActorCount(), 2);
    const std::vector<tarvo_renderer::SceneObject*> first = Objects();
    EXPECT_NE(first[0], nullptr);
    EXPECT_NE(first[1], nullptr);
    EXPECT_EQ(first[2], nullptr); // b has no render model
    EXPECT_NE(first[3], nullptr);
    // Actor a adds a render and a collision object and b adds a collision object alone, which
    // makes three. Hidden objects count too.
    EXPECT_EQ(_scene->GetSceneObjects().size(), 3u);

    // Only the pose changes here. It is no part of the reuse test, so the call returns false and
    // the same pointers come back with the new staged transform.
    prefab.actors.rigid[1].translation = {0.0f, 2.0f, 0.0f};
    EXPECT_FALSE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    EXPECT_EQ(Objects(), first);
    EXPECT_EQ(_stage->GetStagedActors()[1].stagedWorldTransform.translation[1], 2.0f);

    // One letter-case change of a path is the same path; a new name or model rebuilds everything.
    ScenePrefab upper = prefab;
    // SetUp wrote red.glb in lower case. The kept object shows that the spelling alone does not
    // lead to a rebuild.
    upper.actors.rigid[0].renderModel = At("RED.glb");
    EXPECT_FALSE(_stage->StagePrefab(upper, "", StageDisplayMode::RenderWithCollisionFallback));
    for (const auto& change : std::vector<std::function<void(ScenePrefab&)>>{
             [&](ScenePrefab& p) { p.actors.rigid[1].name = "c"; },
             [&](ScenePrefab& p) { p.actors.rigid[1].renderModel = At("box.obj"); }}) {
        ScenePrefab changed = prefab;
        change(changed);
        // Each pass stages the changed prefab and then the original again, and both must report a
        // rebuild. Going back matters: the next change is then compared with the original and not
        // with the previous change, and after the loop the stage holds a and b once more.
        ASSERT_TRUE(_stage->StagePrefab(changed, "", StageDisplayMode::RenderWithCollisionFallback));
        EXPECT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    }
    // The old objects went with each rebuild.
    EXPECT_EQ(_scene->GetSceneObjects().size(), 3u);
    EXPECT_EQ(_stage->IndexOfName("b"), 1);
    EXPECT_EQ(_stage->IndexOfName("c"), -1);

    // Clear drops the records and also takes their objects out of the shared scene.
    _stage->Clear();
    EXPECT_TRUE(_stage->IsEmpty());
    EXPECT_TRUE(_scene->GetSceneObjects().empty());
}

// Both models of an actor are loaded whatever the mode, so a switch only flips visibility flags.
// If hidden models were not loaded, the object lists compared below would differ between modes.
TEST_F(SceneStageTest, DisplayModesChangeOnlyVisibility) {
    const ScenePrefab prefab = TwoActors();
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    const std::vector<tarvo_renderer::SceneObject*> objects = Objects();
    struct Case {
        StageDisplayMode mode;
        bool aRender, aCollision, bCollision;
    };
    // The first case differs from the mode staged above and the last one returns to it, so every
    // pass is a real switch and the way back is covered as well.
    for (const Case& c : {Case{StageDisplayMode::CollisionOnly, false, true, true},
                          Case{StageDisplayMode::RenderOnly, true, false, false},
                          Case{StageDisplayMode::RenderWithCollisionFallback, true, false, true}}) {
        SCOPED_TRACE(StageDisplayModeLabel(c.mode));
        EXPECT_FALSE(_stage->StagePrefab(prefab, "", c.mode));
        ASSERT_EQ(Objects(), objects);
        const StagedActor& a = _stage->GetStagedActors()[0];
        const StagedActor& b = _stage->GetStagedActors()[1];
        EXPECT_EQ(a.renderObject->GetVisible(), c.aRender);
        EXPECT_EQ(a.collisionObject->GetVisible(), c.aCollision);
        EXPECT_EQ(b.collisionObject->GetVisible(), c.bCollision);
        // The primary object follows whichever object is shown: the render object of a in the
        // render modes, its collision object in CollisionOnly.
        EXPECT_EQ(a.primaryObject, c.aRender ? a.renderObject : a.collisionObject);
        // With RenderOnly, b has nothing to show, and its primary object is null although its
        // collision object still exists. Code that uses primaryObject has to expect that.
        EXPECT_EQ(b.primaryObject, c.bCollision ? b.collisionObject : nullptr);
    }
}

TEST_F(SceneStageTest, WorldTransformsByPositionAndByTheFirstOfEqualNames) {
    ScenePrefab prefab = TwoActors();
    // Equal names are allowed in a stage. Lookup by name then reaches only the first record, while
    // the second can still be moved by position.
    prefab.actors.rigid[1].name = "a";
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    EXPECT_EQ(_stage->IndexOfName("a"), 0);

    const tarvo::TransformRT moved{tarvo::Quaternion::Identity(), {0.0f, 0.0f, 3.0f}};
    const std::vector<tarvo::TransformRT> one = {moved};
    // One transform for two actors: the whole call is refused with an error, and not even the
    // first actor moves. Both stay at the identity pose that TwoActors gives them.
    _stage->ApplyWorldTransforms(tarvo::Span<const tarvo::TransformRT>(one), ToRender());
    EXPECT_TRUE(Logged(LogChannel::Error, "ApplyWorldTransforms: transform count does not match the number of staged actors"));
    for (const StagedActor& actor : _stage->GetStagedActors()) {
        EXPECT_EQ(actor.currentWorldTransform, tarvo::TransformRT{});
    }

    const std::vector<std::string> names = {"a", "unknown"};
    const std::vector<tarvo::TransformRT> two = {moved, moved};
    // The first name moves record 0. The second matches nothing and is passed over, and record 1,
    // which is also called "a", stays where it was.
    _stage->ApplyWorldTransforms(tarvo::Span<const std::string>(names), tarvo::Span<const tarvo::TransformRT>(two),
                                 ToRender());
    EXPECT_EQ(_stage->GetStagedActors()[0].currentWorldTransform, moved);
    EXPECT_EQ(_stage->GetStagedActors()[1].currentWorldTransform, tarvo::TransformRT{});
    // Placed in render space: physics z up is render y.
    EXPECT_NEAR(_stage->GetStagedActors()[0].renderObject->GetWorldTransform()[3][1], 3.0f, 1e-5f);
    // A quarter turn about physics z is one about render y: physics x (render x) goes to physics y
    // (render -z).
    const tarvo::TransformRT turned{AboutAxis(0, 0, 1, kPi / 2), {0.0f, 0.0f, 0.0f}};
    // Returns the index of the record it moved, or -1 when no record has the name.
    ASSERT_EQ(_stage->ApplyWorldTransform("a", turned, ToRender()), 0);
    // The matrix is indexed by column first, so world[0] is where the object's own x axis ends up
    // and world[3] is its translation.
    const filament::math::mat4f world = _stage->GetStagedActors()[0].renderObject->GetWorldTransform();
    EXPECT_NEAR(world[0][0], 0.0f, 1e-5f);
    EXPECT_NEAR(world[0][1], 0.0f, 1e-5f);
    EXPECT_NEAR(world[0][2], -1.0f, 1e-5f);
    // Two names against one transform: the lengths are compared and the mismatch is logged, as in
    // the form that goes by position.
    _stage->ApplyWorldTransforms(tarvo::Span<const std::string>(names), tarvo::Span<const tarvo::TransformRT>(one),
                                 ToRender());
    EXPECT_TRUE(Logged(LogChannel::Error, "ApplyWorldTransforms: names and transforms arrays differ in length"));
    EXPECT_EQ(_stage->ApplyWorldTransform("unknown", moved, ToRender()), -1);

    // By position every record moves; a refresh puts them back at the staged pose.
    _stage->ApplyWorldTransforms(tarvo::Span<const tarvo::TransformRT>(two), ToRender());
    EXPECT_EQ(_stage->GetStagedActors()[1].currentWorldTransform, moved);
    // The refresh discards the applied pose and returns currentWorldTransform to
    // stagedWorldTransform, so a caller that wants a simulated pose must apply it again
    // afterwards.
    _stage->RefreshFromAssets(ToRender());
    for (const StagedActor& actor : _stage->GetStagedActors()) {
        EXPECT_EQ(actor.currentWorldTransform, actor.stagedWorldTransform);
    }
}

// Feeds ComposeStagedPlacement a world part and an offset part, each with its own scale, and
// checks how it splits the product into rotation, scale and translation. No studio is needed, so
// this is a plain test.
TEST(SceneStagePlacement, RotationsScalesMirrorsAndHalfTurns) {
    // The first four fields after the label are inputs, world part then offset part. The last
    // three are the expected rotation, scale and translation.
    struct Case {
        const char* what;
        tarvo::TransformRT world;
        StageScale worldScale;
        tarvo::TransformRT offset;
        StageScale offsetScale;
        tarvo::Quaternion rotation;
        StageScale scale;
        tarvo::NdArray<float, 3> translation;
    };
    const tarvo::Quaternion quarterZ = AboutAxis(0, 0, 1, kPi / 2);
    const tarvo::Quaternion halfY = AboutAxis(0, 1, 0, kPi);
    const tarvo::Quaternion halfZ = AboutAxis(0, 0, 1, kPi);
    // The axis is already of unit length, as 0.36 + 0.64 = 1, which AboutAxis needs.
    const tarvo::Quaternion tilted = AboutAxis(0.6f, 0.0f, 0.8f, 1.0f);
    // Worked through for the quarter turn: the offset (1, 0, 0) is doubled to (2, 0, 0), turned to
    // (0, 2, 0) and moved by (1, 0, 0), giving (1, 2, 0). The scales multiply to (2, 6, 2). For
    // the mirror, a half turn about z negates x and y, so applied after (-2, 3, 1) it gives back
    // (2, -3, 1).
    const Case cases[] = {
        {"identity", {}, {1, 1, 1}, {}, {1, 1, 1}, tarvo::Quaternion::Identity(), {1, 1, 1}, {0, 0, 0}},
        // The offset is scaled and turned by the world part.
        {"quarter turn with scale", {quarterZ, {1, 0, 0}}, {2, 2, 2}, {tarvo::Quaternion::Identity(), {1, 0, 0}},
         {1, 3, 1}, quarterZ, {2, 6, 2}, {1, 2, 0}},
        {"general axis", {tilted, {0, 0, 0}}, {1, 1, 1}, {}, {1, 1, 1}, tilted, {1, 1, 1}, {0, 0, 0}},
        {"half turn about y", {halfY, {0, 0, 0}}, {1, 1, 1}, {}, {1, 1, 1}, halfY, {1, 1, 1}, {0, 0, 0}},
        // Mirrored in y: the x scale goes negative and the rest is a proper half turn about z.
        {"mirror", {}, {2, -3, 1}, {}, {1, 1, 1}, halfZ, {-2, 3, 1}, {0, 0, 0}},
        {"mirrored offset", {}, {1, 1, 1}, {}, {-1, 1, 1}, tarvo::Quaternion::Identity(), {-1, 1, 1}, {0, 0, 0}},
        // An offset rotation written with another length turns as its unit quaternion would.
        {"unnormalised offset", {}, {1, 1, 1}, {{0, 0, 0, 2}, {0, 0, 0}}, {1, 1, 1}, tarvo::Quaternion::Identity(),
         {1, 1, 1}, {0, 0, 0}},
        {"unnormalised quarter turn", {}, {1, 1, 1}, {{0, 0, 2 * std::sin(kPi / 4), 2 * std::cos(kPi / 4)}, {0, 0, 0}},
         {1, 1, 1}, quarterZ, {1, 1, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarvo::TransformRT placement;
        StageScale scale;
        ComposeStagedPlacement(c.world, c.worldScale, c.offset, c.offsetScale, placement, scale);
        // Compared up to sign, since the split may return either of the two quaternions of a turn.
        ExpectSameRotation(placement.rotation, c.rotation);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(scale[i], c.scale[i], 1e-5f) << i;
            EXPECT_NEAR(placement.translation[i], c.translation[i], 1e-5f) << i;
        }
    }

    // Carried into render space, a rigid placement is the converter's own rigid conversion of the
    // composed transform, whatever the offset; a scaled one keeps its scales on the converted axes.
    const tarvo::CoordinateSpaceConverter toRender({tarvo::CoordinateSpaceAxes::FLU, 1.0},
                                                   {tarvo::CoordinateSpaceAxes::FUR, 1.0});
    const tarvo::TransformRT world{tilted, {1.0f, 2.0f, 3.0f}};
    const tarvo::TransformRT offset{quarterZ, {0.5f, 0.0f, -0.25f}};
    // Runs once with an identity offset and once with a turned and shifted one, so a conversion
    // that handled only the world part would fail on the second pass.
    for (const tarvo::TransformRT& part : {tarvo::TransformRT{}, offset}) {
        tarvo::TransformRT placement;
        StageScale scale;
        ComposeRenderPlacement(world, {1, 1, 1}, part, {1, 1, 1}, toRender, placement, scale);
        // The order matters: in world * part the offset acts first, in the frame of the world
        // part. Composing in physics space and converting once gives the reference result.
        const tarvo::TransformRT expected = toRender.TransformRigid(world * part);
        ExpectSameRotation(placement.rotation, expected.rotation);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(placement.translation[i], expected.translation[i], 1e-5f) << i;
            EXPECT_NEAR(scale[i], 1.0f, 1e-5f) << i;
        }
    }
    // Only the scale is set here, so any rotation that turns up would come from the change of
    // axes. The scale (1, 2, 3) comes out as (1, 3, 2): y and z swap places, and the reversed
    // direction of y does not make its scale negative.
    tarvo::TransformRT stretched;
    StageScale stretch;
    ComposeRenderPlacement({}, {1, 2, 3}, {}, {1, 1, 1}, toRender, stretched, stretch);
    // Physics y (left) is render -z and physics z (up) render y.
    EXPECT_NEAR(stretch[0], 1.0f, 1e-6f);
    EXPECT_NEAR(stretch[1], 3.0f, 1e-6f);
    EXPECT_NEAR(stretch[2], 2.0f, 1e-6f);
    ExpectSameRotation(stretched.rotation, tarvo::Quaternion::Identity());

    // Exactly half a turn about y takes the half-turn branch: the axis and pi, not a zero axis.
    const float halfTurnY[3][3] = {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    tarvo::NdArray<float, 3> axis;
    float angle = 0.0f;
    // For this matrix the trace is -1, so the cosine is (-1 - 1) / 2 = -1 and the angle is pi. The
    // matrix is symmetric, so the differences of opposite entries, which normally give the axis,
    // are all zero and the axis has to come from the diagonal.
    MatrixToAxisAngle(halfTurnY, 0.001f, axis, angle);
    EXPECT_FLOAT_EQ(angle, 3.1415927f);
    EXPECT_NEAR(axis[0], 0.0f, 1e-6f);
    EXPECT_NEAR(axis[1], 1.0f, 1e-6f);
    EXPECT_NEAR(axis[2], 0.0f, 1e-6f);
    const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // No turn has no axis of its own. The function then reports angle 0 with the x axis, so
    // callers still receive a usable unit vector.
    MatrixToAxisAngle(identity, 0.001f, axis, angle);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_EQ(axis[0], 1.0f);
}

// Requests are gathered between two calls of UpdateHighlights. Each call shows what was requested
// since the last one, so a highlight that should stay has to be requested again every frame.
TEST_F(SceneStageTest, AHighlightKeepsItsFirstColourForOneFrameAndPicksFindOnlyTheObjects) {
    ASSERT_TRUE(_stage->StagePrefab(TwoActors(), "", StageDisplayMode::RenderWithCollisionFallback));
    // The reference stays valid through the test because nothing is staged again after this point.
    const StagedActor& a = _stage->GetStagedActors()[0];
    _stage->RequestHighlight(0, 1.0f, 0.0f, 0.0f);
    // The second request for the same actor in one frame loses to the first, so red stays.
    _stage->RequestHighlight(0, 0.0f, 1.0f, 0.0f);
    // Only records 0 and 1 exist. An index past the end is ignored and must not disturb the other
    // requests.
    _stage->RequestHighlight(5, 0.0f, 1.0f, 0.0f);
    _stage->UpdateHighlights();
    ASSERT_NE(a.renderHighlight, nullptr);
    EXPECT_EQ(a.renderHighlightColor, (StageScale{1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(a.renderHighlight->GetVisible());
    // The coloured copy takes the place of the original, which is hidden meanwhile so the two are
    // not drawn on top of each other.
    EXPECT_FALSE(a.renderObject->GetVisible());
    // Not shown: no copy of the hidden collision object.
    EXPECT_EQ(a.collisionHighlight, nullptr);
    EXPECT_TRUE(_stage->IsAnyHighlighted());
    // The copy is no pickable object of the scene and no staged object.
    const auto& listed = _scene->GetSceneObjects();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), a.renderHighlight), listed.end());
    // The copy is unknown to FindStagedActor as well, so a lookup by object pointer succeeds only
    // for the real render and collision objects.
    EXPECT_EQ(_stage->FindStagedActor(a.renderHighlight), -1);
    EXPECT_EQ(_stage->FindStagedActor(a.renderObject), 0);
    EXPECT_EQ(_stage->FindStagedActor(_stage->GetStagedActors()[1].collisionObject), 1);
    EXPECT_EQ(_stage->FindStagedActor(nullptr), -1);

    // Nothing was requested since the last call, so this one hides the copy and shows the original
    // again.
    _stage->UpdateHighlights();
    EXPECT_FALSE(a.renderHighlight->GetVisible());
    EXPECT_TRUE(a.renderObject->GetVisible());
    EXPECT_FALSE(_stage->IsAnyHighlighted());

    // A new colour recolours the same copy.
    tarvo_renderer::SceneObject* copy = a.renderHighlight;
    _stage->RequestHighlight(0, 0.0f, 0.0f, 1.0f);
    _stage->UpdateHighlights();
    EXPECT_EQ(a.renderHighlight, copy);
    EXPECT_EQ(a.renderHighlightColor, (StageScale{0.0f, 0.0f, 1.0f}));
}

TEST_F(SceneStageTest, ADestroyedThumbnailStageLeavesItsObjectsInTheScene) {
    // The fixture's own stage is dropped first, so the count below comes from the inner stage
    // alone.
    _stage.reset();
    {
        SceneStage thumbnail(_studio.get(), "TarvoPrefabThumbnailStage");
        thumbnail.SetScene(_scene);
        ASSERT_TRUE(thumbnail.StagePrefab(TwoActors(), "", StageDisplayMode::RenderWithCollisionFallback));
    }
    // The inner stage is gone, yet its three objects are still in the scene. Whoever uses a stage
    // this way has to empty the scene, as the next line does.
    EXPECT_EQ(_scene->GetSceneObjects().size(), 3u);
    _scene->DestroyAllSceneObjects();

    // Without a render scene nothing is staged.
    SceneStage unbound(_studio.get(), "Unbound");
    EXPECT_FALSE(unbound.StagePrefab(TwoActors(), "", StageDisplayMode::RenderWithCollisionFallback));
    EXPECT_FALSE(unbound.StageBot(robotics::BotPrefab{}, StageDisplayMode::RenderWithCollisionFallback));
    EXPECT_TRUE(unbound.IsEmpty());
}

// A model that cannot be loaded does not drop its actor. The record keeps its place and name, so
// transforms passed by position still line up, but both object pointers can be null and must be
// checked.
TEST_F(SceneStageTest, AMissingModelLeavesItsObjectNullAndTheRecordNamed) {
    ScenePrefab prefab;
    prefab.actors.rigid.push_back(Rigid("gone", At("missing.tarvo.h5"), At("missing.glb")));
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    ASSERT_EQ(_stage->GetStagedActorCount(), 1);
    EXPECT_EQ(_stage->GetStagedActors()[0].renderObject, nullptr);
    EXPECT_EQ(_stage->GetStagedActors()[0].collisionObject, nullptr);
    EXPECT_EQ(_stage->IndexOfName("gone"), 0);
}

TEST_F(SceneStageTest, SoftActorsShowTheirSurfaceAndTakeOnlyWholeMeshUpdates) {
    ScenePrefab prefab;
    tarvo::prefab::SoftActorPrefab soft;
    soft.shape = At("tet.tarvo.h5");
    soft.translation = {1.0f, 0.0f, 0.0f};
    prefab.actors.soft.push_back(soft);
    // This soft actor names no shape, so it gets no record and the count below is 1, not 2.
    tarvo::prefab::SoftActorPrefab empty;
    prefab.actors.soft.push_back(empty);
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    ASSERT_EQ(_stage->GetStagedActorCount(), 1);
    const StagedActor& actor = _stage->GetStagedActors()[0];
    // An unnamed soft actor is named after its kind and its index.
    EXPECT_EQ(actor.name, "Soft_0");
    EXPECT_EQ(actor.sourceKind, StageSourceKind::SoftActor);
    ASSERT_NE(actor.softMesh, nullptr);
    // The surface mesh doubles as the render object, so both fields point to one object and it
    // must not be counted or destroyed twice.
    EXPECT_EQ(actor.renderObject, static_cast<tarvo_renderer::SceneObject*>(actor.softMesh));
    // Four vertices take three floats each, so a whole update carries 12 positions and 12 normals.
    EXPECT_EQ(actor.softVertexCount, 4);
    EXPECT_TRUE(actor.renderVisible);
    EXPECT_FALSE(actor.collisionVisible);
    EXPECT_TRUE(actor.renderHighlightFlat);

    const tarvo::TransformRT moved{tarvo::Quaternion::Identity(), {0.0f, 5.0f, 0.0f}};
    std::vector<StagedMeshUpdate> updates(2);
    // Nine floats cover only three of the four vertices. The update is skipped entirely, transform
    // included, so the actor stays at its staged pose. The second entry has the right size but
    // names no staged actor.
    updates[0] = {"Soft_0", std::vector<float>(9, 0.0f), std::vector<float>(9, 0.0f), moved};
    updates[1] = {"nobody", std::vector<float>(12, 0.0f), std::vector<float>(12, 0.0f), moved};
    _stage->UpdateSoftActorMeshes(tarvo::Span<const StagedMeshUpdate>(updates), ToRender());
    EXPECT_EQ(actor.currentWorldTransform, actor.stagedWorldTransform);
    // With 12 floats in both arrays the update fits the mesh and the transform is taken over too.
    updates[0].positions.assign(12, 0.1f);
    updates[0].normals.assign(12, 0.0f);
    _stage->UpdateSoftActorMeshes(tarvo::Span<const StagedMeshUpdate>(updates), ToRender());
    EXPECT_EQ(actor.currentWorldTransform, moved);

    // The kept mesh goes back to its staged pose, so the simulated placement is lost when the same
    // prefab is staged again. The flags swap as well: a soft actor counts as collision geometry in
    // this mode.
    EXPECT_FALSE(_stage->StagePrefab(prefab, "", StageDisplayMode::CollisionOnly));
    EXPECT_FALSE(actor.renderVisible);
    EXPECT_TRUE(actor.collisionVisible);
    EXPECT_EQ(actor.currentWorldTransform, actor.stagedWorldTransform);
}

TEST_F(SceneStageTest, AFailedBotBuildEmptiesTheStage) {
    // The failure is logged on the verbose channel, so that channel is switched on and applied
    // before the build for the message to be found below.
    _studio->GetSettings().logConsole.showVerbose = true;
    _studio->ApplyLogConsoleSettings();
    // Something is staged first, so the empty stage below shows that a failed build removes the
    // earlier contents and does not keep them.
    ASSERT_TRUE(_stage->StagePrefab(TwoActors(), "", StageDisplayMode::RenderWithCollisionFallback));
    robotics::BotPrefab bot;
    bot.name = "broken";
    bot.links.emplace_back().name = "base";
    bot.joints.emplace_back().type = tarvo::ArticulatedJointType::Invalid;
    // True although the build failed: the contents changed, from two actors to none. The caller
    // learns of the failure from the empty stage and the log, not from this result.
    EXPECT_TRUE(_stage->StageBot(bot, StageDisplayMode::RenderWithCollisionFallback));
    EXPECT_TRUE(_stage->IsEmpty());
    EXPECT_TRUE(_scene->GetSceneObjects().empty());
    EXPECT_TRUE(Logged(LogChannel::Verbose, "StageBot: failed to create bot: Invalid joint type."));
    EXPECT_EQ(_stage->GetStagingScene()->GetNumActors(), 0);
}

TEST_F(SceneStageTest, APrefabWithARobotStagesItsOtherActorsAndLeavesTheStagingSceneEmpty) {
    ScenePrefab prefab = TwoActors();
    tarvo::prefab::ArticulatedActorPrefab& robot = prefab.actors.articulated.emplace_back();
    robot.name = "robot";
    robot.links.emplace_back().name = "base";
    robot.links[0].renderModel = At("red.glb");
    robot.joints.emplace_back().type = tarvo::ArticulatedJointType::Hard;
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    // Only the presence of the rigid actors is checked and not their index, since the links of the
    // robot may take places in the same list.
    EXPECT_GE(_stage->IndexOfName("a"), 0);
    EXPECT_GE(_stage->IndexOfName("b"), 0);
    for (const StagedActor& actor : _stage->GetStagedActors()) {
        // Link names are scoped by the robot's name. The checks inside apply only when a record of
        // that name was staged.
        if (actor.name == "robot/base") {
            EXPECT_EQ(actor.sourceKind, StageSourceKind::ArticulatedLink);
            EXPECT_NE(actor.renderObject, nullptr);
        }
    }
    // Working out the link poses may put a robot into the staging scene. Neither actors nor
    // constraints may remain there, or they would pile up with every staging.
    EXPECT_EQ(_stage->GetStagingScene()->GetNumActors(), 0);
    EXPECT_EQ(_stage->GetStagingScene()->GetNumConstraints(), 0u);
}

// Built on AssetStudioTest because the test runs a studio of its own, with its own frame count and
// frame callback.
class StageTableTest : public AssetStudioTest {};

TEST_F(StageTableTest, TheStageBesideTheSimulationNamesMatchingRowsAndOpensItsWindow) {
    WriteObjCube(_workspace / "box.obj");
    ScenePrefab prefab;
    prefab.actors.rigid.push_back(Rigid("a", "", (_workspace / "box.obj").string()));
    prefab.actors.rigid.push_back(Rigid("b", "", (_workspace / "box.obj").string()));
    // Drawn inside frames of the running studio: a table of two columns with the simulation's
    // names, of one column without.
    TestStudio studio;
    studio.framesToRun = 3;
    std::unique_ptr<SceneStage> stage;
    std::vector<int> columns;
    studio.onFrame = [&](TestStudio& s) {
        // The stage needs the running studio's asset manager, so it is made on the first frame and
        // kept for the following ones.
        if (stage == nullptr) {
            stage = std::make_unique<SceneStage>(&s, "TableStage");
            stage->SetScene(s.GetAssetManager()->GetThumbnailScene());
            // A failed ASSERT only leaves this callback and not the test, so the frame loop goes
            // on. The size check after Run covers the case that no columns were recorded.
            ASSERT_TRUE(stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
        }
        bool open = true;
        // The first name matches row "a", the second differs from "b", and the third has no staged
        // row beside it.
        const std::vector<std::string> simulated = {"a", "x", "extra"};
        stage->ShowStageVsSimTable("Render Scene Stage", &open, s.frames % 2 == 0 ? &simulated : nullptr);
        ImGuiWindow* window = ImGui::FindWindowByName("Render Scene Stage");
        ASSERT_NE(window, nullptr);
        // The table's ID is the hash of its label seeded with the window's ID, so it can be looked
        // up from outside the window once it has been drawn. A table that was not found is
        // recorded as 0 columns and fails the checks below.
        ImGuiTable* table = ImGui::TableFindByID(ImGui::GetIDWithSeed("##StageVsSim", nullptr, window->ID));
        columns.push_back(table != nullptr ? table->ColumnsCount : 0);
        // Released inside a frame, while the studio the stage points to is still running.
        if (s.frames == 2) {
            stage.reset();
        }
    };
    studio.Run();
    ASSERT_GE(columns.size(), 2u);
    EXPECT_EQ(columns[0], 2);
    EXPECT_EQ(columns[1], 1);
}

// ---- the prefab walk, on documents held in memory

class CollectPrefabActorsTest : public ::testing::Test {
protected:
    // Walks a prefab from the top with an identity parent, no name scope and "/root" as the folder
    // for relative model paths. The counter starts at 0 and must end at the number of articulated
    // actors, also when no poses are given, because it is what pairs each such actor with its
    // entry in poses.
    std::vector<StagedActorDesc> Collect(const ScenePrefab& prefab, const std::vector<StagedLinkPoses>& poses = {},
                                         StageDisplayMode mode = StageDisplayMode::RenderWithCollisionFallback) {
        std::vector<StagedActorDesc> descs;
        size_t counter = 0;
        CollectPrefabActors(nullptr, prefab, "/root", "", StageParentTransform{}, mode, poses, counter, "", -1, descs);
        EXPECT_EQ(counter, CountArticulated(prefab));
        return descs;
    }
    // Counts through nested prefabs as the walk does. A reference whose document was not loaded
    // adds nothing.
    static size_t CountArticulated(const ScenePrefab& prefab) {
        size_t count = prefab.actors.articulated.size();
        for (const auto& reference : prefab.prefabs) {
            count += reference.loadedPrefab ? CountArticulated(*reference.loadedPrefab) : 0;
        }
        return count;
    }
};

TEST_F(CollectPrefabActorsTest, UnnamedRigidActorsAreNumberedAndScopedByTheirReference) {
    auto inner = std::make_shared<ScenePrefab>();
    inner->actors.rigid.push_back(Rigid("", "", "/m/a.glb"));
    inner->actors.rigid.back().translation = {1.0f, 0.0f, 0.0f};
    inner->actors.rigid.back().scale = {1.0f, 2.0f, 3.0f};
    // Has neither model, yet still gets a record, so numbering and order do not depend on which
    // actors can be shown.
    inner->actors.rigid.push_back(Rigid("", "", ""));
    ScenePrefab prefab;
    prefab.actors.rigid.push_back(Rigid("", "/m/a.tarvo.h5", ""));
    prefab.actors.rigid.push_back(Rigid("", "", ""));
    tarvo::prefab::PrefabReference& arm = prefab.prefabs.emplace_back();
    arm.name = "arm";
    arm.rotation = AboutAxis(0, 0, 1, kPi / 2);
    arm.translation = {0.0f, 0.0f, 1.0f};
    arm.scale = 2.0f;
    arm.loadedPrefab = inner;
    // A reference without a loaded document is skipped, which leaves two inner and two outer
    // actors, four in all.
    prefab.prefabs.emplace_back().name = "unloaded";

    const std::vector<StagedActorDesc> descs = Collect(prefab);
    ASSERT_EQ(descs.size(), 4u);
    // Nested prefabs come first.
    EXPECT_EQ(descs[0].name, "arm/Rigid_0");
    EXPECT_EQ(descs[1].name, "arm/Rigid_1");
    EXPECT_EQ(descs[2].name, "Rigid_0");
    EXPECT_EQ(descs[3].name, "Rigid_1");

    // Turned a quarter about z and doubled: (1, 0, 0) lands at (0, 2, 1).
    const StagedActorDesc& moved = descs[0];
    EXPECT_NEAR(moved.worldTransform.translation[0], 0.0f, 1e-6f);
    EXPECT_NEAR(moved.worldTransform.translation[1], 2.0f, 1e-6f);
    EXPECT_NEAR(moved.worldTransform.translation[2], 1.0f, 1e-6f);
    ExpectSameRotation(moved.worldTransform.rotation, arm.rotation);
    // The reference's uniform scale multiplies the actor's own: 2 * (1, 2, 3) = (2, 4, 6).
    EXPECT_EQ(moved.worldScale, (StageScale{2.0f, 4.0f, 6.0f}));
    EXPECT_EQ(moved.renderModelPath, tarvo::Path(std::string("/m/a.glb")));
    EXPECT_TRUE(moved.renderVisible);
    EXPECT_EQ(moved.sourceKind, StageSourceKind::NestedPrefab);
    EXPECT_EQ(moved.sourceIndex, 0);

    EXPECT_EQ(descs[2].sourceKind, StageSourceKind::RigidActor);
    // For the prefab's own actors, sourceIndex is the position in its rigid list, not in the
    // collected list, where this one is at 3.
    EXPECT_EQ(descs[3].sourceIndex, 1);
    EXPECT_EQ(descs[2].collisionModelPath, tarvo::Path(std::string("/m/a.tarvo.h5")));
    // Without a render model the fallback mode shows the collision model in its place.
    EXPECT_FALSE(descs[2].renderVisible);
    EXPECT_TRUE(descs[2].collisionVisible);
}

TEST_F(CollectPrefabActorsTest, ArticulatedLinksTakeTheirPosesInOrderAndMatchByTheLastNamePart) {
    tarvo::prefab::ArticulatedActorPrefab robot;
    robot.name = "robot";
    robot.scale = 2.0f;
    auto& base = robot.links.emplace_back();
    base.name = "base";
    base.renderModel = "meshes/base.glb";
    base.renderModelScale = {1.0f, 1.0f, 0.5f};
    auto& upper = robot.links.emplace_back();
    upper.name = "upper";
    upper.shape = "/m/upper.tarvo.h5";
    upper.shapeTranslation = {0.0f, 0.0f, 0.25f};
    ScenePrefab prefab;
    prefab.actors.articulated.push_back(robot);

    StagedLinkPoses pose;
    // Poses carry the full name with the robot's scope, while the links hold only "base" and
    // "upper", so the last part of the name is what is matched. There is one pose more than there
    // are links.
    pose.names = {"robot/base", "robot/upper", "robot/extra"};
    for (float z : {0.0f, 1.0f, 2.0f}) {
        pose.transforms.push_back({tarvo::Quaternion::Identity(), {0.0f, 0.0f, z}});
    }
    const std::vector<StagedActorDesc> descs = Collect(prefab, {pose});
    ASSERT_EQ(descs.size(), 3u);
    EXPECT_EQ(descs[0].name, "robot/base");
    // The link's path is relative, so it is placed under the asset root passed to the walk.
    EXPECT_EQ(descs[0].renderModelPath, tarvo::Path(std::string("/root/meshes/base.glb")));
    // The robot's scale times the link's own model scale: 2 * (1, 1, 0.5) = (2, 2, 1).
    EXPECT_EQ(descs[0].renderScale, (StageScale{2.0f, 2.0f, 1.0f}));
    EXPECT_EQ(descs[0].sourceKind, StageSourceKind::ArticulatedLink);
    EXPECT_EQ(descs[0].sourceIndex, 0);
    EXPECT_EQ(descs[0].sourceLinkIndex, 0);
    // The pose's translation is used as it stands. The robot's scale of 2 is not applied to it
    // again, and the shape offset of 0.25 below stays unscaled too.
    EXPECT_EQ(descs[1].worldTransform.translation[2], 1.0f);
    EXPECT_EQ(descs[1].collisionOffset.translation[2], 0.25f);
    EXPECT_EQ(descs[1].collisionScale, (StageScale{2.0f, 2.0f, 2.0f}));
    EXPECT_EQ(descs[1].sourceLinkIndex, 1);
    EXPECT_TRUE(descs[1].collisionVisible);
    // A name that matches no link is staged without models.
    EXPECT_EQ(descs[2].name, "robot/extra");
    EXPECT_TRUE(descs[2].renderModelPath.IsEmpty());
    EXPECT_TRUE(descs[2].collisionModelPath.IsEmpty());
    EXPECT_EQ(descs[2].sourceKind, StageSourceKind::NestedPrefab);

    // Collision only: the render-only link shows nothing.
    const std::vector<StagedActorDesc> collision = Collect(prefab, {pose}, StageDisplayMode::CollisionOnly);
    // The fallback works in one direction only: a missing collision model is not replaced by the
    // render model.
    EXPECT_FALSE(collision[0].renderVisible);
    EXPECT_FALSE(collision[0].collisionVisible);
    // Without poses (a failed kinematics build) the links are not staged.
    EXPECT_TRUE(Collect(prefab).empty());
}

// The copy serves to work out link poses, for which links and joints are enough. Emptied shapes
// mean that no geometry is needed for it.
TEST_F(CollectPrefabActorsTest, TheKinematicsCopyKeepsOnlyArticulatedActorsWithoutGeometry) {
    auto inner = std::make_shared<ScenePrefab>();
    inner->actors.articulated.emplace_back().links.emplace_back().shape = "/m/inner.tarvo.h5";
    ScenePrefab prefab;
    prefab.actors.rigid.push_back(Rigid("table", "/m/t.tarvo.h5", ""));
    prefab.actors.soft.emplace_back().shape = "/m/tet.tarvo.h5";
    tarvo::prefab::ArticulatedActorPrefab& robot = prefab.actors.articulated.emplace_back();
    robot.links.emplace_back().shape = "/m/link.tarvo.h5";
    robot.skin.emplace().shape = "/m/skin.tarvo.h5";
    prefab.prefabs.emplace_back().loadedPrefab = inner;
    // A reference without a document. It stays in the copy as an empty slot, so the references
    // keep their positions.
    prefab.prefabs.emplace_back();
    EXPECT_TRUE(HasArticulatedActors(prefab));
    ScenePrefab onlyNested;
    onlyNested.prefabs.emplace_back().loadedPrefab = inner;
    // The search goes down into loaded references, so a prefab with no articulated actor of its
    // own can still have some.
    EXPECT_TRUE(HasArticulatedActors(onlyNested));
    EXPECT_FALSE(HasArticulatedActors(ScenePrefab{}));

    const ScenePrefab copy = MakeKinematicsCopy(prefab);
    EXPECT_TRUE(copy.actors.rigid.empty());
    EXPECT_TRUE(copy.actors.soft.empty());
    ASSERT_EQ(copy.actors.articulated.size(), 1u);
    EXPECT_TRUE(copy.actors.articulated[0].links[0].shape.empty());
    // Clearing the shape path alone would leave the collider type set, so it is reset to None
    // together with it.
    EXPECT_EQ(copy.actors.articulated[0].links[0].colliderType, tarvo::ColliderType::None);
    EXPECT_TRUE(copy.actors.articulated[0].skin->shape.empty());
    // The nested document is copied, not shared: the original keeps its shape.
    ASSERT_NE(copy.prefabs[0].loadedPrefab, nullptr);
    // A shared inner document would have its shapes emptied through the copy, and every other
    // holder of that pointer would lose them too.
    EXPECT_NE(copy.prefabs[0].loadedPrefab, inner);
    EXPECT_TRUE(copy.prefabs[0].loadedPrefab->actors.articulated[0].links[0].shape.empty());
    EXPECT_EQ(inner->actors.articulated[0].links[0].shape, "/m/inner.tarvo.h5");
    EXPECT_EQ(copy.prefabs[1].loadedPrefab, nullptr);
    EXPECT_EQ(prefab.actors.articulated[0].links[0].shape, "/m/link.tarvo.h5");
}

TEST(SceneStageNames, JoinedPathsAndResolvedReferences) {
    // The slash is added only when both parts are there, so neither a missing scope nor a missing
    // name leaves a stray separator.
    EXPECT_EQ(JoinNamePath("", "a"), "a");
    EXPECT_EQ(JoinNamePath("arm", ""), "arm");
    EXPECT_EQ(JoinNamePath("arm", "a"), "arm/a");
    EXPECT_TRUE(ResolvePrefabAssetPath("", "/root", "/p/x.tarvo_prefab").IsEmpty());
    // A leading "./" is taken from the folder of the prefab file itself, a plain relative path
    // from the asset root, and an absolute path is used unchanged. With the wrong base, a prefab
    // would look for its models in another folder.
    EXPECT_EQ(ResolvePrefabAssetPath("./m.glb", "/root", "/p/x.tarvo_prefab"), tarvo::Path(std::string("/p/m.glb")));
    EXPECT_EQ(ResolvePrefabAssetPath("m.glb", "/root", "/p/x.tarvo_prefab"), tarvo::Path(std::string("/root/m.glb")));
    EXPECT_EQ(ResolvePrefabAssetPath("/abs/m.glb", "/root", ""), tarvo::Path(std::string("/abs/m.glb")));
    EXPECT_STREQ(StageDisplayModeLabel(StageDisplayMode::RenderWithCollisionFallback), "Render (Collision Fallback)");
    EXPECT_STREQ(StageDisplayModeLabel(StageDisplayMode::RenderOnly), "Render Only");
    EXPECT_STREQ(StageDisplayModeLabel(StageDisplayMode::CollisionOnly), "Collision Only");
}

TEST_F(SceneStageTest, SoftSkinnedActorsAreReportedOncePerProcess) {
    ScenePrefab prefab = TwoActors();
    prefab.actors.softSkinned.emplace_back();
    ASSERT_TRUE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    // The unsupported actor does not spoil the reuse test: the second staging keeps the objects
    // and adds no second message.
    EXPECT_FALSE(_stage->StagePrefab(prefab, "", StageDisplayMode::RenderWithCollisionFallback));
    size_t warnings = 0;
    // Counts matching lines instead of asking whether one exists, since a repeated message is what
    // has to be caught. No other test here adds a soft-skinned actor.
    for (const std::string& line : ConsoleLines(*_studio, LogChannel::Error)) {
        warnings += line.find("SceneStage: soft-skinned actors are not yet supported and will not render.") !=
                    std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
    // The other actors are staged all the same.
    EXPECT_EQ(_stage->GetStagedActorCount(), 2);
}

// ---- the prefab asset's thumbnail

TEST_F(SceneStageTest, APrefabThumbnailShowsItsBoxOnATransparentBackground) {
    std::ofstream(_workspace / ".ordwin_root") << "";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is loaded. Its "./" paths lead to the models SetUp wrote beside it.
    std::ofstream(_workspace / "box.tarvo_prefab")
        << "{\"actors\": {\"rigid\": [{\"shape\": \"./box.tarvo.h5\", \"renderModel\": \"./red.glb\"}]}}";
    Asset* asset = _manager->LoadAsset(Workspace("box.tarvo_prefab"));
    ASSERT_NE(dynamic_cast<TarvoPrefabAsset*>(asset), nullptr);
    EXPECT_TRUE(asset->SupportsThumbnail());
    Renderer& renderer = *_studio->GetStudioRenderer();
    auto target = RenderTarget::Create(_studio->GetEngine(), 256, 256);
    _manager->RenderAssetThumbnail(asset, target.get(), renderer);
    // The thumbnail is drawn through the shared scene and must leave it empty, or its objects
    // would show up in the next picture. The fixture's own stage has staged nothing here, so it
    // adds nothing to the count.
    EXPECT_TRUE(_scene->GetSceneObjects().empty());
    ExpectRedCentreOnTransparentCorners(renderer, target.get());
}

} // namespace
} // namespace ordwin::studio::testing
