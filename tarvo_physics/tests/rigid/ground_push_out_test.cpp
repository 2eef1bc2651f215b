// Bodies found below a ground plane come back out onto it, without being thrown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;
constexpr double kStep = 0.01;

// A ground plane z = 0 and a 0.1 m triangle-mesh cube of the given mass whose bottom lies `below`
// under it, turned by `tilt` about x.
struct BuriedCube {
    testing::ContextPtr context;
    Scene* scene = nullptr;
    Actor* cube = nullptr;

    BuriedCube(int workers, float mass, float below, float tilt) : context(CreateContext(workers)) {
        scene = testing::BackwardEulerScene(context.get(), "buried cube");
        Error error;
        RigidActorParams ground;
        ground.name = "ground";
        ground.isStatic = true;
        ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        scene->CreateRigidActor(ground, error);
        RigidActorParams params;
        params.name = "cube";
        const float h = 0.5f * kCube;
        params.shape = testing::BoxSurfaceShape(context.get(), {-h, -h, -h}, {kCube, kCube, kCube}, error);
        params.mass = mass;
        params.worldFromLocal.translation = {0.0f, 0.0f, h - below};
        params.worldFromLocal.rotation = {std::sin(0.5f * tilt), 0.0f, 0.0f, std::cos(0.5f * tilt)};
        cube = scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    float Height() {
        Error error;
        return cube->GetCenterOfMassTransform(error).translation[2];
    }
};

// A cube placed from 2 cm to 1 m under the ground (its bottom that deep), upright or turned onto
// an edge, is on the ground after the first step and stays on it: it rises no higher than it
// rests on its lowest face or edge, where the penalty alone threw it out at its depth over the
// step (from 5 cm under, 1.17 m up; from 1 m, 100 m/s); the turned one then tips onto a face.
// No step ends Diverged.
TEST(GroundPushOut, ACubeFoundUnderTheGroundComesOutOntoItWithoutBeingThrown) {
    for (const float mass : {1e-3f, 1.0f, 1e3f}) {
        for (const float below : {0.02f, 0.1f, 1.0f}) {
            for (const float tilt : {0.0f, 0.3f}) {
                SCOPED_TRACE(::testing::Message() << mass << " kg, " << below << " m under, turned " << tilt);
                BuriedCube buried(0, mass, below, tilt);
                // The height of the centre with the cube's lowest edge or face on the ground.
                const float onGround = 0.5f * kCube * (std::cos(tilt) + std::sin(tilt));
                buried.scene->Step(kStep);
                const float first = buried.Height();
                float highest = first;
                int diverged = buried.scene->GetSolverStats().worstConvergenceStatus == 3 ? 1 : 0;
                for (int s = 1; s < 100; ++s) {
                    buried.scene->Step(kStep);
                    highest = std::max(highest, buried.Height());
                    diverged += buried.scene->GetSolverStats().worstConvergenceStatus == 3 ? 1 : 0;
                }
                const float end = buried.Height();
                std::printf("%6g kg %4g m under, turned %.1f: %.4f after the first step, highest %.4f, on the "
                            "ground at %.4f, end %.4f, %d Diverged\n",
                            mass, below, tilt, first, highest, onGround, end, diverged);
                EXPECT_GT(first, onGround - 5e-3f);
                EXPECT_LT(highest, onGround + 5e-3f);
                EXPECT_NEAR(end, 0.5f * kCube, 2e-3f) << "resting on a face";
                EXPECT_EQ(diverged, 0);
            }
        }
    }
}

std::vector<uint8_t> Image(Scene& scene) {
    DynamicArray<uint8_t> bytes;
    Error error;
    scene.CaptureStateToBytes(bytes, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

// The heights of 30 steps of a cube found 0.3 m under the ground, bit for bit.
std::vector<float> Heights(BuriedCube& buried) {
    std::vector<float> heights;
    for (int s = 0; s < 30; ++s) {
        buried.scene->Step(kStep);
        heights.push_back(buried.Height());
    }
    return heights;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Brought out on 0, 3 or 15 workers, or from an image captured while it lay under the ground,
// the cube steps through the same bits.
TEST(GroundPushOut, RepeatsBitForBitOnAnyWorkerCountAndAfterARestore) {
    BuriedCube alone(0, 1.0f, 0.3f, 0.2f);
    const std::vector<uint8_t> buriedImage = Image(*alone.scene);
    const std::vector<float> heights = Heights(alone);
    for (const int workers : {3, 15}) {
        BuriedCube other(workers, 1.0f, 0.3f, 0.2f);
        EXPECT_TRUE(SameBits(Heights(other), heights)) << workers << " workers";
    }
    Error error;
    alone.scene->RestoreStateFromBytes(Span<const uint8_t>(buriedImage.data(), buriedImage.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(SameBits(Heights(alone), heights));
}

} // namespace
} // namespace tarvo
