#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "skinning/soft_skinned_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_impl.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_soft_skinned.h"

namespace tarvo {
namespace {

class SoftSkinnedPendulumTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("soft pendulum"));
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    std::unique_ptr<Context, void (*)(Context*)> _context{nullptr, DestroyContext};
    SceneImpl* _scene = nullptr;
};

// One revolute link about y (1 kg at (0, 0, -0.3)) carrying a soft cube of 1 kg centred 0.5 m
// below the joint, its top face pinned: the cube's posed mass swings with the link, so the period
// is that of the compound pendulum of both (I = 0.0901 + 0.2517 kg m^2, m g d = 9.81 (0.3 + 0.5)
// N m, T = 1.311 s), and the stiff cube stays on its link's rigid motion.
TEST_F(SoftSkinnedPendulumTest, ThePendulumSwingsWithItsSoftMassAndTheCubeRidesOnTheLink) {
    Error error;
    const ShapeHandle cube = _context->CreateModelShape(testing::SoftCubeModel(2), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const ShapeHandle bob = _context->CreateMeshShape(testing::LinkBob(), error);
    SoftSkinnedActorParams params = testing::SoftPendulum(cube, bob);
    // Posed stress is measured on the posed shape: the material must not strain a rigid turn of
    // it, which small-strain elasticity does (that cube, linear elastic, swings 12 % faster).
    SoftMaterialParams& material = params.softParams[0].material;
    material.type = SoftMaterialType::NeoHookean;
    material.neoHookean.youngsModulus = 1e7f;
    material.neoHookean.poissonRatio = 0.3f;
    Actor* skeleton = _scene->CreateSoftSkinnedActor(params, error);
    ASSERT_NE(skeleton, nullptr) << error.GetMessage();
    const float start[] = {0.05f};
    skeleton->SetArticulatedPoseFromJoints(Span<const float>(start, 1), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Span<const ActorHandle> parts = skeleton->GetNestedSoftActors(error);
    ASSERT_EQ(parts.size(), 1u);
    auto& registry = _scene->GetRegistry();
    const entt::entity part = static_cast<entt::entity>(parts[0].GetEntityValue());
    const Matrix<float, -1, 1>& rest = registry.get<CArticulatedSkinningData>(part).referencePositions;

    const double h = 0.002;
    double previousAngle = 0.05;
    std::vector<double> downCrossings;
    float worstOffset = 0.0f;
    for (int step = 1; step <= 1500; ++step) {
        _scene->Step(h);
        float pose[1] = {};
        skeleton->GetArticulatedPose(Span<float>(pose, 1), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_TRUE(std::isfinite(pose[0])) << "step " << step;
        const double angle = pose[0];
        if (previousAngle > 0.0 && angle <= 0.0) {
            // Linear interpolation of the crossing time.
            downCrossings.push_back(h * (step - 1 + previousAngle / (previousAngle - angle)));
        }
        previousAngle = angle;
        TransformRT link;
        skeleton->GetLinkTransforms(Span<TransformRT>(&link, 1), error);
        const auto& posed = registry.get<CSkinnedDisplacement<TimeStep::Current>>(part);
        for (int32_t v = 0; 3 * v < rest.Rows(); ++v) {
            const NdArray<float, 3> x{rest[3 * v], rest[3 * v + 1], rest[3 * v + 2]};
            const NdArray<float, 3> rigid = link.TransformPoint(x);
            for (int k = 0; k < 3; ++k) {
                worstOffset = std::max(worstOffset, std::fabs(x[k] + posed.Data()[3 * v + k] - rigid[k]));
            }
        }
    }
    ASSERT_GE(downCrossings.size(), 2u);
    const double period = downCrossings[1] - downCrossings[0];
    EXPECT_NEAR(period, 1.311, 0.01 * 1.311);
    EXPECT_LT(worstOffset, 5e-4f);
}

} // namespace
} // namespace tarvo
