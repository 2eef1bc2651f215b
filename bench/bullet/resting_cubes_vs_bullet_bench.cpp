#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "bullet_box_world.h"
#include "tarvo_box_scene.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// 100 cubes resting on the ground, stepped with their contacts: the cubes of the peers' box pile
// (edge 0.1 m, 1 kg, friction 1), one per cell of a 10 x 10 grid of 0.2 m pitch, axis-aligned,
// their bottoms on the plane z = 0, at rest; gravity (0, 0, -9.81), time step 0.002 s, 1000 steps
// per run (one benchmark iteration is one step).
//
// - Tarvo: static plane, dynamic cubes whose surface samples touch the plane collider,
//   BackwardEuler, the default penalty contact (and one variant with a tenth of its smoothing
//   band) with Coulomb friction 1; each cube is its own island. Through the public interface,
//   with 1 or 16 threads.
// - Bullet 3.24 (single precision, Debian's libbullet-dev) with the settings of the peers' pile:
//   btDiscreteDynamicsWorld, btDbvtBroadphase, btSequentialImpulseConstraintSolver defaults,
//   btBoxShape margin 0.005, btStaticPlaneShape, friction 1 on both sides, restitution 0, no
//   sleeping, one internal step per call. Bullet runs single-threaded.
//
// The outputs differ in kind: Tarvo's contacts are penalty contacts at surface samples, Bullet's
// are impulse manifold points. Both report the largest penetration at the end (Tarvo: depth of
// the lowest cube corner below the plane; Bullet: -getDistance() of the manifold points).
//
//   build/release/bin/tarvo_resting_cubes_vs_bullet_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr int kSteps = 1000;
constexpr float kHalf = 0.05f;
constexpr float kPitch = 0.2f;

float CellCentre(int i) { return (float(i) - 4.5f) * kPitch; }

void BulletRestingCubes(benchmark::State& state) {
    BulletBoxWorld world;
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            world.AddCube(btTransform(btQuaternion::getIdentity(), btVector3(CellCentre(i), CellCentre(j), kHalf)), true);
        }
    }
    for (auto _ : state) {
        world.Step(btScalar(0.002));
    }
    float penetration = 0.0f;
    for (int m = 0; m < world.Dispatcher().getNumManifolds(); ++m) {
        const btPersistentManifold* manifold = world.Dispatcher().getManifoldByIndexInternal(m);
        for (int c = 0; c < manifold->getNumContacts(); ++c) {
            penetration = std::max(penetration, float(-manifold->getContactPoint(c).getDistance()));
        }
    }
    state.counters["maxPenetration_mm"] = 1000.0 * penetration;
}

void TarvoRestingCubes(benchmark::State& state) {
    const int threads = int(state.range(0));
    // The penalty's smoothing half-distance (micrometres): the contact rests inside its band.
    const float smoothing = float(state.range(1)) * 1e-6f;
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = CreateSceneOnGround(context, "resting cubes", error, smoothing);
    const tarvo::ShapeHandle cube = CreateCubeShape(context, kHalf, error);
    std::vector<tarvo::Actor*> cubes;
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            tarvo::RigidActorParams params;
            params.shape = cube;
            params.mass = 1.0f;
            params.contact.coulombFrictionCoefficient = 1.0f;
            params.contact.penaltySmoothingHalfDistance = smoothing;
            params.worldFromLocal.translation = {CellCentre(i), CellCentre(j), kHalf};
            cubes.push_back(scene->CreateRigidActor(params, error));
        }
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    const int32_t newtonIterations = StepEachIteration(state, scene, 0.002);
    float penetration = 0.0f;
    for (tarvo::Actor* actor : cubes) {
        const tarvo::TransformRT pose = actor->GetCenterOfMassTransform(error);
        // The lowest corner: the centre minus the half extents along each axis's vertical part.
        float reach = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            tarvo::NdArray<float, 3> unit{0.0f, 0.0f, 0.0f};
            unit[size_t(axis)] = 1.0f;
            reach += kHalf * std::fabs(pose.rotation.Rotate(unit)[2]);
        }
        penetration = std::max(penetration, reach - pose.translation[2]);
    }
    state.counters["maxPenetration_mm"] = 1000.0 * penetration;
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletRestingCubes)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The default smoothing (5 mm), and a tenth of it for the depth at rest.
BENCHMARK(TarvoRestingCubes)->ArgNames({"threads", "smoothing_um"})->Args({1, 5000})->Args({16, 5000})
    ->Args({16, 500})->Iterations(kSteps)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
