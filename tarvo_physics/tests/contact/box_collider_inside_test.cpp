// Bodies set inside a box collider leave it through its nearest face without being fired: the
// box's push out is at most what takes a body to that face within the stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

class BoxColliderInside : public testing::LogCaptureTest {};

// An open-topped bowl 0.3 m across and 0.1 m deep, its bottom at z = 0: a floor and four walls,
// each a quad of two triangles facing out of the bowl's solid.
ShapeHandle BowlShape(Context* context, Error& error) {
    const float a = 0.15f;
    const float h = 0.1f;
    const std::vector<float> corners = {-a, -a, 0, a, -a, 0, a, a, 0, -a, a, 0, -a, -a, h, a, -a, h, a, a, h, -a, a, h};
    const std::vector<int> triangles = {0, 2, 1, 0, 3, 2,  // floor, facing down
                                        0, 1, 5, 0, 5, 4,  // y = -a
                                        1, 2, 6, 1, 6, 5,  // x = +a
                                        2, 3, 7, 2, 7, 6,  // y = +a
                                        3, 0, 4, 3, 4, 7}; // x = -a
    return context->CreateTriMeshShape(Span<const float>(corners.data(), corners.size()),
                                       Span<const int>(triangles.data(), triangles.size()), error);
}

// The bowl's floor above the ground: a cube that drops out under it lands at 2.4 m/s.
constexpr float kBowlHeight = 0.3f;

struct BowlRun {
    float fastest = 0.0f;
    int diverged = 0;
};

// Three 2 cm, 8 g cubes set on the bowl's floor, the bowl static with `ColliderType::Box` (its
// collider the solid box that bounds it, so the cubes start inside it), stepped 1 s at h.
BowlRun CubesInABoxBowl(double h) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "bowl");
    Error error;
    RigidActorParams bowl;
    bowl.name = "bowl";
    bowl.isStatic = true;
    bowl.shape = BowlShape(context.get(), error);
    bowl.worldFromLocal.translation = {0.0f, 0.0f, kBowlHeight};
    bowl.colliderType = ColliderType::Box;
    scene->CreateRigidActor(bowl, error);
    std::vector<Actor*> cubes;
    for (int i = 0; i < 3; ++i) {
        RigidActorParams cube;
        cube.name = "cube";
        cube.shape = testing::BoxSurfaceShape(context.get(), {-0.01f, -0.01f, -0.01f}, {0.02f, 0.02f, 0.02f}, error);
        cube.mass = 0.008f;
        cube.worldFromLocal.translation = {-0.05f + 0.05f * float(i), 0.0f, kBowlHeight + 0.0101f};
        cubes.push_back(scene->CreateRigidActor(cube, error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    BowlRun run;
    const int steps = int(std::lround(1.0 / h));
    for (int step = 0; step < steps; ++step) {
        scene->Step(h);
        run.diverged += scene->GetSolverStats().worstConvergenceStatus == int32_t(ConvergenceStatus::Diverged);
        for (Actor* cube : cubes) {
            const Vec3 v = cube->GetLinearVelocity(error);
            run.fastest = std::max(run.fastest, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        }
    }
    return run;
}

// The cubes in the bowl at the studio's steps: none faster than 5 m/s (at 1/240 s two left at
// 112 m/s).
TEST_F(BoxColliderInside, CubesSetInsideABoxColliderAreNotFired) {
    for (const double h : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
        SCOPED_TRACE(::testing::Message() << "h = " << h);
        const BowlRun run = CubesInABoxBowl(h);
        std::printf("h = %.5f s: fastest %.3f m/s, %d steps Diverged\n", h, run.fastest, run.diverged);
        EXPECT_LE(run.fastest, 5.0f);
    }
}

} // namespace
} // namespace tarvo
