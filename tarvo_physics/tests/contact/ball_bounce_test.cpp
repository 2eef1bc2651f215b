// A 5 cm mesh ball dropped 1 m onto a static floor never bounces higher than it fell, under any
// integration method at the studio's steps: a step that may meet a collider is taken by Backward
// Euler whatever the scene's method (a stiff contact gains energy under the others). With the
// damping CalibrateNormalViscousDampingCoefficient gives for a restitution, on the ball and the
// floor, it bounces the height that restitution means (the impact law of damped pairs,
// rigid/tarvo_rigid_impacts.h); damping on the ball alone damps nothing. Damped bodies at rest stay
// at rest, and a damped run repeats bit for bit after a restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_contact_calibration.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/mesh_ball.h"

namespace tarvo {
namespace {

constexpr float kRadius = 0.05f;
constexpr float kDrop = 1.0f;
constexpr float kGravity = 9.81f;
const double kSteps[] = {1.0 / 60.0, 0.01, 1.0 / 240.0};
const IntegrationMethod kMethods[] = {IntegrationMethod::BackwardEuler,
                                      IntegrationMethod::BDF2,
                                      IntegrationMethod::BDF3,
                                      IntegrationMethod::DIRK22,
                                      IntegrationMethod::DIRK23,
                                      IntegrationMethod::DIRK33,
                                      IntegrationMethod::SymplecticDIRK12,
                                      IntegrationMethod::SymplecticDIRK22};

// How the ball is dropped: the damping on the ball and on the floor, the ball's mass and spin
// (about x), and where the floor lies across the world's x and y.
struct Drop {
    IntegrationMethod method = IntegrationMethod::BackwardEuler;
    double step = 0.01;
    float ballDamping = 0.0f;
    float floorDamping = 0.0f;
    float mass = 0.1f;
    float spin = 0.0f;
    float away = 0.0f;
};

struct Bounce {
    // The highest the ball's bottom rises over the floor after it first meets it (the first
    // bounce's top).
    float height = -1.0f;
    // The largest energy (kinetic plus height over the floor) of any step over the drop's.
    float energyOverStart = 0.0f;
};

Scene* BounceScene(const testing::ContextPtr& context, const Drop& drop, Actor** ball) {
    Scene* scene = context->CreateScene("bounce");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = drop.method;
    scene->SetSolverParams(solver, error);
    RigidActorParams floor;
    floor.name = "floor";
    floor.isStatic = true;
    floor.contact.normalViscousDampingCoefficient = drop.floorDamping;
    floor.shape = testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -0.2f}, {2.0f, 2.0f, 0.2f}, error);
    floor.worldFromLocal.translation = {drop.away, drop.away, 0.0f};
    scene->CreateRigidActor(floor, error);
    std::vector<float> coordinates;
    std::vector<int> triangles;
    testing::MeshBall(kRadius, 2, coordinates, triangles);
    RigidActorParams params;
    params.name = "ball";
    params.shape = context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                               Span<const int>(triangles.data(), triangles.size()), error);
    params.mass = drop.mass;
    params.contact.normalViscousDampingCoefficient = drop.ballDamping;
    params.worldFromLocal.translation = {drop.away, drop.away, kRadius + kDrop};
    params.angularVelocity = NdArray<float, 3>{drop.spin, 0.0f, 0.0f};
    *ball = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// The ball's bottom over the floor and its energy per unit mass (its spin's as a solid sphere's).
float BottomOf(Actor* ball, Error& error) {
    return ball->GetCenterOfMassTransform(error).translation[2] - kRadius;
}
float EnergyOf(Actor* ball, Error& error) {
    const NdArray<float, 3> v = ball->GetLinearVelocity(error);
    const NdArray<float, 3> w = ball->GetAngularVelocity(error);
    const float spin = 0.2f * kRadius * kRadius * (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    return 0.5f * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + spin + kGravity * BottomOf(ball, error);
}

// The first bounce of the drop, in 1.5 s from its start.
Bounce BounceOf(const Drop& drop) {
    testing::ContextPtr context(CreateContext(0));
    Actor* ball = nullptr;
    Scene* scene = BounceScene(context, drop, &ball);
    Bounce bounce;
    if (ball == nullptr) {
        return bounce;
    }
    Error error;
    const float start = EnergyOf(ball, error);
    bool met = false;
    for (int s = 0; s < int(std::lround(1.5 / drop.step)) && error.IsOK(); ++s) {
        scene->Step(drop.step);
        const float bottom = BottomOf(ball, error);
        met = met || bottom < 0.005f;
        if (met) {
            bounce.height = std::max(bounce.height, bottom);
        }
        bounce.energyOverStart = std::max(bounce.energyOverStart, EnergyOf(ball, error) / start);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(met);
    return bounce;
}

float BounceHeight(IntegrationMethod method, double step, float damping) {
    Drop drop;
    drop.method = method;
    drop.step = step;
    drop.ballDamping = damping;
    drop.floorDamping = damping;
    return BounceOf(drop).height;
}

TEST(BallBounce, AnUndampedBallNeverBouncesAboveItsDropUnderAnyMethod) {
    for (const IntegrationMethod method : kMethods) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << testing::MethodName(method) << ", h " << step);
            const float bounce = BounceHeight(method, step, 0.0f);
            std::printf("ball dropped 1 m undamped, %-16s h %.4f: bounces %.4f m\n", testing::MethodName(method), step,
                        bounce);
            EXPECT_LE(bounce, kDrop);
        }
    }
}

