#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "testing/center_of_mass_loss.h"
#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "differentiable/tarvo_back_propagation.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"
#include "step/tarvo_island_solution.h"

namespace tarvo {
namespace {

using testing::ContextPtr;

constexpr double kH = 0.01;

// A 0.1 m cube of 1 kg settled on a static plane (friction 0.5), then moved by `dx` along x (and
// lifted by `dz`) and launched at `vx`; the states around each of the `steps` steps are kept.
class CubeOnGround {
public:
    CubeOnGround(float dx, float vx, int steps, float pushZ = 0.0f, float dz = 0.0f, int workers = 0)
        : _context(CreateContext(workers)) {
        Error error;
        _scene = testing::SceneOnGround(_context.get(), "ground");
        RigidActorParams params;
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        params.mass = 1.0f;
        params.colliderType = ColliderType::Box;
        params.contact.coulombFrictionCoefficient = 0.5f;
        params.worldFromLocal.translation = {0.0f, 0.0f, 0.05f};
        _cube = _scene->CreateRigidActor(params, error);
        diffsim::MakeSceneDifferentiable(_scene, error);
        for (int k = 0; k < 100; ++k) {
            _scene->Step(kH);
        }
        TransformRT pose = _cube->GetCenterOfMassTransform(error);
        pose.translation[0] += dx;
        pose.translation[2] += dz;
        _cube->SetCenterOfMassTransform(pose, error);
        _cube->SetVelocity({vx, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
        _states.push_back(_scene->CaptureState(error));
        for (int k = 0; k < steps; ++k) {
            const int dof = 2;
            _cube->SetExternalForcesOnDofs(Span<const int>(&dof, 1), Span<const float>(&pushZ, 1), error);
            _scene->Step(kH);
            _states.push_back(_scene->CaptureState(error));
        }
        _end = _cube->GetCenterOfMassTransform(error).translation;
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    const NdArray<float, 3>& end() const { return _end; }
    Scene* scene() { return _scene; }
    Actor* cube() { return _cube; }
    StateHandle state(int k) const { return _states[size_t(k)]; }

    // Runs the loss c . (final centre of mass) back through every step.
    void Backward(const NdArray<float, 3>& c) { testing::BackPropagateCenterOfMassLoss(_scene, _cube, _states, c); }

    // After Backward: the gradients for the first step's z force, the launch x-velocity and the
    // start x.
    float ForceZ() {
        Error error;
        const int dof = 2;
        float g = 0.0f;
        diffsim::SetExternalForcesOnDofsBackward(_cube, Span<const int>(&dof, 1), Span<float>(&g, 1), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return g;
    }
    float VelocityX() { return testing::LinearVelocityGradient(_cube)[0]; }
    float PositionX() {
        Error error;
        std::array<float, 7> transform{};
        diffsim::SetCenterOfMassTransformBackward(_cube, Span<float>(transform.data(), 7), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return transform[0];
    }

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _cube = nullptr;
    std::vector<StateHandle> _states;
    NdArray<float, 3> _end{};
};

// The penalty of a resting contact curves on the scale of its penetration (a few tenths of a
// millimetre here): the adjoint must see its tangent stiffness, not a chord over the products'
// step, for the height after one step to respond to a push as the step itself does.
TEST(ContactStepGradientsTest, ASettledCubesHeightFollowsAPushAsTheStepDoes) {
    const float df = 0.05f;
    const float central =
        (CubeOnGround(0.0f, 0.0f, 1, df).end()[2] - CubeOnGround(0.0f, 0.0f, 1, -df).end()[2]) / (2.0f * df);
    CubeOnGround cube(0.0f, 0.0f, 1);
    cube.Backward({0.0f, 0.0f, 1.0f});
    const float gradient = cube.ForceZ();
    // Stiffer than free flight (h^2 / m = 1e-4) by the contact's stiffness.
    EXPECT_LT(central, 0.5e-4f);
    EXPECT_NEAR(gradient, central, 0.005f * central);
}

// Sliding at 1 m/s the cube decelerates at mu g whatever its speed, so over ten steps the final x
// moves by ten steps' length per unit of launch speed and one to one with the start x, wherever on
// the ground it slides.
TEST(ContactStepGradientsTest, ASlidingCubesFinalXFollowsItsLaunch) {
    const int steps = 10;
    // Still sliding at 0.9 m/s: the end x is linear in the launch speed over the difference.
    const float dv = 0.3f;
    for (const int workers : {0, 8}) {
        for (const float x0 : {0.0f, 1.0f, 4.0f, 10.0f, 32.0f, 1000.0f}) {
            SCOPED_TRACE(::testing::Message() << "start x " << x0 << " m, " << workers << " workers");
            const float centralV = (CubeOnGround(x0, 1.0f + dv, steps, 0.0f, 0.0f, workers).end()[0] -
                                    CubeOnGround(x0, 1.0f - dv, steps, 0.0f, 0.0f, workers).end()[0]) /
                                   (2.0f * dv);
            CubeOnGround cube(x0, 1.0f, steps, 0.0f, 0.0f, workers);
            // Still sliding after the ten steps, and slowed by friction.
            EXPECT_GT(cube.end()[0] - x0, 0.05f);
            EXPECT_LT(cube.end()[0] - x0, 0.095f);
            cube.Backward({1.0f, 0.0f, 0.0f});
            const float velocity = cube.VelocityX();
            EXPECT_NEAR(velocity, float(steps * kH), 0.02f * float(steps * kH));
            EXPECT_NEAR(velocity, centralV, 0.01f * centralV);
            EXPECT_NEAR(cube.PositionX(), 1.0f, 2e-3f);
        }
    }
}

// Two such cubes settled on the ground 2 cm apart along x, the first's centre at `x`; the first is
// launched at `vx` into the second, and the second's end x is the loss.
class PushedCube {
public:
    PushedCube(float x, float vx, int steps) : _context(CreateContext(0)) {
        Error error;
        _scene = testing::SceneOnGround(_context.get(), "ground");
        Actor* cubes[2] = {nullptr, nullptr};
        for (int i = 0; i < 2; ++i) {
            RigidActorParams params;
            params.shape =
                testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
            params.mass = 1.0f;
            params.colliderType = ColliderType::Box;
            params.contact.coulombFrictionCoefficient = 0.1f;
            params.worldFromLocal.translation = {0.1005f * float(i), 0.0f, 0.05f};
            cubes[i] = _scene->CreateRigidActor(params, error);
        }
        _pusher = cubes[0];
        _pushed = cubes[1];
        diffsim::MakeSceneDifferentiable(_scene, error);
        for (int k = 0; k < 100; ++k) {
            _scene->Step(kH);
        }
        for (Actor* cube : cubes) {
            TransformRT pose = cube->GetCenterOfMassTransform(error);
            pose.translation[0] += x;
            cube->SetCenterOfMassTransform(pose, error);
        }
        _pusher->SetVelocity({vx, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
        _states.push_back(_scene->CaptureState(error));
        for (int k = 0; k < steps; ++k) {
            _scene->Step(kH);
            _states.push_back(_scene->CaptureState(error));
        }
        _end = _pushed->GetCenterOfMassTransform(error).translation[0] - x;
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // How far the pushed cube's centre ended from where it was placed.
    float end() const { return _end; }

    // The gradient of the pushed cube's end x by the pusher's launch speed.
    float LaunchGradient() {
        testing::BackPropagateCenterOfMassLoss(_scene, _pushed, _states, {1.0f, 0.0f, 0.0f}, true);
        return testing::LinearVelocityGradient(_pusher)[0];
    }

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _pusher = nullptr;
    Actor* _pushed = nullptr;
    std::vector<StateHandle> _states;
    float _end = 0.0f;
};

// A contact between two moving bodies: the push's gradient is the same with the pair at the origin
// and 50 m out. Each follows its central difference as far as the adjoint's contact derivative
// (projected to be positive semi-definite) follows the step's: 6 % high here, on any step of the
// products.
TEST(ContactStepGradientsTest, APushedCubesEndFollowsThePushersLaunchWhereverTheyStand) {
    const int steps = 15;
    const float v0 = 1.0f;
    const float dv = 0.05f;
    float gradients[2] = {0.0f, 0.0f};
    int row = 0;
    for (const float x : {0.0f, 50.0f}) {
        SCOPED_TRACE(::testing::Message() << "pair at x = " << x << " m");
        const float central =
            (PushedCube(x, v0 + dv, steps).end() - PushedCube(x, v0 - dv, steps).end()) / (2.0f * dv);
        PushedCube pair(x, v0, steps);
        // Pushed along by several centimetres, not left in place.
        EXPECT_GT(pair.end() - 0.1005f, 0.03f);
        gradients[row] = pair.LaunchGradient();
        EXPECT_NEAR(gradients[row], central, 0.1f * central);
        ++row;
    }
    EXPECT_NEAR(gradients[1], gradients[0], 0.01f * gradients[0]);
}

// The products take the refined step only where the residual curves on the scale of the base
// step: along the height of a resting cube (its penalty), not of a cube in the air (its inertia
// alone). A tangent
// given to the decision settles it as plain only when the plain difference matches it: the
// assembled derivative's product does for the cube in the air, not for the resting one (whose
// chord over the step is steeper than its tangent), and the plain difference itself always does.
TEST(ContactStepGradientsTest, OnlyACurvedResidualTakesTheRefinedStep) {
    enum class Tangent { None, Assembled, PlainDifference };
    struct Case {
        const char* name;
        float lift;
        Tangent tangent;
        differentiable::CurvatureMode mode;
    };
    const Case cases[] = {
        {"resting", 0.0f, Tangent::None, differentiable::CurvatureMode::Refined},
        {"in the air", 1.0f, Tangent::None, differentiable::CurvatureMode::Plain},
        {"resting, assembled tangent", 0.0f, Tangent::Assembled, differentiable::CurvatureMode::Refined},
        {"in the air, assembled tangent", 1.0f, Tangent::Assembled, differentiable::CurvatureMode::Plain},
        {"resting, its own plain difference", 0.0f, Tangent::PlainDifference, differentiable::CurvatureMode::Plain},
    };
    for (const Case& c : cases) {
        CubeOnGround cube(0.0f, 0.0f, 1, 0.0f, c.lift);
        Error error;
        diffsim::PrepareBackPropagate(cube.scene(), cube.state(1), cube.state(0), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        auto& reg = static_cast<SceneImpl*>(cube.scene())->GetRegistry();
        const entt::entity body = GetEntity(reg, cube.cube()->GetHandle(), error);
        const entt::entity island = reg.get<CIslandMemberInfo>(body).island;
        const CIslandDofInfo& dofs = reg.get<CIslandDofInfo>(island);
        ASSERT_EQ(dofs.dofsSize, 6);
        Matrix<float, -1, 1> solution(dofs.solutionSize);
        solution.SetZero();
        const std::vector<entt::entity>& actors = reg.get<CIslandDescendants>(island).actors;
        solver::GetSolutions(solution.View(), reg, Span<const entt::entity>(actors), 0);
        SnleProblem<float> problem(dofs.dofsSize, dofs.solutionSize, SnleProblemFunctions<float>{});
        problem.SetSolution(solution.ConstView(), false);
        Matrix<float, -1, 1> v(6);
        v.SetZero();
        v[2] = 1.0f;
        Matrix<float, -1, 1> tangent(6);
        tangent.SetZero();
        if (c.tangent == Tangent::Assembled) {
            AssemblyParams request;
            request.assembleObjective = false;
            request.assembleResidual = false;
            request.assembleDResidual = true;
            request.gradTarget = GradTarget::CurrentState;
            problem.SetAssemblyFunction([&reg, island](SnleProblem<float>& p, const AssemblyParams& params) {
                solver::AssembleIslandPipeline(reg, island, params, p);
            });
            problem.InvalidateCachedData();
            problem.UpdateObjResDRes(request);
            const Matrix<float, -1, -1> J = differentiable::DensifyDResidual(problem.GetDResidual(), 6);
            for (int32_t i = 0; i < 6; ++i) {
                tangent[i] = J(i, 2);
            }
        } else if (c.tangent == Tangent::PlainDifference) {
            differentiable::CurvatureMode plain = differentiable::CurvatureMode::Plain;
            differentiable::GetHessianVectorProduct(reg, island, GradTarget::CurrentState, problem, v.ConstView(),
                                                    tangent.View(), &plain);
        }
        Matrix<float, -1, 1> out(6);
        differentiable::CurvatureMode mode = differentiable::CurvatureMode::Decide;
        differentiable::GetHessianVectorProduct(reg, island, GradTarget::CurrentState, problem, v.ConstView(),
                                                out.View(), &mode,
                                                c.tangent == Tangent::None ? nullptr : tangent.Data());
        EXPECT_EQ(mode, c.mode) << c.name;
        const float inertia = reg.get<CRigidBodyInertia>(body).mass / float(kH * kH);
        if (c.lift > 0.0f) {
            EXPECT_NEAR(out[2], inertia, 1e-3f * inertia) << c.name;
        } else {
            EXPECT_GT(out[2], 2.0f * inertia) << c.name << ": the contact's stiffness adds";
        }
        if (c.tangent == Tangent::Assembled) {
            EXPECT_GT(tangent[2], 0.5f * out[2]) << c.name << ": the assembled height stiffness";
        }
    }
}

} // namespace
} // namespace tarvo
