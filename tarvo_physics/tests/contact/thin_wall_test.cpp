// A body thrown at a thin static wall, or a robot driven into a thin plate, stays on its side of
// it: the samples a stage carries into the collider keep the side they came from, and a stage that
// cannot hold them there ends Diverged, keeps its start and says so once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

constexpr float kCube = 0.1f;
// The wall: x from 0 to kWall, 2 x 2 m across; a body that reaches past its middle would be pushed
// out through its far face.
constexpr float kWall = 0.01f;
constexpr float kMiddle = 0.5f * kWall;
constexpr double kStep = 0.01;
constexpr int kSteps = 30;
constexpr int kDiverged = int(ConvergenceStatus::Diverged);

entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }
Registry& Reg(Scene* scene) { return static_cast<SceneImpl*>(scene)->GetRegistry(); }

// Gravity off, default settings otherwise, and the static wall named "wall".
Scene* WallScene(Context* context, ColliderType collider) {
    Scene* scene = context->CreateScene("thin wall");
    scene->SetGravity({0.0f, 0.0f, 0.0f});
    Error error;
    RigidActorParams wall;
    wall.name = "wall";
    wall.isStatic = true;
    wall.shape = testing::BoxSurfaceShape(context, {0.0f, -1.0f, -1.0f}, {kWall, 2.0f, 2.0f}, error);
    wall.colliderType = collider;
    scene->CreateRigidActor(wall, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

const char* NameOf(ColliderType collider) { return collider == ColliderType::Mesh ? "mesh" : "box"; }

class ThinWall : public testing::LogCaptureTest {};

// What a run of a body thrown at the wall did: the farthest its leading point reached along x over
// the steps, where it ended, the Diverged steps and its last pose (for comparing worker counts).
struct Throw {
    float farthest = -1e9f;
    float end = 0.0f;
    int diverged = 0;
    TransformRT last;
};

// A 0.1 m, 1 kg triangle-mesh cube from x = -0.3 at `speed` along x; its leading point is its
// front face.
Throw ThrowCube(int workers, ColliderType collider, float speed) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = WallScene(context.get(), collider);
    Error error;
    RigidActorParams params;
    params.name = "cube";
    const float h = 0.5f * kCube;
    params.shape = testing::BoxSurfaceShape(context.get(), {-h, -h, -h}, {kCube, kCube, kCube}, error);
    params.mass = 1.0f;
    params.worldFromLocal.translation = {-0.3f, 0.0f, 0.0f};
    params.linearVelocity = Vec3{speed, 0.0f, 0.0f};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Throw out;
    for (int s = 0; s < kSteps; ++s) {
        scene->Step(kStep);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        out.last = cube->GetCenterOfMassTransform(error);
        out.end = out.last.translation[0] + h;
        out.farthest = std::max(out.farthest, out.end);
    }
    return out;
}

// The largest x of the body's nodes in the world.
float LeadingNode(Scene* scene, Actor* body, Span<const float> local) {
    const TransformRT& worldFromLocal = Reg(scene).get<CRootTransform>(EntityOf(body)).worldFromLocal;
    float x = -1e9f;
    for (size_t i = 0; i + 2 < local.size(); i += 3) {
        x = std::max(x, worldFromLocal.TransformPoint({local[i], local[i + 1], local[i + 2]})[0]);
    }
    return x;
}

// A 0.1 m, 1 kg soft cube (default material) from x = -0.3 at `speed`; its leading point is its
// foremost node.
Throw ThrowSoftCube(int workers, ColliderType collider, float speed) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = WallScene(context.get(), collider);
    Error error;
    const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {kCube, kCube, kCube});
    SoftActorParams params;
    params.name = "soft";
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.density = 1.0f / (kCube * kCube * kCube);
    params.worldFromLocal.translation = {-0.3f - 0.5f * kCube, -0.5f * kCube, -0.5f * kCube};
    Actor* soft = experimental::CreateSoftActor(scene, params, {}, error);
    EXPECT_NE(soft, nullptr) << error.GetMessage();
    soft->SetVelocity({speed, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    soft->RegisterQuery(QueryType::NodePositions, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Throw out;
    for (int s = 0; s < kSteps; ++s) {
        scene->Step(kStep);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        out.end = LeadingNode(scene, soft, soft->GetNodePositions(error));
        out.farthest = std::max(out.farthest, out.end);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A 0.2 m rod along x ending at x = -0.3, in 1 cm segments with two contact samples each, moving
// end first at `speed`; its leading point is its end node (1.1 mm ahead of its last sample).
Throw ThrowRod(int workers, ColliderType collider, float speed) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = WallScene(context.get(), collider);
    Error error;
    std::vector<Vec3> nodes;
    for (int i = 0; i <= 20; ++i) {
        nodes.push_back({-0.5f + 0.01f * float(i), 0.0f, 0.0f});
    }
    experimental::RodActorParams params = testing::DrapeRod(context.get(), nodes, error);
    params.hasGravity = false;
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    EXPECT_NE(rod, nullptr) << error.GetMessage();
    Registry& reg = Reg(scene);
    const entt::entity e = EntityOf(rod);
    // Every node at the speed, its twist at rest (four entries a node).
    for (auto* velocity : {&reg.get<rod::RodVelocity>(e).value, &reg.get<rod::RodPreviousVelocity>(e).value}) {
        for (int32_t i = 0; i < velocity->Rows(); i += 4) {
            velocity->Data()[i] = speed;
        }
    }
    const CPolylineMesh& polyline = reg.get<CPolylineMesh>(e);
    Throw out;
    for (int s = 0; s < kSteps; ++s) {
        scene->Step(kStep);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        const float* u = reg.get<CRodPose<TimeStep::Current>>(e).value.displacements.Data();
        std::vector<float> positions;
        for (size_t i = 0; i < polyline.nodes.size(); ++i) {
            for (size_t k = 0; k < 3; ++k) {
                positions.push_back(polyline.nodes[i][k] + u[4 * i + k]);
            }
        }
        out.end = LeadingNode(scene, rod, Span<const float>(positions.data(), positions.size()));
        out.farthest = std::max(out.farthest, out.end);
    }
    return out;
}

// A cube at 2 to 20 m/s holds against the wall (it went through from 5 m/s, every step Converged);
// at 50 and 200 m/s it holds too, or each step that cannot ends Diverged with one Warning for the
// run. Never past the wall's middle, the same on 0 and 3 workers.
TEST_F(ThinWall, ACubeThrownAtItStaysOnItsSide) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box}) {
        for (const float speed : {2.0f, 5.0f, 10.0f, 20.0f, 50.0f, 200.0f}) {
            SCOPED_TRACE(::testing::Message() << NameOf(collider) << " wall, " << speed << " m/s");
            const int warned = CountMessagesWith("Actor 'cube' would have passed through 'wall'");
            const Throw alone = ThrowCube(0, collider, speed);
            const Throw shared = ThrowCube(3, collider, speed);
            std::printf("cube at %5.0f m/s, %s wall: front face at most %.4f m, ends at %.4f m, %d Diverged\n",
                        speed, NameOf(collider), alone.farthest, alone.end, alone.diverged);
            EXPECT_LT(alone.farthest, kMiddle);
            EXPECT_LT(alone.end, 0.0f);
            if (speed <= 20.0f) {
                EXPECT_EQ(alone.diverged, 0);
            }
            EXPECT_EQ(CountMessagesWith("Actor 'cube' would have passed through 'wall'") - warned,
                      alone.diverged > 0 ? 2 : 0);
            EXPECT_EQ(shared.last, alone.last);
            EXPECT_EQ(shared.diverged, alone.diverged);
        }
    }
}

