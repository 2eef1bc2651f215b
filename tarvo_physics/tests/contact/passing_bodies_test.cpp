// Two moving bodies that would pass each other whole within one step meet instead: two cubes
// thrown head-on bounce apart, and a cube thrown at a free thin plate pushes it, whatever collider
// the cubes get, with the same bits on any worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/box_surface_mesh.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kCube = 0.1f;
constexpr double kStep = 0.01;
constexpr int kSteps = 30;
constexpr int kDiverged = int(ConvergenceStatus::Diverged);

// A free rigid box of `size` and `mass` from a triangle mesh, centred at x = `at` (y = `across`,
// z = `up`), moving along x at `speed`; the collider given, or the default one for Auto.
Actor* AddBox(Context* context, Scene* scene, const char* name, const Vec3& size, float mass, float at, float speed,
              ColliderType collider, float across = 0.0f, float up = 0.0f) {
    Error error;
    RigidActorParams params;
    params.name = name;
    params.shape = testing::BoxSurfaceShape(context, {-0.5f * size[0], -0.5f * size[1], -0.5f * size[2]}, size, error);
    params.mass = mass;
    if (collider != ColliderType::Auto) {
        params.colliderType = collider;
    }
    params.worldFromLocal.translation = {at, across, up};
    params.linearVelocity = Vec3{speed, 0.0f, 0.0f};
    Actor* actor = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

// What a run of two bodies thrown at each other along x did: the least gap between the first's
// centre and the second's over the steps (negative once they passed), their speeds along x at
// the end, the Diverged steps and both last poses (for comparing worker counts).
struct Meeting {
    float leastGap = 1e9f;
    // The least distance between their centres.
    float leastDistance = 1e9f;
    float firstSpeed = 0.0f;
    float secondSpeed = 0.0f;
    int diverged = 0;
    TransformRT first;
    TransformRT second;
};

Meeting StepMeeting(Scene* scene, Actor* first, Actor* second) {
    Error error;
    Meeting out;
    for (int s = 0; s < kSteps; ++s) {
        scene->Step(kStep);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        out.first = first->GetCenterOfMassTransform(error);
        out.second = second->GetCenterOfMassTransform(error);
        out.leastGap = std::min(out.leastGap, out.second.translation[0] - out.first.translation[0]);
        const Vec3 apart = vec3::Sub(out.second.translation, out.first.translation);
        out.leastDistance = std::min(out.leastDistance, std::sqrt(vec3::Dot(apart, apart)));
    }
    out.firstSpeed = first->GetLinearVelocity(error)[0];
    out.secondSpeed = second->GetLinearVelocity(error)[0];
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

testing::ContextPtr MeetingContext(int workers, Scene*& scene, bool gravity = false) {
    testing::ContextPtr context(CreateContext(workers));
    scene = context->CreateScene("passing bodies");
    scene->SetGravity({0.0f, 0.0f, gravity ? -9.81f : 0.0f});
    return context;
}

// Two 0.1 m, 1 kg cubes with their centres `apart` (0.1 m between their faces by default), each at
// `speed` toward the other, falling under gravity where `gravity`.
Meeting CubesHeadOn(int workers, ColliderType collider, float speed, float apart = 2.0f * kCube, bool gravity = false) {
    Scene* scene = nullptr;
    testing::ContextPtr context = MeetingContext(workers, scene, gravity);
    const Vec3 size{kCube, kCube, kCube};
    Actor* left = AddBox(context.get(), scene, "left", size, 1.0f, -0.5f * apart, speed, collider);
    Actor* right = AddBox(context.get(), scene, "right", size, 1.0f, 0.5f * apart, -speed, collider);
    return StepMeeting(scene, left, right);
}

// The same cubes side by side, 1.5 mm apart across their way (within their volumes' padding, so
// that they are tested as a pair, out of their contacts' reach): they pass each other untouched.
Meeting CubesSideBySide(int workers, ColliderType collider, float speed) {
    constexpr float kGap = 0.0015f;
    Scene* scene = nullptr;
    testing::ContextPtr context = MeetingContext(workers, scene);
    const Vec3 size{kCube, kCube, kCube};
    Actor* left = AddBox(context.get(), scene, "left", size, 1.0f, -kCube, speed, collider);
    Actor* right = AddBox(context.get(), scene, "right", size, 1.0f, kCube, -speed, collider, kCube + kGap);
    return StepMeeting(scene, left, right);
}

// A cube at `speed` past another at rest, 6 mm clear of its edge across the way and 3 cm off its
// middle the other way: the line between their middles is aslant, and across it their boxes overlap.
Meeting CubePastAnothersEdge(int workers, ColliderType collider, float speed) {
    Scene* scene = nullptr;
    testing::ContextPtr context = MeetingContext(workers, scene);
    const Vec3 size{kCube, kCube, kCube};
    Actor* moving = AddBox(context.get(), scene, "moving", size, 1.0f, -3.0f * kCube, speed, collider,
                           kCube + 0.006f, 0.03f);
    Actor* resting = AddBox(context.get(), scene, "resting", size, 1.0f, 0.0f, 0.0f, collider);
    const Meeting run = StepMeeting(scene, moving, resting);
    Error error;
    // Untouched: at rest where it was, to rounding.
    const Vec3 rested = resting->GetCenterOfMassTransform(error).translation;
    EXPECT_LT(std::fabs(rested[0]) + std::fabs(rested[1]) + std::fabs(rested[2]), 1e-6f);
    return run;
}

// A 0.1 m, 1 kg cube at `speed` toward a free 1 kg plate 1 cm thick and 0.5 x 0.5 m across at
// rest, its face 0.1 m ahead of the cube's.
Meeting CubeAtAFreePlate(int workers, ColliderType collider, float speed) {
    Scene* scene = nullptr;
    testing::ContextPtr context = MeetingContext(workers, scene);
    constexpr float kPlate = 0.01f;
    Actor* cube = AddBox(context.get(), scene, "cube", {kCube, kCube, kCube}, 1.0f, -kCube, speed, collider);
    const float plateAt = -0.5f * kCube + kCube + 0.5f * kPlate;
    Actor* plate = AddBox(context.get(), scene, "plate", {kPlate, 0.5f, 0.5f}, 1.0f, plateAt, 0.0f, collider);
    return StepMeeting(scene, cube, plate);
}

// A run of the scene `meet` makes on 0 workers, checked to step to the same bits on 3, and printed.
Meeting MeetOnAnyWorkers(const std::function<Meeting(int, ColliderType, float)>& meet, const char* what,
                         ColliderType collider, float speed) {
    const Meeting alone = meet(0, collider, speed);
    const Meeting shared = meet(3, collider, speed);
    std::printf("%s, %s colliders at %5.0f m/s: least gap %.4f m, speeds %.3f %.3f m/s, %d Diverged\n", what,
                testing::ColliderName(collider), speed, alone.leastGap, alone.firstSpeed, alone.secondSpeed,
                alone.diverged);
    EXPECT_EQ(alone.first, shared.first);
    EXPECT_EQ(alone.second, shared.second);
    return alone;
}

class PassingBodies : public testing::LogCaptureTest {};

// Cubes thrown head-on meet, bounce apart and never pass, whatever their collider and speed, the
// same on 0 and 3 workers: their centres never come closer than 9 cm (their faces 1 cm into each
// other) and at most 5 steps end Diverged. Within one step they swapped places (every step
// Converged, from 15 m/s); then a Newton step that carried one cube several centimetres into the
// other put its samples nearer the other's side faces than the face they came through, their
// pushes turned sideways and the solve slipped the cubes round each other (`Mesh` at 55 m/s under
// gravity ended 17 m apart, past each other), or left them where no stiffer solve held them, every
// step Diverged with the cubes kept at their start and speed (`Mesh` from 55 m/s, default from
// 90 m/s, `Box` at 100 m/s). Thrown from farther off, and falling as they meet, alike.
void CheckCubesHeadOn(float apart, bool gravity) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh, ColliderType::Sdf}) {
        for (const float speed : {5.0f, 20.0f, 40.0f, 55.0f, 60.0f, 65.0f, 90.0f, 100.0f, 300.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " cubes, " << speed << " m/s, "
                                              << apart << " m apart" << (gravity ? ", falling" : ""));
            const Meeting run =
                MeetOnAnyWorkers([apart, gravity](int workers, ColliderType kind,
                                                  float v) { return CubesHeadOn(workers, kind, v, apart, gravity); },
                                 "cubes head-on", collider, speed);
            EXPECT_GT(run.leastGap, 0.9f * kCube);
            EXPECT_GT(run.leastDistance, 0.9f * kCube);
            EXPECT_LE(run.diverged, 5);
            EXPECT_LT(run.firstSpeed, 0.0f);
            EXPECT_GT(run.secondSpeed, 0.0f);
        }
    }
}

