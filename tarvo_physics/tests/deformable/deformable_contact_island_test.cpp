// Deformable actors in the island step: their samples, detection signal, Async responses and
// contact Jacobians, the same on any number of workers.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

#include "contact/tarvo_contact.h"
#include "system/tarvo_simulation.h"
#include "step/tarvo_contact_pipelines.h"
#include "deformable/tarvo_deformable.h"
#include "deformable/tarvo_deformable_response.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using enum ContactType;

constexpr int kCubesPerSide = 8;
constexpr float kCube = 0.1f;
constexpr float kSpacing = 0.125f;

// What one run saw at its first assembly: per soft actor its response and its contact Jacobian
// slices, per Jacobian list entry (colliding side of the soft actors, collider side of the plate).
struct Snapshot {
    std::vector<int32_t> activeSamples;
    std::vector<NdArray<float, 3>> forces;
    std::vector<float> dforces;
    std::vector<int32_t> activeElements;
    bool taken = false;
};
struct SliceCopy {
    int32_t contactType = 0;
    int32_t contacts = 0;
    std::vector<float> values;
    std::vector<int> indices;
    bool operator==(const SliceCopy&) const = default;
};
struct IslandRun {
    std::vector<Snapshot> responses;
    std::vector<std::vector<SliceCopy>> colliding;
    std::vector<SliceCopy> plate;
    bool oneIsland = false;
};

template <typename Entries> std::vector<SliceCopy> CopySlices(const Entries& entries) {
    std::vector<SliceCopy> out;
    for (const CollJacEntry& entry : entries) {
        SliceCopy& c = out.emplace_back();
        c.contactType = entry._contactType;
        const ContactJac& jac = (*entry._jac)[0];
        c.contacts = jac.nContacts;
        c.values.assign(jac.values.begin(), jac.values.end());
        c.indices.assign(jac.indices.begin(), jac.indices.end());
    }
    return out;
}

