#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_diff_components.h"
#include "differentiable/tarvo_step_jacobian.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {
namespace {

using testing::ContextPtr;
using Registry = entt::basic_registry<entt::entity>;

constexpr float kH = 0.01f;

// 0.1 m cubes of 1 kg at the given centres, optionally over a static plane z = 0; the scene is
// differentiable and steps with h = 0.01.
class Cubes {
public:
    Cubes(const std::vector<NdArray<float, 3>>& centres, bool ground, NdArray<float, 3> size = {0.1f, 0.1f, 0.1f})
        : _context(CreateContext(0)) {
        _scene = ground ? testing::SceneOnGround(_context.get(), "cubes")
                        : testing::BackwardEulerScene(_context.get(), "cubes");
        Error error;
        for (const NdArray<float, 3>& c : centres) {
            RigidActorParams params;
            params.name = "cube";
            params.shape = testing::BoxSurfaceShape(
                _context.get(), {-0.5f * size[0], -0.5f * size[1], -0.5f * size[2]}, size, error);
            params.mass = 1.0f;
            params.colliderType = ColliderType::Box;
            params.worldFromLocal.translation = c;
            _cubes.push_back(_scene->CreateRigidActor(params, error));
        }
        diffsim::MakeSceneDifferentiable(_scene, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    Scene* scene() { return _scene; }
    Context* context() { return _context.get(); }
    Actor* cube(size_t i) { return _cubes[i]; }
    Registry& registry() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }

    void Steps(int count) {
        for (int k = 0; k < count; ++k) {
            _scene->Step(kH);
        }
    }

    // earlier, one step, start, one step, end: the three states of a Jacobian.
    void CaptureStep() {
        Error error;
        earlier = _scene->CaptureState(error);
        _scene->Step(kH);
        start = _scene->CaptureState(error);
        _scene->Step(kH);
        end = _scene->CaptureState(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The scene's order and where each actor's rows begin, as a caller computes them.
    int32_t Order() {
        int32_t n = 0;
        _scene->ForEachActor([&n](Actor* actor) { n += actor->GetNumDofs(); });
        return n;
    }
    int32_t OffsetOf(const Actor* wanted) {
        int32_t offset = 0;
        int32_t found = -1;
        _scene->ForEachActor([&](Actor* actor) {
            if (actor == wanted) {
                found = offset;
            }
            offset += actor->GetNumDofs();
        });
        return found;
    }

    struct Jacobians {
        int32_t n = 0;
        std::vector<float> J1;
        std::vector<float> J2;
        float j1(int32_t r, int32_t c) const { return J1[size_t(r + c * n)]; }
        float j2(int32_t r, int32_t c) const { return J2[size_t(r + c * n)]; }
    };

    Jacobians Jacobian(Error& error) {
        Jacobians j;
        j.n = Order();
        j.J1.assign(size_t(j.n) * size_t(j.n), 7.0f);
        j.J2.assign(size_t(j.n) * size_t(j.n), 7.0f);
        diffsim::GetStepJacobian(_scene, end, start, earlier, Span<float>(j.J1.data(), j.J1.size()),
                                 Span<float>(j.J2.data(), j.J2.size()), error);
        return j;
    }

    StateHandle earlier{};
    StateHandle start{};
    StateHandle end{};

private:
    ContextPtr _context;
    Scene* _scene = nullptr;
    std::vector<Actor*> _cubes;
};

// A free body without rotation moves on: end = 2 start - earlier. Every actor owns the block at
// the running sum of the dof counts before it (the static ground included, its rows 0), and
// bodies that do not touch share no entries. A second call gives the same matrices.
TEST(StepJacobianTest, FreeCubesGiveTwiceTheIdentityAndMinusTheIdentityInTheirOwnBlocks) {
    Cubes cubes({{0.0f, 0.0f, 1.0f}, {2.0f, 0.0f, 1.0f}}, true);
    cubes.CaptureStep();
    Error error;
    const Cubes::Jacobians j = cubes.Jacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const int32_t a = cubes.OffsetOf(cubes.cube(0));
    const int32_t b = cubes.OffsetOf(cubes.cube(1));
    ASSERT_EQ(std::abs(b - a), 6);
    const auto owner = [&](int32_t i) { return i >= a && i < a + 6 ? 0 : (i >= b && i < b + 6 ? 1 : -1); };
    for (int32_t c = 0; c < j.n; ++c) {
        for (int32_t r = 0; r < j.n; ++r) {
            const bool diagonal = r == c && owner(r) >= 0;
            SCOPED_TRACE(::testing::Message() << "r " << r << " c " << c);
            EXPECT_NEAR(j.j1(r, c), diagonal ? 2.0f : 0.0f, 1e-4f);
            EXPECT_NEAR(j.j2(r, c), diagonal ? -1.0f : 0.0f, 1e-4f);
        }
    }
    const Cubes::Jacobians again = cubes.Jacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(again.J1, j.J1);
    EXPECT_EQ(again.J2, j.J2);
}

// A cube resting on the plane, at the origin and 32 m out: moving it along the plane, or turning
// it about the normal, moves it as much at the end of the step; a push down is mostly given back
// by the ground within the step, and the rest shares out between the start state and the one
// before as velocity does.
TEST(StepJacobianTest, ASettledCubesJacobianFollowsTheGround) {
    for (const float x : {0.0f, 32.0f}) {
        SCOPED_TRACE(::testing::Message() << "cube at x = " << x << " m");
        Cubes cubes({{x, 0.0f, 0.05f}}, true);
        cubes.Steps(100);
        cubes.CaptureStep();
        Error error;
        const Cubes::Jacobians j = cubes.Jacobian(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const int32_t o = cubes.OffsetOf(cubes.cube(0));
        for (const int32_t k : {0, 1, 5}) {
            for (int32_t r = 0; r < 6; ++r) {
                SCOPED_TRACE(::testing::Message() << "column " << k << " row " << r);
                EXPECT_NEAR(j.j1(o + r, o + k) + j.j2(o + r, o + k), r == k ? 1.0f : 0.0f, 1e-3f);
            }
        }
        const float zz1 = j.j1(o + 2, o + 2);
        const float zz2 = j.j2(o + 2, o + 2);
        EXPECT_NEAR(zz1 + 2.0f * zz2, 0.0f, 1e-3f);
        EXPECT_GT(zz1, 0.0f);
        EXPECT_LT(zz1, 1.0f);
    }
}

// A cube sliding at 1 m/s under friction 0.5: the derivative of the end position with respect to
// the start velocity, from the state before (v = (start - earlier) / h), matches differences of
// the step. The exact friction derivative keeps the slip direction's part that a fitted one loses.
TEST(StepJacobianTest, ASlidingCubesVelocityColumnMatchesDifferences) {
    Cubes cubes({{0.0f, 0.0f, 0.05f}}, true);
    cubes.Steps(100);
    Error error;
    cubes.cube(0)->SetVelocity({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    cubes.CaptureStep();
    const Cubes::Jacobians j = cubes.Jacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const auto endAfter = [&](float dv) {
        Error local;
        cubes.scene()->RestoreState(cubes.start, false, local);
        NdArray<float, 3> v = cubes.cube(0)->GetLinearVelocity(local);
        const NdArray<float, 3> w = cubes.cube(0)->GetAngularVelocity(local);
        v[0] += dv;
        cubes.cube(0)->SetVelocity(v, w, local);
        cubes.scene()->Step(kH);
        const NdArray<float, 3> c = cubes.cube(0)->GetCenterOfMassTransform(local).translation;
        EXPECT_TRUE(local.IsOK()) << local.GetMessage();
        return c;
    };
    const float dv = 0.01f;
    const NdArray<float, 3> plus = endAfter(dv);
    const NdArray<float, 3> minus = endAfter(-dv);
    const int32_t o = cubes.OffsetOf(cubes.cube(0));
    const float dx = (plus[0] - minus[0]) / (2.0f * dv);
    EXPECT_NEAR(dx, 0.01f, 0.002f);
    EXPECT_NEAR(-kH * j.j2(o, o), dx, 0.01f * std::abs(dx));
    for (const int32_t r : {1, 2}) {
        const float d = (plus[size_t(r)] - minus[size_t(r)]) / (2.0f * dv);
        EXPECT_NEAR(-kH * j.j2(o + r, o), d, 0.01f * std::abs(dx)) << "row " << r;
    }
}

// Two cubes stacked on the plane: moving one body at the start of the step, its velocity held, moves
// both bodies at its end as J1 + J2 says (the path through the start state alone), cross terms
// between the touching bodies included.
TEST(StepJacobianTest, AStacksStartStateColumnsMatchDifferences) {
    Cubes cubes({{0.0f, 0.0f, 0.05f}, {0.0f, 0.0f, 0.15f}}, true);
    cubes.Steps(100);
    cubes.CaptureStep();
    Error error;
    const Cubes::Jacobians j = cubes.Jacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto endAfter = [&](size_t moved, int axis, float delta) {
        Error local;
        cubes.scene()->RestoreState(cubes.start, false, local);
        TransformRT pose = cubes.cube(moved)->GetCenterOfMassTransform(local);
        pose.translation[size_t(axis)] += delta;
        cubes.cube(moved)->SetCenterOfMassTransform(pose, local);
        cubes.scene()->Step(kH);
        std::vector<float> out;
        for (size_t b = 0; b < 2; ++b) {
            const NdArray<float, 3> c = cubes.cube(b)->GetCenterOfMassTransform(local).translation;
            out.insert(out.end(), c.begin(), c.end());
        }
        EXPECT_TRUE(local.IsOK()) << local.GetMessage();
        return out;
    };
    const float delta = 1e-4f;
    for (size_t moved = 0; moved < 2; ++moved) {
        for (const int axis : {0, 2}) {
            SCOPED_TRACE(::testing::Message() << "cube " << moved << " axis " << axis);
            const std::vector<float> plus = endAfter(moved, axis, delta);
            const std::vector<float> minus = endAfter(moved, axis, -delta);
            const int32_t column = cubes.OffsetOf(cubes.cube(moved)) + axis;
            for (size_t b = 0; b < 2; ++b) {
                for (int32_t r = 0; r < 3; ++r) {
                    const int32_t row = cubes.OffsetOf(cubes.cube(b)) + r;
                    const float d = (plus[3 * b + size_t(r)] - minus[3 * b + size_t(r)]) / (2.0f * delta);
                    EXPECT_NEAR(j.j1(row, column) + j.j2(row, column), d, 0.01f)
                        << "cube " << b << " row " << r;
                }
            }
        }
    }
}

// A spinning brick (three different moments of inertia): the end orientation's change with the
// start angular velocity is -h times J2's rotational columns, up to the turn of one step (about
// 1% here), within 2% of the diagonal.
TEST(StepJacobianTest, ASpinningBricksAngularVelocityColumnsMatchDifferences) {
    Cubes bricks({{0.0f, 0.0f, 1.0f}}, false, {0.05f, 0.1f, 0.15f});
    Error error;
    bricks.cube(0)->SetVelocity({0.0f, 0.0f, 0.0f}, {0.3f, 0.5f, 1.0f}, error);
    bricks.CaptureStep();
    const Cubes::Jacobians j = bricks.Jacobian(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto endAfter = [&](int axis, float delta) {
        Error local;
        bricks.scene()->RestoreState(bricks.start, false, local);
        const NdArray<float, 3> v = bricks.cube(0)->GetLinearVelocity(local);
        NdArray<float, 3> w = bricks.cube(0)->GetAngularVelocity(local);
        w[size_t(axis)] += delta;
        bricks.cube(0)->SetVelocity(v, w, local);
        bricks.scene()->Step(kH);
        EXPECT_TRUE(local.IsOK()) << local.GetMessage();
        return bricks.cube(0)->GetCenterOfMassTransform(local).rotation;
    };
    const float delta = 0.01f;
    const int32_t o = bricks.OffsetOf(bricks.cube(0));
    for (int axis = 0; axis < 3; ++axis) {
        const Quaternion p = endAfter(axis, delta);
        const Quaternion m = endAfter(axis, -delta);
        // The vector part of p m^-1 is half the world rotation vector from m to p.
        const float d[3] = {-p.w * m.x + p.x * m.w - p.y * m.z + p.z * m.y,
                            -p.w * m.y + p.y * m.w - p.z * m.x + p.x * m.z,
                            -p.w * m.z + p.z * m.w - p.x * m.y + p.y * m.x};
        for (int32_t r = 0; r < 3; ++r) {
            const float fd = 2.0f * d[r] / (2.0f * delta);
            EXPECT_NEAR(-kH * j.j2(o + 3 + r, o + 3 + axis), fd, 2e-4f) << "axis " << axis << " row " << r;
        }
    }
}

// Refusals leave both spans as they were.
TEST(StepJacobianTest, RefusedCallsReportTheirReasonAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(Cubes&)> arrange;
        int32_t shortBy;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a span one short", [](Cubes&) {}, 1, "Invalid Jacobian size"},
        {"a released handle", [](Cubes& c) { c.scene()->ReleaseState(c.earlier); }, 0, "Invalid state handle"},
        {"a robot",
         [](Cubes& c) {
             Error error;
             testing::CreateRobotOutOfContact(c.context(), c.scene(), testing::SevenJointArm(), error, true);
             ASSERT_TRUE(error.IsOK()) << error.GetMessage();
         },
         0, "All actors must be rigid"},
        {"another integration method",
         [](Cubes& c) {
             Error error;
             SolverParams solver = c.scene()->GetSolverParams();
             solver.integrationMethod = IntegrationMethod::BDF2;
             c.scene()->SetSolverParams(solver, error);
             ASSERT_TRUE(error.IsOK()) << error.GetMessage();
         },
         0, "GetStepJacobian is only supported with backward Euler."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Cubes cubes({{0.0f, 0.0f, 1.0f}}, false);
        cubes.CaptureStep();
        test.arrange(cubes);
        const int32_t n = cubes.Order();
        std::vector<float> J1(size_t(n * n - test.shortBy), 3.0f);
        std::vector<float> J2(size_t(n * n), 3.0f);
        Error error;
        diffsim::GetStepJacobian(cubes.scene(), cubes.end, cubes.start, cubes.earlier,
                                 Span<float>(J1.data(), J1.size()), Span<float>(J2.data(), J2.size()), error);
        EXPECT_STREQ(error.GetMessage(), test.message);
        EXPECT_EQ(J1, std::vector<float>(J1.size(), 3.0f));
        EXPECT_EQ(J2, std::vector<float>(J2.size(), 3.0f));
    }
    Error error;
    diffsim::GetStepJacobian(nullptr, {}, {}, {}, {}, {}, error);
    EXPECT_STREQ(error.GetMessage(), "Invalid scene");
    ContextPtr context(CreateContext(0));
    Error plain;
    diffsim::GetStepJacobian(testing::BackwardEulerScene(context.get(), "plain"), {}, {}, {}, {}, {}, plain);
    EXPECT_STREQ(plain.GetMessage(), "Not a differentiable scene");
}

TEST(StepJacobianTest, AnEmptySceneTakesEmptySpans) {
    Cubes none({}, false);
    none.CaptureStep();
    Error error;
    diffsim::GetStepJacobian(none.scene(), none.end, none.start, none.earlier, {}, {}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A body without mass leaves its island's system singular: no component is made up, both spans
// are cleared and the call fails.
TEST(StepJacobianTest, ASingularIslandClearsBothSpansAndFails) {
    Cubes cubes({{0.0f, 0.0f, 1.0f}, {2.0f, 0.0f, 1.0f}}, false);
    cubes.CaptureStep();
    Error lookup;
    const entt::entity e = GetEntity(cubes.registry(), cubes.cube(1)->GetHandle(), lookup);
    ASSERT_TRUE(lookup.IsOK()) << lookup.GetMessage();
    CRigidBodyInertia& inertia = cubes.registry().get<CRigidBodyInertia>(e);
    inertia.mass = 0.0f;
    inertia.secondMoment = Matrix3Columns{};
    inertia.inertia = Matrix3Columns{};
    Error error;
    const Cubes::Jacobians j = cubes.Jacobian(error);
    EXPECT_STREQ(error.GetMessage(), "The step Jacobian could not be computed: an island's system is singular.");
    EXPECT_EQ(j.J1, std::vector<float>(j.J1.size(), 0.0f));
    EXPECT_EQ(j.J2, std::vector<float>(j.J2.size(), 0.0f));
}

} // namespace
} // namespace tarvo