TEST_F(PassingBodies, CubesThrownHeadOnBounceApart) {
    CheckCubesHeadOn(2.0f * kCube, false);
}

TEST_F(PassingBodies, CubesThrownHeadOnFromFartherOffOrFallingBounceApart) {
    CheckCubesHeadOn(6.0f * kCube, false);
    CheckCubesHeadOn(2.0f * kCube, true);
    CheckCubesHeadOn(3.4f * kCube, true);
}

// Bodies whose ways do not meet are not held as passing each other, however fast: they fly on.
TEST_F(PassingBodies, CubesSideBySideFlyPastEachOther) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box, ColliderType::Auto}) {
        for (const float speed : {20.0f, 100.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " cubes, " << speed << " m/s");
            const Meeting run = MeetOnAnyWorkers(&CubesSideBySide, "cubes side by side", collider, speed);
            EXPECT_EQ(run.diverged, 0);
            EXPECT_NEAR(run.firstSpeed, speed, 1e-4f * speed);
            EXPECT_NEAR(run.secondSpeed, -speed, 1e-4f * speed);
            // Free flight: 30 steps of 0.01 s from 0.2 m apart.
            EXPECT_NEAR(run.second.translation[0] - run.first.translation[0], 2.0f * kCube - 0.6f * speed, 1e-3f * speed);
            const Meeting aslant = MeetOnAnyWorkers(&CubePastAnothersEdge, "cube past another's edge", collider, speed);
            EXPECT_EQ(aslant.diverged, 0);
            EXPECT_NEAR(aslant.firstSpeed, speed, 1e-4f * speed);
            EXPECT_NEAR(aslant.first.translation[0], -3.0f * kCube + 0.3f * speed, 1e-3f * speed);
        }
    }
}

