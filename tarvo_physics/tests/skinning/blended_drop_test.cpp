#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "skinning/blended_fixtures.h"
#include "skinning/soft_skinned_fixtures.h"
#include "testing/context_fixtures.h"
#include "testing/skin_meshes.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_impl.h"
#include "articulated/tarvo_articulated_skin.h"

namespace tarvo {
namespace {

float Norm(const NdArray<float, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The robot of the tests below: one link on a Free root (0.1 kg at the centre) carrying a soft
// 0.1 m cube "sleeve" (z from 0.05 to 0.15; 1 kg, linear elastic E = 1e5, its top face pinned and
// attached to the link, posed terms on), its skin the cube's boundary with every skin node
// following its cube node (weight 1).
SoftSkinnedActorParams SleeveRobot(Context* context, testing::BoundarySkin& boundary, Error& error) {
    ModelData sleeve = testing::SoftCubeModel(2, true, 0.05f);
    boundary = testing::BoundaryOf(*sleeve.mesh);
    ModelData skin;
    skin.mesh = boundary.mesh;
    skin.blending.emplace().push_back(testing::BlendingFrom(boundary, "sleeve", [](int32_t) { return 1.0f; }));

    SoftSkinnedActorParams params;
    params.skeletonParams.name = "robot";
    ArticulatedJointParams joint;
    joint.type = ArticulatedJointType::Free;
    params.skeletonParams.joints.push_back(joint);
    ArticulatedLinkParams link;
    link.name = "link";
    link.parentLink = -1;
    // A shapeless link carries no mass here; a small box at the centre carries it.
    link.shape = context->CreateMeshShape(testing::SkinTetMesh({1, 1, 1}, {0.02f, 0.02f, 0.02f}, {-0.01f, -0.01f, 0.09f}),
                                          error);
    link.mass = 0.1f;
    link.centerOfMass = NdArray<float, 3>{0.0f, 0.0f, 0.1f};
    const float inertia = 0.1f * 0.1f * 0.1f / 6.0f;
    link.momentOfInertia = NdArray<float, 6>{inertia, 0.0f, 0.0f, inertia, 0.0f, inertia};
    params.skeletonParams.links.push_back(link);
    params.skeletonParams.skin.emplace();
    params.skeletonParams.skin->shape = context->CreateModelShape(skin, error);
    SoftActorParams part;
    part.name = "sleeve";
    part.shape = context->CreateModelShape(sleeve, error);
    part.material.type = SoftMaterialType::LinearElastic;
    part.material.linearElastic.youngsModulus = 1e5f;
    part.material.linearElastic.poissonRatio = 0.3f;
    part.material.density = 1000.0f;
    part.hasGravity = false;
    part.hasInertia = false;
    part.hasStress = false;
    params.softParams.push_back(part);
    params.softAttachLinks.push_back("link");
    params.hasGravity = true;
    params.hasInertia = true;
    params.hasStress = true;
    return params;
}

// A one-link robot on a Free root (0.1 kg at the centre) carrying a soft 0.1 m cube "sleeve" (1 kg,
// linear elastic E = 1e5, its top face pinned to the link), whose skin is the cube's boundary,
// every skin node following its cube node: dropped from 5 cm onto the ground, the skin carries
// the contact of link and sleeve together, and the sleeve ends up squeezed against the ground.
TEST(BlendedDrop, ASoftSleeveFallsOntoTheGroundAndRestsSqueezedOnItsSkin) {
    testing::ContextPtr context(CreateContext(0));
    auto* scene = static_cast<SceneImpl*>(testing::SceneOnGround(context.get(), "blended drop"));
    Error error;

    testing::BoundarySkin boundary;
    const SoftSkinnedActorParams params = SleeveRobot(context.get(), boundary, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* robot = scene->CreateSoftSkinnedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    robot->RegisterQuery(QueryType::ContactPoints, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    auto& registry = scene->GetRegistry();
    const entt::entity sleeveEntity = static_cast<entt::entity>(robot->GetNestedSoftActors(error)[0].GetEntityValue());
    const Matrix<float, -1, 1>& rest = registry.get<CArticulatedSkinningData>(sleeveEntity).referencePositions;

    const float h = 0.002f;
    float deepest = 0.0f;
    size_t contacts = 0;
    float velocities[6] = {};
    float fastest = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        scene->Step(h);
        for (const QueryContactPoint& point : robot->GetContactPoints(error)) {
            deepest = std::min(deepest, point.distance);
            ++contacts;
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_GE(deepest, -0.002f) << "step " << i;
        robot->GetArticulatedJointVelocities(Span<float>(velocities, 6), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        fastest = std::max(fastest, Norm({velocities[0], velocities[1], velocities[2]}));
    }
    EXPECT_GT(contacts, 0u);
    // It fell (about 1 m/s at the ground) and came to rest.
    EXPECT_GT(fastest, 0.5f);
    for (const float v : velocities) {
        EXPECT_LT(std::fabs(v), 2e-3f);
    }

    // The sleeve's nodes: the lowest on the ground, and the bottom ones pushed up from where the
    // link alone would carry them.
    TransformRT linkPose;
    robot->GetLinkTransforms(Span<TransformRT>(&linkPose, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto& posed = registry.get<CSkinnedDisplacement<TimeStep::Current>>(sleeveEntity);
    float lowest = 1.0f;
    float leastLift = 1.0f;
    for (int32_t v = 0; 3 * v < rest.Rows(); ++v) {
        const float z = rest[3 * v + 2] + posed.Data()[3 * v + 2];
        lowest = std::min(lowest, z);
        if (std::fabs(rest[3 * v + 2] - 0.05f) < 1e-6f) {
            const NdArray<float, 3> carried = linkPose.TransformPoint({rest[3 * v], rest[3 * v + 1], rest[3 * v + 2]});
            leastLift = std::min(leastLift, z - carried[2]);
        }
    }
    EXPECT_NEAR(lowest, 0.0f, 0.002f);
    EXPECT_GT(leastLift, 5e-5f);
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// Under a root transform that moves the robot up 1 m, the skin still sits on the sleeve: at
// creation every skin node is where its cube node is, in the world.
TEST(BlendedRoot, UnderAMovedRootTheSkinStaysOnItsPart) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "blended root");
    Error error;
    testing::BoundarySkin boundary;
    SoftSkinnedActorParams params = SleeveRobot(context.get(), boundary, error);
    params.skeletonParams.worldFromRoot.translation = {0.1f, 0.0f, 1.0f};
    params.skeletonParams.worldFromRoot.rotation = {0.0f, 0.0f, 0.38268343f, 0.92387953f};
    Actor* robot = scene->CreateSoftSkinnedActor(params, error);
    ASSERT_NE(robot, nullptr) << error.GetMessage();
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const entt::entity skin = static_cast<entt::entity>(robot->GetHandle().GetEntityValue());
    const entt::entity sleeve = static_cast<entt::entity>(robot->GetNestedSoftActors(error)[0].GetEntityValue());
    const TransformRT& root = registry.get<CRootTransform>(skin).worldFromLocal;
    const auto& xs = registry.get<CArticulatedSkinningData>(skin).referencePositions;
    const auto& ds = registry.get<CSkinnedDisplacement<TimeStep::Current>>(skin);
    const auto& xm = registry.get<CArticulatedSkinningData>(sleeve).referencePositions;
    const auto& dm = registry.get<CSkinnedDisplacement<TimeStep::Current>>(sleeve);
    for (size_t t = 0; t < boundary.volumeNode.size(); ++t) {
        const int64_t v = boundary.volumeNode[t];
        const NdArray<float, 3> onSkin =
            root.TransformPoint({xs[3 * t] + ds.Data()[3 * t], xs[3 * t + 1] + ds.Data()[3 * t + 1],
                                 xs[3 * t + 2] + ds.Data()[3 * t + 2]});
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(onSkin[c], xm[3 * v + c] + dm.Data()[3 * v + c], 1e-5f) << t << " " << c;
        }
    }
}

} // namespace
} // namespace tarvo
