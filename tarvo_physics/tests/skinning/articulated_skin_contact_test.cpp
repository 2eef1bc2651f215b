/*
 * Drops robots whose collision surface is a skin mesh onto static ground, a dynamic box or a
 * deformable support, and checks that they come to rest at the height their geometry predicts.
 * Each test builds a scene with ground, adds any support, describes joints, links and skin in one
 * parameter struct, creates the robot and then steps with a fixed time step. Contact points are
 * read from the robot actor, while velocity and pose are read from the actor of its first link.
 * The expected heights follow from the cube edge and the support's top, so sizes, start heights
 * and tolerances have to change together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "testing/context_fixtures.h"
#include "testing/skin_meshes.h"

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "shell/shell_sheets.h"

namespace tarvo {
namespace {

// Edge length in metres shared by links, skins and the dynamic box; a cube at rest has its centre
// at half of this, 0.05, above whatever carries it.
constexpr float kCube = 0.1f;
// Two tests derive their step count from this, but the box test runs a fixed 500 steps, so
// changing it also changes the time simulated there.
constexpr float kStep = 0.002f;

// Both variants fill the same cube from -h to h around the link origin, so one set of expected
// heights serves both. The tetrahedral builder takes a size and a low corner, the triangle builder
// two opposite corners: -0.05 + 0.1 gives the same 0.05.
MeshData SkinMesh(bool tetrahedral) {
    const float h = 0.5f * kCube;
    return testing::OnBoneZero(tetrahedral ? testing::SkinTetMesh({1, 1, 1}, {kCube, kCube, kCube}, {-h, -h, -h})
                                           : testing::SkinTriMesh({-h, -h, -h}, {h, h, h}));
}

float Norm(const NdArray<float, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// A one-link robot on a Free root, 1 kg with the inertia of a 0.1 m cube, whose
// skin is a 0.1 m cube, dropped from 0.1 m onto static ground: the skin stops the fall, and the
// robot comes to rest flat on its skin.
class ArticulatedSkinContactTest : public ::testing::TestWithParam<bool> {};

TEST_P(ArticulatedSkinContactTest, ASkinnedCubeFallsOntoGroundAndRestsOnItsSkin) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "skin drop");
    Error error;
    ArticulatedJointParams joint;
    joint.type = ArticulatedJointType::Free;
    ArticulatedLinkParams link;
    link.parentLink = -1;
    // A shapeless link carries no inertia in this engine: the link gets the cube as its shape
    // (a skinned robot's links take no contact of their own), and its mass and inertia are given.
    link.shape = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                          {kCube, kCube, kCube}, error);
    // With the mass at 1 kg, the solid cube formula m a^2 / 6 below reduces to a^2 / 6 = 0.01 / 6,
    // about 0.00167. A different mass needs the factor put back, as the two-link test does.
    link.mass = 1.0f;
    link.centerOfMass = NdArray<float, 3>{0.0f, 0.0f, 0.0f};
    const float inertia = kCube * kCube / 6.0f;
    link.momentOfInertia = NdArray<float, 6>{inertia, 0.0f, 0.0f, inertia, 0.0f, inertia};
    ArticulatedActorParams params;
    params.name = "skinned cube";
    params.joints.push_back(joint);
    params.links.push_back(link);
    // The centre starts at 0.1 + 0.05 = 0.15, which leaves the skin's lowest face 0.1 above the
    // ground.
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.1f + 0.5f * kCube};
    params.skin.emplace();
    params.skin->shape = context->CreateMeshShape(SkinMesh(GetParam()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* robot = scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    // Registered once before stepping, because the loop reads the contact points after each step.
    robot->RegisterQuery(QueryType::ContactPoints, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Span<const ActorHandle> links = robot->GetNestedLinkActors(error);
    ASSERT_EQ(links.size(), 1u);
    Actor* body = scene->GetActor(links[0]);
    ASSERT_NE(body, nullptr);

    // Most negative contact distance so far. Starting from zero means that contacts with a
    // positive gap never change it.
    float deepest = 0.0f;
    size_t contacts = 0;
    bool rested = false;
    // 2 s at 0.002 s is 1000 steps; rounding avoids losing one when the float quotient lands just
    // under the whole number.
    const int steps = int(std::lround(2.0f / kStep));
    for (int i = 0; i < steps; ++i) {
        scene->Step(kStep);
        for (const QueryContactPoint& point : robot->GetContactPoints(error)) {
            deepest = std::min(deepest, point.distance);
            ++contacts;
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Tested inside the loop so that the run stops at the first step deeper than 2 mm and
        // reports which one it was.
        ASSERT_GE(deepest, -0.002f) << "step " << i;
        const float speed = Norm(body->GetLinearVelocity(error));
        // Only the second half counts, from step 501 on, so a slow moment early in the drop or
        // bounce is not taken for rest. The flag stays set once raised, which is why the final
        // speed is tested again at the end.
        if (i > steps / 2 && speed < 1e-3f) {
            rested = true;
        }
    }
    EXPECT_GT(contacts, 0u);
    EXPECT_TRUE(rested);
    const TransformRT pose = body->GetCenterOfMassTransform(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_NEAR(pose.translation[2], 0.5f * kCube, 0.003f);
    // The tilt: the angle between the link's up axis and the world's.
    const NdArray<float, 3> up = pose.rotation.Rotate({0.0f, 0.0f, 1.0f});
    // Rounding in the rotation can push the component slightly past 1, where acos returns NaN,
    // hence the clamp. A turn about the vertical leaves this angle at zero, so only leaning is
    // measured.
    const float tilt = std::acos(std::clamp(up[2], -1.0f, 1.0f)) * 180.0f / 3.14159265f;
    EXPECT_LT(tilt, 0.5f);
    EXPECT_LT(Norm(body->GetLinearVelocity(error)), 1e-3f);
}

// The skin meets dynamic bodies too: the skinned cube lands on a free 0.1 m box resting on the
// ground and comes to rest on top of it, the box staying on the ground.
TEST(ArticulatedSkinOnABody, ASkinnedCubeRestsOnADynamicBox) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "skin on a box");
    Error error;
    const ShapeHandle cube = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                                      {kCube, kCube, kCube}, error);
    RigidActorParams box;
    box.name = "box";
    box.shape = cube;
    box.mass = 1.0f;
    // Centre at half an edge, so the box starts with its lower face exactly on the ground.
    box.worldFromLocal.translation = {0.0f, 0.0f, 0.5f * kCube};
    Actor* support = scene->CreateRigidActor(box, error);
    ASSERT_NE(support, nullptr) << error.GetMessage();

    ArticulatedJointParams joint;
    joint.type = ArticulatedJointType::Free;
    ArticulatedLinkParams link;
    link.shape = cube;
    link.mass = 1.0f;
    ArticulatedActorParams params;
    params.name = "skinned cube";
    params.joints.push_back(joint);
    params.links.push_back(link);
    // The centre starts at 0.15 + 0.02 = 0.17, so the skin's lower face is at 0.12, 2 cm above the
    // box top at 0.10.
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.5f * kCube + 0.02f};
    params.skin.emplace();
    params.skin->shape = context->CreateMeshShape(SkinMesh(true), error);
    Actor* robot = scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    Actor* body = scene->GetActor(robot->GetNestedLinkActors(error)[0]);
    ASSERT_NE(body, nullptr);
    for (int i = 0; i < 500; ++i) {
        scene->Step(kStep);
    }
    // Stacked height: one full edge of the box plus half an edge of the skin, 0.15. The next check
    // shows that the box was not pushed into the ground to reach it.
    EXPECT_NEAR(body->GetCenterOfMassTransform(error).translation[2], 1.5f * kCube, 0.005f);
    EXPECT_NEAR(support->GetCenterOfMassTransform(error).translation[2], 0.5f * kCube, 0.005f);
    EXPECT_LT(Norm(body->GetLinearVelocity(error)), 1e-2f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A robot whose skin spans two links touches deformable colliders through contacts of both
// links' partitions: a soft pad (mapped collider) and a shell sheet (point cloud), each lying on
// the ground. The robot lands, its contacts stay shallow and it comes to rest.
enum class Support { SoftPad, ShellSheet };

// Returns void because a failing ASSERT_NE leaves the function with a bare return. The top height
// of each support is repeated in the test as a constant and must match the sizes used here.
void AddSupport(Context* context, Scene* scene, Support support) {
    Error error;
    if (support == Support::SoftPad) {
        auto [nodes, tets] = UniformCubeTetMeshData({6, 6, 2}, {0.3f, 0.3f, 0.06f});
        DynamicArray<float> coordinates;
        for (const NdArray<float, 3>& p : nodes) {
            // Shifts the 0.3 m wide pad by half its width to centre it under the robot; z is kept,
            // so the pad spans 0 to 0.06 above the ground.
            coordinates.push_back(p[0] - 0.15f);
            coordinates.push_back(p[1] - 0.15f);
            coordinates.push_back(p[2]);
        }
        DynamicArray<int32_t> connectivity;
        for (const auto& t : tets) {
            for (int k = 0; k < 4; ++k) {
                connectivity.push_back(t[k]);
            }
        }
        SoftActorParams pad;
        pad.name = "pad";
        pad.shape = context->CreateTetMeshShape(coordinates, connectivity, error);
        pad.material.neoHookean.youngsModulus = 1e5f;
        pad.material.neoHookean.poissonRatio = 0.3f;
        pad.material.density = 1000.0f;
        experimental::ExperimentalSoftActorParams experimentalParams;
        experimentalParams.colliderType = ColliderType::Auto;
        ASSERT_NE(experimental::CreateSoftActor(scene, pad, experimentalParams, error), nullptr) << error.GetMessage();
        return;
    }
    experimental::ShellActorParams sheet =
        testing::DrapeSheetParams(context, testing::MakeSquareSheet(21, 0.4f, 0.002f), error);
    sheet.colliderType = ColliderType::PointCloud;
    // The radius adds to the sheet's height of 0.002, so contact begins near 0.012.
    sheet.pointCloud.radius = 0.01f;
    sheet.pointCloud.hashTableLoadFactor = 2.0f;
    ASSERT_NE(experimental::CreateShellActor(scene, sheet, error), nullptr) << error.GetMessage();
}

class TwoLinkSkinOnDeformable : public ::testing::TestWithParam<Support> {};

TEST_P(TwoLinkSkinOnDeformable, LandsAndRestsWithShallowContacts) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "skin on a deformable");
    AddSupport(context.get(), scene, GetParam());
    Error error;
    const float h = 0.5f * kCube;
    const ShapeHandle cube = testing::BoxSurfaceShape(context.get(), {-h, -h, -h}, {kCube, kCube, kCube}, error);
    ArticulatedActorParams params;
    params.name = "two-link robot";
    // Link 0 hangs on the Free root joint with parent -1, and link 1 turns about x on link 0.
    for (int i = 0; i < 2; ++i) {
        ArticulatedJointParams joint;
        joint.type = i == 0 ? ArticulatedJointType::Free : ArticulatedJointType::Revolute;
        joint.axis = {1.0f, 0.0f, 0.0f};
        ArticulatedLinkParams link;
        link.parentLink = i - 1;
        link.shape = cube;
        link.mass = 0.5f;
        link.centerOfMass = NdArray<float, 3>{0.0f, 0.0f, 0.0f};
        // Here the mass is 0.5 kg, so m a^2 / 6 is about 0.00083.
        const float inertia = 0.5f * kCube * kCube / 6.0f;
        link.momentOfInertia = NdArray<float, 6>{inertia, 0.0f, 0.0f, inertia, 0.0f, inertia};
        params.joints.push_back(joint);
        params.links.push_back(link);
    }
    // Contact height of the support: the pad's thickness, or for the sheet 0.002 plus the 0.01
    // point radius.
    const float top = GetParam() == Support::SoftPad ? 0.06f : 0.012f;
    // Puts the skin's lowest face 0.2 above the support: the root starts at 0.31 over the pad and
    // at 0.262 over the sheet.
    params.worldFromRoot.translation = {0.0f, 0.0f, top + 0.2f + h};
    MeshData skin = testing::SkinTetMesh({2, 2, 2}, {kCube, kCube, kCube}, {-h, -h, -h});
    SkinningData weights;
    weights.weightsPerNode = 1;
    for (size_t v = 0; v < skin.coordinates.size() / 3; ++v) {
        // Splits the skin by height: a node at z = -0.05 follows link 1, one at z = 0.05 follows
        // link 0, and z = 0 counts as upper. One index and one full weight are added per node, in
        // node order, to match weightsPerNode. The lower half lands first, so loads on link 1
        // reach the root through the revolute joint.
        weights.indices.push_back(skin.coordinates[3 * v + 2] < 0.0f ? 1 : 0);
        weights.weights.push_back(1.0f);
    }
    skin.skinning = weights;
    params.skin.emplace();
    params.skin->shape = context->CreateMeshShape(skin, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* robot = scene->CreateArticulatedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    robot->RegisterQuery(QueryType::ContactPoints, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* root = scene->GetActor(robot->GetNestedLinkActors(error)[0]);
    ASSERT_NE(root, nullptr);

    float deepest = 0.0f;
    size_t contacts = 0;
    const int steps = int(std::lround(1.0f / kStep));
    for (int i = 0; i < steps; ++i) {
        scene->Step(kStep);
        // Checked at each step, so that a solver failure is reported where it happens and not
        // later as a wrong resting pose.
        ASSERT_NE(robot->GetConvergenceStatus(), ConvergenceStatus::Diverged) << "step " << i;
        for (const QueryContactPoint& point : robot->GetContactPoints(error)) {
            deepest = std::min(deepest, point.distance);
            ++contacts;
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    EXPECT_GT(contacts, 0u);
    // Covers the whole run including the impact, not just the resting state.
    EXPECT_GT(deepest, -0.003f);
    // Resting on the support, not sunk through it.
    EXPECT_LT(Norm(root->GetLinearVelocity(error)), 1e-2f);
    // A lower bound only, with 1 cm of allowance for the support giving way: 0.10 on the pad,
    // 0.052 on the sheet.
    EXPECT_GT(root->GetCenterOfMassTransform(error).translation[2], top + h - 0.01f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

INSTANTIATE_TEST_SUITE_P(Supports, TwoLinkSkinOnDeformable, ::testing::Values(Support::SoftPad, Support::ShellSheet),
                         [](const ::testing::TestParamInfo<Support>& info) {
                             // The returned text becomes the test name's suffix, where GoogleTest
                             // accepts only letters, digits and underscores and needs each name to
                             // be unique.
                             return std::string(info.param == Support::SoftPad ? "SoftPad" : "ShellSheet");
                         });

// The flag goes straight to SkinMesh: false builds the triangle surface, true the tetrahedral
// mesh.
INSTANTIATE_TEST_SUITE_P(Skins, ArticulatedSkinContactTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tetrahedral" : "Triangular");
                         });

} // namespace
} // namespace tarvo
