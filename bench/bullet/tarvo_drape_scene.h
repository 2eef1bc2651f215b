#pragma once

#include <algorithm>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

// The engine's side of the drape benchmarks, without Bullet so that the step profiler can build the
// same scenes: a static axis-aligned box [lo, hi] under gravity (0, 0, -9.81) and the rod or cloth
// dropped on it.

struct BoxCorners {
    float lo[3];
    float hi[3];
};

// How far the point is inside the box; 0 outside.
inline float DepthInBox(const BoxCorners& b, float x, float y, float z) {
    const float d = std::min({x - b.lo[0], b.hi[0] - x, y - b.lo[1], b.hi[1] - y, z - b.lo[2], b.hi[2] - z});
    return std::max(d, 0.0f);
}

// Our scene, stepped with BackwardEuler, with the box's closed surface (outward triangles) as a
// static actor whose Box collider fits it.
inline tarvo::Scene* CreateSceneOverBox(tarvo::Context* context, const char* name, const BoxCorners& b,
                                        tarvo::Error& error) {
    tarvo::Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    const float corners[] = {b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1],
                             b.lo[2], b.lo[0], b.hi[1], b.lo[2], b.lo[0], b.lo[1], b.hi[2], b.hi[0],
                             b.lo[1], b.hi[2], b.hi[0], b.hi[1], b.hi[2], b.lo[0], b.hi[1], b.hi[2]};
    const int faces[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                         1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    tarvo::RigidActorParams box;
    box.isStatic = true;
    box.colliderType = tarvo::ColliderType::Box;
    box.shape = context->CreateTriMeshShape(corners, faces, error);
    scene->CreateRigidActor(box, error);
    return scene;
}

// The rod drape: a 1 m rod of 51 nodes released straight along x, 5 cm above a 0.2 x 1 x 1 m box
// whose top face is at z = 1, h = 0.005 s.
namespace rod_drape {

constexpr int kNodes = 51;
constexpr double kStep = 0.005;
constexpr float kDrop = 0.05f;
constexpr BoxCorners kBox{{-0.1f, -0.5f, 0.0f}, {0.1f, 0.5f, 1.0f}};

// The rod's rest node positions.
inline std::vector<tarvo::NdArray<float, 3>> RestNodes() {
    std::vector<tarvo::NdArray<float, 3>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back({-0.5f + float(i) / float(kNodes - 1), 0.0f, 1.0f + kDrop});
    }
    return nodes;
}

// Linear density 0.1, flexural and torsional stiffnesses 0.01, axial stiffness 1e4, rotational
// inertia 1e-5, mass damping 1, two Gauss points a segment as contact samples.
inline tarvo::Actor* AddRod(tarvo::Context* context, tarvo::Scene* scene,
                            const std::vector<tarvo::NdArray<float, 3>>& nodes, tarvo::Error& error) {
    tarvo::experimental::RodActorParams params;
    params.shape = tarvo::experimental::CreatePolylineShape(
        context, tarvo::Span<const tarvo::NdArray<float, 3>>(nodes.data(), nodes.size()), {}, false, error);
    params.material.linearDensity = 0.1f;
    params.material.rotationalInertia = 1e-5f;
    params.material.axialStiffness = 1e4f;
    params.material.torsionalStiffness = 0.01f;
    params.material.flexuralStiffness = {0.01f, 0.01f};
    params.material.massDampingCoefficient = 1.0f;
    params.material.stiffnessDampingCoefficient = 0.0f;
    params.segmentElementType = tarvo::SegmentElementType::P1Q2;
    params.hasGravity = true;
    return tarvo::experimental::CreateRodActor(scene, params, error);
}

} // namespace rod_drape

// The cloth drape: a 1 m cloth of 41 x 41 nodes (3200 triangles, alternating diagonals, 0.2 kg)
// released flat at z = 0.6 over a 0.5 m box whose top face is at z = 0.5, h = 1/240 s.
namespace cloth_drape {

constexpr int kSide = 41;
constexpr double kStep = 1.0 / 240.0;
constexpr BoxCorners kBox{{-0.25f, -0.25f, 0.0f}, {0.25f, 0.25f, 0.5f}};

struct Cloth {
    std::vector<float> nodes;
    std::vector<int> triangles;
};

inline Cloth MakeCloth() {
    Cloth c;
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) {
            c.nodes.insert(c.nodes.end(),
                           {float(i) / float(kSide - 1) - 0.5f, float(j) / float(kSide - 1) - 0.5f, 0.6f});
        }
    }
    for (int j = 0; j + 1 < kSide; ++j) {
        for (int i = 0; i + 1 < kSide; ++i) {
            const int a = j * kSide + i, b = a + 1, cc = a + kSide, d = cc + 1;
            if ((i + j) % 2 == 0) {
                c.triangles.insert(c.triangles.end(), {a, b, d, a, d, cc});
            } else {
                c.triangles.insert(c.triangles.end(), {a, b, cc, b, d, cc});
            }
        }
    }
    return c;
}

// The shell of ShellMaterialParamsFrom3dIsotropic(1e6, 0.3, 200, 0.001) with mass damping 3 and
// P1Q3 contact, its node positions queried.
inline tarvo::Actor* AddSheet(tarvo::Context* context, tarvo::Scene* scene, const Cloth& cloth, tarvo::Error& error) {
    tarvo::experimental::ShellActorParams params;
    params.shape = context->CreateTriMeshShape(cloth.nodes, cloth.triangles, error);
    params.material = tarvo::experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, error);
    params.material.massDampingCoefficient = 3.0f;
    params.hasGravity = true;
    params.boundaryElementType = tarvo::ActorBoundaryElementType::P1Q3;
    tarvo::Actor* sheet = tarvo::experimental::CreateShellActor(scene, params, error);
    if (sheet != nullptr) {
        sheet->RegisterQuery(tarvo::QueryType::NodePositions, error);
    }
    return sheet;
}

} // namespace cloth_drape
