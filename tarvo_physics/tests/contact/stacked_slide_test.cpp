// Two cubes stacked on the ground and set sliding together move as one rigid block under
// Coulomb friction: the ground's friction stops them after v^2 / (2 mu g), the cubes' friction,
// four times what the deceleration needs, keeps the top one in place, and neither pitches, light
// or heavy and whichever of the two is heavier. Five heavy cubes stacked stand still.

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
// Friction between the cubes; the ground's is chosen so that their pair takes 0.2 (the pair's
// coefficient is the two sides' geometric mean).
constexpr float kCubeMu = 0.8f;
constexpr float kGroundMu = 0.05f;
constexpr float kPairMu = 0.2f;

Scene* GroundScene(Context* context, float groundMu = kGroundMu) {
    Scene* scene = context->CreateScene("stack");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    floor.contact.coulombFrictionCoefficient = groundMu;
    scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

Actor* AddCube(Context* context, Scene* scene, float mass, float z, float mu = kCubeMu, float x = 0.0f) {
    Error error;
    const float h = 0.5f * kCube;
    RigidActorParams params;
    params.shape = testing::BoxSurfaceShape(context, {-h, -h, -h}, {kCube, kCube, kCube}, error);
    params.mass = mass;
    params.contact.coulombFrictionCoefficient = mu;
    params.worldFromLocal.translation = {x, 0.0f, z};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return cube;
}

struct Slide {
    float distance = 0.0f;     // the bottom cube's travel
    float largestOffset = 0.0f; // of the top cube's centre from the bottom one's, along x
    float largestTilt = 0.0f;   // of either cube
    float largestBackward = 0.0f; // speed against the slide
    float endSpeed = 0.0f;
};

// With one coefficient for everything when mu is given, else the cubes' and the ground's above;
// the pair made at x.
Slide SlideStack(float bottomMass, float topMass, double h, float mu = -1.0f, float x = 0.0f) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GroundScene(context.get(), mu >= 0.0f ? mu : kGroundMu);
    Actor* bottom = AddCube(context.get(), scene, bottomMass, 0.5f * kCube, mu >= 0.0f ? mu : kCubeMu, x);
    Actor* top = AddCube(context.get(), scene, topMass, 1.5f * kCube, mu >= 0.0f ? mu : kCubeMu, x);
    Slide out;
    if (bottom == nullptr || top == nullptr) {
        return out;
    }
    Error error;
    const int settle = int(std::lround(0.5 / h));
    for (int s = 0; s < settle; ++s) {
        scene->Step(h);
    }
    bottom->SetVelocity({2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    top->SetVelocity({2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    const float start = bottom->GetCenterOfMassTransform(error).translation[0];
    // The pair stops after about a second; then it rocks on the penalty layer, which the cubes'
    // contact, holding, damps less by slipping: at h = 0.002 s with the heavier cube on top still
    // at up to 1.1 cm/s half a second later, within 0.4 cm/s a second after that.
    const int steps = int(std::lround(2.5 / h));
    for (int s = 0; s < steps; ++s) {
        scene->Step(h);
        const TransformRT b = bottom->GetCenterOfMassTransform(error);
        const TransformRT t = top->GetCenterOfMassTransform(error);
        out.largestOffset = std::max(out.largestOffset, std::abs(t.translation[0] - b.translation[0]));
        out.largestTilt = std::max({out.largestTilt, Tilt(b), Tilt(t)});
        out.largestBackward = std::max({out.largestBackward, -bottom->GetLinearVelocity(error)[0],
                                        -top->GetLinearVelocity(error)[0]});
    }
    out.distance = bottom->GetCenterOfMassTransform(error).translation[0] - start;
    const NdArray<float, 3> v = top->GetLinearVelocity(error);
    out.endSpeed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

TEST(StackedSlide, TwoStackedCubesSlideAndStopAsOneRigidBlockAtAnyMassRatio) {
    struct Row {
        float bottom;
        float top;
        double h;
        float x = 0.0f;
    };
    // A light cube under a heavy one is the hardest: the heavy cube's pitch bears on the light
    // one's footprint alone, and before the load a body carries rested shallower than its own
    // weight, a pair of a ratio past about 45 went over within 0.3 s.
    const Row rows[] = {{1.0f, 1.0f, 0.01},    {1.0f, 4.0f, 0.01},    {100.0f, 400.0f, 0.01},
                        {1.0f, 10.0f, 0.01},   {1.0f, 100.0f, 0.01},  {1.0f, 1000.0f, 0.01},
                        {1.0f, 1.0f, 0.002},   {1.0f, 4.0f, 0.002},   {100.0f, 400.0f, 0.002},
                        {1.0f, 10.0f, 0.002},  {1.0f, 100.0f, 0.002}, {1.0f, 1000.0f, 0.002},
                        // Far from the origin, where positions are rounded to 8e-6 m.
                        {1.0f, 100.0f, 0.01, 100.0f}, {1.0f, 1000.0f, 0.002, 100.0f}};
    const float coulomb = 2.0f * 2.0f / (2.0f * kPairMu * kGravity);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.bottom << " kg under " << row.top << " kg, h = " << row.h
                                          << " s, x = " << row.x << " m");
        const Slide slide = SlideStack(row.bottom, row.top, row.h, -1.0f, row.x);
        std::printf("%5g kg under %5g kg, h = %5.3f s, x = %3g m: slid %.3f m, offset up to %.2f mm, tilt up to %.4f rad, "
                    "backwards up to %.3f m/s, at the end %.2g m/s\n",
                    row.bottom, row.top, row.h, row.x, slide.distance, 1e3f * slide.largestOffset, slide.largestTilt,
                    slide.largestBackward, slide.endSpeed);
        EXPECT_NEAR(slide.distance, coulomb, 0.05f * coulomb);
        EXPECT_LT(slide.largestOffset, 0.005f);
        // A rigid pair does not pitch at all; the penalty layer's compliance lets the pair lean
        // into the deceleration, the most at h = 0.002 s with the heavier cube on top, and rock
        // back by a few centimetres a second as it stops. No pair turns over, not even a light
        // cube under one four times heavier, which stands only while its contacts stiffen with
        // the load they carry and feel the cubes' corners.
        EXPECT_LT(slide.largestTilt, 0.05f);
        EXPECT_LT(slide.largestBackward, 0.1f);
        EXPECT_LT(slide.endSpeed, 0.01f);
    }
}

// A rigid pair tips over its leading edge when its deceleration, mu g, exceeds g times the
// footprint's half-width over the height of the pair's centre of mass: 0.05 / 0.149 = 0.34 for a
// 100 kg cube on a 1 kg one. At the default friction of 0.5 such a pair goes over rather than
// stopping together after Coulomb's v^2 / (2 mu g).
TEST(StackedSlide, AHeavyCubeOnALightOneTipsOverWhereARigidPairWould) {
    for (const double h : {0.01, 0.002}) {
        SCOPED_TRACE(::testing::Message() << "h = " << h << " s");
        const Slide slide = SlideStack(1.0f, 100.0f, h, 0.5f);
        std::printf("1 kg under 100 kg at mu 0.5, h = %5.3f s: slid %.3f m, offset up to %.1f mm, tilt up to %.2f rad\n",
                    h, slide.distance, 1e3f * slide.largestOffset, slide.largestTilt);
        EXPECT_GT(slide.largestTilt, 1.0f);
        EXPECT_GT(slide.largestOffset, 0.05f);
    }
}

TEST(StackedSlide, FiveHeavyCubesStackedStandStill) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GroundScene(context.get());
    std::vector<Actor*> cubes;
    for (int i = 0; i < 5; ++i) {
        cubes.push_back(AddCube(context.get(), scene, 100.0f, (0.5f + float(i)) * kCube));
    }
    Error error;
    float largestTilt = 0.0f;
    float largestSag = 0.0f;
    for (int s = 0; s < 200; ++s) {
        scene->Step(0.01);
        for (size_t i = 0; i < cubes.size(); ++i) {
            const TransformRT pose = cubes[i]->GetCenterOfMassTransform(error);
            largestTilt = std::max(largestTilt, Tilt(pose));
            largestSag = std::max(largestSag, std::abs(pose.translation[2] - (0.5f + float(i)) * kCube));
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    std::printf("five 100 kg cubes: heights within %.3f mm, tilt up to %.5f rad\n", 1e3f * largestSag, largestTilt);
    EXPECT_LT(largestSag, 0.005f);
    EXPECT_LT(largestTilt, 0.01f);
}

} // namespace
} // namespace tarvo