float CalibratedDamping(float restitution) {
    Error error;
    const float damping =
        experimental::CalibrateNormalViscousDampingCoefficient(restitution, std::sqrt(2.0f * kGravity * kDrop), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return damping;
}

// With the calibrated damping on the ball and the floor, at the studio's steps, the bounce is e^2
// h0 within 20 % under every method (the impact's steps are Backward Euler's, the flight the
// method's), and no step raises the energy above the
// drop's by more than 1 % (the methods' own drift in free flight, 0.1 % at most).
TEST(BallBounce, ACalibratedRestitutionBouncesAsItSays) {
    std::vector<Drop> drops;
    for (const IntegrationMethod method : kMethods) {
        Drop drop;
        drop.method = method;
        drops.push_back(drop);
    }
    for (Drop drop : drops) {
        for (const float restitution : {0.3f, 0.5f, 0.8f}) {
            for (const double step : kSteps) {
                SCOPED_TRACE(::testing::Message()
                             << testing::MethodName(drop.method) << ", restitution " << restitution << ", h " << step);
                drop.step = step;
                drop.ballDamping = drop.floorDamping = CalibratedDamping(restitution);
                const Bounce bounce = BounceOf(drop);
                const float says = restitution * restitution * kDrop;
                std::printf("ball dropped 1 m, %-16s restitution %.1f (c %.4f s/m), h %.4f: bounces %.4f m, "
                            "e^2 h0 %.4f, energy at most %.4f of the start\n",
                            testing::MethodName(drop.method), restitution, drop.ballDamping, step, bounce.height, says,
                            bounce.energyOverStart);
                EXPECT_GE(bounce.height, 0.8f * says);
                EXPECT_LE(bounce.height, 1.2f * says);
                EXPECT_LE(bounce.energyOverStart, 1.01f);
            }
        }
    }
}

// The bounce is the restitution's for a heavy ball, far from the origin and spinning as it lands
// (friction turning its spin into sliding): restitution 0.5 at the studio's steps.
TEST(BallBounce, HeavyFarAndSpinningBallsBounceAlike) {
    struct Case {
        const char* name;
        float mass;
        float away;
        float spin;
    };
    for (const Case& c : {Case{"10 kg", 10.0f, 0.0f, 0.0f}, Case{"1 km from the origin", 0.1f, 1000.0f, 0.0f},
                          Case{"spinning 30 rad/s", 0.1f, 0.0f, 30.0f}}) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << c.name << ", h " << step);
            Drop drop;
            drop.step = step;
            drop.mass = c.mass;
            drop.away = c.away;
            drop.spin = c.spin;
            drop.ballDamping = drop.floorDamping = CalibratedDamping(0.5f);
            const Bounce bounce = BounceOf(drop);
            std::printf("ball %s dropped 1 m, restitution 0.5, h %.4f: bounces %.4f m, energy at most %.4f of the "
                        "start\n",
                        c.name, step, bounce.height, bounce.energyOverStart);
            EXPECT_GE(bounce.height, 0.8f * 0.25f);
            EXPECT_LE(bounce.height, 1.2f * 0.25f);
            EXPECT_LE(bounce.energyOverStart, 1.01f);
        }
    }
}

// A pair's damping is the geometric mean of its bodies': on the ball alone (the floor left at 0)
// the pair is undamped and the ball bounces as an undamped one does.
TEST(BallBounce, DampingOnTheBallAloneDampsNothing) {
    for (const double step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        Drop drop;
        drop.step = step;
        drop.ballDamping = CalibratedDamping(0.5f);
        const float alone = BounceOf(drop).height;
        EXPECT_EQ(alone, BounceHeight(IntegrationMethod::BackwardEuler, step, 0.0f));
        EXPECT_LT(alone, 0.01f);
    }
}

// The bounce a run gives is the state's: captured in the middle of the impact (at 1/60 s the ball
// meets the floor in one step and leaves it in the next), restored and stepped again, the run
// bounces to the same bits.
TEST(BallBounce, ARestoredRunBouncesAlike) {
    testing::ContextPtr context(CreateContext(0));
    Drop drop;
    drop.step = 1.0 / 60.0;
    drop.ballDamping = drop.floorDamping = CalibratedDamping(0.5f);
    Actor* ball = nullptr;
    Scene* scene = BounceScene(context, drop, &ball);
    ASSERT_NE(ball, nullptr);
    Error error;
    for (int s = 0; s < 100 && BottomOf(ball, error) > 0.005f; ++s) {
        scene->Step(drop.step);
    }
    ASSERT_LT(BottomOf(ball, error), 0.005f);
    ASSERT_LT(ball->GetLinearVelocity(error)[2], -1.0f) << "the impact is to go on over the next step";
    const StateHandle state = scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto run = [&]() {
        std::vector<float> heights;
        for (int s = 0; s < 20; ++s) {
            scene->Step(drop.step);
            heights.push_back(BottomOf(ball, error));
        }
        return heights;
    };
    const std::vector<float> first = run();
    EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.2f) << "the run did not bounce";
    scene->RestoreState(state, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(run(), first);
}

} // namespace
} // namespace tarvo
