// Rigid bodies in contact half a metre from the origin, where their poses round at 3-6e-8 m and a
// sticking contact's stiffness times that spacing lies above the Newton tolerance: a residual the
// stop test takes for rounding must still leave the bodies where a tight solve puts them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;

struct Cube {
    NdArray<float, 3> centre;
    float turn = 0.0f; // about z, radians
};

struct Case {
    const char* name;
    std::vector<Cube> cubes;
    NdArray<float, 3> gravity;
    int steps;
};

// The corners of every cube after `steps` steps of 0.002 s, each cube's start moved by `nudge`
// along x; `tight` solves every stage on the global residual to where the iterations stop
// changing it.
std::vector<float> Corners(const Case& c, int steps, bool tight, float nudge = 0.0f) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "contact floor");
    scene->SetGravity(c.gravity);
    Error error;
    if (tight) {
        testing::SolveStagesTightly(scene);
    }
    const ShapeHandle box = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                                     {kCube, kCube, kCube}, error);
    std::vector<Actor*> actors;
    for (const Cube& cube : c.cubes) {
        RigidActorParams params;
        params.name = "cube";
        params.shape = box;
        params.mass = 1.0f;
        params.contact.coulombFrictionCoefficient = 1.0f;
        params.worldFromLocal.rotation = {0.0f, 0.0f, std::sin(0.5f * cube.turn), std::cos(0.5f * cube.turn)};
        params.worldFromLocal.translation = {cube.centre[0] + nudge, cube.centre[1], cube.centre[2]};
        actors.push_back(scene->CreateRigidActor(params, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    for (int s = 0; s < steps; ++s) {
        scene->Step(0.002);
    }
    std::vector<float> out;
    for (Actor* actor : actors) {
        const TransformRT pose = actor->GetCenterOfMassTransform(error);
        for (int k = 0; k < 8; ++k) {
            const NdArray<float, 3> corner{(k & 1 ? 0.5f : -0.5f) * kCube, (k & 2 ? 0.5f : -0.5f) * kCube,
                                           (k & 4 ? 0.5f : -0.5f) * kCube};
            const NdArray<float, 3> p = pose.TransformPoint(corner);
            out.insert(out.end(), {p[0], p[1], p[2]});
        }
    }
    return out;
}

// The bodies far from the origin stay within three times what moving their start by four spacings
// does to a tight solve (these contacts amplify it up to seventy-fold in 0.2 s), plus a hundredth
// of how far they travelled (the tolerance's share: the sliding cube lands 0.5 % short of the
// tight solve). A stop that took any residual for rounding leaves the sliding cube 4 mm off.
TEST(RigidContactFloor, CubesInContactFarFromTheOriginStayWhereATightSolvePutsThem) {
    const float g = -9.81f;
    const Case cases[] = {
        {"a cube resting on the ground", {{{0.6f, 0.5f, 0.05f}}}, {0.0f, 0.0f, g}, 100},
        {"a cube held by friction against a sideways pull", {{{0.6f, 0.5f, 0.05f}}}, {3.0f, 1.0f, g}, 100},
        {"a cube sliding against a pull above friction", {{{0.6f, 0.5f, 0.05f}}}, {12.0f, 0.0f, g}, 100},
        {"three cubes stacked, pulled sideways",
         {{{0.6f, 0.5f, 0.05f}}, {{0.6f, 0.5f, 0.15f}}, {{0.6f, 0.5f, 0.25f}}},
         {2.0f, 0.0f, g},
         100},
        {"a turned cube on another", {{{0.6f, 0.5f, 0.05f}}, {{0.62f, 0.5f, 0.15f}, 0.5f}}, {0.0f, 0.0f, g}, 100},
    };
    // Four spacings of a coordinate between 0.5 and 1.
    const float nudge = 4.0f * 5.9604645e-8f;
    const auto largestDifference = [](const std::vector<float>& a, const std::vector<float>& b) {
        float out = 0.0f;
        for (size_t i = 0; i < a.size(); ++i) {
            out = std::max(out, std::fabs(a[i] - b[i]));
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> ours = Corners(c, c.steps, false);
        const std::vector<float> tight = Corners(c, c.steps, true);
        const std::vector<float> nudged = Corners(c, c.steps, true, nudge);
        const std::vector<float> start = Corners(c, 0, true);
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(ours.size(), tight.size());
        ASSERT_EQ(nudged.size(), tight.size());
        ASSERT_EQ(start.size(), tight.size());
        const float difference = largestDifference(ours, tight);
        const float sensitivity = largestDifference(nudged, tight);
        const float travel = largestDifference(start, tight);
        std::printf("%-48s %.3g m from the tight solve; a nudged start %.3g m; travel %.3g m\n", c.name, difference,
                    sensitivity, travel);
        EXPECT_LE(difference, 3.0f * sensitivity + 0.01f * travel);
    }
}

} // namespace
} // namespace tarvo
