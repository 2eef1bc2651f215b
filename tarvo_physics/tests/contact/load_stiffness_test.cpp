// A rigid body's contact stiffness follows its weight over its footprint and the weight of the
// bodies that rest on it: the weight is set when the body is made, and again when its mass or the
// scene's gravity changes between steps; what rests on it is measured at the end of each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "contact/tarvo_contact_response.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::Tilt;

constexpr float kCube = 0.1f;

// A static plane z = 0 with the given Coulomb friction.
Scene* GroundScene(Context* context, float groundMu) {
    Scene* scene = testing::BackwardEulerScene(context, "load stiffness");
    Error error;
    RigidActorParams floor;
    floor.name = "ground";
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    floor.contact.coulombFrictionCoefficient = groundMu;
    scene->CreateRigidActor(floor, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// A triangle-mesh cube of 0.1 m centred at (x, 0, z).
Actor* MeshCube(Context* context, Scene* scene, const char* name, float mass, float mu, float x, float z) {
    Error error;
    RigidActorParams params;
    params.name = name;
    const float h = 0.5f * kCube;
    params.shape = testing::BoxSurfaceShape(context, {-h, -h, -h}, {kCube, kCube, kCube}, error);
    params.mass = mass;
    params.contact.coulombFrictionCoefficient = mu;
    params.worldFromLocal.translation = {x, 0.0f, z};
    Actor* actor = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

// Cubes stacked exactly touching on the ground at x0, bottom first.
std::vector<Actor*> StackCubes(Context* context, Scene* scene, const std::vector<float>& masses, float mu, float x0) {
    std::vector<Actor*> cubes;
    for (size_t i = 0; i < masses.size(); ++i) {
        cubes.push_back(MeshCube(context, scene, "cube", masses[i], mu, x0, kCube * (float(i) + 0.5f)));
    }
    return cubes;
}


enum class Change { None, Density, Inertia, Gravity };

// The rest height of a 0.1 m cube on the ground after 1 s: made with `mass` under `gravity`, and
// after 0.1 s changed as the row says (to `newMass`, or to gravity `newGravity`).
float RestHeight(float mass, float gravity, Change change, float newMass, float newGravity) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "contact load");
    scene->SetGravity({0.0f, 0.0f, -gravity});
    Error error;
    RigidActorParams params;
    params.name = "cube";
    params.shape = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                            {kCube, kCube, kCube}, error);
    params.mass = mass;
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.5f * kCube};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_NE(cube, nullptr) << error.GetMessage();
    if (cube == nullptr) {
        return 0.0f;
    }
    for (int s = 0; s < 100; ++s) {
        if (s == 10) {
            const float density = newMass / (kCube * kCube * kCube);
            const float moment = newMass * kCube * kCube / 6.0f;
            switch (change) {
            case Change::Density:
                cube->SetDensity(density, error);
                break;
            case Change::Inertia:
                cube->SetInertiaProperties(newMass, {0.0f, 0.0f, 0.0f}, {moment, 0.0f, 0.0f, moment, 0.0f, moment},
                                           error);
                break;
            case Change::Gravity:
                scene->SetGravity({0.0f, 0.0f, -newGravity});
                break;
            case Change::None:
                break;
            }
        }
        scene->Step(0.01);
    }
    const float z = cube->GetCenterOfMassTransform(error).translation[2];
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return z;
}

