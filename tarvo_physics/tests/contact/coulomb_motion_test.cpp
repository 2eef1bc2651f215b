// A 0.1 m cube on the ground moves as a rigid block under Coulomb friction does, light or heavy
// (at the default penalty a heavy one would press the contact millimetres deep), near the origin
// or far from it: pushed above friction it speeds up at (F - mu m g) / m, set sliding it stops
// after v^2 / (2 mu g) and stays, upright throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

using testing::Tilt;

constexpr float kCube = 0.1f;
constexpr float kGravity = 9.81f;
constexpr float kMu = 0.5f;
constexpr double kStep = 0.01;

struct Motion {
    float speed = 0.0f;       // along x at the end
    float travel = 0.0f;      // along x over the measured motion
    float travelBack = 0.0f;  // from the farthest x reached back to the end
    float restSpeed = 0.0f;   // the largest speed over the last 0.5 s
    float largestTilt = 0.0f; // over the measured motion
    float endTilt = 0.0f;
};

// A cube of the mass resting at x0 for 50 steps, then either pushed along x at 1.4 mu m g for
// 1 s, or set sliding at 2 m/s for 1.5 s. `tight` solves every stage to where the iterations stop
// changing the residual. With a slab mass the cube rests on a movable 2 x 2 x 0.1 m slab of that
// mass on the ground instead of on the ground itself. With a down push the cube is pushed down by
// that many times its weight throughout, and the push along x and the sliding speed grow with the
// load it makes (the slide lasting as long).
Motion CubeMotion(float mass, float x0, bool pushed, bool tight, float slabMass = 0.0f, float downPush = 0.0f) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "coulomb motion");
    Error error;
    if (tight) {
        testing::SolveStagesTightly(scene);
    }
    const float h = 0.5f * kCube;
    float base = 0.0f;
    if (slabMass > 0.0f) {
        RigidActorParams slab;
        slab.name = "slab";
        slab.shape = testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -0.05f}, {2.0f, 2.0f, 0.1f}, error);
        slab.colliderType = ColliderType::Box;
        slab.mass = slabMass;
        slab.contact.coulombFrictionCoefficient = kMu;
        slab.worldFromLocal.translation = {x0, 0.0f, 0.05f};
        scene->CreateRigidActor(slab, error);
        base = 0.1f;
    }
    RigidActorParams params;
    params.name = "cube";
    params.shape = testing::BoxSurfaceShape(context.get(), {-h, -h, -h}, {kCube, kCube, kCube}, error);
    params.mass = mass;
    params.contact.coulombFrictionCoefficient = kMu;
    params.worldFromLocal.translation = {x0, 0.0f, base + h};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Motion out;
    if (cube == nullptr) {
        return out;
    }
    const float down = -downPush * mass * kGravity;
    if (downPush > 0.0f) {
        const int dofs[] = {2};
        const float forces[] = {down};
        cube->SetExternalForcesOnDofs(dofs, forces, error);
    }
    for (int s = 0; s < 50; ++s) {
        scene->Step(kStep);
    }
    const float start = cube->GetCenterOfMassTransform(error).translation[0];
    int steps = 100;
    if (pushed) {
        const int dofs[] = {0, 2};
        const float forces[] = {1.4f * kMu * mass * kGravity * (1.0f + downPush), down};
        cube->SetExternalForcesOnDofs(dofs, forces, error);
    } else {
        cube->SetVelocity({2.0f * (1.0f + downPush), 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
        steps = 150;
    }
    float farthest = start;
    for (int s = 0; s < steps; ++s) {
        scene->Step(kStep);
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        const NdArray<float, 3> v = cube->GetLinearVelocity(error);
        farthest = std::max(farthest, pose.translation[0]);
        out.largestTilt = std::max(out.largestTilt, Tilt(pose));
        if (s >= steps - 50) {
            out.restSpeed = std::max(out.restSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        }
    }
    const TransformRT pose = cube->GetCenterOfMassTransform(error);
    out.speed = cube->GetLinearVelocity(error)[0];
    out.travel = pose.translation[0] - start;
    out.travelBack = farthest - pose.translation[0];
    out.endTilt = Tilt(pose);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// The pushed cube reaches the speed of a rigid block, the slid one stops where a rigid block
// does, both upright.
void ExpectRigidBlockMotion(const Motion& push, const Motion& slide, float pushedSpeed, float slideDistance) {
    EXPECT_NEAR(push.speed, pushedSpeed, 0.1f * pushedSpeed);
    // A rigid cube does not tip below mu = 1; this one tips past about 0.12 rad.
    EXPECT_LT(push.largestTilt, 0.05f);
    EXPECT_NEAR(slide.travel, slideDistance, 0.05f * slideDistance);
    EXPECT_LT(slide.largestTilt, 0.05f);
    // Then at rest, upright, where it stopped: friction sends it nowhere.
    EXPECT_LT(slide.restSpeed, 0.01f);
    EXPECT_LT(slide.endTilt, 0.01f);
    EXPECT_LT(slide.travelBack, 0.002f);
}

// 1 kg presses the ground at 1 kPa, 1000 kg at 1 MPa. At 100 m a coordinate rounds at 7.6 um;
// there the rows are solved both with the default stop and tightly (the contact law alone). The
// rows on a movable slab ten times heavier than the cube, which friction alone cannot move, take
// the contacts between two moving bodies.
TEST(CoulombMotion, APushedAndASlidingCubeMoveAsARigidBlockAtEveryMass) {
    struct Row {
        float mass;
        float x0;
        bool tight;
        float slabMass;
    };
    std::vector<Row> rows;
    for (const float x0 : {0.0f, 10.0f}) {
        for (const float mass : {1.0f, 100.0f, 1000.0f}) {
            rows.push_back({mass, x0, false, 0.0f});
        }
    }
    for (const float mass : {1.0f, 1000.0f}) {
        rows.push_back({mass, 100.0f, false, 0.0f});
        rows.push_back({mass, 100.0f, true, 0.0f});
    }
    for (const float mass : {1.0f, 100.0f}) {
        rows.push_back({mass, 0.0f, false, 10.0f * mass});
    }
    const float pushedSpeed = (1.4f - 1.0f) * kMu * kGravity * 1.0f;
    const float slideDistance = 2.0f * 2.0f / (2.0f * kMu * kGravity);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.mass << " kg at x = " << row.x0 << " m"
                                          << (row.tight ? ", tight solve" : "") << (row.slabMass > 0.0f ? ", on a slab" : ""));
        const Motion push = CubeMotion(row.mass, row.x0, true, row.tight, row.slabMass);
        const Motion slide = CubeMotion(row.mass, row.x0, false, row.tight, row.slabMass);
        std::printf("%6.0f kg at x = %5.1f m%s%s: pushed %.3f m/s (tilt up to %.4f); slid %.3f m, back %.2g m "
                    "(tilt up to %.4f, at rest %.2g rad, %.2g m/s)\n",
                    row.mass, row.x0, row.tight ? " (tight)" : "", row.slabMass > 0.0f ? " on a slab" : "",
                    push.speed, push.largestTilt, slide.travel, slide.travelBack, slide.largestTilt, slide.endTilt,
                    slide.restSpeed);
        ExpectRigidBlockMotion(push, slide, pushedSpeed, slideDistance);
    }
}

// Pushed down by nine times its weight, a cube presses the ground with ten times it: friction
// holds it with mu (m g + F), so pushed along x at 1.4 times that it speeds up at
// 0.4 mu (m g + F) / m, and set sliding at 20 m/s it stops after v^2 m / (2 mu (m g + F)), as
// long as one unpushed at 2 m/s. The contact's stiffness follows the push, so a 1000 kg cube
// pushed with 88 kN (9 MPa) moves as a 1 kg one does, near the origin and far from it.
TEST(CoulombMotion, ACubePushedDownSlidesAgainstTheFrictionOfItsWeightAndThePush) {
    struct Row {
        float mass;
        float x0;
    };
    const Row rows[] = {{1.0f, 0.0f}, {1000.0f, 0.0f}, {1.0f, 100.0f}, {1000.0f, 100.0f}};
    constexpr float kDown = 9.0f;
    const float pushedSpeed = (1.4f - 1.0f) * kMu * kGravity * (1.0f + kDown) * 1.0f;
    const float slideSpeed = 2.0f * (1.0f + kDown);
    const float slideDistance = slideSpeed * slideSpeed / (2.0f * kMu * kGravity * (1.0f + kDown));
    std::vector<Motion> pushes;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.mass << " kg at x = " << row.x0 << " m");
        const Motion push = CubeMotion(row.mass, row.x0, true, false, 0.0f, kDown);
        const Motion slide = CubeMotion(row.mass, row.x0, false, false, 0.0f, kDown);
        pushes.push_back(push);
        std::printf("%6.0f kg at x = %5.1f m pushed down by %g m g: pushed %.3f m/s (expected %.3f, tilt up to "
                    "%.4f); slid %.4f m (expected %.4f), back %.2g m (tilt up to %.4f, at rest %.2g m/s)\n",
                    row.mass, row.x0, kDown, push.speed, pushedSpeed, push.largestTilt, slide.travel, slideDistance,
                    slide.travelBack, slide.largestTilt, slide.restSpeed);
        ExpectRigidBlockMotion(push, slide, pushedSpeed, slideDistance);
    }
    // Heavy or light, the same motion: pressed by its own weight's stiffness alone the heavy cube
    // turned further into the push (0.022 rad against 0.017) and lagged behind.
    for (size_t light = 0; light + 1 < pushes.size(); light += 2) {
        SCOPED_TRACE(::testing::Message() << "at x = " << rows[light].x0 << " m");
        EXPECT_NEAR(pushes[light + 1].speed, pushes[light].speed, 1e-3f * pushedSpeed);
        EXPECT_NEAR(pushes[light + 1].largestTilt, pushes[light].largestTilt, 1e-3f);
    }
}

} // namespace
} // namespace tarvo
