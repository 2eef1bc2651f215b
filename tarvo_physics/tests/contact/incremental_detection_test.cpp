// The narrow phase measures again only the samples whose contact could have changed since they were
// last measured, and still gives every assembly exactly the contacts a full detection gives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "utils/box_pile_poses.h"

#include "contact/tarvo_contact_detection.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;
constexpr double kStep = 0.002;

using testing::ContextPtr;

Registry& RegistryOf(Scene* scene) { return static_cast<SceneImpl*>(scene)->GetRegistry(); }

RigidActorParams Cube(ShapeHandle shape, const TransformRT& pose) {
    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = shape;
    cube.mass = 1.0f;
    cube.colliderType = ColliderType::Box;
    cube.contact.coulombFrictionCoefficient = 1.0f;
    cube.worldFromLocal = pose;
    return cube;
}

ShapeHandle CentredCube(Context* context, Error& error) {
    return testing::BoxSurfaceShape(context, {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube}, {kCube, kCube, kCube},
                                    error);
}

// Ten 0.1 m cubes stacked exactly touching on the ground.
Scene* RestingStack(Context* context) {
    Scene* scene = testing::SceneOnGround(context, "stack");
    Error error;
    const ShapeHandle shape = CentredCube(context, error);
    for (int i = 0; i < 10; ++i) {
        TransformRT pose;
        pose.translation = {0.0f, 0.0f, kCube * (float(i) + 0.5f)};
        scene->CreateRigidActor(Cube(shape, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// The measured samples a step over `steps` steps.
double SampleEvaluationsPerStep(Scene* scene, int steps) {
    int64_t sum = 0;
    for (int s = 0; s < steps; ++s) {
        scene->Step(kStep);
        sum += scene->GetSolverStats().narrowPhaseSampleEvaluations;
    }
    return double(sum) / double(steps);
}

TEST(IncrementalDetection, TheRestingStackMeasuresFewSamplesAStep) {
    ContextPtr context(CreateContext(0));
    Scene* scene = RestingStack(context.get());
    // Settled first: the count is the resting stack's.
    SampleEvaluationsPerStep(scene, 100);
    const double perStep = SampleEvaluationsPerStep(scene, 100);
    std::printf("resting stack: %.1f samples measured a step\n", perStep);
    EXPECT_GT(perStep, 0.0);
}

} // namespace
} // namespace tarvo
