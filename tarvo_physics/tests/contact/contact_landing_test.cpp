// Rigid bodies landing on static ground through the public interface: the broad phase, the
// detection inside each stage and the penalty response with friction together.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;

ShapeHandle BoxShape(Context* context, const NdArray<float, 3>& lo, const NdArray<float, 3>& size) {
    Error error;
    ShapeHandle shape = testing::BoxSurfaceShape(context, lo, size, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return shape;
}

enum class Ground { Plane, Box, Mesh };

struct Landing {
    std::vector<TransformRT> poses;
    float speed = 0.0f;
    float penetration = 0.0f;
    float tiltDegrees = 0.0f;
};

// A 0.1 m cube of 1 kg released at rest with its bottom 0.2 m above the ground's top face z = 0,
// stepped for `seconds` with h = 0.002 under BackwardEuler; the poses after every step.
Landing Drop(Ground ground, int32_t workers, float seconds, bool explicitNormals = false) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = context->CreateScene("landing");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BackwardEuler;
    solver.experimentalEval.explicitNormals = explicitNormals;
    scene->SetSolverParams(solver, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    switch (ground) {
    case Ground::Plane:
        floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        break;
    case Ground::Box:
        floor.shape = BoxShape(context.get(), {-1.0f, -1.0f, -0.2f}, {2.0f, 2.0f, 0.2f});
        floor.colliderType = ColliderType::Box;
        break;
    case Ground::Mesh:
        floor.shape = BoxShape(context.get(), {-1.0f, -1.0f, -0.2f}, {2.0f, 2.0f, 0.2f});
        floor.colliderType = ColliderType::Mesh;
        break;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = BoxShape(context.get(), {0.0f, 0.0f, 0.0f}, {kCube, kCube, kCube});
    cube.mass = 1.0f;
    cube.contact.coulombFrictionCoefficient = 1.0f;
    cube.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, 0.2f};
    Actor* body = scene->CreateRigidActor(cube, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    Landing out;
    const int steps = int(std::lround(seconds / 0.002f));
    for (int i = 0; i < steps; ++i) {
        scene->Step(0.002);
        out.poses.push_back(body->GetCenterOfMassTransform(error));
    }
    const NdArray<float, 3> v = body->GetLinearVelocity(error);
    out.speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const TransformRT& last = out.poses.back();
    out.penetration = std::max(0.0f, 0.5f * kCube - last.translation[2]);
    // The angle between the cube's up axis and the world's.
    const NdArray<float, 3> up = last.rotation.Rotate({0.0f, 0.0f, 1.0f});
    out.tiltDegrees = std::acos(std::min(1.0f, std::fabs(up[2]))) * 180.0f / 3.14159265f;
    return out;
}

std::string GroundName(const ::testing::TestParamInfo<Ground>& info) {
    static const char* const kNames[] = {"Plane", "Box", "Mesh"};
    return kNames[int(info.param)];
}

class ContactLanding : public ::testing::TestWithParam<Ground> {};

TEST_P(ContactLanding, ACubeDroppedOnStaticGroundComesToRest) {
    const Landing landing = Drop(GetParam(), 0, 2.0f);
    EXPECT_LT(landing.speed, 1e-3f);
    EXPECT_LT(landing.penetration, 2e-3f);
    EXPECT_LT(landing.tiltDegrees, 0.1f);
    // It has landed, not stopped in the air.
    EXPECT_LT(landing.poses.back().translation[2], 0.5f * kCube + 2e-3f);
}

INSTANTIATE_TEST_SUITE_P(Grounds, ContactLanding, ::testing::Values(Ground::Plane, Ground::Box, Ground::Mesh),
                         GroundName);

// The contacts and their normals taken at the stage start, and kept through each stage.
TEST(ContactLandingExplicitNormals, ACubeDroppedOnAPlaneComesToRest) {
    const Landing landing = Drop(Ground::Plane, 0, 2.0f, true);
    EXPECT_LT(landing.speed, 1e-3f);
    EXPECT_LT(landing.penetration, 2e-3f);
    EXPECT_LT(landing.tiltDegrees, 0.1f);
    EXPECT_LT(landing.poses.back().translation[2], 0.5f * kCube + 2e-3f);
}

// The landing (0.4 s: the fall takes 0.2 s) must not depend on how the work is spread over threads.
class ContactLandingThreads : public ::testing::TestWithParam<Ground> {};

TEST_P(ContactLandingThreads, ZeroAndFifteenWorkersGiveBitIdenticalPoses) {
    const Landing inline0 = Drop(GetParam(), 0, 0.4f);
    const Landing threaded = Drop(GetParam(), 15, 0.4f);
    // The contacts are part of what is compared: the cube is on the ground.
    EXPECT_LT(inline0.poses.back().translation[2], 0.5f * kCube + 2e-3f);
    ASSERT_EQ(inline0.poses.size(), threaded.poses.size());
    for (size_t i = 0; i < inline0.poses.size(); ++i) {
        ASSERT_EQ(std::memcmp(&inline0.poses[i], &threaded.poses[i], sizeof(TransformRT)), 0) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Grounds, ContactLandingThreads, ::testing::Values(Ground::Plane, Ground::Box, Ground::Mesh),
                         GroundName);

} // namespace
} // namespace tarvo
