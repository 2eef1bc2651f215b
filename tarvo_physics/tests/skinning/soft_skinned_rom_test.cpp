/*
 * Swings a one-joint pendulum whose soft sleeve is a reduced-order model and checks its dofs, its
 * attachment to the link and its period. The fixture makes a context, a backward Euler scene and
 * the bob's mesh; Pendulum turns a sleeve shape into actor parameters, Part finds the nested soft
 * actor, and Period releases the joint and steps the scene while measuring. The full-order
 * pendulum serves as reference for the linear model, in a second scene of the same context. The
 * last test checks that refused parameters give the expected message and add no actor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "skinning/soft_skinned_fixtures.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "rom/tarvo_soft_rom_components.h"
#include "scene/tarvo_scene_impl.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_soft_skinned.h"

// Soft parts of a skeleton that are reduced-order models: a linear basis that vanishes where the
// part meets its link, and a polynomial model; both take no rigid dofs of their own.

namespace tarvo {
namespace {

constexpr double kStep = 0.002;

class SoftSkinnedRomTest : public testing::LogCaptureTest {
protected:
    // The base class is set up first, then the context, since the scene and the bob's shape are
    // both created from it. The ASSERT ends SetUp early if the bob cannot be made, and the test
    // body is then not run.
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(testing::BackwardEulerScene(_context.get(), "reduced sleeve"));
        Error error;
        _bob = _context->CreateMeshShape(testing::LinkBob(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The pendulum whose sleeve is a Neo-Hookean cube (E 1e7), posed terms on.
    SoftSkinnedActorParams Pendulum(ShapeHandle sleeve) {
        SoftSkinnedActorParams params = testing::SoftPendulum(sleeve, _bob);
        params.softParams[0].name = "sleeve";
        SoftMaterialParams& material = params.softParams[0].material;
        material.type = SoftMaterialType::NeoHookean;
        material.neoHookean.youngsModulus = 1e7f;
        material.neoHookean.poissonRatio = 0.3f;
        return params;
    }

    // Here the model carries no constrained nodes; the basis alone holds the top face, as its
    // vectors vanish there. The basis is computed from the same model that is passed with it, so
    // the two agree on node numbering.
    ShapeHandle LinearSleeve(Error& error) {
        const ModelData model = testing::SoftCubeModel(2, false);
        const std::vector<float> basis = testing::TopFixedBasis(model);
        return experimental::CreateModelShapeWithLinearRom(_context.get(), ModelDataView(model), "top fixed",
                                                           Span<const float>(basis.data(), basis.size()), error);
    }

    Actor* Part(Actor* skeleton) {
        Error error;
        const Span<const ActorHandle> parts = skeleton->GetNestedSoftActors(error);
        // A non-fatal check is used because the function returns a value, which the ASSERT macros
        // do not allow. With no part the caller gets null.
        EXPECT_EQ(parts.size(), 1u);
        return parts.empty() ? nullptr : _scene->GetActor(parts[0]);
    }

    // The period from the first two downward zero crossings of the joint angle, released at 0.05
    // rad and swung for `seconds`; worstTopOffset is the farthest a top-face node came from the
    // link's motion of its rest position.
    double Period(Actor* skeleton, double seconds, float* worstTopOffset = nullptr) {
        Error error;
        const float start[] = {0.05f};
        skeleton->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        auto& registry = _scene->GetRegistry();
        const entt::entity part = static_cast<entt::entity>(Part(skeleton)->GetHandle().GetEntityValue());
        const Matrix<float, -1, 1>& rest = registry.get<CArticulatedSkinningData>(part).referencePositions;
        double previous = 0.05;
        std::vector<double> crossings;
        float worst = 0.0f;
        // Rounded rather than truncated, since 0.002 has no exact binary form and a quotient just
        // under a whole number would lose a step; 4 seconds give 2000 steps.
        const int steps = int(std::lround(seconds / kStep));
        for (int step = 1; step <= steps; ++step) {
            _scene->Step(kStep);
            float pose[1] = {};
            skeleton->GetArticulatedPose(Span<float>(pose, 1), error);
            EXPECT_TRUE(std::isfinite(pose[0])) << "step " << step;
            // Comparisons with NaN are false, so going on would merely find no crossings.
            // Returning 0 stops at once, and the caller's check on the period sees it.
            if (!std::isfinite(pose[0])) {
                return 0.0;
            }
            // Strictly positive before and zero or less after: an angle that lands exactly on zero
            // counts once, not again in the next step. Upward crossings are left out, so two
            // neighbouring entries are a full period apart, not half of one.
            if (previous > 0.0 && pose[0] <= 0.0) {
                // Linear interpolation inside the step. Going from 0.01 to -0.03 gives the
                // fraction 0.01 / 0.04 = 0.25, so in step 10 the crossing is at 9.25 steps.
                // Without it the period could be told no finer than a step.
                crossings.push_back(kStep * (step - 1 + previous / (previous - pose[0])));
            }
            previous = pose[0];
            TransformRT link;
            skeleton->GetLinkTransforms(Span<TransformRT>(&link, 1), error);
            const auto& posed = registry.get<CSkinnedDisplacement<TimeStep::Current>>(part);
            for (int32_t v = 0; 3 * v < rest.Rows(); ++v) {
                // Keeps the nodes whose rest height is -0.45, the top face, within a float
                // tolerance.
                if (std::fabs(rest[3 * v + 2] + 0.45f) > 1e-6f) {
                    continue;
                }
                const NdArray<float, 3> x{rest[3 * v], rest[3 * v + 1], rest[3 * v + 2]};
                const NdArray<float, 3> rigid = link.TransformPoint(x);
                for (int k = 0; k < 3; ++k) {
                    // The posed displacement is added to the rest position and compared with where
                    // the link alone would carry that position. The largest difference over the
                    // axes, nodes and steps is kept, so a brief slip shows too.
                    worst = std::max(worst, std::fabs(x[k] + posed.Data()[3 * v + k] - rigid[k]));
                }
            }
        }
        if (worstTopOffset != nullptr) {
            *worstTopOffset = worst;
        }
        EXPECT_GE(crossings.size(), 2u);
        return crossings.size() >= 2 ? crossings[1] - crossings[0] : 0.0;
    }

    // The custom deleter returns the context through DestroyContext; unique_ptr does not call it
    // while the pointer is still null.
    std::unique_ptr<Context, void (*)(Context*)> _context{nullptr, DestroyContext};
    SceneImpl* _scene = nullptr;
    ShapeHandle _bob;
};

TEST_F(SoftSkinnedRomTest, ALinearSleeveSwingsWithTheFullOrderPeriodAndStaysOnItsLinkAtTheTop) {
    Error error;
    const ShapeHandle sleeve = LinearSleeve(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* reduced = experimental::CreateSoftSkinnedActor(_scene, Pendulum(sleeve), testing::ReducedPart("top fixed"), error);
    ASSERT_NE(reduced, nullptr) << error.GetMessage();
    // Three dofs in total; a rigid transform of the part's own would add six more.
    EXPECT_EQ(Part(reduced)->GetNumDofs(), 3);
    const entt::entity part = static_cast<entt::entity>(Part(reduced)->GetHandle().GetEntityValue());
    EXPECT_TRUE(_scene->GetRegistry().all_of<TagRomActorFixRigidTransformInSolve>(part));
    // Starts far above the limit, so the check below fails if Period returns early without writing
    // it.
    float topOffset = 1.0f;
    const double reducedPeriod = Period(reduced, 4.0, &topOffset);
    EXPECT_LT(topOffset, 1e-5f);

    // The full-order pendulum, its top face pinned, in a scene of its own.
    Scene* other = testing::BackwardEulerScene(_context.get(), "full sleeve");
    const ShapeHandle pinned = _context->CreateModelShape(testing::SoftCubeModel(2), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Part and Period work on _scene, so the fixture is pointed at the second scene while the
    // reference pendulum runs and is set back afterwards.
    SceneImpl* first = _scene;
    _scene = static_cast<SceneImpl*>(other);
    Actor* full = _scene->CreateSoftSkinnedActor(Pendulum(pinned), error);
    ASSERT_NE(full, nullptr) << error.GetMessage();
    const double fullPeriod = Period(full, 4.0);
    _scene = first;
    // Period returns 0 when it fails. Without this check two failed runs would compare 0 with 0 at
    // a tolerance of 0 and pass.
    ASSERT_GT(fullPeriod, 0.0);
    EXPECT_NEAR(reducedPeriod, fullPeriod, 0.01 * fullPeriod);
}

TEST_F(SoftSkinnedRomTest, APolynomialSleeveOfOrderTwoHasThirtyDofsAndSteps) {
    Error error;
    const ShapeHandle sleeve = _context->CreateModelShape(testing::SoftCubeModel(2, false), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* skeleton =
        experimental::CreateSoftSkinnedActor(_scene, Pendulum(sleeve), testing::ReducedPart("polynomial_crom_order_2"), error);
    ASSERT_NE(skeleton, nullptr) << error.GetMessage();
    Actor* part = Part(skeleton);
    ASSERT_NE(part, nullptr);
    // A polynomial of degree two in three variables has 1 + 3 + 6 = 10 terms, and three
    // displacement components make 30. No rigid dofs come on top.
    EXPECT_EQ(part->GetNumDofs(), 30);
    auto& registry = _scene->GetRegistry();
    const entt::entity entity = static_cast<entt::entity>(part->GetHandle().GetEntityValue());
    EXPECT_TRUE(registry.all_of<TagRomActorFixRigidTransformInSolve>(entity)) << "no rigid dofs";
    const float start[] = {0.05f};
    skeleton->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
    for (int step = 0; step < 100; ++step) {
        _scene->Step(kStep);
        // Checked in each step, so a failure names the first step that diverged and not just a bad
        // final pose.
        ASSERT_NE(registry.get<CConvergenceStatus>(entity).stepStatus, ConvergenceStatus::Diverged) << step;
        float pose[1] = {};
        skeleton->GetArticulatedPose(Span<float>(pose, 1), error);
        ASSERT_TRUE(std::isfinite(pose[0])) << step;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(SoftSkinnedRomTest, ReducedPartsThatCannotBeAssembledOrHeldAreRefusedAndLeaveNoActor) {
    Error error;
    const ShapeHandle sleeve = LinearSleeve(error);
    ModelData pinnedModel = testing::SoftCubeModel(2, true);
    const std::vector<float> basis = testing::TopFixedBasis(pinnedModel);
    const ShapeHandle pinned = experimental::CreateModelShapeWithLinearRom(
        _context.get(), ModelDataView(pinnedModel), "top fixed", Span<const float>(basis.data(), basis.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    struct Case {
        const char* what;
        ShapeHandle shape;
        experimental::RomProjectionStrategy projection;
        const char* message;
    };
    // Each row has one thing wrong: the first pairs a good shape with the other projection, the
    // second keeps actor-level projection and takes the shape with constrained nodes. The message
    // therefore shows which check refused.
    const Case cases[] = {
        {"element-level projection", sleeve, experimental::RomProjectionStrategy::ElementLevelProjection,
         "The dedicated assembly logic for soft skinned actors requires actor-level projection for ROMs."},
        {"constrained nodes", pinned, experimental::RomProjectionStrategy::ActorLevelProjection,
         "ROM actors do not yet support boundary conditions yet."},
    };
    for (const Case& c : cases) {
        experimental::ExperimentalSoftSkinnedActorParams experimentalParams = testing::ReducedPart("top fixed");
        experimentalParams.experimentalSoftParams[0].rom.romProjectionStrategy = c.projection;
        const int before = _scene->GetNumActors();
        // A fresh Error per case, so the message compared is the one this call produced.
        Error refused;
        EXPECT_EQ(experimental::CreateSoftSkinnedActor(_scene, Pendulum(c.shape), experimentalParams, refused), nullptr)
            << c.what;
        EXPECT_STREQ(refused.GetMessage(), c.message) << c.what;
        EXPECT_EQ(_scene->GetNumActors(), before) << c.what;
    }
}

} // namespace
} // namespace tarvo
