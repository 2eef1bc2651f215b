/*
 * Checks that a scene can go back to an image captured before its first step, and that an image
 * whose vectors have the wrong length is refused. The parameterized test captures a fresh scene,
 * steps it three times, restores the image and steps again, comparing placements and recaptured
 * bytes along the way. The second test alters the components of a twin scene, captures that twin,
 * and feeds the result to a target scene that must stay byte for byte the same. Small builder
 * functions with one shared signature supply the actors, so a table row can pair an actor with an
 * integration method.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "skinning/soft_skinned_fixtures.h"
#include "testing/actor_placements.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_shell_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "scene/restore_scenes.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"

// An image taken before a scene's first step restores after steps: the state the first assembly
// fills in (the convergence weights) comes back as it was and is recomputed on the next step.

namespace tarvo {
namespace {

std::vector<float> Placements(Scene& scene) {
    return testing::ActorPlacements(scene);
}

// Placements are appended after each step, not just at the end, so a replay that drifts and then
// settles back is still caught. With n floats per step the trace holds 3n, and index i belongs to
// step i / n.
std::vector<float> StepThrice(Scene& scene) {
    std::vector<float> trace;
    for (int i = 0; i < 3; ++i) {
        scene.Step(0.01);
        const std::vector<float> now = Placements(scene);
        trace.insert(trace.end(), now.begin(), now.end());
    }
    return trace;
}

std::vector<uint8_t> Bytes(Scene& scene) {
    return testing::CapturedImage(scene);
}

// The size test comes first and short-circuits, so memcmp cannot read past the shorter vector.
// Comparing bits is stricter than comparing floats: 0.0f and -0.0f differ here, while identical
// NaN patterns match.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

Actor* RigidBox(Context& context, Scene& scene, Error& error) {
    RigidActorParams box;
    box.name = "box";
    box.shape = testing::BoxSurfaceShape(&context, {-0.05f, -0.05f, 0.2f}, {0.1f, 0.1f, 0.1f}, error);
    box.colliderType = ColliderType::Box;
    return scene.CreateRigidActor(box, error);
}

Actor* SoftBlock(Context& context, Scene& scene, Error& error) {
    const testing::TetMesh mesh = testing::SixTetBlock(2, 1, 1, {0.2f, 0.1f, 0.1f});
    SoftActorParams soft;
    soft.name = "block";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.worldFromLocal.translation = {0.0f, 0.0f, 0.2f};
    soft.material.linearElastic.youngsModulus = 1e5f;
    return scene.CreateSoftActor(soft, error);
}

Actor* Rod(Context& context, Scene& scene, Error& error) {
    experimental::RodActorParams rod = testing::ThreeNodeRod(&context, {0.0f, 0.0f, 0.5f}, 0.1f, error);
    rod.hasGravity = true;
    return experimental::CreateRodActor(&scene, rod, error);
}

Actor* ShellSheet(Context& context, Scene& scene, Error& error) {
    const std::vector<float> nodes = {0, 0, 0.5f, 0.1f, 0, 0.5f, 0, 0.1f, 0.5f, 0.1f, 0.1f, 0.5f};
    // The two triangles share the edge between nodes 1 and 2 and are both wound counter-clockwise
    // seen from +z, so their normals agree. Reversing one would flip its side of the 0.1 by 0.1
    // sheet.
    const std::vector<int> triangles = {0, 1, 2, 2, 1, 3};
    experimental::ShellActorParams shell;
    shell.name = "sheet";
    shell.shape = context.CreateTriMeshShape(nodes, triangles, error);
    shell.material = experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, error);
    shell.hasGravity = true;
    return experimental::CreateShellActor(&scene, shell, error);
}

Actor* Arm(Context& context, Scene& scene, Error& error) {
    return testing::CreateRobotOutOfContact(&context, &scene, testing::SevenJointArm(), error, true);
}

Actor* SoftPendulum(Context& context, Scene& scene, Error& error) {
    const ShapeHandle cube = context.CreateModelShape(testing::SoftCubeModel(1), error);
    return scene.CreateSoftSkinnedActor(testing::SoftPendulum(cube), error);
}

struct SceneCase {
    const char* what;
    std::function<Actor*(Context&, Scene&, Error&)> create;
    IntegrationMethod method = IntegrationMethod::BackwardEuler;
};

// Each label also names the scene and the generated test, so labels must stay distinct. The BDF2
// row repeats the box because that method draws on two earlier states, which makes the replay
// depend on more than current positions.
const SceneCase kScenes[] = {
    {"rigid box", RigidBox},
    {"rigid box under BDF2", RigidBox, IntegrationMethod::BDF2},
    {"soft block", SoftBlock},
    {"rod", Rod},
    {"shell sheet", ShellSheet},
    {"seven-joint arm", Arm},
    {"soft skinned pendulum", SoftPendulum},
};

class FirstStepRestoreTest : public ::testing::TestWithParam<SceneCase> {
protected:
    void SetUp() override {
        const SceneCase& c = GetParam();
        _scene = testing::BackwardEulerScene(_context.get(), c.what);
        Error error;
        SolverParams solver = _scene->GetSolverParams();
        solver.integrationMethod = c.method;
        _scene->SetSolverParams(solver, error);
        // A fatal failure in SetUp makes googletest skip the test body, so the body can use the
        // scene without checking again that the actor exists.
        ASSERT_NE(c.create(*_context, *_scene, error), nullptr) << error.GetMessage();
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    testing::ContextPtr _context{CreateContext(0)};
    Scene* _scene = nullptr;
};

TEST_P(FirstStepRestoreTest, AnImageFromBeforeTheFirstStepRestoresAndReplays) {
    const std::vector<uint8_t> image = Bytes(*_scene);
    const std::vector<float> start = Placements(*_scene);
    const std::vector<float> first = StepThrice(*_scene);
    // Guards against an empty pass: if nothing had moved, the comparison with the start placements
    // below would succeed even when the restore did nothing.
    ASSERT_FALSE(SameBits(Placements(*_scene), start)) << "the scene moves";

    Error error;
    _scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(SameBits(Placements(*_scene), start));
    // Recapturing covers state that placements do not show. It has to happen before the scene is
    // stepped again.
    EXPECT_EQ(Bytes(*_scene), image);

    const std::vector<float> again = StepThrice(*_scene);
    // Fatal, because the loop indexes both traces by the length of the first. The replayed values
    // are held to a tolerance of 1e-6, unlike the restored state, which must match exactly.
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_NEAR(again[i], first[i], 1e-6f) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, FirstStepRestoreTest, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             return testing::CaseName(info.param.what);
                         });

// The weights a valid image carries must fit the live actor; an image whose weights are not
// valid restores at its own length, and every other vector keeps the live length.
TEST(FirstStepRestoreRefusalTest, VectorsOfAnotherLengthAreRefusedAndChangeNothing) {
    using Registry = entt::basic_registry<entt::entity>;
    // The damaged image comes from a twin of the scene, stepped once and changed.
    testing::ContextPtr context(CreateContext(0));
    // Returns a value, so it uses EXPECT: the ASSERT macros need a function returning void. The
    // step matters because the first damage case requires weights that are already valid.
    const auto makeScene = [&](const char* name) {
        Scene* scene = testing::BackwardEulerScene(context.get(), name);
        Error error;
        EXPECT_NE(SoftBlock(*context, *scene, error), nullptr) << error.GetMessage();
        scene->Step(0.01);
        return scene;
    };
    // Takes the first entity that has convergence weights. The view must not be empty, which holds
    // here since each scene contains one soft block.
    const auto block = [](Registry& r) { return *r.view<CActorConvergenceWeights>().begin(); };
    const struct {
        const char* what;
        std::function<void(Registry&)> damage;
    } cases[] = {
        {"valid weights of another length",
         [&](Registry& r) {
             auto& weights = r.get<CActorConvergenceWeights>(block(r));
             // A failure here leaves just this lambda; the loop below still carries on with the
             // undamaged twin.
             ASSERT_TRUE(weights.isValid);
             weights.values.Resize(weights.values.Rows() + 3);
         }},
        {"valid weights, none yet",
         [&](Registry& r) {
             auto& weights = r.get<CActorConvergenceWeights>(block(r));
             // Validity and length are separate, so zero rows marked valid is a mismatch in its
             // own right and not a case of absent weights.
             weights.values.Resize(0);
             weights.isValid = true;
         }},
        {"a displacement slice of another length",
         [&](Registry& r) {
             auto& slice = r.get<CDisplacementSlice<float, TimeStep::Current>>(block(r));
             slice.value.Resize(slice.value.Rows() + 3);
         }},
    };
    Scene* scene = makeScene("target");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene* twin = makeScene(c.what);
        // Damage is done to live components before the capture, so the test needs no knowledge of
        // byte offsets inside the image.
        c.damage(static_cast<SceneImpl*>(twin)->GetRegistry());
        const std::vector<uint8_t> damaged = Bytes(*twin);
        // Keeps the target ahead of the twin: the twin has taken one step, the target two, three
        // and four across the cases. A partly applied restore would therefore alter the bytes
        // compared below. The target is reused, so each case also starts from the state the
        // previous refusal left.
        scene->Step(0.01);
        const std::vector<uint8_t> before = Bytes(*scene);
        Error refused;
        scene->RestoreStateFromBytes(Span<const uint8_t>(damaged.data(), damaged.size()), refused);
        EXPECT_STREQ(refused.GetMessage(), "Data size mismatch");
        EXPECT_EQ(Bytes(*scene), before) << "nothing restored";
    }
}

} // namespace
} // namespace tarvo
