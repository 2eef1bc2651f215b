// Rigid bodies stepped through the public interface: context, shape, scene, CreateRigidActor,
// Step and the actor getters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_step.h"
#include "articulated/tarvo_articulated_body.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr float kG = 9.81f;

// The closed, outward-oriented surface of the box [0, size].
ShapeHandle BoxShape(Context* context, const NdArray<float, 3>& size) {
    Error error;
    ShapeHandle shape = testing::BoxSurfaceShape(context, {0.0f, 0.0f, 0.0f}, size, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return shape;
}

struct BodySetup {
    NdArray<float, 3> position{0.0f, 0.0f, 0.0f};
    bool hasGravity = true;
    NdArray<float, 3> linearVelocity{0.0f, 0.0f, 0.0f};
    NdArray<float, 3> angularVelocity{0.0f, 0.0f, 0.0f};
    bool isStatic = false;
    ColliderType collider = ColliderType::Auto;
};

// One scene with gravity (0, 0, -9.81) and the given integration method.
class SteppedScene {
public:
    explicit SteppedScene(int32_t workers, IntegrationMethod method = IntegrationMethod::BackwardEuler)
        : _context(CreateContext(workers)) {
        _scene = _context->CreateScene("stepped");
        _scene->SetGravity({0.0f, 0.0f, -kG});
        SolverParams params = _scene->GetSolverParams();
        params.integrationMethod = method;
        Error error;
        _scene->SetSolverParams(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    Actor* Add(const NdArray<float, 3>& size, const BodySetup& setup) {
        if (_shapes.empty() || _sizes.back() != size) {
            _shapes.push_back(BoxShape(_context.get(), size));
            _sizes.push_back(size);
        }
        RigidActorParams params;
        params.name = "box";
        params.shape = _shapes.back();
        params.worldFromLocal.translation = setup.position;
        params.hasGravity = setup.hasGravity;
        params.isStatic = setup.isStatic;
        params.colliderType = setup.collider;
        if (!setup.isStatic) {
            params.linearVelocity = setup.linearVelocity;
            params.angularVelocity = setup.angularVelocity;
        }
        Error error;
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // A robot whose links are 0.3 x 0.04 x 0.04 m boxes along x, with or without colliders, at
    // its joint pose `joints`; `held` adds a pose controller that holds that pose.
    Actor* AddRobot(ArticulatedActorParams params, const std::vector<float>& joints, ColliderType collider,
                    bool held = false) {
        Error error;
        const ShapeHandle rod =
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = rod;
            link.colliderType = collider;
        }
        Actor* robot = _scene->CreateArticulatedActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (robot == nullptr) {
            return nullptr;
        }
        robot->SetArticulatedPoseFromJoints(Span<const float>(joints.data(), joints.size()), error);
        if (held) {
            PoseControllerParams gains;
            gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
            robot->AddPoseController(gains, error);
            robot->ResetTargetPose(Span<const float>(joints.data(), joints.size()), error);
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }

    Scene* scene() { return _scene; }
    SceneImpl* impl() { return static_cast<SceneImpl*>(_scene); }
    // The grid-SDF shape behind the last box size added.
    std::shared_ptr<const GridSdfShape> LastGridShape() const {
        return std::dynamic_pointer_cast<const GridSdfShape>(
            static_cast<const ContextImpl*>(_context.get())->GetShapeSharedPtr(_shapes.back()));
    }

private:
    testing::ContextPtr _context;
    Scene* _scene = nullptr;
    std::vector<ShapeHandle> _shapes;
    std::vector<NdArray<float, 3>> _sizes;
};

TransformRT Com(Actor* actor) {
    Error error;
    const TransformRT t = actor->GetCenterOfMassTransform(error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return t;
}

NdArray<float, 3> Velocity(Actor* actor) {
    Error error;
    return actor->GetLinearVelocity(error);
}

NdArray<float, 3> Omega(Actor* actor) {
    Error error;
    return actor->GetAngularVelocity(error);
}

float Norm(const NdArray<float, 3>& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The drop of a unit cube released at rest with its centre of mass at the origin, after `steps`
// steps of size h. States are single precision and each velocity is a difference of positions
// divided by the step, so the box falls near the origin where positions round least.
float DropAfter(IntegrationMethod method, float h, int steps) {
    SteppedScene s(0, method);
    BodySetup setup;
    setup.position = {-0.5f, -0.5f, -0.5f};
    Actor* box = s.Add({1.0f, 1.0f, 1.0f}, setup);
    const float z0 = Com(box).translation[2];
    for (int i = 0; i < steps; ++i) {
        s.scene()->Step(h);
    }
    return z0 - Com(box).translation[2];
}

TEST(SceneStep, ABoxFallsAlongTheImplicitEulerSolution) {
    SteppedScene s(2);
    Actor* box = s.Add({1.0f, 1.0f, 1.0f}, {});
    const TransformRT start = Com(box);
    constexpr int n = 100;
    constexpr float h = 0.01f;
    for (int i = 0; i < n; ++i) {
        s.scene()->Step(h);
    }
    const TransformRT end = Com(box);
    const float drop = start.translation[2] - end.translation[2];
    const float expected = kG * h * h * n * (n + 1) / 2.0f;
    EXPECT_NEAR(drop, expected, 1e-4f * expected);
    EXPECT_NEAR(drop, 0.5f * kG, kG * h * 1.0f / 2.0f + 1e-3f);
    const NdArray<float, 3> v = Velocity(box);
    EXPECT_NEAR(v[0], 0.0f, 1e-3f);
    EXPECT_NEAR(v[1], 0.0f, 1e-3f);
    EXPECT_NEAR(v[2], -kG, 1e-3f);
    EXPECT_NEAR(end.translation[0], start.translation[0], 1e-5f);
    EXPECT_NEAR(end.translation[1], start.translation[1], 1e-5f);
    EXPECT_NEAR(end.rotation.x, start.rotation.x, 1e-5f);
    EXPECT_NEAR(end.rotation.y, start.rotation.y, 1e-5f);
    EXPECT_NEAR(end.rotation.z, start.rotation.z, 1e-5f);
    EXPECT_NEAR(end.rotation.w, start.rotation.w, 1e-5f);
    EXPECT_EQ(s.scene()->GetSolverStats().worstConvergenceStatus, static_cast<int32_t>(ConvergenceStatus::Converged));
}

// Conditions on all six DoFs, pinned away from where the body was made and tilted, hold it
// against gravity; clearing the conditions between steps keeps only the persistent ones.
TEST(SceneStep, ABodyWithEveryDofPinnedStaysAtItsPinnedPose) {
    SteppedScene s(2);
    Actor* pinned = s.Add({1.0f, 1.0f, 1.0f}, {});
    Actor* released = s.Add({1.0f, 1.0f, 1.0f}, {.position = {5.0f, 0.0f, 0.0f}});
    const std::vector<int> dofs = {0, 1, 2, 3, 4, 5};
    const Span<const int> dofSpan(dofs.data(), dofs.size());
    const std::vector<float> target = {0.25f, -0.5f, 2.0f, 0.1f, -0.2f, 0.3f};
    Error error;
    pinned->AddPersistentBoundaryConditionDofsWorld(dofSpan, Span<const float>(target.data(), target.size()), error);
    std::vector<float> held(6, 0.0f);
    released->GetDofValues(dofSpan, Span<float>(held.data(), held.size()), error);
    released->AddBoundaryConditionDofsWorld(dofSpan, Span<const float>(held.data(), held.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const auto expectPinned = [&](Actor* actor, const std::vector<float>& expected) {
        std::vector<float> values(6, 0.0f);
        Error readError;
        actor->GetDofValues(dofSpan, Span<float>(values.data(), values.size()), readError);
        ASSERT_TRUE(readError.IsOK()) << readError.GetMessage();
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(values[i], expected[i], 1e-5f) << "dof " << i;
        }
        EXPECT_LT(Norm(Velocity(actor)), 1e-4f);
        EXPECT_LT(Norm(Omega(actor)), 1e-4f);
    };
    for (int i = 0; i < 50; ++i) {
        s.scene()->Step(0.01);
    }
    expectPinned(pinned, target);
    expectPinned(released, held);
    pinned->ClearBoundaryConditions();
    released->ClearBoundaryConditions();
    EXPECT_EQ(pinned->GetBoundaryConditionDofs().size(), 6u);
    EXPECT_TRUE(released->GetBoundaryConditionDofs().empty());
    for (int i = 0; i < 50; ++i) {
        s.scene()->Step(0.01);
    }
    expectPinned(pinned, target);
    EXPECT_LT(Com(released).translation[2], held[2] - 1.0f) << "released, it falls";
}

TEST(SceneStep, HalvingTheStepCutsTheErrorByTheMethodsOrder) {
    struct Case {
        IntegrationMethod method;
        bool firstOrder;
    };
    const Case cases[] = {{IntegrationMethod::BackwardEuler, true},
                          {IntegrationMethod::BDF2, false},
                          {IntegrationMethod::DIRK22, false},
                          {IntegrationMethod::DIRK33, false}};
    // 0.2 s in 10 and in 20 steps. Free fall is quadratic in time: the two-stage and three-stage
    // methods reproduce it up to rounding, BDF2 up to its Backward Euler start.
    const float exact = 0.5f * kG * 0.2f * 0.2f;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        const float coarse = std::abs(DropAfter(c.method, 0.02f, 10) - exact);
        const float fine = std::abs(DropAfter(c.method, 0.01f, 20) - exact);
        if (c.firstOrder) {
            EXPECT_NEAR(coarse / fine, 2.0f, 0.05f) << coarse << " " << fine;
        } else {
            EXPECT_TRUE(coarse / fine >= 3.0f || fine < 1e-4f) << coarse << " " << fine;
            EXPECT_LT(fine, std::abs(DropAfter(IntegrationMethod::BackwardEuler, 0.01f, 20) - exact) / 10.0f);
        }
    }
}

TEST(SceneStep, WithoutGravityABoxKeepsItsVelocity) {
    SteppedScene s(2);
    BodySetup setup;
    setup.hasGravity = false;
    setup.linearVelocity = {1.0f, 2.0f, 3.0f};
    Actor* box = s.Add({1.0f, 1.0f, 1.0f}, setup);
    const TransformRT start = Com(box);
    for (int i = 0; i < 100; ++i) {
        s.scene()->Step(0.01);
    }
    const TransformRT end = Com(box);
    const NdArray<float, 3> v = Velocity(box);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(end.translation[i], start.translation[i] + setup.linearVelocity[i] * 1.0f, 1e-4f);
        EXPECT_NEAR(v[i], setup.linearVelocity[i], 1e-5f);
    }
}

// The step keeps what it looks up of the actors from step to step; an actor made between steps is
// stepped from its own state like the others: both fall the implicit drop g h^2 k(k+1)/2 of k steps.
TEST(SceneStep, AnActorMadeBetweenStepsFallsLikeTheOthers) {
    SteppedScene s(0);
    BodySetup setup;
    Actor* first = s.Add({1.0f, 1.0f, 1.0f}, setup);
    const float h = 0.01f;
    for (int i = 0; i < 3; ++i) {
        s.scene()->Step(h);
    }
    setup.position = {5.0f, 0.0f, 0.0f};
    Actor* second = s.Add({1.0f, 1.0f, 1.0f}, setup);
    const float firstStart = Com(first).translation[2];
    const float secondStart = Com(second).translation[2];
    for (int i = 0; i < 3; ++i) {
        s.scene()->Step(h);
    }
    // Three steps more for the first (six in all), three for the second.
    EXPECT_NEAR(firstStart - Com(first).translation[2], kG * h * h * (21.0f - 6.0f), 1e-5f);
    EXPECT_NEAR(secondStart - Com(second).translation[2], kG * h * h * 6.0f, 1e-5f);
    EXPECT_NEAR(Velocity(second)[2], -3.0f * kG * h, 1e-4f);
}

// Spins a box about `axis` at 2 rad/s for 1 s without gravity. Returns |omega(1 s)| / 2 and checks
// that the axis stays and that |omega| never grows.
float SpinFor1s(const NdArray<float, 3>& size, int axis, float h) {
    SteppedScene s(0);
    BodySetup setup;
    setup.hasGravity = false;
    setup.angularVelocity[axis] = 2.0f;
    Actor* box = s.Add(size, setup);
    float previous = 2.0f;
    const int steps = static_cast<int>(std::lround(1.0f / h));
    for (int i = 0; i < steps; ++i) {
        s.scene()->Step(h);
        const NdArray<float, 3> w = Omega(box);
        for (int j = 0; j < 3; ++j) {
            if (j != axis) {
                EXPECT_LT(std::abs(w[j]), 1e-4f) << "step " << i;
            }
        }
        // The angular velocity is a difference of rotations divided by h, exact to about eps / h.
        EXPECT_LE(Norm(w), previous + 4.0f * std::numeric_limits<float>::epsilon() / h) << "step " << i;
        previous = Norm(w);
    }
    return previous / 2.0f;
}

TEST(SceneStep, ASpinningCubeKeepsItsAxisAndLosesSpeedOnlyToFirstOrderDamping) {
    EXPECT_GE(SpinFor1s({1.0f, 1.0f, 1.0f}, 2, 0.01f), 0.95f);
    EXPECT_GE(SpinFor1s({1.0f, 1.0f, 1.0f}, 2, 0.001f), 0.995f);
}

TEST(SceneStep, AngularMomentumOfASpinningCubeFollowsTheSameBounds) {
    SteppedScene s(0);
    BodySetup setup;
    setup.hasGravity = false;
    setup.angularVelocity = {0.0f, 0.0f, 2.0f};
    Actor* box = s.Add({1.0f, 1.0f, 1.0f}, setup);
    Error error;
    // xx, xy, xz, yy, yz, zz; a cube's tensor is the same in every frame.
    const NdArray<float, 6> inertia = box->GetMomentOfInertia(error);
    ASSERT_TRUE(error.IsOK());
    const auto momentum = [&] {
        const NdArray<float, 3> w = Omega(box);
        return Norm({inertia[0] * w[0] + inertia[1] * w[1] + inertia[2] * w[2],
                     inertia[1] * w[0] + inertia[3] * w[1] + inertia[4] * w[2],
                     inertia[2] * w[0] + inertia[4] * w[1] + inertia[5] * w[2]});
    };
    const float start = momentum();
    EXPECT_GT(start, 0.0f);
    float previous = start;
    for (int i = 0; i < 100; ++i) {
        s.scene()->Step(0.01);
        EXPECT_LE(momentum(), previous + 4.0f * std::numeric_limits<float>::epsilon() / 0.01f * start);
        previous = momentum();
    }
    EXPECT_GE(previous, 0.95f * start);
}

TEST(SceneStep, ABrickSpunAboutEachPrincipalAxisKeepsIt) {
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        EXPECT_GE(SpinFor1s({1.0f, 2.0f, 3.0f}, axis, 0.01f), 0.95f);
    }
}

// Boxes of different heights and velocities, each in its own island.
void AddVariedBoxes(SteppedScene& s, int count, std::vector<Actor*>& out, ColliderType collider = ColliderType::Auto) {
    for (int i = 0; i < count; ++i) {
        BodySetup setup;
        setup.collider = collider;
        setup.position = {3.0f * float(i % 32), 3.0f * float(i / 32), 0.1f * float(i % 7)};
        setup.linearVelocity = {0.1f * float(i % 3), 0.0f, 0.2f * float(i % 5)};
        setup.angularVelocity = {0.3f * float(i % 4), 0.5f, 1.0f};
        out.push_back(s.Add({1.0f, 1.0f + 0.25f * float(i % 3), 1.0f}, setup));
    }
}

TEST(SceneStep, AThousandBoxesInTheirOwnIslandsEachMatchTheLoneBox) {
    constexpr int steps = 20;
    SteppedScene lone(0);
    Actor* reference = lone.Add({1.0f, 1.0f, 1.0f}, {});
    for (int i = 0; i < steps; ++i) {
        lone.scene()->Step(0.01);
    }
    const TransformRT expected = Com(reference);
    const NdArray<float, 3> expectedVelocity = Velocity(reference);

    SteppedScene many(15);
    std::vector<Actor*> boxes;
    for (int i = 0; i < 1000; ++i) {
        BodySetup setup;
        setup.position = {3.0f * float(i % 40), 3.0f * float(i / 40), 0.0f};
        boxes.push_back(many.Add({1.0f, 1.0f, 1.0f}, setup));
    }
    for (int i = 0; i < steps; ++i) {
        many.scene()->Step(0.01);
    }
    for (int i = 0; i < 1000; ++i) {
        const TransformRT t = Com(boxes[i]);
        ASSERT_NEAR(t.translation[0] - 3.0f * float(i % 40), expected.translation[0], 1e-5f) << i;
        ASSERT_NEAR(t.translation[1] - 3.0f * float(i / 40), expected.translation[1], 1e-5f) << i;
        ASSERT_EQ(t.translation[2], expected.translation[2]) << i;
        ASSERT_EQ(t.rotation, expected.rotation) << i;
        ASSERT_EQ(Velocity(boxes[i]), expectedVelocity) << i;
    }
}

// A body whose first step diverges takes no other body with it: sixteen cubes 3 m apart moving at
// 0.1 m/s, one of them pushed with 1e20 N before their first step; after 0.2 s each of the others
// has moved its 2 cm, whether the push comes before the first step or after a warm-up step.
TEST(SceneStep, ARunawayBodyLeavesTheOthersTheirMotion) {
    for (const bool warmUp : {false, true}) {
        SCOPED_TRACE(warmUp ? "after a warm-up step" : "before the first step");
        SteppedScene s(3);
        std::vector<Actor*> boxes;
        for (int i = 0; i < 16; ++i) {
            BodySetup setup;
            setup.position = {3.0f * float(i % 4), 3.0f * float(i / 4), 0.0f};
            setup.hasGravity = false;
            setup.linearVelocity = {0.1f, 0.0f, 0.0f};
            boxes.push_back(s.Add({1.0f, 1.0f, 1.0f}, setup));
        }
        constexpr double h = 0.01;
        if (warmUp) {
            s.scene()->Step(h);
        }
        std::vector<float> startX;
        for (Actor* box : boxes) {
            startX.push_back(Com(box).translation[0]);
        }
        Error error;
        const std::vector<int> dofs{0, 1, 2};
        const std::vector<float> push{1e20f, 0.0f, 0.0f};
        boxes[5]->SetExternalForcesOnDofs(Span<const int>(dofs.data(), dofs.size()),
                                          Span<const float>(push.data(), push.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int i = 0; i < 20; ++i) {
            s.scene()->Step(h);
        }
        for (size_t i = 0; i < boxes.size(); ++i) {
            if (i == 5) {
                continue;
            }
            EXPECT_NEAR(Com(boxes[i]).translation[0] - startX[i], 0.02f, 1e-4f) << i;
            EXPECT_NEAR(Velocity(boxes[i])[0], 0.1f, 1e-4f) << i;
        }
    }
}

TEST(SceneStep, ResultsAreBitIdenticalWithoutWorkersAndWithFifteen) {
    std::vector<std::vector<float>> states;
    for (const int32_t workers : {0, 15}) {
        SteppedScene s(workers, IntegrationMethod::BDF2);
        std::vector<Actor*> boxes;
        AddVariedBoxes(s, 100, boxes);
        for (int i = 0; i < 10; ++i) {
            s.scene()->Step(0.01);
        }
        std::vector<float> state;
        for (Actor* box : boxes) {
            const TransformRT t = Com(box);
            const NdArray<float, 3> v = Velocity(box);
            const NdArray<float, 3> w = Omega(box);
            state.insert(state.end(), {t.translation[0], t.translation[1], t.translation[2], t.rotation.x,
                                       t.rotation.y, t.rotation.z, t.rotation.w, v[0], v[1], v[2], w[0], w[1], w[2]});
        }
        states.push_back(std::move(state));
    }
    ASSERT_EQ(states[0].size(), states[1].size());
    EXPECT_EQ(std::memcmp(states[0].data(), states[1].data(), states[0].size() * sizeof(float)), 0);
}

// Counts the surface-node fills the step asks for.
int g_surfaceFills = 0;
void CountSurfaceFill(entt::basic_registry<entt::entity>&, entt::entity) {
    ++g_surfaceFills;
}

TEST(SceneStep, AZeroStepRefreshesQueriesAndChangesNoState) {
    SteppedScene s(2);
    BodySetup setup;
    setup.angularVelocity = {0.0f, 1.0f, 0.0f};
    Actor* box = s.Add({1.0f, 1.0f, 1.0f}, setup);
    s.scene()->Step(0.01);
    auto& registry = s.impl()->GetRegistry();
    const auto entity = static_cast<entt::entity>(box->GetHandle().GetEntityValue());
    registry.emplace<CQuerySurfaceNodePositions>(entity);
    GetQueryFillRoutines(registry).routines[QueryFillRoutines::SurfaceNodePositions] = &CountSurfaceFill;
    g_surfaceFills = 0;

    const TransformRT pose = Com(box);
    const NdArray<float, 3> v = Velocity(box);
    const NdArray<float, 3> w = Omega(box);
    const double time = s.scene()->GetTotalSimulationTime();
    s.scene()->Step(0.0);
    EXPECT_EQ(g_surfaceFills, 1);
    EXPECT_EQ(Com(box), pose);
    EXPECT_EQ(Velocity(box), v);
    EXPECT_EQ(Omega(box), w);
    EXPECT_EQ(s.scene()->GetTotalSimulationTime(), time);

    // A real step moves the box and refreshes the query once more.
    s.scene()->Step(0.01);
    EXPECT_EQ(g_surfaceFills, 2);
    EXPECT_NE(Com(box).translation[2], pose.translation[2]);
    GetQueryFillRoutines(registry).routines[QueryFillRoutines::SurfaceNodePositions] = nullptr;
}

TEST(SceneStep, AStaticActorMovedBetweenStepsHasTheMovesVelocityInTheNextStep) {
    SteppedScene s(2);
    BodySetup setup;
    setup.isStatic = true;
    Actor* wall = s.Add({1.0f, 1.0f, 1.0f}, setup);
    s.scene()->Step(0.01);
    EXPECT_EQ(Velocity(wall), (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));

    // Moved by (0.02, 0, -0.01) and turned by 0.01 rad about its own origin's z axis.
    const float angle = 0.01f;
    TransformRT moved = wall->GetRootTransform();
    moved.translation[0] += 0.02f;
    moved.translation[2] -= 0.01f;
    moved.rotation = Quaternion{0.0f, 0.0f, std::sin(angle / 2.0f), std::cos(angle / 2.0f)} * moved.rotation;
    Error error;
    wall->SetRootTransform(moved, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    s.scene()->Step(0.01);
    const NdArray<float, 3> w = Omega(wall);
    EXPECT_NEAR(w[0], 0.0f, 1e-4f);
    EXPECT_NEAR(w[1], 0.0f, 1e-4f);
    EXPECT_NEAR(w[2], 2.0f * std::sin(angle / 2.0f) / 0.01f, 1e-3f);
    const NdArray<float, 3> v = Velocity(wall);
    EXPECT_NEAR(v[2], -1.0f, 1e-3f);
    EXPECT_GT(std::abs(v[0]), 1.0f);

    // Not moved again: at rest in the following step.
    s.scene()->Step(0.01);
    EXPECT_EQ(Velocity(wall), (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(Omega(wall), (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
}

} // namespace
} // namespace tarvo

// ---- the pre-step's conservative bounds and pending grids, seen in the registry

namespace tarvo {
namespace {

entt::entity EntityOf(Actor* actor) {
    return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
}

// How far the box reaches beyond the unit cube [0, 1]^3 on every side, or NaN when it is not
// grown evenly.
float Growth(const Aabb& box) {
    const float by = -box.min[0];
    for (int i = 0; i < 3; ++i) {
        if (std::abs(-box.min[i] - by) > 1e-5f || std::abs(box.max[i] - 1.0f - by) > 1e-5f) {
            return std::numeric_limits<float>::quiet_NaN();
        }
    }
    return by;
}

TEST(StepPipeline, BoundsOfABodyAtRestGrowByTheSpeedMarginOnceWidenedForANewActor) {
    struct Case {
        bool hasGravity;
        float padding;
    };
    const float dt = 0.01f;
    // The default contact reach: penaltyThresholdDefault, no extra padding, no error bound.
    const float contact = ContactParams{}.penaltyThresholdDefault;
    for (const Case& c : {Case{false, 400.0f * dt * dt + contact}, Case{true, 400.0f * dt * dt + kG * dt * dt + contact}}) {
        SCOPED_TRACE(c.hasGravity);
        SteppedScene s(0);
        BodySetup setup;
        setup.hasGravity = c.hasGravity;
        // The bounds are taken in the pre-step, before the box moves; without gravity it stays.
        Actor* box = s.Add({1.0f, 1.0f, 1.0f}, setup);
        auto& bounds = s.impl()->GetRegistry().get<CConservativeStepBounds>(EntityOf(box));
        EXPECT_TRUE(bounds.needsNextStepRelaxation);
        s.scene()->Step(dt);
        EXPECT_FALSE(bounds.needsNextStepRelaxation);
        EXPECT_NEAR(Growth(bounds.box), c.padding + 0.01f + 3.0f * std::sqrt(3.0f), 1e-5f);
        EXPECT_EQ(bounds.box.min[3], 1.0f);
        EXPECT_EQ(bounds.box.max[3], 1.0f);
        if (!c.hasGravity) {
            s.scene()->Step(dt);
            EXPECT_NEAR(Growth(bounds.box), c.padding + 0.01f, 1e-5f);
        }
    }
}

// The pre-step takes a body's bounds from its velocity before the step increment clears it: a box
// launched at (1, 2, 3) m/s has not moved yet at its first step, so only its velocity widens them.
TEST(StepPipeline, BoundsOfALaunchedBodyGrowByItsVelocityBeforeItMoves) {
    const float dt = 0.01f;
    const float contact = ContactParams{}.penaltyThresholdDefault;
    for (const int32_t workers : {0, 3}) {
        SCOPED_TRACE(workers);
        SteppedScene s(workers);
        BodySetup setup;
        setup.hasGravity = false;
        setup.linearVelocity = {1.0f, 2.0f, 3.0f};
        Actor* box = s.Add({1.0f, 1.0f, 1.0f}, setup);
        const auto& bounds = s.impl()->GetRegistry().get<CConservativeStepBounds>(EntityOf(box));
        s.scene()->Step(dt);
        EXPECT_NEAR(Growth(bounds.box), (400.0f * dt + 2.0f * 3.0f) * dt + contact + 0.01f + 3.0f * std::sqrt(3.0f),
                    1e-5f);
    }
}

// Actors the pre-step's walk over the rigid velocities does not reach (a kind with no rigid
// velocity) keep their previous transform and bounding volume and get their bounds too, also when
// they appear after the first step: the pre-step keeps its list of them between steps.
TEST(StepPipeline, AnActorWithoutARigidVelocityAddedLaterIsStillCarriedThroughThePreStep) {
    SteppedScene s(0);
    s.Add({1.0f, 1.0f, 1.0f}, {});
    s.scene()->Step(0.01);
    auto& registry = s.impl()->GetRegistry();
    const entt::entity other = registry.create();
    auto& root = registry.emplace<CRootTransform>(other);
    root.worldFromLocal.translation = {5.0f, 0.0f, 0.0f};
    auto& current = registry.emplace<CBoundingVolume<TimeStep::Current>>(other);
    auto& previous = registry.emplace<CBoundingVolume<TimeStep::Previous>>(other);
    current.localShape = Sphere{{0.0f, 0.0f, 0.0f}, 0.5f};
    auto& bounds = registry.emplace<CConservativeStepBounds>(other);
    for (const float x : {5.0f, 6.0f}) {
        SCOPED_TRACE(x);
        root.worldFromLocal.translation = {x, 0.0f, 0.0f};
        s.scene()->Step(0.01);
        EXPECT_EQ(root.worldFromLocalPrev.translation, root.worldFromLocal.translation);
        ASSERT_TRUE(std::holds_alternative<Sphere>(previous.localShape));
        EXPECT_EQ(std::get<Sphere>(previous.localShape).radius, 0.5f);
        EXPECT_FALSE(bounds.needsNextStepRelaxation);
        EXPECT_LE(bounds.box.min[0], x - 0.5f);
        EXPECT_GE(bounds.box.max[0], x + 0.5f);
        previous.localShape = Aabb{};
    }
    // Once static, its transform is its owner's to carry.
    registry.emplace<TagStaticActor>(other);
    root.worldFromLocalPrev.translation = {0.0f, 0.0f, 0.0f};
    root.worldFromLocal.translation = {7.0f, 0.0f, 0.0f};
    s.scene()->Step(0.01);
    EXPECT_TRUE(std::holds_alternative<Aabb>(previous.localShape));
}

// A few robots of the step pipeline tests, at `y`: a seven-joint arm, a three-link arm with a
// sliding joint launched at its joints, and a seven-joint arm held at its pose.
void AddVariedRobots(SteppedScene& s, float y, ColliderType collider, std::vector<Actor*>& out) {
    ArticulatedActorParams arm = testing::SevenJointArm();
    arm.worldFromRoot.translation = {0.0f, y, 1.0f};
    out.push_back(s.AddRobot(arm, std::vector<float>(7, 0.5f), collider));
    ArticulatedActorParams sliding = testing::SlidingThreeLinkArm();
    sliding.worldFromRoot.translation = {4.0f, y, 1.0f};
    sliding.jointVelocities = DynamicArray<float>{0.3f, 0.2f, -0.4f};
    out.push_back(s.AddRobot(sliding, {0.1f, 0.0f, -0.2f}, collider));
    arm.worldFromRoot.translation = {8.0f, y, 1.0f};
    out.push_back(s.AddRobot(arm, std::vector<float>(7, -0.3f), collider, true));
}

// What the pre-step leaves on a rigid body or a link (pose, velocities, step bounds, previous
// placement, state and velocity), appended to `state`.
void AppendBodyState(const entt::basic_registry<entt::entity>& registry, Actor* body, std::vector<float>& state) {
    const TransformRT t = Com(body);
    const NdArray<float, 3> v = Velocity(body);
    const NdArray<float, 3> w = Omega(body);
    state.insert(state.end(), {t.translation[0], t.translation[1], t.translation[2], t.rotation.x, t.rotation.y,
                               t.rotation.z, t.rotation.w, v[0], v[1], v[2], w[0], w[1], w[2]});
    const Aabb& bounds = registry.get<CConservativeStepBounds>(EntityOf(body)).box;
    const TransformRT& previous = registry.get<CRootTransform>(EntityOf(body)).worldFromLocalPrev;
    for (int k = 0; k < 3; ++k) {
        state.insert(state.end(), {bounds.min[k], bounds.max[k], previous.translation[k]});
    }
    state.insert(state.end(), {previous.rotation.x, previous.rotation.y, previous.rotation.z, previous.rotation.w});
    const TransformRT& last = registry.get<CRigidState<TimeStep::Previous>>(EntityOf(body)).value;
    const RigidBodyVel& lastVelocity = registry.get<CRigidVel<TimeStep::Previous>>(EntityOf(body)).value;
    state.insert(state.end(), {last.translation[0], last.translation[1], last.translation[2], last.rotation.x,
                               last.rotation.y, last.rotation.z, last.rotation.w});
    for (int k = 0; k < 3; ++k) {
        state.insert(state.end(), {lastVelocity.vcom[k], lastVelocity.omega[k]});
    }
}

// The same of a robot's links, then its own: its reduced poses and joint velocities of this step
// and the last, and its step bounds and previous placement where it has them.
void AppendRobotState(Scene* scene, const entt::basic_registry<entt::entity>& registry, Actor* robot,
                      std::vector<float>& state) {
    Error error;
    for (const ActorHandle link : robot->GetNestedLinkActors(error)) {
        AppendBodyState(registry, scene->GetActor(link), state);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const entt::entity e = EntityOf(robot);
    for (const auto* pose :
         {static_cast<const ArticulatedPose*>(&registry.get<CArticulatedReducedPose<TimeStep::Current>>(e)),
          static_cast<const ArticulatedPose*>(&registry.get<CArticulatedReducedPose<TimeStep::Previous>>(e))}) {
        state.insert(state.end(), pose->value.Data(), pose->value.Data() + pose->value.Rows());
    }
    const auto appendVelocities = [&state](const auto& vels) {
        for (const auto& v : vels.value) {
            for (int k = 0; k < 4; ++k) {
                state.insert(state.end(), {v.value.vcom[k], v.value.omega[k], v.value.vsym[0][k], v.value.vsym[1][k]});
            }
        }
    };
    appendVelocities(registry.get<CArticulatedJointVels<TimeStep::Current>>(e));
    appendVelocities(registry.get<CArticulatedJointVels<TimeStep::Previous>>(e));
    if (const auto* bounds = registry.try_get<CConservativeStepBounds>(e)) {
        for (int k = 0; k < 3; ++k) {
            state.insert(state.end(), {bounds->box.min[k], bounds->box.max[k]});
        }
    }
    if (const auto* root = registry.try_get<CRootTransform>(e)) {
        const TransformRT& previous = root->worldFromLocalPrev;
        state.insert(state.end(), {previous.translation[0], previous.translation[1], previous.translation[2],
                                   previous.rotation.x, previous.rotation.y, previous.rotation.z, previous.rotation.w});
    }
}

// In a scene without a collider the island tasks take the pre-step's walk of their own bodies and
// the pre-step of their own robots. What it leaves (poses, velocities, step bounds, previous
// placements, the robots' previous poses and joint velocities) is, bit for bit, what the serial
// pre-step leaves for the same bodies and robots beside a collider far away (a static box, or a
// robot whose links collide), on any number of workers, also for bodies and a robot added between
// steps and beside a static body without a collider.
TEST(StepPipeline, WithoutAColliderTheIslandsWalkTheirOwnBodiesToTheSameBits) {
    enum class FarCollider { None, StaticBox, Robot };
    struct Case {
        FarCollider far;
        int32_t workers;
    };
    const auto run = [](const Case& c) {
        SteppedScene s(c.workers, IntegrationMethod::BDF2);
        if (c.far == FarCollider::StaticBox) {
            s.Add({1.0f, 1.0f, 1.0f}, {.position = {1000.0f, 1000.0f, 1000.0f}, .isStatic = true});
        }
        if (c.far == FarCollider::Robot) {
            std::vector<Actor*> far;
            AddVariedRobots(s, 1000.0f, ColliderType::Auto, far);
        }
        s.Add({1.0f, 1.0f, 1.0f}, {.position = {-50.0f, 0.0f, 0.0f}, .isStatic = true, .collider = ColliderType::None});
        std::vector<Actor*> boxes;
        AddVariedBoxes(s, 60, boxes, ColliderType::None);
        std::vector<Actor*> robots;
        AddVariedRobots(s, -10.0f, ColliderType::None, robots);
        for (int i = 0; i < 12; ++i) {
            if (i == 5) {
                std::vector<Actor*> later;
                AddVariedBoxes(s, 10, later, ColliderType::None);
                for (Actor* box : later) {
                    Error error;
                    box->SetRootTransform({Quaternion{}, {5.0f, -40.0f, 2.0f}}, error);
                    boxes.push_back(box);
                }
                ArticulatedActorParams arm = testing::SevenJointArm();
                arm.worldFromRoot.translation = {0.0f, -20.0f, 1.0f};
                robots.push_back(s.AddRobot(arm, std::vector<float>(7, 0.2f), ColliderType::None));
            }
            s.scene()->Step(0.01);
        }
        const auto& registry = s.impl()->GetRegistry();
        std::vector<float> state;
        for (Actor* box : boxes) {
            AppendBodyState(registry, box, state);
        }
        for (Actor* robot : robots) {
            AppendRobotState(s.scene(), registry, robot, state);
        }
        return state;
    };
    const std::vector<float> reference = run({FarCollider::None, 15});
    for (const Case& c : {Case{FarCollider::None, 0}, Case{FarCollider::None, 3}, Case{FarCollider::StaticBox, 15},
                          Case{FarCollider::StaticBox, 0}, Case{FarCollider::Robot, 3}}) {
        SCOPED_TRACE(::testing::Message() << "far collider " << int(c.far) << ", workers " << c.workers);
        const std::vector<float> state = run(c);
        ASSERT_EQ(state.size(), reference.size());
        EXPECT_EQ(std::memcmp(state.data(), reference.data(), state.size() * sizeof(float)), 0);
    }
}

// Whether every actor's conservative lists are empty and its pair limits' counts 0.
bool BroadPhaseListsEmpty(const entt::basic_registry<entt::entity>& registry) {
    bool empty = true;
    const auto conservativeEmpty = [&]<ContactType T>() {
        for (const entt::entity e : registry.view<CConservativePotentialColliders<T>>()) {
            empty = empty && registry.get<CConservativePotentialColliders<T>>(e).value.empty();
        }
        for (const entt::entity e : registry.view<CPotentialColliders<T>>()) {
            empty = empty && registry.get<CPotentialColliders<T>>(e).leftOut == 0;
        }
    };
    conservativeEmpty.template operator()<ContactType::Async>();
    conservativeEmpty.template operator()<ContactType::Sync>();
    return empty;
}

// Colliders that came and went: the first step without one empties every list they filled and
// clears the pair limits' counts, and the steps after it, which leave the lists alone, find them
// still so. The bodies step to the same bits as when every step's broad phase empties and clears
// everything again, before the colliders come, while they are there and after they are gone.
TEST(StepPipeline, TheFirstStepWithoutAColliderEmptiesWhatTheCollidersLeft) {
    struct Case {
        std::string name;
        int colliders;
        // The falling bodies' pair limit: below the colliders' count, the step counts what it left out.
        int32_t pairLimit;
        int32_t workers;
    };
    const std::vector<Case> cases = {
        {"one collider", 1, 64, 0},
        {"more colliders than the pair limit", 3, 1, 3},
    };
    const auto run = [](const Case& c, bool everyStepAnew) {
        SteppedScene s(c.workers, IntegrationMethod::BDF2);
        auto& registry = s.impl()->GetRegistry();
        std::vector<Actor*> bodies;
        for (int i = 0; i < 4; ++i) {
            bodies.push_back(s.Add({0.2f, 0.2f, 0.2f}, {.position = {0.3f * float(i), 0.0f, 0.5f},
                                                        .collider = ColliderType::None}));
            registry.get<ContactParams>(EntityOf(bodies.back())).maxContactPairs = c.pairLimit;
        }
        std::vector<float> state;
        std::vector<Actor*> colliders;
        for (int step = 0; step < 9; ++step) {
            if (step == 3) {
                // Slabs in one place under all the bodies, their tops half a millimetre below them.
                for (int k = 0; k < c.colliders; ++k) {
                    colliders.push_back(
                        s.Add({1.4f, 0.6f, 0.2f}, {.position = {-0.2f, -0.2f, 0.2995f}, .isStatic = true}));
                }
            }
            if (step == 5) {
                for (Actor* collider : colliders) {
                    s.scene()->DestroyActor(collider->GetHandle());
                }
            }
            if (everyStepAnew) {
                registry.ctx().get<BroadPhaseScratch>().listsLeftEmpty = false;
            }
            s.scene()->Step(0.01);
            const bool withColliders = step == 3 || step == 4;
            EXPECT_EQ(BroadPhaseListsEmpty(registry), !withColliders) << "step " << step;
            EXPECT_EQ(s.scene()->GetSolverStats().droppedContactPairs > 0,
                      withColliders && c.colliders > c.pairLimit)
                << "step " << step;
            for (Actor* body : bodies) {
                AppendBodyState(registry, body, state);
            }
        }
        return state;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> left = run(c, false);
        const std::vector<float> anew = run(c, true);
        ASSERT_EQ(left.size(), anew.size());
        EXPECT_EQ(std::memcmp(left.data(), anew.data(), left.size() * sizeof(float)), 0);
    }
}

// A component no system reads: giving it to an entity and taking it back changes the registry's
// structure, so the pre-step looks its walk up again and keeps no box of the last step.
struct StructureNudge {};

// A robot link's step bounds start from its world box of the last step, kept by the pre-step's walk
// while the placement and shape it came from stay the same bits. Robots without colliders stepped
// with that box kept, and stepped with the walk looked up again before every step (every box
// formed anew, as for any other actor), leave the same bits after every step, through a restore
// to before a robot was moved, a joint pose set between steps and a robot moved between steps, on 0
// and 3 workers.
TEST(StepPipeline, ARobotLinksKeptWorldBoxGivesTheBoundsOfABoxFormedAnew) {
    enum class Between { Nothing, Restore, JointPose, RootMoved };
    const auto run = [](Between between, int32_t workers, bool lookUpAgain) {
        SteppedScene s(workers, IntegrationMethod::BDF2);
        std::vector<Actor*> robots;
        AddVariedRobots(s, 0.0f, ColliderType::None, robots);
        auto& registry = s.impl()->GetRegistry();
        const entt::entity nudged = registry.create();
        std::vector<float> state;
        StateHandle captured;
        Error error;
        for (int i = 0; i < 12; ++i) {
            if (i == 3 && between == Between::Restore) {
                captured = s.scene()->CaptureState(error);
            }
            if (i == 7 && between == Between::Restore) {
                s.scene()->RestoreState(captured, false, error);
            }
            if (i == 6 && between == Between::JointPose) {
                robots[0]->SetArticulatedPoseFromJoints(std::vector<float>(7, -0.2f), error);
            }
            if ((i == 6 && between == Between::RootMoved) || (i == 5 && between == Between::Restore)) {
                robots[1]->SetRootTransform({Quaternion{}, {4.0f, 0.5f, 1.5f}}, error);
            }
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            if (lookUpAgain) {
                registry.emplace<StructureNudge>(nudged);
                registry.remove<StructureNudge>(nudged);
            }
            s.scene()->Step(0.01);
            for (Actor* robot : robots) {
                AppendRobotState(s.scene(), registry, robot, state);
            }
        }
        return state;
    };
    for (const Between between : {Between::Nothing, Between::Restore, Between::JointPose, Between::RootMoved}) {
        for (const int32_t workers : {0, 3}) {
            SCOPED_TRACE(::testing::Message() << "between steps " << int(between) << ", workers " << workers);
            const std::vector<float> kept = run(between, workers, false);
            const std::vector<float> formedAnew = run(between, workers, true);
            ASSERT_EQ(kept.size(), formedAnew.size());
            EXPECT_EQ(std::memcmp(kept.data(), formedAnew.data(), kept.size() * sizeof(float)), 0);
        }
    }
}

class StepPipelineLog : public testing::LogCaptureTest {};

// The broad phase of a scene without a collider only reports diverged bounds; when an island task
// makes its body's or its robot link's bounds, it makes that report once, as the broad phase would.
TEST_F(StepPipelineLog, WithoutAColliderABodyThatDivergedIsReportedOnce) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a robot's link" : "a box");
        SteppedScene s(3);
        std::vector<Actor*> boxes;
        AddVariedBoxes(s, 6, boxes, ColliderType::None);
        std::vector<Actor*> robots;
        AddVariedRobots(s, -10.0f, ColliderType::None, robots);
        s.scene()->Step(0.01);
        auto& registry = s.impl()->GetRegistry();
        Error error;
        const entt::entity adrift =
            link ? static_cast<entt::entity>(robots[1]->GetNestedLinkActors(error)[1].GetEntityValue())
                 : EntityOf(boxes[2]);
        registry.get<CActorInfo>(adrift).name = "adrift";
        registry.get<CRootTransform>(adrift).worldFromLocal.translation[1] = std::numeric_limits<float>::quiet_NaN();
        const size_t before = Messages().size();
        s.scene()->Step(0.01);
        const auto messages = Messages();
        int adriftReports = 0;
        int otherReports = 0;
        for (size_t i = before; i < messages.size(); ++i) {
            if (messages[i].message.find("has moved outside of the expected CConservativeStepBounds") ==
                std::string::npos) {
                continue;
            }
            (messages[i].message.find("(\"adrift\")") != std::string::npos ? adriftReports : otherReports) += 1;
        }
        EXPECT_EQ(adriftReports, 1);
        EXPECT_EQ(otherReports, 0);
    }
}

TEST(StepPipeline, AnInfiniteStepIsRefusedAndTheNextStepGoesOn) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    SteppedScene s(2);
    Actor* box = s.Add({1.0f, 1.0f, 1.0f}, {});
    s.scene()->Step(0.01);
    auto& bounds = s.impl()->GetRegistry().get<CConservativeStepBounds>(EntityOf(box));
    const Aabb before = bounds.box;
    s.scene()->Step(std::numeric_limits<double>::infinity());
    EXPECT_EQ(std::memcmp(&bounds.box, &before, sizeof(Aabb)), 0);
    s.scene()->Step(0.01);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(std::isfinite(bounds.box.min[0]));
    const TransformRT pose = Com(box);
    EXPECT_TRUE(std::isfinite(pose.translation[2]));
    EXPECT_TRUE(std::isfinite(Velocity(box)[2]));
}

TEST(StepPipeline, APendingGridIsAwaitedAndInstalledBeforeTheFirstStep) {
    SteppedScene s(2);
    BodySetup setup;
    setup.isStatic = true;
    Actor* wall = s.Add({1.0f, 1.0f, 1.0f}, setup);
    auto& registry = s.impl()->GetRegistry();
    const entt::entity e = EntityOf(wall);
    ASSERT_TRUE(registry.all_of<CSdfCollider>(e));
    // The grid is often done before the step: the collider is put back into its pending state by
    // hand (no grid installed, the shape to take it from), so the step has to install it.
    const std::shared_ptr<const GridSdfShape> shape = s.LastGridShape();
    ASSERT_NE(shape, nullptr);
    shape->GetSemaphore().Wait();
    const std::shared_ptr<const GridSdf> grid = shape->GetGridSdf();
    ASSERT_NE(grid, nullptr);
    registry.get<CSdfCollider>(e).sdf = nullptr;
    registry.emplace_or_replace<CSdfColliderPending>(e, CSdfColliderPending{shape});
    s.scene()->Step(0.01);
    EXPECT_FALSE(registry.all_of<CSdfColliderPending>(e));
    EXPECT_EQ(registry.get<CSdfCollider>(e).sdf, grid);
}

// A scene captured part way through comes back exactly: 100 spinning boxes, some landed on the
// ground and some still falling when the state is captured, step on from the restored state to
// the very bits of the first run, also after a second restore.
TEST(SceneStep, StepsAfterARestoreRepeatTheFirstRunBitForBit) {
    SteppedScene s(0);
    s.Add({40.0f, 40.0f, 1.0f}, {.position = {-20.0f, -20.0f, -1.0f}, .isStatic = true});
    std::vector<Actor*> boxes;
    for (int i = 0; i < 100; ++i) {
        BodySetup setup;
        setup.position = {2.0f * float(i % 10) - 10.0f, 2.0f * float(i / 10) - 10.0f, 0.05f + 0.012f * float(i)};
        setup.angularVelocity = {0.3f * float(i % 7), -0.2f * float(i % 5), 0.1f * float(i % 3)};
        boxes.push_back(s.Add({0.5f, 0.5f, 0.5f}, setup));
    }
    auto stepAndRead = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            s.scene()->Step(0.01);
        }
        std::vector<TransformRT> poses;
        for (Actor* box : boxes) {
            poses.push_back(Com(box));
        }
        return poses;
    };
    stepAndRead(50);
    Error error;
    const StateHandle state = s.scene()->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> first = stepAndRead(50);
    int resting = 0;
    for (const TransformRT& pose : first) {
        resting += pose.translation[2] < 0.3f ? 1 : 0;
    }
    ASSERT_GT(resting, 10) << "some boxes have landed on the ground";
    ASSERT_LT(resting, 100) << "some boxes are still falling";
    s.scene()->RestoreState(state, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> second = stepAndRead(50);
    s.scene()->RestoreState(state, true, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> third = stepAndRead(50);
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(std::memcmp(&first[i], &second[i], sizeof(TransformRT)), 0) << "box " << i;
        EXPECT_EQ(std::memcmp(&first[i], &third[i], sizeof(TransformRT)), 0) << "box " << i << ", second restore";
    }
}

// The island loop's chunks: the one of the most dofs goes last, to the calling thread, the first of
// equals when several tie, and the others keep their order.
TEST(SceneStep, TheLargestIslandChunkGoesToTheCallingThread) {
    using Chunks = std::vector<std::pair<size_t, size_t>>;
    const std::vector<int64_t> dofs = {6, 6, 60, 6, 6, 12, 6};
    struct Case {
        const char* name;
        Chunks in;
        Chunks out;
    };
    const Case cases[] = {
        {"a large island in the middle", {{0, 2}, {2, 3}, {3, 5}, {5, 7}}, {{0, 2}, {3, 5}, {5, 7}, {2, 3}}},
        {"already last", {{0, 2}, {2, 3}}, {{0, 2}, {2, 3}}},
        {"equal chunks: the first goes last", {{0, 1}, {1, 2}, {3, 4}}, {{1, 2}, {3, 4}, {0, 1}}},
        {"several small islands outweigh one", {{3, 4}, {4, 7}, {0, 1}}, {{3, 4}, {0, 1}, {4, 7}}},
        {"one chunk", {{0, 7}}, {{0, 7}}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        Chunks chunks = c.in;
        PutLargestIslandChunkLast(chunks, Span<const int64_t>(dofs.data(), dofs.size()));
        EXPECT_EQ(chunks, c.out) << c.name;
    }
}

} // namespace
} // namespace tarvo