// A soft cube and a rod's end at 5 and 20 m/s hold against the wall (the soft cube went through
// at 20 m/s); the rod's end node, ahead of its last contact sample, stays short of the far face.
TEST_F(ThinWall, ASoftCubeAndARodsEndThrownAtItStayOnTheirSide) {
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box}) {
        for (const float speed : {5.0f, 20.0f}) {
            SCOPED_TRACE(::testing::Message() << NameOf(collider) << " wall, " << speed << " m/s");
            for (const int workers : {0, 3}) {
                const Throw soft = ThrowSoftCube(workers, collider, speed);
                const Throw rod = ThrowRod(workers, collider, speed);
                std::printf("%d workers, %s wall, %2.0f m/s: soft cube at most %.4f m, ends %.4f m; rod end at most "
                            "%.4f m, ends %.4f m\n",
                            workers, NameOf(collider), speed, soft.farthest, soft.end, rod.farthest, rod.end);
                EXPECT_LT(soft.farthest, kMiddle);
                EXPECT_LT(soft.end, kMiddle);
                EXPECT_EQ(soft.diverged, 0);
                EXPECT_LT(rod.farthest, kWall);
                EXPECT_LT(rod.end, kMiddle);
                EXPECT_EQ(rod.diverged, 0);
            }
        }
    }
}