// A cube thrown at another at rest so that their faces overlap by `overlap` across its way is
// turned aside by the one step that meets it: the stage carried the moving cube past the other's
// edge aslant, and the pair test, reading its way from its velocity at the step's start, took the
// glance for a pass through the other (default colliders at 100 m/s with a 5 mm overlap: the step
// ended Diverged and the two went on together at half the speed). No step ends Diverged, the pair
// keeps its momentum, and the moving cube goes on ahead.
TEST_F(PassingBodies, ACubeGlancingOffAnothersEdgeIsTurnedAside) {
    struct Case {
        ColliderType collider;
        float speed;
        float overlap;
    };
    const Case cases[] = {{ColliderType::Auto, 100.0f, 0.005f}, {ColliderType::Box, 100.0f, 0.02f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << testing::ColliderName(c.collider) << " cubes, " << c.speed << " m/s, "
                                          << c.overlap << " m overlap");
        Scene* scene = nullptr;
        testing::ContextPtr context = MeetingContext(0, scene);
        const Vec3 size{kCube, kCube, kCube};
        Actor* moving =
            AddBox(context.get(), scene, "moving", size, 1.0f, -3.0f * kCube, c.speed, c.collider, kCube - c.overlap);
        Actor* resting = AddBox(context.get(), scene, "resting", size, 1.0f, 0.0f, 0.0f, c.collider);
        const Meeting run = StepMeeting(scene, moving, resting);
        Error error;
        const Vec3 movingVelocity = moving->GetLinearVelocity(error);
        const Vec3 restingVelocity = resting->GetLinearVelocity(error);
        std::printf("cube glancing off another, %s colliders at %3.0f m/s, %.3f m overlap: speeds %.3f %.3f, "
                    "across %.3f %.3f, %d Diverged\n",
                    testing::ColliderName(c.collider), c.speed, c.overlap, movingVelocity[0], restingVelocity[0],
                    movingVelocity[1], restingVelocity[1], run.diverged);
        EXPECT_EQ(run.diverged, 0);
        EXPECT_NEAR(movingVelocity[0] + restingVelocity[0], c.speed, 1e-3f * c.speed);
        EXPECT_NEAR(movingVelocity[1] + restingVelocity[1], 0.0f, 1e-3f * c.speed);
        EXPECT_GT(movingVelocity[0], restingVelocity[0]);
    }
}

