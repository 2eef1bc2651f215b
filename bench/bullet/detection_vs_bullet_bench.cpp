#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "utils/box_pile_poses.h"
#include "bullet_box_world.h"
#include "tarvo_box_scene.h"

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "step/tarvo_island.h"
#include "tarvo_physics/tarvo_context.h"
#include "scene/tarvo_scene_impl.h"

// Collision detection of one step over a settled pile of cubes (the box pile of the peers'
// workload 1b: 250 or 1000 cubes of edge 0.1 on the ground plane z = 0), against Bullet 3.24's
// btCollisionWorld::performDiscreteCollisionDetection with a btDbvtBroadphase over the same boxes.
//
// The settled state is recorded once per process by Bullet itself: the pile of 1b (10 layers of
// 5 x 5 or 10 x 10 cubes, 0.2 m pitch, random orientations, seed 49) simulated for 1000 steps of
// 0.002 s with btDiscreteDynamicsWorld and Bullet's defaults. Both sides then detect on those
// poses, which do not change between iterations.
//
// What each side does per iteration:
// - Tarvo: the step bounds of every cube (contact padding, margin), the all-pairs broad phase,
//   then per cube the potential-collider refresh and the narrow phase of both contact types at
//   the current configuration (36 contact samples per cube against box and plane colliders, each
//   contact also evaluated at the stage start), the cubes spread over the workers as the island
//   task spreads its actors. Contacts: every sample within 1 mm of a collider.
// - Bullet: AABB update, incremental Dbvt broad phase, and btBoxBoxDetector / box-plane
//   manifolds (up to 4 points per pair, margin 0.005), single-threaded as Bullet runs it.
// The outputs differ in kind (sample contacts against manifold points); the counts are reported.
//
//   build/release/bin/tarvo_detection_vs_bullet_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = tarvo::NdArray<float, 3>;

constexpr float kHalf = 0.05f;

struct Pose {
    btQuaternion rotation;
    btVector3 position;
};

std::vector<Pose> InitialPile(int columns) {
    std::vector<Pose> poses;
    for (const BoxPilePose& p : BoxPilePoses(columns)) {
        poses.push_back({btQuaternion(btScalar(p.rotation[0]), btScalar(p.rotation[1]), btScalar(p.rotation[2]),
                                      btScalar(p.rotation[3])),
                         btVector3(btScalar(p.position[0]), btScalar(p.position[1]), btScalar(p.position[2]))});
    }
    return poses;
}

// The pile after 2 s of Bullet's own simulation, once per size.
const std::vector<Pose>& SettledPile(int columns) {
    static std::map<int, std::vector<Pose>> cache;
    auto found = cache.find(columns);
    if (found != cache.end()) {
        return found->second;
    }
    BulletBoxWorld world;
    for (const Pose& pose : InitialPile(columns)) {
        world.AddCube(btTransform(pose.rotation, pose.position), false);
    }
    for (int step = 0; step < 1000; ++step) {
        world.Step(btScalar(0.002));
    }
    std::vector<Pose> settled;
    for (const auto& body : world.Cubes()) {
        const btTransform& t = body->getWorldTransform();
        settled.push_back({t.getRotation(), t.getOrigin()});
    }
    return cache.emplace(columns, std::move(settled)).first->second;
}

int ColumnsOf(int cubes) { return cubes == 250 ? 5 : 10; }

// ---- Bullet

void BulletDetection(benchmark::State& state) {
    const std::vector<Pose>& pile = SettledPile(ColumnsOf(static_cast<int>(state.range(0))));
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btCollisionWorld world(&dispatcher, &broadphase, &configuration);
    btStaticPlaneShape groundShape(btVector3(0, 0, 1), 0);
    btCollisionObject ground;
    ground.setCollisionShape(&groundShape);
    world.addCollisionObject(&ground);
    btBoxShape boxShape(btVector3(kHalf, kHalf, kHalf));
    boxShape.setMargin(btScalar(0.005));
    std::vector<std::unique_ptr<btCollisionObject>> boxes;
    for (const Pose& pose : pile) {
        boxes.push_back(std::make_unique<btCollisionObject>());
        boxes.back()->setCollisionShape(&boxShape);
        boxes.back()->setWorldTransform(btTransform(pose.rotation, pose.position));
        world.addCollisionObject(boxes.back().get());
    }
    world.performDiscreteCollisionDetection();
    for (auto _ : state) {
        world.performDiscreteCollisionDetection();
    }
    int contacts = 0;
    for (int m = 0; m < dispatcher.getNumManifolds(); ++m) {
        contacts += dispatcher.getManifoldByIndexInternal(m)->getNumContacts();
    }
    state.counters["contacts"] = contacts;
    state.counters["pairs"] = dispatcher.getNumManifolds();
    for (auto& box : boxes) {
        world.removeCollisionObject(box.get());
    }
    world.removeCollisionObject(&ground);
}

// ---- Tarvo

