/*
 * Checks how an articulated actor turns per-link residuals and Hessian blocks into a system in its
 * joint coordinates. A seven-joint arm is created in a scene, the tests write values straight into
 * each link's CActorSnle, and EntityAssemble combines them through the arm's Jacobian J into J^T r
 * and J^T H J. The result is compared with a plain double-precision product, with a second
 * assembly under an infinite step, and with a finite difference of potential energy. Link values
 * must be in place before EntityAssemble runs; results are read from the arm's own CActorSnle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_body.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Dense = Matrix<float, -1, -1>;

AssemblyParams AllRequests() {
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    return params;
}

class ArticulatedAssemblyTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("assembly"));
        Error error;
        ArticulatedActorParams params = testing::SevenJointArm();
        const ShapeHandle box =
            testing::BoxSurfaceShape(_context.get(), {0.15f, 0.0f, 0.0f}, {0.15f, 0.02f, 0.02f}, error);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = box;
        }
        Actor* arm = _scene->CreateArticulatedActor(params, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        _arm = GetEntity(Reg(), arm->GetHandle(), error);
        // Seven unequal, non-zero angles, one per joint, bend the arm away from its straight zero
        // pose, so that a wrong Jacobian column is not hidden by symmetry.
        const std::vector<float> pose = {0.5f, -0.3f, 0.7f, 0.2f, -0.6f, 0.4f, 0.1f};
        articulated::compound::SetArticulatedBodyPose(Reg(), _arm, Span<const float>(pose.data(), pose.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // A finite step keeps the reduced Hessian a plain projection. An infinite one adds a
        // diagonal term, which the static test switches on.
        Reg().get<CTimeIntegratorState>(_arm).stageStepSize = 0.01f;
    }

    Registry& Reg() { return _scene->GetRegistry(); }
    const std::vector<entt::entity>& Links() { return Reg().get<CGroupMembers>(_arm).actors; }

    // Gives every link a residual and a symmetric 6x6 block from a fixed seed; returns them in
    // full coordinates.
    void FillLinkBlocks(std::vector<double>& residual, std::vector<double>& hessian) {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        const int32_t n = 6 * int32_t(Links().size());
        residual.assign(size_t(n), 0.0);
        hessian.assign(size_t(n) * size_t(n), 0.0);
        for (const entt::entity link : Links()) {
            auto& snle = Reg().get<CActorSnle>(link);
            // The offset is the link's first row in full coordinates: with an offset of 12,
            // component 2 of that link lands in row 14.
            const int32_t d = Reg().get<CDofOffset>(link).dofsOffset;
            snle.objective = 0.25;
            snle.fullResidual.Resize(6);
            // The block is written without a resize, so the link must already hold a dense 6x6
            // matrix here; std::get throws if the variant holds another type.
            auto& block = std::get<Dense>(snle.fullDResidual);
            for (int a = 0; a < 6; ++a) {
                snle.fullResidual[a] = value(random);
                residual[size_t(d + a)] = snle.fullResidual[a];
                // Drawing the lower triangle and mirroring each value keeps the block symmetric.
                // The added 3 puts diagonal entries between 2 and 4, while the others stay between
                // -1 and 1.
                for (int b = 0; b <= a; ++b) {
                    const float v = value(random) + (a == b ? 3.0f : 0.0f);
                    block(a, b) = v;
                    block(b, a) = v;
                    hessian[size_t(d + a) * size_t(n) + size_t(d + b)] = v;
                    hessian[size_t(d + b) * size_t(n) + size_t(d + a)] = v;
                }
            }
        }
    }

    std::unique_ptr<Context> _context;
    SceneImpl* _scene = nullptr;
    entt::entity _arm = entt::null;
};

TEST_F(ArticulatedAssemblyTest, LinkBlocksAreProjectedOntoTheJoints) {
    std::vector<double> r;
    std::vector<double> H;
    FillLinkBlocks(r, H);
    articulated::compound::EntityAssemble(AllRequests(), Reg(), _arm);

    const auto& snle = Reg().get<CActorSnle>(_arm);
    const auto& J = Reg().get<CArticulatedJacobian>(_arm).value;
    const int32_t n = J.Rows();
    const int32_t d = J.Cols();
    ASSERT_EQ(n, 42);
    ASSERT_EQ(d, 7);
    // The seven link objectives of 0.25 add up to 1.75, which is exact in binary.
    EXPECT_DOUBLE_EQ(snle.objective, 0.25 * 7);
    ASSERT_EQ(snle.reducedResidual.Rows(), d);
    const auto& reduced = std::get<Dense>(snle.reducedDResidual);
    ASSERT_EQ(reduced.Rows(), d);
    for (int32_t a = 0; a < d; ++a) {
        double g = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            g += double(J.Data()[k * d + a]) * r[size_t(k)];
        }
        EXPECT_NEAR(snle.reducedResidual[a], g, 1e-4 * (1.0 + std::fabs(g)));
        for (int32_t b = 0; b < d; ++b) {
            double h = 0.0;
            for (int32_t k = 0; k < n; ++k) {
                for (int32_t l = 0; l < n; ++l) {
                    // H is zero outside the links' diagonal blocks, so this plain sum over k and l
                    // equals a sum taken link by link.
                    h += double(J.Data()[k * d + a]) * H[size_t(k) * size_t(n) + size_t(l)] *
                         double(J.Data()[l * d + b]);
                }
            }
            EXPECT_NEAR(reduced(a, b), h, 1e-4 * (1.0 + std::fabs(h))) << a << "," << b;
        }
    }

    // A second assembly starts over instead of adding to the first.
    articulated::compound::EntityAssemble(AllRequests(), Reg(), _arm);
    EXPECT_DOUBLE_EQ(Reg().get<CActorSnle>(_arm).objective, 0.25 * 7);
}

TEST_F(ArticulatedAssemblyTest, AStaticSolveRegularisesTheReducedHessian) {
    std::vector<double> r;
    std::vector<double> H;
    FillLinkBlocks(r, H);
    articulated::compound::EntityAssemble(AllRequests(), Reg(), _arm);
    // Copied rather than referenced, because the next assembly writes its result into the same
    // component.
    const Dense finite = std::get<Dense>(Reg().get<CActorSnle>(_arm).reducedDResidual);
    Reg().get<CTimeIntegratorState>(_arm).stageStepSize = std::numeric_limits<float>::infinity();
    articulated::compound::EntityAssemble(AllRequests(), Reg(), _arm);
    const Dense& regularised = std::get<Dense>(Reg().get<CActorSnle>(_arm).reducedDResidual);
    float largest = 0.0f;
    for (int32_t i = 0; i < finite.Rows(); ++i) {
        largest = std::max(largest, finite(i, i));
    }
    ASSERT_GT(largest, 0.0f);
    for (int32_t i = 0; i < finite.Rows(); ++i) {
        for (int32_t j = 0; j < finite.Cols(); ++j) {
            // The added term scales with the largest diagonal entry and goes on the diagonal
            // alone. With a largest entry of 20, each diagonal entry grows by about 2e-5. That is
            // some ten float steps at that size, so the four-step tolerance of EXPECT_FLOAT_EQ
            // still sees it.
            EXPECT_FLOAT_EQ(regularised(i, j), finite(i, j) + (i == j ? 9.99999997e-7f * largest : 0.0f));
        }
    }
}

// Gravity on the links as their blocks: the projected gradient is the derivative of the potential
// energy of the arm with respect to its joint angles.
TEST_F(ArticulatedAssemblyTest, ProjectedGradientIsTheDerivativeOfTheLinksEnergy) {
    const float g = 9.81f;
    const auto potential = [&](const std::vector<float>& pose) {
        std::vector<TransformRT> frames(Links().size());
        articulated::compound::GetLinkTransformsComFromPose(Reg(), _arm, Span<const float>(pose.data(), pose.size()),
                                                            Span<TransformRT>(frames.data(), frames.size()));
        double e = 0.0;
        for (const TransformRT& frame : frames) {
            e += double(g) * double(frame.translation[2]);
        }
        return e;
    };
    for (const entt::entity link : Links()) {
        auto& snle = Reg().get<CActorSnle>(link);
        snle.fullResidual.Resize(6);
        snle.fullResidual.SetZero();
        // Component 2 is the vertical translation, so g here is the derivative of g * z by the
        // link's height. No mass appears, here or in the potential above, so both sides treat each
        // link as a unit mass.
        snle.fullResidual[2] = g;
    }
    AssemblyParams params;
    params.assembleResidual = true;
    articulated::compound::EntityAssemble(params, Reg(), _arm);
    const auto& reducedResidual = Reg().get<CActorSnle>(_arm).reducedResidual;

    const auto& current = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_arm).value;
    const std::vector<float> pose(current.Data(), current.Data() + current.Rows());
    const float step = 1e-3f;
    for (size_t k = 0; k < pose.size(); ++k) {
        std::vector<float> plus = pose;
        std::vector<float> minus = pose;
        plus[k] += step;
        minus[k] -= step;
        const double numeric = (potential(plus) - potential(minus)) / (2.0 * step);
        // The absolute part covers float rounding: one float step at a height near 1 is 1.2e-7,
        // and times 9.81 over 0.002 that is about 6e-4. Joint 0 turns about the vertical, so its
        // derivative is near zero and depends on this part.
        EXPECT_NEAR(reducedResidual[int32_t(k)], numeric, 1e-3 * std::fabs(numeric) + 1e-3) << "joint " << k;
    }
}

} // namespace
} // namespace tarvo