// A cube sliding fast along a free plank lying on a floor, off its end: it passes the plank along
// its way without coming at it, and flies on (not held at its start as a body carried through
// another). Gravity on, the plank 1 m long, 2 cm thick, 5 kg.
TEST_F(PassingBodies, ACubeSlidingOffAFreePlankFliesOn) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box, ColliderType::Auto}) {
        for (const float speed : {20.0f, 100.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " colliders, " << speed << " m/s");
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = context->CreateScene("plank");
            scene->SetGravity({0.0f, 0.0f, -9.81f});
            Error error;
            RigidActorParams floor;
            floor.name = "floor";
            floor.isStatic = true;
            floor.shape = testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -0.05f}, {2.0f, 2.0f, 0.05f}, error);
            scene->CreateRigidActor(floor, error);
            constexpr float kPlank = 0.02f;
            AddBox(context.get(), scene, "plank", {1.0f, 0.3f, kPlank}, 5.0f, 0.0f, 0.0f, collider, 0.0f, 0.5f * kPlank);
            Actor* cube = AddBox(context.get(), scene, "cube", {kCube, kCube, kCube}, 1.0f, -0.3f, speed, collider, 0.0f,
                                 kPlank + 0.5f * kCube);
            int diverged = 0;
            for (int s = 0; s < kSteps; ++s) {
                scene->Step(kStep);
                diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
            }
            const TransformRT at = cube->GetCenterOfMassTransform(error);
            std::printf("cube off a plank, %s colliders at %5.0f m/s: x %.3f m, %d Diverged\n",
                        testing::ColliderName(collider), speed, at.translation[0], diverged);
            EXPECT_LE(diverged, 1);
            // Off the plank's end (x = 0.5 m) and most of its way on.
            EXPECT_GT(at.translation[0], -0.3f + 0.5f * speed * kSteps * float(kStep));
        }
    }
}

// A free tunnel at rest along x: a 2 cm roof over two 2 cm walls, 0.3 m long, 0.2 m wide inside
// and 0.16 m high under the roof, one mesh of three boxes apart.
ShapeHandle TunnelShape(Context* context, Error& error) {
    std::vector<float> coordinates;
    std::vector<int> triangles;
    const std::array<float, 3> boxes[3][2] = {{{-0.15f, -0.12f, 0.07f}, {0.15f, 0.12f, 0.09f}},
                                              {{-0.15f, -0.12f, -0.09f}, {0.15f, -0.1f, 0.065f}},
                                              {{-0.15f, 0.1f, -0.09f}, {0.15f, 0.12f, 0.065f}}};
    for (const auto& box : boxes) {
        const BoxSurfaceMesh mesh = MakeBoxSurfaceMesh(box[0], box[1]);
        const int offset = int(coordinates.size() / 3);
        coordinates.insert(coordinates.end(), mesh.coordinates.begin(), mesh.coordinates.end());
        for (const int i : mesh.triangles) {
            triangles.push_back(offset + i);
        }
    }
    return context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                       Span<const int>(triangles.data(), triangles.size()), error);
}

// A cube thrown through a free tunnel passes through the tunnel's volume, as a body it came at
// would, but meets none of it: it flies on, the tunnel untouched.
TEST_F(PassingBodies, ACubeThrownThroughAFreeTunnelFliesOn) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Auto}) {
        for (const float speed : {65.0f, 100.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " colliders, " << speed << " m/s");
            Scene* scene = nullptr;
            testing::ContextPtr context = MeetingContext(0, scene);
            Error error;
            RigidActorParams params;
            params.name = "tunnel";
            params.shape = TunnelShape(context.get(), error);
            params.mass = 5.0f;
            if (collider != ColliderType::Auto) {
                params.colliderType = collider;
            }
            Actor* tunnel = scene->CreateRigidActor(params, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            Actor* cube = AddBox(context.get(), scene, "cube", {kCube, kCube, kCube}, 1.0f, -0.35f, speed, collider);
            const Meeting run = StepMeeting(scene, cube, tunnel);
            EXPECT_EQ(run.diverged, 0);
            EXPECT_NEAR(run.firstSpeed, speed, 1e-4f * speed);
            EXPECT_NEAR(run.first.translation[0], -0.35f + 0.3f * speed, 1e-3f * speed);
            EXPECT_LT(std::fabs(run.secondSpeed), 1e-6f);
        }
    }
}

// A cube thrown at a free thin plate at rest went through it: now it stays on its side and pushes
// the plate away.
TEST_F(PassingBodies, ACubeThrownAtAFreePlatePushesIt) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box, ColliderType::Auto}) {
        for (const float speed : {5.0f, 20.0f, 100.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " colliders, " << speed << " m/s");
            const Meeting run = MeetOnAnyWorkers(&CubeAtAFreePlate, "cube at a free plate", collider, speed);
            // The cube's front face never reaches the plate's middle.
            EXPECT_GT(run.leastGap, 0.5f * kCube);
            EXPECT_GT(run.secondSpeed, 0.1f * speed);
            EXPECT_GT(run.secondSpeed, run.firstSpeed);
            EXPECT_LE(run.diverged, 1);
        }
    }
}

// What a throw into a pile did after the thrown cube's first step: the least distance between any
// two bodies' centres, the pair it was found for, and the Diverged and Stopped steps.
struct PileThrow {
    float leastDistance = 1e9f;
    int least[2] = {-1, -1};
    int diverged = 0;
    int stopped = 0;
    // Bodies that read a speed after a Diverged step and did not move in the next.
    int stoodStillAtSpeed = 0;
};

