#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tarvo_physics/phase_shares.h"
#include "tarvo_box_scene.h"
#include "utils/box_pile_poses.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// The peers' ten-box stack (1c) and box pile (1b) as the peer benchmarks share them: the initial
// poses, the engine's side, and the report of the final state that every engine gives in the same
// counters. The workload's argument is the column count: 0 is the stack (10 axis-aligned 0.1 m cubes
// of 1 kg exactly touching each other and the plane z = 0, stepped 2500 times), 5 and 10 are the piles
// of 10 layers of 5 x 5 or 10 x 10 cubes (BoxPilePoses, stepped 1000 times). Every step is 0.002 s.

constexpr float kBoxHalf = 0.05f;
constexpr double kBoxTimeStep = 0.002;
constexpr int kStackSteps = 2500;
constexpr int kPileSteps = 1000;

// The timed steps of a workload: `steps`, or TARVO_BOX_BENCH_STEPS when set to a positive count (runs
// shortened for callgrind).
inline int BoxBenchSteps(int steps) {
    const char* text = std::getenv("TARVO_BOX_BENCH_STEPS");
    const int count = text != nullptr ? std::atoi(text) : 0;
    return count > 0 ? count : steps;
}

// The seed of the pile's shifted start: TARVO_BOX_BENCH_SHIFT when set to a positive count, else 0
// (the peers' poses).
inline unsigned BoxBenchShift() {
    const char* text = std::getenv("TARVO_BOX_BENCH_SHIFT");
    const int seed = text != nullptr ? std::atoi(text) : 0;
    return seed > 0 ? unsigned(seed) : 0u;
}

// A cube's pose and the speed of its centre of mass.
struct BoxState {
    float q[4]; // x, y, z, w
    float t[3];
    float speed = 0.0f;
};

// The initial poses of a workload: the stack (columns 0) or a pile of columns x columns x 10. With a
// shift seed (BoxBenchShift) each cube of a pile starts moved along x by a whole number of
// micrometres from -5 to 5, drawn from the seed and its index. The pile's fall is chaotic: from the
// peers' poses and six such starts the 1000-cube pile on 16 threads took 1.55 to 3.34 line-search
// trials a step with one build, so builds are compared on the trials over several seeds, not on one
// trajectory.
inline std::vector<BoxState> BoxWorkload(int columns) {
    std::vector<BoxState> poses;
    if (columns == 0) {
        for (int k = 0; k < 10; ++k) {
            poses.push_back({{0, 0, 0, 1}, {0, 0, kBoxHalf + 0.1f * float(k)}});
        }
        return poses;
    }
    const unsigned seed = BoxBenchShift();
    for (const BoxPilePose& p : BoxPilePoses(columns)) {
        float x = float(p.position[0]);
        if (seed > 0) {
            x += 1e-6f * float(int((unsigned(poses.size()) * 7919u + seed * 104729u) % 11u) - 5);
        }
        poses.push_back({{float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])},
                         {x, float(p.position[1]), float(p.position[2])}});
    }
    return poses;
}

// The final state beside the start: "maxPenetration_mm", the depth of the lowest cube corner below
// the plane, and "maxSpeed_mps", the largest speed of a centre of mass; for the stack also its largest
// horizontal drift from the start ("drift_mm"), its largest tilt ("tilt_deg") and the top cube's drop
// ("topDrop_mm").
inline void ReportBoxes(benchmark::State& state, const std::vector<BoxState>& start, const std::vector<BoxState>& end,
                        int columns) {
    float lowest = 1.0f;
    float drift = 0.0f;
    float tilt = 0.0f;
    float speed = 0.0f;
    for (size_t n = 0; n < end.size(); ++n) {
        const tarvo::Quaternion q{end[n].q[0], end[n].q[1], end[n].q[2], end[n].q[3]};
        float reach = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            tarvo::NdArray<float, 3> unit{0.0f, 0.0f, 0.0f};
            unit[size_t(axis)] = 1.0f;
            reach += kBoxHalf * std::fabs(q.Rotate(unit)[2]);
        }
        lowest = std::min(lowest, end[n].t[2] - reach);
        const float dx = end[n].t[0] - start[n].t[0];
        const float dy = end[n].t[1] - start[n].t[1];
        drift = std::max(drift, std::sqrt(dx * dx + dy * dy));
        // From the horizontal part of the cube's z axis: an acos of its vertical part reads 0 below
        // about 0.03 degrees in single precision.
        const tarvo::NdArray<float, 3> up = q.Rotate({0.0f, 0.0f, 1.0f});
        tilt = std::max(tilt, std::atan2(std::hypot(up[0], up[1]), std::fabs(up[2])) * 180.0f / 3.14159265f);
        speed = std::max(speed, end[n].speed);
    }
    state.counters["maxPenetration_mm"] = 1000.0 * std::max(0.0f, -lowest);
    state.counters["maxSpeed_mps"] = speed;
    if (columns == 0) {
        state.counters["drift_mm"] = 1000.0 * drift;
        state.counters["tilt_deg"] = tilt;
        state.counters["topDrop_mm"] = 1000.0 * (start.back().t[2] - end.back().t[2]);
    }
}

// An engine's contact points at the end: "contacts", and the largest and the mean penetration depth over
// them ("contactMaxPenetration_mm", "contactMeanPenetration_mm"; a point apart counts negative).
inline void ReportContactDepths(benchmark::State& state, const std::vector<double>& depths) {
    double deepest = 0.0;
    double sum = 0.0;
    for (const double d : depths) {
        deepest = std::max(deepest, d);
        sum += d;
    }
    state.counters["contacts"] = double(depths.size());
    state.counters["contactMaxPenetration_mm"] = 1000.0 * deepest;
    state.counters["contactMeanPenetration_mm"] = depths.empty() ? 0.0 : 1000.0 * sum / double(depths.size());
}

