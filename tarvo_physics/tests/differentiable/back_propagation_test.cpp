#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "testing/center_of_mass_loss.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_diff_components.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using V3 = std::array<float, 3>;

constexpr float kH = 0.01f;
const V3 kC = {0.3f, -0.5f, 1.0f};
constexpr const char* kNotPrepared = "PrepareBackPropagate must be called before BackPropagate.";

struct Settings {
    bool newton = false;
    bool debugChecks = false;
    int32_t workers = 0;
    int32_t maxIter = 10;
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
        bp.maxIter = settings.maxIter;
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

    Context* context() { return _context.get(); }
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

std::vector<StepGradients> Backward(FreeFall& fall, int steps, bool seeded = true) {
    std::vector<StepGradients> out;
    Error error;
    const std::array<float, 7> seed = {kC[0], kC[1], kC[2], 0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = steps; k >= 1; --k) {
        diffsim::PrepareBackPropagate(fall.scene(), fall.state(k), fall.state(k - 1), error);
        if (k == steps && seeded) {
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

// Without a loss gradient nothing is solved: zero gradients, no iteration, no residual. With no
// iteration allowed, conjugate gradients report the exhausted limit.
TEST_F(BackPropagationTest, ZeroGradientsAndAnExhaustedLimit) {
    for (const bool newton : {false, true}) {
        FreeFall fall({newton, false, 0});
        fall.Run(2);
        for (const StepGradients& g : Backward(fall, 2, false)) {
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(g.velocity[i], 0.0f) << newton;
                EXPECT_EQ(g.force[i], 0.0f) << newton;
                EXPECT_EQ(g.transform[i], 0.0f) << newton;
            }
            EXPECT_EQ(g.stats.maxIterations, 0) << newton;
            EXPECT_EQ(g.stats.residualNorm, 0.0) << newton;
            EXPECT_TRUE(g.stats.converged) << newton;
        }
    }
    FreeFall fall({false, false, 0, 0});
    fall.Run(1);
    const StepGradients g = Backward(fall, 1).front();
    EXPECT_EQ(g.stats.maxIterations, 1);
    EXPECT_FALSE(g.stats.converged);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.force[i], 0.0f);
    }
}

TEST_F(BackPropagationTest, CallsOutOfOrderAreRefusedAndEndThePreparedState) {
    const char* const kTwice = "PrepareBackPropagate was called twice.";
    FreeFall fall({});
    fall.Run(2);
    Scene* scene = fall.scene();
    const auto expectMessage = [](const Error& error, const char* message, const char* what) {
        EXPECT_STREQ(error.GetMessage(), message) << what;
    };
    {
        Error error;
        diffsim::BackPropagate(scene, error);
        expectMessage(error, kNotPrepared, "not prepared");
    }
    {
        Error error;
        diffsim::PrepareBackPropagate(scene, fall.state(2), fall.state(1), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        diffsim::PrepareBackPropagate(scene, fall.state(2), fall.state(1), error);
        expectMessage(error, kTwice, "twice");
        Error reset;
        diffsim::ResetBackPropagation(scene, reset);
        diffsim::PrepareBackPropagate(scene, fall.state(2), fall.state(1), reset);
        EXPECT_TRUE(reset.IsOK()) << "prepared again after a reset: " << reset.GetMessage();
        diffsim::BackPropagate(scene, reset);
        EXPECT_TRUE(reset.IsOK()) << reset.GetMessage();
        diffsim::BackPropagate(scene, reset);
        expectMessage(reset, kNotPrepared, "a second back-propagation");
    }
    {
        // A start state released after the preparation fails the call, which still ends it.
        Error error;
        diffsim::PrepareBackPropagate(scene, fall.state(1), fall.state(0), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        scene->ReleaseState(fall.state(0));
        diffsim::BackPropagate(scene, error);
        expectMessage(error, "Invalid state handle", "released");
        Error again;
        diffsim::BackPropagate(scene, again);
        expectMessage(again, kNotPrepared, "after the failure");
    }
}

// A finite-difference step far too large (set here past the settings' own check, which refuses it)
// makes the products, and so the gradients, non-finite: an error, not a success that would carry
// them into every earlier step.
TEST_F(BackPropagationTest, GradientsThatAreNotFiniteFailTheCall) {
    FreeFall fall({});
    fall.Run(2);
    auto& registry = static_cast<SceneImpl*>(fall.scene())->GetRegistry();
    registry.ctx().get<diffsim::BackPropagationSolverParams>().finiteDifferenceEps = 1e38f;
    const std::array<float, 7> seed = {kC[0], kC[1], kC[2], 0.0f, 0.0f, 0.0f, 0.0f};
    Error error;
    diffsim::PrepareBackPropagate(fall.scene(), fall.state(2), fall.state(1), error);
    diffsim::GetCenterOfMassTransformBackward(fall.cube(), Span<const float>(seed.data(), 7), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    diffsim::BackPropagate(fall.scene(), error);
    EXPECT_STREQ(error.GetMessage(), "Back-propagated gradients are not finite.");
    Error again;
    diffsim::BackPropagate(fall.scene(), again);
    EXPECT_STREQ(again.GetMessage(), kNotPrepared);
}

// Two contexts in one process, one of them run backwards; then each is destroyed. In a child
// with an alarm, so that a destruction that never returns fails rather than hangs the suite.
bool DestroyBothAfterOneRanBackwards(int32_t workers, bool backwardsFirst) {
    ::alarm(120);
    auto first = std::make_unique<FreeFall>(Settings{false, false, workers});
    auto second = std::make_unique<FreeFall>(Settings{false, false, workers});
    FreeFall& backwards = backwardsFirst ? *first : *second;
    backwards.Run(2);
    const std::vector<StepGradients> gradients = Backward(backwards, 2);
    const bool ran = gradients.size() == 2 && std::isfinite(gradients.back().velocity[2]);
    first.reset();
    second.reset();
    return ran;
}

TEST(BackPropagationContexts, EitherOfTwoContextsIsDestroyedAfterTheOtherRanBackwards) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    for (const int32_t workers : {0, 2}) {
        for (const bool backwardsFirst : {false, true}) {
            SCOPED_TRACE(std::to_string(workers) + (backwardsFirst ? " workers, the first" : " workers, the second"));
            EXPECT_EXIT(std::_Exit(DestroyBothAfterOneRanBackwards(workers, backwardsFirst) ? 0 : 1),
                        ::testing::ExitedWithCode(0), "");
        }
    }
}

// The first of two live contexts runs backwards, then the second is destroyed while the first
// lives: a worker the first pool keeps waiting is a thread oneTBB counts as its own, so the second
// pool's last token could find no thread to start it and its drain never ended. Twenty children,
// each with an alarm as its ceiling.
bool DestroyTheSecondWhileTheFirstLives() {
    ::alarm(120);
    auto first = std::make_unique<FreeFall>(Settings{false, false, 2});
    auto second = std::make_unique<FreeFall>(Settings{false, false, 2});
    first->Run(2);
    const std::vector<StepGradients> gradients = Backward(*first, 2);
    second.reset();
    first.reset();
    return gradients.size() == 2 && std::isfinite(gradients.back().velocity[2]);
}

TEST(BackPropagationContexts, TheSecondContextIsDestroyedWhileTheFirstThatRanBackwardsLives) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EXIT(std::_Exit(DestroyTheSecondWhileTheFirstLives() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
}

// Scene and state handle values repeat from one context to the next: a state of another live
// context's scene is refused by name, not restored as if it were this scene's own; once that
// context is gone its handles name no kept state.
TEST(BackPropagationContexts, StatesOfAnotherContextsSceneAreRefused) {
    constexpr const char* kAfter =
        "PrepareBackPropagate was given a state of another context's scene as the state after the step.";
    constexpr const char* kBefore =
        "PrepareBackPropagate was given a state of another context's scene as the state before the step.";
    auto first = std::make_unique<FreeFall>(Settings{});
    FreeFall second(Settings{});
    first->Run(2);
    second.Run(2);
    EXPECT_NE(first->state(1).value, second.state(1).value);
    struct Case {
        StateHandle after;
        StateHandle before;
        const char* message;
    };
    const Case cases[] = {
        {first->state(2), second.state(1), kAfter},
        {second.state(2), first->state(1), kBefore},
        {first->state(2), first->state(1), kAfter},
    };
    for (const Case& c : cases) {
        Error error;
        diffsim::PrepareBackPropagate(second.scene(), c.after, c.before, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        Error unprepared;
        diffsim::BackPropagate(second.scene(), unprepared);
        EXPECT_STREQ(unprepared.GetMessage(), kNotPrepared) << c.message;
    }
    Error read;
    const TransformRT pose = second.cube()->GetCenterOfMassTransform(read);
    EXPECT_EQ(std::memcmp(&pose, &second.pose(2), sizeof(TransformRT)), 0) << "nothing was restored";
    const StateHandle gone = first->state(2);
    first.reset();
    Error error;
    diffsim::PrepareBackPropagate(second.scene(), gone, second.state(1), error);
    EXPECT_STREQ(error.GetMessage(), "Invalid state handle");
    EXPECT_EQ(Backward(second, 2).size(), 2u) << "its own states still run backwards";
}

// A soft cube 5 m beside the falling one, in a scene already differentiable.
Actor* AddJelly(FreeFall& fall, Error& error) {
    const MeshData tets = testing::CubeTets();
    SoftActorParams params;
    params.name = "jelly";
    params.worldFromLocal.translation = {5.0f, 0.0f, 0.0f};
    params.shape =
        fall.context()->CreateTetMeshShape(Span<const float>(tets.coordinates.data(), tets.coordinates.size()),
                                           Span<const int>(tets.connectivity.data(), tets.connectivity.size()), error);
    return fall.scene()->CreateSoftActor(params, error);
}

TEST_F(BackPropagationTest, ScenesItCannotRunBackwardsAreRefused) {
    const char* const kKinds = "All actors must be rigid or articulated";
    {
        // A soft body stepped between the two captures: refused before either state is restored,
        // so the scene stays where the step left it and each state restores as captured.
        FreeFall fall({});
        Error error;
        Actor* jelly = AddJelly(fall, error);
        ASSERT_NE(jelly, nullptr) << error.GetMessage();
        fall.Run(1);
        const TransformRT cube = fall.cube()->GetCenterOfMassTransform(error);
        const Span<const float> moved = jelly->GetDisplacements(error);
        const std::vector<float> displacements(moved.begin(), moved.end());
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        diffsim::PrepareBackPropagate(fall.scene(), fall.state(1), fall.state(0), error);
        EXPECT_STREQ(error.GetMessage(), kKinds);
        Error local;
        const TransformRT after = fall.cube()->GetCenterOfMassTransform(local);
        EXPECT_EQ(std::memcmp(&cube, &after, sizeof(TransformRT)), 0);
        const Span<const float> kept = jelly->GetDisplacements(local);
        EXPECT_EQ(std::vector<float>(kept.begin(), kept.end()), displacements);
        diffsim::BackPropagate(fall.scene(), local);
        EXPECT_STREQ(local.GetMessage(), kNotPrepared) << "the refusal prepared nothing";
        Error restore;
        fall.scene()->RestoreState(fall.state(1), false, restore);
        EXPECT_TRUE(restore.IsOK()) << restore.GetMessage();
        const Span<const float> restored = jelly->GetDisplacements(restore);
        EXPECT_EQ(std::vector<float>(restored.begin(), restored.end()), displacements);
        fall.scene()->RestoreState(fall.state(0), false, restore);
        EXPECT_TRUE(restore.IsOK()) << restore.GetMessage();
        const TransformRT start = fall.cube()->GetCenterOfMassTransform(restore);
        EXPECT_EQ(std::memcmp(&fall.pose(0), &start, sizeof(TransformRT)), 0);
    }
    {
        // A soft body created after the preparation.
        FreeFall fall({});
        fall.Run(1);
        Error error;
        diffsim::PrepareBackPropagate(fall.scene(), fall.state(1), fall.state(0), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_NE(AddJelly(fall, error), nullptr) << error.GetMessage();
        diffsim::BackPropagate(fall.scene(), error);
        EXPECT_STREQ(error.GetMessage(), kKinds);
        Error again;
        diffsim::BackPropagate(fall.scene(), again);
        EXPECT_STREQ(again.GetMessage(), kNotPrepared);
    }
    {
        // Another integration method set after the scene became differentiable: refused before
        // anything is restored.
        FreeFall fall({});
        fall.Run(2);
        Error error;
        SolverParams solver = fall.scene()->GetSolverParams();
        solver.integrationMethod = IntegrationMethod::BDF2;
        fall.scene()->SetSolverParams(solver, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const TransformRT before = fall.cube()->GetCenterOfMassTransform(error);
        diffsim::PrepareBackPropagate(fall.scene(), fall.state(1), fall.state(0), error);
        EXPECT_STREQ(error.GetMessage(),
                     "Differentiable scenes require SolverParams.integrationMethod to be backward Euler.");
        Error local;
        const TransformRT after = fall.cube()->GetCenterOfMassTransform(local);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(TransformRT)), 0);
        diffsim::BackPropagate(fall.scene(), local);
        EXPECT_STREQ(local.GetMessage(), kNotPrepared);
    }
}

// The cube hung 0.3 m below a world pivot, 0.1 rad aside, at rest.
class Pendulum {
public:
    static constexpr float kStep = 0.002f;
    static constexpr int kSteps = 100;

    explicit Pendulum(float vx) : _context(CreateContext(0)) {
        _scene = testing::BackwardEulerScene(_context.get(), "pendulum");
        Error error;
        const float angle = 0.1f;
        const NdArray<float, 3> offset = {0.3f * std::sin(angle), 0.0f, -0.3f * std::cos(angle)};
        RigidActorParams params;
        params.name = "bob";
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        params.mass = 1.0f;
        params.worldFromLocal.translation = offset;
        _cube = _scene->CreateRigidActor(params, error);
        RigidPivotPositionConstraintParams pivot;
        pivot.stiffness = 1e6f;
        pivot.actor = _cube->GetHandle();
        pivot.targetPosition = {0.0f, 0.0f, 0.0f};
        pivot.localPosition = {-offset[0], -offset[1], -offset[2]};
        _scene->CreateRigidPivotPositionConstraint(pivot, error);
        diffsim::MakeSceneDifferentiable(_scene, error);
        _cube->SetVelocity({vx, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The final centre-of-mass x; the states around every step are kept.
    float Run() {
        Error error;
        _states.push_back(_scene->CaptureState(error));
        for (int k = 0; k < kSteps; ++k) {
            _scene->Step(kStep);
            _states.push_back(_scene->CaptureState(error));
        }
        const float x = _cube->GetCenterOfMassTransform(error).translation[0];
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return x;
    }

    // The gradient of the final x with respect to the initial x-velocity.
    float VelocityGradient() {
        testing::BackPropagateCenterOfMassLoss(_scene, _cube, _states, {1.0f, 0.0f, 0.0f}, true);
        return testing::LinearVelocityGradient(_cube)[0];
    }

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _cube = nullptr;
    std::vector<StateHandle> _states;
};

TEST_F(BackPropagationTest, ThePendulumsVelocityGradientMatchesCentralDifferences) {
    const float dv = 0.01f;
    const float plus = Pendulum(dv).Run();
    const float minus = Pendulum(-dv).Run();
    const float central = (plus - minus) / (2.0f * dv);
    Pendulum pendulum(0.0f);
    pendulum.Run();
    const float gradient = pendulum.VelocityGradient();
    EXPECT_NEAR(gradient, central, 0.01f * std::abs(central));
    // Backward Euler of the reduced pendulum over the same steps.
    EXPECT_NEAR(gradient, 0.1552f, 0.03f * 0.1552f);
}

// A cube resting on the ground: its gradients come through the contact terms of the island.
class RestingCube {
public:
    static constexpr float kStep = 0.002f;

    RestingCube(float vz, int steps) : _context(CreateContext(0)) {
        Error error;
        _scene = testing::SceneOnGround(_context.get(), "resting");
        RigidActorParams params;
        params.name = "cube";
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        params.mass = 1.0f;
        params.colliderType = ColliderType::Box;
        params.worldFromLocal.translation = {0.0f, 0.0f, 0.05f};
        _cube = _scene->CreateRigidActor(params, error);
        diffsim::MakeSceneDifferentiable(_scene, error);
        for (int k = 0; k < 100; ++k) {
            _scene->Step(kStep);
        }
        _cube->SetVelocity({0.0f, 0.0f, vz}, {0.0f, 0.0f, 0.0f}, error);
        _states.push_back(_scene->CaptureState(error));
        for (int k = 0; k < steps; ++k) {
            _scene->Step(kStep);
            _states.push_back(_scene->CaptureState(error));
        }
        _z = _cube->GetCenterOfMassTransform(error).translation[2];
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    float z() const { return _z; }

    float VelocityGradient() {
        testing::BackPropagateCenterOfMassLoss(_scene, _cube, _states, {0.0f, 0.0f, 1.0f});
        return testing::LinearVelocityGradient(_cube)[2];
    }

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _cube = nullptr;
    std::vector<StateHandle> _states;
    float _z = 0.0f;
};

// Over 20 steps the ground's penalty carries the cube's launch back up: the gradient of the
// final height with respect to the launch speed is the contact's, not free flight's (0.04).
TEST_F(BackPropagationTest, ARestingCubesVelocityGradientMatchesCentralDifferences) {
    const int steps = 20;
    const float dv = 0.01f;
    const float central = (RestingCube(dv, steps).z() - RestingCube(-dv, steps).z()) / (2.0f * dv);
    RestingCube base(0.0f, steps);
    const float gradient = base.VelocityGradient();
    EXPECT_LT(std::abs(central), 0.01f);
    EXPECT_NEAR(gradient, central, 0.02f * std::abs(central));
}

} // namespace
} // namespace tarvo
