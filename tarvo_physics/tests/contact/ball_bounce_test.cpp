// A 5 cm mesh ball dropped 1 m onto a static floor never bounces higher than it fell, under any
// integration method at the studio's steps: a step that may meet a collider is taken by Backward
// Euler whatever the scene's method (a stiff contact gains energy under the others). With the
// damping CalibrateNormalViscousDampingCoefficient gives for a restitution the bounce is no higher
// than that restitution's; at these steps Backward Euler's own damping of the stiff contact takes
// most of it (the calibration's header says so).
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

// The highest the ball's bottom rises over the floor after it first meets it, in 1.5 s from its
// drop (the first bounce's top), with the contact damping given.
float BounceHeight(IntegrationMethod method, double step, float damping) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("bounce");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = method;
    scene->SetSolverParams(solver, error);
    RigidActorParams floor;
    floor.name = "floor";
    floor.isStatic = true;
    floor.contact.normalViscousDampingCoefficient = damping;
    floor.shape = testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -0.2f}, {2.0f, 2.0f, 0.2f}, error);
    scene->CreateRigidActor(floor, error);
    std::vector<float> coordinates;
    std::vector<int> triangles;
    testing::MeshBall(kRadius, 2, coordinates, triangles);
    RigidActorParams ball;
    ball.name = "ball";
    ball.shape = context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                             Span<const int>(triangles.data(), triangles.size()), error);
    ball.mass = 0.1f;
    ball.contact.normalViscousDampingCoefficient = damping;
    ball.worldFromLocal.translation = {0.0f, 0.0f, kRadius + kDrop};
    Actor* actor = scene->CreateRigidActor(ball, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    if (actor == nullptr) {
        return -1.0f;
    }
    bool met = false;
    float highest = 0.0f;
    for (int s = 0; s < int(std::lround(1.5 / step)) && error.IsOK(); ++s) {
        scene->Step(step);
        const float bottom = actor->GetCenterOfMassTransform(error).translation[2] - kRadius;
        met = met || bottom < 0.005f;
        if (met) {
            highest = std::max(highest, bottom);
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(met);
    return highest;
}

TEST(BallBounce, AnUndampedBallNeverBouncesAboveItsDropUnderAnyMethod) {
    const IntegrationMethod methods[] = {IntegrationMethod::BackwardEuler,
                                         IntegrationMethod::BDF2,
                                         IntegrationMethod::BDF3,
                                         IntegrationMethod::DIRK22,
                                         IntegrationMethod::DIRK23,
                                         IntegrationMethod::DIRK33,
                                         IntegrationMethod::SymplecticDIRK12,
                                         IntegrationMethod::SymplecticDIRK22};
    for (const IntegrationMethod method : methods) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << testing::MethodName(method) << ", h " << step);
            const float bounce = BounceHeight(method, step, 0.0f);
            std::printf("ball dropped 1 m undamped, %-16s h %.4f: bounces %.4f m\n", testing::MethodName(method), step, bounce);
            EXPECT_LE(bounce, kDrop);
        }
    }
}

// With the calibrated damping, no bounce above e^2 h0 by more than 20 % (the figures say how far
// below it the bounce stays).
TEST(BallBounce, ACalibratedRestitutionBouncesNoHigherThanItSays) {
    const float impact = std::sqrt(2.0f * kGravity * kDrop);
    for (const float restitution : {0.3f, 0.5f, 0.8f}) {
        Error error;
        const float damping = experimental::CalibrateNormalViscousDampingCoefficient(restitution, impact, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << "restitution " << restitution << ", h " << step);
            const float bounce = BounceHeight(IntegrationMethod::BackwardEuler, step, damping);
            const float says = restitution * restitution * kDrop;
            std::printf("ball dropped 1 m, restitution %.1f (c %.4f s/m), h %.4f: bounces %.4f m, e^2 h0 %.4f\n",
                        restitution, damping, step, bounce, says);
            EXPECT_LE(bounce, 1.2f * says);
        }
    }
}

} // namespace
} // namespace tarvo