// An eight-link arm on a hard root 6 cm over a 1 cm plate (its links' undersides 5 cm over it),
// its pose controller {1e5, 100, -1} driving every joint to +0.5 rad, curls into the plate. Its
// first Newton step carried the links through it, and the plate pressed 3 cm deep holds no more
// than the controller pushes: a stage that would leave a link past the plate ends Diverged with
// the arm where it was, said once. No link goes below the plate's top.
TEST_F(ThinWall, ARobotDrivenIntoAThinPlateNeverGoesBelowIt) {
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        testing::ContextPtr context(CreateContext(workers));
        Scene* scene = context->CreateScene("plate");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        RigidActorParams plate;
        plate.name = "plate";
        plate.isStatic = true;
        plate.shape = testing::BoxSurfaceShape(context.get(), {-1.0f, -1.0f, -kWall}, {2.0f, 2.0f, kWall}, error);
        plate.colliderType = ColliderType::Box;
        scene->CreateRigidActor(plate, error);
        const ShapeHandle rod =
            testing::BoxSurfaceShape(context.get(), {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
        ArticulatedActorParams params = testing::AlternatingRevoluteChain(8, 0.1f, 1e-3f);
        params.worldFromRoot.translation = {0.0f, 0.0f, 0.06f};
        params.name = "arm";
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = rod;
        }
        Actor* arm = scene->CreateArticulatedActor(params, error);
        ASSERT_NE(arm, nullptr) << error.GetMessage();
        PoseControllerParams gains;
        gains.jointTracking.push_back({1e5f, 100.0f, -1.0f});
        arm->AddPoseController(gains, error);
        const std::vector<float> target(size_t(arm->GetNumDofs()), 0.5f);
        arm->SetArticulatedTargetPose(Span<const float>(target.data(), target.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::string passed = "would have passed through 'plate'";
        const int warned = CountMessagesWith(passed);
        Registry& reg = Reg(scene);
        const Span<const ActorHandle> nested = arm->GetNestedLinkActors(error);
        const std::vector<ActorHandle> links(nested.begin(), nested.end());
        ASSERT_EQ(links.size(), 8u);
        const auto poses = [&] {
            std::vector<TransformRT> out;
            for (const ActorHandle link : links) {
                out.push_back(reg.get<CRootTransform>(static_cast<entt::entity>(link.GetEntityValue())).worldFromLocal);
            }
            return out;
        };
        float lowest = 1e9f;
        int diverged = 0;
        int sampled = 0;
        for (int s = 0; s < 50; ++s) {
            const std::vector<TransformRT> before = poses();
            scene->Step(kStep);
            const bool kept = scene->GetSolverStats().worstConvergenceStatus == kDiverged;
            diverged += kept ? 1 : 0;
            if (kept) {
                EXPECT_EQ(poses(), before) << "step " << s;
            }
            for (const ActorHandle link : links) {
                const entt::entity e = static_cast<entt::entity>(link.GetEntityValue());
                // The root link, welded to the world, has no contact of its own.
                const auto* samples = reg.try_get<CContactSamples<TimeStep::Current>>(e);
                if (samples == nullptr) {
                    continue;
                }
                ++sampled;
                const TransformRT& at = reg.get<CRootTransform>(e).worldFromLocal;
                for (const Vec3& p : samples->positions) {
                    lowest = std::min(lowest, at.TransformPoint(p)[2]);
                }
            }
        }
        std::printf("%d workers: the arm's lowest sample %.4f m, %d of 50 steps Diverged\n", workers, lowest,
                    diverged);
        EXPECT_EQ(sampled, 50 * 7);
        EXPECT_GT(lowest, 0.0f);
        EXPECT_GT(diverged, 0);
        EXPECT_EQ(CountMessagesWith(passed) - warned, 1);
        EXPECT_TRUE(Texts(LogChannel::Error).empty());
    }
}

} // namespace
} // namespace tarvo
