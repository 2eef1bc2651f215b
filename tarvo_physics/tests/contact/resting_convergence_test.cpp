// Bodies at rest on each other end their steps Converged: a 5 g marble of 1 cm radius in a cup
// (3 mm walls and floor, one triangle mesh), the cup static or standing on a table (one triangle
// mesh), every setting at its default, h = 0.01 s.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/furniture_meshes.h"

namespace tarvo {
namespace {

// A closed latitude-longitude sphere, as a marble's OBJ comes: `rings` bands from pole to pole of
// `segments` quads each, the poles single vertices, triangles wound outward.
testing::FurnitureMesh SphereMesh(float radius, int rings, int segments) {
    testing::FurnitureMesh mesh;
    const float pi = 3.14159265f;
    mesh.coordinates.insert(mesh.coordinates.end(), {0.0f, 0.0f, radius});
    for (int i = 1; i < rings; ++i) {
        const float polar = pi * float(i) / float(rings);
        for (int j = 0; j < segments; ++j) {
            const float azimuth = 2.0f * pi * float(j) / float(segments);
            mesh.coordinates.insert(mesh.coordinates.end(),
                                    {radius * std::sin(polar) * std::cos(azimuth),
                                     radius * std::sin(polar) * std::sin(azimuth), radius * std::cos(polar)});
        }
    }
    mesh.coordinates.insert(mesh.coordinates.end(), {0.0f, 0.0f, -radius});
    const int south = 1 + (rings - 1) * segments;
    const auto ring = [&](int i, int j) { return 1 + (i - 1) * segments + (j % segments); };
    for (int j = 0; j < segments; ++j) {
        mesh.triangles.insert(mesh.triangles.end(), {0, ring(1, j), ring(1, j + 1)});
        for (int i = 1; i + 1 < rings; ++i) {
            mesh.triangles.insert(mesh.triangles.end(), {ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
            mesh.triangles.insert(mesh.triangles.end(), {ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
        }
        mesh.triangles.insert(mesh.triangles.end(), {south, ring(rings - 1, j + 1), ring(rings - 1, j)});
    }
    return mesh;
}

Actor* CreateMeshBody(Scene* scene, Context* context, const char* name, const testing::FurnitureMesh& mesh, float mass,
                      float z, Error& error) {
    RigidActorParams params;
    params.name = name;
    params.isStatic = mass == 0.0f;
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    if (mass > 0.0f) {
        params.mass = mass;
    }
    params.worldFromLocal.translation = {0.0f, 0.0f, z};
    return scene->CreateRigidActor(params, error);
}

// The marble made 1 mm over the cup's floor, the 0.2 kg cup (8 x 8 x 10 cm) standing 1 mm over
// the table's top or static on it; 300 steps: no step Diverged, at least 95 % Converged, and the
// marble never half way through the 3 mm floor. The cup's default collider is a grid of its mesh
// too coarse for the floor (1.7 mm cells as a dynamic body, 14 x 14 x 17 mm as a static one); the
// floor is read from the mesh's faces, and a sample group near those cells must reach that query
// whatever the grid says: the grid alone let the marble fall through the static cup's floor (231 of
// 300 steps Diverged) and handed the dynamic cup's marble contact forces that jumped from its
// weight to a thousand times it between iterates 0.1 mm apart (62 of 300 Converged).
class MarbleInACup : public ::testing::TestWithParam<bool> {};

TEST_P(MarbleInACup, RestsOnTheFloorAndConverges) {
    const bool staticCup = GetParam();
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("marble");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    constexpr float kTop = 0.75f;
    constexpr float kCupFloor = 0.003f;
    constexpr float kRadius = 0.01f;
    CreateMeshBody(scene, context.get(), "table", testing::Table().mesh, 0.0f, 0.0f, error);
    testing::FurnitureMesh cup;
    testing::AddOpenBox(cup, 0.04f, 0.04f, 0.1f, kCupFloor, 0.003f);
    const float cupBase = staticCup ? kTop : kTop + 0.001f;
    CreateMeshBody(scene, context.get(), "cup", cup, staticCup ? 0.0f : 0.2f, cupBase, error);
    Actor* marble = CreateMeshBody(scene, context.get(), "marble", SphereMesh(kRadius, 12, 24), 0.005f,
                                   cupBase + kCupFloor + kRadius + 0.001f, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    constexpr int kSteps = 300;
    int converged = 0;
    int diverged = 0;
    float deepest = 1.0f;
    for (int step = 0; step < kSteps && error.IsOK(); ++step) {
        scene->Step(0.01);
        const int32_t status = scene->GetSolverStats().worstConvergenceStatus;
        converged += status == int32_t(ConvergenceStatus::Converged) ? 1 : 0;
        diverged += status == int32_t(ConvergenceStatus::Diverged) ? 1 : 0;
        // Over the static cup's floor: its top stays at cupBase + kCupFloor.
        if (staticCup) {
            deepest = std::min(deepest, marble->GetCenterOfMassTransform(error).translation[2] - kRadius -
                                            (cupBase + kCupFloor));
        }
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::printf("marble in a %s cup: %d Converged, %d Diverged of %d\n", staticCup ? "static" : "free", converged,
                diverged, kSteps);
    EXPECT_EQ(diverged, 0);
    EXPECT_GE(converged, kSteps * 95 / 100);
    if (staticCup) {
        EXPECT_GT(deepest, -0.5f * kCupFloor);
    }
}

INSTANTIATE_TEST_SUITE_P(RestingConvergence, MarbleInACup, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("StaticCup") : std::string("CupOnATable");
                         });

} // namespace
} // namespace tarvo
