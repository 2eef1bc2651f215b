#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "differentiable/tarvo_diff_components.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using V3 = std::array<float, 3>;

constexpr float kH = 0.01f;
const V3 kC = {0.3f, -0.5f, 1.0f};

struct Settings {
    bool newton = false;
    bool debugChecks = false;
    int32_t workers = 0;
};

// A 0.1 m cube of 1 kg falling freely from the origin, launched at (0.5, 0, 1).
class FreeFall {
public:
    explicit FreeFall(const Settings& settings) : _context(CreateContext(settings.workers)) {
        _scene = testing::BackwardEulerScene(_context.get(), "fall");
        Error error;
        RigidActorParams params;
        params.name = "cube";
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        params.mass = 1.0f;
        _cube = _scene->CreateRigidActor(params, error);
        diffsim::MakeSceneDifferentiable(_scene, error);
        diffsim::BackPropagationSolverParams bp = diffsim::GetBackPropagationSolverParams(_scene, error);
        bp.useNewtonSolver = settings.newton;
        bp.debugChecks = settings.debugChecks;
        diffsim::SetBackPropagationSolverParams(_scene, bp, error);
        _cube->SetVelocity({0.5f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // Captures S0 ... Sn around n steps.
    void Run(int steps) {
        Error error;
        _states.push_back(_scene->CaptureState(error));
        _poses.push_back(_cube->GetCenterOfMassTransform(error));
        for (int k = 0; k < steps; ++k) {
            _scene->Step(kH);
            _states.push_back(_scene->CaptureState(error));
            _poses.push_back(_cube->GetCenterOfMassTransform(error));
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    Scene* scene() { return _scene; }
    Actor* cube() { return _cube; }
    StateHandle state(int k) const { return _states[size_t(k)]; }
    const TransformRT& pose(int k) const { return _poses[size_t(k)]; }

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _cube = nullptr;
    std::vector<StateHandle> _states;
    std::vector<TransformRT> _poses;
};

// What the backward of one step leaves to read.
struct StepGradients {
    V3 velocity{};
    V3 angularVelocity{};
    V3 force{};
    std::array<float, 7> transform{};
    diffsim::BackPropagationSceneStats stats;
    TransformRT pose;
};

std::vector<StepGradients> Backward(FreeFall& fall, int steps) {
    std::vector<StepGradients> out;
    Error error;
    const std::array<float, 7> seed = {kC[0], kC[1], kC[2], 0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = steps; k >= 1; --k) {
        diffsim::PrepareBackPropagate(fall.scene(), fall.state(k), fall.state(k - 1), error);
        if (k == steps) {
            diffsim::GetCenterOfMassTransformBackward(fall.cube(), Span<const float>(seed.data(), 7), error);
        }
        diffsim::BackPropagate(fall.scene(), error);
        StepGradients g;
        diffsim::SetVelocityBackward(fall.cube(), Span<float>(g.velocity.data(), 3),
                                     Span<float>(g.angularVelocity.data(), 3), error);
        const int dofs[] = {0, 1, 2};
        diffsim::SetExternalForcesOnDofsBackward(fall.cube(), Span<const int>(dofs, 3), Span<float>(g.force.data(), 3),
                                                 error);
        diffsim::SetCenterOfMassTransformBackward(fall.cube(), Span<float>(g.transform.data(), 7), error);
        g.stats = diffsim::GetBackPropagationSceneStats(fall.scene(), error);
        g.pose = fall.cube()->GetCenterOfMassTransform(error);
        EXPECT_TRUE(error.IsOK()) << k << ": " << error.GetMessage();
        out.push_back(g);
    }
    return out;
}

void ExpectRelative(float actual, float expected, const std::string& what) {
    EXPECT_NEAR(actual, expected, 1e-3f * std::abs(expected) + 1e-6f) << what;
}

class BackPropagationTest : public testing::LogCaptureTest {};

// x10 = x(k-1) + (11 - k) h v(k-1) + ...: after the backward of step k the loss c.x10 has
// gradient (11 - k) h c on the velocity, (11 - k) h^2 c on the force of step k and c on the pose.
TEST_F(BackPropagationTest, FreeFallGradientsFollowTheClosedForm) {
    const Settings settings[] = {{false, false, 0}, {true, false, 0}, {false, true, 0}};
    for (const Settings& s : settings) {
        const std::string name = std::string(s.newton ? "newton" : "krylov") + (s.debugChecks ? " checked" : "");
        FreeFall fall(s);
        fall.Run(10);
        const std::vector<StepGradients> steps = Backward(fall, 10);
        ASSERT_EQ(steps.size(), 10u);
        for (int k = 10; k >= 1; --k) {
            const StepGradients& g = steps[size_t(10 - k)];
            const std::string at = name + " step " + std::to_string(k);
            const float m = float(11 - k);
            for (size_t i = 0; i < 3; ++i) {
                ExpectRelative(g.velocity[i], m * kH * kC[i], at + " velocity");
                EXPECT_NEAR(g.angularVelocity[i], 0.0f, 1e-6f) << at;
                ExpectRelative(g.force[i], m * kH * kH * kC[i], at + " force");
                ExpectRelative(g.transform[i], kC[i], at + " transform");
            }
            for (size_t i = 3; i < 7; ++i) {
                EXPECT_NEAR(g.transform[i], 0.0f, 1e-6f) << at;
            }
            EXPECT_GE(g.stats.maxIterations, 1) << at;
            EXPECT_GE(g.stats.totalTime, g.stats.solveTime) << at;
            EXPECT_GT(g.stats.solveTime, 0.0) << at;
            EXPECT_TRUE(g.stats.converged) << at;
            EXPECT_TRUE(g.stats.finiteDifferenceStable) << at;
            // The scene is left at the step's start state, bit for bit.
            EXPECT_EQ(std::memcmp(&g.pose, &fall.pose(k - 1), sizeof(TransformRT)), 0) << at;
        }
    }
}

// The islands' tasks and the passes over the actors give the same bits with and without workers.
TEST_F(BackPropagationTest, WorkersChangeNoBit) {
    std::vector<std::vector<StepGradients>> runs;
    for (const int32_t workers : {0, 8}) {
        FreeFall fall({false, false, workers});
        fall.Run(10);
        runs.push_back(Backward(fall, 10));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (size_t k = 0; k < runs[0].size(); ++k) {
        const StepGradients& a = runs[0][k];
        const StepGradients& b = runs[1][k];
        EXPECT_EQ(std::memcmp(a.velocity.data(), b.velocity.data(), sizeof(a.velocity)), 0) << k;
        EXPECT_EQ(std::memcmp(a.force.data(), b.force.data(), sizeof(a.force)), 0) << k;
        EXPECT_EQ(std::memcmp(a.transform.data(), b.transform.data(), sizeof(a.transform)), 0) << k;
        EXPECT_EQ(std::memcmp(&a.pose, &b.pose, sizeof(TransformRT)), 0) << k;
        EXPECT_EQ(a.stats.maxIterations, b.stats.maxIterations) << k;
        EXPECT_EQ(a.stats.residualNorm, b.stats.residualNorm) << k;
    }
}

} // namespace
} // namespace tarvo