// 64 soft cubes standing on static ground under one rigid plate that touches every one of them,
// which makes them one island; the first assembly of the first step on the given workers.
IslandRun RunIsland(int workers) {
    testing::ContextPtr context(CreateContext(workers));
    auto* scene = static_cast<SceneImpl*>(testing::SceneOnGround(context.get(), "cubes"));
    Registry& reg = scene->GetRegistry();
    Error error;
    const float span = kSpacing * float(kCubesPerSide);
    RigidActorParams plate;
    plate.name = "plate";
    plate.shape = testing::BoxSurfaceShape(context.get(), {-0.05f, -0.05f, 0.0f}, {span, span, 0.02f}, error);
    plate.colliderType = ColliderType::Box;
    plate.mass = 1.0f;
    plate.worldFromLocal.translation = {0.0f, 0.0f, kCube};
    Actor* plateActor = scene->CreateRigidActor(plate, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    const auto [nodes, tets] = UniformCubeTetMeshData({1, 1, 1}, {kCube, kCube, kCube});
    const testing::TetMesh mesh = testing::MakeMesh(nodes, tets);
    const ShapeHandle cubeShape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    std::vector<entt::entity> cubes;
    for (int i = 0; i < kCubesPerSide * kCubesPerSide; ++i) {
        SoftActorParams params;
        params.name = "cube" + std::to_string(i);
        params.shape = cubeShape;
        params.worldFromLocal.translation = {kSpacing * float(i % kCubesPerSide), kSpacing * float(i / kCubesPerSide),
                                             0.0f};
        Actor* actor = experimental::CreateSoftActor(scene, params, {}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const auto e = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
        cubes.push_back(e);
    }
    const auto plateEntity = static_cast<entt::entity>(plateActor->GetHandle().GetEntityValue());

    IslandRun run;
    run.responses.resize(cubes.size());
    std::map<entt::entity, size_t> position;
    for (size_t i = 0; i < cubes.size(); ++i) {
        position[cubes[i]] = i;
    }
    bool slicesTaken = false;
    solver::IslandAssemblyHooks hooks = solver::DefaultIslandAssemblyHooks();
    // Each soft task writes only its own actor's snapshot.
    hooks.softAsyncContact = [&](const AssemblyParams& params, Registry& registry, entt::entity e) {
        deformable::UpdateAsyncContactResponse<CFemBoundaryDiscretization, 3>(params, registry, e);
        Snapshot& s = run.responses[position.at(e)];
        if (s.taken || params.gradTarget != GradTarget::CurrentState || !params.assembleResidual) {
            return;
        }
        const auto& response = registry.get<CDeformablePointAsyncCollisionsResponse>(e);
        s.activeSamples.assign(response.activeSamples.begin(), response.activeSamples.end());
        s.forces.assign(response.force.begin(), response.force.end());
        s.dforces.assign(response.dforce.begin(), response.dforce.end());
        s.activeElements.assign(response.activeElements.begin(), response.activeElements.end());
        s.taken = true;
    };
    // The synchronous contact block runs once the Jacobians are set up.
    const auto syncContact = hooks.islandSyncContact;
    hooks.islandSyncContact = [&](const AssemblyParams& params, bool block3, Registry& registry, entt::entity island) {
        if (!slicesTaken && params.gradTarget == GradTarget::CurrentState) {
            for (const entt::entity e : cubes) {
                run.colliding.push_back(CopySlices(registry.get<CCollJacs<CollRole::Colliding>>(e).value));
            }
            run.plate = CopySlices(registry.get<CCollJacs<CollRole::Collider>>(plateEntity).value);
            slicesTaken = true;
        }
        syncContact(params, block3, registry, island);
    };
    reg.ctx().emplace<solver::IslandAssemblyHooks>(hooks);
    scene->Step(0.002);
    const entt::entity island = reg.get<CIslandMemberInfo>(cubes[0]).island;
    run.oneIsland = island != entt::null && reg.get<CIslandMemberInfo>(plateEntity).island == island;
    for (const entt::entity e : cubes) {
        run.oneIsland = run.oneIsland && reg.get<CIslandMemberInfo>(e).island == island;
    }
    return run;
}

class DeformableContactIslandTest : public testing::LogCaptureTest {};

TEST_F(DeformableContactIslandTest, SixtyFourActorsOfOneIslandGetTheSameContactOnAnyNumberOfWorkers) {
    const IslandRun serial = RunIsland(0);
    ASSERT_TRUE(serial.oneIsland);
    ASSERT_EQ(serial.colliding.size(), 64u);
    // Every cube stands on the ground (its Async response) and carries the plate (a ContactType 2
    // entry with rows, and one collider-side entry of the plate for it).
    for (size_t i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(serial.responses[i].taken);
        EXPECT_FALSE(serial.responses[i].activeSamples.empty());
        EXPECT_EQ(serial.responses[i].forces.size(), serial.responses[i].activeSamples.size());
        size_t rows = 0;
        for (const SliceCopy& c : serial.colliding[i]) {
            rows += c.contactType == int32_t(Sync) ? size_t(c.contacts) : 0;
        }
        EXPECT_GT(rows, 0u);
    }
    EXPECT_EQ(serial.plate.size(), 64u);

    for (const int workers : {1, 4, 16}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const IslandRun run = RunIsland(workers);
        EXPECT_TRUE(run.oneIsland);
        ASSERT_EQ(run.responses.size(), serial.responses.size());
        for (size_t i = 0; i < run.responses.size(); ++i) {
            EXPECT_EQ(run.responses[i].activeSamples, serial.responses[i].activeSamples) << i;
            EXPECT_EQ(run.responses[i].forces, serial.responses[i].forces) << i;
            EXPECT_EQ(run.responses[i].dforces, serial.responses[i].dforces) << i;
            EXPECT_EQ(run.responses[i].activeElements, serial.responses[i].activeElements) << i;
        }
        EXPECT_TRUE(run.colliding == serial.colliding);
        EXPECT_TRUE(run.plate == serial.plate);
    }
}

// The detection lowers an actor's raised contact semaphore exactly once per raise: a second pass
// before the next raise leaves the count where it is.
TEST_F(DeformableContactIslandTest, DetectionSignalsTheContactSemaphoreOncePerRaise) {
    testing::ContextPtr context(CreateContext(0));
    auto* scene = static_cast<SceneImpl*>(context->CreateScene("signal"));
    Registry& reg = scene->GetRegistry();
    const entt::entity busy = reg.create();
    const entt::entity idle = reg.create();
    CIslandDescendants island;
    for (const entt::entity e : {busy, idle}) {
        reg.emplace<TagUseContact>(e);
        reg.emplace<CActorAsyncContactSemaphore>(e).asyncContactUpToDate = std::make_unique<TaskSemaphore>(0);
        island.actors.push_back(e);
    }
    // One has a partner to detect against, the other nothing to do at all.
    reg.emplace<CConservativePotentialColliders<Async>>(busy).value.push_back(idle);
    const auto semaphore = [&reg](entt::entity e) -> const TaskSemaphore& {
        return *reg.get<CActorAsyncContactSemaphore>(e).asyncContactUpToDate;
    };
    for (const entt::entity e : {busy, idle}) {
        semaphore(e).Add(1);
    }
    CollisionDetectionPipeline<TimeStep::Current>(reg, island);
    EXPECT_TRUE(semaphore(busy).IsDone());
    EXPECT_TRUE(semaphore(idle).IsDone());
    CollisionDetectionPipeline<TimeStep::Current>(reg, island);
    CollisionDetectionPipeline<TimeStep::StageStart>(reg, island);
    for (const entt::entity e : {busy, idle}) {
        semaphore(e).Add(1);
        EXPECT_FALSE(semaphore(e).IsDone()) << "lowered past zero";
        semaphore(e).Done(1);
    }
}

} // namespace
} // namespace tarvo
