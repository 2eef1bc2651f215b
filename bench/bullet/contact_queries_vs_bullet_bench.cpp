#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "bullet_box_world.h"
#include "tarvo_box_scene.h"
#include "utils/box_pile_poses.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// Reading back what contact did after every step of the peers' 1000-cube pile (1b: 10 layers of
// 10 x 10 cubes of 0.1 m at 0.2 m pitch with uniformly random orientations, seed 49; 1000 steps of
// 0.002 s; one benchmark iteration is one step):
//
// - Tarvo with every cube's ContactPoints and TotalContactForce registered, and the same run
//   without queries. The step refreshes the outputs (one task per actor and update); the program
//   then copies every cube's contact records and reads its total force through the actor handle.
//   After the run, zero-length steps (which only refresh the queries) time the query updates alone.
// - Bullet 3.24 (bullet_box_world.h, single-threaded, no sleeping): after each step every manifold
//   point (getNumManifolds, getContactPoint) is copied into a record like Tarvo's.
//
// Counters: step_us (the step alone), readout_us (the copies after it), queryUpdate_us (one
// zero-length step), contacts (records read in the last step).
//
//   flock /tmp/w/bench.lock build/release/bin/tarvo_contact_queries_vs_bullet_bench

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// What one contact reading copies, on both sides.
struct Reading {
    float posA[3];
    float posB[3];
    float normal[3];
    float force[3];
    float distance;
};

void BulletPileReadout(benchmark::State& state) {
    BulletBoxWorld world;
    for (const BoxPilePose& p : BoxPilePoses(10)) {
        world.AddCube(btTransform(btQuaternion(btScalar(p.rotation[0]), btScalar(p.rotation[1]),
                                               btScalar(p.rotation[2]), btScalar(p.rotation[3])),
                                  btVector3(btScalar(p.position[0]), btScalar(p.position[1]), btScalar(p.position[2]))),
                      true);
    }
    std::vector<Reading> readings;
    double stepUs = 0.0;
    double readoutUs = 0.0;
    const btScalar h = btScalar(0.002);
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        world.Step(h);
        const Clock::time_point t1 = Clock::now();
        readings.clear();
        btCollisionDispatcher& dispatcher = world.Dispatcher();
        for (int m = 0; m < dispatcher.getNumManifolds(); ++m) {
            const btPersistentManifold* manifold = dispatcher.getManifoldByIndexInternal(m);
            for (int k = 0; k < manifold->getNumContacts(); ++k) {
                const btManifoldPoint& point = manifold->getContactPoint(k);
                const btVector3& a = point.getPositionWorldOnA();
                const btVector3& b = point.getPositionWorldOnB();
                const btVector3& n = point.m_normalWorldOnB;
                const btScalar impulse = point.getAppliedImpulse() / h;
                readings.push_back({{float(a.x()), float(a.y()), float(a.z())},
                                    {float(b.x()), float(b.y()), float(b.z())},
                                    {float(n.x()), float(n.y()), float(n.z())},
                                    {float(n.x() * impulse), float(n.y() * impulse), float(n.z() * impulse)},
                                    float(point.getDistance())});
            }
        }
        benchmark::DoNotOptimize(readings.data());
        const Clock::time_point t2 = Clock::now();
        stepUs += Micros(t1 - t0);
        readoutUs += Micros(t2 - t1);
    }
    const double steps = double(state.iterations());
    state.counters["step_us"] = stepUs / steps;
    state.counters["readout_us"] = readoutUs / steps;
    state.counters["contacts"] = double(readings.size());
}

void TarvoPileQueries(benchmark::State& state) {
    const bool queries = state.range(0) != 0;
    const int threads = int(state.range(1));
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = CreateSceneOnGround(context, "pile", error);
    const tarvo::ShapeHandle cube = CreateCubeShape(context, 0.05f, error);
    std::vector<tarvo::Actor*> cubes;
    for (const BoxPilePose& p : BoxPilePoses(10)) {
        tarvo::RigidActorParams params;
        params.shape = cube;
        params.mass = 1.0f;
        params.colliderType = tarvo::ColliderType::Box;
        params.contact.coulombFrictionCoefficient = 1.0f;
        params.worldFromLocal.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]),
                                          float(p.rotation[3])};
        params.worldFromLocal.translation = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
        tarvo::Actor* actor = scene->CreateRigidActor(params, error);
        if (queries && actor != nullptr) {
            actor->RegisterQuery(tarvo::QueryType::ContactPoints, error);
            actor->RegisterQuery(tarvo::QueryType::TotalContactForce, error);
        }
        cubes.push_back(actor);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    std::vector<Reading> readings;
    double stepUs = 0.0;
    double readoutUs = 0.0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        scene->Step(0.002);
        const Clock::time_point t1 = Clock::now();
        if (queries) {
            readings.clear();
            for (tarvo::Actor* actor : cubes) {
                tarvo::Error read;
                for (const tarvo::QueryContactPoint& c : actor->GetContactPoints(read)) {
                    readings.push_back({{c.posA[0], c.posA[1], c.posA[2]},
                                        {c.posB[0], c.posB[1], c.posB[2]},
                                        {c.normal[0], c.normal[1], c.normal[2]},
                                        {c.force[0], c.force[1], c.force[2]},
                                        c.distance});
                }
                benchmark::DoNotOptimize(actor->GetContactForceWorld(read));
                if (!read.IsOK()) {
                    state.SkipWithError(read.GetMessage());
                    break;
                }
            }
            benchmark::DoNotOptimize(readings.data());
        }
        const Clock::time_point t2 = Clock::now();
        stepUs += Micros(t1 - t0);
        readoutUs += Micros(t2 - t1);
    }
    const double steps = double(state.iterations());
    state.counters["step_us"] = stepUs / steps;
    state.counters["readout_us"] = readoutUs / steps;
    state.counters["contacts"] = double(readings.size());
    // A zero-length step refreshes the queries from the current state and advances nothing.
    constexpr int kRefreshes = 50;
    const Clock::time_point r0 = Clock::now();
    for (int i = 0; i < kRefreshes; ++i) {
        scene->Step(0.0);
    }
    state.counters["queryUpdate_us"] = Micros(Clock::now() - r0) / kRefreshes;
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletPileReadout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);
BENCHMARK(TarvoPileQueries)
    ->ArgNames({"queries", "threads"})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1000);

} // namespace

BENCHMARK_MAIN();
