// Rigid actors whose contact samples come from a subsample of their surface faces.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

// Drops a triangulated cube onto a static plane and compares where its centre of mass settles with
// and without subsampled contact faces. Both tests go through RestingHeight, which builds a fresh
// context and scene per call, so runs share no simulation state. A refused actor ends that run
// before any step and hands its error text back to the caller.
constexpr float kCube = 0.1f;

// The surface of a 0.1 m cube from the origin, 8 x 8 squares of two triangles on every face.
ShapeHandle GridCubeShape(Context* context, Error& error) {
    auto data = UniformCubeTetMeshData({8, 8, 8}, {kCube, kCube, kCube});
    const TetrahedralMesh volume(Span<const NdArray<float, 3>>(data.first.data(), data.first.size()),
                                 Span<const NdArray<int, 4>>(data.second.data(), data.second.size()));
    const TriangularMesh surface = CreateBoundaryMesh(volume);
    std::vector<float> coordinates;
    for (const NdArray<float, 3>& x : surface.GetCoordinates()) {
        coordinates.insert(coordinates.end(), x.begin(), x.end());
    }
    const auto& triangles = surface.GetElementConnectivity();
    // The connectivity is a flat list of vertex indices, three per triangle: 6 faces x 64 squares
    // x 2 triangles x 3 = 2304.
    EXPECT_EQ(triangles.size(), 6u * 8 * 8 * 2 * 3);
    return context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                       Span<const int>(triangles.data(), triangles.size()), error);
}

// The cube's height after 1.5 s resting on a static plane, released 2 cm above it.
float RestingHeight(std::optional<BoundarySubsamplingParams> subsampling, std::string* message = nullptr) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "subsampled");
    Error error;
    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = GridCubeShape(context.get(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    cube.mass = 1.0f;
    cube.colliderType = ColliderType::None;
    cube.contact.coulombFrictionCoefficient = 1.0f;
    cube.boundarySubsampling = subsampling;
    // The mesh starts at the origin rather than being centred on it, so x and y shift by half an
    // edge and z = 0.02 is the height of the bottom face.
    cube.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, 0.02f};
    Actor* body = scene->CreateRigidActor(cube, error);
    // Copied before the early return, so a refusal's text still reaches the caller.
    if (message != nullptr) {
        *message = error.GetMessage();
    }
    if (!error.IsOK()) {
        // NAN fails every EXPECT_NEAR, so an unexpected refusal cannot pass as a height.
        return NAN;
    }
    for (int i = 0; i < 750; ++i) {
        scene->Step(0.002);
    }
    const NdArray<float, 3> v = body->GetLinearVelocity(error);
    EXPECT_LT(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-3f);
    return body->GetCenterOfMassTransform(error).translation[2];
}

TEST(RigidSubsampling, HalfTheFacesHoldTheCubeWhereAllOfThemDo) {
    const float full = RestingHeight(std::nullopt);
    EXPECT_NEAR(full, 0.5f * kCube, 2e-3f);
    for (const BoundarySubsamplingStrategy strategy :
         {BoundarySubsamplingStrategy::UniformProbability, BoundarySubsamplingStrategy::AreaProportional}) {
        // Compared with the full run rather than 0.05, so sinkage common to both cancels out.
        const float half = RestingHeight(BoundarySubsamplingParams{0.5f, strategy});
        EXPECT_NEAR(half, full, 2e-3f) << int(strategy);
    }
}

TEST(RigidSubsampling, ADensityAboveOneIsRefused) {
    std::string message;
    // The height is ignored because a refused actor yields NAN; only the message matters.
    RestingHeight(BoundarySubsamplingParams{1.5f}, &message);
    EXPECT_EQ(message, "Boundary subsampling density must be between 0 and 1.");
}

} // namespace
} // namespace tarvo
