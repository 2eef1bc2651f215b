#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/box_surface_mesh.h"

#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// The engine's side of the box benchmarks: the cube as one closed triangle mesh centred on its
// origin (its faces cut along the edges when edgeStrip > 0), and a Backward Euler scene under gravity (0, 0, -9.81)
// over a static plane z = 0.

inline tarvo::ShapeHandle CreateCubeShape(tarvo::Context* context, float half, tarvo::Error& error,
                                          float edgeStrip = 0.0f) {
    const BoxSurfaceMesh mesh = MakeBoxSurfaceMesh({-half, -half, -half}, {half, half, half}, edgeStrip);
    return context->CreateTriMeshShape(mesh.coordinates, mesh.triangles, error);
}

// The ground has friction 1; a negative smoothing keeps the default smoothing half-distance.
inline tarvo::Scene* CreateSceneOnGround(tarvo::Context* context, const char* name, tarvo::Error& error,
                                         float smoothing = -1.0f) {
    tarvo::Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    tarvo::RigidActorParams ground;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.isStatic = true;
    ground.contact.coulombFrictionCoefficient = 1.0f;
    if (smoothing >= 0.0f) {
        ground.contact.penaltySmoothingHalfDistance = smoothing;
    }
    scene->CreateRigidActor(ground, error);
    return scene;
}

// Steps the scene by h once per benchmark iteration; the most Newton iterations any step took.
// lineSearchIterations, when given, adds up over the steps the line-search iterations of the island
// that took the most in each.
inline int32_t StepEachIteration(benchmark::State& state, tarvo::Scene* scene, double h,
                                 int64_t* lineSearchIterations = nullptr) {
    int32_t newtonIterations = 0;
    for (auto _ : state) {
        scene->Step(h);
        const tarvo::SolverStats& stats = scene->GetSolverStats();
        newtonIterations = std::max(newtonIterations, stats.maxNewtonIterations);
        if (lineSearchIterations != nullptr) {
            *lineSearchIterations += stats.maxStageCount;
        }
    }
    return newtonIterations;
}
