// Round bodies started at rest on a plank tilted by a, everything at its defaults (friction 0.5, the
// collider a triangle mesh gets, Backward Euler): a solid ball rolling without slipping covers
// 5/7 g sin(a) t^2 / 2 in t, a solid wheel 2/3 g sin(a) t^2 / 2. Friction 0.5 holds both rolling on
// every slope here (they need 2/7 tan a and 1/3 tan a of the normal force).
//
// Each row is held to the textbook distance within 3 %: the rotation keeps the spin it rolls with
// (docs/decisions.md, "Rolling loses energy to the rotation's implicit step").

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/tilted_plank.h"
#include "utils/round_surface_meshes.h"

namespace tarvo {
namespace {

constexpr float kGravity = 9.81f;
constexpr float kPi = 3.14159265f;
constexpr double kSeconds = 1.0;

enum class Body { Ball, Wheel };

struct Roll {
    float distance = 0.0f; // along the slope in kSeconds, downhill positive
    float speed = 0.0f;    // of the centre along the slope at the end
    float rimSpeed = 0.0f; // |w| r at the end
};

// The body of `radius` and `mass` set touching a 6 x 1 x 0.1 m static mesh plank tilted by `degrees`
// about y (+x downhill), 2 m uphill of its middle, and stepped for kSeconds at h. The ball: a
// 33-band, 32-segment mesh sphere with the moment 2/5 m r^2; the wheel: a 64-sided prism 0.1 m wide,
// its axis along y, with the moments of a solid cylinder.
Roll RollDownAPlank(Body body, float radius, float mass, float degrees, double h) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("rolling");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    const testing::TiltedPlank plank = testing::AddTiltedPlank(context.get(), scene, degrees, {-3.0f, -0.5f, -0.1f},
                                                               {6.0f, 1.0f, 0.1f}, {0.0f, 0.0f, 0.0f}, error);
    constexpr float kWheelWidth = 0.1f;
    const RoundSurfaceMesh mesh =
        body == Body::Ball ? MakeBallSurfaceMesh(radius, 33, 32) : MakeWheelSurfaceMesh(radius, kWheelWidth, 64);
    RigidActorParams params;
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    params.mass = mass;
    params.centerOfMass = NdArray<float, 3>{0.0f, 0.0f, 0.0f};
    if (body == Body::Ball) {
        const float moment = 0.4f * mass * radius * radius;
        params.momentOfInertia = NdArray<float, 6>{moment, 0.0f, 0.0f, moment, 0.0f, moment};
    } else {
        const float axial = 0.5f * mass * radius * radius;
        const float across = mass * (3.0f * radius * radius + kWheelWidth * kWheelWidth) / 12.0f;
        params.momentOfInertia = NdArray<float, 6>{across, 0.0f, 0.0f, axial, 0.0f, across};
    }
    params.worldFromLocal = {plank.tilt, plank.At(-2.0f, radius)};
    Actor* rolling = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Roll out;
    if (rolling == nullptr) {
        return out;
    }
    const NdArray<float, 3> start = rolling->GetCenterOfMassTransform(error).translation;
    for (int s = 0; s < int(std::lround(kSeconds / h)); ++s) {
        scene->Step(h);
    }
    const NdArray<float, 3> end = rolling->GetCenterOfMassTransform(error).translation;
    const NdArray<float, 3> v = rolling->GetLinearVelocity(error);
    const NdArray<float, 3> w = rolling->GetAngularVelocity(error);
    out.distance = plank.Downhill({end[0] - start[0], end[1] - start[1], end[2] - start[2]});
    out.speed = plank.Downhill(v);
    out.rimSpeed = radius * std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

struct Case {
    std::string name;
    Body body;
    float radius;
    float mass;
    float degrees;
    double h;
};

class RollingPlank : public ::testing::TestWithParam<Case> {};

// The distance in 1 s within 3 % of the textbook's; at steps of 5 ms and less the body rolls without
// slipping (its rim as fast as its centre within 3 %). At longer steps the friction reads the slip of
// a turning body from its samples' chords and lets it slip a few percent (docs/decisions.md).
TEST_P(RollingPlank, RollsTheTextbookDistance) {
    const Case& c = GetParam();
    const double share = c.body == Body::Ball ? 5.0 / 7.0 : 2.0 / 3.0;
    const float textbook =
        float(share * kGravity * std::sin(double(c.degrees * kPi / 180.0f)) * kSeconds * kSeconds / 2.0);
    const Roll roll = RollDownAPlank(c.body, c.radius, c.mass, c.degrees, c.h);
    std::printf("%s: %.4f m of %.4f m, speed %.4f m/s, rim %.4f m/s\n", c.name.c_str(), roll.distance, textbook,
                roll.speed, roll.rimSpeed);
    EXPECT_NEAR(roll.distance, textbook, 0.03f * textbook);
    if (c.h <= 0.005) {
        EXPECT_NEAR(roll.rimSpeed, roll.speed, 0.03f * roll.speed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BallsAndWheels, RollingPlank,
    ::testing::Values(Case{"ball_5cm_1kg_20deg_100Hz", Body::Ball, 0.05f, 1.0f, 20.0f, 0.01},
                      Case{"ball_5cm_1kg_20deg_240Hz", Body::Ball, 0.05f, 1.0f, 20.0f, 1.0 / 240.0},
                      Case{"ball_5cm_1kg_10deg_100Hz", Body::Ball, 0.05f, 1.0f, 10.0f, 0.01},
                      Case{"ball_10cm_10kg_20deg_60Hz", Body::Ball, 0.1f, 10.0f, 20.0f, 1.0 / 60.0},
                      Case{"ball_10cm_10kg_30deg_100Hz", Body::Ball, 0.1f, 10.0f, 30.0f, 0.01},
                      Case{"wheel_10cm_1kg_10deg_60Hz", Body::Wheel, 0.1f, 1.0f, 10.0f, 1.0 / 60.0},
                      Case{"wheel_10cm_1kg_10deg_100Hz", Body::Wheel, 0.1f, 1.0f, 10.0f, 0.01},
                      Case{"wheel_30cm_1kg_20deg_100Hz", Body::Wheel, 0.15f, 1.0f, 20.0f, 0.01}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace tarvo