// A cube of the workload at its start pose: 1 kg, a box collider, Coulomb friction 1, three (or six)
// contact samples a face triangle, the given penalty smoothing half-distance (below 0: the default).
inline tarvo::RigidActorParams BoxActorParams(tarvo::ShapeHandle cube, const BoxState& p, bool sixSamples,
                                              float smoothing) {
    tarvo::RigidActorParams params;
    params.shape = cube;
    params.mass = 1.0f;
    params.colliderType = tarvo::ColliderType::Box;
    params.contact.coulombFrictionCoefficient = 1.0f;
    if (smoothing >= 0.0f) {
        params.contact.penaltySmoothingHalfDistance = smoothing;
    }
    params.boundaryElementType =
        sixSamples ? tarvo::ActorBoundaryElementType::P1Q6 : tarvo::ActorBoundaryElementType::P1Q3;
    params.worldFromLocal.rotation = {p.q[0], p.q[1], p.q[2], p.q[3]};
    params.worldFromLocal.translation = {p.t[0], p.t[1], p.t[2]};
    return params;
}

// The engine's side. Arguments: columns, threads (the stepping thread and threads - 1 workers), the
// contact samples per face triangle of the cube (3, the default element, or 6), the most Newton
// iterations a stage may take (4, the default, or fewer: the cost of a step against its accuracy) and
// the width in mm of the strips the cube's faces are cut into along its edges (0: the plain
// 12-triangle cube) and the penalty smoothing half-distance of the cubes and the ground in um (0:
// the default 5 mm, a scale meant for bodies of a metre; 100 is that scale for 0.1 m cubes).
// Static plane, dynamic cubes (surface samples against box colliders and the plane), BackwardEuler,
// penalty contact with Coulomb friction 1, through the public interface. A cube's edges and
// corners carry no sample, so how deep they can sink depends on how near to them the samples lie:
// six a triangle put them at 9 mm from the edges instead of 17, strips of 10 mm at 1.7 mm. The
// step's phase shares come last, over 50 more steps (phase_shares.h).
inline void TarvoBoxes(benchmark::State& state) {
    const int columns = int(state.range(0));
    const int threads = int(state.range(1));
    const bool sixSamples = state.range(2) == 6;
    const int32_t maxNewtonIterations = int32_t(state.range(3));
    const float edgeStrip = 1e-3f * float(state.range(4));
    const float smoothing = state.range(5) > 0 ? 1e-6f * float(state.range(5)) : -1.0f;
    const std::vector<BoxState> start = BoxWorkload(columns);
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = CreateSceneOnGround(context, "boxes", error, smoothing);
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.nonLinearSolver.maxIter = maxNewtonIterations;
    scene->SetSolverParams(solver, error);
    const tarvo::ShapeHandle cube = CreateCubeShape(context, kBoxHalf, error, edgeStrip);
    std::vector<tarvo::Actor*> cubes;
    for (const BoxState& p : start) {
        cubes.push_back(scene->CreateRigidActor(BoxActorParams(cube, p, sixSamples, smoothing), error));
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    int64_t lineSearchIterations = 0;
    const int32_t newtonIterations = StepEachIteration(state, scene, kBoxTimeStep, &lineSearchIterations);
    std::vector<BoxState> end;
    for (tarvo::Actor* actor : cubes) {
        const tarvo::TransformRT x = actor->GetCenterOfMassTransform(error);
        const tarvo::NdArray<float, 3> v = actor->GetLinearVelocity(error);
        end.push_back({{x.rotation.x, x.rotation.y, x.rotation.z, x.rotation.w},
                       {x.translation[0], x.translation[1], x.translation[2]},
                       std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])});
    }
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    // Each line-search iteration is one more detection and assembly of the island.
    state.counters["lineSearchIterationsPerStep"] = double(lineSearchIterations) / double(state.iterations());
    ReportBoxes(state, start, end, columns);
    // The narrow phase's measured samples and the potential-collider lists filled a step, over 20
    // more steps.
    int64_t evaluations = 0;
    int64_t listRebuilds = 0;
    for (int k = 0; k < 20; ++k) {
        scene->Step(kBoxTimeStep);
        evaluations += scene->GetSolverStats().narrowPhaseSampleEvaluations;
        listRebuilds += scene->GetSolverStats().potentialListRebuilds;
    }
    state.counters["sampleEvaluationsPerStep"] = double(evaluations) / 20.0;
    state.counters["listRebuildsPerStep"] = double(listRebuilds) / 20.0;
    // The peers' figures over contact points, from contact point queries registered after the timed
    // steps: the step that fills them is one more (a zero-length step has no forces to report for
    // queries newer than the last step). An actor's list also holds its partners' samples against
    // it, so each point is counted with the actor whose sample it is.
    std::vector<double> depths;
    for (tarvo::Actor* actor : cubes) {
        actor->RegisterQuery(tarvo::QueryType::ContactPoints, error);
    }
    scene->Step(kBoxTimeStep);
    for (tarvo::Actor* actor : cubes) {
        for (const tarvo::QueryContactPoint& c : actor->GetContactPoints(error)) {
            if (c.actorA == actor->GetHandle()) {
                depths.push_back(-double(c.distance));
            }
        }
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
    }
    ReportContactDepths(state, depths);
    bench::ReportPhaseShares(state, scene, kBoxTimeStep, 50);
    tarvo::DestroyContext(context);
}