// At the default stiffness a 100 kg cube rests 2.5 mm deep; its stiffness follows its weight so
// that it rests as a light one does. A body made light and made heavy between steps, or whose
// gravity grows, rests as deep as one made that heavy.
TEST(ContactLoad, ABodyMadeHeavierBetweenStepsRestsAsOneMadeThatHeavy) {
    struct Row {
        const char* name;
        Change change;
        float newMass;
        float newGravity;
        float sameAsMass;
    };
    const Row rows[] = {
        {"density raised a hundredfold", Change::Density, 100.0f, 9.81f, 100.0f},
        {"mass set to 1000 kg", Change::Inertia, 1000.0f, 9.81f, 1000.0f},
        {"gravity raised tenfold", Change::Gravity, 1.0f, 98.1f, 10.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const float changed = RestHeight(1.0f, 9.81f, row.change, row.newMass, row.newGravity);
        const float made = RestHeight(row.sameAsMass, 9.81f, Change::None, 0.0f, 0.0f);
        std::printf("%-30s rests at %.4f mm, a cube made %g kg at %.4f mm\n", row.name, 1e3f * changed,
                    row.sameAsMass, 1e3f * made);
        EXPECT_NEAR(changed, made, 2e-5f);
    }
}

// A body under a load that bodies resting on it hand down rests no deeper than a lone body that
// weighs the load, and no higher than a body made exactly touching: that share of its contacts'
// stiffness holds it at 20 % into the band instead of 30 %, a tenth of its half-width higher.
void ExpectRestsAsAHandedDownLoad(float height, float weighedHeight) {
    constexpr float kHalfBand = 0.005f;
    EXPECT_GT(height, weighedHeight - 2e-5f);
    EXPECT_LT(height, weighedHeight + 0.1f * kHalfBand + 2e-5f);
}

// The bottom cube of a stack rests in the ground as a lone cube of the stack's mass would, within
// the shallower depth of what rests on it: its ground contact follows the whole stack's weight,
// not its own.
TEST(ContactLoad, ABodyCarryingAHeavierOneRestsAsDeepAsOneOfTheirMassAlone) {
    struct Row {
        float bottom;
        float top;
    };
    for (const Row& row : {Row{1.0f, 4.0f}, Row{1.0f, 100.0f}, Row{10.0f, 1000.0f}}) {
        SCOPED_TRACE(::testing::Message() << row.bottom << " kg under " << row.top << " kg");
        float heights[2] = {0.0f, 0.0f};
        for (const bool stacked : {true, false}) {
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GroundScene(context.get(), 0.5f);
            const std::vector<float> masses =
                stacked ? std::vector<float>{row.bottom, row.top} : std::vector<float>{row.bottom + row.top};
            const std::vector<Actor*> cubes = StackCubes(context.get(), scene, masses, 0.5f, 0.0f);
            ASSERT_NE(cubes[0], nullptr);
            for (int s = 0; s < 100; ++s) {
                scene->Step(0.01);
            }
            Error error;
            heights[stacked ? 0 : 1] = cubes[0]->GetCenterOfMassTransform(error).translation[2];
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
        std::printf("%g kg under %g kg: bottom at %.4f mm, alone at %.4f mm\n", row.bottom, row.top,
                    1e3f * heights[0], 1e3f * heights[1]);
        ExpectRestsAsAHandedDownLoad(heights[0], heights[1]);
    }
}

// Five 100 kg cubes stacked exactly touching stand still: the lower cubes' contacts carry up to
// 500 kg each. The contacts take the first 0.1 s to settle into their band (each rests within its
// 1 mm threshold); from then on nothing moves.
TEST(ContactLoad, FiveHeavyCubesStackedStandStill) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GroundScene(context.get(), 0.5f);
    const std::vector<Actor*> cubes = StackCubes(context.get(), scene, std::vector<float>(5, 100.0f), 0.5f, 0.0f);
    Error error;
    std::vector<float> settled(cubes.size(), 0.0f);
    float offNominal = 0.0f;
    float moved = 0.0f;
    float tilt = 0.0f;
    float drift = 0.0f;
    for (int s = 0; s < 200; ++s) {
        scene->Step(0.01);
        for (size_t i = 0; i < cubes.size(); ++i) {
            const TransformRT pose = cubes[i]->GetCenterOfMassTransform(error);
            tilt = std::max(tilt, Tilt(pose));
            drift = std::max(drift, std::hypot(pose.translation[0], pose.translation[1]));
            if (s == 9) {
                settled[i] = pose.translation[2];
            } else if (s > 9) {
                offNominal = std::max(offNominal, std::fabs(pose.translation[2] - kCube * (float(i) + 0.5f)));
                moved = std::max(moved, std::fabs(pose.translation[2] - settled[i]));
            }
        }
    }
    std::printf("five 100 kg cubes: heights within %.3f mm of the stacked ones, moving %.4f mm after 0.1 s, "
                "tilt %.5f rad, drift %.4f mm\n",
                1e3f * offNominal, 1e3f * moved, tilt, 1e3f * drift);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_LT(offNominal, 5e-3f);
    EXPECT_LT(moved, 0.1e-3f);
    EXPECT_LT(tilt, 0.01f);
    EXPECT_LT(drift, 1e-3f);
}


// A heavy cube of 0.1 m on a 1 kg slab of 1 x 1 x 0.05 m on the ground: the slab's contacts with
// the ground follow the cube's weight, which they carry, and not the slab's own. Measured over
// the second second: how far below its stacked height the slab rests (negative: above) and how
// far it still moves.
struct SlabRest {
    float slabSink = -1.0f;
    float cubeSink = -1.0f;
    float slabMoves = 0.0f;
};

SlabRest RestOnASlab(float cubeMass) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GroundScene(context.get(), 0.5f);
    Error error;
    RigidActorParams slab;
    slab.name = "slab";
    slab.shape = testing::BoxSurfaceShape(context.get(), {-0.5f, -0.5f, -0.025f}, {1.0f, 1.0f, 0.05f}, error);
    slab.mass = 1.0f;
    slab.worldFromLocal.translation = {0.0f, 0.0f, 0.025f};
    Actor* slabActor = scene->CreateRigidActor(slab, error);
    Actor* cube = MeshCube(context.get(), scene, "cube", cubeMass, 0.5f, 0.0f, 0.05f + 0.5f * kCube);
    SlabRest out;
    if (slabActor == nullptr || cube == nullptr) {
        return out;
    }
    float slabLo = 1.0f;
    float slabHi = -1.0f;
    for (int s = 0; s < 200; ++s) {
        scene->Step(0.01);
        if (s >= 100) {
            const float slabZ = slabActor->GetCenterOfMassTransform(error).translation[2];
            const float cubeZ = cube->GetCenterOfMassTransform(error).translation[2];
            out.slabSink = std::max(out.slabSink, 0.025f - slabZ);
            out.cubeSink = std::max(out.cubeSink, (slabZ + 0.025f + 0.5f * kCube) - cubeZ);
            slabLo = std::min(slabLo, slabZ);
            slabHi = std::max(slabHi, slabZ);
        }
    }
    out.slabMoves = slabHi - slabLo;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A 1e6 kg cube pressed the slab 13.8 mm into the ground, a 1e7 kg one the whole slab, still sinking.
TEST(ContactLoad, AHeavyBlockOnALightSlabPressesItOnlySlightlyIntoTheGround) {
    for (const float mass : {1e3f, 1e6f, 1e7f}) {
        SCOPED_TRACE(::testing::Message() << mass << " kg");
        const SlabRest r = RestOnASlab(mass);
        std::printf("%g kg on a 1 kg slab: slab %.3f mm below its height, cube %.3f mm into the slab, slab moving "
                    "%.4f mm\n",
                    mass, 1e3f * r.slabSink, 1e3f * r.cubeSink, 1e3f * r.slabMoves);
        // Two per cent of the slab's thickness.
        EXPECT_LT(r.slabSink, 1e-3f);
        EXPECT_LT(r.cubeSink, 1e-3f);
        EXPECT_LT(r.slabMoves, 0.05e-3f);
    }
}

// What presses a light body into the ground beyond its own weight.
enum class Load { None, Push, Link, Arm, SoftCube };

// A 1 kg body on the ground, 0.1 m cube or, under the arm and the soft cube, a 0.6 x 0.6 x 0.05 m
// slab, with `mass` instead where the row weighs the load into it, centred at (x, 0); the load on
// it as the row says.
struct LoadedBody {
    Actor* body = nullptr;
    Actor* robot = nullptr;
};

LoadedBody MakeLoadedBody(Context* context, Scene* scene, Load load, bool slab, float mass, float x = 0.0f) {
    Error error;
    LoadedBody out;
    if (slab) {
        RigidActorParams params;
        params.name = "slab";
        params.shape = testing::BoxSurfaceShape(context, {-0.3f, -0.3f, -0.025f}, {0.6f, 0.6f, 0.05f}, error);
        params.mass = mass;
        params.worldFromLocal.translation = {x, 0.0f, 0.025f};
        out.body = scene->CreateRigidActor(params, error);
    } else {
        out.body = MeshCube(context, scene, "light", mass, 0.5f, x, 0.5f * kCube);
    }
    const float top = slab ? 0.05f : kCube;
    const float h = 0.5f * kCube;
    switch (load) {
    case Load::Push: {
        const int dofs[] = {2};
        const float forces[] = {-1e4f};
        out.body->SetExternalForcesOnDofs(Span<const int>(dofs, 1), Span<const float>(forces, 1), error);
        break;
    }
    case Load::Link:
    case Load::Arm: {
        // A robot lying on the body: one free 100 kg link, or two 500 kg links 0.15 m apart on a
        // hinge, each a 0.1 m cube.
        ArticulatedActorParams params =
            load == Load::Link ? testing::JointChain({ArticulatedJointType::Free}, {0.0f, 1.0f, 0.0f}, 0.0f)
                               : testing::JointChain({ArticulatedJointType::Free, ArticulatedJointType::Revolute},
                                                     {0.0f, 1.0f, 0.0f}, 0.15f);
        const ShapeHandle cube = testing::BoxSurfaceShape(context, {-h, -h, -h}, {kCube, kCube, kCube}, error);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = cube;
            link.mass = load == Load::Link ? 100.0f : 500.0f;
            link.contact.coulombFrictionCoefficient = 0.5f;
        }
        params.worldFromRoot.translation = {x + (load == Load::Link ? 0.0f : -0.075f), 0.0f, top + h};
        out.robot = scene->CreateArticulatedActor(params, error);
        break;
    }
    case Load::SoftCube: {
        // The peers' 0.5 m cube at 8000 kg/m^3: 1000 kg, stiff enough to keep its shape.
        const testing::TetMesh mesh = testing::PeerCube(3);
        SoftActorParams params;
        params.name = "soft";
        params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
        params.material.neoHookean.youngsModulus = 1e7f;
        params.material.neoHookean.poissonRatio = 0.3f;
        params.material.density = 8000.0f;
        params.boundaryElementType = ActorBoundaryElementType::P1Q3;
        // Its mesh spans [0, 0.5] x [0, 0.5] x [0.25, 0.75]: centred on the body, its bottom on top.
        params.worldFromLocal.translation = {x - 0.25f, -0.25f, top - 0.25f};
        out.robot = experimental::CreateSoftActor(scene, params, {}, error);
        break;
    }
    case Load::None:
        break;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// The light body's height after 2 s of steps of 0.01 s, and its lowest over them.
struct LoadedRest {
    float height = 0.0f;
    float lowest = 0.0f;
};

LoadedRest LoadedRestHeight(Load load, bool slab, float mass) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GroundScene(context.get(), 0.5f);
    const LoadedBody loaded = MakeLoadedBody(context.get(), scene, load, slab, mass);
    LoadedRest out;
    if (loaded.body == nullptr || (load != Load::None && load != Load::Push && loaded.robot == nullptr)) {
        ADD_FAILURE() << "the scene was not made";
        return out;
    }
    Error error;
    out.lowest = 1.0f;
    for (int s = 0; s < 200; ++s) {
        scene->Step(0.01);
        out.height = loaded.body->GetCenterOfMassTransform(error).translation[2];
        out.lowest = std::min(out.lowest, out.height);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A 1 kg body pushed down rests as deep in the ground as a body that weighs what presses it, and
// one carrying a robot or a soft body as a load handed down rests: its ground contacts follow that
// load, not its own weight.
TEST(ContactLoad, ALightBodyUnderAPushARobotOrASoftBodyRestsAsDeepAsOneThatWeighsTheLoad) {
    struct Row {
        const char* name;
        Load load;
        bool slab;
        float equivalentMass;
    };
    const Row rows[] = {
        {"pushed down by 1e4 N", Load::Push, false, 1.0f + 1e4f / 9.81f},
        {"a 100 kg robot link on it", Load::Link, false, 101.0f},
        {"a 1000 kg two-link arm on it", Load::Arm, true, 1001.0f},
        {"a 1000 kg soft cube on it", Load::SoftCube, true, 1001.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LoadedRest loaded = LoadedRestHeight(row.load, row.slab, 1.0f);
        const LoadedRest weighed = LoadedRestHeight(Load::None, row.slab, row.equivalentMass);
        const LoadedRest alone = LoadedRestHeight(Load::None, row.slab, 1.0f);
        const float nominal = row.slab ? 0.025f : 0.5f * kCube;
        std::printf("1 kg %s %-28s: %.4f mm deep (at most %.4f mm), one of %g kg %.4f mm, unloaded %.4f mm\n",
                    row.slab ? "slab" : "cube", row.name, 1e3f * (nominal - loaded.height),
                    1e3f * (nominal - loaded.lowest), row.equivalentMass, 1e3f * (nominal - weighed.height),
                    1e3f * (nominal - alone.height));
        if (row.load == Load::Push) {
            EXPECT_NEAR(loaded.height, weighed.height, 2e-5f);
        } else {
            ExpectRestsAsAHandedDownLoad(loaded.height, weighed.height);
        }
        // Within the contact band as an unloaded body: not pressed through it.
        EXPECT_LT(nominal - loaded.height, 1e-3f);
    }
}

// The pair's poses over `steps` steps of 0.01 s.
std::vector<TransformRT> StepPoses(Scene* scene, const std::vector<Actor*>& cubes, int steps) {
    std::vector<TransformRT> poses;
    Error error;
    for (int s = 0; s < steps; ++s) {
        scene->Step(0.01);
        for (Actor* cube : cubes) {
            poses.push_back(cube->GetCenterOfMassTransform(error));
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return poses;
}

bool SameBits(const std::vector<TransformRT>& a, const std::vector<TransformRT>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(TransformRT)) == 0;
}

// Two steps, a capture, ten steps, a restore and the ten steps again: the second ten repeat the
// first bit for bit, and the twelve steps match `reference` (set by the first call).
void ExpectCapturedRunRepeats(Scene* scene, const std::vector<Actor*>& bodies, std::vector<TransformRT>& reference) {
    std::vector<TransformRT> run = StepPoses(scene, bodies, 2);
    Error error;
    const StateHandle state = scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> first = StepPoses(scene, bodies, 10);
    scene->RestoreState(state, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> again = StepPoses(scene, bodies, 10);
    EXPECT_TRUE(SameBits(first, again));
    run.insert(run.end(), first.begin(), first.end());
    if (reference.empty()) {
        reference = run;
    } else {
        EXPECT_TRUE(SameBits(run, reference));
    }
}

// The part of a body's carried load that the bodies resting on it hand down (their weight and the
// pushes on them) is kept apart from the pushes on the body itself: the friction slope of its
// ground contacts follows it, and a lone cube pushed down has nothing resting on it.
TEST(ContactLoad, TheRestingLoadIsWhatTheBodiesAboveHandDown) {
    struct Row {
        const char* what;
        float bottomPush;
        float topMass;
        float topPush;
    };
    const Row rows[] = {
        {"a lone 1 kg cube pushed down by 100 N", 100.0f, 0.0f, 0.0f},
        {"a 1 kg cube under a 4 kg one", 0.0f, 4.0f, 0.0f},
        {"a 1 kg cube pushed down by 100 N under a 4 kg one", 100.0f, 4.0f, 0.0f},
        {"a 1 kg cube under a 4 kg one pushed down by 100 N", 0.0f, 4.0f, 100.0f},
    };
    constexpr float kGravity = 9.81f;
    const auto pushDown = [](Actor* body, float force) {
        const int dofs[] = {2};
        const float forces[] = {-force};
        Error error;
        body->SetExternalForcesOnDofs(Span<const int>(dofs, 1), Span<const float>(forces, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = GroundScene(context.get(), 0.5f);
        Actor* bottom = MeshCube(context.get(), scene, "bottom", 1.0f, 0.5f, 0.0f, 0.5f * kCube);
        ASSERT_NE(bottom, nullptr);
        pushDown(bottom, row.bottomPush);
        if (row.topMass > 0.0f) {
            Actor* top = MeshCube(context.get(), scene, "top", row.topMass, 0.5f, 0.0f, 1.5f * kCube);
            ASSERT_NE(top, nullptr);
            pushDown(top, row.topPush);
        }
        for (int s = 0; s < 20; ++s) {
            scene->Step(0.01);
        }
        const auto& registry = testing::RegistryOf(scene);
        const auto body = static_cast<entt::entity>(bottom->GetHandle().GetEntityValue());
        const auto* own = registry.try_get<CContactOwnWeightPressure>(body);
        const auto* carried = registry.try_get<CContactLoadFromAbove>(body);
        const auto* resting = registry.try_get<CContactHandedDownLoad>(body);
        ASSERT_NE(own, nullptr);
        ASSERT_NE(carried, nullptr);
        ASSERT_NE(resting, nullptr);
        // As multiples of the body's own weight.
        const float weight = 1.0f * kGravity;
        const float above = row.topMass * kGravity + row.topPush;
        std::printf("%-50s: carries %.4f, rests %.4f of its weight\n", row.what, carried->pressure / own->pressure,
                    resting->pressure / own->pressure);
        const float carries = (row.bottomPush + above) / weight;
        EXPECT_NEAR(carried->pressure / own->pressure, carries, 1e-4f * carries);
        // Nothing above: exactly none.
        EXPECT_NEAR(resting->pressure / own->pressure, above / weight, 1e-4f * above / weight);
    }
}

// A push of 1e2 to 1e6 N down on a 1 g, 1 kg or 1000 kg cube resting on the ground plane or on a
// static box enters its contacts' stiffness in the step it acts: after that first step no cube is
// ever more than 5 mm deeper than its support's top, and none ends below it. A 1 g cube under
// 1e6 N (1e8 times its weight) is past what a single-precision step holds: its steps end Diverged
// and it stays where it was; every other row holds without a Diverged step, and no step that
// leaves a cube sunk says Stopped.
TEST(ContactLoad, APushFarAboveABodysWeightNeverDrivesItIntoWhatItRestsOn) {
    constexpr float kBoxTop = 0.5f;
    for (const bool onBox : {false, true}) {
        for (const float mass : {1e-3f, 1.0f, 1e3f}) {
            for (const float push : {1e2f, 1e3f, 1e4f, 1e5f, 1e6f}) {
                SCOPED_TRACE(::testing::Message() << mass << " kg pushed by " << push << " N on the "
                                                  << (onBox ? "box" : "plane"));
                testing::ContextPtr context(CreateContext(0));
                Scene* scene = GroundScene(context.get(), 0.5f);
                Error error;
                const float top = onBox ? kBoxTop : 0.0f;
                if (onBox) {
                    RigidActorParams box;
                    box.name = "box";
                    box.isStatic = true;
                    box.shape = testing::BoxSurfaceShape(context.get(), {-0.5f, -0.5f, 0.0f}, {1.0f, 1.0f, kBoxTop},
                                                         error);
                    scene->CreateRigidActor(box, error);
                }
                Actor* cube = MeshCube(context.get(), scene, "cube", mass, 0.5f, 0.0f, top + 0.5f * kCube);
                ASSERT_NE(cube, nullptr);
                for (int s = 0; s < 20; ++s) {
                    scene->Step(0.01);
                }
                const int dofs[] = {2};
                const float forces[] = {-push};
                cube->SetExternalForcesOnDofs(Span<const int>(dofs, 1), Span<const float>(forces, 1), error);
                float deepest = 0.0f;
                int diverged = 0;
                int sunkNotDiverged = 0;
                float depth = 0.0f;
                for (int s = 0; s < 200; ++s) {
                    scene->Step(0.01);
                    depth = top + 0.5f * kCube - cube->GetCenterOfMassTransform(error).translation[2];
                    if (s > 0) {
                        deepest = std::max(deepest, depth);
                    }
                    const bool stepDiverged = scene->GetSolverStats().worstConvergenceStatus == 3;
                    diverged += stepDiverged ? 1 : 0;
                    sunkNotDiverged += depth > 5e-3f && !stepDiverged ? 1 : 0;
                }
                EXPECT_TRUE(error.IsOK()) << error.GetMessage();
                std::printf("%6g kg pushed by %6g N on the %-5s: at most %.4f mm deep after the first step, %.4f mm "
                            "at the end, %d Diverged steps\n",
                            mass, push, onBox ? "box" : "plane", 1e3f * deepest, 1e3f * depth, diverged);
                EXPECT_LT(deepest, 5e-3f);
                EXPECT_EQ(sunkNotDiverged, 0);
                // Within the contact's 1 mm threshold of the support's top, not under it.
                EXPECT_LT(depth, 1e-3f);
                if (push / (mass * 9.81f) < 1e7f) {
                    EXPECT_EQ(diverged, 0);
                }
            }
        }
    }
}

// How a 1 kg, 0.6 x 0.6 x 0.05 m slab on the ground fared under a 0.1 m soft cube dropped 1 cm
// onto it over 200 steps.
struct SlabUnderSoftCube {
    float sideways = 0.0f;
    float deepest = 0.0f;
    int diverged = 0;
};

// `youngsModulus` 0 keeps the default material's.
SlabUnderSoftCube DropSoftCubeOnSlab(float mass, float youngsModulus) {
    SlabUnderSoftCube out;
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GroundScene(context.get(), 0.5f);
    Error error;
    RigidActorParams slab;
    slab.name = "slab";
    slab.shape = testing::BoxSurfaceShape(context.get(), {-0.3f, -0.3f, -0.025f}, {0.6f, 0.6f, 0.05f}, error);
    slab.mass = 1.0f;
    slab.worldFromLocal.translation = {0.0f, 0.0f, 0.025f};
    Actor* slabActor = scene->CreateRigidActor(slab, error);
    const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {kCube, kCube, kCube});
    SoftActorParams soft;
    soft.name = "soft";
    soft.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    if (youngsModulus > 0.0f) {
        soft.material.neoHookean.youngsModulus = youngsModulus;
    }
    soft.material.density = mass / (kCube * kCube * kCube);
    soft.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, 0.06f};
    EXPECT_NE(experimental::CreateSoftActor(scene, soft, {}, error), nullptr);
    EXPECT_NE(slabActor, nullptr);
    if (slabActor == nullptr) {
        return out;
    }
    for (int s = 0; s < 200; ++s) {
        scene->Step(0.01);
        const NdArray<float, 3> at = slabActor->GetCenterOfMassTransform(error).translation;
        const float sideways = std::sqrt(at[0] * at[0] + at[1] * at[1]);
        const bool diverged = scene->GetSolverStats().worstConvergenceStatus == 3;
        out.sideways = std::max(out.sideways, sideways);
        out.deepest = std::max(out.deepest, 0.025f - at[2]);
        out.diverged += diverged ? 1 : 0;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A stiff 0.1 m soft cube of 1e3, 1e5 or 1e7 kg (its Young's modulus 1e6 Pa a kilogram, so that
// its weight strains it by about 1e-3) dropped 1 cm onto a 1 kg, 0.6 x 0.6 x 0.05 m slab on the
// ground leaves the slab in place: less than 1 cm sideways, no deeper in the ground than its
// contact threshold, and no step Diverged.
TEST(ContactLoad, AStiffHeavySoftCubeDroppedOnALightSlabLeavesItInPlace) {
    for (const float mass : {1e3f, 1e5f, 1e7f}) {
        SCOPED_TRACE(::testing::Message() << mass << " kg");
        const SlabUnderSoftCube slab = DropSoftCubeOnSlab(mass, 1e6f * mass);
        std::printf("%g kg stiff soft cube on a 1 kg slab: the slab %.4f mm sideways at most, %.4f mm deep at "
                    "most, %d Diverged steps\n",
                    mass, 1e3f * slab.sideways, 1e3f * slab.deepest, slab.diverged);
        EXPECT_LT(slab.sideways, 0.01f);
        EXPECT_LT(slab.deepest, 1e-3f);
        EXPECT_EQ(slab.diverged, 0);
    }
}

class CrushedSoftBody : public testing::LogCaptureTest {};

// With the default material (1e5 Pa) a 0.1 m cube of 1e5 kg is crushed by its own weight (thousands
// of times its shear modulus). Its contacts followed only the slab's load, spread over the slab's
// footprint, and its nodes sank into the slab and threw it metres, every step Stopped. With its
// own weight over its footprint the slab stays within 1 cm and the steps that cannot hold the
// cube end Diverged; one Warning names the cube when it first shares an island with the slab. A
// cube that carries itself (the stiff 1e5 kg one, a 1 kg one of the default material) is not
// warned about, and its steps do not diverge.
TEST_F(CrushedSoftBody, ACrushedSoftCubeIsWarnedAboutAndNeverThrowsTheSlabItLandsOn) {
    const std::string crushed = "Soft actor 'soft' may touch other bodies: its own weight stresses it about";
    struct Row {
        const char* what;
        float mass;
        float youngsModulus;
        int warnings;
    };
    for (const Row row : {Row{"1e5 kg of the default material", 1e5f, 0.0f, 1}, Row{"1e5 kg stiff", 1e5f, 1e11f, 0},
                          Row{"1 kg of the default material", 1.0f, 0.0f, 0}}) {
        SCOPED_TRACE(row.what);
        const int before = CountMessagesWith(crushed);
        const SlabUnderSoftCube slab = DropSoftCubeOnSlab(row.mass, row.youngsModulus);
        std::printf("%s soft cube on a 1 kg slab: the slab %.4f mm sideways at most, %.4f mm deep at most, %d "
                    "Diverged steps\n",
                    row.what, 1e3f * slab.sideways, 1e3f * slab.deepest, slab.diverged);
        EXPECT_EQ(CountMessagesWith(crushed), before + row.warnings);
        EXPECT_LT(slab.sideways, 0.01f);
        EXPECT_EQ(slab.diverged > 0, row.warnings > 0);
    }
}

// Whether any contact record of the scene holds a contact of the body, as colliding or collider.
bool Touches(const entt::basic_registry<entt::entity>& registry, entt::entity body) {
    bool touches = false;
    const auto scan = [&](entt::entity owner, const std::vector<ActiveCollision>& records) {
        for (const ActiveCollision& record : records) {
            touches = touches || ((owner == body || record.collider == body) && !record.result.sampleIndices.empty());
        }
    };
    using Sync = CActiveCollisions<ContactType::Sync, TimeStep::Current>;
    using Async = CActiveCollisions<ContactType::Async, TimeStep::Current>;
    for (const entt::entity owner : registry.view<const Sync>()) {
        scan(owner, registry.get<const Sync>(owner).value);
    }
    for (const entt::entity owner : registry.view<const Async>()) {
        scan(owner, registry.get<const Async>(owner).value);
    }
    return touches;
}

// A cube that leaves every contact drops the load of the cubes it carried at once: from the step
// after the one it leaves every contact in, it carries nothing (its contacts' stiffness follows
// its own weight alone) until it touches again, whether its island steps on its own or in the
// free-body batch. Two ways off a stack: the middle cube of three knocked out sideways, and a
// stack of two thrown apart, both cubes up, the top one faster, so that the whole island loses
// its contacts in one step; there the bottom cube kept the top one's weight while it flew.
TEST(ContactLoad, ACubeKnockedOffAStackDropsWhatItCarriedAtOnce) {
    struct Row {
        const char* what;
        bool three;
        NdArray<float, 3> knocked;
        NdArray<float, 3> above;
    };
    const Row rows[] = {
        {"the middle cube of three knocked out sideways", true, {4.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {"a stack of two thrown apart", false, {1.0f, 0.0f, 2.0f}, {1.0f, 0.0f, 4.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = GroundScene(context.get(), 0.5f);
        if (row.three) {
            ASSERT_NE(MeshCube(context.get(), scene, "bottom", 1.0f, 0.5f, 0.0f, 0.5f * kCube), nullptr);
        }
        const float base = row.three ? kCube : 0.0f;
        // Nearly frictionless, so that it leaves the others behind.
        Actor* knocked = MeshCube(context.get(), scene, "knocked", 1.0f, 1e-4f, 0.0f, base + 0.5f * kCube);
        Actor* above = MeshCube(context.get(), scene, "above", 4.0f, 0.5f, 0.0f, base + 1.5f * kCube);
        ASSERT_NE(knocked, nullptr);
        ASSERT_NE(above, nullptr);
        for (int s = 0; s < 20; ++s) {
            scene->Step(0.01);
        }
        const auto& registry = testing::RegistryOf(scene);
        const auto body = static_cast<entt::entity>(knocked->GetHandle().GetEntityValue());
        const float own = registry.get<CContactOwnWeightPressure>(body).pressure;
        EXPECT_NEAR(registry.get<CContactLoadFromAbove>(body).pressure / own, 4.0f, 1e-3f);
        Error error;
        knocked->SetVelocity(row.knocked, {0.0f, 0.0f, 0.0f}, error);
        above->SetVelocity(row.above, {0.0f, 0.0f, 0.0f}, error);
        int flying = 0;
        bool left = false;
        for (int s = 0; s < 40; ++s) {
            scene->Step(0.01);
            const bool touches = Touches(registry, body);
            if (left && touches) {
                break;
            }
            if (!touches) {
                left = true;
                ++flying;
                SCOPED_TRACE(::testing::Message() << "step " << s);
                EXPECT_EQ(registry.get<CContactLoadFromAbove>(body).pressure, 0.0f);
                EXPECT_EQ(registry.get<CContactHandedDownLoad>(body).pressure, 0.0f);
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        std::printf("%s: the cube flew %d steps\n", row.what, flying);
        EXPECT_GT(flying, 5);
    }
}

// The carried loads are part of the scene's state: captured while a 4 kg cube dropped onto a 1 kg
// one is still in the air (the 1 kg cube carrying nothing), the ten steps in which it lands repeat
// bit for bit after a restore, and the run is the same on any number of workers.
TEST(ContactLoad, TheCarriedLoadsAreCapturedAndRepeatOnAnyWorkerCount) {
    std::vector<TransformRT> reference;
    for (const int32_t workers : {0, 3, 15}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        testing::ContextPtr context(CreateContext(workers));
        Scene* scene = GroundScene(context.get(), 0.05f);
        const std::vector<Actor*> cubes = {MeshCube(context.get(), scene, "bottom", 1.0f, 0.8f, 0.0f, 0.05f),
                                           MeshCube(context.get(), scene, "top", 4.0f, 0.8f, 0.0f, 0.16f)};
        ASSERT_NE(cubes[0], nullptr);
        ASSERT_NE(cubes[1], nullptr);
        ExpectCapturedRunRepeats(scene, cubes, reference);
    }
}

// The loads of pushes, robot links and soft bodies are part of the state as well: captured two
// steps in, the next ten steps repeat bit for bit after a restore, and the run is the same on any
// number of workers. One scene holds a pushed cube beside a cube under a robot link, one a slab
// under a soft cube, and one a pushed cube beside a slab under a soft cube.
TEST(ContactLoad, PushAndRobotAndSoftLoadsAreCapturedAndRepeatOnAnyWorkerCount) {
    struct Placed {
        Load load;
        bool slab;
        float x;
    };
    const std::vector<std::vector<Placed>> scenes = {
        {{Load::Push, false, -0.5f}, {Load::Link, false, 0.5f}},
        {{Load::SoftCube, true, 0.0f}},
        {{Load::Push, false, -0.5f}, {Load::SoftCube, true, 0.5f}},
    };
    for (const std::vector<Placed>& placed : scenes) {
        SCOPED_TRACE(::testing::Message() << "the scene with load " << int(placed[0].load) << " first");
        std::vector<TransformRT> reference;
        for (const int32_t workers : {0, 3, 15}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers");
            testing::ContextPtr context(CreateContext(workers));
            Scene* scene = GroundScene(context.get(), 0.5f);
            std::vector<Actor*> bodies;
            for (const Placed& p : placed) {
                const LoadedBody loaded = MakeLoadedBody(context.get(), scene, p.load, p.slab, 1.0f, p.x);
                bodies.push_back(loaded.body);
                if (p.load == Load::Link && loaded.robot != nullptr) {
                    Error error;
                    const Span<const ActorHandle> links = loaded.robot->GetNestedLinkActors(error);
                    ASSERT_FALSE(links.empty()) << error.GetMessage();
                    bodies.push_back(scene->GetActor(links[0]));
                }
            }
            for (Actor* body : bodies) {
                ASSERT_NE(body, nullptr);
            }
            ExpectCapturedRunRepeats(scene, bodies, reference);
        }
    }
}

} // namespace
} // namespace tarvo
