// A rigid body's contact stiffness follows its weight over its footprint: set when the body is
// made, and again when its mass or the scene's gravity changes between steps, so that the body
// rests as deep as one made with that weight.

#include <gtest/gtest.h>

#include <cstdio>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;

enum class Change { None, Density, Inertia, Gravity };

// The rest height of a 0.1 m cube on the ground after 1 s: made with `mass` under `gravity`, and
// after 0.1 s changed as the row says (to `newMass`, or to gravity `newGravity`).
float RestHeight(float mass, float gravity, Change change, float newMass, float newGravity) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "contact load");
    scene->SetGravity({0.0f, 0.0f, -gravity});
    Error error;
    RigidActorParams params;
    params.name = "cube";
    params.shape = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                            {kCube, kCube, kCube}, error);
    params.mass = mass;
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.5f * kCube};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_NE(cube, nullptr) << error.GetMessage();
    if (cube == nullptr) {
        return 0.0f;
    }
    for (int s = 0; s < 100; ++s) {
        if (s == 10) {
            const float density = newMass / (kCube * kCube * kCube);
            const float moment = newMass * kCube * kCube / 6.0f;
            switch (change) {
            case Change::Density:
                cube->SetDensity(density, error);
                break;
            case Change::Inertia:
                cube->SetInertiaProperties(newMass, {0.0f, 0.0f, 0.0f}, {moment, 0.0f, 0.0f, moment, 0.0f, moment},
                                           error);
                break;
            case Change::Gravity:
                scene->SetGravity({0.0f, 0.0f, -newGravity});
                break;
            case Change::None:
                break;
            }
        }
        scene->Step(0.01);
    }
    const float z = cube->GetCenterOfMassTransform(error).translation[2];
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return z;
}

// At the default stiffness a 100 kg cube rests 2.5 mm deep; its stiffness follows its weight so
// that it rests as a light one does. A body made light and made heavy between steps, or whose
// gravity grows, rests as deep as one made that heavy.
TEST(ContactLoad, ABodyMadeHeavierBetweenStepsRestsAsOneMadeThatHeavy) {
    struct Row {
        const char* name;
        Change change;
        float newMass;
        float newGravity;
        float sameAsMass;
    };
    const Row rows[] = {
        {"density raised a hundredfold", Change::Density, 100.0f, 9.81f, 100.0f},
        {"mass set to 1000 kg", Change::Inertia, 1000.0f, 9.81f, 1000.0f},
        {"gravity raised tenfold", Change::Gravity, 1.0f, 98.1f, 10.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const float changed = RestHeight(1.0f, 9.81f, row.change, row.newMass, row.newGravity);
        const float made = RestHeight(row.sameAsMass, 9.81f, Change::None, 0.0f, 0.0f);
        std::printf("%-30s rests at %.4f mm, a cube made %g kg at %.4f mm\n", row.name, 1e3f * changed,
                    row.sameAsMass, 1e3f * made);
        EXPECT_NEAR(changed, made, 2e-5f);
    }
}

} // namespace
} // namespace tarvo