constexpr int kPileSteps = 40;
// The pile settles (its lowest cubes pressed into the ground and each other a little) before the
// throw.
constexpr int kSettlingSteps = 10;

// A pile of 5 x 5 x 2 cubes (0.1 m, 1 kg) built at rest on a ground plane, and one more thrown at
// `speed` along x through its bottom layer's middle row from 0.2 m before it once the pile settled,
// under gravity, the collider given (the default for Auto).
PileThrow ThrowIntoAPile(ColliderType collider, float speed) {
    Scene* scene = nullptr;
    testing::ContextPtr context = MeetingContext(0, scene, true);
    Error error;
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    const Vec3 size{kCube, kCube, kCube};
    std::vector<Actor*> bodies;
    for (int layer = 0; layer < 2; ++layer) {
        for (int row = -2; row <= 2; ++row) {
            for (int column = -2; column <= 2; ++column) {
                bodies.push_back(AddBox(context.get(), scene, "p", size, 1.0f, kCube * float(column), 0.0f, collider,
                                        kCube * float(row), kCube * (float(layer) + 0.5f)));
            }
        }
    }
    bodies.push_back(
        AddBox(context.get(), scene, "thrown", size, 1.0f, -4.5f * kCube, 0.0f, collider, 0.0f, 0.5f * kCube));
    for (int s = 0; s < kSettlingSteps; ++s) {
        scene->Step(kStep);
    }
    bodies.back()->SetVelocity({speed, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    PileThrow out;
    std::vector<Vec3> before;
    std::vector<Vec3> speedsBefore;
    bool divergedBefore = false;
    for (int s = 0; s < kPileSteps; ++s) {
        scene->Step(kStep);
        const int status = scene->GetSolverStats().worstConvergenceStatus;
        out.diverged += status == kDiverged ? 1 : 0;
        out.stopped += status == int(ConvergenceStatus::Stopped) ? 1 : 0;
        std::vector<Vec3> centres;
        std::vector<Vec3> speeds;
        for (Actor* body : bodies) {
            centres.push_back(body->GetCenterOfMassTransform(error).translation);
            speeds.push_back(body->GetLinearVelocity(error));
        }
        for (size_t i = 0; divergedBefore && i < centres.size(); ++i) {
            const bool moving = vec3::Dot(speedsBefore[i], speedsBefore[i]) > 0.1f * 0.1f;
            out.stoodStillAtSpeed += moving && centres[i] == before[i] ? 1 : 0;
        }
        before = centres;
        speedsBefore = speeds;
        divergedBefore = status == kDiverged;
        if (s == 0) {
            continue;
        }
        for (size_t i = 0; i < centres.size(); ++i) {
            for (size_t j = i + 1; j < centres.size(); ++j) {
                const Vec3 apart = vec3::Sub(centres[j], centres[i]);
                const float distance = std::sqrt(vec3::Dot(apart, apart));
                if (distance < out.leastDistance) {
                    out.leastDistance = distance;
                    out.least[0] = int(i);
                    out.least[1] = int(j);
                }
            }
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A cube thrown through a settled pile leaves no two of its bodies merged, whatever their
// collider: a stage that stops with the thrown cube and its neighbours centimetres into the next
// ones ends Diverged and hands on where their way first met something, its push-out presses no
// third body deeper, and the impact passes on along the row (cubes of the bottom layer rested with
// their centres 0.5 - 2.7 cm apart, `Mesh` ones after 20 steps Diverged). At most 5 steps end
// Diverged, and a body that reads a speed after one moves in the next.
TEST_F(PassingBodies, ACubeThrownThroughAPileLeavesNoTwoBodiesInEachOther) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh}) {
        for (const float speed : {50.0f, 100.0f, 200.0f, 300.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " cubes, " << speed << " m/s");
            const PileThrow run = ThrowIntoAPile(collider, speed);
            std::printf("cube thrown into a pile, %s colliders at %3.0f m/s: centres at least %.4f m apart (%d, %d), "
                        "%d Diverged, %d Stopped, %d stood still at speed\n",
                        testing::ColliderName(collider), speed, run.leastDistance, run.least[0], run.least[1],
                        run.diverged, run.stopped, run.stoodStillAtSpeed);
            EXPECT_GT(run.leastDistance, 0.9f * kCube);
            EXPECT_LE(run.diverged, 5);
            EXPECT_EQ(run.stoodStillAtSpeed, 0);
        }
    }
}

} // namespace
} // namespace tarvo
