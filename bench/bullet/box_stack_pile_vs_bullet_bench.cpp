#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "utils/box_pile_poses.h"
#include "bullet_box_world.h"
#include "tarvo_box_scene.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// Cubes resting on each other: the peers' ten-box stack (1c: 10 axis-aligned 0.1 m cubes of 1 kg
// exactly touching, 2500 steps of 0.002 s) and box pile (1b: 10 layers of 5 x 5 or 10 x 10 cubes at
// 0.2 m pitch with uniformly random orientations (seed 49, Shoemake), 1000 steps). One benchmark
// iteration is one step.
//
// - Tarvo: static plane, dynamic cubes (surface samples against box colliders and the plane),
//   BackwardEuler, default penalty contact with Coulomb friction 1; touching cubes share an island
//   and its synchronous contact block. Through the public interface, 1 or 16 threads.
// - Bullet 3.24 f32 (Debian's libbullet-dev) in the peers' set-up (bullet_box_world.h), no sleeping,
//   single-threaded.
//
// The outputs differ in kind: Tarvo's contacts are penalty contacts at surface samples, Bullet's
// impulse manifold points. Both report the deepest point below the plane at the end (Tarvo: the
// lowest cube corner; Bullet: the lowest corner as well), the stack's largest horizontal drift and
// tilt and the top cube's drop.
//
//   build/release/bin/tarvo_box_stack_pile_vs_bullet_bench --benchmark_enable_random_interleaving=true

namespace {

constexpr float kHalf = 0.05f;

struct Pose {
    float q[4];
    float t[3];
};

// The initial poses of a workload: the stack (columns 0) or a pile of columns x columns x 10.
std::vector<Pose> Workload(int columns) {
    std::vector<Pose> poses;
    if (columns == 0) {
        for (int k = 0; k < 10; ++k) {
            poses.push_back({{0, 0, 0, 1}, {0, 0, kHalf + 0.1f * float(k)}});
        }
        return poses;
    }
    for (const BoxPilePose& p : BoxPilePoses(columns)) {
        poses.push_back({{float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])},
                         {float(p.position[0]), float(p.position[1]), float(p.position[2])}});
    }
    return poses;
}

// Lowest corner, largest drift from the start, largest tilt, top cube's drop of final poses.
void Report(benchmark::State& state, const std::vector<Pose>& start, const std::vector<Pose>& end, int columns) {
    float lowest = 1.0f;
    float drift = 0.0f;
    float tilt = 0.0f;
    for (size_t n = 0; n < end.size(); ++n) {
        const tarvo::Quaternion q{end[n].q[0], end[n].q[1], end[n].q[2], end[n].q[3]};
        float reach = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            tarvo::NdArray<float, 3> unit{0.0f, 0.0f, 0.0f};
            unit[size_t(axis)] = 1.0f;
            reach += kHalf * std::fabs(q.Rotate(unit)[2]);
        }
        lowest = std::min(lowest, end[n].t[2] - reach);
        const float dx = end[n].t[0] - start[n].t[0];
        const float dy = end[n].t[1] - start[n].t[1];
        drift = std::max(drift, std::sqrt(dx * dx + dy * dy));
        const float up = std::fabs(q.Rotate({0.0f, 0.0f, 1.0f})[2]);
        tilt = std::max(tilt, std::acos(std::min(1.0f, up)) * 180.0f / 3.14159265f);
    }
    state.counters["maxPenetration_mm"] = 1000.0 * std::max(0.0f, -lowest);
    if (columns == 0) {
        state.counters["drift_mm"] = 1000.0 * drift;
        state.counters["tilt_deg"] = tilt;
        state.counters["topDrop_mm"] = 1000.0 * (start.back().t[2] - end.back().t[2]);
    }
}

void BulletBoxes(benchmark::State& state) {
    const int columns = int(state.range(0));
    const std::vector<Pose> start = Workload(columns);
    BulletBoxWorld world;
    for (const Pose& p : start) {
        world.AddCube(btTransform(btQuaternion(p.q[0], p.q[1], p.q[2], p.q[3]), btVector3(p.t[0], p.t[1], p.t[2])), true);
    }
    for (auto _ : state) {
        world.Step(btScalar(0.002));
    }
    std::vector<Pose> end;
    for (const auto& body : world.Cubes()) {
        const btTransform& x = body->getWorldTransform();
        const btQuaternion q = x.getRotation();
        end.push_back({{float(q.x()), float(q.y()), float(q.z()), float(q.w())},
                       {float(x.getOrigin().x()), float(x.getOrigin().y()), float(x.getOrigin().z())}});
    }
    int contacts = 0;
    for (int m = 0; m < world.Dispatcher().getNumManifolds(); ++m) {
        contacts += world.Dispatcher().getManifoldByIndexInternal(m)->getNumContacts();
    }
    state.counters["contacts"] = contacts;
    Report(state, start, end, columns);
}

void TarvoBoxes(benchmark::State& state) {
    const int columns = int(state.range(0));
    const int threads = int(state.range(1));
    const std::vector<Pose> start = Workload(columns);
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = CreateSceneOnGround(context, "boxes", error);
    const tarvo::ShapeHandle cube = CreateCubeShape(context, kHalf, error);
    std::vector<tarvo::Actor*> cubes;
    for (const Pose& p : start) {
        tarvo::RigidActorParams params;
        params.shape = cube;
        params.mass = 1.0f;
        params.colliderType = tarvo::ColliderType::Box;
        params.contact.coulombFrictionCoefficient = 1.0f;
        params.worldFromLocal.rotation = {p.q[0], p.q[1], p.q[2], p.q[3]};
        params.worldFromLocal.translation = {p.t[0], p.t[1], p.t[2]};
        cubes.push_back(scene->CreateRigidActor(params, error));
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    const int32_t newtonIterations = StepEachIteration(state, scene, 0.002);
    std::vector<Pose> end;
    for (tarvo::Actor* actor : cubes) {
        const tarvo::TransformRT x = actor->GetCenterOfMassTransform(error);
        end.push_back({{x.rotation.x, x.rotation.y, x.rotation.z, x.rotation.w},
                       {x.translation[0], x.translation[1], x.translation[2]}});
    }
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    Report(state, start, end, columns);
    tarvo::DestroyContext(context);
}

// columns 0: the stack (2500 steps); 5: pile250 and 10: pile1000 (1000 steps each).
BENCHMARK(BulletBoxes)->ArgName("columns")->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2500);
BENCHMARK(BulletBoxes)->ArgName("columns")->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->Iterations(1000);
BENCHMARK(TarvoBoxes)->ArgNames({"columns", "threads"})->Args({0, 1})->Args({0, 16})->Unit(benchmark::kMicrosecond)
    ->UseRealTime()->Iterations(2500);
BENCHMARK(TarvoBoxes)->ArgNames({"columns", "threads"})->Args({5, 1})->Args({5, 16})->Args({10, 16})
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);

} // namespace

BENCHMARK_MAIN();
