// A 0.1 m cube on a plank tilted by a, everything at its defaults (friction 0.5, the collider a
// triangle mesh gets, frictionFalloffVel 0.01 m/s): within its friction cone (tan a < 0.5) the cube
// stays where it landed, beyond it it slides at g (sin a - 0.5 cos a) as a block under Coulomb
// friction does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/tilted_plank.h"

namespace tarvo {
namespace {

constexpr float kGravity = 9.81f;
constexpr float kMu = 0.5f;
constexpr float kCube = 0.1f;
constexpr float kPi = 3.14159265f;

// How the cube moved down the slope over `measured` seconds after `landing` seconds on it.
struct SlopeRun {
    float distance = 0.0f;   // along the slope, downhill positive
    float startSpeed = 0.0f; // along the slope when the measurement starts
    float restSpeed = 0.0f;  // the largest speed over the last half second
};

// A 12 x 1 x 0.1 m static mesh plank whose top face passes through `origin`, tilted by `degrees`
// about y so that +x runs downhill, and the cube of `mass` set on it touching, `up` metres uphill of
// `origin` (positions round there as they do at the cube).
SlopeRun CubeOnPlank(float degrees, double h, float mass, float landing, float measured,
                     NdArray<float, 3> origin = {0.0f, 0.0f, 0.0f}, float up = 0.0f) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("slope");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    const testing::TiltedPlank plank = testing::AddTiltedPlank(context.get(), scene, degrees, {-6.0f, -0.5f, -0.1f},
                                                               {12.0f, 1.0f, 0.1f}, origin, error);
    RigidActorParams cube;
    cube.name = "cube";
    const float half = 0.5f * kCube;
    cube.shape = testing::BoxSurfaceShape(context.get(), {-half, -half, -half}, {kCube, kCube, kCube}, error);
    cube.mass = mass;
    cube.worldFromLocal = {plank.tilt, plank.At(-up, half)};
    Actor* body = scene->CreateRigidActor(cube, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    SlopeRun out;
    if (body == nullptr) {
        return out;
    }
    for (int s = 0; s < int(std::lround(landing / h)); ++s) {
        scene->Step(h);
    }
    const NdArray<float, 3> start = body->GetCenterOfMassTransform(error).translation;
    out.startSpeed = plank.Downhill(body->GetLinearVelocity(error));
    const int steps = int(std::lround(measured / h));
    for (int s = 0; s < steps; ++s) {
        scene->Step(h);
        if (s >= steps - int(std::lround(0.5 / h))) {
            const NdArray<float, 3> v = body->GetLinearVelocity(error);
            out.restSpeed = std::max(out.restSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        }
    }
    const NdArray<float, 3> end = body->GetCenterOfMassTransform(error).translation;
    out.distance = plank.Downhill({end[0] - start[0], end[1] - start[1], end[2] - start[2]});
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// Held by friction the cube stays put once it has landed: the regularised friction let a held
// body slip at about frictionFalloffVel times the share of its cone it uses (4.8 mm/s at 20
// degrees, 73 % of the cone; 7.4 mm/s at 25, 93 %). The landing, from touching to resting, is left
// out: the friction's lagged normal force grows as the cube sinks in, and the cube slides a little
// then (up to 5 mm at 25 degrees and h = 1/60 s).
TEST(SlopeFriction, ACubeWithinItsFrictionConeStaysWhereItLanded) {
    struct Row {
        float degrees;
        double h;
        float mass = 1.0f;
    };
    const Row rows[] = {{10.0f, 1.0 / 60.0},  {10.0f, 0.01},        {10.0f, 1.0 / 240.0}, {20.0f, 1.0 / 60.0},
                        {20.0f, 0.01},        {20.0f, 1.0 / 240.0}, {25.0f, 1.0 / 60.0},  {25.0f, 0.01},
                        {25.0f, 1.0 / 240.0}, {20.0f, 0.01, 0.01f}, {20.0f, 0.01, 100.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.degrees << " degrees, h = " << row.h << " s, " << row.mass << " kg");
        const SlopeRun run = CubeOnPlank(row.degrees, row.h, row.mass, 1.0f, 2.0f);
        std::printf("%4.0f degrees, h = %.5f s, %6g kg: %.3f mm in 2 s, at most %.3f mm/s over the last 0.5 s\n",
                    row.degrees, row.h, row.mass, 1e3f * run.distance, 1e3f * run.restSpeed);
        EXPECT_LT(std::fabs(run.distance), 1e-3f);
        EXPECT_LT(run.restSpeed, 5e-4f);
    }
}

// Far from the origin the stick band narrows only to 16 roundings of the positions, which the slip
// is measured from: 10 m out a held cube creeps at up to 1 mm/s (0.5 mm/s near the origin, 4.8
// before), 100 m out as before.
TEST(SlopeFriction, FarFromTheOriginAHeldCubeCreepsNoFasterThanItsPositionsRound) {
    const SlopeRun near = CubeOnPlank(20.0f, 0.01, 1.0f, 1.0f, 2.0f);
    const SlopeRun far = CubeOnPlank(20.0f, 0.01, 1.0f, 1.0f, 2.0f, {10.0f, 0.0f, 0.0f});
    const SlopeRun farther = CubeOnPlank(20.0f, 0.01, 1.0f, 1.0f, 2.0f, {100.0f, 0.0f, 0.0f});
    std::printf("at 0 m %.3f mm/s, at 10 m %.3f mm/s, at 100 m %.3f mm/s\n", 1e3f * near.restSpeed,
                1e3f * far.restSpeed, 1e3f * farther.restSpeed);
    EXPECT_LT(near.restSpeed, 5e-4f);
    EXPECT_LT(far.restSpeed, 1e-3f);
    // The whole band there: a share of frictionFalloffVel, not a slide.
    EXPECT_LT(farther.restSpeed, 0.6f * 0.01f);
}

// Beyond its cone the cube slides down at g (sin a - mu cos a), measured over 2 s once it has
// landed (its speed then taken as given): within 2 % of that distance (0.7 % reached at 35 degrees
// and h = 1/60 s).
TEST(SlopeFriction, ACubeBeyondItsFrictionConeSlidesAtCoulombsAcceleration) {
    for (const float degrees : {30.0f, 35.0f}) {
        for (const double h : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
            SCOPED_TRACE(::testing::Message() << degrees << " degrees, h = " << h << " s");
            const float a = degrees * kPi / 180.0f;
            const float acceleration = kGravity * (std::sin(a) - kMu * std::cos(a));
            // Started 5 m uphill: the 12 m plank is long enough for the whole run.
            const SlopeRun run = CubeOnPlank(degrees, h, 1.0f, 0.5f, 2.0f, {0.0f, 0.0f, 0.0f}, 5.0f);
            const float expected = run.startSpeed * 2.0f + 0.5f * acceleration * 4.0f;
            std::printf("%4.0f degrees, h = %.5f s: slid %.4f m in 2 s, Coulomb %.4f m\n", degrees, h, run.distance,
                        expected);
            EXPECT_NEAR(run.distance, expected, 0.02f * expected);
        }
    }
}

} // namespace
} // namespace tarvo
