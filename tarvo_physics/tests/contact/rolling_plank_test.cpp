// Round bodies started at rest on a plank tilted by a, everything at its defaults (friction 0.5, the
// collider a triangle mesh gets, Backward Euler): a solid ball rolling without slipping covers
// 5/7 g sin(a) t^2 / 2 in t, a solid wheel 2/3 g sin(a) t^2 / 2. Friction 0.5 holds both rolling on
// every slope here (they need 2/7 tan a and 1/3 tan a of the normal force).
//
// The engine's rotation loses energy at a rolling contact: the stage's merit takes the turn the
// rotation makes over the step along its chord, so a spinning body sheds spin in proportion to the
// step and its turn rate (docs/decisions.md). The rows give the shortfall reached at each step,
// rounded up by about a point, so that more loss fails; where it is within 3 % that is the bound.
// Turned on the rotation group (the experimental setting rotationOnGroup) each body keeps its spin
// and rolls the textbook distance within 3 % (RollingPlankOnTheGroup).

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
// its axis along y, with the moments of a solid cylinder. With `onGroup` the scene's rigid bodies
// turn on the rotation group.
Roll RollDownAPlank(Body body, float radius, float mass, float degrees, double h, bool onGroup = false) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("rolling");
    if (onGroup) {
        testing::TurnRigidBodiesOnTheGroup(scene);
    }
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
    // The shortfall allowed, in % of the textbook distance, at h = 1/60, 0.01, 0.002 and 0.001 s.
    float shortfall[4];
};

class RollingPlank : public ::testing::TestWithParam<Case> {};

// Each body at each step: never farther than the textbook (the rotation makes no energy), short of
// it by no more than the row allows, the shortfall shrinking from h = 0.01 s down, and at 1 ms
// rolling without slipping (its rim as fast as its centre within 1 %).
TEST_P(RollingPlank, RollsTheTextbookDistanceWithinTheShortfallItsStepAllows) {
    const Case& c = GetParam();
    const double share = c.body == Body::Ball ? 5.0 / 7.0 : 2.0 / 3.0;
    const float textbook =
        float(share * kGravity * std::sin(double(c.degrees * kPi / 180.0f)) * kSeconds * kSeconds / 2.0);
    const double steps[4] = {1.0 / 60.0, 0.01, 0.002, 0.001};
    float shortfall[4] = {};
    Roll last;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(::testing::Message() << "h = " << steps[k] << " s");
        last = RollDownAPlank(c.body, c.radius, c.mass, c.degrees, steps[k]);
        shortfall[k] = 100.0f * (textbook - last.distance) / textbook;
        std::printf("%s at h = %.4f s: %.4f m of %.4f m (%.2f %% short), speed %.4f m/s, rim %.4f m/s\n",
                    c.name.c_str(), steps[k], last.distance, textbook, shortfall[k], last.speed, last.rimSpeed);
        EXPECT_GT(shortfall[k], -1.0f);
        EXPECT_LT(shortfall[k], c.shortfall[k]);
    }
    EXPECT_LT(shortfall[2], shortfall[1]);
    EXPECT_LT(shortfall[3], shortfall[2]);
    EXPECT_NEAR(last.rimSpeed, last.speed, 0.01f * last.speed);
}

INSTANTIATE_TEST_SUITE_P(
    BallsAndAWheel, RollingPlank,
    ::testing::Values(Case{"ball_5cm_1kg_10deg", Body::Ball, 0.05f, 1.0f, 10.0f, {18.5f, 14.0f, 5.0f, 3.0f}},
                      Case{"ball_5cm_1kg_20deg", Body::Ball, 0.05f, 1.0f, 20.0f, {30.0f, 29.0f, 11.5f, 7.5f}},
                      Case{"ball_5cm_1kg_30deg", Body::Ball, 0.05f, 1.0f, 30.0f, {19.0f, 29.0f, 18.5f, 12.0f}},
                      Case{"ball_10cm_10kg_10deg", Body::Ball, 0.1f, 10.0f, 10.0f, {6.5f, 4.5f, 3.0f, 3.0f}},
                      Case{"ball_10cm_10kg_20deg", Body::Ball, 0.1f, 10.0f, 20.0f, {16.5f, 13.0f, 4.0f, 3.0f}},
                      Case{"ball_10cm_10kg_30deg", Body::Ball, 0.1f, 10.0f, 30.0f, {13.0f, 18.0f, 7.0f, 4.5f}},
                      Case{"wheel_30cm_1kg_20deg", Body::Wheel, 0.15f, 1.0f, 20.0f, {8.0f, 6.5f, 3.0f, 3.0f}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

struct StepCase {
    std::string name;
    Body body;
    float radius;
    float mass;
    float degrees;
    double h;
};

class RollingPlankOnTheGroup : public ::testing::TestWithParam<StepCase> {};

// Turned on the rotation group the body keeps the spin it rolls with: the distance in 1 s within
// 3 % of the textbook's; at 5 ms and less it rolls without slipping (its rim as fast as its centre
// within 3 %). At longer steps the friction reads the slip of a turning body from its samples'
// chords and lets it slip a little further: the 10 cm ball on 20 degrees at 1/60 s 1.6 % past the
// textbook, the 5 cm one 6 % past, its rim at 0.59 of its centre's speed (docs/decisions.md).
TEST_P(RollingPlankOnTheGroup, RollsTheTextbookDistance) {
    const StepCase& c = GetParam();
    const double share = c.body == Body::Ball ? 5.0 / 7.0 : 2.0 / 3.0;
    const float textbook =
        float(share * kGravity * std::sin(double(c.degrees * kPi / 180.0f)) * kSeconds * kSeconds / 2.0);
    const Roll roll = RollDownAPlank(c.body, c.radius, c.mass, c.degrees, c.h, true);
    std::printf("%s: %.4f m of %.4f m (%.2f %% short), speed %.4f m/s, rim %.4f m/s\n", c.name.c_str(), roll.distance,
                textbook, 100.0f * (textbook - roll.distance) / textbook, roll.speed, roll.rimSpeed);
    EXPECT_NEAR(roll.distance, textbook, 0.03f * textbook);
    if (c.h <= 0.005) {
        EXPECT_NEAR(roll.rimSpeed, roll.speed, 0.03f * roll.speed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BallsAndWheels, RollingPlankOnTheGroup,
    ::testing::Values(StepCase{"ball_10cm_10kg_20deg_60Hz", Body::Ball, 0.1f, 10.0f, 20.0f, 1.0 / 60.0},
                      StepCase{"ball_5cm_1kg_20deg_100Hz", Body::Ball, 0.05f, 1.0f, 20.0f, 0.01},
                      StepCase{"ball_5cm_1kg_20deg_240Hz", Body::Ball, 0.05f, 1.0f, 20.0f, 1.0 / 240.0},
                      StepCase{"ball_5cm_1kg_10deg_100Hz", Body::Ball, 0.05f, 1.0f, 10.0f, 0.01},
                      StepCase{"ball_10cm_10kg_30deg_100Hz", Body::Ball, 0.1f, 10.0f, 30.0f, 0.01},
                      StepCase{"wheel_10cm_1kg_10deg_60Hz", Body::Wheel, 0.1f, 1.0f, 10.0f, 1.0 / 60.0},
                      StepCase{"wheel_10cm_1kg_10deg_100Hz", Body::Wheel, 0.1f, 1.0f, 10.0f, 0.01},
                      StepCase{"wheel_10cm_1kg_10deg_240Hz", Body::Wheel, 0.1f, 1.0f, 10.0f, 1.0 / 240.0}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

} // namespace
} // namespace tarvo