struct TarvoPile {
    explicit TarvoPile(int cubes, int threads) : context(tarvo::CreateContext(threads - 1)) {
        scene = static_cast<tarvo::SceneImpl*>(context->CreateScene("pile"));
        tarvo::Error error;
        const tarvo::ShapeHandle cube = CreateCubeShape(context, kHalf, error);
        tarvo::RigidActorParams ground;
        ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        ground.isStatic = true;
        scene->CreateRigidActor(ground, error);
        for (const Pose& pose : SettledPile(ColumnsOf(cubes))) {
            tarvo::RigidActorParams params;
            params.shape = cube;
            params.colliderType = tarvo::ColliderType::Box;
            params.mass = 1.0f;
            params.worldFromLocal = {{float(pose.rotation.x()), float(pose.rotation.y()), float(pose.rotation.z()),
                                      float(pose.rotation.w())},
                                     {float(pose.position.x()), float(pose.position.y()), float(pose.position.z())}};
            tarvo::Actor* actor = scene->CreateRigidActor(params, error);
            actors.push_back(static_cast<entt::entity>(actor->GetHandle().GetEntityValue()));
        }
        if (!error.IsOK()) {
            std::fprintf(stderr, "pile: %s\n", error.GetMessage());
        }
        Registry& reg = scene->GetRegistry();
        for (const entt::entity e : actors) {
            auto& root = reg.get<tarvo::CRootTransform>(e);
            root.worldFromLocalPrev = root.worldFromLocalStageStart = root.worldFromLocal;
            reg.get<tarvo::CConservativeStepBounds>(e).needsNextStepRelaxation = false;
        }
        tarvo::island::PreStep(reg);
    }
    ~TarvoPile() { tarvo::DestroyContext(context); }

    void StepBounds() {
        Registry& reg = scene->GetRegistry();
        for (const entt::entity e : actors) {
            const tarvo::Aabb box = tarvo::WorldBoxOf(reg.get<tarvo::CBoundingVolume<tarvo::TimeStep::Current>>(e).localShape,
                                                      reg.get<tarvo::CRootTransform>(e).worldFromLocal);
            tarvo::FinishConservativeStepBounds(reg, e, box, box, reg.get<tarvo::CConservativeStepBounds>(e));
        }
    }

    template <tarvo::ContactType T> void Detect(entt::entity e) {
        using tarvo::TimeStep;
        Registry& reg = scene->GetRegistry();
        const auto& volume = reg.get<tarvo::CBoundingVolume<TimeStep::Current>>(e);
        auto& potential = reg.get<tarvo::CPotentialColliders<T>>(e);
        tarvo::RefreshPotentialColliders<T, TimeStep::Current>(
            reg, e, volume, reg.get<tarvo::CConservativePotentialColliders<T>>(e), reg.get<tarvo::CContactLayer>(e),
            reg.get<tarvo::CIslandMemberInfo>(e), potential);
        tarvo::DetectCollisionsWithPotentialColliders<T, TimeStep::Current, false>(
            reg, e, volume, reg.get<tarvo::CContactSamples<TimeStep::Current>>(e), nullptr, nullptr, potential,
            reg.get<tarvo::CActiveCollisions<T, TimeStep::Current>>(e));
    }

    void NarrowPhase() {
        tarvo::ParallelForN("DetectActors", static_cast<int>(actors.size()), 1, [this](int i) {
            Detect<tarvo::ContactType::Async>(actors[static_cast<size_t>(i)]);
            Detect<tarvo::ContactType::Sync>(actors[static_cast<size_t>(i)]);
        });
    }

    int CountContacts() {
        Registry& reg = scene->GetRegistry();
        int contacts = 0;
        for (const entt::entity e : actors) {
            for (const auto& r : reg.get<tarvo::CActiveCollisions<tarvo::ContactType::Async, tarvo::TimeStep::Current>>(e).value) {
                contacts += static_cast<int>(r.result.sampleIndices.size());
            }
            for (const auto& r : reg.get<tarvo::CActiveCollisions<tarvo::ContactType::Sync, tarvo::TimeStep::Current>>(e).value) {
                contacts += static_cast<int>(r.result.sampleIndices.size());
            }
        }
        return contacts;
    }

    tarvo::Context* context;
    tarvo::SceneImpl* scene = nullptr;
    std::vector<entt::entity> actors;
};

// Broad and narrow phase, as a step runs them.
void TarvoDetection(benchmark::State& state) {
    TarvoPile pile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        pile.StepBounds();
        tarvo::contact::UpdateConservativePotentialColliders(pile.scene->GetRegistry());
        pile.NarrowPhase();
    }
    state.counters["contacts"] = pile.CountContacts();
    tarvo::TaskScheduler* scheduler = tarvo::TaskScheduler::TryGet();
    state.counters["others"] = scheduler != nullptr ? scheduler->GetNumOtherThreads() : -1;
}

// The all-pairs loop alone (with the step bounds it reads), for its share of the step's detection.
void TarvoBroadPhase(benchmark::State& state) {
    TarvoPile pile(static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        pile.StepBounds();
        tarvo::contact::UpdateConservativePotentialColliders(pile.scene->GetRegistry());
    }
}

BENCHMARK(BulletDetection)->ArgName("cubes")->Arg(250)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(TarvoDetection)->ArgNames({"cubes", "threads"})->Args({250, 1})->Args({250, 16})->Args({1000, 1})
    ->Args({1000, 16})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TarvoBroadPhase)->ArgName("cubes")->Arg(250)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
