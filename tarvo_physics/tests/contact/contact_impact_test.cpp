// The impact law of damped pairs beyond the dropped ball: bodies with damping that rest stay at
// rest, a damped cube dropped on a damped floor bounces and comes to rest without gaining energy,
// and two damped balls meeting head-on leave at the restitution their damping gives, their
// momentum kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_contact_calibration.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"
#include "testing/mesh_ball.h"

namespace tarvo {
namespace {

constexpr float kGravity = 9.81f;
const double kSteps[] = {1.0 / 60.0, 0.01, 1.0 / 240.0};

float Length(const NdArray<float, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The damping a restitution of 0.5 gives at the speed of a 1 m fall.
float HalfRestitutionDamping() {
    Error error;
    const float damping =
        experimental::CalibrateNormalViscousDampingCoefficient(0.5f, std::sqrt(2.0f * kGravity * 1.0f), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return damping;
}

// A scene under gravity over a damped static floor box, its top at z = 0.
Scene* DampedFloorScene(Context* context, float damping) {
    Scene* scene = testing::BackwardEulerScene(context, "damped");
    Error error;
    RigidActorParams floor;
    floor.name = "floor";
    floor.isStatic = true;
    floor.contact.normalViscousDampingCoefficient = damping;
    floor.shape = testing::BoxSurfaceShape(context, {-2.0f, -2.0f, -0.2f}, {4.0f, 4.0f, 0.2f}, error);
    scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

Actor* DampedCube(Context* context, Scene* scene, const TransformRT& pose, float damping) {
    Error error;
    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = testing::CentredCube(context, error);
    cube.mass = 1.0f;
    cube.worldFromLocal = pose;
    cube.contact.normalViscousDampingCoefficient = damping;
    Actor* actor = scene->CreateRigidActor(cube, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

// Kinetic (linear) plus height energy of the cubes, per the cubes' 1 kg each.
float EnergyOf(const std::vector<Actor*>& cubes, Error& error) {
    float energy = 0.0f;
    for (Actor* cube : cubes) {
        const float v = Length(cube->GetLinearVelocity(error));
        energy += 0.5f * v * v + kGravity * cube->GetCenterOfMassTransform(error).translation[2];
    }
    return energy;
}

// A damped cube set down on the damped floor and a damped stack of three, each 1 mm above what it
// rests on: over 2 s at the studio's steps, from 0.2 s on no cube moves faster than 5 mm/s and
// none leaves its place by 1 mm.
TEST(ContactImpact, DampedBodiesAtRestStayAtRest) {
    constexpr float kGap = 1e-3f;
    const float damping = HalfRestitutionDamping();
    for (const int count : {1, 3}) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << count << " cubes, h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = DampedFloorScene(context.get(), damping);
            std::vector<Actor*> cubes;
            std::vector<float> heights;
            for (int i = 0; i < count; ++i) {
                TransformRT pose;
                pose.translation = {0.0f, 0.0f, (testing::kContactCube + kGap) * (float(i) + 0.5f)};
                cubes.push_back(DampedCube(context.get(), scene, pose, damping));
            }
            Error error;
            float fastest = 0.0f;
            float farthest = 0.0f;
            const int steps = int(std::lround(2.0 / step));
            for (int s = 0; s < steps && error.IsOK(); ++s) {
                scene->Step(step);
                if (s == int(std::lround(0.2 / step))) {
                    for (Actor* cube : cubes) {
                        heights.push_back(cube->GetCenterOfMassTransform(error).translation[2]);
                    }
                }
                if (heights.empty()) {
                    continue;
                }
                for (size_t i = 0; i < cubes.size(); ++i) {
                    fastest = std::max(fastest, Length(cubes[i]->GetLinearVelocity(error)));
                    farthest = std::max(
                        farthest, std::abs(cubes[i]->GetCenterOfMassTransform(error).translation[2] - heights[i]));
                }
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            std::printf("%d damped cubes at rest, h %.4f: fastest %.2e m/s, farthest %.2e m\n", count, step, fastest,
                        farthest);
            EXPECT_LT(fastest, 5e-3f);
            EXPECT_LT(farthest, 1e-3f);
        }
    }
}

// A damped cube dropped 0.3 m onto the damped floor, flat and tipped 30 degrees about an edge's
// axis: it bounces, no step raises its energy by more than 1 % of the start, and after 3 s it
// rests (under 1 cm/s) on the floor.
TEST(ContactImpact, ADampedCubeDroppedComesToRest) {
    const float damping = HalfRestitutionDamping();
    for (const float tip : {0.0f, 0.5236f}) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << "tipped " << tip << " rad, h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = DampedFloorScene(context.get(), damping);
            TransformRT pose;
            pose.rotation = {std::sin(0.5f * tip), 0.0f, 0.0f, std::cos(0.5f * tip)};
            pose.translation = {0.0f, 0.0f, 0.3f + testing::kContactCube};
            const std::vector<Actor*> cubes{DampedCube(context.get(), scene, pose, damping)};
            Error error;
            const float start = EnergyOf(cubes, error);
            // The energy is measured from the cube's resting height.
            const float rest = kGravity * 0.5f * testing::kContactCube;
            float highest = 0.0f;
            float bounce = 0.0f;
            bool met = false;
            for (int s = 0; s < int(std::lround(3.0 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                highest = std::max(highest, (EnergyOf(cubes, error) - rest) / (start - rest));
                const float z = cubes[0]->GetCenterOfMassTransform(error).translation[2];
                met = met || z < 0.1f;
                if (met) {
                    bounce = std::max(bounce, z - 0.5f * testing::kContactCube);
                }
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            const float speed = Length(cubes[0]->GetLinearVelocity(error));
            const float z = cubes[0]->GetCenterOfMassTransform(error).translation[2];
            std::printf("damped cube dropped 0.3 m tipped %.2f rad, h %.4f: bounces %.4f m, energy at most %.4f of the "
                        "start, ends at %.4f m/s, z %.4f m\n",
                        tip, step, bounce, highest, speed, z);
            EXPECT_GT(bounce, 0.01f);
            EXPECT_LE(highest, 1.01f);
            EXPECT_LT(speed, 0.01f);
            EXPECT_NEAR(z, 0.5f * testing::kContactCube, 2e-3f);
        }
    }
}

// A damped cube dropped 0.3 m flat onto a damped cube resting on the damped floor bounces as off
// the floor within 20 % (the lower cube, held by the floor, takes no share; at 1/60 s the step that
// meets it slows the two before a contact is held at its end, and the approach is that step's),
// no energy is gained and both rest after 2 s, the upper one on the lower.
TEST(ContactImpact, ACubeDroppedOnARestingCubeBouncesAsOffTheFloor) {
    const float damping = HalfRestitutionDamping();
    for (const double step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        float bounces[2] = {0.0f, 0.0f};
        for (const int below : {0, 1}) {
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = DampedFloorScene(context.get(), damping);
            std::vector<Actor*> cubes;
            TransformRT pose;
            const float base = 0.5f * testing::kContactCube + testing::kContactCube * float(below);
            if (below != 0) {
                pose.translation = {0.0f, 0.0f, 0.5f * testing::kContactCube};
                cubes.push_back(DampedCube(context.get(), scene, pose, damping));
            }
            pose.translation = {0.0f, 0.0f, base + 0.3f};
            Actor* top = DampedCube(context.get(), scene, pose, damping);
            cubes.push_back(top);
            Error error;
            const float rest = kGravity * (0.5f * testing::kContactCube * float(cubes.size() * cubes.size()));
            const float start = EnergyOf(cubes, error) - rest;
            float highest = 0.0f;
            bool met = false;
            for (int s = 0; s < int(std::lround(2.0 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                const float z = top->GetCenterOfMassTransform(error).translation[2] - base;
                met = met || z < 0.005f;
                if (met) {
                    bounces[below] = std::max(bounces[below], z);
                }
                highest = std::max(highest, (EnergyOf(cubes, error) - rest) / start);
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_LE(highest, 1.01f) << below;
            for (Actor* cube : cubes) {
                EXPECT_LT(Length(cube->GetLinearVelocity(error)), 0.01f) << below;
            }
            EXPECT_NEAR(top->GetCenterOfMassTransform(error).translation[2], base, 2e-3f) << below;
        }
        std::printf("damped cube dropped 0.3 m, h %.4f: bounces %.4f m off the floor, %.4f m off a resting cube\n",
                    step, bounces[0], bounces[1]);
        EXPECT_NEAR(bounces[1], bounces[0], 0.2f * bounces[0]);
    }
}

// A damped cube dropped 0.3 m flat across the seam of two damped floor tiles meets both at once,
// each pair giving its share of the bounce at its own contact: no energy is gained and it comes to
// rest on the tiles (the bounce is printed beside one floor's: each pair's impulse at its own
// contact turns the cube, docs/decisions.md).
TEST(ContactImpact, ACubeDroppedOnASeamGainsNothingAndRests) {
    const float damping = HalfRestitutionDamping();
    for (const double step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        float bounces[2] = {0.0f, 0.0f};
        for (const int tiles : {1, 2}) {
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = testing::BackwardEulerScene(context.get(), "seam");
            Error error;
            for (int t = 0; t < tiles; ++t) {
                RigidActorParams tile;
                tile.name = "tile";
                tile.isStatic = true;
                tile.contact.normalViscousDampingCoefficient = damping;
                const float x = tiles == 1 ? -2.0f : (t == 0 ? -2.0f : 0.0f);
                const float width = tiles == 1 ? 4.0f : 2.0f;
                tile.shape = testing::BoxSurfaceShape(context.get(), {x, -2.0f, -0.2f}, {width, 4.0f, 0.2f}, error);
                scene->CreateRigidActor(tile, error);
            }
            TransformRT pose;
            pose.translation = {0.0f, 0.0f, 0.5f * testing::kContactCube + 0.3f};
            const std::vector<Actor*> cubes{DampedCube(context.get(), scene, pose, damping)};
            const float rest = kGravity * 0.5f * testing::kContactCube;
            const float start = EnergyOf(cubes, error) - rest;
            float highest = 0.0f;
            bool met = false;
            for (int s = 0; s < int(std::lround(3.0 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                const float z = cubes[0]->GetCenterOfMassTransform(error).translation[2] - 0.5f * testing::kContactCube;
                met = met || z < 0.005f;
                if (met) {
                    bounces[tiles - 1] = std::max(bounces[tiles - 1], z);
                }
                highest = std::max(highest, (EnergyOf(cubes, error) - rest) / start);
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_LE(highest, 1.01f) << tiles;
            EXPECT_GT(bounces[tiles - 1], 0.05f) << tiles;
            EXPECT_LT(Length(cubes[0]->GetLinearVelocity(error)), 0.01f) << tiles;
            EXPECT_NEAR(cubes[0]->GetCenterOfMassTransform(error).translation[2], 0.5f * testing::kContactCube, 2e-3f)
                << tiles;
        }
        std::printf("damped cube dropped 0.3 m, h %.4f: bounces %.4f m off one floor, %.4f m across a seam\n", step,
                    bounces[0], bounces[1]);
    }
}

// A damped cube slid at 3 m/s over the damped floor (friction 0.5) meets no impact: it slides the
// 0.917 m its friction gives within 10 %, as far as an undamped one within 1 mm, and stays on the
// floor.
TEST(ContactImpact, ADampedCubeSlidesAsAnUndampedOne) {
    for (const double step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        float slid[2] = {0.0f, 0.0f};
        float highest[2] = {0.0f, 0.0f};
        for (const int damped : {0, 1}) {
            const float damping = damped != 0 ? HalfRestitutionDamping() : 0.0f;
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = DampedFloorScene(context.get(), damping);
            TransformRT pose;
            pose.translation = {-1.0f, 0.0f, 0.5f * testing::kContactCube};
            Actor* cube = DampedCube(context.get(), scene, pose, damping);
            Error error;
            cube->SetVelocity({3.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
            for (int s = 0; s < int(std::lround(1.0 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                highest[damped] = std::max(highest[damped], cube->GetCenterOfMassTransform(error).translation[2] -
                                                                0.5f * testing::kContactCube);
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            slid[damped] = cube->GetCenterOfMassTransform(error).translation[0] + 1.0f;
        }
        std::printf("cube slid at 3 m/s, h %.4f: %.4f m undamped, %.4f m damped, at most %.2e m up\n", step, slid[0],
                    slid[1], highest[1]);
        EXPECT_NEAR(slid[1], 0.917f, 0.0917f);
        EXPECT_NEAR(slid[1], slid[0], 1e-3f);
        EXPECT_LT(highest[1], 2e-3f);
    }
}

// Two damped 5 cm balls of 0.1 kg meeting head-on at 2 m/s each, without gravity: they leave at
// the restitution their damping gives for the 4 m/s approach (within 20 %), their momentum kept
// and their energy no higher than it was; the struck ball's collider the mesh's default or a
// Sphere.
TEST(ContactImpact, TwoDampedBallsMeetHeadOn) {
    constexpr float kRadius = 0.05f;
    constexpr float kRestitution = 0.5f;
    Error calibration;
    const float damping = experimental::CalibrateNormalViscousDampingCoefficient(kRestitution, 4.0f, calibration);
    ASSERT_TRUE(calibration.IsOK()) << calibration.GetMessage();
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Sphere}) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << "collider " << int(collider) << ", h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = testing::BackwardEulerScene(context.get(), "balls");
            scene->SetGravity({0.0f, 0.0f, 0.0f});
            std::vector<float> coordinates;
            std::vector<int> triangles;
            testing::MeshBall(kRadius, 2, coordinates, triangles);
            Error error;
            const ShapeHandle shape =
                context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                            Span<const int>(triangles.data(), triangles.size()), error);
            std::vector<Actor*> balls;
            for (const float side : {-1.0f, 1.0f}) {
                RigidActorParams ball;
                ball.name = "ball";
                ball.shape = shape;
                ball.mass = 0.1f;
                ball.colliderType = collider;
                ball.contact.normalViscousDampingCoefficient = damping;
                ball.worldFromLocal.translation = {side * 0.3f, 0.0f, 0.0f};
                ball.linearVelocity = NdArray<float, 3>{-side * 2.0f, 0.0f, 0.0f};
                balls.push_back(scene->CreateRigidActor(ball, error));
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            for (int s = 0; s < int(std::lround(0.3 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
            }
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            const NdArray<float, 3> a = balls[0]->GetLinearVelocity(error);
            const NdArray<float, 3> b = balls[1]->GetLinearVelocity(error);
            const float leave = b[0] - a[0];
            const float momentum = 0.1f * (a[0] + b[0]);
            const float energy = 0.05f * (a[0] * a[0] + b[0] * b[0]);
            std::printf("damped balls (collider %d) head-on at 4 m/s, h %.4f: leave at %.4f m/s (e v %.4f), momentum "
                        "%.2e, energy %.4f of 0.4 J\n",
                        int(collider), step, leave, kRestitution * 4.0f, momentum, energy);
            EXPECT_GE(leave, 0.8f * kRestitution * 4.0f);
            EXPECT_LE(leave, 1.2f * kRestitution * 4.0f);
            EXPECT_NEAR(momentum, 0.0f, 1e-4f);
            EXPECT_LE(energy, 0.4f);
        }
    }
}

} // namespace
} // namespace tarvo
