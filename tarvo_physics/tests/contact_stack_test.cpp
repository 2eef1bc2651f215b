// Rigid bodies resting on each other through the public interface: the synchronous contact block
// of the island couples the two bodies of every touching pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "utils/box_pile_poses.h"

#include "context_fixtures.h"
#include "tarvo_contact_island_assembly.h"
#include "tarvo_scene_impl.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;

// A scene under gravity stepped with BackwardEuler, over a static ground plane z = 0.
Scene* SceneOnGround(Context* context, const char* name) {
    Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

struct StackResult {
    float maxDrift = 0.0f;     // horizontal drift of any cube's centre, m
    float maxTilt = 0.0f;      // degrees
    float topDrop = 0.0f;      // how far the top cube's centre sank, m
    bool finite = true;
};

// n cubes of 0.1 m and 1 kg stacked exactly touching on a ground plane, stepped with h = 0.002.
StackResult Stack(int n, float seconds, int32_t workers) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = SceneOnGround(context.get(), "stack");
    Error error;
    std::vector<Actor*> cubes;
    for (int i = 0; i < n; ++i) {
        RigidActorParams cube;
        cube.name = "cube" + std::to_string(i);
        cube.shape = testing::BoxSurfaceShape(context.get(), {0.0f, 0.0f, 0.0f}, {kCube, kCube, kCube}, error);
        cube.mass = 1.0f;
        cube.contact.coulombFrictionCoefficient = 1.0f;
        cube.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, kCube * float(i)};
        cubes.push_back(scene->CreateRigidActor(cube, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    const float topStart = kCube * (float(n) - 0.5f);
    StackResult out;
    const int steps = int(std::lround(seconds / 0.002f));
    for (int s = 0; s < steps; ++s) {
        scene->Step(0.002);
    }
    for (int i = 0; i < n; ++i) {
        const TransformRT pose = cubes[size_t(i)]->GetCenterOfMassTransform(error);
        const float dx = pose.translation[0];
        const float dy = pose.translation[1];
        out.finite = out.finite && std::isfinite(pose.translation[2]);
        out.maxDrift = std::max(out.maxDrift, std::sqrt(dx * dx + dy * dy));
        const NdArray<float, 3> up = pose.rotation.Rotate({0.0f, 0.0f, 1.0f});
        out.maxTilt =
            std::max(out.maxTilt, std::acos(std::min(1.0f, std::fabs(up[2]))) * 180.0f / 3.14159265f);
        if (i == n - 1) {
            out.topDrop = topStart - pose.translation[2];
        }
    }
    return out;
}

TEST(ContactStack, TwoCubesRestOnEachOther) {
    const StackResult r = Stack(2, 1.0f, 0);
    std::printf("two cubes: drift %.3g mm, tilt %.3g deg, top drop %.3g mm\n", 1e3 * r.maxDrift, r.maxTilt,
                1e3 * r.topDrop);
    ASSERT_TRUE(r.finite);
    EXPECT_LT(r.maxDrift, 1e-3f);
    EXPECT_LT(r.maxTilt, 1.0f);
    EXPECT_LT(std::fabs(r.topDrop), 5e-3f) << "the top cube neither falls through nor jumps";
}

// The peers' stack workload: ten cubes exactly touching, 5 s.
TEST(ContactStack, TenCubesStandForFiveSeconds) {
    const StackResult r = Stack(10, 5.0f, 0);
    std::printf("ten cubes: drift %.3g mm, tilt %.3g deg, top drop %.3g mm\n", 1e3 * r.maxDrift, r.maxTilt,
                1e3 * r.topDrop);
    ASSERT_TRUE(r.finite);
    EXPECT_LT(r.maxDrift, 10e-3f);
    EXPECT_LT(r.maxTilt, 5.0f);
    EXPECT_GT(r.topDrop, 0.0f) << "the contacts carry the weight through a small penetration";
    EXPECT_LT(r.topDrop, 0.02f) << "no cube falls through the one below";
}

struct PileResult {
    std::vector<TransformRT> poses;
    float lowestCorner = 0.0f;   // z of the lowest cube corner, m
    float deepestContact = 0.0f; // the most negative signed distance of any contact sample, m
    int32_t contacts = 0;
    float maxSpeed = 0.0f;
};

// The deepest signed distance over the contacts of type T that the last step left, and their count.
template <ContactType T>
void AddContacts(const entt::basic_registry<entt::entity>& registry, PileResult& out) {
    for (const entt::entity e : registry.view<CActiveCollisions<T, TimeStep::Current>>()) {
        for (const ActiveCollision& c : registry.get<CActiveCollisions<T, TimeStep::Current>>(e).value) {
            out.contacts += int32_t(c.result.sampleIndices.size());
            for (const float d : c.result.sdfInfo.distances) {
                out.deepestContact = std::min(out.deepestContact, d);
            }
        }
    }
}

// The peers' box pile: 10 layers of columns x columns cubes at 0.2 m pitch, each with a uniformly
// random orientation (seed 49, Shoemake), at rest, stepped with h = 0.002.
PileResult Pile(int columns, float seconds, int32_t workers) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = SceneOnGround(context.get(), "pile");
    Error error;
    const ShapeHandle box = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                                     {kCube, kCube, kCube}, error);
    std::vector<Actor*> cubes;
    for (const BoxPilePose& pose : BoxPilePoses(columns)) {
        RigidActorParams cube;
        cube.name = "cube";
        cube.shape = box;
        cube.mass = 1.0f;
        cube.contact.coulombFrictionCoefficient = 1.0f;
        cube.worldFromLocal.rotation = {float(pose.rotation[0]), float(pose.rotation[1]), float(pose.rotation[2]),
                                        float(pose.rotation[3])};
        cube.worldFromLocal.translation = {float(pose.position[0]), float(pose.position[1]), float(pose.position[2])};
        cubes.push_back(scene->CreateRigidActor(cube, error));
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    const int steps = int(std::lround(seconds / 0.002f));
    for (int s = 0; s < steps; ++s) {
        scene->Step(0.002);
    }
    PileResult out;
    out.lowestCorner = 1.0f;
    const auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    AddContacts<ContactType::Async>(registry, out);
    AddContacts<ContactType::Sync>(registry, out);
    for (Actor* cube : cubes) {
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        out.poses.push_back(pose);
        for (int c = 0; c < 8; ++c) {
            const NdArray<float, 3> corner{(c & 1 ? 0.5f : -0.5f) * kCube, (c & 2 ? 0.5f : -0.5f) * kCube,
                                           (c & 4 ? 0.5f : -0.5f) * kCube};
            out.lowestCorner = std::min(out.lowestCorner, pose.TransformPoint(corner)[2]);
        }
        const NdArray<float, 3> v = cube->GetLinearVelocity(error);
        out.maxSpeed = std::max(out.maxSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }
    return out;
}

TEST(ContactPile, RunsWithoutWorkersAreBitIdentical) {
    const PileResult first = Pile(2, 0.6f, 0);
    const PileResult second = Pile(2, 0.6f, 0);
    EXPECT_LT(first.lowestCorner, 0.01f) << "the cubes have come down onto each other";
    ASSERT_EQ(first.poses.size(), second.poses.size());
    for (size_t i = 0; i < first.poses.size(); ++i) {
        EXPECT_EQ(std::memcmp(&first.poses[i], &second.poses[i], sizeof(TransformRT)), 0) << "cube " << i;
    }
}

// The peers' 250-cube pile after 2 s. Contact acts at surface samples (three per triangle), so a
// corner can sink until the samples nearest to it touch: the corner depth is bounded by the unsampled
// corner region, the contact depth by the penalty band under impacts.
TEST(ContactPile, TwoHundredFiftyCubesComeToRestOnTheGroundAndOnEachOther) {
    const PileResult r = Pile(5, 2.0f, 15);
    std::printf("pile250 at 2 s: lowest corner %.3g mm, deepest contact %.3g mm, %d contacts, max speed %.3g m/s\n",
                1e3 * r.lowestCorner, 1e3 * r.deepestContact, r.contacts, r.maxSpeed);
    EXPECT_GT(r.lowestCorner, -0.04f) << "no cube sinks into the ground beyond its unsampled corners";
    EXPECT_GT(r.deepestContact, -0.006f);
    EXPECT_GT(r.contacts, 250) << "every cube rests on something";
    EXPECT_LT(r.maxSpeed, 1.0f) << "the pile has collapsed and is settling";
}

// The island block of two stacked cubes after a step, assembled again by hand for each target.
TEST(ContactIslandBlock, TargetsZeroAndOneFillTheBlockAndThreeOnlyEmptiesTheResidual) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = SceneOnGround(context.get(), "two");
    Error error;
    for (int i = 0; i < 2; ++i) {
        RigidActorParams cube;
        cube.shape = testing::BoxSurfaceShape(context.get(), {0.0f, 0.0f, 0.0f}, {kCube, kCube, kCube}, error);
        cube.mass = 1.0f;
        cube.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, kCube * float(i)};
        scene->CreateRigidActor(cube, error);
    }
    scene->Step(0.002);
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    entt::entity island = entt::null;
    for (const entt::entity e : registry.view<CIslandContactSnle, CIslandDescendants, CIslandDofInfo>()) {
        if (registry.get<CIslandDescendants>(e).actors.size() == 2) {
            island = e;
        }
    }
    ASSERT_NE(island, entt::null);
    auto& snle = registry.get<CIslandContactSnle>(island);
    const auto& dofs = registry.get<CIslandDofInfo>(island);
    const auto& descendants = registry.get<CIslandDescendants>(island);
    AssemblyParams params;
    params.assembleObjective = params.assembleResidual = params.assembleDResidual = true;
    for (const GradTarget target : {GradTarget::CurrentState, GradTarget::PreviousState}) {
        params.gradTarget = target;
        AssembleIslandSyncContact(params, true, registry, dofs, descendants, snle);
        ASSERT_TRUE(snle.useInSolver);
        ASSERT_EQ(snle.residuals.size(), 1u);
        ASSERT_EQ(snle.dresiduals.size(), 1u);
        EXPECT_EQ(snle.residuals[0].values.Rows(), dofs.dofsSize);
        EXPECT_GT(snle.objective, 0.0);
        // The upper cube is pushed up and the lower one down: opposite vertical residuals.
        float top = 0.0f;
        float bottom = 0.0f;
        const auto& r = snle.residuals[0].values;
        for (int32_t d = 0; d < dofs.dofsSize; ++d) {
            top = std::max(top, r.Data()[d]);
            bottom = std::min(bottom, r.Data()[d]);
        }
        EXPECT_GT(top, 0.0f);
        EXPECT_LT(bottom, 0.0f);
        EXPECT_EQ(snle.dresiduals[0].matrix.index(), 0u) << "3x3 blocks";
    }
    params.gradTarget = GradTarget(3);
    const double objective = snle.objective;
    AssembleIslandSyncContact(params, true, registry, dofs, descendants, snle);
    ASSERT_EQ(snle.residuals.size(), 1u);
    EXPECT_EQ(snle.residuals[0].values.Rows(), 0);
    EXPECT_EQ(snle.objective, objective);
    EXPECT_TRUE(snle.useInSolver);
    params.gradTarget = GradTarget::CurrentState;
    AssembleIslandSyncContact(params, false, registry, dofs, descendants, snle);
    EXPECT_EQ(snle.dresiduals[0].matrix.index(), 2u) << "scalar sparse";
    // Without contacts the block is switched off and keeps what it held.
    for (const entt::entity actor : descendants.actors) {
        if (auto* c = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor)) {
            c->value.clear();
        }
    }
    AssembleIslandSyncContact(params, true, registry, dofs, descendants, snle);
    EXPECT_FALSE(snle.useInSolver);
    EXPECT_EQ(snle.dresiduals[0].matrix.index(), 2u);
}

} // namespace
} // namespace tarvo
