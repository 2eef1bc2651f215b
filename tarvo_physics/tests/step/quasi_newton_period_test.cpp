#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/log_capture.h"

#include "testing/context_fixtures.h"

// The quasi-Newton solvers take the derivative's assembly period from the scene's settings, which
// files may set to anything: a period far beyond the iteration limit behaves as one equal to it.

namespace tarvo {
namespace {

struct FallResult {
    std::vector<TransformRT> poses;
    std::vector<NdArray<float, 3>> velocities;
};

// A box dropped onto the ground and stepped until it has landed and bounced.
FallResult DropBox(NonLinearSolverType solver, int32_t period) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = testing::SceneOnGround(context.get(), "drop");
    SolverParams params = scene->GetSolverParams();
    params.nonLinearSolver.solverType = solver;
    params.nonLinearSolver.dResidualAssemblyPeriod = period;
    params.nonLinearSolver.maxIter = 6;
    params.nonLinearSolver.linearToleranceStrategy = LinearToleranceStrategy::Constant;
    Error error;
    scene->SetSolverParams(params, error);
    RigidActorParams box;
    box.name = "box";
    box.mass = 1.0f;
    box.shape = testing::BoxSurfaceShape(context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
    box.worldFromLocal.translation = {0.0f, 0.0f, 0.08f};
    box.worldFromLocal.rotation = Quaternion{0.1f, 0.05f, 0.0f, 1.0f}.Normalized();
    Actor* actor = scene->CreateRigidActor(box, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    FallResult result;
    for (int step = 0; step < 60; ++step) {
        scene->Step(0.005);
        result.poses.push_back(actor->GetCenterOfMassTransform(error));
        result.velocities.push_back(actor->GetLinearVelocity(error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return result;
}

class QuasiNewtonPeriodTest : public testing::LogCaptureTest {};

TEST_F(QuasiNewtonPeriodTest, APeriodBeyondTheIterationLimitStepsAsTheLimitDoes) {
    for (const NonLinearSolverType solver : {NonLinearSolverType::BFGS, NonLinearSolverType::SR1}) {
        SCOPED_TRACE(int(solver));
        const FallResult reference = DropBox(solver, 6);
        // The box touched the ground: the solves took several secant updates.
        EXPECT_LT(reference.poses.back().translation[2], 0.06f);
        for (const int32_t period : {1 << 30, std::numeric_limits<int32_t>::max()}) {
            SCOPED_TRACE(period);
            const FallResult result = DropBox(solver, period);
            ASSERT_EQ(result.poses.size(), reference.poses.size());
            EXPECT_EQ(
                std::memcmp(result.poses.data(), reference.poses.data(), result.poses.size() * sizeof(TransformRT)), 0);
            EXPECT_EQ(std::memcmp(result.velocities.data(), reference.velocities.data(),
                                  result.velocities.size() * sizeof(NdArray<float, 3>)),
                      0);
        }
    }
}

} // namespace
} // namespace tarvo
