#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "box_stack_pile.h"
#include "bullet_box_world.h"

// Cubes resting on each other: the peers' ten-box stack (1c: 10 axis-aligned 0.1 m cubes of 1 kg
// exactly touching, 2500 steps of 0.002 s) and box pile (1b: 10 layers of 5 x 5 or 10 x 10 cubes at
// 0.2 m pitch with uniformly random orientations (seed 49, Shoemake), 1000 steps). One benchmark
// iteration is one step. The workloads, the engine's side and the report are in box_stack_pile.h,
// shared with the MuJoCo benchmark.
//
// - Tarvo: static plane, dynamic cubes (surface samples against box colliders and the plane),
//   BackwardEuler, default penalty contact with Coulomb friction 1; touching cubes share an island
//   and its synchronous contact block. Through the public interface, 1 or 16 threads, with the
//   default three contact samples per face triangle or six ("samples"), and with the default four
//   Newton iterations a stage at most, or one or two ("newton").
// - Bullet 3.24 f32 (Debian's libbullet-dev) in the peers' set-up (bullet_box_world.h), no sleeping,
//   single-threaded.
//
// The outputs differ in kind: Tarvo's contacts are penalty contacts at surface samples, Bullet's
// impulse manifold points. Both report the deepest point below the plane at the end (the lowest cube
// corner), the largest speed of a cube, the stack's largest horizontal drift and tilt and the top
// cube's drop; Bullet also its manifold points and their depths (-getDistance()).
//
//   build/release/bin/tarvo_box_stack_pile_vs_bullet_bench --benchmark_enable_random_interleaving=true

namespace {

void BulletBoxes(benchmark::State& state) {
    const int columns = int(state.range(0));
    const std::vector<BoxState> start = BoxWorkload(columns);
    BulletBoxWorld world;
    for (const BoxState& p : start) {
        world.AddCube(btTransform(btQuaternion(p.q[0], p.q[1], p.q[2], p.q[3]), btVector3(p.t[0], p.t[1], p.t[2])),
                      true);
    }
    for (auto _ : state) {
        world.Step(btScalar(kBoxTimeStep));
    }
    std::vector<BoxState> end;
    for (const auto& body : world.Cubes()) {
        const btTransform& x = body->getWorldTransform();
        const btQuaternion q = x.getRotation();
        end.push_back({{float(q.x()), float(q.y()), float(q.z()), float(q.w())},
                       {float(x.getOrigin().x()), float(x.getOrigin().y()), float(x.getOrigin().z())},
                       float(body->getLinearVelocity().length())});
    }
    std::vector<double> depths;
    for (int m = 0; m < world.Dispatcher().getNumManifolds(); ++m) {
        const btPersistentManifold* manifold = world.Dispatcher().getManifoldByIndexInternal(m);
        for (int p = 0; p < manifold->getNumContacts(); ++p) {
            depths.push_back(-double(manifold->getContactPoint(p).getDistance()));
        }
    }
    ReportContactDepths(state, depths);
    ReportBoxes(state, start, end, columns);
}

// columns 0: the stack (2500 steps); 5: pile250 and 10: pile1000 (1000 steps each).
BENCHMARK(BulletBoxes)
    ->ArgName("columns")
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(BoxBenchSteps(kStackSteps));
BENCHMARK(BulletBoxes)
    ->ArgName("columns")
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(BoxBenchSteps(kPileSteps));
BENCHMARK(TarvoBoxes)
    ->ArgNames({"columns", "threads", "samples", "newton", "strip_mm", "smoothing_um"})
    ->Args({0, 1, 3, 4, 0, 0})
    ->Args({0, 16, 3, 4, 0, 0})
    ->Args({0, 16, 6, 4, 0, 0})
    ->Args({0, 16, 3, 4, 10, 0})
    ->Args({0, 16, 3, 4, 10, 100})
    ->Args({0, 16, 3, 1, 0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(BoxBenchSteps(kStackSteps));
BENCHMARK(TarvoBoxes)
    ->ArgNames({"columns", "threads", "samples", "newton", "strip_mm", "smoothing_um"})
    ->Args({5, 1, 3, 4, 0, 0})
    ->Args({5, 16, 3, 4, 0, 0})
    ->Args({5, 16, 6, 4, 0, 0})
    ->Args({10, 16, 3, 4, 0, 0})
    ->Args({10, 16, 6, 4, 0, 0})
    ->Args({5, 16, 3, 4, 10, 0})
    ->Args({10, 16, 3, 4, 10, 0})
    ->Args({5, 16, 3, 4, 10, 100})
    ->Args({10, 16, 3, 4, 10, 100})
    ->Args({5, 16, 6, 4, 10, 100})
    ->Args({10, 16, 6, 4, 10, 100})
    ->Args({5, 16, 3, 1, 0, 0})
    ->Args({5, 16, 3, 2, 0, 0})
    ->Args({10, 16, 3, 1, 0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(BoxBenchSteps(kPileSteps));

} // namespace

BENCHMARK_MAIN();
