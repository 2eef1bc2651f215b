#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_box_scene.h"
#include "utils/box_pile_poses.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"

// One debug-draw picture of 1000 boxes: the 0.1 m cubes of the peers' pile (1b: 10 layers of
// 10 x 10 at 0.2 m pitch, uniformly random orientations, seed 49), not stepped, no ground. One
// benchmark iteration is one picture, single-threaded on both sides:
//
// - Tarvo: Collect with "Actor AABB World (tight fit)" and "Actor Collider" on (each cube's box
//   collider): 48 line vertices a cube, into the debug draw's own arrays.
// - Bullet 3.24: btDiscreteDynamicsWorld::debugDrawWorld with DBG_DrawAabb | DBG_DrawWireframe over
//   1000 btBoxShape bodies (half extents 0.05, margin 0.005), into a drawer that stores each line's
//   two vertices and colours in arrays that keep their capacity: 24 lines a cube.
//
// Counters: vertices (line vertices of one picture).
//
//   flock /tmp/w/bench.lock build/release/bin/tarvo_debug_draw_vs_bullet_bench
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

namespace {

constexpr int kColumns = 10;

uint32_t Pack(const btVector3& color) {
    const auto byte = [](btScalar c) { return uint32_t(c <= 0 ? 0 : c >= 1 ? 255 : c * 255); };
    return byte(color.x()) | byte(color.y()) << 8 | byte(color.z()) << 16 | 0xFF000000u;
}

// Bullet's lines stored as a viewer would take them: positions three floats a vertex, colours
// packed like the engine's.
class ArrayDrawer final : public btIDebugDraw {
public:
    void drawLine(const btVector3& from, const btVector3& to, const btVector3& color) override {
        positions.insert(positions.end(), {float(from.x()), float(from.y()), float(from.z()), float(to.x()),
                                           float(to.y()), float(to.z())});
        const uint32_t packed = Pack(color);
        colors.push_back(packed);
        colors.push_back(packed);
    }
    void drawContactPoint(const btVector3&, const btVector3&, btScalar, int, const btVector3&) override {}
    void reportErrorWarning(const char*) override {}
    void draw3dText(const btVector3&, const char*) override {}
    void setDebugMode(int mode) override { _mode = mode; }
    int getDebugMode() const override { return _mode; }
    void clearLines() override {
        positions.clear();
        colors.clear();
    }

    std::vector<float> positions;
    std::vector<uint32_t> colors;

private:
    int _mode = 0;
};

void BulletDebugDrawWorld(benchmark::State& state) {
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    btBoxShape box(btVector3(btScalar(0.05), btScalar(0.05), btScalar(0.05)));
    box.setMargin(btScalar(0.005));
    btVector3 inertia;
    box.calculateLocalInertia(1, inertia);
    std::vector<std::unique_ptr<btDefaultMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    for (const BoxPilePose& p : BoxPilePoses(kColumns)) {
        const btTransform pose(btQuaternion(btScalar(p.rotation[0]), btScalar(p.rotation[1]), btScalar(p.rotation[2]),
                                            btScalar(p.rotation[3])),
                               btVector3(btScalar(p.position[0]), btScalar(p.position[1]), btScalar(p.position[2])));
        states.push_back(std::make_unique<btDefaultMotionState>(pose));
        bodies.push_back(std::make_unique<btRigidBody>(
            btRigidBody::btRigidBodyConstructionInfo(1, states.back().get(), &box, inertia)));
        world.addRigidBody(bodies.back().get());
    }
    ArrayDrawer drawer;
    drawer.setDebugMode(btIDebugDraw::DBG_DrawAabb | btIDebugDraw::DBG_DrawWireframe);
    world.setDebugDrawer(&drawer);
    for (auto _ : state) {
        drawer.clearLines();
        world.debugDrawWorld();
        benchmark::DoNotOptimize(drawer.positions.data());
        benchmark::DoNotOptimize(drawer.colors.data());
    }
    state.counters["vertices"] = double(drawer.colors.size());
    for (auto& body : bodies) {
        world.removeRigidBody(body.get());
    }
}

void TarvoDebugDrawCollect(benchmark::State& state) {
    tarvo::Context* context = tarvo::CreateContext(0);
    tarvo::Error error;
    tarvo::Scene* scene = context->CreateScene("boxes");
    const tarvo::ShapeHandle cube = CreateCubeShape(context, 0.05f, error);
    for (const BoxPilePose& p : BoxPilePoses(kColumns)) {
        tarvo::RigidActorParams params;
        params.shape = cube;
        params.mass = 1.0f;
        params.colliderType = tarvo::ColliderType::Box;
        params.worldFromLocal.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]),
                                          float(p.rotation[3])};
        params.worldFromLocal.translation = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
        scene->CreateRigidActor(params, error);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    tarvo::DebugDraw* debugDraw = scene->GetDebugDraw();
    debugDraw->SetSystemEnabled(debugDraw->FindSystem("Actor AABB World (tight fit)"), true);
    debugDraw->SetSystemEnabled(debugDraw->FindSystem("Actor Collider"), true);
    debugDraw->SetEnabled(true);
    size_t vertices = 0;
    for (auto _ : state) {
        const tarvo::DebugDrawPrimitives picture = debugDraw->Collect();
        benchmark::DoNotOptimize(picture.linePositions.data());
        vertices = picture.linePositions.size();
    }
    state.counters["vertices"] = double(vertices);
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletDebugDrawWorld)->Unit(benchmark::kMicrosecond);
BENCHMARK(TarvoDebugDrawCollect)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
