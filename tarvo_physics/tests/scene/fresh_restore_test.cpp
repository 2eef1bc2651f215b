/*
 * Each scene is built in two contexts; one copy is stepped and captured, and its bytes are
 * restored into the copy that has not stepped. Both then run on and are compared bit for bit, in
 * their traces and in their images. A table of builders crossed with step and worker counts
 * supplies the cases. A second test captures a scene that differs from the target, or whose
 * registry was edited first, and expects an exact refusal message and a target whose image is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "utils/box_pile_poses.h"

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "scene/restore_scenes.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"

// An image restores into a newly built copy of its scene that has never stepped (a new session
// loading a saved state): the steps that follow repeat those after the capture bit for bit.

namespace tarvo {
namespace {

// The 50 steps compared after a restore come to about 0.21 s at this size.
constexpr double kStep = 1.0 / 240.0;

using testing::AddGround;
using testing::AddStaticBox;
using testing::Cloth;
using testing::FirstDifference;
using testing::HeldArm;
using testing::Image;
using testing::RestingCube;
using testing::Rod;
using testing::SceneBuilder;
using testing::SceneCase;
using testing::Trace;
using testing::UnderBdf2;

std::vector<float> Steps(Scene& scene, int steps) {
    return testing::TraceOfSteps(scene, steps, kStep);
}

// ---- the scenes

// The lowest 20 cubes of the box pile of 2 x 2 columns, falling onto the ground and each other.
bool PileOf20(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    const ShapeHandle cube = testing::CentredCube(&context, error);
    // The loop below reads entries 0 to 19 without checking the size, so BoxPilePoses(2) has to
    // yield at least 20 poses.
    const std::vector<BoxPilePose> poses = BoxPilePoses(2);
    for (size_t i = 0; i < 20; ++i) {
        const BoxPilePose& p = poses[i];
        TransformRT pose;
        pose.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])};
        pose.translation = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
        scene.CreateRigidActor(testing::ContactCube(cube, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// A soft 0.1 m cube of cells x 2 x 2 cells dropped from 2 mm onto a static slab.
bool SoftCubeOfCellsOnASlab(Context& context, Scene& scene, int cells) {
    Error error;
    // Read as a corner and a size, the slab's top is at z = -0.05 + 0.05 = 0, so the cube's offset
    // of 0.002 is the gap it falls through.
    AddStaticBox(context, scene, "slab", {-0.3f, -0.3f, -0.05f}, {0.6f, 0.6f, 0.05f}, error);
    scene.CreateSoftActor(testing::SoftCubeOfCells(context, cells, {0.0f, 0.0f, 0.002f}, error), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// Fixes the cell count at 2 to fit the builder signature of the table; the refusal test builds the
// 3-cell variant to get an image of another size.
bool SoftCubeOnASlab(Context& context, Scene& scene) {
    return SoftCubeOfCellsOnASlab(context, scene, 2);
}

// BDF2 is a two-step method: a step depends on two earlier states, so its entries test history
// that a single set of positions and velocities would not cover. The labels also go into the test
// names, so they have to stay distinct.
const SceneCase kScenes[] = {
    {"resting cube", RestingCube},
    {"pile of 20", PileOf20},
    {"soft cube on a slab", SoftCubeOnASlab},
    {"held arm", HeldArm},
    {"rod", Rod},
    {"cloth", Cloth},
    {"soft cube on a slab under BDF2", UnderBdf2(SoftCubeOnASlab)},
    {"held arm under BDF2", UnderBdf2(HeldArm)},
};

// Returns null when the builder reports failure, so that a caller's ASSERT_NE stops before a
// half-built scene is stepped or captured.
Scene* Build(Context& context, const SceneCase& c, const char* name) {
    Scene* scene = testing::BackwardEulerScene(&context, name);
    return c.build(context, *scene) ? scene : nullptr;
}

struct FreshCase {
    SceneCase scene;
    int32_t stepsBefore;
    int32_t workers;
};

// Gives 8 scenes x 3 step counts x 3 worker counts = 72 cases. With 0 steps the image is of a
// scene as built, before any step has run.
std::vector<FreshCase> AllCases() {
    std::vector<FreshCase> cases;
    for (const SceneCase& scene : kScenes) {
        for (const int32_t steps : {0, 1, 5}) {
            for (const int32_t workers : {0, 3, 15}) {
                cases.push_back({scene, steps, workers});
            }
        }
    }
    return cases;
}

class FreshRestoreTest : public ::testing::TestWithParam<FreshCase> {};

// Captured after k steps in one context, the image restores into the scene built anew in another
// context, unstepped: the restored scene holds the image's state, and its next 50 steps repeat the
// captured scene's next 50 bit for bit.
TEST_P(FreshRestoreTest, AnImageRestoresIntoTheSceneBuiltAnewAndStepsOnTheSame) {
    const FreshCase& c = GetParam();
    testing::ContextPtr contextA(CreateContext(c.workers));
    testing::ContextPtr contextB(CreateContext(c.workers));
    Scene* captured = Build(*contextA, c.scene, "captured");
    ASSERT_NE(captured, nullptr);
    Steps(*captured, c.stepsBefore);
    // The image and the trace must both be taken here, before the captured scene runs on: they are
    // the state that the fresh scene is held against.
    const std::vector<uint8_t> image = Image(*captured);
    const std::vector<float> start = Trace(*captured);

    Scene* fresh = Build(*contextB, c.scene, "built anew");
    ASSERT_NE(fresh, nullptr);
    Error error;
    fresh->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(FirstDifference(Trace(*fresh), start), -1) << "the restored state";
    // Capturing again right after the restore compares the whole image, so a difference that the
    // trace does not show still fails.
    EXPECT_TRUE(Image(*fresh) == image) << "the restored image";

    const std::vector<float> expected = Steps(*captured, 50);
    const std::vector<float> replayed = Steps(*fresh, 50);
    // Guards against an empty pass: if nothing moved in 50 steps, equal traces would prove little.
    // Even the resting cube has to change by at least one bit.
    ASSERT_NE(FirstDifference(Trace(*captured), start), -1) << "the scene moves";
    EXPECT_EQ(FirstDifference(replayed, expected), -1) << "the steps after the restore";
    EXPECT_TRUE(Image(*fresh) == Image(*captured)) << "the state after the steps";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FreshCase.
void PrintTo(const FreshCase& c, std::ostream* out) {
    *out << c.scene.what << " after " << c.stepsBefore << " steps on " << c.workers << " workers";
}

INSTANTIATE_TEST_SUITE_P(Scenes, FreshRestoreTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FreshCase>& info) {
                             // Scene, steps and workers all go into the name because GoogleTest
                             // needs unique ones; a case ends, for example, in
                             // "_after_5_steps_3_workers".
                             return testing::CaseName(info.param.scene.what) + "_after_" +
                                    std::to_string(info.param.stepsBefore) + "_steps_" +
                                    std::to_string(info.param.workers) + "_workers";
                         });

// An image of another scene, stepped once, is refused by the scene built anew with the message
// of what differs, and the scene keeps its state.
TEST(FreshRestoreRefusalTest, AnImageOfAnotherSceneIsRefusedAndChangesNothing) {
    using Registry = entt::basic_registry<entt::entity>;
    // A null damage means that the two builders alone make the mismatch. Otherwise both builders
    // are the same and only the edited registry sets the image apart.
    const struct {
        const char* what;
        SceneBuilder imageOf;
        std::function<void(Registry&)> damage;
        SceneBuilder target;
        const char* message;
    } cases[] = {
        {"a pile of more bodies", PileOf20, nullptr, RestingCube,
         "Unable to restore state because the number of entities has changed."},
        {"a soft cube of more cells", [](Context& c, Scene& s) { return SoftCubeOfCellsOnASlab(c, s, 3); }, nullptr,
         SoftCubeOnASlab, "Data size mismatch"},
        {"valid weights of another length", SoftCubeOnASlab,
         [](Registry& r) {
             // A failed ASSERT_TRUE leaves only this lambda, not the test; the weights then keep
             // their length.
             auto& weights = r.get<CActorConvergenceWeights>(*r.view<TagSoftActor>().begin());
             ASSERT_TRUE(weights.isValid);
             weights.values.Resize(weights.values.Rows() + 3);
         },
         SoftCubeOnASlab, "Data size mismatch"},
        {"valid weights of a rigid body of other DOFs", RestingCube,
         [](Registry& r) {
             for (const entt::entity e : r.view<CActorConvergenceWeights>()) {
                 auto& weights = r.get<CActorConvergenceWeights>(e);
                 if (weights.isValid) {
                     // A free rigid body has 6 degrees of freedom, so 5 values cannot fit it. The
                     // weights stay marked valid, leaving the length as the only thing wrong.
                     weights.values.Resize(5);
                 }
             }
         },
         RestingCube, "Data size mismatch"},
    };
    testing::ContextPtr context(CreateContext(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene* other = testing::BackwardEulerScene(context.get(), c.what);
        ASSERT_TRUE(c.imageOf(*context, *other));
        other->Step(kStep);
        if (c.damage) {
            // The edit falls between the step and the capture, so the image carries the altered
            // lengths.
            c.damage(static_cast<SceneImpl*>(other)->GetRegistry());
        }
        const std::vector<uint8_t> image = Image(*other);
        Scene* scene = testing::BackwardEulerScene(context.get(), "built anew");
        ASSERT_TRUE(c.target(*context, *scene));
        // Taken before the attempt, so the comparison at the end also catches a restore that wrote
        // part of the state before refusing.
        const std::vector<uint8_t> before = Image(*scene);
        Error refused;
        scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), refused);
        EXPECT_STREQ(refused.GetMessage(), c.message);
        EXPECT_TRUE(Image(*scene) == before) << "nothing restored";
    }
}

} // namespace
} // namespace tarvo
